#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "companion/events.h"
#include "companion/socket_config.h"
#include "companion/socket_state.h"
#include "core/result.h"

namespace ruzo::companion {

class LineReader;

struct SocketManagerOptions {
  // The length of one back-off step ("1s" in the diagnostic lines); tests
  // shrink it so a whole back-off sequence runs in milliseconds.
  std::chrono::milliseconds backoff_unit{1000};
  // A connection that lasted longer than this restarts the back-off at 1.
  std::chrono::milliseconds long_connection{3000};
  // How long the daemon may take to answer the auth and the registration
  // lines; a daemon that stays silent then ends the attempt.
  std::chrono::milliseconds handshake_timeout{10000};
  // How long one send may wait for a daemon that stopped reading; the
  // connection then ends and the back-off goes on.
  std::chrono::milliseconds send_timeout{10000};
  // Bytes the outbound queue may hold (MAX_QUEUED_OUTBOUND_BYTES).
  size_t max_queued_bytes = MAX_QUEUED_OUTBOUND_BYTES;
  // Loads the settings before every attempt; load_socket_config when empty.
  std::function<Result<SocketConfig>()> load_config;
  // Diagnostic lines; standard error when empty.
  LogSink log;
  // When set, the events of the pushes one read of the socket brought are
  // handed over together here instead of one by one to the emitter.
  EmitManyFn emit_many = nullptr;
};

// Owns the companion socket for the whole run: one manager thread loads the
// settings, connects, performs the token handshake and registration, then
// runs the write pump while a reader thread per connection hands every pushed
// message to dispatch_inbound_message; after a failure it waits a back-off
// (1, 2, 4, 8 s; up to 30 s while the settings are unusable) and tries again.
// The SocketState's sender is present exactly while a connection is
// registered; when a registered connection ends (other than by stop()), the
// pages get `companion-socket-closed` after its last pushes. start() and
// stop() may be called from any thread.
class SocketManager {
 public:
  SocketManager(std::shared_ptr<SocketState> state, EmitFn emit, SocketManagerOptions options = {});
  ~SocketManager();
  SocketManager(const SocketManager&) = delete;
  SocketManager& operator=(const SocketManager&) = delete;

  // Any thread. Starts the manager thread once; later calls do nothing.
  void start();

  // Any thread. Ends the current connection and the manager thread and waits
  // for both (used at exit and by tests); a reader waiting in `emit_many`
  // for the pages to make room is told to give up. Idempotent.
  void stop();

 private:
  void manager_loop();
  std::string run_session(const SocketConfig& config);
  void reader_loop(int fd, LineReader& reader, const OutboundQueue* sender);
  // Sleeps `steps` back-off units; false when stop() interrupted it.
  bool sleep_backoff(int steps);
  bool track_socket(int fd);
  void untrack_socket();

  std::shared_ptr<SocketState> m_state;
  EmitFn m_emit;
  SocketManagerOptions m_options;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_started = false;
  bool m_stopping = false;
  int m_socket = -1;
  // Requested by stop(): the reader's hand-over no longer waits for room.
  std::stop_source m_stop_delivery;
  std::thread m_thread;
};

// Event-loop thread (setup). Starts the manager for the rest of the run; the
// caller keeps the returned object alive (and may stop it at exit). With
// `emit_many`, the pushes of one read reach the pages together.
std::unique_ptr<SocketManager> spawn_socket_manager(EmitFn emit, std::shared_ptr<SocketState> state,
                                                    EmitManyFn emit_many = {});

// Connects a TCP stream to the first address of `host` that accepts, with
// keep-alive on; a signal that interrupts a connect does not end it.
// Failure: "connect: {}" with the resolver's or the last connect's error
// text; a host holding a NUL byte resolves to nothing. Any thread.
Result<int> connect_tcp(const std::string& host, uint16_t port);

}  // namespace ruzo::companion
