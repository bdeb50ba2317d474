#include "core/local_http.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "core/executor.h"

namespace ruzo {
namespace {

// The watchdogs' threads. Every exchange with the daemon has one (a plug-in
// poll goes out several times a second, health checks and page requests come
// on top): a thread of its own for each would start and end a thread per
// request for as long as the program runs. The pool keeps an idle worker for
// the next exchange instead, and still starts one more for every exchange
// that overlaps the others, so no deadline ever waits for another's. Never
// destroyed: an exchange may still be running on some thread at exit.
GrowingThreadPool& watchdog_pool() {
  static GrowingThreadPool* const pool = new GrowingThreadPool();
  return *pool;
}

// Ends an httplib exchange when its deadline passes, whatever stage it is in: the
// client's own timeouts apply per socket operation, so a peer that trickles
// bytes could otherwise stretch the request without end.
class HttpWatchdog {
 public:
  HttpWatchdog(httplib::Client& client, std::chrono::steady_clock::time_point deadline)
      : m_state(std::make_shared<State>()) {
    // The job's captures are released once it has run, or when it is dropped
    // unrun: either way the client is no longer touched after that, which is
    // what the destructor waits for.
    auto released = std::shared_ptr<void>(nullptr, [state = m_state](void*) {
      std::lock_guard lock(state->mutex);
      state->released = true;
      state->changed.notify_all();
    });
    const bool posted =
        watchdog_pool().post([state = m_state, &client, deadline, released = std::move(released)] {
          std::unique_lock lock(state->mutex);
          if (state->changed.wait_until(lock, deadline, [&] { return state->done; })) return;
          state->fired = true;
          // The client may still be connecting (stop() then waits for it) or
          // may open its socket just after a stop; repeat until it returns.
          while (!state->done) {
            lock.unlock();
            client.stop();
            lock.lock();
            state->changed.wait_for(lock, std::chrono::milliseconds(20),
                                    [&] { return state->done; });
          }
        });
    if (!posted) throw std::runtime_error("cannot start the request's watchdog");
  }

  ~HttpWatchdog() {
    std::unique_lock lock(m_state->mutex);
    m_state->done = true;
    m_state->changed.notify_all();
    m_state->changed.wait(lock, [this] { return m_state->released; });
  }

  bool fired() {
    std::lock_guard lock(m_state->mutex);
    return m_state->fired;
  }

  HttpWatchdog(const HttpWatchdog&) = delete;
  HttpWatchdog& operator=(const HttpWatchdog&) = delete;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    bool fired = false;
    bool released = false;
  };
  std::shared_ptr<State> m_state;
};

}  // namespace

std::optional<int> url_port(std::string_view text) {
  if (text.empty()) return 80;
  if (text.size() > 5) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return std::nullopt;
  return value;
}

LocalHttpAnswer local_http_send(int port, httplib::Request request,
                                std::chrono::milliseconds timeout,
                                const std::function<bool(int status)>& read_body,
                                size_t max_body_bytes) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(false);
  client.set_follow_location(false);
  client.set_url_encode(false);
  client.set_connection_timeout(timeout);
  client.set_read_timeout(timeout);
  client.set_write_timeout(timeout);

  LocalHttpAnswer answer;
  request.response_handler = [&](const httplib::Response& response) {
    answer.status = response.status;
    answer.content_type = response.get_header_value("Content-Type");
    return read_body(response.status);  // false: leave the body unread
  };
  request.content_receiver = [&](const char* data, size_t length, uint64_t, uint64_t) {
    if (answer.body.size() + length > max_body_bytes) {
      answer.too_large = true;
      return false;
    }
    answer.body.append(data, length);
    return true;
  };
  httplib::Response response;
  try {
    HttpWatchdog watchdog(client, deadline);
    answer.complete = client.send(request, response, answer.error);
    // The socket's own timeout may end the wait a moment before the watchdog
    // wakes; past the deadline it is a timeout either way.
    answer.timed_out = watchdog.fired() || Clock::now() >= deadline;
  } catch (const std::exception& e) {
    answer.exception = e.what();
    return answer;
  }
  // A status without a body (204, say) never reaches the handler.
  if (answer.status < 0 && answer.complete) answer.status = response.status;
  return answer;
}

}  // namespace ruzo
