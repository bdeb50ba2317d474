#include "desktop/gtk/gtk_events.h"

#include <map>
#include <set>

#include "core/json_util.h"
#include "desktop/validation.h"

namespace ruzo::desktop {
namespace {

constexpr std::size_t kInlinePayloadLimit = 64 * 1024;

}  // namespace

GtkEvents::GtkEvents(PostQueue& queue, WindowRegistry& registry, Bridge& bridge)
    : m_queue(queue), m_registry(registry), m_bridge(bridge) {}

bool GtkEvents::waiting() {
  std::lock_guard lock(m_mutex);
  return m_scheduled;
}

Result<void> GtkEvents::emit(std::optional<std::string> target, const std::string& name,
                             const nlohmann::json& payload) {
  if (!is_valid_event_name(name)) return fail(kInvalidEventName);
  PendingEvent event{std::move(target), name, dump_compact(payload)};
  bool schedule = false;
  {
    std::lock_guard lock(m_mutex);
    m_events.push_back(std::move(event));
    schedule = !m_scheduled;
    m_scheduled = true;
  }
  if (schedule && !m_queue.post([this] { flush(); })) {
    std::lock_guard lock(m_mutex);
    m_events.clear();
    m_scheduled = false;
  }
  return {};
}

// All events due for a window go out in one script evaluation. The batch
// is written as text around the payloads serialised at emission.
void GtkEvents::flush() {
  std::vector<PendingEvent> events;
  {
    std::lock_guard lock(m_mutex);
    events.swap(m_events);
    m_scheduled = false;
  }
  std::map<std::string, std::string> quoted_names;
  auto quoted = [&](const std::string& name) -> const std::string& {
    auto it = quoted_names.find(name);
    if (it == quoted_names.end()) {
      it = quoted_names.emplace(name, nlohmann::json(name).dump()).first;
    }
    return it->second;
  };
  for (auto& [label, w] : m_registry.entries()) {
    if (w->kind != PageKind::Local) continue;
    const char* uri = webkit_web_view_get_uri(w->view);
    if (page_kind_of(uri ? uri : "") != PageKind::Local) continue;
    const std::set<std::string> listened = m_bridge.listened(label);
    if (listened.empty()) continue;
    std::string script = "window.__RUZO_DISPATCH__ && window.__RUZO_DISPATCH__([";
    bool any = false;
    for (const auto& e : events) {
      if (e.target && *e.target != label) continue;
      if (!listened.contains(e.name)) continue;
      if (any) script.push_back(',');
      any = true;
      script.append("{\"event\":").append(quoted(e.name));
      if (e.payload_json.size() > kInlinePayloadLimit) {
        script.append(",\"ref\":")
            .append(std::to_string(m_bridge.stash_payload(label, e.payload_json)))
            .push_back('}');
      } else {
        script.append(",\"payload\":").append(e.payload_json).push_back('}');
      }
    }
    if (!any) continue;
    script.append("]);");
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

}  // namespace ruzo::desktop
