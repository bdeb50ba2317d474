#include "shell/panic_hook.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <typeinfo>

#include <cxxabi.h>

#include "core/paths.h"
#include "core/service_log.h"
#include "shell/process_end.h"

namespace ruzo::shell {

namespace {

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

std::terminate_handler g_previous_terminate = nullptr;
struct sigaction g_previous_actions[NSIG];
// Set once a panic line has been written: the abort that follows the
// terminate hook must not log a second line.
std::atomic<bool> g_panic_written{false};

// Paths precomputed for the signal handler, which may not allocate.
char g_log_dir[4096];
char g_log_file[4096];

// Alternate stack for the main thread, so a stack overflow is still logged.
alignas(16) unsigned char g_alt_stack[64 * 1024];

void write_all(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

// Async-signal-safe: the service log's mutex may be held by the very
// thread that faulted, so the handler writes the same two lines itself with
// plain system calls, the console's line in one write as the console's line
// writer does.
void signal_handler(int sig, siginfo_t* info, void*) {
  if (!g_panic_written.exchange(true)) {
    constexpr size_t TAG_LENGTH = 13;
    char line[256];
    size_t n = 0;
    auto append = [&](const char* text) {
      for (; *text && n < sizeof(line) - 1; ++text) line[n++] = *text;
    };
    append("[ruzo-vuzuz] ");
    append("panic: fatal signal ");
    append(signal_name(sig));
    if (sig != SIGABRT && info != nullptr) {
      append(" at address 0x");
      char hex[2 * sizeof(void*) + 1];
      auto value = reinterpret_cast<uintptr_t>(info->si_addr);
      int digits = 0;
      do {
        hex[digits++] = "0123456789abcdef"[value & 0xf];
        value >>= 4;
      } while (value != 0 && digits < static_cast<int>(sizeof(hex) - 1));
      while (digits > 0 && n < sizeof(line) - 1) line[n++] = hex[--digits];
    }
    line[n++] = '\n';
    write_all(STDERR_FILENO, line, n);
    if (g_log_file[0] != '\0') {
      ::mkdir(g_log_dir, 0755);
      int fd = ::open(g_log_file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (fd >= 0) {
        write_all(fd, line + TAG_LENGTH, n - TAG_LENGTH);
        ::close(fd);
      }
    }
  }
  // Hand over to whoever was installed before (a sanitizer, or the default
  // action that ends the process with the signal).
  ::sigaction(sig, &g_previous_actions[sig], nullptr);
  // A fault raised by the kernel recurs when the instruction runs again,
  // now with the genuine context for the previous handler; a signal sent by
  // a process (abort, kill) has to be sent once more.
  if (info == nullptr || info->si_code <= 0) ::raise(sig);
}

std::string current_exception_report() {
  std::exception_ptr current = std::current_exception();
  if (!current) return "terminate called without an active exception";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return std::string("uncaught exception: ") + e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return std::string("uncaught exception of type ") + (type ? type->name() : "unknown");
  }
}

void log_panic_hook() {
  if (!g_panic_written.exchange(true)) service_log(panic_line(current_exception_report()));
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

void copy_path(char (&target)[4096], const std::filesystem::path& path) {
  const std::string text = path.string();
  if (text.size() >= sizeof(target)) {
    target[0] = '\0';
    return;
  }
  std::memcpy(target, text.c_str(), text.size() + 1);
}

}  // namespace

std::string panic_line(std::string_view report) {
  return "panic: " + std::string(report);
}

void install_panic_hook() {
  ::signal(SIGPIPE, SIG_IGN);

  const std::filesystem::path logs = agent_home_dir() / "logs";
  copy_path(g_log_dir, logs);
  copy_path(g_log_file, logs / "service.log");

  stack_t alt{};
  alt.ss_sp = g_alt_stack;
  alt.ss_size = sizeof(g_alt_stack);
  ::sigaltstack(&alt, nullptr);

  for (int sig : FATAL_SIGNALS) {
    struct sigaction action {};
    action.sa_sigaction = signal_handler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, &g_previous_actions[sig]);
  }
  g_previous_terminate = std::set_terminate(log_panic_hook);
}

void fatal(std::string_view message, std::source_location where) {
  std::string report = std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
                       std::to_string(where.column()) + ": " + std::string(message);
  if (!g_panic_written.exchange(true)) service_log(panic_line(report));
  end_process(FATAL_EXIT_STATUS);
}

}  // namespace ruzo::shell
