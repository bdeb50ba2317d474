#include "desktop/gtk/gtk_events.h"

#include <iterator>
#include <map>
#include <set>

#include "core/json_util.h"
#include "desktop/page_script.h"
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
  std::vector<PendingEvent> events;
  events.push_back({std::move(target), name, dump_compact(payload)});
  enqueue(std::move(events));
  return {};
}

void GtkEvents::emit_many(std::vector<App::EventItem> items) {
  std::vector<PendingEvent> events;
  events.reserve(items.size());
  for (App::EventItem& item : items) {
    if (!is_valid_event_name(item.name)) continue;
    events.push_back({std::nullopt, std::move(item.name), std::move(item.payload_json)});
  }
  if (!events.empty()) enqueue(std::move(events));
}

// The queued payloads count in the bridge's payload budget until the flush
// has handed them on (inline, or to the stash, which counts them again).
void GtkEvents::enqueue(std::vector<PendingEvent> events) {
  std::size_t bytes = 0;
  for (const PendingEvent& e : events) bytes += e.payload_json.size();
  m_bridge.payload_budget().hold(bytes);
  bool schedule = false;
  {
    std::lock_guard lock(m_mutex);
    if (m_events.empty()) {
      m_events = std::move(events);
    } else {
      m_events.insert(m_events.end(), std::make_move_iterator(events.begin()),
                      std::make_move_iterator(events.end()));
    }
    schedule = !m_scheduled;
    m_scheduled = true;
  }
  if (schedule && !m_queue.post([this] { flush(); })) {
    std::vector<PendingEvent> dropped;
    {
      std::lock_guard lock(m_mutex);
      dropped.swap(m_events);
      m_scheduled = false;
    }
    release(dropped);
  }
}

void GtkEvents::release(const std::vector<PendingEvent>& events) {
  std::size_t bytes = 0;
  for (const PendingEvent& e : events) bytes += e.payload_json.size();
  m_bridge.payload_budget().release(bytes);
}

// All events due for a window go out in one call of a fixed function, the
// batch its one argument: the JSON text of the array, written around the
// payloads serialised at emission and parsed once by the page. The function
// text never changes, so the page compiles it once however many batches
// come; a new script per batch would be compiled, and kept, every time.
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
  std::string batch;
  for (auto& [label, w] : m_registry.entries()) {
    if (w->kind != PageKind::Local) continue;
    const char* uri = webkit_web_view_get_uri(w->view);
    if (page_kind_of(uri ? uri : "") != PageKind::Local) continue;
    const std::set<std::string> listened = m_bridge.listened(label);
    if (listened.empty()) continue;
    batch.assign(1, '[');
    for (const auto& e : events) {
      if (e.target && *e.target != label) continue;
      if (!listened.contains(e.name)) continue;
      if (batch.size() > 1) batch.push_back(',');
      batch.append("{\"event\":").append(quoted(e.name));
      if (e.payload_json.size() > kInlinePayloadLimit) {
        batch.append(",\"ref\":")
            .append(std::to_string(m_bridge.stash_payload(label, e.payload_json)))
            .push_back('}');
      } else {
        batch.append(",\"payload\":").append(e.payload_json).push_back('}');
      }
    }
    if (batch.size() == 1) continue;
    batch.push_back(']');
    // The payloads were written by the JSON library, so the text is valid
    // UTF-8 as a GVariant string must be. The call reads the arguments
    // without taking them: the floating reference is ours to sink and drop,
    // or every batch's text would stay in memory for good.
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert_value(&arguments, "batch", g_variant_new_string(batch.c_str()));
    GVariant* held = g_variant_ref_sink(g_variant_dict_end(&arguments));
    webkit_web_view_call_async_javascript_function(w->view, event_dispatch_body(), -1, held,
                                                   nullptr, nullptr, nullptr, nullptr, nullptr);
    g_variant_unref(held);
  }
  release(events);
}

}  // namespace ruzo::desktop
