#pragma once

// What a caller that runs the tool with -n learns while the run goes on,
// one line each on standard output:
//
//   turn        the run holds the typing turn and is about to send its
//               first key; it sends none until the caller has answered
//               with a line on standard input (or closed it), so the
//               caller can count what its receiver has taken before the
//               run's own keys, and after every other run's. A caller
//               that answers "stop" ends the run with nothing typed.
//   grabbed     another client's grab took at least one of the run's keys
//               (the window that had the keyboard focus was told so): a
//               desktop shortcut went where it was meant to, and its
//               receiver is not the window that had the focus.
//   focus left  the keyboard focus left that window during the run, for
//               example a shortcut that switches windows.
//
// The last two come once each, at the end of a run that went well. They
// are read off a connection of their own, which selects focus changes on
// the window that had the focus when the first key went out, so nothing
// the rest of the tool reads is taken from it. Main thread only.

#include <X11/Xlib.h>

#include <optional>
#include <string_view>

#include "automation/input_tool/x_session.h"

namespace ruzo::input_tool {

inline constexpr std::string_view NOTICE_TURN = "turn";
inline constexpr std::string_view NOTICE_GRABBED = "grabbed";
inline constexpr std::string_view NOTICE_FOCUS_LEFT = "focus left";

class RunNotices {
 public:
  explicit RunNotices(bool enabled) : m_enabled(enabled) {}
  RunNotices(const RunNotices&) = delete;
  RunNotices& operator=(const RunNotices&) = delete;

  // Once, before the run's first key: says "turn", waits for the caller,
  // and starts watching the window that has the keyboard focus.
  void before_first_key(Display* display);

  // At the end of a run that went well: says what became of the keys, if
  // anything took them from that window.
  void after_last_key(Display* display);

 private:
  void say(std::string_view line);
  void await_caller();
  void watch(Display* display);

  bool m_enabled;
  bool m_began = false;
  std::optional<DisplayConnection> m_watch;
  Window m_watched = 0;
};

}  // namespace ruzo::input_tool
