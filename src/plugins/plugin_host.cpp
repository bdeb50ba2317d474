/*
 * Records and queries which names hold a child in the table, each under PoisonGuard, refusing with
 * POISONED_LOCK_TEXT once poisoned.
 */
#include "plugins/plugin_host.h"

namespace ruzo::plugins {

Result<void> RunningPlugins::settle(const std::string& name, std::optional<platform::Child> child) {
  {
    PoisonGuard guard(*this);
    if (m_poisoned) {
      // Waiters are woken even here, so none sleeps on a poisoned table.
      m_settled.notify_all();
      return fail(POISONED_LOCK_TEXT);
    }
    if (child) {
      m_table[name] = Entry{std::move(child), false};
    } else {
      m_table.erase(name);
    }
  }
  m_settled.notify_all();
  return {};
}

Result<bool> RunningPlugins::contains(const std::string& name) {
  PoisonGuard guard(*this);
  if (m_poisoned) return fail(POISONED_LOCK_TEXT);
  return m_table.count(name) > 0;
}

}  // namespace ruzo::plugins
