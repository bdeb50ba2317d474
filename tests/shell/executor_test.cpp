/*
 * These tests check the GrowingThreadPool and SerialExecutor from shell/executor.h. Pool workers
 * end after an idle timeout, and a later post starts a new worker. A job that throws does not stop
 * later jobs. After shutdown, post returns false and destroys the job without running it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "reply_recorder.h"
#include "shell/executor.h"

namespace ruzo::shell {
namespace {

using testing::wait_until;

TEST(GrowingThreadPool, IdleWorkersEndAndNewOnesStartOnDemand) {
  // The 20 ms idle timeout lets each round wait for the worker count to fall to 0, so the next
  // post has to start a fresh worker.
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
  // The second job must still run after the first one throws.
  ASSERT_TRUE(pool.post([] { throw std::runtime_error("job failed"); }));
  ASSERT_TRUE(pool.post([&] { ran = true; }));
  EXPECT_TRUE(wait_until([&] { return ran.load(); }));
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
  // The witness is copied into the first job and moved into the second. It is destroyed only when
  // both jobs are gone, so a count of 1 shows that both rejected jobs were released.
  auto witness = std::make_shared<Witness>(&destroyed);
  EXPECT_FALSE(serial.post([&ran, w = witness] { ++ran; }));
  EXPECT_FALSE(pool.post([&ran, w = std::move(witness)] { ++ran; }));
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(destroyed.load(), 1);
}

}  // namespace
}  // namespace ruzo::shell
