/*
 * Carries out the two setup commands. save_agent_setup_config writes the record into config.json
 * through update_config; in mode dsh it then posts the trimmed LLM settings to the daemon's
 * /dsh/sync-llm and turns the outcome into a user message. finish_setup picks the mode, ensures
 * the services through a hook, marks the companion launched, shows it and, in mode dsh, starts the
 * harness. The overload taking FinishSetupSteps holds the order and the error handling; the other
 * binds those hooks to the real manager and harness start.
 */
#include "services/setup_commands.h"

#include <algorithm>
#include <exception>

#include "core/config_store.h"
#include "core/console.h"
#include "core/daemon_client.h"
#include "core/setup_record.h"
#include "core/text.h"
#include "services/deepseek_harness.h"
#include "windows/companion_placement.h"
#include "windows/program_windows.h"

namespace ruzo::services {

bool is_dsh_mode(std::string_view mode) {
  // For example "  DSH " trims and lowers to "dsh" and matches, while "dshx" does not.
  return to_lower_ascii(trim_ws(mode)) == "dsh";
}

json dsh_sync_llm_body(const AgentSetupConfig& config) {
  return json{{"api_key", trim_ws(config.llm_api_key)},
              {"base_url", trim_ws(config.llm_base_url)},
              {"model", trim_ws(config.llm_model)},
              {"vision", true}};
}

// Checked in this order: a failed request, restart_required, ok, then the answer's error string or
// the unknown reason. An answer with both restart_required and ok true gives the restart message.
std::string dsh_sync_message(const Result<json>& answer, std::string_view api_key) {
  if (!answer) return SETUP_SAVED_SYNC_SKIPPED;
  if (json_flag(*answer, "restart_required")) return SETUP_SAVED_RESTART_HARNESS;
  if (json_flag(*answer, "ok")) return api_key.empty() ? SETUP_SAVED_NO_KEY : SETUP_SAVED_SYNCED;
  const json* error = json_member(*answer, "error");
  const std::string reason =
      (error != nullptr && error->is_string()) ? error->get<std::string>() : SETUP_UNKNOWN_REASON;
  return SETUP_SAVED_SYNC_FAILED + reason;
}

Result<std::string> save_agent_setup_config(const AgentSetupConfig& config) {
  const bool dsh = is_dsh_mode(config.agent_mode);
  const json body = dsh_sync_llm_body(config);
  auto saved = update_config([&](json& doc) -> Result<void> {
    json* sections[4] = {};
    const char* names[4] = {"setup", "agent", "llm", "codex"};
    for (int i = 0; i < 4; ++i) {
      auto section = config_section(doc, names[i]);
      // A failing section lookup ends the lambda with its error, which comes back through `saved`.
      if (!section) return fail(section.error());
      sections[i] = *section;
    }
    // Pointers into `doc` stay valid: no member of `doc` is added after the
    // four lookups above.
    (*sections[0])["completed"] = false;
    (*sections[1])["mode"] = config.agent_mode;
    (*sections[2])["base_url"] = body["base_url"];
    (*sections[2])["api_key"] = body["api_key"];
    (*sections[2])["model"] = body["model"];
    (*sections[2])["vision"] = true;
    (*sections[3])["bin"] = trim_ws(config.codex_bin);
    (*sections[3])["model"] = trim_ws(config.codex_model);
    (*sections[3])["timeout_sec"] = std::max<std::uint64_t>(config.codex_timeout_sec, 1);
    return {};
  });
  if (!saved) return fail(saved.error());
  if (!dsh) return std::string(SETUP_SAVED_CODEX);

  // Sent without request options, unlike the health probes.
  auto answer = daemon_post_json("/dsh/sync-llm", body);
  if (!answer) {
    console_line("[tray] dsh sync-llm skipped: " + answer.error());
  }
  // The key passed is the trimmed one from the body, so a key of only spaces counts as empty and
  // gives the no-key message.
  return dsh_sync_message(answer, body["api_key"].get<std::string>());
}

Result<void> finish_setup(desktop::App& app, windows::CompanionSession* session,
                          const std::optional<std::string>& agent_mode,
                          const FinishSetupSteps& steps) {
  // The record is read every time, as the stored mode may be needed.
  const AgentSetupConfig record = get_agent_setup_config();
  // A given but blank agent_mode falls back to the record's mode, just as an absent one does.
  std::string mode = agent_mode ? trim_ws(*agent_mode) : std::string();
  if (mode.empty()) mode = trim_ws(record.agent_mode);

  // Starts as a failure, so without an ensure_services_started hook the command fails before any
  // window changes.
  Result<void> started = fail("internal task error: no service start");
  try {
    if (steps.ensure_services_started) started = steps.ensure_services_started();
  } catch (const std::exception& error) {
    started = fail(std::string("internal task error: ") + error.what());
  } catch (...) {
    started = fail("internal task error: unknown failure");
  }
  if (!started) return started;

  windows::set_companion_launched(session, true);
  windows::update_tray_items(session);
  // launched and the tray items stay set even when the switch fails. The position reset's result
  // is ignored.
  if (auto switched = windows::switch_to_companion(app); !switched) return switched;
  (void)windows::companion_reset_position(app);
  // The harness start runs last, only after the switch succeeded.
  if (is_dsh_mode(mode) && steps.start_harness) steps.start_harness();
  return {};
}

Result<void> finish_setup(const std::shared_ptr<desktop::App>& app,
                          const std::shared_ptr<ServiceManager>& services,
                          windows::CompanionSession* session,
                          const std::optional<std::string>& agent_mode) {
  FinishSetupSteps steps{
      .ensure_services_started = [services]() -> Result<void> {
        if (!services) return fail("internal task error: service manager missing");
        return ensure_services_started(*services);
      },
      .start_harness =
          [weak = std::weak_ptr<desktop::App>(app)] { deepseek_harness_background_start(weak); },
  };
  return finish_setup(*app, session, agent_mode, steps);
}

}  // namespace ruzo::services
