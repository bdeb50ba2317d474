/*
 * Writes the -n notices as lines on standard output and reads the caller's one-line answer to the
 * turn from standard input, one byte at a time, so that nothing past that line is consumed.
 */
#include "automation/input_tool/run_notices.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "automation/input_tool/failure.h"
#include "automation/input_tool/x_session.h"

namespace ruzo::input_tool {
namespace {

// A caller that never answers must not hold the keyboard turn for ever;
// the run's own time limit, when it has one, comes first.
constexpr std::chrono::seconds CALLER_ANSWER{10};

}  // namespace

void RunNotices::before_first_key(unsigned long receiver) {
  // Only the first call speaks, and m_began also keeps after_last_key silent for a run that never
  // sent a key.
  if (!m_enabled || m_began) return;
  m_began = true;
  if (receiver == 0) {
    say(NOTICE_TURN);
  } else {
    char line[48];
    std::snprintf(line, sizeof line, "%.*s 0x%lx", static_cast<int>(NOTICE_TURN.size()),
                  NOTICE_TURN.data(), receiver);
    say(line);
  }
  await_caller();
}

void RunNotices::after_last_key(bool grabbed, bool focus_left) {
  if (!m_enabled || !m_began) return;
  if (grabbed) say(NOTICE_GRABBED);
  if (focus_left) say(NOTICE_FOCUS_LEFT);
}

void RunNotices::say(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void RunNotices::await_caller() {
  const auto until = SteadyClock::now() + CALLER_ANSWER;
  std::string line;
  char byte = 0;
  // A timeout, the end of input or a read error ends the wait with whatever was read so far, which
  // is then neither "stop" nor "text" unless it is complete.
  while (wait_for(STDIN_FILENO, until)) {
    const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0 || byte == '\n') break;
    line += byte;
  }
  if (line == "stop") throw Failure{"the caller stopped the run before its first key"};
  m_texts_whole = line == "text";
}

}  // namespace ruzo::input_tool
