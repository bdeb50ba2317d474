#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "desktop/types.h"

namespace ruzo::desktop {

// Our page origin and the two other schemes of the bridge.
inline constexpr std::string_view kPageScheme = "ruzo";
inline constexpr std::string_view kIpcScheme = "ruzo-ipc";
inline constexpr std::string_view kAssetScheme = "ruzo-asset";
inline constexpr std::string_view kPageOrigin = "ruzo://localhost";

inline constexpr const char* kInvalidLabel =
    "Window labels must only include alphanumeric characters, `-`, `/`, `:` and `_`.";
inline constexpr const char* kInvalidEventName =
    "Event names must only include alphanumeric characters, `-`, `/`, `:` and `_`.";

// Labels and event names: non-empty, ASCII letters, digits, '-', '/', ':', '_'.
bool is_valid_label(std::string_view label);
bool is_valid_event_name(std::string_view name);

struct PageUrl {
  PageKind kind = PageKind::Local;
  std::string url;  // what the web view loads
};

// "index.html?x" or "/index.html#y" -> ruzo://localhost/index.html?x;
// http(s)://host/... -> unchanged (remote). Anything else fails with
// "invalid url: {}".
Result<PageUrl> resolve_page_url(std::string_view url);

// Where a window made for pages of `window_kind` may be sent: `url`
// resolved as for a new window, and of the same kind, so our windows never
// leave our origin and outside ones never get our page API. Otherwise fails
// with "navigation to {url} not allowed in this window".
Result<PageUrl> resolve_navigation(PageKind window_kind, std::string_view url);

// The page kind of a URL a web view currently shows: Local only for our
// page origin.
PageKind page_kind_of(std::string_view current_url);

// Physical <-> logical conversions (rounded to the nearest pixel).
PhysicalSize to_physical(LogicalSize size, double scale);
PhysicalPosition to_physical(LogicalPosition position, double scale);

}  // namespace ruzo::desktop
