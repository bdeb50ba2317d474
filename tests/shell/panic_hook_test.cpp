/*
 * These death tests check the panic hook in a child process. Each child installs the hook and then
 * does one of four things: throws on a worker thread, calls fatal, raises SIGBUS, or writes to a
 * bad address. The parent checks the child's standard error against a pattern and its end status.
 * It then reads logs/service.log under the folder named by ZOVA_AGENT_HOME. SetUp arranges for the
 * parent and the child to agree on that folder.
 */
#include "shell/panic_hook.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace ruzo::shell {
namespace {

// Each death test runs in a re-executed child with its own agent home; the
// parent reads the service log the child left behind.
class PanicHook : public testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each run of SetUp makes a fresh temporary folder, and that includes the child's run.
    char pattern[] = "/tmp/ruzo-panic-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_home = pattern;
    // The child re-runs this fixture, so it must find the same folder.
    const char* inherited = std::getenv("RUZO_PANIC_TEST_HOME");
    // In the child, the parent's folder is inherited through the environment. The child deletes
    // the folder it just made and uses the parent's instead.
    if (inherited != nullptr) {
      std::filesystem::remove_all(m_home);
      m_home = inherited;
    } else {
      setenv("RUZO_PANIC_TEST_HOME", m_home.c_str(), 1);
    }
    // The hook writes its log under the folder named here.
    setenv("ZOVA_AGENT_HOME", m_home.c_str(), 1);
  }
  void TearDown() override {
    // The variable is unset so the next test's parent makes its own folder.
    unsetenv("RUZO_PANIC_TEST_HOME");
    std::filesystem::remove_all(m_home);
  }

  std::string service_log() const {
    std::ifstream in(std::filesystem::path(m_home) / "logs" / "service.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path m_home;
};

// Any end other than a normal exit with status 0 counts here, and that includes death by a signal.
bool ended_badly(int status) {
  return !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(PanicHook, AnUncaughtExceptionOnAWorkerThreadIsLoggedOnceAndEndsTheProcess) {
  EXPECT_EXIT(
      {
        install_panic_hook();
        std::thread([] { throw std::runtime_error("boom on a worker"); }).join();
      },
      ended_badly, "panic: uncaught exception: boom on a worker");
  const std::string log = service_log();
  // An exact match shows the exception was logged only once.
  EXPECT_EQ(log, "panic: uncaught exception: boom on a worker\n");
}

TEST_F(PanicHook, AFatalStopNamesWhereItHappenedAndEndsWithTheFatalStatus) {
  EXPECT_EXIT(
      {
        install_panic_hook();
        fatal("failed to init ServiceManager: \"no folder\"");
      },
      testing::ExitedWithCode(FATAL_EXIT_STATUS),
      "panic: .*panic_hook_test.cpp:[0-9]+:[0-9]+: failed to init");
  const std::string log = service_log();
  // rfind with position 0 checks that the log starts with "panic: ".
  EXPECT_EQ(log.rfind("panic: ", 0), 0u) << log;
  EXPECT_NE(log.find("panic_hook_test.cpp:"), std::string::npos) << log;
  EXPECT_NE(log.find(": failed to init ServiceManager: \"no folder\"\n"), std::string::npos) << log;
}

TEST_F(PanicHook, AFatalSignalIsLoggedBeforeThePreviousHandlerEndsTheProcess) {
  EXPECT_EXIT(
      {
        install_panic_hook();
        std::thread([] { ::raise(SIGBUS); }).join();
      },
      ended_badly, "panic: fatal signal SIGBUS");
  EXPECT_EQ(service_log().rfind("panic: fatal signal SIGBUS", 0), 0u) << service_log();
}

TEST_F(PanicHook, AFaultIsLoggedWithItsAddressAndStillEndsTheProcess) {
  EXPECT_EXIT(
      {
        install_panic_hook();
        volatile std::uintptr_t address = 0x10;
        *reinterpret_cast<volatile int*>(address) = 1;
      },
      ended_badly, "panic: fatal signal SIGSEGV at address 0x10");
  EXPECT_EQ(service_log(), "panic: fatal signal SIGSEGV at address 0x10\n");
}

}  // namespace
}  // namespace ruzo::shell
