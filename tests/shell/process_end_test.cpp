/*
 * These tests spawn the process_end_probe program, whose path comes from the
 * RUZO_PROCESS_END_PROBE macro. The probe's standard error goes to a pipe, and its environment has
 * ASAN_OPTIONS forced to detect_leaks=1. run_probe returns the exit status and everything the
 * probe wrote. In "clean" mode, the status passed in must come back unchanged and no LeakSanitizer
 * text may appear. In sanitizer builds, "leak" mode must report the probe's one dropped allocation
 * and end with a nonzero status.
 */
#include "shell/process_end.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// environ is read to copy the parent's environment for the child.
extern char** environ;

#if defined(__SANITIZE_ADDRESS__)
// GCC signals the address sanitizer with this macro, while Clang is asked through __has_feature.
#define RUZO_TEST_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define RUZO_TEST_LEAK_CHECK 1
#endif
#endif

namespace ruzo::shell {
namespace {

struct Ended {
  int status = -1;  // the exit status, or -1 when it did not exit
  std::string stderr_text;
};

// Runs the probe with the leak check asked for whatever the caller's
// environment says, and collects what it wrote to standard error.
Ended run_probe(const std::string& mode, int status) {
  int pipe_fds[2];
  // O_CLOEXEC keeps both pipe ends from being inherited. The child's stderr comes from the dup2
  // action below, and dup2 does not carry the close-on-exec flag over to the new descriptor.
  EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    // Any existing ASAN_OPTIONS entry is dropped, so only the forced setting reaches the probe.
    if (std::string(*e).rfind("ASAN_OPTIONS=", 0) != 0) env_text.emplace_back(*e);
  }
  env_text.emplace_back("ASAN_OPTIONS=detect_leaks=1");
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = RUZO_PROCESS_END_PROBE;
  std::string status_text = std::to_string(status);
  std::string mode_text = mode;
  char* argv[] = {program.data(), mode_text.data(), status_text.data(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  Ended ended;
  EXPECT_EQ(spawned, 0) << program;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof(buffer));
    if (n > 0) {
      ended.stderr_text.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipe_fds[0]);
  int wait_status = 0;
  // waitpid is retried on EINTR, and it is skipped when nothing was spawned.
  while (spawned == 0 && ::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  // The status stays -1 if the spawn failed or the probe was killed by a signal.
  if (spawned == 0 && WIFEXITED(wait_status)) ended.status = WEXITSTATUS(wait_status);
  return ended;
}

TEST(ProcessEnd, EndsWithTheStatusAndReportsNothingWhenNothingLeaked) {
  // The statuses 0, 5 and 101 must each come back unchanged.
  for (int status : {0, 5, 101}) {
    const Ended ended = run_probe("clean", status);
    EXPECT_EQ(ended.status, status);
    EXPECT_EQ(ended.stderr_text.find("LeakSanitizer"), std::string::npos) << ended.stderr_text;
  }
}

TEST(ProcessEnd, TheSanitizerBuildReportsALeakBeforeTheProcessEnds) {
#ifndef RUZO_TEST_LEAK_CHECK
  GTEST_SKIP() << "built without the address sanitizer";
#else
  const Ended ended = run_probe("leak", 0);
  EXPECT_NE(ended.stderr_text.find("ERROR: LeakSanitizer: detected memory leaks"),
            std::string::npos)
      << ended.stderr_text;
  // 4242 is DROPPED_BYTES, the size of the probe's dropped allocation.
  EXPECT_NE(ended.stderr_text.find("Direct leak of 4242 byte(s) in 1 object(s)"),
            std::string::npos)
      << ended.stderr_text;
  // The report ends the process with the sanitizer's own status, so a
  // caller that only looks at the status still sees it.
  EXPECT_NE(ended.status, 0) << ended.stderr_text;
#endif
}

}  // namespace
}  // namespace ruzo::shell
