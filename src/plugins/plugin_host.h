#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/process.h"
#include "plugins/delayed_tasks.h"
#include "plugins/running_plugins.h"

namespace ruzo::plugins {

// The plug-in repository: its top-level folders are the plug-ins that
// `install_webui_plugin` clones when the application carries no copy.
inline constexpr const char* PLUGIN_REPOSITORY_URL =
    "https://github.com/zavad-ai/zavad-webui-plugins.git";

// The first default port; a plug-in's default is this plus its folder's
// position in the plug-ins root.
inline constexpr std::uint16_t FIRST_PLUGIN_PORT = 8090;

// What the plug-in commands use from outside their subsystem, and their
// timings. The program builds one at start-up from the service manager;
// tests build their own around a temporary root and shorter waits. Read-only
// once built, except `running`, which guards itself.
struct PluginHostOptions {
  // The plug-ins root (`webUiPlugins`); computing it creates nothing.
  std::filesystem::path root;
  // Whether the root lies in the shared temporary folder (there is no
  // passwd home): then it and the folder holding it must be ours alone
  // before a plug-in is run from it or copied into it.
  bool root_in_shared_temp = false;
  // Folders whose `webui` sub-folder may hold the plug-ins the application
  // carries, in the order they are tried.
  std::vector<std::filesystem::path> resource_dirs;
  // The interpreter that runs plug-in servers (the services' one).
  std::filesystem::path python = "python3";
  // ZOVA_AGENT_FFMPEG for plug-in processes: nothing when no ffmpeg can be
  // provided. Called on a worker thread at every start.
  std::function<std::optional<std::string>()> ffmpeg_path;
  // git with its environment, arguments still to add. Worker thread.
  std::function<platform::Command()> git_command;
  std::string repository_url = PLUGIN_REPOSITORY_URL;
  // Where clone folders are made; empty: the system's temporary folder.
  std::filesystem::path temp_dir;
  std::uint16_t first_port = FIRST_PLUGIN_PORT;
  int readiness_attempts = 20;
  std::chrono::milliseconds readiness_timeout{500};
  std::chrono::milliseconds readiness_pause{250};
  std::chrono::milliseconds stop_wait{5000};
  // The limit of the daemon notices of a start or stop (register,
  // unregister). Their answers are ignored, and the name stays held while
  // one waits, so a silent daemon may delay a later start or stop of the
  // plug-in by this much, never by the daemon's usual post limit.
  std::chrono::milliseconds daemon_notice_timeout{std::chrono::seconds(3)};
  // When a start's register gave up at that limit, the daemon may still act
  // on it after the stop's unregister: the stop sends its unregister once
  // more this long afterwards.
  std::chrono::milliseconds unregister_again_after{std::chrono::seconds(5)};
  std::chrono::milliseconds clone_limit{std::chrono::seconds(300)};
  std::chrono::milliseconds poll_pause{300};
  std::uint64_t poll_timeout_secs = 30;
};

// Everything the plug-in commands share for the life of the program.
struct PluginHost {
  explicit PluginHost(PluginHostOptions options) : options(std::move(options)) {}
  const PluginHostOptions options;
  RunningPlugins running;
  // Notices sent a while after the command that called for them. Last: its
  // tasks use the members above, and it goes (waiting for a running task)
  // before they do.
  DelayedTasks later;
};

}  // namespace ruzo::plugins
