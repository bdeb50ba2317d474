#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace ruzo {

// Every fallible operation answers a value or the system's error text; the
// text travels unchanged to the page that invoked the command.
template <class T = void>
using Result = tl::expected<T, std::string>;

inline tl::unexpected<std::string> fail(std::string text) {
  return tl::unexpected<std::string>(std::move(text));
}

}  // namespace ruzo
