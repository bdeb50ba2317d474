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

// `{"event":` NAME `,"payload":` PAYLOAD `}` or `{"event":` NAME `,"ref":` ID
// `}`, and the comma before it.
constexpr std::size_t kItemFrame = 9 + 1 + 1;
constexpr std::size_t kPayloadKey = 11;
constexpr std::size_t kRefKey = 7 + 20;

void delete_string(gpointer text) {
  delete static_cast<std::string*>(text);
}

}  // namespace

GVariant* batch_arguments(std::string batch) {
  // The variant's storage is the text itself (with the terminating NUL every
  // std::string keeps), owned by the bytes and freed with their last
  // reference: a flood's batch of several megabytes is never copied a second
  // time to become the argument. The payloads were written by the JSON
  // library, so the text is valid UTF-8 without a NUL, as a string variant
  // must be.
  auto* owned = new std::string(std::move(batch));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size() + 1, delete_string, owned);
  GVariant* text = g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, TRUE);
  g_bytes_unref(bytes);
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert_value(&arguments, "batch", text);
  return g_variant_ref_sink(g_variant_dict_end(&arguments));
}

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
  for (auto& [label, w] : m_registry.entries()) {
    if (w->kind != PageKind::Local) continue;
    const char* uri = webkit_web_view_get_uri(w->view);
    if (page_kind_of(uri ? uri : "") != PageKind::Local) continue;
    const std::set<std::string> listened = m_bridge.listened(label);
    auto held_it = m_held.find(label);
    std::vector<PendingEvent>* held = held_it == m_held.end() ? nullptr : &held_it->second;
    if (listened.empty() && held == nullptr) continue;
    const auto due = [&](const PendingEvent& e) {
      return (!e.target || *e.target == label) && listened.contains(e.name);
    };
    // A web process that does not answer would queue every batch in our
    // process, without end, for a page that may never take it.
    if (w->not_answering || !webkit_web_view_get_is_web_process_responsive(w->view)) {
      std::size_t bytes = 0;
      for (const auto& e : events) {
        if (!due(e)) continue;
        if (held == nullptr) held = &m_held[label];
        held->push_back(e);
        bytes += e.payload_json.size();
      }
      m_bridge.payload_budget().hold(bytes);
      continue;
    }
    // What was held for the page goes first, in the order it came.
    std::vector<PendingEvent> earlier;
    if (held != nullptr) {
      earlier = std::move(*held);
      m_held.erase(held_it);
    }
    const auto for_page = [&](auto&& each) {
      for (const auto& e : earlier) each(e);
      for (const auto& e : events) {
        if (due(e)) each(e);
      }
    };
    // Sized once for the whole batch: grown step by step, a batch of
    // several megabytes would be copied at every step.
    std::size_t size = 2;
    for_page([&](const PendingEvent& e) {
      size += kItemFrame + quoted(e.name).size() +
              (e.payload_json.size() > kInlinePayloadLimit ? kRefKey
                                                            : kPayloadKey + e.payload_json.size());
    });
    if (size == 2) continue;
    std::string batch;
    batch.reserve(size);
    batch.push_back('[');
    for_page([&](const PendingEvent& e) {
      if (batch.size() > 1) batch.push_back(',');
      batch.append("{\"event\":").append(quoted(e.name));
      if (e.payload_json.size() > kInlinePayloadLimit) {
        batch.append(",\"ref\":")
            .append(std::to_string(m_bridge.stash_payload(label, e.payload_json)))
            .push_back('}');
      } else {
        batch.append(",\"payload\":").append(e.payload_json).push_back('}');
      }
    });
    batch.push_back(']');
    // The call reads the arguments without taking them: the reference is
    // ours to drop, or every batch's text would stay in memory for good.
    GVariant* arguments = batch_arguments(std::move(batch));
    webkit_web_view_call_async_javascript_function(w->view, event_dispatch_body(), -1, arguments,
                                                   nullptr, nullptr, nullptr, nullptr, nullptr);
    g_variant_unref(arguments);
    release(earlier);
  }
  release(events);
}

void GtkEvents::drop_held(const std::string& label) {
  auto it = m_held.find(label);
  if (it == m_held.end()) return;
  std::vector<PendingEvent> dropped = std::move(it->second);
  m_held.erase(it);
  release(dropped);
}

std::size_t GtkEvents::held_bytes() const {
  std::size_t bytes = 0;
  for (const auto& [label, events] : m_held) {
    for (const PendingEvent& e : events) bytes += e.payload_json.size();
  }
  return bytes;
}

}  // namespace ruzo::desktop
