/*
 * Forwards a diagnostic message unchanged to the console's line writer.
 */
#include "services/stderr_log.h"

#include "core/console.h"

namespace ruzo::services {

void stderr_line(std::string_view message) {
  program_console_line(message);
}

}  // namespace ruzo::services
