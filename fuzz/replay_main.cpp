// Replays files through a fuzz target in builds without libFuzzer: every
// argument is a file or a folder of files (read in name order), each fed once
// to LLVMFuzzerTestOneInput. Options starting with '-' are libFuzzer's and
// ignored, so the same command line works with both builds.
//
// The inputs are fed in a child process; this one makes the target's scratch
// folder first and removes it once the child has ended, whether it returned,
// crashed or was stopped, then ends as the child did.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool replay_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "replay: cannot read %s\n", file.c_str());
    return false;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A copy of exactly the input's size, so that a read past its end is
  // caught by AddressSanitizer as it would be under libFuzzer.
  std::vector<uint8_t> input(bytes.begin(), bytes.end());
  LLVMFuzzerTestOneInput(input.empty() ? nullptr : input.data(), input.size());
  return true;
}

volatile sig_atomic_t replay_child = 0;

// A stop asked of the replay (CTest's timeout, a Ctrl-C) is passed to the
// child, so the folder is removed once it has ended.
void pass_on(int signal_number) {
  if (replay_child > 0) ::kill(replay_child, signal_number);
}

int replay_all(int argc, char** argv) {
  size_t replayed = 0;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("-")) continue;
    const std::filesystem::path path(arg);
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
      std::vector<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::directory_iterator(path)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      std::sort(files.begin(), files.end());
      if (files.empty()) {
        std::fprintf(stderr, "replay: %s holds no input\n", path.c_str());
        ok = false;
      }
      for (const auto& file : files) {
        ok = replay_file(file) && ok;
        ++replayed;
      }
    } else {
      ok = replay_file(path) && ok;
      ++replayed;
    }
  }
  std::fprintf(stderr, "replay: %zu inputs\n", replayed);
  return ok && replayed > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A stop is held back until the child's pid is known, then passed on.
  sigset_t stops;
  sigset_t before;
  ::sigemptyset(&stops);
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) ::sigaddset(&stops, signal_number);
  ::sigprocmask(SIG_BLOCK, &stops, &before);
  const std::filesystem::path scratch = ruzo::fuzz::make_scratch(::getpid());
  ::setenv(ruzo::fuzz::SCRATCH_VARIABLE, scratch.c_str(), 1);
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) ::signal(signal_number, pass_on);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) ::signal(signal_number, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    // Killed outright, the parent cannot pass a stop on: the child goes too.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    return replay_all(argc, argv);
  }
  replay_child = child;
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  std::error_code ignored;
  if (child < 0) {
    std::perror("replay: fork");
    std::filesystem::remove_all(scratch, ignored);
    return 1;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  std::filesystem::remove_all(scratch, ignored);
  if (WIFSIGNALED(status)) {
    ::signal(WTERMSIG(status), SIG_DFL);
    ::raise(WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
