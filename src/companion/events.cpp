#include "companion/events.h"

#include <string>

namespace ruzo::companion {

void emit_safely(const EmitFn& emit, std::string_view event, const nlohmann::json& payload) {
  if (!emit) {
    return;
  }
  try {
    emit(event, payload);
  } catch (...) {
    // A window that cannot take the event loses only that event.
  }
}

}  // namespace ruzo::companion
