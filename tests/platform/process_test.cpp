/*
 * Tests the child-process layer. Command collects the program, arguments, environment and working
 * folder; spawn starts it; the child it returns can be waited for, polled or killed. Exit
 * statuses, timeouts, start failures, descriptor inheritance, PATH lookup and refusal of texts
 * holding NUL are each checked on real sh or sleep children. run_capture runs a command to the end
 * and returns its standard output, or fails with a "timed out" message once its limit passes.
 */
#include "platform/process.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace ruzo::platform {
namespace {

using namespace std::chrono_literals;

TEST(Process, ExitStatusOfShortChildren) {
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  // 255 checks that the top of the exit-code range comes back unchanged.
  const Case cases[] = {
      {{"-c", "exit 0"}, 0},
      {{"-c", "exit 3"}, 3},
      {{"-c", "exit 255"}, 255},
  };
  for (const auto& c : cases) {
    auto child = spawn(Command("sh").args(c.args).stdout_mode(StdioMode::Null));
    ASSERT_TRUE(child) << child.error();
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->kind, ExitStatus::Kind::Exited);
    EXPECT_EQ(status->code, c.code);
    EXPECT_EQ(status->success(), c.code == 0);
  }
}

TEST(Process, TryWaitThenKillARunningChild) {
  auto child = spawn(Command("sleep").arg("30"));
  ASSERT_TRUE(child) << child.error();
  // The outer result reports whether the wait call worked; the inner optional is empty while the
  // child still runs.
  auto first = child->try_wait();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->has_value());
  ASSERT_TRUE(child->kill());
  // wait_for has the same shape: an empty inner value when the limit passes first, and a status
  // here because the kill ended the child.
  auto status = child->wait_for(10s);
  ASSERT_TRUE(status);
  ASSERT_TRUE(status->has_value());
  EXPECT_EQ((*status)->kind, ExitStatus::Kind::Signaled);
  // kill sends signal 9, and describe renders a signalled status as "signal: " followed by the
  // number.
  EXPECT_EQ((*status)->describe(), "signal: 9");
  // Once waited for, the child cannot be signalled again.
  EXPECT_FALSE(child->kill());
}

TEST(Process, WaitForGivesUpOnALongChild) {
  auto child = spawn(Command("sleep").arg("30"));
  ASSERT_TRUE(child);
  auto status = child->wait_for(50ms);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->has_value());
  ASSERT_TRUE(child->kill());
  ASSERT_TRUE(child->wait());
}

TEST(Process, WorkingFolderArgumentsAndEnvironmentReachTheChild) {
  ::setenv("RUZO_PROCESS_TEST_REMOVED", "inherited", 1);
  Command command("sh");
  // The script prints its working folder, its first positional argument (the "sh" entry fills $0),
  // RUZO_A, and the removed variable or "unset". The shell syntax in the argument arrives as plain
  // text, so no shell parses the argument list itself.
  command
      .args({"-c",
             "printf '%s|%s|%s|%s' \"$(pwd)\" \"$1\" \"$RUZO_A\" "
             "\"${RUZO_PROCESS_TEST_REMOVED-unset}\"",
             "sh", "two words; $(not run)"})
      .current_dir("/tmp")
      .env("RUZO_A", "first")
      .env("RUZO_A", "second")
      .env_remove("RUZO_PROCESS_TEST_REMOVED");
  auto out = run_capture(command);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text, "/tmp|two words; $(not run)|second|unset");
  // effective_env gives what the child will see: the later of two env calls wins, and env_remove
  // hides a variable the child would otherwise inherit.
  EXPECT_EQ(command.effective_env("RUZO_A"), "second");
  EXPECT_EQ(command.effective_env("RUZO_PROCESS_TEST_REMOVED"), std::nullopt);
  ::unsetenv("RUZO_PROCESS_TEST_REMOVED");
}

