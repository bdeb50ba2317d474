#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/process.h"

namespace ruzo::plugins {

// The one text of a table whose lock a failed task left behind.
inline constexpr const char* POISONED_LOCK_TEXT = "poisoned lock: another task failed inside";

// Where a plug-in stands in this run of the shell. Only a start moves a
// plug-in out of Stopped and only a stop (or its process ending by itself)
// brings it back; the registry's `running` merely records the last start or
// stop and is read beside this state, never instead of it.
enum class PluginState {
  // No process of this run: never started, stopped, or its process ended.
  Stopped,
  // A start holds the name while it looks for a port, spawns and records
  // its process in the registry and with the daemon.
  Starting,
  // The process the start spawned runs.
  Running,
  // A stop has taken the process and is ending it and recording that.
  Stopping,
};

std::string_view plugin_state_name(PluginState state);

// The table of plug-in processes started during this run (`RunningPlugins`):
// each name's state, held together with the child a start spawned, which
// the table owns until a stop takes it out. A start or a stop settles its
// name first: while one is in progress, a second start or stop of the same
// name waits for it instead of making a second process. A process that ended
// by itself is noticed (and reaped through its own handle, never by a
// process-wide wait) whenever the name is looked at, and reads Stopped. Like
// a poisoned mutex, the table refuses every later use once an exception
// escaped while its lock was held. Any thread but the GTK thread.
class RunningPlugins {
 public:
  class StartReservation;
  class StopClaim;

  // The state of `name` now. Never waits for a start or stop in progress.
  Result<PluginState> state(const std::string& name);

  // Once no start or stop of `name` is in progress: a reservation (the name
  // reads Starting until it is dropped) when the plug-in is stopped, or
  // nothing when its process runs; then `running_port`, when given, receives
  // the port that process was started with.
  Result<std::optional<StartReservation>> reserve_start(const std::string& name,
                                                        std::uint16_t* running_port = nullptr);

  // The port the running process of `name` was started with; nothing when
  // none runs. The registry's port is only what was last written there, and
  // another process of the user may change it. Never waits.
  Result<std::optional<std::uint16_t>> running_port(const std::string& name);

  // The daemon may not have had the register of `name`'s last start: the
  // notice gave up while the daemon might still act on it later. The next
  // stop's claim takes this mark along.
  void note_unsure_registration(const std::string& name);

  // Once no start or stop of `name` is in progress: its process taken out of
  // the table (nothing when none ran). The name reads Stopping until the
  // claim is dropped, so a start waits until the process has been ended and
  // the stop recorded.
  Result<StopClaim> claim_for_stop(const std::string& name);

  // A hold on a stopped name for a notice sent after a stop: once no start or
  // stop is in progress, a claim (no process; the name reads Stopping until
  // it is dropped) when no start of `name` was reserved since the stop whose
  // claim counted `starts_before`; nothing when one was (its register is the
  // daemon's latest word on the plug-in then).
  Result<std::optional<StopClaim>> claim_if_not_started_since(const std::string& name,
                                                              std::uint64_t starts_before);

 private:
  struct Entry {
    PluginState state = PluginState::Stopped;
    std::optional<platform::Child> child;  // set from a commit until a stop
    std::uint16_t port = 0;                // the committed child's port
  };
  struct PoisonGuard;

  // Under the lock: Running entries whose process has ended are dropped.
  void forget_if_ended(std::map<std::string, Entry>::iterator entry);
  void wait_until_settled(std::unique_lock<std::mutex>& lock, const std::string& name);
  // Drops `name`'s entry (it reads Stopped) and wakes those who wait for it.
  void settle_stopped(const std::string& name);
  // A committed start is over: `name` reads Running; wakes those who wait.
  void settle_running(const std::string& name);

  std::mutex m_mutex;
  std::condition_variable m_settled;
  bool m_poisoned = false;
  std::map<std::string, Entry> m_table;
  // Starts reserved per name during this run, never lowered.
  std::map<std::string, std::uint64_t> m_starts;
  std::set<std::string> m_unsure_registrations;
};

// A start's hold on a name. Dropped without `commit` (a failure, an
// exception), it gives the name back: the plug-in reads Stopped again and
// the next start, stop or uninstall of it goes ahead. Dropped after
// `commit`, the plug-in reads Running: until then a stop waits, so the start
// can record its process before anyone may stop it.
class RunningPlugins::StartReservation {
 public:
  StartReservation(StartReservation&& other) noexcept;
  StartReservation& operator=(StartReservation&&) = delete;
  StartReservation(const StartReservation&) = delete;
  StartReservation& operator=(const StartReservation&) = delete;
  ~StartReservation();

  // Stores the spawned process and the port it was started with; the name
  // reads Running once the reservation is dropped. On a poisoned table the
  // child is dropped untracked (it keeps running) and the error is
  // POISONED_LOCK_TEXT.
  Result<void> commit(platform::Child child, std::uint16_t port);

  // Takes a committed process back out of the table for the caller to end:
  // dropped afterwards, the reservation gives the name back (Stopped), as if
  // nothing had been committed. Nothing when no process was committed.
  std::optional<platform::Child> withdraw();

 private:
  friend class RunningPlugins;
  StartReservation(RunningPlugins& owner, std::string name);
  RunningPlugins* m_owner;
  std::string m_name;
  bool m_committed = false;
};

// A stop's hold on a name, with the process it took out of the table.
class RunningPlugins::StopClaim {
 public:
  StopClaim(StopClaim&& other) noexcept;
  StopClaim& operator=(StopClaim&&) = delete;
  StopClaim(const StopClaim&) = delete;
  StopClaim& operator=(const StopClaim&) = delete;
  ~StopClaim();

  // The process to end; nothing when none ran.
  std::optional<platform::Child> child;
  // Whether a register of the plug-in gave up since the last stop (the mark
  // is the claim's now).
  bool registration_unsure = false;
  // How many starts of the name had been reserved when the claim was made.
  std::uint64_t starts_before = 0;

 private:
  friend class RunningPlugins;
  StopClaim(RunningPlugins& owner, std::string name, std::optional<platform::Child> child);
  RunningPlugins* m_owner;
  std::string m_name;
};

}  // namespace ruzo::plugins
