/*
 * schedule fills m_pending and wakes the worker, which it starts on first use; run sleeps on
 * m_changed until the earliest due time, then calls that task with the mutex released. The
 * destructor sets m_stopping and joins the worker.
 */
#include "plugins/delayed_tasks.h"

#include <utility>

namespace ruzo::plugins {

DelayedTasks::~DelayedTasks() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_changed.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

void DelayedTasks::schedule(const std::string& key, std::chrono::milliseconds delay,
                            std::function<void()> task) {
  std::function<void()> replaced;  // destroyed outside the lock
  {
    std::lock_guard lock(m_mutex);
    if (m_stopping) return;
    Pending& pending = m_pending[key];
    replaced = std::exchange(pending.task, std::move(task));
    // A rescheduled key gets a fresh due time, so scheduling it again postpones it rather than
    // keeping the earlier time.
    pending.due = std::chrono::steady_clock::now() + delay;
    if (!m_thread.joinable()) m_thread = std::thread([this] { run(); });
  }
  m_changed.notify_all();
}

std::size_t DelayedTasks::waiting() const {
  std::lock_guard lock(m_mutex);
  return m_pending.size();
}

bool DelayedTasks::wait_until_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, limit, [&] { return m_pending.empty() && !m_running_task; });
}

void DelayedTasks::run() {
  std::unique_lock lock(m_mutex);
  while (!m_stopping) {
    if (m_pending.empty()) {
      m_changed.wait(lock);
      continue;
    }
    // A linear scan is needed because the map is ordered by key, not by due time.
    auto next = m_pending.begin();
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
      if (it->second.due < next->second.due) next = it;
    }
    if (std::chrono::steady_clock::now() < next->second.due) {
      // Woken early by schedule or the destructor, the loop starts over, as the earliest entry may
      // have changed.
      m_changed.wait_until(lock, next->second.due);
      continue;
    }
    std::function<void()> task = std::move(next->second.task);
    m_pending.erase(next);
    m_running_task = true;
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A late notice that failed in any way is dropped like a failed request.
    }
    // The task and its captures are destroyed before relocking, so their destructors run outside
    // the mutex.
    task = nullptr;
    lock.lock();
    m_running_task = false;
    m_changed.notify_all();
  }
}

}  // namespace ruzo::plugins