TEST(Process, NoDescriptorLeaksIntoTheChild) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately without close-on-exec
  // Both pipe ends stay open while the command runs. If either reached the child, the count would
  // go past the four allowed below.
  auto out = run_capture(Command("sh").args({"-c", "ls /proc/self/fd | wc -l"}));
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(out);
  // 0, 1, 2 and the descriptor ls uses to read the folder.
  EXPECT_LE(std::stoi(out->stdout_text), 4);
}

TEST(Process, StartFailures) {
  // A missing name, a missing absolute path and an empty name all fail to start, with the system's
  // text for ENOENT as the error.
  const char* programs[] = {"ruzo-no-such-program-xyz", "/nonexistent/bin/tool", ""};
  for (const char* program : programs) {
    auto child = spawn(Command(program));
    ASSERT_FALSE(child) << program;
    EXPECT_EQ(child.error(), "No such file or directory") << program;
  }
  auto bad_dir = spawn(Command("sh").args({"-c", "exit 0"}).current_dir("/nonexistent-dir-ruzo"));
  // A working folder that does not exist makes spawn itself fail.
  EXPECT_FALSE(bad_dir);
}

// A NUL would end the text the child sees early; the whole command is refused
// and nothing runs. Each case would otherwise create the marker file.
TEST(Process, TextsHoldingANulAreRefused) {
  char dir_template[] = "/tmp/ruzo-nul-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string marker = dir + "/ran";
  const std::string touch = "touch " + marker;
  using namespace std::string_literals;
  // Arguments are numbered from 1 after the program, so "-c" is argument 1. A NUL in either the
  // variable's name or its value gives the same environment message.
  const std::pair<Command, std::string> cases[] = {
      {Command("/bin/sh\0-junk"s).args({"-c", touch}), "program path holds a NUL byte"},
      {Command("sh").args({"-c", touch + "\0; rm -rf /"s}), "argument 2 holds a NUL byte"},
      {Command("sh").args({"-c", touch, "\0"s}), "argument 3 holds a NUL byte"},
      {Command("sh").args({"-c", touch}).env("RUZO_NUL", "a\0b"s),
       "environment entry holds a NUL byte"},
      {Command("sh").args({"-c", touch}).env("RUZO\0NUL"s, "a"),
       "environment entry holds a NUL byte"},
      {Command("sh").args({"-c", touch}).current_dir(dir + "\0/missing"s),
       "working folder holds a NUL byte"},
  };
  for (const auto& [command, error] : cases) {
    auto child = spawn(command);
    // A child that did start is reaped before the checks, and the marker check shows whether it
    // ran.
    if (child) (void)child->wait();
    ASSERT_FALSE(child) << error;
    EXPECT_EQ(child.error(), error);
    EXPECT_FALSE(std::filesystem::exists(marker)) << error;
    // Removing the marker keeps a case that did run from also failing every case after it.
    std::filesystem::remove(marker);
  }
  std::filesystem::remove_all(dir);
}

TEST(Process, ProgramIsLookedUpInTheChildPath) {
  char dir_template[] = "/tmp/ruzo-path-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  std::string dir = dir_template;
  std::string tool = dir + "/ruzo-only-here";
  {
    FILE* f = std::fopen(tool.c_str(), "w");
    std::fputs("#!/bin/sh\necho found\n", f);
    std::fclose(f);
  }
  ::chmod(tool.c_str(), 0755);
  // Without the folder on PATH the name is not found. With PATH set through env, the lookup uses
  // the child's PATH and not the test's.
  auto without = spawn(Command("ruzo-only-here"));
  EXPECT_FALSE(without);
  auto out = run_capture(Command("ruzo-only-here").env("PATH", dir + ":/usr/bin:/bin"));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text, "found\n");
  std::filesystem::remove_all(dir);
}

TEST(Process, RunCaptureKillsAfterItsTimeout) {
  // A 100 ms limit against a 30 s sleep makes run_capture end the child and report the timeout.
  auto out = run_capture(Command("sleep").arg("30"), 100ms);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().find("timed out"), std::string::npos);
}

}  // namespace
}  // namespace ruzo::platform
