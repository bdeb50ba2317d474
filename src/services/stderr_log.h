#pragma once

#include <string_view>

namespace ruzo::services {

// One diagnostic line "[ruzo-vuzuz] {message}" on standard error only (the
// service log file is for service events), through the console's line
// writer. Any thread.
void stderr_line(std::string_view message);

}  // namespace ruzo::services
