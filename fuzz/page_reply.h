#pragma once

// A command's outcome as a page receives it: built into a reply the way the
// command table builds every body's outcome, then written by dump_reply as
// the bridge writes it. The page reads that text with JSON.parse, which
// refuses a NUL byte anywhere, so a NUL in it is a fault of the program.

#include <cstdlib>
#include <string>
#include <utility>

#include "core/json_util.h"
#include "shell/command_table.h"

namespace ruzo::fuzz {

template <class Outcome>
shell::CommandReply page_reply(Outcome&& outcome) {
  shell::CommandReply reply = shell::reply_detail::to_reply(std::forward<Outcome>(outcome));
  if (reply && dump_reply(*reply).find('\0') != std::string::npos) std::abort();
  return reply;
}

}  // namespace ruzo::fuzz
