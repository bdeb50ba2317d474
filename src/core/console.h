#pragma once

#include <string_view>

namespace ruzo {

// Every console line of the program ("[input] bridge ...", "[ruzo-vuzuz]
// ...", "[companion-socket] ...") goes to standard error through here: the
// line and its line feed in one write(2), so lines that threads write at the
// same moment never run together (the kernel keeps one write of up to
// PIPE_BUF bytes to a pipe whole, and does not split one write to a file or
// a terminal either). No lock is taken, so the event-loop thread may write
// too. Any thread.
void console_line(std::string_view line);

// The same single write onto another descriptor (tests pass a pipe). Any
// thread.
void write_line(int fd, std::string_view line);

// "[ruzo-vuzuz] {text}": a console line about the program itself. Any
// thread.
void program_console_line(std::string_view text);

}  // namespace ruzo
