#pragma once

#include <string_view>

namespace ruzo {

// Every console line of the program ("[input] bridge ...", "[ruzo-vuzuz]
// ...", "[companion-socket] ...") goes to standard error through here, and
// lines that threads write at the same moment never run together: each line
// leaves with its line feed in one write(2) of fewer than PIPE_BUF (4096)
// bytes, which the kernel keeps whole on a pipe (and does not split on a file
// or a terminal either). A longer line, such as one carrying a peer's error
// text, is cut on a UTF-8 character boundary and ends in "… [cut N bytes]",
// N being the bytes left out. No lock is taken, so the event-loop thread may
// write too. Any thread.
void console_line(std::string_view line);

// The same single write, cut the same way, onto another descriptor (tests
// pass a pipe). Any thread.
void write_line(int fd, std::string_view line);

// "[ruzo-vuzuz] {text}": a console line about the program itself. Any
// thread.
void program_console_line(std::string_view text);

}  // namespace ruzo
