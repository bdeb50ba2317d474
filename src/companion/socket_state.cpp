/*
 * Keeps the outbound side of the companion socket: SocketState holds, under its own lock, the one
 * OutboundQueue of the registered connection, and callers reach it through send_line or
 * enqueue_outbound. Each queue is a FIFO bounded in bytes whose push wakes the write pump's
 * blocking pop. Closing the sending end lets pop drain what is left, while closing the receiving
 * end drops it. Replacing or clearing the sender closes the old queue only after SocketState's
 * lock is released.
 */
#include "companion/socket_state.h"

#include "core/json_util.h"

namespace ruzo::companion {

Result<void> OutboundQueue::push(std::string line) {
  {
    std::lock_guard lock(m_mutex);
    if (m_receiver_closed || m_sender_closed) {
      return fail("sending on a closed channel");
    }
    // Written as a subtraction so the sum cannot overflow, since m_bytes never exceeds
    // m_max_bytes. With a 100-byte bound and 90 bytes queued, an 11-byte line fails and a 10-byte
    // one fits.
    if (line.size() > m_max_bytes - m_bytes) {
      return fail(SOCKET_OFFLINE_TEXT);
    }
    m_bytes += line.size();
    m_lines.push_back(std::move(line));
  }
  m_ready.notify_one();
  return {};
}

std::optional<std::string> OutboundQueue::pop() {
  std::unique_lock lock(m_mutex);
  m_ready.wait(lock, [&] { return !m_lines.empty() || m_sender_closed || m_receiver_closed; });
  // A closed sender with lines left still hands them out one by one; only an empty queue ends the
  // drain.
  if (m_receiver_closed || m_lines.empty()) {
    return std::nullopt;
  }
  std::string line = std::move(m_lines.front());
  m_lines.pop_front();
  m_bytes -= line.size();
  return line;
}

void OutboundQueue::close_sender() {
  {
    std::lock_guard lock(m_mutex);
    m_sender_closed = true;
  }
  m_ready.notify_all();
}

void OutboundQueue::close_receiver() {
  {
    std::lock_guard lock(m_mutex);
    m_receiver_closed = true;
    m_lines.clear();
    m_bytes = 0;
  }
  m_ready.notify_all();
}

bool SocketState::is_up() const {
  std::lock_guard lock(m_mutex);
  return m_sender != nullptr;
}

void SocketState::set_sender(std::shared_ptr<OutboundQueue> sender) {
  std::shared_ptr<OutboundQueue> previous;
  {
    std::lock_guard lock(m_mutex);
    previous = std::exchange(m_sender, std::move(sender));
  }
  if (previous) {
    previous->close_sender();
  }
}

void SocketState::clear_sender(const OutboundQueue* expected) {
  std::shared_ptr<OutboundQueue> previous;
  {
    std::lock_guard lock(m_mutex);
    if (m_sender.get() != expected) {
      return;
    }
    previous = std::move(m_sender);
    m_sender.reset();
  }
  if (previous) {
    previous->close_sender();
  }
}

Result<void> SocketState::send_line(std::string line) {
  std::lock_guard lock(m_mutex);
  if (!m_sender) {
    return fail(SOCKET_OFFLINE_TEXT);
  }
  // The queue's own mutex is a leaf taken only for the push; it never waits.
  return m_sender->push(std::move(line));
}

Result<void> enqueue_outbound(SocketState& state, const nlohmann::json& message) {
  std::string line = dump_compact(message);
  line.push_back('\n');
  return state.send_line(std::move(line));
}

}  // namespace ruzo::companion
