#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace ruzo::plugins {

// Tasks that run once their time has come, one at a time on a thread of
// their own (started with the first task), never on the caller's thread:
// the plug-ins' late notices to the daemon. A task scheduled under a key
// that already waits replaces the waiting one. Tasks still waiting when the
// object goes are dropped; a running one is waited for, so a task may use
// whatever outlives this object. Any thread.
class DelayedTasks {
 public:
  DelayedTasks() = default;
  ~DelayedTasks();
  DelayedTasks(const DelayedTasks&) = delete;
  DelayedTasks& operator=(const DelayedTasks&) = delete;

  void schedule(const std::string& key, std::chrono::milliseconds delay,
                std::function<void()> task);

  // Tasks waiting for their time.
  std::size_t waiting() const;
  // Waits up to `limit` until no task waits or runs; whether that came.
  bool wait_until_idle(std::chrono::milliseconds limit) const;

 private:
  struct Pending {
    std::chrono::steady_clock::time_point due;
    std::function<void()> task;
  };
  void run();

  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::map<std::string, Pending> m_pending;
  bool m_running_task = false;
  bool m_stopping = false;
  std::thread m_thread;
};

}  // namespace ruzo::plugins
