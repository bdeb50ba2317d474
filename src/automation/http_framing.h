#pragma once

// The small part of HTTP/1.1 both local bridges speak: where a request's
// head ends, what its lines say, how long its body is, and the answers to a
// request that is not well formed. A request is read one way only, from the
// bytes as received: whatever another reader of the same bytes might take
// for a different header, length or body is refused, so no two readers can
// disagree on what was asked. Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace ruzo::automation {

// Head bytes read while no blank line has arrived.
inline constexpr size_t MAX_HEAD_BYTES = 256 * 1024;

// One answer of a bridge: status and JSON body.
struct BridgeAnswer {
  uint16_t status = 0;
  std::string body;
  bool operator==(const BridgeAnswer&) const = default;
};

// `{"ok":false,"error":...}` with the text as a JSON string.
std::string error_body(std::string_view text);

// 400: the request does not frame (a line not ended by CRLF, a CR inside a
// line, a folded line, white space before a colon, a length that does not
// read, bytes past the declared body).
BridgeAnswer bad_request_answer();
// 411: a body, or a method that sends one, without a Content-Length.
BridgeAnswer length_required_answer();
// 408: the request did not arrive whole in its time.
BridgeAnswer request_timeout_answer();

// A head's lines, read from the bytes as received: a byte that is not UTF-8
// stays one byte, so no later line moves out of the head.
struct RequestHead {
  std::string method;
  std::string path;                                          // the request target without its query
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
  std::optional<uint64_t> length;  // the declared body length; none without one
  bool length_read = true;         // false: a length that does not read, or two that differ
  bool transfer_coded = false;     // a Transfer-Encoding header came
};

// The head up to and with its blank line, or all of `received` when no
// blank line came.
std::string_view head_of(std::string_view received);

// Every line of a head ends with CRLF, holds no other CR, no header line
// continues the one before it, and no header name ends in white space
// before its colon: nullopt otherwise. The last line of a head that never
// got its blank line may be unfinished.
std::optional<RequestHead> parse_head(std::string_view head);

// The declared body length of a complete request head: 0 when no header is
// named `content-length` (any case); else every such header's value,
// trimmed of blanks, must be 1 to 19 decimal digits (no sign) and all of
// them the same number, which is the length. nullopt when a value does not
// read so, when two differ, or when the head does not frame (parse_head).
std::optional<uint64_t> declared_content_length(std::string_view head);

// What a complete, well-formed head says of its body on its own: 400 for a
// length that does not read, 411 for a method that sends a body (POST, PUT,
// PATCH) without a length or for a body sent in chunks, which is read by
// its length only; nullopt when the body is exactly its declared length (0
// without one).
std::optional<BridgeAnswer> body_framing_answer(const RequestHead& head);

// Where the bytes after a complete head stand against the declared length.
enum class BodyProgress { Short, Whole, PastTheEnd };
BodyProgress body_progress(const RequestHead& head, size_t received_after_head);

// The answer to bytes past the declared body: 411 when the head declared
// none (a body needs a length), else 400. The call is not run: its caller
// meant something other than what the length says, or sent a second request
// on a connection that carries one.
BridgeAnswer past_the_body_answer(const RequestHead& head);

// One complete answer ("HTTP/1.1 {} {}", Content-Type, Content-Length,
// Connection: close) written to a connected socket without raising SIGPIPE.
Result<void> write_http_response(int fd, uint16_t status, std::string_view content_type,
                                 std::string_view body);

}  // namespace ruzo::automation
