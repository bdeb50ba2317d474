#include "core/local_http.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace ruzo {
namespace {

// Ends an httplib exchange when its deadline passes, whatever stage it is in: the
// client's own timeouts apply per socket operation, so a peer that trickles
// bytes could otherwise stretch the request without end.
class HttpWatchdog {
 public:
  HttpWatchdog(httplib::Client& client, std::chrono::steady_clock::time_point deadline)
      : m_thread([this, &client, deadline] {
          std::unique_lock lock(m_mutex);
          if (m_cv.wait_until(lock, deadline, [this] { return m_done; })) return;
          m_fired = true;
          // The client may still be connecting (stop() then waits for it) or
          // may open its socket just after a stop; repeat until it returns.
          while (!m_done) {
            lock.unlock();
            client.stop();
            lock.lock();
            m_cv.wait_for(lock, std::chrono::milliseconds(20), [this] { return m_done; });
          }
        }) {}

  ~HttpWatchdog() {
    {
      std::lock_guard lock(m_mutex);
      m_done = true;
    }
    m_cv.notify_all();
    m_thread.join();
  }

  bool fired() {
    std::lock_guard lock(m_mutex);
    return m_fired;
  }

  HttpWatchdog(const HttpWatchdog&) = delete;
  HttpWatchdog& operator=(const HttpWatchdog&) = delete;

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_done = false;
  bool m_fired = false;
  std::thread m_thread;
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
