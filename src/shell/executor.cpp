/*
 * Implements the two command executors: a serial one with a single thread and a queue, and a pool
 * that grows by one thread per concurrent job and lets idle threads end. Both follow one pattern:
 * jobs are queued under a mutex, then a thread takes one, drops the lock while running it through
 * run_guarded, and destroys it before taking the lock again. Shutdown sets the stopping flag,
 * swaps out the queue so dropped jobs are destroyed without the lock, then joins the threads,
 * detaching the one that made the call.
 */
#include "shell/executor.h"

#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

namespace ruzo::shell {

namespace {

// A job that throws must not take its thread (and every later job) with it.
void run_guarded(Job& job) {
  // Every exception is caught, so the calling loop goes on to the next job; the failure is only
  // written to standard error.
  try {
    job();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "[ruzo-vuzuz] command job failed: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "[ruzo-vuzuz] command job failed\n");
  }
}

}  // namespace

// The thread starts in the initialiser. m_thread is declared last, so the mutex, condition
// variable and queue already exist when loop starts.
SerialExecutor::SerialExecutor() : m_thread([this] { loop(); }) {}

SerialExecutor::~SerialExecutor() {
  shutdown();
}

bool SerialExecutor::post(Job job) {
  {
    std::lock_guard lock(m_mutex);
    if (!m_stopping) {
      m_queue.push_back(std::move(job));
      m_wake.notify_one();
      return true;
    }
  }
  return false;  // `job` is destroyed here, outside the lock.
}

void SerialExecutor::shutdown() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    // The swap empties the queue under the lock, and the jobs are destroyed by clear below, so
    // their destructors run without the lock held.
    dropped.swap(m_queue);
    m_wake.notify_all();
  }
  dropped.clear();
  if (m_thread.joinable()) {
    // When a job on the executor's own thread calls shutdown, join would wait on itself; detaching
    // lets that thread return from loop once its job ends.
    if (m_thread.get_id() == std::this_thread::get_id()) {
      m_thread.detach();
    } else {
      m_thread.join();
    }
  }
}

void SerialExecutor::loop() {
  std::unique_lock lock(m_mutex);
  while (true) {
    m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
    // Stopping is checked before the queue, though by then shutdown has already emptied it.
    if (m_stopping) return;
    Job job = std::move(m_queue.front());
    m_queue.pop_front();
    lock.unlock();
    run_guarded(job);
    // The job is destroyed before the lock is taken again, so its captures are released outside
    // the lock.
    job = nullptr;
    lock.lock();
  }
}

GrowingThreadPool::GrowingThreadPool(std::chrono::milliseconds idle_timeout)
    : m_idle_timeout(idle_timeout) {}

GrowingThreadPool::~GrowingThreadPool() {
  shutdown();
}

bool GrowingThreadPool::post(Job job) {
  Job refused;
  {
    std::lock_guard lock(m_mutex);
    if (m_stopping) {
      refused = std::move(job);
    } else {
      m_queue.push_back(std::move(job));
      // Every waiting worker takes one queued job; start a worker only when
      // the waiting ones cannot cover the queue.
      if (m_waiting >= m_queue.size()) {
        m_wake.notify_one();
        return true;
      }
      // Ids only grow, so a finished worker's id is never reused while it still sits in m_workers.
      const std::size_t id = m_next_id++;
      try {
        m_workers.emplace(id, std::thread([this, id] { worker_loop(id); }));
        return true;
      } catch (const std::system_error& error) {
        std::fprintf(stderr, "[ruzo-vuzuz] cannot start a command worker: %s\n", error.what());
        if (!m_workers.empty()) return true;  // A busy worker takes it later.
        refused = std::move(m_queue.back());
        m_queue.pop_back();
      }
    }
  }
  return false;  // `refused` is destroyed here, outside the lock.
}

void GrowingThreadPool::shutdown() {
  std::deque<Job> dropped;
  std::map<std::size_t, std::thread> workers;
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    dropped.swap(m_queue);
    m_wake.notify_all();
  }
  // The workers are swapped out in a second locked step. m_finished can be cleared because every
  // thread it names is now in the local map and is joined below.
  dropped.clear();
  {
    std::lock_guard lock(m_mutex);
    workers.swap(m_workers);
    m_finished.clear();
  }
  for (auto& [id, thread] : workers) {
    // A worker that calls shutdown from inside a job cannot join itself, so it is detached.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else if (thread.joinable()) {
      thread.join();
    }
  }
}

std::size_t GrowingThreadPool::worker_count() {
  std::lock_guard lock(m_mutex);
  // Workers that ended for idleness stay in m_workers until an idle worker or shutdown joins them,
  // so they are subtracted here.
  return m_workers.size() - m_finished.size();
}

// The caller holds m_mutex. The threads are moved out so that the joins happen after unlocking.
void GrowingThreadPool::join_finished_locked(std::vector<std::thread>& to_join) {
  for (const std::size_t id : m_finished) {
    const auto found = m_workers.find(id);
    if (found == m_workers.end()) continue;
    to_join.push_back(std::move(found->second));
    m_workers.erase(found);
  }
  m_finished.clear();
}

void GrowingThreadPool::worker_loop(std::size_t id) {
  std::unique_lock lock(m_mutex);
  while (true) {
    // The queue is drained before m_stopping is checked, so a worker never ends while there is a
    // queued job it could run.
    if (!m_queue.empty()) {
      Job job = std::move(m_queue.front());
      m_queue.pop_front();
      lock.unlock();
      run_guarded(job);
      job = nullptr;
      lock.lock();
      continue;
    }
    if (m_stopping) return;
    if (!m_finished.empty()) {
      // Workers that ended for idleness cannot join themselves; the next
      // worker that goes idle does it, so their stacks are released.
      std::vector<std::thread> to_join;
      join_finished_locked(to_join);
      lock.unlock();
      for (auto& thread : to_join) thread.join();
      lock.lock();
      continue;
    }
    // m_waiting counts the workers blocked here, and post compares that count with the queue
    // length.
    ++m_waiting;
    const bool woken =
        m_wake.wait_for(lock, m_idle_timeout, [this] { return m_stopping || !m_queue.empty(); });
    --m_waiting;
    // A timeout with no job and no stop ends this worker. Its id goes into m_finished so that
    // another thread joins it, because a thread cannot join itself.
    if (!woken) {
      m_finished.push_back(id);
      return;
    }
  }
}

}  // namespace ruzo::shell
