#include "desktop/gtk/gtk_schemes.h"

#include <optional>
#include <string>

#include "desktop/assets.h"
#include "desktop/gtk/ipc_body_reader.h"
#include "desktop/gtk/scheme_response.h"
#include "desktop/validation.h"

namespace ruzo::desktop {
namespace {

constexpr std::size_t kMaxLocalAsset = 512 * 1024 * 1024;
constexpr std::size_t kDecompressOnWorkerAbove = 256 * 1024;

SchemeResponse embedded_response(const EmbeddedAsset& asset,
                                 const std::optional<std::string>& range) {
  auto bytes = decompress(asset);
  if (!bytes) return text_response(500, "text/plain", bytes.error(), Reader::Nobody);
  return content_response(std::string(asset.mime), std::move(*bytes), range, Reader::Nobody);
}

// realpath and the read touch the disk: a worker's job.
SchemeResponse local_file_response(const std::string& path, const AssetScope& scope,
                                   const std::optional<std::string>& range) {
  auto local = resolve_local_asset(path, scope);
  if (!local) {
    const int status = local.error() == kAssetForbidden ? 403 : 404;
    return text_response(status, "text/plain", local.error(), Reader::Page);
  }
  auto bytes = read_local_file(local->path, kMaxLocalAsset);
  if (!bytes) return text_response(404, "text/plain", bytes.error(), Reader::Page);
  return content_response(local->mime, std::move(*bytes), range, Reader::Answer);
}

// A job the workers refused (they were shut down, or no thread could be
// started) was dropped with its request, still on this thread: the page
// gets an answer instead of a load that never ends.
SchemeResponse unavailable_response(Reader reader) {
  return text_response(503, "text/plain", "service unavailable", reader);
}

}  // namespace

GtkSchemes::GtkSchemes(const AppConfig& config, WindowRegistry& registry, Bridge& bridge,
                       std::shared_ptr<PostQueue> queue, std::shared_ptr<ThreadExecutor> workers,
                       EventsWaiting events_waiting)
    : m_config(config),
      m_registry(registry),
      m_bridge(bridge),
      m_queue(std::move(queue)),
      m_workers(std::move(workers)),
      m_events_waiting(std::move(events_waiting)),
      m_loop_thread(std::this_thread::get_id()) {}

void GtkSchemes::register_on(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, std::string(kPageScheme).c_str(),
                                         &GtkSchemes::on_page, this, nullptr);
  webkit_web_context_register_uri_scheme(context, std::string(kIpcScheme).c_str(),
                                         &GtkSchemes::on_ipc, this, nullptr);
  webkit_web_context_register_uri_scheme(context, std::string(kAssetScheme).c_str(),
                                         &GtkSchemes::on_asset, this, nullptr);
}

void GtkSchemes::on_page(WebKitURISchemeRequest* request, gpointer p) {
  auto* self = static_cast<GtkSchemes*>(p);
  WindowEntry* w = self->m_registry.find_by_view(webkit_uri_scheme_request_get_web_view(request));
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!w || w->kind != PageKind::Local || page_kind_of(uri ? uri : "") != PageKind::Local) {
    return respond(request, text_response(403, "text/plain", "forbidden", Reader::Nobody));
  }
  const EmbeddedAsset* asset =
      self->m_config.assets.find(webkit_uri_scheme_request_get_path(request));
  if (!asset)
    return respond(request, text_response(404, "text/plain", "not found", Reader::Nobody));
  std::optional<std::string> range = range_of(request);
  if (asset->size <= kDecompressOnWorkerAbove)
    return respond(request, embedded_response(*asset, range));
  const bool posted = self->m_workers->post(
      [queue = self->m_queue, held = HeldRequest(request), asset, range]() mutable {
        held.respond_on_loop(*queue, embedded_response(*asset, range));
      });
  if (!posted) respond(request, unavailable_response(Reader::Nobody));
}

