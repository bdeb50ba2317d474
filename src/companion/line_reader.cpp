/*
 * Splits a socket stream into lines and JSON values, and writes JSON lines back. read_line takes
 * bytes from the window m_begin..m_end of one fixed buffer. It calls recv only once that window is
 * empty, after wait_readable has applied the optional deadline. read_json_line skips blank lines
 * and parses the rest. has_buffered_line looks at the same window without moving it, so a caller
 * can tell whether the next read will block. write_all and write_json_line work on the raw
 * descriptor and share no state with the reader.
 */
#include "companion/line_reader.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/json_util.h"
#include "core/text.h"

namespace ruzo::companion {

namespace {

// A byte that is neither whitespace nor part of a longer UTF-8 sequence: a
// line that starts (and ends) with one needs no trimming.
bool plain_byte(char c) {
  // The cast keeps isspace away from negative values. Bytes of 0x80 and above count as not plain,
  // so a line that starts with a UTF-8 lead byte still goes through trim_ws.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x80 && std::isspace(byte) == 0;
}

}  // namespace

LineReader::LineReader(int fd, size_t max_line)
    : m_fd(fd), m_max_line(max_line), m_buffer(LINE_READ_BUFFER) {}

bool LineReader::has_buffered_line() const {
  // Blank lines are skipped by the reads, so they do not count.
  size_t at = m_begin;
  while (at < m_end) {
    const char* start = m_buffer.data() + at;
    const void* newline = std::memchr(start, '\n', m_end - at);
    // A last fragment with no line feed counts as not whole, even if it is not blank, because
    // reading it would need more bytes or the end of the stream.
    if (newline == nullptr) return false;
    const std::string_view line(start, static_cast<const char*>(newline) - start);
    // For example, a window holding " \n{}" returns false: the first line is blank and the second
    // has no line feed yet.
    if ((!line.empty() && plain_byte(line.front())) || !trim_ws(line).empty()) return true;
    at += line.size() + 1;
  }
  return false;
}

Result<std::string> LineReader::read_line() {
  std::string line;
  bool read_any = false;
  for (;;) {
    // Buffered bytes are always used before any recv. This keeps pushes that arrived together with
    // an earlier reply.
    if (m_begin < m_end) {
      read_any = true;
      const char* start = m_buffer.data() + m_begin;
      const size_t available = m_end - m_begin;
      const void* newline = std::memchr(start, '\n', available);
      const size_t take =
          newline ? static_cast<size_t>(static_cast<const char*>(newline) - start) : available;
      // The check comes before the append, so a peer that never sends a line feed stops at
      // m_max_line bytes instead of growing the string.
      if (line.size() + take > m_max_line) {
        return fail("socket read: line longer than 16 MiB");
      }
      line.append(start, take);
      m_begin += take;
      if (newline) {
        ++m_begin;
        break;
      }
      // No line feed was in the window, so all of it now sits in `line`, and the next pass waits
      // for more bytes.
      continue;
    }
    if (auto ready = wait_readable(); !ready) {
      return tl::unexpected(ready.error());
    }
    // Writing from the start of the buffer is fine here because the window is empty at this point.
    const ssize_t n = ::recv(m_fd, m_buffer.data(), m_buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail("socket read: " + os_error_text(errno));
    }
    if (n == 0) {
      // End of stream: if this call took no bytes, the result is "socket closed". Otherwise the
      // partial last line is returned without a line feed.
      if (!read_any) {
        return fail("socket closed");
      }
      break;
    }
    m_begin = 0;
    m_end = static_cast<size_t>(n);
  }
  // The check runs once on the whole line, so a multi-byte character split across two recv calls
  // is not rejected.
  if (!is_valid_utf8(line)) {
    return fail("socket read: stream did not contain valid UTF-8");
  }
  return line;
}

Result<void> LineReader::wait_readable() {
  if (!m_deadline) {
    return {};
  }
  for (;;) {
    // Rounding up means 0.4 ms left becomes a 1 ms poll instead of a 0 ms one that would spin.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        *m_deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return fail("socket read: no answer in time");
    }
    pollfd watch{m_fd, POLLIN, 0};
    // The 60 s cap keeps the timeout within int. A timeout or EINTR loops back and works out the
    // time left again.
    const int ready = ::poll(&watch, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (ready > 0) {
      return {};
    }
    if (ready < 0 && errno != EINTR) {
      return fail("socket read: " + os_error_text(errno));
    }
  }
}

Result<nlohmann::json> LineReader::read_json_line() {
  for (;;) {
    auto line = read_line();
    if (!line) {
      return tl::unexpected(line.error());
    }
    // The usual line needs no trimming, nor the copy trimming makes.
    const std::string& raw = *line;
    std::string trimmed;
    // The usual non-empty line with plain first and last bytes skips the trim. An empty line goes
    // through trim_ws, stays empty and is skipped.
    if (raw.empty() || !plain_byte(raw.front()) || !plain_byte(raw.back())) {
      trimmed = trim_ws(raw);
      if (trimmed.empty()) {
        continue;
      }
    }
    auto value = parse_json(trimmed.empty() ? raw : trimmed);
    if (!value) {
      return fail("json parse: " + value.error());
    }
    return std::move(*value);
  }
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL, a closed peer shows up as an EPIPE error instead of a SIGPIPE signal.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(os_error_text(errno));
    }
    if (n == 0) {
      return fail("failed to write whole buffer");
    }
    // A partial send only drops what was sent, and the loop sends the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> write_json_line(int fd, const nlohmann::json& message) {
  std::string line;
  line.reserve(128);
  line = dump_compact(message);
  line.push_back('\n');
  if (auto written = write_all(fd, line); !written) {
    return fail("socket write: " + written.error());
  }
  return {};
}

}  // namespace ruzo::companion
