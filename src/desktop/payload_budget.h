#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>

namespace ruzo::desktop {

// Bytes of event payloads on their way to the pages that nobody has let go
// of yet: queued for the next delivery, or stashed until the page they were
// stashed for fetches them. A producer that can afford to wait (the socket
// reader) waits for room before it hands over more, so a burst slows the
// reader down instead of dropping data a live page has not fetched; the
// event loop only holds and releases bytes and never waits. The bound is
// soft: room means the held bytes are below it, whatever comes next.
// Any thread, except `wait_for_room` (never the event-loop thread).
class PayloadBudget {
 public:
  explicit PayloadBudget(std::size_t max_bytes) : m_max_bytes(max_bytes) {}

  // Waits while the held bytes reach the bound. False once closed (the
  // loop has ended and what the caller holds will never be delivered) or
  // once `stop` is requested while it waits (the producer is being stopped
  // and drops what it holds).
  bool wait_for_room(std::stop_token stop = {});

  // Bytes are held before anyone else can see what they count, so a release
  // never overtakes its hold.
  void hold(std::size_t bytes);
  // Wakes a waiting producer when it brings the held bytes under the bound.
  // Releasing more than is held means bytes were let go of twice (or before
  // they were held): a debug build stops at the assertion, a release build
  // keeps the count at zero.
  void release(std::size_t bytes);

  // The loop ended: a waiting producer returns, and none waits again.
  void close();

  void set_max_bytes(std::size_t max_bytes);
  std::size_t held() const;
  // How many producers wait for room right now (tests).
  int waiting() const;

 private:
  bool has_room_locked() const { return m_closed || m_held < m_max_bytes; }
  // Wakes the waiting producers, lock released.
  void wake_if_room(std::unique_lock<std::mutex>& lock);

  mutable std::mutex m_mutex;
  std::condition_variable_any m_room;
  std::size_t m_max_bytes;
  std::size_t m_held = 0;
  int m_waiting = 0;
  bool m_closed = false;
};

}  // namespace ruzo::desktop
