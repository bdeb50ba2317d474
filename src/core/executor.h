#pragma once

// The program's worker threads: the two executors behind the command
// dispatcher, whose pool also takes the framework's own blocking work (file
// reads for the page schemes, dialogs, opening URLs). Jobs are plain callables;
// a job that is dropped without running (shutdown, a thread that could not be
// started) is simply destroyed, so whatever it owns must settle itself in its
// destructor (the dispatcher's reply handles do).
//
// Worker threads are detached and share the executor's state, so a worker
// still running a long job (a request that may take 600 s, a chat poll of up
// to an hour) never holds up the executor's owner at shutdown: it finishes on
// its own, or ends with the process.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace ruzo {

using Job = std::function<void()>;

enum class ShutdownWait {
  // Return at once; running jobs finish in the background.
  No,
  // Return once every running job has finished.
  ForRunning,
};

namespace detail {
struct ExecutorState;
}

// Common machinery: up to `max_workers` detached threads taking jobs from one
// queue in posting order; a worker idle for `idle_timeout` ends (never, when
// none is given).
class ThreadExecutor {
 public:
  ThreadExecutor(std::size_t max_workers, std::optional<std::chrono::milliseconds> idle_timeout);
  // Shuts down without waiting.
  ~ThreadExecutor();
  ThreadExecutor(const ThreadExecutor&) = delete;
  ThreadExecutor& operator=(const ThreadExecutor&) = delete;

  // Any thread. Queues the job and wakes or starts a worker for it. False
  // (and the job destroyed, outside any lock) after shutdown or when no
  // worker exists and none can be started. Never waits for a running job.
  bool post(Job job);

  // Any thread. Refuses later jobs and destroys the queued ones; with
  // ShutdownWait::ForRunning also waits for the running ones (except the
  // caller's own, when called from a job). Idempotent. A pool shared by
  // several users is shut down by its owner only: the others would take
  // it from each other.
  void shutdown(ShutdownWait wait = ShutdownWait::No);

  // Any thread. Workers alive right now, running or idle.
  std::size_t worker_count() const;

 protected:
  // Runs `job` on the calling thread when nothing is queued or running here,
  // holding later jobs back until it is done; false (the job untouched)
  // otherwise, and after shutdown.
  bool run_here_if_idle(Job& job);

 private:
  std::shared_ptr<detail::ExecutorState> m_state;
};

// One worker: jobs run one at a time, in the order they were posted.
// Synchronous commands run here, so a slow one (a service restart) holds
// back the other synchronous commands but never the GTK loop.
class SerialExecutor : public ThreadExecutor {
 public:
  SerialExecutor() : ThreadExecutor(1, std::nullopt) {}

  // Any thread. A job that cannot wait long needs no trip to the worker when
  // the worker has nothing to do: it runs on the caller's thread, still one
  // at a time and in posting order with the others (a job posted meanwhile
  // starts after it). False when the worker is busy or jobs are queued: the
  // caller then posts it.
  using ThreadExecutor::run_here_if_idle;
};

// Each job starts at once: an idle worker takes it, otherwise a new worker
// is started. Bodies may block for many minutes, so the pool has no upper
// bound; workers idle for `idle_timeout` end.
class GrowingThreadPool : public ThreadExecutor {
 public:
  explicit GrowingThreadPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(30))
      : ThreadExecutor(static_cast<std::size_t>(-1), idle_timeout) {}
};

}  // namespace ruzo
