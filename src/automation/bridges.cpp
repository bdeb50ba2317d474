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
constexpr std::string_view SCREENSHOT_REFUSED = "capture bridge only implemented on macOS";
constexpr std::string_view CALLER_GONE =
    "the connection was closed or half-closed before the call ran";

// A client that never finishes its request must not hold the bridge. Every
// connection is read as its bytes arrive, side by side on the bridge's
// thread, and nothing waits for a slow client: an input request's head must
// be complete within the head limit from the accept, and its body within the
// body limit from the head (a second, and a second more per 256 KiB
// declared), never past the connection limit; a capture request gets its
// receive wait for its head, cut short when a newer connection needs its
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
// most. Past the capture bridge's, a new one ends the oldest read that has
// sent nothing.
constexpr size_t INPUT_CONNECTIONS = 512;
constexpr size_t CAPTURE_CONNECTIONS = 128;
// A capture read is never ended for a newcomer before it has had this long
// to send its first bytes, so a caller that writes a moment after its
// connect is not taken for a silent one. A crowd of silent clients holds a
// newcomer about this long for each 128 of them ahead of it.
constexpr auto CAPTURE_FIRST_BYTES = 100ms;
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
// Origin or Host, health, not found, a body that does not frame, a declared
// body over the cap or none at all for a call), or nullopt for a call.
// `complete`: the head ended with its blank line.
std::optional<BridgeAnswer> input_head_answer(const std::optional<RequestHead>& head, bool complete,
                                              uint16_t port) {
  if (!head) return bad_request_answer();
  if (!request_allowed(*head, port)) return BridgeAnswer{403, error_body("forbidden")};
  if (head->path == "/health") return BridgeAnswer{200, std::string(INPUT_HEALTH)};
  if (head->path != "/input") return BridgeAnswer{404, std::string(NOT_FOUND)};
  if (!complete) return std::nullopt;
  if (auto framing = body_framing_answer(*head)) return framing;
  if (head->length.value_or(0) > MAX_INPUT_BODY_BYTES) {
    return BridgeAnswer{413, error_body("request body too large")};
  }
  // A POST to /input is a call, and a call is its body: declared empty, it
  // holds none, and what came with it could only be bytes past its end.
  // Judged on the head, so the answer is the same however the bytes are cut.
  if (head->method == "POST" && head->length && *head->length == 0) return bad_request_answer();
  return std::nullopt;
}

// `came`: when the call reached the bridge, which a page it types or
// clicks into must not have left since.
BridgeAnswer run_input_call(const InputCall& call, Clock::time_point came) {
  // Requests are read side by side, but the keyboard and pointer take one
  // operation at a time, as a single client would send them.
  static std::mutex input_operation;
  std::lock_guard lock(input_operation);
  auto handled = handle_input_request(call.body, came);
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
  std::optional<RequestHead> head;      // once the head is in and passed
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
  // When its body was in: when the call reached the bridge, which the
  // operation is handed (a page loaded anew since gets none of it).
  Clock::time_point complete;
  bool framed = false;         // its body is its declared length: nothing may follow
};

// What a bridge's thread shares with the thread of the input operations.
struct SharedState {
  std::mutex mutex;
  std::condition_variable work;
  std::deque<PendingCall> calls;
  std::atomic<size_t> open{0};     // connections accepted and not closed
  std::atomic<size_t> counted{0};  // body bytes counted, all connections
  int wake = -1;                   // eventfd: a call ended, room may be free
  std::chrono::milliseconds max_call_wait = MAX_CALL_WAIT;
};

