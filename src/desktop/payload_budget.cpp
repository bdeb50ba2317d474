/*
 * Keeps a mutex-guarded count of held bytes against a bound. hold and release adjust the count,
 * and wait_for_room blocks a producer on the condition variable until the count is under the
 * bound, the budget is closed, or stop is requested. release, close and set_max_bytes each go
 * through wake_if_room, which notifies only when someone is waiting and there is room.
 */
#include "desktop/payload_budget.h"

#include <cassert>

namespace ruzo::desktop {

bool PayloadBudget::wait_for_room(std::stop_token stop) {
  std::unique_lock lock(m_mutex);
  ++m_waiting;
  const bool room = m_room.wait(lock, stop, [&] { return has_room_locked(); });
  --m_waiting;
  // room is false when stop ended the wait; m_closed turns a wake-up caused by close into false as
  // well.
  return room && !m_closed;
}

void PayloadBudget::hold(std::size_t bytes) {
  std::lock_guard lock(m_mutex);
  m_held += bytes;
}

void PayloadBudget::release(std::size_t bytes) {
  std::unique_lock lock(m_mutex);
  assert(bytes <= m_held && "payload bytes released that were not held");
  m_held -= bytes < m_held ? bytes : m_held;
  wake_if_room(lock);
}

void PayloadBudget::close() {
  std::unique_lock lock(m_mutex);
  m_closed = true;
  wake_if_room(lock);
}

void PayloadBudget::set_max_bytes(std::size_t max_bytes) {
  std::unique_lock lock(m_mutex);
  m_max_bytes = max_bytes;
  wake_if_room(lock);
}

std::size_t PayloadBudget::held() const {
  std::lock_guard lock(m_mutex);
  return m_held;
}

int PayloadBudget::waiting() const {
  std::lock_guard lock(m_mutex);
  return m_waiting;
}

void PayloadBudget::wake_if_room(std::unique_lock<std::mutex>& lock) {
  // Only a waiting producer costs a wake-up; the usual release on the
  // event loop, with nobody waiting, stays a plain locked subtraction.
  const bool wake = m_waiting > 0 && has_room_locked();
  lock.unlock();
  if (wake) m_room.notify_all();
}

}  // namespace ruzo::desktop
