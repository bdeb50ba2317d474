#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/bridge.h"
#include "desktop/gtk/gobject_ptr.h"
#include "desktop/gtk/post_queue.h"

namespace ruzo::desktop {

// Who may read a response, and what it carries for that.
enum class Reader {
  // Not our pages' scripts: no CORS headers.
  Nobody,
  // Our pages: their origin allowed, never cached.
  Page,
  // Our pages reading content or a command's successful answer: only what
  // their fetch needs (a POST answer is never cached), since every call
  // pays for each header twice, once written and once parsed.
  Answer,
  // A CORS preflight from our pages.
  Preflight,
};

// One answer of the schemes, built anywhere and written on the loop.
struct SchemeResponse {
  int status = 200;
  std::string content_type = "text/plain";
  std::string body;
  Reader reader = Reader::Nobody;
  // A file's bytes: ranges are announced, and the one served is named.
  bool ranges = false;
  std::string content_range;
};

SchemeResponse text_response(int status, std::string content_type, std::string body, Reader reader);
SchemeResponse answer_response(IpcAnswer answer);
// A file's bytes for the page or asset scheme: whole, or the one range a
// media element asks for (it seeks and loops through ranges).
SchemeResponse content_response(std::string mime, std::string body,
                                const std::optional<std::string>& range_header, Reader reader);

// Finishes `request` with `response`. Event-loop thread only.
void respond(WebKitURISchemeRequest* request, SchemeResponse response);

// The request's Range header, when it sends one. Event-loop thread only.
std::optional<std::string> range_of(WebKitURISchemeRequest* request);

// A scheme request answered later, after work on another thread: it holds
// its own reference until it is answered on the event loop, and a request
// dropped unanswered (the loop has stopped) is only released.
// `respond`: event-loop thread; `respond_on_loop`: any thread.
class HeldRequest {
 public:
  explicit HeldRequest(WebKitURISchemeRequest* request)
      : m_request(GObjectPtr<WebKitURISchemeRequest>::share(request)) {}

  void respond(SchemeResponse response);
  // Queues the answer onto the loop, where `then` runs once it has gone
  // out; dropped with the request (and `then` not run) when the queue has
  // stopped.
  void respond_on_loop(PostQueue& queue, SchemeResponse response,
                       std::function<void()> then = {});

 private:
  GObjectPtr<WebKitURISchemeRequest> m_request;
};

}  // namespace ruzo::desktop
