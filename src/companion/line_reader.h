#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace ruzo::companion {

// One read takes what a burst of pushes has sent so far, up to this much.
inline constexpr size_t LINE_READ_BUFFER = 64 * 1024;
// A peer that never sends a line feed must not make us buffer without end.
inline constexpr size_t MAX_LINE_BYTES = 16 * 1024 * 1024;

// The framing of the companion socket: newline-delimited JSON read through a
// buffer of 64 KiB. A line may be longer than the buffer (up to
// MAX_LINE_BYTES). Used by one thread at a time: the manager during the
// handshake, then the connection's reader thread.
class LineReader {
 public:
  explicit LineReader(int fd, size_t max_line = MAX_LINE_BYTES);

  // Reads the next non-blank line and parses it as one JSON value. Failures:
  // "socket closed", "socket read: {}", "json parse: {}".
  Result<nlohmann::json> read_json_line();

  // The next line with its line feed removed (the last line of the stream may
  // lack one); untrimmed. Failures as read_json_line, minus the parse.
  Result<std::string> read_line();

  // Whether the next line is already whole in the buffer, so reading it
  // needs no wait on the socket.
  bool has_buffered_line() const;

  // Reads after `deadline` fail with "socket read: no answer in time"; none
  // (the default) waits as long as the peer takes.
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    m_deadline = deadline;
  }

 private:
  // Waits until the socket has bytes or the deadline passes.
  Result<void> wait_readable();

  int m_fd;
  std::optional<std::chrono::steady_clock::time_point> m_deadline;
  size_t m_max_line;
  std::vector<char> m_buffer;
  size_t m_begin = 0;
  size_t m_end = 0;
};

// Writes one JSON object compactly with a final line feed straight to the
// socket (the handshake only). Failure: "socket write: {}".
Result<void> write_json_line(int fd, const nlohmann::json& message);

// Writes all bytes; a failure gives the operating system's error text, or
// "failed to write whole buffer" when the socket takes no byte.
Result<void> write_all(int fd, std::string_view bytes);

}  // namespace ruzo::companion
