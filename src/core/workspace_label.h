#pragma once

#include <string>
#include <string_view>

namespace ruzo {

// The display label of a workspace path: the last ordinary component of the
// trimmed path ("/" and "\" both separate; a trailing separator is ignored),
// the trimmed path itself when it ends in a root, "." or "..", and "选择工作区"
// when the trimmed path is empty.
std::string workspace_label(std::string_view path);

inline constexpr const char* NO_WORKSPACE_LABEL = "选择工作区";

}  // namespace ruzo
