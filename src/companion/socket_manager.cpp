#include "companion/socket_manager.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "companion/inbound.h"
#include "companion/line_reader.h"
#include "core/console.h"
#include "core/json_util.h"
#include "core/text.h"

namespace ruzo::companion {
namespace {

constexpr int CONFIG_BACKOFF_CAP = 30;
constexpr int CONNECT_BACKOFF_CAP = 8;

void set_send_timeout(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string handshake_step(int fd, LineReader& reader, const nlohmann::json& request,
                           std::string_view expected_type, std::string_view failure_prefix,
                           bool& ok) {
  ok = false;
  if (auto written = write_json_line(fd, request); !written) {
    return written.error();
  }
  auto reply = reader.read_json_line();
  if (!reply) {
    return reply.error();
  }
  const nlohmann::json* type = json_member(*reply, "type");
  if (type == nullptr || !type->is_string() || type->get<std::string>() != expected_type) {
    return std::string(failure_prefix) + dump_compact(*reply);
  }
  ok = true;
  return {};
}

// A connect that a signal interrupted goes on in the kernel, and POSIX lets
// a second connect() on the socket fail with EALREADY (Linux waits again on
// a blocking socket; other systems do not). Waits until the socket is
// writable instead and answers how the attempt ended (0 when connected).
int finish_interrupted_connect(int fd) {
  pollfd waiting{.fd = fd, .events = POLLOUT, .revents = 0};
  int ready;
  do {
    ready = ::poll(&waiting, 1, -1);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) {
    return errno;
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    return errno;
  }
  return error;
}

}  // namespace

Result<int> connect_tcp(const std::string& host, uint16_t port) {
  // The resolver would read the host only up to a NUL: "127.0.0.1\0.evil"
  // must not reach 127.0.0.1. No name holds one, so it resolves to nothing.
  if (holds_nul(host)) {
    return fail("connect: " + std::string(::gai_strerror(EAI_NONAME)));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    return fail("connect: " +
                (rc == EAI_SYSTEM ? os_error_text(errno) : std::string(::gai_strerror(rc))));
  }
  std::string last_error = "could not resolve to any addresses";
  for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
    const int fd =
        ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
    if (fd < 0) {
      last_error = os_error_text(errno);
      continue;
    }
    int error = 0;
    if (::connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
      error = errno == EINTR ? finish_interrupted_connect(fd) : errno;
    }
    if (error == 0) {
      ::freeaddrinfo(found);
      // A peer that vanished without a word (sleep, cable) would otherwise
      // keep the connection "registered" for ever.
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
      return fd;
    }
    last_error = os_error_text(error);
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return fail("connect: " + last_error);
}

SocketManager::SocketManager(std::shared_ptr<SocketState> state, EmitFn emit,
                             SocketManagerOptions options)
    : m_state(std::move(state)), m_emit(std::move(emit)), m_options(std::move(options)) {
  if (!m_options.load_config) {
    m_options.load_config = [] { return load_socket_config(); };
  }
  if (!m_options.log) {
    m_options.log = console_line;
  }
}

SocketManager::~SocketManager() {
  stop();
}

void SocketManager::start() {
  std::lock_guard lock(m_mutex);
  if (m_started || m_stopping) {
    return;
  }
  m_started = true;
  m_thread = std::thread([this] { manager_loop(); });
}

void SocketManager::stop() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    // A reader held by a full page budget would never read the shut-down
    // socket, and the manager joins it.
    m_stop_delivery.request_stop();
    if (m_socket >= 0) {
      // Wakes the reader and the write pump; the manager closes the socket.
      ::shutdown(m_socket, SHUT_RDWR);
    }
  }
  m_wake.notify_all();
  if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) {
    m_thread.join();
  }
}

bool SocketManager::sleep_backoff(int steps) {
  std::unique_lock lock(m_mutex);
  return !m_wake.wait_for(lock, m_options.backoff_unit * steps, [&] { return m_stopping; });
}

bool SocketManager::track_socket(int fd) {
  std::lock_guard lock(m_mutex);
  if (m_stopping) {
    return false;
  }
  m_socket = fd;
  return true;
}

void SocketManager::untrack_socket() {
  std::lock_guard lock(m_mutex);
  m_socket = -1;
}

void SocketManager::manager_loop() {
  int backoff = 1;
  for (;;) {
    {
      std::lock_guard lock(m_mutex);
      if (m_stopping) {
        return;
      }
    }
    auto config = m_options.load_config();
    if (!config) {
      m_options.log("[companion-socket] config error: " + config.error() + "; retry in " +
                    std::to_string(backoff) + "s");
      if (!sleep_backoff(backoff)) {
        return;
      }
      backoff = std::min(backoff * 2, CONFIG_BACKOFF_CAP);
      continue;
    }
    const auto began = std::chrono::steady_clock::now();
    const std::string error = run_session(*config);
    if (std::chrono::steady_clock::now() - began > m_options.long_connection) {
      backoff = 1;
    }
    {
      std::lock_guard lock(m_mutex);
      if (m_stopping) {
        return;
      }
    }
    m_options.log("[companion-socket] " + error + "; reconnect in " + std::to_string(backoff) +
                  "s");
    if (!sleep_backoff(backoff)) {
      return;
    }
    backoff = std::min(backoff * 2, CONNECT_BACKOFF_CAP);
  }
}

