#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace ruzo::desktop {

// The one way onto the event loop: callables owned by this queue, drained
// by one idle source at a time. It outlives the App (shared with replies
// still travelling on workers), so a late reply finds it stopped instead
// of a freed App.
//
// `post` and `stopped`: any thread. `drain` runs on the event-loop thread;
// `stop_and_flush` on the thread that ran the loop, once it has ended.
class PostQueue {
 public:
  static std::shared_ptr<PostQueue> create();

  // False (and `fn` dropped) once stopped.
  bool post(std::function<void()> fn);

  // Runs what is queued now; later posts get the next idle round.
  void drain();

  // After the loop: refuse new posts and settle what is left, so callers
  // waiting in `call` get their answer (the windows are gone by then).
  void stop_and_flush();

  bool stopped() const;

 private:
  PostQueue() = default;

  mutable std::mutex m_mutex;
  std::deque<std::function<void()>> m_queue;
  bool m_scheduled = false;
  bool m_stopped = false;
  std::weak_ptr<PostQueue> m_self;
};

}  // namespace ruzo::desktop
