#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace ruzo::windows {

// The parts of an absolute address that the program checks before it hands
// one to a window or to the desktop's URL opener.
struct WebAddress {
  std::string scheme;  // lower-cased
  std::string host;    // as written, brackets of an IPv6 literal included
  std::string text;    // the address as given
};

// Parses `text` as an absolute address. Errors name what is wrong, in the
// words of common URL parsers: "relative URL without a base", "empty host",
// "invalid port number", "invalid IPv6 address", "invalid URL character".
// For http and https the authority is required and checked (host, port in
// 0..65535); other schemes only need a valid scheme.
Result<WebAddress> parse_web_address(std::string_view text);

// An http or https address, ready for a window that shows outside pages.
// Other schemes fail with "only http and https addresses can be shown: {}".
Result<WebAddress> parse_http_address(std::string_view text);

}  // namespace ruzo::windows
