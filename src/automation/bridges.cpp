#include "automation/bridges.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "automation/input_ops.h"
#include "automation/input_tool.h"
#include "core/console.h"
#include "core/daemon_client.h"
#include "core/env.h"
#include "core/text.h"

namespace ruzo::automation {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view JSON_TYPE = "application/json";
constexpr std::string_view INPUT_HEALTH = R"({"ok":true,"service":"input","accessibility":true})";
constexpr std::string_view CAPTURE_HEALTH = R"({"ok":true,"service":"capture"})";
constexpr std::string_view NOT_FOUND = R"({"ok":false,"error":"not found"})";
constexpr std::string_view BAD_REQUEST = "bad request";
constexpr std::string_view SCREENSHOT_REFUSED = "capture bridge only implemented on macOS";
constexpr std::string_view CALLER_GONE = "the connection was closed before the call ran";

// A client that never finishes its request must not hold the bridge. Every
// connection is read as its bytes arrive, side by side on the bridge's
// thread, and nothing waits for a slow client: an input request's head must
// be complete within the head limit from the accept, and its body within the
// body limit from the head (a second, and a second more per 256 KiB
// declared), never past the connection limit; a capture request gets its
// receive wait for its one read, cut short when a newer connection needs its
// room. Only a complete input request goes on to the thread that runs the
// input operations, and only while its caller is still connected.
constexpr auto INPUT_HEAD_LIMIT = 1000ms;
constexpr auto INPUT_BODY_LIMIT = 1000ms;
constexpr size_t INPUT_BODY_BYTES_PER_SECOND = 256 * 1024;
constexpr auto INPUT_CONNECTION_LIMIT = 10s;
constexpr auto CAPTURE_RECEIVE_WAIT = 2000ms;
constexpr size_t RECEIVE_CHUNK = 4096;
constexpr size_t CAPTURE_BUFFER = 1024;
// Connections open at once per bridge. Past the input bridge's bound, new
// ones wait in the listen backlog until one ends; a crowd of slow clients
// ends within its limits, so a caller behind it waits about that long at
// most. Past the capture bridge's, a new one ends the oldest one's read.
constexpr size_t INPUT_CONNECTIONS = 512;
constexpr size_t CAPTURE_CONNECTIONS = 128;
// A burst of connections faster than the bridge's thread accepts them waits
// here; past it the system drops a connect and the client's system retries
// it a second later, a wait no bridge can shorten. The system may cap it.
constexpr int LISTEN_BACKLOG = 4096;
// Body bytes the input bridge holds at once for requests being read or
// waiting for the input operations; past it, no body is read further until
// some of them end (their limits run all the same). Heads are always read.
constexpr size_t INPUT_BODY_BUDGET = 16 * MAX_INPUT_BODY_BYTES;
// A body up to this size is read even while the budget is full, so a few
// clients with large bodies never starve the small requests real callers
// send (all connections together hold 32 MiB of them at most).
constexpr size_t ALWAYS_READ_BODY = 64 * 1024;
// Calls waiting for the input operations beside the one running. A tool run
// may take seconds, so a longer queue would only answer its callers long
// after they gave up; past it a complete request is answered "busy" at once.
// Well below the connection bound, waiting calls never keep the listener
// from accepting heads and health checks.
constexpr size_t MAX_WAITING_CALLS = 32;
// Out of descriptors, accept fails every time it is tried: one line a
// second at most says so, with how often it failed since the last line.
constexpr auto ACCEPT_ERROR_LINE_EVERY = 1s;
constexpr auto ACCEPT_RETRY = 50ms;
// How long the thread of the input operations may take to hand over an
// answer the client does not read.
constexpr auto ANSWER_SEND_WAIT = 5s;

std::atomic<bool> g_input_started{false};
std::atomic<bool> g_capture_started{false};

std::string error_body(std::string_view text) {
  return "{\"ok\":false,\"error\":" + json_escape(text) + "}";
}

// HTTP's optional white space around a header value.
std::string_view trim_http_space(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The request line's target without its query, and the head's lines, all
// read from the bytes as received: a byte that is not UTF-8 stays one byte,
// so no later line moves out of the head.
struct RequestHead {
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
  uint64_t length = 0;      // the declared body length; 0 without one
  bool length_read = true;  // false: a length that does not read, or two that differ
  bool length_seen = false;
};

// A Content-Length value is 1 to 19 decimal digits and nothing else. Another
// reader of the same bytes may take a sign, a longer run of digits (wrapping
// past 2^64) or a list in a way of its own and so find another body; none of
// them is a length here. Nineteen digits always fit in 64 bits.
std::optional<uint64_t> length_value(std::string_view value) {
  if (value.empty() || value.size() > 19) return std::nullopt;
  uint64_t length = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + static_cast<uint64_t>(c - '0');
  }
  return length;
}

void note_length(RequestHead& head, std::string_view value) {
  const std::optional<uint64_t> length = length_value(value);
  if (!length || (head.length_seen && *length != head.length)) {
    head.length_read = false;
    return;
  }
  head.length = *length;
  head.length_seen = true;
}

// The head up to and with its blank line, or all that was received when no
// blank line came.
std::string_view head_of(std::string_view received) {
  const size_t blank_line = received.find("\r\n\r\n");
  return blank_line == std::string_view::npos ? received : received.substr(0, blank_line + 4);
}

// Every line of a head ends with CRLF, holds no other CR, and no header line
// continues the one before it. Another reader of the same bytes may end a
// line at a bare LF or a bare CR, or join a folded line to the header above
// it, and so see an Origin or a Host where we saw none (or the reverse):
// such a head is no request (nullopt). The last line of a head that never
// got its blank line may be unfinished.
std::optional<RequestHead> parse_head(std::string_view head) {
  RequestHead parsed;
  size_t start = 0;
  bool first = true;
  while (start < head.size()) {
    const size_t end = head.find('\n', start);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = head.substr(start);
      start = head.size();
    } else {
      if (end == start || head[end - 1] != '\r') return std::nullopt;
      line = head.substr(start, end - 1 - start);
      start = end + 1;
    }
    if (line.find('\r') != std::string_view::npos) return std::nullopt;
    if (first) {
      first = false;
      const size_t method_end = line.find(' ');
      if (method_end == std::string_view::npos) continue;
      std::string_view target = line.substr(method_end + 1);
      target = target.substr(0, target.find(' '));
      parsed.path = std::string(target.substr(0, target.find('?')));
      continue;
    }
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') return std::nullopt;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    parsed.headers.emplace_back(to_lower_ascii(line.substr(0, colon)),
                                std::string(trim_http_space(line.substr(colon + 1))));
    if (parsed.headers.back().first == "content-length") {
      note_length(parsed, parsed.headers.back().second);
    }
  }
  return parsed;
}

