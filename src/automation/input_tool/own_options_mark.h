#pragma once

// The text a tool's file carries to say that the tool speaks the input
// bridge's own options beyond the command words: the run's deadline (-d),
// the notices of a run of keys (-n) and the hand-on run (--hand-on-lent).
// The program's own tool holds it as a string that survives linking, the
// tests' stand-in scripts as a comment line. The bridge looks for it in the
// file without running the tool (input_tool.h), since a tool of someone
// else's given a word it does not know might act on it: a tool whose file
// lacks it gets the command words alone.
namespace ruzo::input_tool {

inline constexpr char OWN_OPTIONS_MARK[] = "ruzo-input-tool speaks: -d -n --hand-on-lent";

}  // namespace ruzo::input_tool
