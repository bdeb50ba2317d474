#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ruzo::desktop {

// Geometry as the window system reports it. Physical values are device
// pixels; logical values are physical divided by the monitor's scale factor.
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct WorkArea {
  PhysicalPosition position{};
  PhysicalSize size{};
  bool operator==(const WorkArea&) const = default;
};

struct Monitor {
  std::optional<std::string> name{};
  PhysicalPosition position{};
  PhysicalSize size{};
  double scale_factor = 1.0;
  WorkArea work_area{};
  bool operator==(const Monitor&) const = default;
};

// The page-facing JSON forms (camelCase, as the page API declares them).
nlohmann::json to_json(const PhysicalPosition& p);
nlohmann::json to_json(const PhysicalSize& s);
nlohmann::json to_json(const Monitor& m);

struct DialogFilter {
  std::string name{};
  std::vector<std::string> extensions{};
};

struct OpenDialogOptions {
  std::string title{};
  bool multiple = false;
  bool directory = false;
  std::vector<DialogFilter> filters{};
  std::string default_path{};
};

// std::nullopt when the user cancelled; otherwise the chosen paths (one
// unless `multiple` was asked for).
using DialogAnswer = std::optional<std::vector<std::string>>;

// Where a window's web view points. Our pages are given as a path inside
// the embedded assets with an optional query ("index.html?task_toast=...");
// outside pages as an absolute http(s) URL.
enum class PageKind { Local, Remote };

struct WindowOptions {
  std::string url = "index.html";
  std::string title{};
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size{};
  std::optional<LogicalSize> max_inner_size{};
  std::optional<LogicalPosition> position{};
  bool resizable = true;
  bool centered = false;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool visible = true;
  bool focused = true;
  // A click on the inactive window reaches the page instead of only
  // activating the window.
  bool accept_first_mouse = false;
  // Outside pages only: a script run in the main frame at the start of every
  // document load, before the page's own scripts (a sign-in that must be in
  // place when the page starts).
  std::optional<std::string> init_script{};
};

enum class CloseAction { Close, Prevent };

// What a document of a page that went had taken when it went: its counts
// as it was being replaced (PageKeys).
struct PageLeft {
  // The document, as its counting script named it (PageKeys::page).
  uint64_t page = 0;
  uint64_t keys = 0;
  uint64_t buttons = 0;
  // When the window heard it.
  std::chrono::steady_clock::time_point when{};
};

// What a page of ours says of the keys and mouse buttons it has taken
// (App::page_key_count).
struct PageKeys {
  uint64_t count = 0;
  bool focus_in_frame = false;  // the keys go to a frame inside the page
  // The key presses, modifier keys aside, the window had handed its page
  // since the page loaded, as the event loop counted them when the
  // question was asked (the page may not have taken them all yet), each
  // once as the page counts it (a press the page left unhandled comes back
  // to the window, and is not counted again); nothing where the window
  // does not count them.
  std::optional<uint64_t> handed{};
  // Mouse button presses and releases the top frame has taken since it
  // loaded, each one event, counted like the keys; a release that went to
  // the menu the page's press opened counts as taken.
  uint64_t buttons = 0;
  // The presses and releases the window had handed its page, like `handed`.
  std::optional<uint64_t> buttons_handed{};
  // The presses and releases any window of the program had been handed by
  // then (a menu of ours holding the pointer among them), where that is
  // counted, and of them those handed to the page's own window since it
  // was made, across its loads (never counted afresh, unlike
  // `buttons_handed`). Only the difference is handed elsewhere: a click the
  // page's window was handed none of, while the other windows of ours were
  // handed the whole of it, was taken by a grab of ours.
  std::optional<uint64_t> buttons_anywhere{};
  std::optional<uint64_t> buttons_to_window{};
  // The document that answered, as the counting script in it names it: a
  // number it took as it started in that document, and a new one when the
  // document was replaced in place. Named by the page itself, never by
  // the order in which answers reach the window, so an answer of a page
  // that went before it reached the window is never taken for its
  // successor's. Nonzero.
  uint64_t page = 0;
  // What the last few documents of this window that went said they had
  // taken as they went, the latest last; a document that could not say it
  // is missing. A document restored from the back/forward cache keeps its
  // name, so the same name may go more than once.
  std::vector<PageLeft> gone{};
  // When the window last heard its page commit a load that replaced a
  // document (a page loaded anew, or one restored from the back/forward
  // cache), as it answered; nothing before the first such load: the
  // window's first document replaced none, so it is no page that went.
  // Heard before any answer of the committed document, where its going
  // message may come later.
  std::optional<std::chrono::steady_clock::time_point> committed{};
};

struct TrayItem {
  std::string id{};  // empty for a separator
  std::string text{};
  bool enabled = true;
  bool separator = false;
};

struct TrayOptions {
  std::vector<unsigned char> icon_png{};  // empty: the app's default icon
  std::string tooltip{};
  std::vector<TrayItem> items{};
};

}  // namespace ruzo::desktop
