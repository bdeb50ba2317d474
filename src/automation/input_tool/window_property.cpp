#include "automation/input_tool/window_property.h"

namespace ruzo::input_tool {

std::optional<WindowProperty> read_property(Display* display, Window window, Atom property,
                                            long longest, Atom type) {
  WindowProperty read;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(display, window, property, 0, longest, False, type,
                                        &read.type, &read.format, &items, &after, &data);
  if (status != Success) {
    if (data != nullptr) XFree(data);
    return std::nullopt;
  }
  if (data != nullptr && (type == AnyPropertyType || read.type == type)) {
    if (read.format == 32) {
      const auto* values = reinterpret_cast<const unsigned long*>(data);
      for (unsigned long i = 0; i < items; ++i) read.values.push_back(values[i] & 0xFFFFFFFFUL);
    } else if (read.format == 8) {
      read.bytes.assign(reinterpret_cast<const char*>(data), items);
    }
  }
  if (data != nullptr) XFree(data);
  return read;
}

}  // namespace ruzo::input_tool
