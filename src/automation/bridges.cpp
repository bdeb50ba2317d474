#include "automation/bridges.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A client that never finishes its request must not hold one of the
// bridge's connection slots for long. An input request's head must be
// complete within the head limit and the whole request within the
// connection limit, with at most the receive wait between two receives; a
// capture request gets its receive wait. The limits count from the accept,
// not from the moment a slot takes the connection: a crowd of clients that
// send nothing holds the slots about one head limit, not one receive wait
// per slot's worth of them.
constexpr auto INPUT_HEAD_LIMIT = 1000ms;
constexpr auto INPUT_RECEIVE_WAIT = 5000ms;
constexpr auto INPUT_CONNECTION_LIMIT = 10s;
constexpr auto CAPTURE_RECEIVE_WAIT = 2000ms;
constexpr size_t RECEIVE_CHUNK = 4096;
constexpr size_t CAPTURE_BUFFER = 1024;
constexpr size_t CONNECTIONS_AT_ONCE = 16;
// Accepted connections waiting for a slot; past that, the listen backlog.
constexpr size_t CONNECTIONS_WAITING = 128;

std::atomic<bool> g_input_started{false};
std::atomic<bool> g_capture_started{false};

std::string error_body(std::string_view text) {
  return "{\"ok\":false,\"error\":" + json_escape(text) + "}";
}

// One receive of at most `limit` bytes, waiting no longer than `wait`;
// false when the peer closed, failed or stayed silent.
bool receive_some(int fd, std::string& buffer, size_t limit, std::chrono::milliseconds wait) {
  pollfd watch{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&watch, 1, static_cast<int>(wait.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  char chunk[RECEIVE_CHUNK];
  ssize_t got;
  do {
    got = ::recv(fd, chunk, std::min(limit, sizeof chunk), 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return false;
  buffer.append(chunk, static_cast<size_t>(got));
  return true;
}

struct InputRequest {
  std::string buffer;
  size_t head_end = std::string::npos;  // just after the blank line
};

// The wait for the next receive: the receive wait, cut to what is left
// before `deadline`. Past the deadline it is 0, so bytes that arrived in
// time but were not read yet (the connection waited for a slot) still count.
std::chrono::milliseconds wait_before(Clock::time_point deadline, std::chrono::milliseconds most) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(0ms, std::min(left, most));
}

InputRequest read_input_request(int fd, Clock::time_point accepted) {
  InputRequest request;
  const auto head_deadline = accepted + INPUT_HEAD_LIMIT;
  const auto deadline = accepted + INPUT_CONNECTION_LIMIT;
  std::string& buffer = request.buffer;
  // The head first: until the blank line arrives, the head's time runs out
  // or the head limit passes.
  while (true) {
    if (!receive_some(fd, buffer, RECEIVE_CHUNK, wait_before(head_deadline, INPUT_RECEIVE_WAIT))) {
      return request;
    }
    if (buffer.size() < 4) continue;
    request.head_end = buffer.find("\r\n\r\n");
    if (request.head_end != std::string::npos) break;
    if (buffer.size() > MAX_HEAD_BYTES) return request;
  }
  request.head_end += 4;
  const uint64_t declared =
      declared_content_length(std::string_view(buffer).substr(0, request.head_end));
  // Refused once parsed (parse_input_request): nothing more is read.
  if (declared > MAX_INPUT_BODY_BYTES) return request;
  const size_t wanted = request.head_end + static_cast<size_t>(declared);
  const size_t cap = request.head_end + MAX_INPUT_BODY_BYTES;
  while (buffer.size() < wanted && buffer.size() < cap) {
    if (!receive_some(fd, buffer, cap - buffer.size(), wait_before(deadline, INPUT_RECEIVE_WAIT))) {
      break;
    }
  }
  return request;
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
};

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

void serve_input_connection(int fd, Clock::time_point accepted, uint16_t port) {
  const InputRequest request = read_input_request(fd, accepted);
  const BridgeAnswer answer = answer_input_request(request.buffer, port);
  (void)write_http_response(fd, answer.status, JSON_TYPE, answer.body);
}

void serve_capture_connection(int fd, Clock::time_point accepted) {
  std::string received;
  (void)receive_some(fd, received, CAPTURE_BUFFER,
                     wait_before(accepted + CAPTURE_RECEIVE_WAIT, CAPTURE_RECEIVE_WAIT));
  const BridgeAnswer answer = answer_capture_request(received);
  (void)write_http_response(fd, answer.status, JSON_TYPE, answer.body);
}

// Binds the loopback listener (close-on-exec) or writes why it could not.
int bind_listener(const std::string& tag, uint16_t port) {
  const std::string address = "127.0.0.1:" + std::to_string(port);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
      ::listen(fd, 128) != 0) {
    const int error = errno;
    ::close(fd);
    console_line(tag + " bind " + address + " failed: " + os_error_text(error));
    return -1;
  }
  return fd;
}

// An accepted connection and when it was accepted: its limits count from
// then.
struct Accepted {
  int fd = -1;
  Clock::time_point at;
};

// The connections accepted and not yet served, oldest first, and the
// workers serving them. The listening thread pushes, the workers take.
struct ConnectionQueue {
  std::mutex mutex;
  std::condition_variable room;  // the listening thread waits here when full
  std::deque<Accepted> waiting;
  size_t workers = 0;
};

// Takes connections until none waits, then ends. Any worker thread, or the
// listening thread when no thread could be started.
template <class Serve>
void serve_waiting(ConnectionQueue& queue, const Serve& serve) {
  while (true) {
    Accepted next;
    {
      std::lock_guard lock(queue.mutex);
      if (queue.waiting.empty()) {
        --queue.workers;
        return;
      }
      next = queue.waiting.front();
      queue.waiting.pop_front();
    }
    queue.room.notify_one();
    serve(next.fd, next.at);
    ::close(next.fd);
  }
}

// Connections are served side by side, a bounded number at once: a client
// that connects and sends nothing holds its own connection until its limit,
// never the clients after it. Past the bound, new connections are still
// accepted, up to a second bound, and wait for a worker with their time
// running: one that sent nothing by its limit is then answered at once, so a
// crowd of such clients delays the next caller by about one limit. Past both
// bounds, new connections wait in the listen backlog.
template <class Serve>
void serve_forever(const std::string& tag, uint16_t port, const char* path, Serve serve) {
  const int listener = bind_listener(tag, port);
  if (listener < 0) return;
  console_line(tag + " bridge http://127.0.0.1:" + std::to_string(port) + path);
  auto queue = std::make_shared<ConnectionQueue>();
  const auto work = [queue, serve] { serve_waiting(*queue, serve); };
  while (true) {
    {
      std::unique_lock lock(queue->mutex);
      queue->room.wait(lock, [&] { return queue->waiting.size() < CONNECTIONS_WAITING; });
    }
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      console_line(tag + " accept error: " + os_error_text(errno));
      // Out of descriptors, say: give the system a moment instead of spinning.
      std::this_thread::sleep_for(50ms);
      continue;
    }
    bool start_worker = false;
    {
      std::lock_guard lock(queue->mutex);
      queue->waiting.push_back({fd, Clock::now()});
      if (queue->workers < CONNECTIONS_AT_ONCE) {
        ++queue->workers;
        start_worker = true;
      }
    }
    if (!start_worker) continue;
    try {
      std::thread(work).detach();
    } catch (const std::system_error&) {
      // Without another thread the waiting connections are served on this one.
      work();
    }
  }
}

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
  if (!head) return BridgeAnswer{400, error_body(BAD_REQUEST)};
  if (!request_allowed(*head, port)) return BridgeAnswer{403, error_body("forbidden")};
  if (head->path == "/health") return BridgeAnswer{200, std::string(INPUT_HEALTH)};
  if (head->path != "/input") return BridgeAnswer{404, std::string(NOT_FOUND)};
  if (complete && declared_content_length(head_bytes) > MAX_INPUT_BODY_BYTES) {
    return BridgeAnswer{413, error_body("request body too large")};
  }
  return InputCall{complete ? std::string(received.substr(head_bytes.size())) : std::string("{}")};
}

