#pragma once

#include <source_location>
#include <string_view>

namespace ruzo::shell {

// Exit status of a fatal stop (a start-up step that cannot go on, an
// uncaught exception); the failed application context has its own, 101.
inline constexpr int FATAL_EXIT_STATUS = 70;

// Installs the process-wide fatal-error hooks: std::terminate (an uncaught
// exception on any thread) and the fatal signals (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT). Each writes "panic: {report}" to standard error with
// the "[ruzo-vuzuz] " tag and appends it to the service log, then hands over
// to the hook that was installed before, so the usual report and the
// non-zero status follow. Also ignores SIGPIPE. Main thread, once, after
// the web-view data folder is set and before any other thread starts.
void install_panic_hook();

// A fatal stop: writes "panic: {file}:{line}:{column}: {message}" as the
// hook does and ends the process with FATAL_EXIT_STATUS. Any thread.
[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current());

// "panic: " followed by the report: what the service log receives.
std::string panic_line(std::string_view report);

}  // namespace ruzo::shell
