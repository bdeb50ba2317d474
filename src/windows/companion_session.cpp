#include "windows/companion_session.h"

#include <utility>

namespace ruzo::windows {

bool CompanionSession::launched() const {
  return m_launched.load();
}

void CompanionSession::set_launched(bool value) {
  m_launched.store(value);
}

void CompanionSession::set_menu_item(MenuItem item) {
  std::lock_guard lock(m_item_mutex);
  m_menu_item = std::move(item);
}

std::optional<CompanionSession::MenuItem> CompanionSession::menu_item() const {
  std::lock_guard lock(m_item_mutex);
  return m_menu_item;
}

bool is_companion_launched(const CompanionSession* session) {
  return session != nullptr && session->launched();
}

void set_companion_launched(CompanionSession* session, bool value) {
  if (session != nullptr) session->set_launched(value);
}

void update_tray_items(const CompanionSession* session) {
  const bool launched = is_companion_launched(session);
  if (session == nullptr) return;
  // Copy the handle first: the item's mutex is never held across the tray
  // request, which may wait for the event loop.
  std::optional<CompanionSession::MenuItem> item = session->menu_item();
  if (!item) return;
  if (std::shared_ptr<desktop::App> app = item->app.lock()) {
    (void)app->set_tray_item_enabled(item->id, launched);
  }
}

}  // namespace ruzo::windows
