#pragma once

// The two local bridge servers the background services call on 127.0.0.1:
// the input bridge (`/health`, `/input`: keyboard and pointer through
// input_ops.h) and the capture bridge (`/health`; `/screenshot` refused).
// Each is a server on a detached thread of its own that serves connections
// for the rest of the process's life: that thread reads every open
// connection as its bytes arrive, so no slow client holds another, and a
// complete input request goes to one more thread that runs the input
// operations one at a time. An input request's head has about a second from
// the accept to arrive and is judged as soon as it is in (a refused head is
// answered without waiting for its body); its body then has about a second
// from the end of the head, more for a large declared length, or the answer
// is 408. At most 32 calls wait for the input operations (past that a
// complete request is answered 503 at once), and a call whose caller closed
// its connection while it waited is not run. When the capture bridge's
// connections are all taken, a new one ends the oldest one's read.
// The start functions may be called from any thread; only the first call of
// each does anything.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.h"

namespace ruzo::automation {

inline constexpr uint16_t DEFAULT_INPUT_PORT = 18768;
inline constexpr uint16_t DEFAULT_CAPTURE_PORT = 18767;

// Head bytes read while no blank line has arrived; request body cap.
inline constexpr size_t MAX_HEAD_BYTES = 256 * 1024;
inline constexpr size_t MAX_INPUT_BODY_BYTES = 1024 * 1024;

// Starts the capture bridge on $ZOVA_AGENT_CAPTURE_PORT (else 18767).
void start_capture_bridge();

// Finds the input tool, writes "[input] cliclick = {}" (or "(missing)"),
// caches the path and starts the input bridge on $ZOVA_AGENT_INPUT_PORT
// (else 18768).
void start_input_bridge();

// Thread bodies; they return only when binding fails.
void input_bridge_serve(uint16_t port);
void capture_bridge_serve(uint16_t port);

// A bridge port variable: decimal 1..65535, an optional leading plus sign;
// anything else (unset, blank, 0, out of range, signs, letters) gives
// `fallback`.
uint16_t bridge_port(const char* variable, uint16_t fallback);

// One answer of a bridge: status and JSON body.
struct BridgeAnswer {
  uint16_t status = 0;
  std::string body;
  bool operator==(const BridgeAnswer&) const = default;
};

// An input request that passed every check: the body bytes for the input
// operations (`{}` when the request had no blank line).
struct InputCall {
  std::string body;
  bool operator==(const InputCall&) const = default;
};

using InputRequestOutcome = std::variant<InputCall, BridgeAnswer>;

// How the input bridge reads one request, head and body as received on
// the port `port`: a fixed answer (health, not found, a head with a line
// not ended by CRLF, a CR inside a line or a folded header line, a refused
// Origin or Host, a body over the cap) or the call to make. The head is
// read from the bytes themselves, never from a decoded copy. A complete head
// with a Content-Length that does not read (see declared_content_length) is
// a 400, and so is a body shorter than its declared length: `received` is
// all the peer sent. Pure: it runs
// no tool and touches nothing, so any thread (and a fuzzer) may call it.
InputRequestOutcome parse_input_request(std::string_view received, uint16_t port);

// The whole answer to one request: parse_input_request, then the input
// operations for a call (which run the input tool). Input-bridge thread.
BridgeAnswer answer_input_request(std::string_view received, uint16_t port);

// The capture bridge's answer to the bytes it received (a head framed as
// parse_input_request refuses it, health, the screenshot refusal or not
// found). Pure; any thread.
BridgeAnswer answer_capture_request(std::string_view received);

// The declared body length of a complete request head: 0 when no header is
// named `content-length` (any case); else every such header's value,
// trimmed of blanks, must be 1 to 19 decimal digits (no sign) and all of
// them the same number, which is the length. nullopt when a value does not
// read so, when two differ, or when the head does not frame as
// parse_input_request requires.
std::optional<uint64_t> declared_content_length(std::string_view head);

// One complete answer ("HTTP/1.1 {} {}", Content-Type, Content-Length,
// Connection: close) written to a connected socket without raising SIGPIPE.
Result<void> write_http_response(int fd, uint16_t status, std::string_view content_type,
                                 std::string_view body);

}  // namespace ruzo::automation