// Only the services on this machine may drive the desktop: a browser always
// sends an Origin header with a cross-site POST, and a page reaching us
// through a rebound name carries a Host other than ours.
bool request_allowed(const RequestHead& head, uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  for (const auto& [name, value] : head.headers) {
    if (name == "origin") return false;
    if (name == "host") {
      const std::string host = to_lower_ascii(value);
      if (host != "127.0.0.1" + suffix && host != "localhost" + suffix) return false;
    }
  }
  return true;
}

// What a head says on its own: a fixed answer (a framing fault, a refused
// Origin or Host, health, not found, a declared body over the cap), or
// nullopt for a call. `complete`: the head ended with its blank line.
std::optional<BridgeAnswer> input_head_answer(std::string_view head_bytes, bool complete,
                                              uint16_t port) {
  const std::optional<RequestHead> head = parse_head(head_bytes);
  if (!head) return BridgeAnswer{400, error_body(BAD_REQUEST)};
  if (!request_allowed(*head, port)) return BridgeAnswer{403, error_body("forbidden")};
  if (head->path == "/health") return BridgeAnswer{200, std::string(INPUT_HEALTH)};
  if (head->path != "/input") return BridgeAnswer{404, std::string(NOT_FOUND)};
  if (complete && !head->length_read) return BridgeAnswer{400, error_body(BAD_REQUEST)};
  if (complete && head->length > MAX_INPUT_BODY_BYTES) {
    return BridgeAnswer{413, error_body("request body too large")};
  }
  return std::nullopt;
}

