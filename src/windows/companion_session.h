#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/app.h"

namespace ruzo::windows {

// Id of the tray item that opens the companion; enabled exactly while the
// session is launched.
inline constexpr const char* SHOW_COMPANION_ITEM = "show_companion";

// Whether the first-run setup has handed the user over to the companion
// window (`launched`, false at every start, never stored), and the tray
// item that follows it. One instance for the whole run, shared by the
// event-loop thread (tray, close policy, window commands) and the workers
// that finish the setup. The flag is atomic (the GTK thread reads it
// directly); the item handle has its own mutex, released before the item
// is changed.
class CompanionSession {
 public:
  // A handle of the tray item: the application that owns the tray and the
  // item's id. The application is held weakly: the item goes with it.
  struct MenuItem {
    std::weak_ptr<desktop::App> app;
    std::string id;
  };

  // Any thread.
  bool launched() const;
  // Any thread.
  void set_launched(bool value);

  // Stores the handle of the `show_companion` item, dropping any earlier
  // one. Any thread.
  void set_menu_item(MenuItem item);
  // A copy of the stored handle. Any thread.
  std::optional<MenuItem> menu_item() const;

 private:
  std::atomic<bool> m_launched{false};
  mutable std::mutex m_item_mutex;
  std::optional<MenuItem> m_menu_item;
};

// The session may be missing (never registered): readers then see false
// and writers do nothing.

// Any thread.
bool is_companion_launched(const CompanionSession* session);
// Any thread.
void set_companion_launched(CompanionSession* session, bool value);
// Sets the enabled state of the `show_companion` item from `launched`; a
// failure is ignored. Any thread (the tray request marshals itself).
void update_tray_items(const CompanionSession* session);

}  // namespace ruzo::windows
