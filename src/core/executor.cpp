#include "core/executor.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/console.h"

namespace ruzo {

namespace detail {

struct ExecutorState {
  std::size_t max_workers = 1;
  std::optional<std::chrono::milliseconds> idle_timeout;

  mutable std::mutex mutex;
  std::condition_variable wake;      // workers wait here for jobs
  std::condition_variable finished;  // shutdown waits here for workers
  std::deque<Job> queue;
  std::size_t waiting = 0;  // workers inside wake.wait
  std::size_t alive = 0;
  std::size_t running = 0;    // jobs running on workers
  bool running_here = false;  // a job running on a caller's thread
  bool stopping = false;
};

}  // namespace detail

namespace {

// The executor whose job the current thread is running, if any: a job that
// shuts its own executor down must not wait for itself.
thread_local const detail::ExecutorState* t_current_executor = nullptr;

// A job that throws must not take its worker (and every later job) with it.
void run_guarded(Job& job) {
  try {
    job();
  } catch (const std::exception& error) {
    program_console_line(std::string("worker job failed: ") + error.what());
  } catch (...) {
    program_console_line("worker job failed");
  }
}

void worker_loop(const std::shared_ptr<detail::ExecutorState>& state) {
  t_current_executor = state.get();
  std::unique_lock lock(state->mutex);
  // A job running on a caller's thread holds the queue back until it ends.
  const auto has_job = [&] { return !state->queue.empty() && !state->running_here; };
  while (true) {
    if (has_job()) {
      Job job = std::move(state->queue.front());
      state->queue.pop_front();
      ++state->running;
      lock.unlock();
      run_guarded(job);
      job = nullptr;  // Whatever the job owned is released outside the lock.
      lock.lock();
      --state->running;
      continue;
    }
    if (state->stopping) break;
    const auto ready = [&] { return state->stopping || has_job(); };
    ++state->waiting;
    bool woken = true;
    if (state->idle_timeout) {
      woken = state->wake.wait_for(lock, *state->idle_timeout, ready);
    } else {
      state->wake.wait(lock, ready);
    }
    --state->waiting;
    if (!woken) break;
  }
  --state->alive;
  state->finished.notify_all();
}

}  // namespace

ThreadExecutor::ThreadExecutor(std::size_t max_workers,
                               std::optional<std::chrono::milliseconds> idle_timeout)
    : m_state(std::make_shared<detail::ExecutorState>()) {
  m_state->max_workers = max_workers;
  m_state->idle_timeout = idle_timeout;
}

ThreadExecutor::~ThreadExecutor() {
  shutdown(ShutdownWait::No);
}

bool ThreadExecutor::post(Job job) {
  Job refused;
  {
    std::unique_lock lock(m_state->mutex);
    if (m_state->stopping) {
      refused = std::move(job);
    } else {
      m_state->queue.push_back(std::move(job));
      // Every waiting worker takes one queued job; start a worker only when
      // the waiting ones cannot cover the queue.
      if (m_state->waiting >= m_state->queue.size()) {
        // Woken while the lock is still held, the worker would only go to
        // sleep again on the lock, and its caller pay a second wake-up to
        // hand it over: every call queued to an idle command thread took
        // both.
        lock.unlock();
        m_state->wake.notify_one();
        return true;
      }
      if (m_state->alive >= m_state->max_workers) return true;  // A busy worker takes it next.
      try {
        std::thread([state = m_state] { worker_loop(state); }).detach();
        ++m_state->alive;
        return true;
      } catch (const std::system_error& error) {
        program_console_line(std::string("cannot start a worker: ") + error.what());
        if (m_state->alive > 0) return true;  // A busy worker takes it later.
        refused = std::move(m_state->queue.back());
        m_state->queue.pop_back();
      }
    }
  }
  return false;  // `refused` is destroyed here, outside the lock.
}

bool ThreadExecutor::run_here_if_idle(Job& job) {
  {
    std::lock_guard lock(m_state->mutex);
    if (m_state->stopping || m_state->running_here || m_state->running > 0 ||
        !m_state->queue.empty()) {
      return false;
    }
    m_state->running_here = true;
  }
  const detail::ExecutorState* outer = t_current_executor;
  t_current_executor = m_state.get();
  run_guarded(job);
  job = nullptr;
  t_current_executor = outer;
  std::lock_guard lock(m_state->mutex);
  m_state->running_here = false;
  // Jobs posted meanwhile found the worker held back: release it.
  if (!m_state->queue.empty()) m_state->wake.notify_one();
  m_state->finished.notify_all();
  return true;
}

void ThreadExecutor::shutdown(ShutdownWait wait) {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(m_state->mutex);
    m_state->stopping = true;
    dropped.swap(m_state->queue);
    m_state->wake.notify_all();
  }
  dropped.clear();
  if (wait == ShutdownWait::No) return;
  const bool inside = t_current_executor == m_state.get();
  const std::size_t own = inside ? 1 : 0;
  std::unique_lock lock(m_state->mutex);
  m_state->finished.wait(
      lock, [&] { return m_state->alive <= own && (inside || !m_state->running_here); });
}

std::size_t ThreadExecutor::worker_count() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->alive;
}

}  // namespace ruzo
