#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "core/result.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/gtk/post_queue.h"
#include "desktop/gtk/window_registry.h"

namespace ruzo::desktop {

// The page dispatcher's arguments for one batch: a vardict, a full
// reference the caller drops, whose `batch` string keeps its bytes in the
// batch's own text, taken over without a copy.
GVariant* batch_arguments(std::string batch);

// Events on their way to our pages. `emit` serialises the payload once, on
// the emitting thread, and schedules one flush; the flush (on the event
// loop) delivers every event due for a window in one call of the page's
// dispatcher, only to our pages that listen, a large payload by reference.
// Queued payloads count in the bridge's payload budget until the flush; a
// producer that must not outrun the pages waits for room before it emits.
// A page whose web process does not answer is handed nothing: its events
// are held for it, counted in the budget too (so a flood slows the
// producer down instead of piling up), and handed on in order once it
// answers again, or dropped when its page goes (a process ended for not
// answering loads its pages anew, and they start afresh).
// `emit` and `waiting`: any thread, never waiting. `flush` and
// `drop_held`: event-loop thread.
class GtkEvents {
 public:
  GtkEvents(PostQueue& queue, WindowRegistry& registry, Bridge& bridge);

  Result<void> emit(std::optional<std::string> target, const std::string& name,
                    const nlohmann::json& payload);

  // Every event for all windows, in order, under one lock and one flush;
  // one with an invalid name is left out.
  void emit_many(std::vector<App::EventItem> events);

  // Events emitted and not delivered yet.
  bool waiting();

  void flush();

  // The page of `label` went: the events held for it go with it.
  void drop_held(const std::string& label);

  // Bytes of the events held for pages that do not answer (tests).
  std::size_t held_bytes() const;

 private:
  // An event on its way to the pages, its payload already serialised.
  struct PendingEvent {
    std::optional<std::string> target;
    std::string name;
    std::string payload_json;
  };

  // Queues the events and schedules a flush unless one is due already.
  void enqueue(std::vector<PendingEvent> events);
  // Gives the payload budget back the bytes of events handed on or dropped.
  void release(const std::vector<PendingEvent>& events);

  PostQueue& m_queue;
  WindowRegistry& m_registry;
  Bridge& m_bridge;
  std::mutex m_mutex;
  std::vector<PendingEvent> m_events;
  bool m_scheduled = false;
  // Events due for pages whose web process does not answer, in order, by
  // label; event-loop thread only.
  std::map<std::string, std::vector<PendingEvent>> m_held;
};

}  // namespace ruzo::desktop
