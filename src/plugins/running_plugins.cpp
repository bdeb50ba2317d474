/*
 * Tracks, per plug-in name, whether a process of this run is stopped, starting, running or
 * stopping, under one mutex with a condition variable for waiters. A start takes a
 * `StartReservation` and a stop a `StopClaim`; while either holds a name, further reservations and
 * claims of it wait in `wait_until_settled`, and dropping the hold settles the name (Running after
 * a commit, otherwise erased) and wakes them. `m_starts` counts reservations so that a delayed
 * notice can tell whether a start came since a stop. `PoisonGuard` marks the table poisoned when
 * an exception leaves a locked scope; most later calls then fail with `POISONED_LOCK_TEXT`.
 */
#include "plugins/running_plugins.h"

#include <exception>
#include <utility>

namespace ruzo::plugins {

// Holds the table's lock; an exception that leaves the scope while the lock
// is held poisons the table, as the state it left may be half changed.
struct RunningPlugins::PoisonGuard {
  // The count taken here lets the destructor tell an exception thrown inside this scope from one
  // already in flight when the guard was made.
  explicit PoisonGuard(RunningPlugins& owner)
      : owner(owner), lock(owner.m_mutex), exceptions(std::uncaught_exceptions()) {}
  ~PoisonGuard() {
    // This runs before the `lock` member is destroyed, so the flag is set while the mutex is still
    // held.
    if (std::uncaught_exceptions() > exceptions) owner.m_poisoned = true;
  }
  RunningPlugins& owner;
  std::unique_lock<std::mutex> lock;
  int exceptions;
};

std::string_view plugin_state_name(PluginState state) {
  switch (state) {
    case PluginState::Stopped:
      return "stopped";
    case PluginState::Starting:
      return "starting";
    case PluginState::Running:
      return "running";
    case PluginState::Stopping:
      return "stopping";
  }
  // Reached only for a value outside the four enumerators.
  return "stopped";
}

void RunningPlugins::forget_if_ended(std::map<std::string, Entry>::iterator entry) {
  // Starting and Stopping entries belong to a hold and are left alone, so the hold's own settle
  // still finds them.
  if (entry->second.state != PluginState::Running || !entry->second.child) return;
  // A failed look-up means the handle no longer names a child of ours: it is
  // as gone as one that ended.
  Result<std::optional<platform::ExitStatus>> ended = entry->second.child->try_wait();
  // Erasing invalidates the iterator, which is why every caller looks the name up again
  // afterwards.
  if (!ended || *ended) m_table.erase(entry);
}

void RunningPlugins::wait_until_settled(std::unique_lock<std::mutex>& lock,
                                        const std::string& name) {
  // Starting and Stopping keep the waiter asleep; a missing entry, Running, or a poisoned table
  // ends the wait, and the predicate form absorbs spurious wakeups.
  m_settled.wait(lock, [&] {
    if (m_poisoned) return true;
    auto found = m_table.find(name);
    return found == m_table.end() || found->second.state == PluginState::Running;
  });
}

void RunningPlugins::settle_stopped(const std::string& name) {
  {
    PoisonGuard guard(*this);
    // On a poisoned table the entry stays, but waiters still wake because their predicate accepts
    // poison.
    if (!m_poisoned) m_table.erase(name);
  }
  // Notified after the guard's scope has released the lock, so woken waiters can take it at once.
  m_settled.notify_all();
}

void RunningPlugins::settle_running(const std::string& name) {
  {
    PoisonGuard guard(*this);
    auto found = m_table.find(name);
    if (!m_poisoned && found != m_table.end()) found->second.state = PluginState::Running;
  }
  m_settled.notify_all();
}

Result<PluginState> RunningPlugins::state(const std::string& name) {
  PoisonGuard guard(*this);
  if (m_poisoned) return fail(POISONED_LOCK_TEXT);
  auto found = m_table.find(name);
  if (found == m_table.end()) return PluginState::Stopped;
  forget_if_ended(found);
  found = m_table.find(name);
  return found == m_table.end() ? PluginState::Stopped : found->second.state;
}

Result<std::optional<RunningPlugins::StartReservation>> RunningPlugins::reserve_start(
    const std::string& name, std::uint16_t* running_port) {
  PoisonGuard guard(*this);
  wait_until_settled(guard.lock, name);
  if (m_poisoned) return fail(POISONED_LOCK_TEXT);
  auto found = m_table.find(name);
  if (found != m_table.end()) {
    forget_if_ended(found);
    found = m_table.find(name);
    if (found != m_table.end()) {
      // The port comes from the entry the commit stored, not from the registry.
      if (running_port != nullptr) *running_port = found->second.port;
      return std::optional<StartReservation>{};
    }
  }
  // The count rises even if this start later fails, so a pending `claim_if_not_started_since`
  // still sees that a start came.
  m_table[name] = Entry{PluginState::Starting, std::nullopt};
  ++m_starts[name];
  return std::optional<StartReservation>(StartReservation(*this, name));
}

Result<std::optional<std::uint16_t>> RunningPlugins::running_port(const std::string& name) {
  PoisonGuard guard(*this);
  if (m_poisoned) return fail(POISONED_LOCK_TEXT);
  auto found = m_table.find(name);
  if (found == m_table.end()) return std::optional<std::uint16_t>{};
  forget_if_ended(found);
  found = m_table.find(name);
  if (found == m_table.end() || found->second.state != PluginState::Running) {
    return std::optional<std::uint16_t>{};
  }
  return std::optional<std::uint16_t>(found->second.port);
}

void RunningPlugins::note_unsure_registration(const std::string& name) {
  PoisonGuard guard(*this);
  if (!m_poisoned) m_unsure_registrations.insert(name);
}

Result<RunningPlugins::StopClaim> RunningPlugins::claim_for_stop(const std::string& name) {
  PoisonGuard guard(*this);
  wait_until_settled(guard.lock, name);
  if (m_poisoned) return fail(POISONED_LOCK_TEXT);
  // `operator[]` also creates an entry for a never-started name, so even a stop with no process
  // holds the name Stopping until its claim is dropped.
  Entry& entry = m_table[name];
  std::optional<platform::Child> child = std::move(entry.child);
  entry = Entry{PluginState::Stopping, std::nullopt};
  StopClaim claim(*this, name, std::move(child));
  // `erase` returns 1 only once, so the unsure mark passes to one claim; the next stop gets false.
  claim.registration_unsure = m_unsure_registrations.erase(name) > 0;
  claim.starts_before = m_starts[name];
  return claim;
}

Result<std::optional<RunningPlugins::StopClaim>> RunningPlugins::claim_if_not_started_since(
    const std::string& name, std::uint64_t starts_before) {
  PoisonGuard guard(*this);
  wait_until_settled(guard.lock, name);
  if (m_poisoned) return fail(POISONED_LOCK_TEXT);
  // Only a start makes an entry that outlives its own hold, and every start
  // counts: an entry here means a start came since.
  if (m_starts[name] != starts_before || m_table.count(name) > 0) {
    return std::optional<StopClaim>{};
  }
  m_table[name] = Entry{PluginState::Stopping, std::nullopt};
  StopClaim claim(*this, name, std::nullopt);
  claim.starts_before = starts_before;
  return std::optional<StopClaim>(std::move(claim));
}

RunningPlugins::StartReservation::StartReservation(RunningPlugins& owner, std::string name)
    : m_owner(&owner), m_name(std::move(name)) {}

RunningPlugins::StartReservation::StartReservation(StartReservation&& other) noexcept
    : m_owner(other.m_owner), m_name(std::move(other.m_name)), m_committed(other.m_committed) {
  other.m_owner = nullptr;
}

RunningPlugins::StartReservation::~StartReservation() {
  if (m_owner == nullptr) return;
  // Committed means the name reads Running; otherwise the entry is erased and the name reads
  // Stopped.
  if (m_committed) {
    m_owner->settle_running(m_name);
  } else {
    m_owner->settle_stopped(m_name);
  }
}

Result<void> RunningPlugins::StartReservation::commit(platform::Child child,
                                                    std::uint16_t port) {
  // A second commit fails, as does a commit after one that met a poisoned table and cleared
  // `m_owner`.
  if (m_owner == nullptr || m_committed) return fail("the start was already settled");
  PoisonGuard guard(*m_owner);
  if (m_owner->m_poisoned) {
    // With the owner cleared the destructor settles nothing; waiters still wake because the table
    // is poisoned.
    m_owner = nullptr;
    return fail(POISONED_LOCK_TEXT);
  }
  // The name stays Starting: nobody waiting for it wakes before the drop.
  m_owner->m_table[m_name] = Entry{PluginState::Starting, std::move(child), port};
  m_committed = true;
  return {};
}

std::optional<platform::Child> RunningPlugins::StartReservation::withdraw() {
  if (m_owner == nullptr || !m_committed) return std::nullopt;
  PoisonGuard guard(*m_owner);
  // Cleared before the poison check, so on any path the destructor erases the entry rather than
  // marking it Running.
  m_committed = false;
  if (m_owner->m_poisoned) return std::nullopt;
  auto found = m_owner->m_table.find(m_name);
  if (found == m_owner->m_table.end()) return std::nullopt;
  // The name stays Starting until the reservation is dropped.
  return std::exchange(found->second.child, std::nullopt);
}

RunningPlugins::StopClaim::StopClaim(RunningPlugins& owner, std::string name,
                                     std::optional<platform::Child> child)
    : child(std::move(child)), m_owner(&owner), m_name(std::move(name)) {}

RunningPlugins::StopClaim::StopClaim(StopClaim&& other) noexcept
    : child(std::move(other.child)),
      registration_unsure(other.registration_unsure),
      starts_before(other.starts_before),
      m_owner(other.m_owner),
      m_name(std::move(other.m_name)) {
  other.m_owner = nullptr;
}

RunningPlugins::StopClaim::~StopClaim() {
  // Every claim, with or without a process, erases the entry when dropped, so the name reads
  // Stopped and waiters wake.
  if (m_owner != nullptr) m_owner->settle_stopped(m_name);
}

}  // namespace ruzo::plugins