BridgeAnswer run_input_call(const InputCall& call) {
  // Requests are read side by side, but the keyboard and pointer take one
  // operation at a time, as a single client would send them.
  static std::mutex input_operation;
  std::lock_guard lock(input_operation);
  auto handled = handle_input_request(call.body);
  if (!handled) return {503, error_body(handled.error())};
  return {200, std::move(*handled)};
}

// Binds the loopback listener (close-on-exec, non-blocking) or writes why it
// could not.
int bind_listener(const std::string& tag, uint16_t port) {
  const std::string address = "127.0.0.1:" + std::to_string(port);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    console_line(tag + " bind " + address + " failed: " + os_error_text(errno));
    return -1;
  }
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::listen(fd, LISTEN_BACKLOG) != 0) {
    const int error = errno;
    ::close(fd);
    console_line(tag + " bind " + address + " failed: " + os_error_text(error));
    return -1;
  }
  return fd;
}

// One connection being read on its bridge's thread.
struct Connection {
  int fd = -1;
  Clock::time_point accepted;
  Clock::time_point deadline;           // the head's (capture: the read's), then the body's
  std::string buffer;                   // as received, head and body together
  size_t head_end = std::string::npos;  // just after the blank line
  size_t wanted = 0;                    // head and declared body, once the head is in
  size_t counted = 0;                   // body bytes held, counted in the budget
};

// Where reading a connection has come to: more to read, an answer, or a
// call for the input operations.
using Reading = std::variant<std::monostate, BridgeAnswer, InputCall>;

// A complete input request handed to the thread of the input operations.
struct PendingCall {
  int fd = -1;
  InputCall call;
  size_t counted = 0;
};

// What a bridge's thread shares with the thread of the input operations.
struct SharedState {
  std::mutex mutex;
  std::condition_variable work;
  std::deque<PendingCall> calls;
  std::atomic<size_t> open{0};     // connections accepted and not closed
  std::atomic<size_t> counted{0};  // body bytes counted, all connections
  int wake = -1;                   // eventfd: a call ended, room may be free
};

