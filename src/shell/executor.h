#pragma once

// The two executors behind the command dispatcher. Jobs are plain callables;
// a job that is dropped without running (shutdown, a thread that could not be
// started) is simply destroyed, so whatever it owns must settle itself in its
// destructor (the dispatcher's reply handles do).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ruzo::shell {

using Job = std::function<void()>;

// Runs jobs one at a time, in the order they were posted, on one thread of
// its own. Synchronous commands run here, so that a slow one (a service
// restart) holds back the other synchronous commands but never the GTK loop.
class SerialExecutor {
 public:
  SerialExecutor();
  ~SerialExecutor();
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  // Any thread. Queues the job; false (and the job destroyed) after
  // shutdown. Never waits for a running job.
  bool post(Job job);

  // Any thread but the executor's own. Lets the running job finish, drops
  // the queued ones and joins the thread. Idempotent.
  void shutdown();

 private:
  void loop();

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<Job> m_queue;
  bool m_stopping = false;
  std::thread m_thread;
};

// Runs each job on a worker thread of its own as soon as it is posted: an
// idle worker takes it, otherwise a new worker is started. Bodies may block
// for many minutes, so the pool has no upper bound; workers idle for
// `idle_timeout` end.
class GrowingThreadPool {
 public:
  explicit GrowingThreadPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  ~GrowingThreadPool();
  GrowingThreadPool(const GrowingThreadPool&) = delete;
  GrowingThreadPool& operator=(const GrowingThreadPool&) = delete;

  // Any thread. Queues the job and wakes or starts a worker for it; false
  // (and the job destroyed) after shutdown or when no worker can be started.
  bool post(Job job);

  // Any thread but a worker. Waits for the running jobs, drops the queued
  // ones and joins every worker. Idempotent.
  void shutdown();

  // Any thread. Workers alive right now (running or idle).
  std::size_t worker_count();

 private:
  void worker_loop(std::size_t id);
  void join_finished_locked(std::vector<std::thread>& to_join);

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<Job> m_queue;
  std::chrono::milliseconds m_idle_timeout;
  std::size_t m_waiting = 0;
  std::size_t m_next_id = 0;
  bool m_stopping = false;
  std::map<std::size_t, std::thread> m_workers;
  std::vector<std::size_t> m_finished;
};

}  // namespace ruzo::shell
