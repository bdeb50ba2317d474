#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/command_dispatcher.h"
#include "test_sync.h"

namespace ruzo::shell::testing {

// Collects the replies of dispatched calls, in the order they arrive, and
// waits for them with a deadline.
class ReplyRecorder {
 public:
  struct Entry {
    std::string tag;
    CommandReply reply;
    std::thread::id thread;
  };

  ReplyCallback callback(std::string tag) {
    return [this, tag = std::move(tag)](CommandReply reply) {
      std::lock_guard lock(m_mutex);
      m_entries.push_back(Entry{tag, std::move(reply), std::this_thread::get_id()});
      m_changed.notify_all();
    };
  }

  // True once at least `count` replies arrived (false at the deadline).
  bool wait_for(std::size_t count, std::chrono::seconds deadline = std::chrono::seconds(20)) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, deadline, [&] { return m_entries.size() >= count; });
  }

  std::vector<Entry> entries() {
    std::lock_guard lock(m_mutex);
    return m_entries;
  }

  std::size_t size() {
    std::lock_guard lock(m_mutex);
    return m_entries.size();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Entry> m_entries;
};

using ruzo::testing::Gate;
using ruzo::testing::wait_until;

}  // namespace ruzo::shell::testing
