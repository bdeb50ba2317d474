/*
 * Turns the window-system geometry types into the camelCase JSON the page sees. Monitor nests
 * position and size objects, and a monitor without a name gets JSON null.
 */
#include "desktop/types.h"

namespace ruzo::desktop {

nlohmann::json to_json(const PhysicalPosition& p) {
  return {{"x", p.x}, {"y", p.y}};
}

nlohmann::json to_json(const PhysicalSize& s) {
  return {{"width", s.width}, {"height", s.height}};
}

nlohmann::json to_json(const Monitor& m) {
  nlohmann::json j;
  j["name"] = m.name ? nlohmann::json(*m.name) : nlohmann::json(nullptr);
  j["position"] = to_json(m.position);
  j["size"] = to_json(m.size);
  j["scaleFactor"] = m.scale_factor;
  j["workArea"] = {{"position", to_json(m.work_area.position)},
                   {"size", to_json(m.work_area.size)}};
  return j;
}

}  // namespace ruzo::desktop
