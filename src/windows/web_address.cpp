/*
 * Checks absolute addresses before they reach a window or the URL opener. parse_web_address
 * rejects blanks and control bytes, reads and lower-cases the scheme, and for http and https only
 * skips the leading slashes and passes the authority to check_authority. check_authority returns
 * the host, or an error in the wording of common URL parsers. parse_http_address narrows that
 * result to the two web schemes.
 */
#include "windows/web_address.h"

#include <cctype>

#include "core/text.h"

namespace ruzo::windows {
namespace {

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// The host is either a bracketed IPv6 literal, with an optional ":port" right after the ']', or
// the text up to the first colon; it keeps its brackets. Example: "u@[::1]:8080" gives host
// "[::1]" and port "8080".
Result<std::string> check_authority(std::string_view authority) {
  // User information is allowed by the grammar but never needed here; the
  // host is what follows the last '@'.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    // close == 1 is "[]", an empty literal.
    if (close == std::string_view::npos || close == 1) return fail("invalid IPv6 address");
    for (char c : authority.substr(1, close - 1)) {
      if (std::isxdigit(static_cast<unsigned char>(c)) == 0 && c != ':' && c != '.') {
        return fail("invalid IPv6 address");
      }
    }
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail("invalid IPv6 address");
      port = rest.substr(1);
    }
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return fail("empty host");
  for (char c : host) {
    if (c == '%' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '|') {
      return fail("invalid domain character");
    }
  }
  if (!port.empty()) {
    // Five digits at most keeps value far from overflow before the range check: "99999" passes the
    // length test and then fails at 65535. A colon with nothing after it is accepted.
    if (port.size() > 5) return fail("invalid port number");
    unsigned value = 0;
    for (char c : port) {
      if (std::isdigit(static_cast<unsigned char>(c)) == 0) return fail("invalid port number");
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return fail("invalid port number");
  }
  return std::string(host);
}

}  // namespace

Result<WebAddress> parse_web_address(std::string_view text) {
  for (unsigned char c : text) {
    // Space, every control byte and DEL fail; bytes from 0x80 up pass, so non-ASCII text is kept.
    if (c <= 0x20 || c == 0x7f) return fail("invalid URL character");
  }
  auto colon = text.find(':');
  // The scheme needs at least one character and must start with a letter, so "/path" and ":x" both
  // count as relative.
  if (colon == std::string_view::npos || colon == 0 ||
      std::isalpha(static_cast<unsigned char>(text.front())) == 0) {
    return fail("relative URL without a base");
  }
  for (char c : text.substr(0, colon)) {
    if (!is_scheme_char(c)) return fail("relative URL without a base");
  }
  WebAddress address;
  address.scheme = to_lower_ascii(text.substr(0, colon));
  address.text = std::string(text);
  // Other schemes return here with an empty host and no authority check.
  if (address.scheme != "http" && address.scheme != "https") return address;

  std::string_view rest = text.substr(colon + 1);
  // Special schemes accept any number of slashes (and backslashes) before
  // the authority.
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  auto host = check_authority(authority);
  if (!host) return fail(host.error());
  address.host = std::move(*host);
  return address;
}

Result<WebAddress> parse_http_address(std::string_view text) {
  auto address = parse_web_address(text);
  if (!address) return address;
  if (address->scheme != "http" && address->scheme != "https") {
    return fail("only http and https addresses can be shown: " + std::string(text));
  }
  return address;
}

}  // namespace ruzo::windows
