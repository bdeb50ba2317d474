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

// The script world, apart from the page's own, where our pages count the
// key presses and mouse buttons they receive (App::page_key_count).
inline constexpr const char* kKeyCountWorld = "ruzo-keys";

// The message handler, visible in kKeyCountWorld only, to which a document
// going away, or replaced in place, says what it had taken: [keys,
// buttons, the document's name (PageKeys::page)].
inline constexpr const char* kInputLeftHandler = "ruzoInputLeft";

// The document-start script, run in kKeyCountWorld, that counts the key
// presses the top frame receives (trusted keydown events, modifier keys
// aside) and its mouse button presses and releases (trusted pointer or
// mouse events, each press and release once), seen first by capture
// listeners on the window; names each document it counts in, and says
// both counts to kInputLeftHandler as a document goes.
const char* key_count_script();

// The expression, evaluated in kKeyCountWorld, whose value is
// [keys, buttons, focus in a frame inside the page (0 or 1), the
// document's name], or null where the counting script is missing.
const char* key_count_query();

// The expression, evaluated in kKeyCountWorld, whose value says whether
// the page's point (x, y), in CSS pixels of its viewport, lies on a frame
// inside the page.
std::string frame_at_query(double x, double y);

// The body of the function that hands an event batch to the page script,
// called with one argument, `batch`: the JSON text of the batch's array.
const char* event_dispatch_body();

}  // namespace ruzo::desktop