// Whether the caller of a waiting call has closed or reset its connection
// (a caller that gave up and retried, or a crowd that sends and leaves), or
// ended its sending side, which looks the same from here: its call is not
// run.
bool caller_gone(int fd) {
  pollfd watch{fd, POLLRDHUP, 0};
  if (::poll(&watch, 1, 0) <= 0) return false;
  return (watch.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Whether bytes wait on the socket, looked at without taking them.
bool bytes_waiting(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// A call that has waited its bound behind others is not run: its caller
// has given up, or would act on a screen that has changed since.
std::optional<BridgeAnswer> waited_too_long(const SharedState& shared, const PendingCall& pending,
                                            Clock::time_point now) {
  const auto waited = now - pending.complete;
  if (waited < shared.max_call_wait) return std::nullopt;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
  return BridgeAnswer{503, error_body("the call waited " + std::to_string(seconds) +
                                      " s behind others and was not run")};
}

// Why a complete call must not run now, if it must not: bytes came after
// its declared body (on a connection that carries one request), its caller
// left, or it waited too long.
std::optional<BridgeAnswer> refusal_before_run(const SharedState& shared,
                                               const PendingCall& pending, Clock::time_point now) {
  if (pending.framed && bytes_waiting(pending.fd)) return bad_request_answer();
  if (caller_gone(pending.fd)) return BridgeAnswer{503, error_body(CALLER_GONE)};
  return waited_too_long(shared, pending, now);
}

// A connection's room is free for others.
void release(SharedState& shared, size_t counted) {
  shared.counted -= counted;
  --shared.open;
  if (shared.wake >= 0) (void)::eventfd_write(shared.wake, 1);
}

// A call that is not run is answered why (should anyone still read) and
// closed.
void refuse_call(SharedState& shared, const PendingCall& pending, const BridgeAnswer& answer) {
  (void)write_http_response(pending.fd, answer.status, JSON_TYPE, answer.body);
  ::close(pending.fd);
  release(shared, pending.counted);
}

// Puts a complete call in the queue of the input operations, or says why
// not: when the queue is full, the calls in it that would not run anyway
// make room first, and a call that still finds no room is answered "busy"
// at once (the caller answers it; the connection is still the caller's).
std::optional<BridgeAnswer> queue_call(SharedState& shared, PendingCall pending) {
  {
    std::lock_guard lock(shared.mutex);
    std::deque<PendingCall>& calls = shared.calls;
    if (calls.size() >= MAX_WAITING_CALLS) {
      std::erase_if(calls, [&](const PendingCall& waiting) {
        const auto refusal = refusal_before_run(shared, waiting, pending.complete);
        if (refusal) refuse_call(shared, waiting, *refusal);
        return refusal.has_value();
      });
    }
    if (calls.size() >= MAX_WAITING_CALLS) {
      return BridgeAnswer{
          503, error_body("busy: " + std::to_string(calls.size()) + " calls are waiting")};
    }
    calls.push_back(std::move(pending));
  }
  shared.work.notify_one();
  return std::nullopt;
}

// The body's limit from its head: a second, and a second more for each
// 256 KiB declared.
std::chrono::milliseconds body_limit(size_t declared) {
  return INPUT_BODY_LIMIT + std::chrono::seconds(declared / INPUT_BODY_BYTES_PER_SECOND);
}

// Answers a call (or why it is not run) and closes its connection; then the
// connection's room is free for others. The answer may be larger than the
// socket takes at once: it is written blocking, for a bounded time.
void answer_call(SharedState& shared, PendingCall pending) {
  if (auto refusal = refusal_before_run(shared, pending, Clock::now())) {
    refuse_call(shared, pending, *refusal);
    return;
  }
  const int flags = ::fcntl(pending.fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(pending.fd, F_SETFL, flags & ~O_NONBLOCK);
  const timeval wait{std::chrono::duration_cast<std::chrono::seconds>(ANSWER_SEND_WAIT).count(), 0};
  (void)::setsockopt(pending.fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  const BridgeAnswer answer = run_input_call(pending.call, pending.complete);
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

// What one receive on a connection came to.
enum class Received { Nothing, More, Finished };

// One bridge: a single thread reads every open connection as its bytes
// arrive (none waits for another), answers what the head or the capture
// request decides, and hands complete input requests to the thread of the
// input operations. A client holds nothing but its own connection, and
// only until its limit.
class BridgeServer {
 public:
  BridgeServer(std::string tag, uint16_t port, bool input,
               std::chrono::milliseconds max_call_wait = MAX_CALL_WAIT)
      : m_tag(std::move(tag)),
        m_port(port),
        m_input(input),
        m_bound(input ? INPUT_CONNECTIONS : CAPTURE_CONNECTIONS),
        m_shared(std::make_shared<SharedState>()) {
    m_shared->max_call_wait = max_call_wait;
  }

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
      std::optional<Clock::time_point> next;
      const auto wake_at = [&](Clock::time_point at) {
        if (!next || at < *next) next = at;
      };
      bool listening = now >= m_accept_again;
      if (!listening) wake_at(m_accept_again);
      // Input bridge at its bound: a call's end wakes the loop.
      if (m_input && m_shared->open >= m_bound) listening = false;
      if (!m_input && m_open.size() >= m_bound && room_from() > now) {
        // Every read is younger than its moment to send: newcomers wait in
        // the backlog until the oldest has had it.
        listening = false;
        wake_at(room_from());
      }
      // A call that reaches its bound while the one before it still runs
      // is answered then, not when its turn comes: its caller is waiting
      // for that answer, and may give up soon after.
      if (const auto overdue = next_call_overdue()) wake_at(*overdue);
      watched.clear();
      watched.push_back({listener, static_cast<short>(listening ? POLLIN : 0), 0});
      watched.push_back({m_shared->wake, POLLIN, 0});
      for (const auto& connection : m_open) {
        const bool reading = may_read(*connection);
        watched.push_back({connection->fd, static_cast<short>(reading ? POLLIN : 0), 0});
        wake_at(connection->deadline);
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
      // What poll reported is read before any limit is judged: bytes that
      // arrived in time count even when this thread was off the processor.
      // From the last to the first: finishing one moves the last into its
      // place, which was already looked at.
      for (size_t i = m_open.size(); i-- > 0;) {
        if (watched[i + 2].revents != 0) (void)receive(i, now);
      }
      if (watched[0].revents != 0) accept_waiting(listener, now);
      expire(now);
      refuse_overdue_calls(now);
    }
  }

 private:
  // Whether more of a connection's bytes may be taken now: a head always; a
  // body while the budget has room, or when it is small.
  bool may_read(const Connection& connection) const {
    return connection.head_end == std::string::npos || m_shared->counted < INPUT_BODY_BUDGET ||
           connection.wanted - connection.head_end <= ALWAYS_READ_BODY;
  }

  // When the oldest call waiting for the input operations reaches its
  // bound; none while none waits (or the calls run on this thread).
  std::optional<Clock::time_point> next_call_overdue() const {
    if (!m_calls_elsewhere) return std::nullopt;
    std::lock_guard lock(m_shared->mutex);
    if (m_shared->calls.empty()) return std::nullopt;
    return m_shared->calls.front().complete + m_shared->max_call_wait;
  }

  // Answers the waiting calls that have reached their bound and takes them
  // out of the queue. The queue is in the order the calls came, so those
  // are at its front.
  void refuse_overdue_calls(Clock::time_point now) {
    if (!m_calls_elsewhere) return;
    std::lock_guard lock(m_shared->mutex);
    std::deque<PendingCall>& calls = m_shared->calls;
    while (!calls.empty()) {
      const auto refusal = waited_too_long(*m_shared, calls.front(), now);
      if (!refusal) break;
      refuse_call(*m_shared, calls.front(), *refusal);
      calls.pop_front();
    }
  }

  // Capture bridge: when the oldest read will have had its moment to send.
  Clock::time_point room_from() const {
    Clock::time_point oldest = Clock::time_point::max();
    for (const auto& connection : m_open) oldest = std::min(oldest, connection->accepted);
    return oldest + CAPTURE_FIRST_BYTES;
  }

  void accept_waiting(int listener, Clock::time_point now) {
    while (true) {
      if (m_input && m_shared->open >= m_bound) return;
      if (!m_input && m_open.size() >= m_bound && room_from() > now) return;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        accept_failed(errno, now);
        // Out of descriptors, say: give the system a moment instead of spinning.
        m_accept_again = now + ACCEPT_RETRY;
        return;
      }
      // Only a connection that came ends another's read: the bound is the
      // number of reads open at once.
      if (!m_input && m_open.size() >= m_bound) make_room(now);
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

  // The capture bridge's connections are all taken and one more came: the
  // oldest read that has had its moment and sent nothing is ended (408), so
  // a crowd of silent clients holds a newcomer only about that moment. A
  // read whose bytes are waiting is read instead (it may be whole); only
  // when every read old enough has sent part of a head does the oldest of
  // those end.
  void make_room(Clock::time_point now) {
    while (m_open.size() >= m_bound) {
      std::optional<size_t> silent;
      std::optional<size_t> partial;
      for (size_t i = 0; i < m_open.size(); ++i) {
        const Connection& connection = *m_open[i];
        if (connection.accepted + CAPTURE_FIRST_BYTES > now) continue;
        std::optional<size_t>& kind = connection.buffer.empty() ? silent : partial;
        if (!kind || connection.accepted < m_open[*kind]->accepted) kind = i;
      }
      const std::optional<size_t> oldest = silent ? silent : partial;
      if (!oldest) return;  // not reached: accept_waiting accepts only when one is old enough
      Connection& connection = *m_open[*oldest];
      char byte;
      const ssize_t peeked = ::recv(connection.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      const bool nothing_waiting = peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      // Bytes waiting (or the peer's end) are read first: they may make the
      // head whole, and a read is ended only on all that had come.
      if (!nothing_waiting && receive(*oldest, now) != Received::Nothing) continue;
      finish(*oldest, request_timeout_answer());
    }
  }

  // One receive on a connection, and what it comes to.
  Received receive(size_t index, Clock::time_point now) {
    Connection& connection = *m_open[index];
    // One byte past the declared body is asked for, so bytes after it are
    // seen, however the sender cut them.
    size_t limit = CAPTURE_BUFFER - connection.buffer.size();
    if (m_input) {
      limit = connection.head_end == std::string::npos
                  ? RECEIVE_CHUNK
                  : std::min(RECEIVE_CHUNK, connection.wanted + 1 - connection.buffer.size());
    }
    char chunk[RECEIVE_CHUNK];
    const ssize_t got = ::recv(connection.fd, chunk, limit, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      return Received::Nothing;
    }
    if (got <= 0) {
      // The peer closed or failed: the request is judged on what arrived.
      finish(index, m_input ? Reading(to_reading(parse_input_request(connection.buffer, m_port)))
                            : Reading(answer_capture_request(connection.buffer)));
      return Received::Finished;
    }
    const size_t before = connection.buffer.size();
    connection.buffer.append(chunk, static_cast<size_t>(got));
    Reading reading =
        m_input ? input_progress(connection, before, now) : capture_progress(connection);
    if (std::holds_alternative<std::monostate>(reading)) return Received::More;
    finish(index, std::move(reading));
    return Received::Finished;
  }

  static Reading to_reading(InputRequestOutcome outcome) {
    if (auto* answer = std::get_if<BridgeAnswer>(&outcome)) return std::move(*answer);
    return std::get<InputCall>(std::move(outcome));
  }

  // A capture request is judged once its head is in, or its buffer full.
  static Reading capture_progress(const Connection& connection) {
    if (connection.buffer.size() < CAPTURE_BUFFER &&
        connection.buffer.find("\r\n\r\n") == std::string::npos) {
      return {};
    }
    return answer_capture_request(connection.buffer);
  }

  // An input request after new bytes: its head is judged as soon as its
  // blank line is in, before any body byte is waited for; its body once it
  // is exactly the declared length.
  Reading input_progress(Connection& connection, size_t before, Clock::time_point now) {
    const std::string& buffer = connection.buffer;
    if (connection.head_end == std::string::npos) {
      const size_t blank_line = buffer.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
      if (blank_line == std::string::npos) {
        if (buffer.size() > MAX_HEAD_BYTES) return to_reading(parse_input_request(buffer, m_port));
        return {};
      }
      connection.head_end = blank_line + 4;
      const std::string_view head_bytes = std::string_view(buffer).substr(0, connection.head_end);
      connection.head = parse_head(head_bytes);
      if (auto answer = input_head_answer(connection.head, true, m_port)) return std::move(*answer);
      // The head passed, so its length reads and is within the cap.
      const size_t declared = static_cast<size_t>(connection.head->length.value_or(0));
      connection.wanted = connection.head_end + declared;
      connection.deadline =
          std::min(now + body_limit(declared), connection.accepted + INPUT_CONNECTION_LIMIT);
    }
    count_body(connection);
    switch (body_progress(*connection.head, buffer.size() - connection.head_end)) {
      case BodyProgress::Short:
        return {};
      case BodyProgress::Whole:
        return InputCall{buffer.substr(connection.head_end)};
      case BodyProgress::PastTheEnd:
        return past_the_body_answer(*connection.head);
    }
    return {};
  }

  // Counts the body bytes the connection holds now.
  void count_body(Connection& connection) {
    const size_t held = connection.buffer.size() - connection.head_end;
    m_shared->counted += held - connection.counted;
    connection.counted = held;
  }

  // Ends the reads whose limits passed, each after taking what is already
  // there for it (a body the budget holds back stays unread). An input head
  // that never got its blank line is judged on what arrived; a body that did
  // not arrive in time gets 408, and so does a capture request cut short (it
  // is never routed on part of a head).
  void expire(Clock::time_point now) {
    for (size_t i = m_open.size(); i-- > 0;) {
      if (m_open[i]->deadline > now) continue;
      Received received = Received::Nothing;
      while (may_read(*m_open[i]) && (received = receive(i, now)) == Received::More) {
      }
      if (received == Received::Finished) continue;
      const Connection& connection = *m_open[i];
      if (m_input && connection.head_end == std::string::npos) {
        finish(i, to_reading(parse_input_request(connection.buffer, m_port)));
      } else {
        finish(i, request_timeout_answer());
      }
    }
  }

  // Ends a connection's reading: a call goes to the thread of the input
  // operations with its connection; an answer, or a call refused, is
  // written at once (it is small, and the socket does not block) and the
  // connection closed.
  void finish(size_t index, Reading reading) {
    std::unique_ptr<Connection> connection = std::move(m_open[index]);
    m_open[index] = std::move(m_open.back());
    m_open.pop_back();
    if (auto* call = std::get_if<InputCall>(&reading)) {
      reading = hand_over(*connection, std::move(*call));
      if (std::holds_alternative<std::monostate>(reading)) return;
    }
    if (auto* answer = std::get_if<BridgeAnswer>(&reading)) {
      (void)write_http_response(connection->fd, answer->status, JSON_TYPE, answer->body);
    }
    ::close(connection->fd);
    m_shared->counted -= connection->counted;
    --m_shared->open;
  }

  // A complete call goes to the thread of the input operations (or runs
  // here without one), its connection with it: nothing more to do here
  // (monostate), or the answer that refused it.
  Reading hand_over(const Connection& connection, InputCall call) {
    PendingCall pending{connection.fd, std::move(call), connection.counted, Clock::now(),
                        connection.head_end != std::string::npos};
    if (!m_calls_elsewhere) {
      answer_call(*m_shared, std::move(pending));
      return {};
    }
    if (auto refused = queue_call(*m_shared, std::move(pending))) return std::move(*refused);
    return {};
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
  const std::optional<RequestHead> head = parse_head(head_bytes);
  if (auto answer = input_head_answer(head, complete, port)) return std::move(*answer);
  if (!complete) return InputCall{"{}"};
  const std::string_view body = received.substr(head_bytes.size());
  switch (body_progress(*head, body.size())) {
    case BodyProgress::Short:
      // The peer ended before its declared body was in: what came is a part
      // of a call, and no part of a call is run.
      return bad_request_answer();
    case BodyProgress::Whole:
      break;
    case BodyProgress::PastTheEnd:
      return past_the_body_answer(*head);
  }
  return InputCall{std::string(body)};
}

BridgeAnswer answer_input_request(std::string_view received, uint16_t port) {
  InputRequestOutcome outcome = parse_input_request(received, port);
  if (auto* answer = std::get_if<BridgeAnswer>(&outcome)) return std::move(*answer);
  return run_input_call(std::get<InputCall>(outcome), Clock::now());
}

BridgeAnswer answer_capture_request(std::string_view received) {
  if (!parse_head(head_of(received))) return bad_request_answer();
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

void input_bridge_serve(uint16_t port) {
  BridgeServer("[input]", port, true).serve("/input");
}

void input_bridge_serve_waiting_at_most(uint16_t port, std::chrono::milliseconds max_call_wait) {
  BridgeServer("[input]", port, true, max_call_wait).serve("/input");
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
