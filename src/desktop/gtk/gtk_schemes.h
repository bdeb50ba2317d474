#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <thread>

#include "core/executor.h"
#include "desktop/app_config.h"
#include "desktop/bridge.h"
#include "desktop/gtk/post_queue.h"
#include "desktop/gtk/window_registry.h"

namespace ruzo::desktop {

// Our three schemes: the page scheme (the embedded web UI, decompressed on
// a worker when large), the asset scheme (local files in the asset scope,
// read on a worker) and the IPC scheme (commands, through the bridge). The
// window of a request is its web view's, never the page's say. Handlers
// run on the event-loop thread; the work they give away runs on the
// program's workers and every request is answered on the loop, once.
class GtkSchemes {
 public:
  // Whether events emitted before now still wait for delivery. Any thread.
  using EventsWaiting = std::function<bool()>;

  GtkSchemes(const AppConfig& config, WindowRegistry& registry, Bridge& bridge,
             std::shared_ptr<PostQueue> queue, std::shared_ptr<ThreadExecutor> workers,
             EventsWaiting events_waiting);

  ~GtkSchemes();
  GtkSchemes(const GtkSchemes&) = delete;
  GtkSchemes& operator=(const GtkSchemes&) = delete;

  void register_on(WebKitWebContext* context);

 private:
  static void on_page(WebKitURISchemeRequest* request, gpointer p);
  static void on_asset(WebKitURISchemeRequest* request, gpointer p);
  static void on_ipc(WebKitURISchemeRequest* request, gpointer p);
  // Event-loop thread. Keeps the loop from sleeping for a moment while
  // calls are out on workers.
  void stay_awake();

  static constexpr gint64 kAwakeMicroseconds = 500;

  const AppConfig& m_config;
  WindowRegistry& m_registry;
  Bridge& m_bridge;
  std::shared_ptr<PostQueue> m_queue;
  std::shared_ptr<ThreadExecutor> m_workers;
  EventsWaiting m_events_waiting;
  std::thread::id m_loop_thread;
  // Event-loop thread only: calls out on workers, and the source keeping
  // the loop awake for them until m_awake_until.
  int m_calls_out = 0;
  guint m_awake_source = 0;
  gint64 m_awake_until = 0;
};

}  // namespace ruzo::desktop
