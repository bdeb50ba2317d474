/*
 * Checks the labels, event names and URLs that pages hand the shell, and converts logical geometry
 * to device pixels. resolve_page_url sorts a URL into one of two kinds: a remote http(s) address,
 * kept as given, or a path in the embedded assets, rebased onto the page origin.
 * resolve_navigation also requires a window to keep its kind, and page_kind_of reads the kind back
 * from a loaded URL.
 */
#include "desktop/validation.h"

#include <cmath>

namespace ruzo::desktop {
namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '/' || c == ':' || c == '_';
}

bool is_valid_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Bytes at or below 0x20 include the space; reading each char as unsigned lets bytes above 0x7f
// pass.
bool has_control_or_space(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

bool is_valid_label(std::string_view label) {
  return is_valid_name(label);
}
bool is_valid_event_name(std::string_view name) {
  return is_valid_name(name);
}

Result<PageUrl> resolve_page_url(std::string_view url) {
  auto invalid = [&] { return fail("invalid url: " + std::string(url)); };
  if (url.empty() || has_control_or_space(url)) return invalid();
  if (starts_with_ci(url, "http://") || starts_with_ci(url, "https://")) {
    std::string_view rest = url.substr(url.find("//") + 2);
    if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#')
      return invalid();
    return PageUrl{PageKind::Remote, std::string(url)};
  }
  // A path inside our assets: no scheme, no authority, no parent steps.
  if (url.find("://") != std::string_view::npos || url.find(':') < url.find_first_of("/?#"))
    return invalid();
  // A leading "//" would be read as a host name rather than an asset path.
  if (url.starts_with("//")) return invalid();
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  std::string_view tail = url.substr(path.size());
  while (path.starts_with('/')) path.remove_prefix(1);
  // Walks each '/'-separated segment including the last; "a/../b" fails on its middle segment
  // while "a..b" passes.
  for (std::size_t pos = 0; pos <= path.size();) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(pos, end - pos) == "..") return invalid();
    pos = end + 1;
  }
  return PageUrl{PageKind::Local,
                 std::string(kPageOrigin) + "/" + std::string(path) + std::string(tail)};
}

Result<PageUrl> resolve_navigation(PageKind window_kind, std::string_view url) {
  auto resolved = resolve_page_url(url);
  if (!resolved) return resolved;
  if (resolved->kind != window_kind) {
    return fail("navigation to " + resolved->url + " not allowed in this window");
  }
  return resolved;
}

PageKind page_kind_of(std::string_view current_url) {
  std::string prefix = std::string(kPageOrigin) + "/";
  if (current_url == kPageOrigin || current_url.starts_with(prefix)) return PageKind::Local;
  return PageKind::Remote;
}

PhysicalSize to_physical(LogicalSize size, double scale) {
  auto px = [&](double v) {
    // Negative lengths clamp to zero before rounding; width 100.5 at scale 2 gives 201.
    return static_cast<std::uint32_t>(std::lround(std::max(0.0, v * scale)));
  };
  return {px(size.width), px(size.height)};
}

PhysicalPosition to_physical(LogicalPosition position, double scale) {
  return {static_cast<std::int32_t>(std::lround(position.x * scale)),
          static_cast<std::int32_t>(std::lround(position.y * scale))};
}

}  // namespace ruzo::desktop
