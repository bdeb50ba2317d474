#pragma once

#include <optional>
#include <string_view>

#include "core/json_util.h"
#include "core/result.h"

namespace ruzo {

// The settings screen's sections of the user's config.json: instant
// messaging (`im`), macro flows (`mkflow`) and the dual-machine mode
// (`capture`, `actuator`). Getters never fail and return objects with exactly
// the known members (defaults where the stored value is missing or of the
// wrong type); savers go through update_config. Any thread but the GTK thread.

json get_im_config();

// Arguments of save_im_config; nullopt = not given (absent or JSON null).
struct ImConfigUpdate {
  std::optional<bool> reply_result;
  std::optional<json> telegram;
  std::optional<json> lark;
  std::optional<json> dingtalk;
  std::optional<json> whatsapp;
};
Result<void> save_im_config(const ImConfigUpdate& update);

json get_mkflow_config();
// Fails with "invalid record_mode: {}" (trimmed, lower-cased) before touching
// the file unless the mode is trace or template.
Result<void> save_mkflow_config(std::string_view record_mode);

json get_dual_machine_config();
// Replaces both sections whole with the given values (any JSON, null too).
Result<void> save_dual_machine_config(json capture, json actuator);

}  // namespace ruzo