// Whether the caller of a waiting call has closed or reset its connection
// (a caller that gave up and retried, or a crowd that sends and leaves): its
// call is not run. A caller that only ended its sending side looks the same
// from here and is treated alike.
bool caller_gone(int fd) {
  pollfd watch{fd, POLLRDHUP, 0};
  if (::poll(&watch, 1, 0) <= 0) return false;
  return (watch.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// A connection's room is free for others.
void release(SharedState& shared, size_t counted) {
  shared.counted -= counted;
  --shared.open;
  if (shared.wake >= 0) (void)::eventfd_write(shared.wake, 1);
}

// A call whose caller left is answered (should anyone still read) and
// closed without running.
void drop_call(SharedState& shared, const PendingCall& pending) {
  (void)write_http_response(pending.fd, 503, JSON_TYPE, error_body(CALLER_GONE));
  ::close(pending.fd);
  release(shared, pending.counted);
}

// The body's limit from its head: a second, and a second more for each
// 256 KiB declared.
std::chrono::milliseconds body_limit(size_t declared) {
  return INPUT_BODY_LIMIT + std::chrono::seconds(declared / INPUT_BODY_BYTES_PER_SECOND);
}

// Answers a call and closes its connection; then the connection's room is
// free for others. The answer may be larger than the socket takes at once:
// it is written blocking, for a bounded time.
void answer_call(SharedState& shared, PendingCall pending) {
  const int flags = ::fcntl(pending.fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(pending.fd, F_SETFL, flags & ~O_NONBLOCK);
  const timeval wait{std::chrono::duration_cast<std::chrono::seconds>(ANSWER_SEND_WAIT).count(), 0};
  (void)::setsockopt(pending.fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  if (caller_gone(pending.fd)) {
    drop_call(shared, pending);
    return;
  }
  const BridgeAnswer answer = run_input_call(pending.call);
  (void)write_http_response(pending.fd, answer.status, JSON_TYPE, answer.body);
  ::close(pending.fd);
  release(shared, pending.counted);
}

// The thread of the input operations: the calls in the order their bodies
// were complete.
void serve_calls(const std::shared_ptr<SharedState>& shared) {
  while (true) {
    PendingCall next;
    {
      std::unique_lock lock(shared->mutex);
      shared->work.wait(lock, [&] { return !shared->calls.empty(); });
      next = std::move(shared->calls.front());
      shared->calls.pop_front();
    }
    answer_call(*shared, std::move(next));
  }
}

// One bridge: a single thread reads every open connection as its bytes
// arrive (none waits for another), answers what the head or the capture
// request decides, and hands complete input requests to the thread of the
// input operations. A client holds nothing but its own connection, and
// only until its limit.
class BridgeServer {
 public:
  BridgeServer(std::string tag, uint16_t port, bool input)
      : m_tag(std::move(tag)),
        m_port(port),
        m_input(input),
        m_bound(input ? INPUT_CONNECTIONS : CAPTURE_CONNECTIONS),
        m_shared(std::make_shared<SharedState>()) {}

  // Returns only when binding fails.
  void serve(const char* path) {
    const int listener = bind_listener(m_tag, m_port);
    if (listener < 0) return;
    console_line(m_tag + " bridge http://127.0.0.1:" + std::to_string(m_port) + path);
    m_shared->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_input) {
      try {
        std::thread([shared = m_shared] { serve_calls(shared); }).detach();
        m_calls_elsewhere = true;
      } catch (const std::system_error&) {
        // Without another thread the calls run on this one.
      }
    }
    std::vector<pollfd> watched;
    while (true) {
      Clock::time_point now = Clock::now();
      for (size_t i = 0; i < m_open.size();) {
        if (m_open[i]->deadline <= now) {
          finish(i, expired(*m_open[i]));
        } else {
          ++i;
        }
      }
      // The capture bridge always accepts: when its connections are all
      // taken, a new one ends the oldest one's read.
      const bool listening = (!m_input || m_shared->open < m_bound) && now >= m_accept_again;
      watched.clear();
      watched.push_back({listener, static_cast<short>(listening ? POLLIN : 0), 0});
      watched.push_back({m_shared->wake, POLLIN, 0});
      std::optional<Clock::time_point> next;
      if (!listening && now < m_accept_again) next = m_accept_again;
      const bool room_for_bodies = m_shared->counted < INPUT_BODY_BUDGET;
      for (const auto& connection : m_open) {
        const bool reading = connection->head_end == std::string::npos || room_for_bodies ||
                             connection->wanted - connection->head_end <= ALWAYS_READ_BODY;
        watched.push_back({connection->fd, static_cast<short>(reading ? POLLIN : 0), 0});
        if (!next || connection->deadline < *next) next = connection->deadline;
      }
      int timeout = -1;
      if (next) {
        timeout =
            static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*next - now).count());
        timeout = std::max(timeout, 0);
      }
      // Without the wake-up descriptor, a call's end is seen within a moment.
      if (m_shared->wake < 0 && (timeout < 0 || timeout > 50)) timeout = 50;
      if (::poll(watched.data(), watched.size(), timeout) < 0) continue;
      if (watched[1].revents != 0) {
        eventfd_t ended;
        (void)::eventfd_read(m_shared->wake, &ended);
      }
      now = Clock::now();
      // From the last to the first: finishing one moves the last into its
      // place, which was already looked at.
      for (size_t i = m_open.size(); i-- > 0;) {
        if (watched[i + 2].revents != 0) receive(i, now);
      }
      if (watched[0].revents != 0) accept_waiting(listener, now);
    }
  }

 private:
  void accept_waiting(int listener, Clock::time_point now) {
    while (!m_input || m_shared->open < m_bound) {
      if (!m_input && m_open.size() >= m_bound) end_oldest_read();
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        accept_failed(errno, now);
        // Out of descriptors, say: give the system a moment instead of spinning.
        m_accept_again = now + ACCEPT_RETRY;
        return;
      }
      ++m_shared->open;
      auto connection = std::make_unique<Connection>();
      connection->fd = fd;
      connection->accepted = now;
      connection->deadline = now + (m_input ? INPUT_HEAD_LIMIT : CAPTURE_RECEIVE_WAIT);
      m_open.push_back(std::move(connection));
    }
  }

  void accept_failed(int error, Clock::time_point now) {
    ++m_accept_errors;
    if (m_accept_errors_written && now < m_accept_error_line + ACCEPT_ERROR_LINE_EVERY) return;
    std::string line = m_tag + " accept error: " + os_error_text(error);
    if (m_accept_errors > 1) {
      line += " (" + std::to_string(m_accept_errors) + " times since the last line)";
    }
    console_line(line);
    m_accept_errors = 0;
    m_accept_errors_written = true;
    m_accept_error_line = now;
  }

  // The capture bridge's connections are all taken: the one accepted first
  // is judged now on what it has sent, so a crowd of silent clients holds a
  // newcomer only as long as it takes to accept it.
  void end_oldest_read() {
    const auto oldest =
        std::min_element(m_open.begin(), m_open.end(),
                         [](const auto& a, const auto& b) { return a->accepted < b->accepted; });
    const size_t index = static_cast<size_t>(oldest - m_open.begin());
    Connection& connection = **oldest;
    char chunk[CAPTURE_BUFFER];
    const ssize_t got = ::recv(connection.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got > 0) connection.buffer.append(chunk, static_cast<size_t>(got));
    finish(index, answer_capture_request(connection.buffer));
  }

  // One receive on a connection that poll reported, and what it comes to.
  void receive(size_t index, Clock::time_point now) {
    Connection& connection = *m_open[index];
    size_t limit = CAPTURE_BUFFER;
    if (m_input) {
      limit = connection.head_end == std::string::npos
                  ? RECEIVE_CHUNK
                  : std::min(RECEIVE_CHUNK, connection.wanted - connection.buffer.size());
    }
    char chunk[RECEIVE_CHUNK];
    const ssize_t got = ::recv(connection.fd, chunk, limit, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got <= 0) {
      // The peer closed or failed: the request is judged on what arrived.
      finish(index, m_input ? Reading(to_reading(parse_input_request(connection.buffer, m_port)))
                            : Reading(answer_capture_request(connection.buffer)));
      return;
    }
    const size_t before = connection.buffer.size();
    connection.buffer.append(chunk, static_cast<size_t>(got));
    if (!m_input) {
      finish(index, answer_capture_request(connection.buffer));
      return;
    }
    if (connection.head_end != std::string::npos) count_body(connection);
    Reading reading = input_progress(connection, before, now);
    if (!std::holds_alternative<std::monostate>(reading)) finish(index, std::move(reading));
  }

  static Reading to_reading(InputRequestOutcome outcome) {
    if (auto* answer = std::get_if<BridgeAnswer>(&outcome)) return std::move(*answer);
    return std::get<InputCall>(std::move(outcome));
  }

  // An input request after new bytes: its head is judged as soon as its
  // blank line is in, before any body byte is waited for.
  Reading input_progress(Connection& connection, size_t before, Clock::time_point now) {
    const std::string& buffer = connection.buffer;
    if (connection.head_end == std::string::npos) {
      const size_t blank_line = buffer.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
      if (blank_line == std::string::npos) {
        if (buffer.size() > MAX_HEAD_BYTES) return to_reading(parse_input_request(buffer, m_port));
        return {};
      }
      connection.head_end = blank_line + 4;
      const std::string_view head = std::string_view(buffer).substr(0, connection.head_end);
      if (auto answer = input_head_answer(head, true, m_port)) return std::move(*answer);
      // The head passed, so its length reads and is within the cap.
      const size_t declared = static_cast<size_t>(declared_content_length(head).value_or(0));
      connection.wanted = connection.head_end + declared;
      connection.deadline =
          std::min(now + body_limit(declared), connection.accepted + INPUT_CONNECTION_LIMIT);
      count_body(connection);
    }
    if (buffer.size() >= connection.wanted) {
      return InputCall{buffer.substr(connection.head_end)};
    }
    return {};
  }

  // Counts the body bytes the connection holds now.
  void count_body(Connection& connection) {
    const size_t held = connection.buffer.size() - connection.head_end;
    m_shared->counted += held - connection.counted;
    connection.counted = held;
  }

  // A connection whose limit passed: an input head that never got its blank
  // line is judged on what arrived; a body that did not arrive in time gets
  // 408; a capture request is judged on what arrived (nothing: not found).
  Reading expired(const Connection& connection) {
    if (!m_input) return answer_capture_request(connection.buffer);
    if (connection.head_end == std::string::npos) {
      return to_reading(parse_input_request(connection.buffer, m_port));
    }
    return BridgeAnswer{408, error_body("request timeout")};
  }

  // Ends a connection's reading: an answer is written at once (it is small,
  // and the socket does not block) and the connection closed; a call goes
  // to the thread of the input operations with its connection.
  void finish(size_t index, Reading reading) {
    std::unique_ptr<Connection> connection = std::move(m_open[index]);
    m_open[index] = std::move(m_open.back());
    m_open.pop_back();
    if (auto* call = std::get_if<InputCall>(&reading)) {
      PendingCall pending{connection->fd, std::move(*call), connection->counted};
      if (!m_calls_elsewhere) {
        answer_call(*m_shared, std::move(pending));
        return;
      }
      std::optional<size_t> busy;
      {
        std::lock_guard lock(m_shared->mutex);
        std::deque<PendingCall>& calls = m_shared->calls;
        if (calls.size() >= MAX_WAITING_CALLS) {
          // Calls whose callers left make room first.
          std::erase_if(calls, [&](const PendingCall& waiting) {
            if (!caller_gone(waiting.fd)) return false;
            drop_call(*m_shared, waiting);
            return true;
          });
        }
        if (calls.size() >= MAX_WAITING_CALLS) {
          busy = calls.size();
        } else {
          calls.push_back(std::move(pending));
        }
      }
      if (!busy) {
        m_shared->work.notify_one();
        return;
      }
      reading =
          BridgeAnswer{503, error_body("busy: " + std::to_string(*busy) + " calls are waiting")};
    }
    if (auto* answer = std::get_if<BridgeAnswer>(&reading)) {
      (void)write_http_response(connection->fd, answer->status, JSON_TYPE, answer->body);
    }
    ::close(connection->fd);
    m_shared->counted -= connection->counted;
    --m_shared->open;
  }

  const std::string m_tag;
  const uint16_t m_port;
  const bool m_input;
  const size_t m_bound;
  std::shared_ptr<SharedState> m_shared;
  bool m_calls_elsewhere = false;
  Clock::time_point m_accept_again{};
  size_t m_accept_errors = 0;  // since the last accept error line
  bool m_accept_errors_written = false;
  Clock::time_point m_accept_error_line{};
  std::vector<std::unique_ptr<Connection>> m_open;
};

