#pragma once

// One reader of window properties for the whole tool: the titles the focus
// error names, the record of lent keycodes and the turn, and WM_STATE,
// which tells a client window from a window manager's frame. Main thread
// only, like the whole tool.

#include <X11/Xlib.h>

#include <optional>
#include <string>
#include <vector>

namespace ruzo::input_tool {

struct WindowProperty {
  // None when the window has no such property.
  Atom type = None;
  int format = 0;
  // The items of a format-32 property, each as the 32-bit value it is
  // (Xlib hands them out sign-extended in longs).
  std::vector<unsigned long> values;
  // The bytes of a format-8 property.
  std::string bytes;
};

// At most `longest` 32-bit units of `property` on `window` (four bytes of a
// format-8 property each), of `type`, or of any
// type for AnyPropertyType; nothing when the window cannot be read (it is
// gone, say). A property of another type comes back with its type and
// no items.
std::optional<WindowProperty> read_property(Display* display, Window window, Atom property,
                                            long longest, Atom type = AnyPropertyType);

}  // namespace ruzo::input_tool
