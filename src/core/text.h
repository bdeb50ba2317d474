#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ruzo {

// Trims the Unicode White_Space characters at both ends of UTF-8 text.
std::string trim_ws(std::string_view text);
bool is_unicode_ws(char32_t cp);

std::string to_lower_ascii(std::string_view text);
// Simple (one-to-one) Unicode lower-casing of UTF-8 text; invalid bytes are
// kept as they are.
std::string to_lower_unicode(std::string_view text);

bool is_valid_utf8(std::string_view text);
// Invalid sequences replaced by U+FFFD, for names and paths shown as text.
std::string utf8_lossy(std::string_view bytes);

// Standard alphabet with padding.
std::string base64_encode(std::string_view bytes);
// Standard alphabet; padding optional; white space not accepted. nullopt on
// any invalid character or length.
std::optional<std::string> base64_decode(std::string_view text);
// URL-safe alphabet ("-", "_"), no padding.
std::string base64url_encode(std::string_view bytes);

// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9 - . _ ~),
// for a value placed in a URL query or path segment.
std::string percent_encode(std::string_view text);

// Whether the text holds a NUL byte. The system reads paths, arguments and
// environment entries as C strings, which a NUL would end early, so such a
// text is refused before it reaches any system call.
bool holds_nul(std::string_view text);

// "{message} (os error {code})" with the system's message for `err`.
std::string os_error_text(int err);

}  // namespace ruzo