void start_thread(const std::string& tag, void (*body)(uint16_t), uint16_t port) {
  try {
    std::thread(body, port).detach();
  } catch (const std::system_error& error) {
    // Without a thread the bridge is simply absent, as after a failed bind.
    console_line(tag + " thread start failed: " + error.what());
  }
}

}  // namespace

InputRequestOutcome parse_input_request(std::string_view received, uint16_t port) {
  const std::string_view head_bytes = head_of(received);
  const bool complete = head_bytes.ends_with("\r\n\r\n");
  if (auto answer = input_head_answer(head_bytes, complete, port)) return std::move(*answer);
  if (!complete) return InputCall{"{}"};
  // The peer ended before its declared body was in: what came is a part of
  // a call, and no part of a call is run.
  const std::string_view body = received.substr(head_bytes.size());
  if (body.size() < declared_content_length(head_bytes).value_or(0)) {
    return BridgeAnswer{400, error_body(BAD_REQUEST)};
  }
  return InputCall{std::string(body)};
}

BridgeAnswer answer_input_request(std::string_view received, uint16_t port) {
  InputRequestOutcome outcome = parse_input_request(received, port);
  if (auto* answer = std::get_if<BridgeAnswer>(&outcome)) return std::move(*answer);
  return run_input_call(std::get<InputCall>(outcome));
}

