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
// answered without waiting for its body); its body, exactly its declared
// length (http_framing.h), then has about a second from the end of the head,
// more for a large declared length, or the answer is 408. At most 32 calls
// wait for the input operations (past that a complete request is answered
// 503 at once); a call whose caller closed its connection while it waited
// is not run, and one that has waited MAX_CALL_WAIT is answered so then,
// while the calls before it may still run, and is not run. When the
// capture bridge's 128 connections are all taken, a newcomer ends the read
// of the oldest one that has sent nothing (408), once it has had a moment
// to send; a read the bridge ends is never routed on part of a head.
// The start functions may be called from any thread; only the first call of
// each does anything.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "automation/http_framing.h"

namespace ruzo::automation {

inline constexpr uint16_t DEFAULT_INPUT_PORT = 18768;
inline constexpr uint16_t DEFAULT_CAPTURE_PORT = 18767;

// The largest request body the input bridge takes.
inline constexpr size_t MAX_INPUT_BODY_BYTES = 1024 * 1024;

// Starts the capture bridge on $ZOVA_AGENT_CAPTURE_PORT (else 18767).
void start_capture_bridge();

// Finds the input tool, writes "[input] cliclick = {}" (or "(missing)"),
// caches the path and starts the input bridge on $ZOVA_AGENT_INPUT_PORT
// (else 18768).
void start_input_bridge();

// How long a complete call may wait behind others for the input operations;
// one that has waited this long is answered 503 at once and not run.
inline constexpr std::chrono::seconds MAX_CALL_WAIT{30};

// Thread bodies; they return only when binding fails.
void input_bridge_serve(uint16_t port);
void capture_bridge_serve(uint16_t port);
// input_bridge_serve with another bound for a waiting call.
void input_bridge_serve_waiting_at_most(uint16_t port, std::chrono::milliseconds max_call_wait);

// A bridge port variable: decimal 1..65535, an optional leading plus sign;
// anything else (unset, blank, 0, out of range, signs, letters) gives
// `fallback`.
uint16_t bridge_port(const char* variable, uint16_t fallback);

// An input request that passed every check: the body bytes for the input
// operations (`{}` when the request had no blank line).
struct InputCall {
  std::string body;
  bool operator==(const InputCall&) const = default;
};

using InputRequestOutcome = std::variant<InputCall, BridgeAnswer>;

// How the input bridge reads one request, head and body as received on
// the port `port`: a fixed answer (health, not found, a head that does not
// frame or whose body does not (http_framing.h), a refused Origin or Host, a
// body over the cap, a POST to /input without a body) or the call to make,
// whose body is exactly the declared length. The head is read from the bytes
// themselves, never from a decoded copy. `received` is all the peer sent, so
// a body short of its length is a 400 too. Pure: it runs no tool and touches
// nothing, so any thread (and a fuzzer) may call it.
InputRequestOutcome parse_input_request(std::string_view received, uint16_t port);

// The whole answer to one request: parse_input_request, then the input
// operations for a call (which run the input tool). Input-bridge thread.
BridgeAnswer answer_input_request(std::string_view received, uint16_t port);

// The capture bridge's answer to the bytes it received (a head framed as
// parse_input_request refuses it, health, the screenshot refusal or not
// found). Pure; any thread.
BridgeAnswer answer_capture_request(std::string_view received);

}  // namespace ruzo::automation
