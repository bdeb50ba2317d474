/*
 * Turns a FakeApp's recorded calls into short readable lines so tests can compare whole call
 * sequences with one equality check. Each line is the operation name, then the window label if
 * there is one. A few operations whose arguments matter get a detail: on or off for always-on-top
 * and cursor pass-through, the window kept below, and the emitted event name.
 */
#pragma once

#include <string>
#include <vector>

#include "desktop/fake_app.h"

namespace ruzo::windows::testing {

// The recorded requests as "op label" lines, e.g. "show entry", in order;
// window-less calls read "op". Queries are left out unless asked for.
inline std::vector<std::string> steps(const desktop::FakeApp& app, bool with_queries = false) {
  // Read-only position, size, visibility, focus and monitor queries; they are dropped by default
  // so a sequence lists only the calls that act on windows.
  static const std::vector<std::string> queries = {
      "outer_position",  "inner_position",    "outer_size", "inner_size",
      "scale_factor",    "is_visible",        "is_focused", "current_monitor",
      "primary_monitor", "available_monitors"};
  std::vector<std::string> out;
  for (const auto& call : app.calls()) {
    bool is_query = false;
    // A linear scan of the short list; once a name matches, the flag stays true.
    for (const auto& q : queries) is_query = is_query || q == call.op;
    if (is_query && !with_queries) continue;
    std::string line = call.op;
    if (!call.label.empty()) line += " " + call.label;
    // The on and ignore flags become a trailing on or off, as in "set_always_on_top companion on".
    if (call.op == "set_always_on_top") line += call.args["on"].get<bool>() ? " on" : " off";
    if (call.op == "set_ignore_cursor_events") {
      line += call.args["ignore"].get<bool>() ? " on" : " off";
    }
    if (call.op == "keep_above") line += " over " + call.args["below"].get<std::string>();
    if (call.op == "emit_to") line += " " + call.args["event"].get<std::string>();
    out.push_back(line);
  }
  return out;
}

using Steps = std::vector<std::string>;

}  // namespace ruzo::windows::testing
