#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/process.h"

namespace ruzo::plugins {

// The one text of a table whose lock a failed task left behind.
inline constexpr const char* POISONED_LOCK_TEXT = "poisoned lock: another task failed inside";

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
  std::chrono::milliseconds clone_limit{std::chrono::seconds(300)};
  std::chrono::milliseconds poll_pause{300};
  std::uint64_t poll_timeout_secs = 30;
};

// The table of plug-in processes started during this run (`RunningPlugins`):
// name to the child it spawned, owned here until a stop takes it out. A
// start reserves its name before it spawns, so a second start (or a stop) of
// that name waits for the first to settle instead of making a second
// process. Like a poisoned mutex, the table refuses every later use once an
// exception escaped while it was held. Any thread but the GTK thread.
class RunningPlugins {
 public:
  struct Entry {
    std::optional<platform::Child> child;  // empty while reserved
    bool reserved = false;
  };
  using Table = std::map<std::string, Entry>;

  // Runs `fn` on the table under its lock, once no start of `name` is in
  // progress. Fails with POISONED_LOCK_TEXT when an earlier `fn` threw.
  template <class Fn>
  auto with_settled(const std::string& name, Fn&& fn)
      -> Result<decltype(fn(std::declval<Table&>()))>;

  // Settles a reservation: stores the child, or drops the entry (nullopt).
  Result<void> settle(const std::string& name, std::optional<platform::Child> child);

  // Whether the table holds `name` (a reservation counts).
  Result<bool> contains(const std::string& name);

 private:
  struct PoisonGuard;
  std::mutex m_mutex;
  std::condition_variable m_settled;
  bool m_poisoned = false;
  Table m_table;
};

struct RunningPlugins::PoisonGuard {
  explicit PoisonGuard(RunningPlugins& owner)
      : owner(owner), lock(owner.m_mutex), exceptions(std::uncaught_exceptions()) {}
  ~PoisonGuard() {
    if (std::uncaught_exceptions() > exceptions) owner.m_poisoned = true;
  }
  RunningPlugins& owner;
  std::unique_lock<std::mutex> lock;
  int exceptions;
};

template <class Fn>
auto RunningPlugins::with_settled(const std::string& name, Fn&& fn)
    -> Result<decltype(fn(std::declval<Table&>()))> {
  PoisonGuard guard(*this);
  m_settled.wait(guard.lock, [&] {
    if (m_poisoned) return true;
    auto found = m_table.find(name);
    return found == m_table.end() || !found->second.reserved;
  });
  if (m_poisoned) return fail(POISONED_LOCK_TEXT);
  if constexpr (std::is_void_v<decltype(fn(m_table))>) {
    fn(m_table);
    return {};
  } else {
    return fn(m_table);
  }
}

// Everything the plug-in commands share for the life of the program.
struct PluginHost {
  explicit PluginHost(PluginHostOptions options) : options(std::move(options)) {}
  const PluginHostOptions options;
  RunningPlugins running;
};

}  // namespace ruzo::plugins
