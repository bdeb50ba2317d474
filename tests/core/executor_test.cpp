/*
 * Checks the two executors. It covers GrowingThreadPool workers ending when idle and restarting on
 * demand, the pool surviving a throwing job, and how SerialExecutor::run_here_if_idle orders jobs
 * and refuses work. It also checks that jobs posted after shutdown are destroyed without running.
 * Asynchronous outcomes are polled with wait_until rather than slept for.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/executor.h"
#include "test_sync.h"

namespace ruzo {
namespace {

using testing::wait_until;

TEST(GrowingThreadPool, IdleWorkersEndAndNewOnesStartOnDemand) {
  // A 20 ms idle limit lets workers end quickly. Each round then needs the worker count to reach
  // 0, so the next post must start a fresh worker.
  GrowingThreadPool pool(std::chrono::milliseconds(20));
  std::atomic<int> done{0};
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(pool.post([&] { ++done; }));
    ASSERT_TRUE(wait_until([&] { return done.load() == round + 1; }));
    ASSERT_TRUE(wait_until([&] { return pool.worker_count() == 0; }));
  }
}

TEST(GrowingThreadPool, AThrowingJobDoesNotStopThePool) {
  GrowingThreadPool pool;
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.post([] { throw std::runtime_error("job failed"); }));
  ASSERT_TRUE(pool.post([&] { ran = true; }));
  EXPECT_TRUE(wait_until([&] { return ran.load(); }));
}

TEST(SerialExecutor, AJobRunHereHoldsBackJobsPostedWhileItRuns) {
  SerialExecutor serial;
  std::mutex mutex;
  std::vector<std::string> order;
  const auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(what));
  };
  std::atomic<bool> worker_ran{false};
  // The inner post comes before the 50 ms sleep, so "here" can precede "posted" only if the worker
  // waits for the job running here to finish.
  Job here = [&] {
    // Posted from inside: must not start until this job is over.
    ASSERT_TRUE(serial.post([&] {
      note("posted");
      worker_ran = true;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    note("here");
  };
  ASSERT_TRUE(serial.run_here_if_idle(here));
  ASSERT_TRUE(wait_until([&] { return worker_ran.load(); }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<std::string>{"here", "posted"}));
}

TEST(SerialExecutor, NothingRunsHereWhileTheWorkerIsBusyOrAfterShutdown) {
  SerialExecutor serial;
  testing::Gate gate;
  std::atomic<bool> started{false};
  ASSERT_TRUE(serial.post([&] {
    started = true;
    gate.wait();
  }));
  ASSERT_TRUE(wait_until([&] { return started.load(); }));
  bool ran = false;
  Job job = [&] { ran = true; };
  // The worker is busy, so the job is refused and left intact, still holding its target.
  EXPECT_FALSE(serial.run_here_if_idle(job));
  EXPECT_TRUE(static_cast<bool>(job));  // left to the caller to post
  gate.open();
  // Polled, because the worker becomes idle some time after the gate opens.
  ASSERT_TRUE(wait_until([&] { return serial.run_here_if_idle(job); }));
  EXPECT_TRUE(ran);
  serial.shutdown();
  Job late = [&] { ran = false; };
  // After shutdown the job is refused and never runs, so ran keeps the true set by the earlier
  // job.
  EXPECT_FALSE(serial.run_here_if_idle(late));
  EXPECT_TRUE(ran);
}

TEST(Executors, JobsPostedAfterShutdownAreDestroyedUnrun) {
  struct Witness {
    std::atomic<int>* destroyed;
    ~Witness() { ++*destroyed; }
  };
  std::atomic<int> destroyed{0};
  std::atomic<int> ran{0};
  SerialExecutor serial;
  GrowingThreadPool pool;
  serial.shutdown();
  pool.shutdown();
  // One copy of the pointer goes into the serial job and the original is moved into the pool job.
  // The count reaches 1 only once both refused closures have been destroyed.
  auto witness = std::make_shared<Witness>(&destroyed);
  EXPECT_FALSE(serial.post([&ran, w = witness] { ++ran; }));
  EXPECT_FALSE(pool.post([&ran, w = std::move(witness)] { ++ran; }));
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(destroyed.load(), 1);
}

}  // namespace
}  // namespace ruzo
