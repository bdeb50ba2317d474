/*
 * Places the end of a let-go wait against the run's time limit, when it has one.
 */
#include "automation/input_tool/let_go_wait.h"

#include <algorithm>

namespace ruzo::input_tool {

SteadyClock::time_point let_go_wait_end(std::chrono::milliseconds without_limit) {
  if (const auto limit = time_limit_end()) {
    // A 4000 ms limit keeps 1000 ms in reserve; a 20000 ms limit keeps the 2000 ms cap.
    const auto reserve = std::min<std::chrono::milliseconds>(
        LET_GO_RESERVE, std::chrono::milliseconds(time_limit_ms() / 4));
    return *limit - reserve;
  }
  return SteadyClock::now() + without_limit;
}

}  // namespace ruzo::input_tool
