#pragma once

// The text a tool's file carries to say that the tool speaks the input
// bridge's own options beyond the command words: the run's deadline (-d),
// the notices of a run of keys (-n), the words on standard input (-i) and
// the hand-on run (--hand-on-lent). The program's own tool holds it as a
// string that survives linking, the tests' stand-in scripts as a comment
// line. The bridge looks for it in the file without running the tool
// (input_tool.h), since a tool of someone else's given a word it does not
// know might act on it: a tool whose file lacks it gets the command words
// alone. A tool whose file carries an older mark, without -i, is such a
// tool: it would take -i for a word.
namespace ruzo::input_tool {

inline constexpr char OWN_OPTIONS_MARK[] = "ruzo-input-tool speaks: -d -n -i --hand-on-lent";

// The option that has the run take its command words from standard input
// instead of its command line, which every account can read (command_line.h).
// They come first on standard input, before anything else the caller
// writes there (the answer to the turn notice, run_notices.h), framed so
// that a word may hold any byte, a newline too:
//
//   {count}\n            how many words follow, in decimal
//   {length}\n{bytes}    each word: its length in bytes, in decimal, then
//                        exactly that many bytes
//
// so the reader knows where the words end without reading past them.
// With it, no word may stand on the command line.
inline constexpr char WORDS_ON_STDIN_OPTION[] = "-i";

}  // namespace ruzo::input_tool
