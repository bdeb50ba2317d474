/*
 * Keeps the program's windows in a map keyed by label, owning each WindowEntry. Lookups by web
 * view and the search for a local view scan the map in label order.
 */
#include "desktop/gtk/window_registry.h"

namespace ruzo::desktop {

WindowEntry* WindowRegistry::find(const std::string& label) {
  auto it = m_windows.find(label);
  return it == m_windows.end() ? nullptr : it->second.get();
}

WindowEntry* WindowRegistry::find_by_view(WebKitWebView* view) {
  if (!view) return nullptr;
  for (auto& [label, w] : m_windows) {
    // Views are compared by pointer, so a view not in any entry gives null.
    if (w->view == view) return w.get();
  }
  return nullptr;
}

WebKitWebView* WindowRegistry::any_local_view() {
  for (auto& [label, w] : m_windows) {
    if (w->kind == PageKind::Local && w->view) return w->view;
  }
  return nullptr;
}

std::vector<std::string> WindowRegistry::labels() const {
  std::vector<std::string> out;
  for (const auto& [label, w] : m_windows) out.push_back(label);
  return out;
}

WindowEntry& WindowRegistry::add(std::unique_ptr<WindowEntry> entry) {
  std::string label = entry->label;
  // emplace does not replace: when the label already exists, the new entry is dropped and the
  // existing one is returned.
  return *m_windows.emplace(std::move(label), std::move(entry)).first->second;
}

bool WindowRegistry::remove(const std::string& label, GtkWidget* window) {
  auto it = m_windows.find(label);
  // The window check stops a close from an earlier window with the same label from erasing the
  // entry that replaced it.
  if (it == m_windows.end() || it->second->window != window) return false;
  m_windows.erase(it);
  return true;
}

}  // namespace ruzo::desktop