BridgeAnswer answer_capture_request(std::string_view received) {
  if (!parse_head(head_of(received))) return {400, error_body(BAD_REQUEST)};
  // Plain byte searches: no position is carried from one form of the text to
  // another, so bytes that are not UTF-8 change nothing.
  if (received.find("/health") != std::string_view::npos) {
    return {200, std::string(CAPTURE_HEALTH)};
  }
  if (received.find("/screenshot") != std::string_view::npos) {
    return {503, error_body(SCREENSHOT_REFUSED)};
  }
  return {404, std::string(NOT_FOUND)};
}

uint16_t bridge_port(const char* variable, uint16_t fallback) {
  auto text = env_text(variable);
  if (!text) return fallback;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  return parse_port(digits).value_or(fallback);
}

std::optional<uint64_t> declared_content_length(std::string_view head_bytes) {
  const std::optional<RequestHead> head = parse_head(head_of(head_bytes));
  if (!head || !head->length_read) return std::nullopt;
  return head->length;
}

Result<void> write_http_response(int fd, uint16_t status, std::string_view content_type,
                                 std::string_view body) {
  const std::string head = "HTTP/1.1 " + std::to_string(status) + " " + http_reason_phrase(status) +
                           "\r\nContent-Type: " + std::string(content_type) +
                           "\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n";
  for (std::string_view part : {std::string_view(head), body}) {
    while (!part.empty()) {
      const ssize_t sent = ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        return fail(os_error_text(errno));
      }
      part.remove_prefix(static_cast<size_t>(sent));
    }
  }
  return {};
}

void input_bridge_serve(uint16_t port) {
  BridgeServer("[input]", port, true).serve("/input");
}

void capture_bridge_serve(uint16_t port) {
  BridgeServer("[capture]", port, false).serve("/screenshot");
}

void start_capture_bridge() {
  if (g_capture_started.exchange(true)) return;
  start_thread("[capture]", capture_bridge_serve,
               bridge_port("ZOVA_AGENT_CAPTURE_PORT", DEFAULT_CAPTURE_PORT));
}

void start_input_bridge() {
  if (g_input_started.exchange(true)) return;
  auto tool = resolve_cliclick();
  console_line("[input] cliclick = " + (tool ? tool->string() : std::string("(missing)")));
  set_cached_cliclick_path(tool);
  start_thread("[input]", input_bridge_serve,
               bridge_port("ZOVA_AGENT_INPUT_PORT", DEFAULT_INPUT_PORT));
}

}  // namespace ruzo::automation
