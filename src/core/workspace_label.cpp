#include "core/workspace_label.h"

#include <vector>

#include "core/text.h"

namespace ruzo {
namespace {

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

bool is_drive_prefix(std::string_view part) {
  return part.size() >= 2 && part[1] == ':' &&
         ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

}  // namespace

// Windows-style paths are labelled by the same rules on every platform, since
// a workspace may have been stored by another machine or typed by hand.
std::string workspace_label(std::string_view path) {
  std::string trimmed = trim_ws(path);
  if (trimmed.empty()) return NO_WORKSPACE_LABEL;

  std::string_view rest = trimmed;
  // A UNC prefix (\\server\share) is not a name of its own.
  size_t prefix_parts = 0;
  if (rest.size() >= 2 && is_separator(rest[0]) && is_separator(rest[1])) prefix_parts = 2;

  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || is_separator(rest[i])) {
      if (i > start) parts.push_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  if (!parts.empty() && is_drive_prefix(parts.front())) {
    std::string_view after_drive = parts.front().substr(2);
    if (after_drive.empty()) {
      parts.erase(parts.begin());
    } else {
      parts.front() = after_drive;  // "C:name" is relative to that drive
    }
  }
  parts.erase(parts.begin(),
              parts.begin() + static_cast<long>(std::min(prefix_parts, parts.size())));
  // A "." after the first component is no component at all.
  std::vector<std::string_view> components;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "." && !components.empty()) continue;
    components.push_back(parts[i]);
  }
  if (components.empty()) return trimmed;
  std::string_view last = components.back();
  if (last == "." || last == ".." || !is_valid_utf8(last)) return trimmed;
  return std::string(last);
}

}  // namespace ruzo
