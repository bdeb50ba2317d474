// The companion socket as the daemon (or whatever took its place) writes
// it: the bytes go through a real socket into the line reader, and every
// line that reads as JSON goes through the handshake's reply check and the
// inbound message dispatch, as the connection's reader thread does.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "companion/agent_log.h"
#include "companion/inbound.h"
#include "companion/line_reader.h"
#include "core/json_util.h"
#include "fuzz_support.h"

namespace {

using ruzo::companion::LineReader;

void read_stream(std::string_view bytes, size_t max_line) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  // An input that fits the socket's buffer is written whole before reading
  // starts (no thread: fast); a larger one is written by a thread meanwhile.
  int buffer_size = 0;
  socklen_t length = sizeof buffer_size;
  ::getsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer_size, &length);
  const auto write_stream = [&] {
    (void)ruzo::companion::write_all(fds[1], bytes);
    ::shutdown(fds[1], SHUT_WR);
  };
  std::thread writer;
  if (bytes.size() * 4 < static_cast<size_t>(buffer_size)) {
    write_stream();
  } else {
    writer = std::thread(write_stream);
  }
  // The shell's emitter turns each payload into script text.
  const ruzo::companion::EmitFn emit = [](std::string_view event, const nlohmann::json& payload) {
    const std::string text = std::string(event) + ruzo::dump_compact(payload);
    if (text.empty()) std::abort();
  };
  const ruzo::companion::LogSink log = [](std::string_view) {};
  LineReader reader(fds[0], max_line);
  for (;;) {
    auto message = reader.read_json_line();
    if (!message) break;
    // The handshake quotes an unexpected reply whole.
    (void)ruzo::json_member(*message, "type");
    (void)ruzo::dump_compact(*message);
    (void)ruzo::companion::inbound_diagnostic_line(*message);
    ruzo::companion::dispatch_inbound_message(emit, *message, log);
  }
  if (writer.joinable()) writer.join();
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = ruzo::fuzz::as_text(data, size);
  // The program's limit, and a small one so that lines over the limit (16 MiB
  // in the program) are reached with inputs of fuzzing size.
  read_stream(bytes, ruzo::companion::MAX_LINE_BYTES);
  read_stream(bytes, 64);
  ruzo::companion::clear_agent_log_entries();
  return 0;
}
