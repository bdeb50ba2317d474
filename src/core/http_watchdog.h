#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace ruzo {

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

}  // namespace ruzo
