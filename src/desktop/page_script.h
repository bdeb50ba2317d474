#pragma once

#include <string>

namespace ruzo::desktop {

// The document-start script that defines window.__RUZO__ for the page of
// the window `label`. Allow-listed to our page origin, top frame only.
std::string page_script(const std::string& label);

}  // namespace ruzo::desktop
