#pragma once

// What a caller that runs the tool with -n learns while the run goes on,
// one line each on standard output:
//
//   turn 0x1a00007
//               the run holds the typing turn and is about to send its
//               first key; it sends none until the caller has answered
//               with a line on standard input (or closed it), so the
//               caller can count what its receiver has taken before the
//               run's own keys, and after every other run's. The id is the
//               run's receiver, the window its keys go to (focus_guard.h):
//               the caller watches that window, whatever another client's
//               grab does to the focus flags of toolkits meanwhile. A run
//               whose first word sends keys without noting a receiver (a
//               `ku:` first) says a bare "turn". A caller that answers
//               "stop" ends the run with nothing typed. One that answers
//               "text" has the run keep its `t:` words whole as texts
//               however short: a `t:` word of one character is otherwise a
//               key, as a caller that names one key sends it, which a grab
//               may take as a shortcut.
//   grabbed     a key of a hotkey, or of a one-character `t:` word or a
//               `kp:` word, went out while another client's keyboard grab
//               stood, or set off a grab that another client bound to
//               it: a desktop shortcut went
//               where it was meant to, and its receiver is not the window
//               that had the focus. A grab that began and ended between
//               two keys took none and is not told. A text whose keys a
//               grab would take fails instead (keyboard_grabs.h).
//   focus left  after the last key of a run that typed no text, the keys
//               would go to another receiver (focus_guard.h): a shortcut
//               that switched windows, say. A focus that left and came
//               back is not told.
//
// The last two come once each, at the end of a run that went well; the
// caller then waits for nothing more from the window that had the focus.
// With -i the run's words come first on the same standard input
// (own_options_mark.h), read to their last byte before the run looks for
// the turn, so the answer is the first line after them.
// Main thread only.

#include <string_view>

namespace ruzo::input_tool {

inline constexpr std::string_view NOTICE_TURN = "turn";
inline constexpr std::string_view NOTICE_GRABBED = "grabbed";
inline constexpr std::string_view NOTICE_FOCUS_LEFT = "focus left";

class RunNotices {
 public:
  explicit RunNotices(bool enabled) : m_enabled(enabled) {}
  RunNotices(const RunNotices&) = delete;
  RunNotices& operator=(const RunNotices&) = delete;

  // Once, before the run's first key: says "turn" with the run's
  // receiver (0: none noted) and waits for the caller.
  void before_first_key(unsigned long receiver);

  // At the end of a run that went well: says what became of the keys, if
  // anything took them from the window that had the focus.
  void after_last_key(bool grabbed, bool focus_left);

  // Whether the caller answered the turn with "text".
  bool texts_whole() const { return m_texts_whole; }

 private:
  void say(std::string_view line);
  void await_caller();

  bool m_enabled;
  bool m_began = false;
  bool m_texts_whole = false;
};

}  // namespace ruzo::input_tool
