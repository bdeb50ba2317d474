#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace ruzo::companion {

// Bytes the outbound lines of one connection may hold while the daemon is
// not reading; a send beyond that fails instead of growing memory.
inline constexpr size_t MAX_QUEUED_OUTBOUND_BYTES = 64u * 1024u * 1024u;

// The text of a send that cannot be queued.
inline constexpr const char* SOCKET_OFFLINE_TEXT = "companion socket offline";

// The outbound lines of one companion-socket connection: a FIFO bounded in
// bytes whose producing end lives in SocketState and whose consuming end is
// the manager thread's write pump. Pushing never blocks.
class OutboundQueue {
 public:
  explicit OutboundQueue(size_t max_bytes = MAX_QUEUED_OUTBOUND_BYTES) : m_max_bytes(max_bytes) {}

  // Any thread. Fails with "sending on a closed channel" once the write pump
  // has given up on the connection, and with "companion socket offline" when
  // the line does not fit beside those still waiting.
  Result<void> push(std::string line);

  // Write-pump thread. Waits for the next line; nothing once the producing end
  // is closed and every queued line has been taken.
  std::optional<std::string> pop();

  // Any thread. No further lines will come; pop() drains and then ends.
  void close_sender();

  // Write-pump thread. The pump stopped: queued lines are discarded and later
  // pushes fail.
  void close_receiver();

 private:
  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<std::string> m_lines;
  size_t m_max_bytes;
  size_t m_bytes = 0;
  bool m_sender_closed = false;
  bool m_receiver_closed = false;
};

// The shared state of the companion socket: one lock over the sender of the
// registered connection, absent while no connection is registered. Commands
// (event-loop thread) test and use it; the manager and reader threads set and
// clear it. The lock is held only for a moment and never with another lock.
class SocketState {
 public:
  // Any thread. True exactly while a connection is registered.
  bool is_up() const;

  // Manager thread. Installs the sender of a newly registered connection; a
  // sender left by an earlier connection is closed and dropped.
  void set_sender(std::shared_ptr<OutboundQueue> sender);

  // Reader or manager thread. Removes the sender (only when it is still the
  // given one, so a late clean-up never touches a newer connection) and
  // closes it so that the write pump drains and stops.
  void clear_sender(const OutboundQueue* expected);

  // Any thread. Hands one finished line to the sender; fails with
  // "companion socket offline" while no connection is registered.
  Result<void> send_line(std::string line);

 private:
  mutable std::mutex m_mutex;
  std::shared_ptr<OutboundQueue> m_sender;
};

// Any thread. Serialises the message compactly (keys in byte order) with a
// final line feed before the lock is taken, then queues it.
Result<void> enqueue_outbound(SocketState& state, const nlohmann::json& message);

}  // namespace ruzo::companion