BridgeAnswer answer_input_request(std::string_view received, uint16_t port) {
  InputRequestOutcome outcome = parse_input_request(received, port);
  if (auto* answer = std::get_if<BridgeAnswer>(&outcome)) return std::move(*answer);
  // Requests are read side by side, but the keyboard and pointer take one
  // operation at a time, as a single client would send them.
  static std::mutex input_operation;
  std::lock_guard lock(input_operation);
  auto handled = handle_input_request(std::get<InputCall>(outcome).body);
  if (!handled) return {503, error_body(handled.error())};
  return {200, std::move(*handled)};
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

uint64_t declared_content_length(std::string_view head_bytes) {
  const std::string head = utf8_lossy(head_bytes);
  size_t start = 0;
  while (start < head.size()) {
    size_t end = head.find('\n', start);
    if (end == std::string::npos) end = head.size();
    std::string_view line = std::string_view(head).substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (to_lower_ascii(line.substr(0, colon)) != "content-length") continue;
    std::string value = trim_ws(line.substr(colon + 1));
    std::string_view digits = value;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.size() > 20) return 0;
    uint64_t length = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return 0;
      const uint64_t digit = static_cast<uint64_t>(c - '0');
      if (length > (UINT64_MAX - digit) / 10) return 0;
      length = length * 10 + digit;
    }
    return length;
  }
  return 0;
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
  serve_forever("[input]", port, "/input", [port](int fd, Clock::time_point accepted) {
    serve_input_connection(fd, accepted, port);
  });
}

void capture_bridge_serve(uint16_t port) {
  serve_forever("[capture]", port, "/screenshot", serve_capture_connection);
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
