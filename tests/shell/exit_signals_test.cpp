#include "shell/exit_signals.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "platform/exit_signal.h"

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

// A start asks platform::exit_signal_came() right before it starts a
// process. It must hold from the instant a Ctrl+C is sent, while the
// watcher has not run yet (on a loaded machine it may be a while), and go
// on holding once the watcher has taken the signal.
TEST_F(ExitSignals, ASignalReadsAsComeFromItsSendingOn) {
  EXPECT_EXIT(
      {
        block_exit_signals();
        static std::atomic<bool> requested{false};
        install_exit_signals([] { requested = true; });
        if (platform::exit_signal_came()) std::_Exit(1);
        ::kill(::getpid(), SIGINT);
        if (!platform::exit_signal_came()) std::_Exit(2);
        while (!requested) ::usleep(1000);
        if (!platform::exit_signal_came()) std::_Exit(3);
        std::_Exit(REQUESTED_EXIT);
      },
      testing::ExitedWithCode(REQUESTED_EXIT), "");
}

// With the signals blocked from the start, a process started the way the
// web engine starts its helpers (posix_spawn, no mask of its own) keeps
// them blocked: a SIGINT and a SIGTERM to it leave it to end as it chose.
// A signal to the program itself still reaches its watcher and asks for
// the exit. Before, a terminal's Ctrl+C, which goes to every process of
// the group, ended the helpers under the program.
TEST_F(ExitSignals, HelpersStartedByTheProgramLeaveTheSignalsToIt) {
  EXPECT_EXIT(
      {
        block_exit_signals();
        install_exit_signals([] { std::_Exit(REQUESTED_EXIT); });
        // Started from a thread of the program's, as the engine's are.
        int status = -1;
        std::thread([&status] {
          char sh[] = "/bin/sh";
          char c[] = "-c";
          char script[] = "kill -INT $$; kill -TERM $$; exit 7";
          char* argv[] = {sh, c, script, nullptr};
          pid_t pid = -1;
          if (::posix_spawn(&pid, sh, nullptr, nullptr, argv, environ) != 0) return;
          (void)::waitpid(pid, &status, 0);
        }).join();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 7) std::_Exit(1);
        ::kill(::getpid(), SIGINT);
        for (;;) ::pause();
      },
      testing::ExitedWithCode(REQUESTED_EXIT), "");
}

}  // namespace
}  // namespace ruzo::shell
