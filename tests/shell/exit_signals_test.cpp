#include "shell/exit_signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include <gtest/gtest.h>

namespace ruzo::shell {
namespace {

constexpr int REQUESTED_EXIT = 42;

class ExitSignals : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ExitSignals, TheFirstSignalRequestsANormalExit) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    EXPECT_EXIT(
        {
          install_exit_signals([] { std::_Exit(REQUESTED_EXIT); });
          ::raise(sig);
          for (;;) ::pause();
        },
        testing::ExitedWithCode(REQUESTED_EXIT), "");
  }
}

TEST_F(ExitSignals, ASecondSignalEndsAStuckExitAtOnce) {
  EXPECT_EXIT(
      {
        static std::atomic<bool> requested{false};
        install_exit_signals([] { requested = true; });  // an exit that never ends
        ::raise(SIGTERM);
        while (!requested) ::usleep(1000);
        ::raise(SIGTERM);
        for (;;) ::pause();
      },
      testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace ruzo::shell
