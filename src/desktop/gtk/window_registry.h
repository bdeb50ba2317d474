#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/types.h"

namespace ruzo::desktop {

class GtkWindows;

// Per-window data handed to GTK signal handlers; owned by the GtkWindow.
struct WindowData {
  GtkWindows* windows;
  std::string label;
};

// One program window as the backend keeps it: what it was made from and
// its GTK window and web view.
struct WindowEntry {
  std::string label;
  WindowOptions options;
  PageKind kind = PageKind::Local;
  // The address the program last gave the window (creation, navigate); a
  // crashed page is loaded again from here.
  std::string home_url;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WindowData* data = nullptr;
  bool click_through = false;
  // The first page load of this window finished.
  bool loaded = false;
  // Key presses, modifier keys aside, handed to the page since it last
  // committed a load (PageKeys::handed).
  uint64_t keys_handed = 0;
  // Mouse button presses and releases handed to the page since it last
  // committed a load (PageKeys::buttons_handed).
  uint64_t buttons_handed = 0;
  // Mouse button presses and releases the toolkit dispatched to this window
  // since it was made, loads or not (PageKeys::buttons_to_window).
  uint64_t buttons_to_window = 0;
  // What the last documents of the window's page that went said they had
  // taken as they went (PageKeys::gone), the latest last.
  std::deque<PageLeft> gone;
  // When the window's page last committed a load that replaced a document
  // (PageKeys::committed); the window's first load replaces none.
  std::optional<std::chrono::steady_clock::time_point> committed;
  bool first_commit_seen = false;
  std::optional<PhysicalPosition> last_position;
  std::optional<std::chrono::steady_clock::time_point> last_reload;
  // Whether the page's web process answers (GtkWindows::on_watch): the
  // watch's timer (0: none), since when its last question waits for an
  // answer, since when the engine reports the process as not answering,
  // whether the page counts as not answering (it is handed no events
  // then), and the serial of the process's questions (a new process asks
  // anew).
  guint watch_timer = 0;
  std::optional<std::chrono::steady_clock::time_point> probe_sent;
  std::optional<std::chrono::steady_clock::time_point> engine_silent_since;
  bool not_answering = false;
  uint64_t probe_serial = 0;
  // Questions of frames and injected scripts passed on to the page in the
  // second that began at `questions_since`.
  std::chrono::steady_clock::time_point questions_since;
  int questions_passed = 0;
};

// The windows that exist, by label; the schemes find the window of a
// request by its web view. Event-loop thread only.
class WindowRegistry {
 public:
  WindowEntry* find(const std::string& label);
  WindowEntry* find_by_view(WebKitWebView* view);
  // A live view showing our pages (the one new views of ours relate to).
  WebKitWebView* any_local_view();
  std::vector<std::string> labels() const;

  WindowEntry& add(std::unique_ptr<WindowEntry> entry);
  // Forgets the window `label` when it is still the one made with `window`.
  bool remove(const std::string& label, GtkWidget* window);

  // Every entry, in label order (for batches and shutdown).
  const std::map<std::string, std::unique_ptr<WindowEntry>>& entries() const { return m_windows; }

 private:
  std::map<std::string, std::unique_ptr<WindowEntry>> m_windows;
};

}  // namespace ruzo::desktop
