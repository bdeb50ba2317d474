#include "shell/command_registry.h"

#include <memory>
#include <optional>
#include <string>

#include "core/records.h"
#include "desktop/app.h"
#include "services/deepseek_harness.h"
#include "services/service_manager.h"
#include "services/setup_commands.h"
#include "windows/companion_session.h"

namespace ruzo::shell {

namespace {

bool has_services(const CommandContext& context) {
  return context.services != nullptr;
}

// The application, held for the call, when the services are there too.
std::shared_ptr<desktop::App> app_with_services(const CommandContext& context) {
  if (!context.services) return nullptr;
  return context.app_handle.lock();
}

}  // namespace

// Bodies of the background-service commands over the shared ServiceManager
// (injected `services`).
void register_services_commands(CommandTable& table) {
  constexpr auto SYNC = CommandKind::Synchronous;
  constexpr auto ASYNC = CommandKind::Asynchronous;
  // A restart and the status checks wait on processes and health requests
  // for seconds; placed apart, they hold back no other window's calls.
  constexpr auto APART = CommandPlacement::Apart;

  table.add(
      "restart_services", SYNC, args(),
      when_available(has_services, [](CommandContext& context) -> Result<void> {
        return services::restart_services(*context.services);
      }),
      APART);
  table.add(
      "get_service_status", SYNC, args(),
      when_available(has_services, [](CommandContext& context) -> Result<ServicesStatus> {
        return services::get_service_status(*context.services);
      }),
      APART);
  // Absent `agentMode` means the mode of the saved setup record, which only
  // the body can read, so it stays optional here.
  table.add("finish_setup", ASYNC, args(OptionalText{"agentMode"}),
            holding(app_with_services,
                    [](CommandContext& context, std::shared_ptr<desktop::App> app,
                       std::optional<std::string> agent_mode) -> Result<void> {
                      return services::finish_setup(app, context.services, context.session.get(),
                                                    agent_mode);
                    }));
  table.add("save_agent_setup_config", ASYNC, args(SetupRecord{"config"}),
            [](CommandContext&, AgentSetupConfig config) {
              return services::save_agent_setup_config(config);
            });
  table.add("show_deepseek_harness_window", ASYNC, args(),
            holding([](CommandContext& context) { return context.app; },
                    [](CommandContext&, desktop::App* app) -> Result<void> {
                      return services::show_deepseek_harness_window(*app);
                    }));
}

}  // namespace ruzo::shell