std::string SocketManager::run_session(const SocketConfig& config) {
  auto connected = connect_tcp(config.host, config.port);
  if (!connected) {
    return connected.error();
  }
  const int fd = *connected;
  if (!track_socket(fd)) {
    ::close(fd);
    return "connection closed";
  }
  auto close_socket = [&] {
    untrack_socket();
    ::close(fd);
  };

  // A daemon that stops reading must not hold a send (the handshake's or the
  // write pump's) for ever.
  set_send_timeout(fd, m_options.send_timeout);

  // The reader that served the handshake carries on in the reader thread, so
  // pushes that arrived in the same segment as the registration reply stay.
  // Only the handshake answers have a deadline; afterwards the daemon pushes
  // whenever it has something, and keep-alive notices a vanished peer.
  LineReader reader(fd);
  reader.set_deadline(std::chrono::steady_clock::now() + m_options.handshake_timeout);
  bool ok = false;
  std::string error = handshake_step(fd, reader, {{"token", config.token}, {"type", "auth"}},
                                     "auth.ok", "auth failed: ", ok);
  if (ok) {
    error = handshake_step(fd, reader, {{"role", "companion"}, {"type", "agent.register"}},
                           "agent.registered", "register failed: ", ok);
  }
  if (!ok) {
    close_socket();
    return error;
  }
  reader.set_deadline(std::nullopt);
  m_options.log("[companion-socket] connected " + config.host + ":" + std::to_string(config.port));

  auto sender = std::make_shared<OutboundQueue>(m_options.max_queued_bytes);
  m_state->set_sender(sender);
  std::thread reader_thread;
  try {
    reader_thread =
        std::thread([this, fd, &reader, raw = sender.get()] { reader_loop(fd, reader, raw); });
  } catch (const std::system_error& failure) {
    m_state->clear_sender(sender.get());
    close_socket();
    return std::string("reader thread: ") + failure.what();
  }

  while (auto line = sender->pop()) {
    if (!write_all(fd, *line)) {
      break;
    }
  }
  sender->close_receiver();
  // A failed send leaves the reader waiting on a daemon that may never speak
  // again: end the connection under it.
  ::shutdown(fd, SHUT_RDWR);
  reader_thread.join();
  m_state->clear_sender(sender.get());
  close_socket();
  return "connection closed";
}

void SocketManager::reader_loop(int fd, LineReader& reader, const OutboundQueue* sender) {
  // With a many-events emitter, the pushes one read brought are handed over
  // together once the buffer holds no further whole line: the pages then get
  // a burst in a few large batches, and a lone push still goes at once.
  std::vector<Emitted> due;
  const EmitFn collect = [&due](std::string_view event, const nlohmann::json& payload) {
    due.push_back({std::string(event), dump_compact(payload)});
  };
  const EmitFn& emit = m_options.emit_many ? collect : m_emit;
  const auto hand_over = [&] {
    if (due.empty()) return;
    try {
      m_options.emit_many(std::move(due), m_stop_delivery.get_token());
    } catch (const std::exception& error) {
      m_options.log(std::string("[companion-socket] event delivery failed: ") + error.what());
    }
    due.clear();
  };
  for (;;) {
    auto message = reader.read_json_line();
    if (!message) {
      hand_over();
      m_options.log("[companion-socket] read error: " + message.error());
      break;
    }
    if (auto line = inbound_diagnostic_line(*message)) {
      m_options.log(*line);
    }
    dispatch_inbound_message(emit, *message, m_options.log);
    if (!reader.has_buffered_line()) hand_over();
  }
  m_state->clear_sender(sender);
  // The write pump may be blocked in a send to a daemon that stopped reading;
  // ending the connection returns it at once.
  ::shutdown(fd, SHUT_RDWR);
  // A task the daemon runs reports its end only over this connection; once
  // it is gone the pages must not wait for that end. Told after the pushes
  // the connection brought, on their own path, so it never overtakes them;
  // a stop at exit tells nobody.
  bool stopping = false;
  {
    std::lock_guard lock(m_mutex);
    stopping = m_stopping;
  }
  if (!stopping) {
    emit_safely(emit, "companion-socket-closed", nlohmann::json::object());
    hand_over();
  }
}

std::unique_ptr<SocketManager> spawn_socket_manager(EmitFn emit, std::shared_ptr<SocketState> state,
                                                    EmitManyFn emit_many) {
  SocketManagerOptions options;
  options.emit_many = std::move(emit_many);
  auto manager =
      std::make_unique<SocketManager>(std::move(state), std::move(emit), std::move(options));
  manager->start();
  return manager;
}

}  // namespace ruzo::companion