void GtkSchemes::on_asset(WebKitURISchemeRequest* request, gpointer p) {
  auto* self = static_cast<GtkSchemes*>(p);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  WindowEntry* w = self->m_registry.find_by_view(view);
  const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
  if (!w || w->kind != PageKind::Local || page_kind_of(page ? page : "") != PageKind::Local) {
    return respond(request, text_response(403, "text/plain", kAssetForbidden, Reader::Nobody));
  }
  // Requests without this run's key come from no page of ours (an outside
  // frame inside our window): one answer for all of them, whether the
  // file exists or not.
  auto keyed = strip_local_file_key(webkit_uri_scheme_request_get_path(request), local_file_key());
  if (!keyed) {
    return respond(request, text_response(403, "text/plain", kAssetForbidden, Reader::Nobody));
  }
  const bool posted = self->m_workers->post(
      [queue = self->m_queue, held = HeldRequest(request), path = std::string(*keyed),
       scope = self->m_config.asset_scope, range = range_of(request)]() mutable {
        held.respond_on_loop(*queue, local_file_response(path, scope, range));
      });
  if (!posted) respond(request, unavailable_response(Reader::Page));
}

// A call answered on a worker comes back within a fraction of a millisecond
// as a rule. Waking a loop that went to sleep in the meantime costs about as
// much as the call itself, so for a short while after a call went out the
// loop keeps turning instead of sleeping; a call that takes longer lets it
// sleep once the while is over. Each turn gives the processor up to any
// thread waiting for it: the worker this thread just woke is often queued
// on this very processor, and behind a loop that only turned it started
// only once the while was over (a seventh of the queued calls waited the
// whole 0.5 ms when the machine was busy).
void GtkSchemes::stay_awake() {
  m_awake_until = g_get_monotonic_time() + kAwakeMicroseconds;
  if (m_awake_source != 0) return;
  m_awake_source = g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer p) -> gboolean {
        auto* self = static_cast<GtkSchemes*>(p);
        if (self->m_calls_out > 0 && g_get_monotonic_time() < self->m_awake_until) {
          g_thread_yield();
          return G_SOURCE_CONTINUE;
        }
        self->m_awake_source = 0;
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

GtkSchemes::~GtkSchemes() {
  if (m_awake_source != 0) g_source_remove(m_awake_source);
}

void GtkSchemes::on_ipc(WebKitURISchemeRequest* request, gpointer p) {
  auto* self = static_cast<GtkSchemes*>(p);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  WindowEntry* w = self->m_registry.find_by_view(view);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* page = view ? webkit_web_view_get_uri(view) : nullptr;

  IpcCall call;
  call.method = method ? method : "GET";
  if (origin) call.origin = origin;
  call.path = webkit_uri_scheme_request_get_path(request);
  call.label = w ? w->label : "";
  call.window_kind = w ? w->kind : PageKind::Remote;
  call.page_kind = page_kind_of(page ? page : "");

  if (call.method == "OPTIONS" && call.origin && *call.origin == kPageOrigin) {
    return respond(request, text_response(204, "text/plain", "", Reader::Preflight));
  }
  // An outside frame is refused on its headers alone: its body is never
  // read, so it cannot make the program hold many large bodies.
  const bool ours = Bridge::from_our_page(call);
  IpcBodyReader::read(request, std::move(call), ours, [self](HeldRequest held, IpcCall call) {
    // The call counts as out from before the bridge has it: handing it to a
    // worker may let the worker run before this thread goes on.
    ++self->m_calls_out;
    self->stay_awake();
    self->m_bridge.handle(std::move(call), [self, queue = self->m_queue,
                                            loop_thread = self->m_loop_thread,
                                            held = std::move(held)](IpcAnswer answer) mutable {
      // Answers may come from any thread and after the page is gone; the
      // request is finished on the event loop, exactly once. An answer
      // given on the loop (a built-in, a command answered at once) goes out
      // now, without another trip through the loop, unless events emitted
      // before it are still waiting for theirs. The queue stops before the
      // App goes, so it is asked first: `self` is read only on the loop
      // while the queue still runs.
      if (!queue->stopped() && std::this_thread::get_id() == loop_thread &&
          !self->m_events_waiting()) {
        if (self->m_calls_out > 0) --self->m_calls_out;
        return held.respond(answer_response(std::move(answer)));
      }
      held.respond_on_loop(*queue, answer_response(std::move(answer)), [self] {
        if (self->m_calls_out > 0) --self->m_calls_out;
      });
    });
  });
}

}  // namespace ruzo::desktop
