#pragma once

#include <cstdint>
#include <string>

namespace ruzo::desktop {

// The ports of the local services the pages call directly, as the shell
// itself runs them; handed to every page as __RUZO__.services.
struct PageServices {
  std::uint16_t daemon = 18766;
  std::uint16_t tts = 8896;
};

// The document-start script that defines window.__RUZO__ for the page of
// the window `label`, whose title is `title` (the heading of the page's own
// question boxes). Allow-listed to our page origin, top frame only.
std::string page_script(const std::string& label, const PageServices& services = {},
                        const std::string& title = {});

// The body of the function that hands an event batch to the page script,
// called with one argument, `batch`: the JSON text of the batch's array.
const char* event_dispatch_body();

}  // namespace ruzo::desktop
