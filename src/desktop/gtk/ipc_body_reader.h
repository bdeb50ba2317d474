#pragma once

#include <webkit2/webkit2.h>

#include <functional>

#include "desktop/bridge.h"
#include "desktop/gtk/gobject_ptr.h"
#include "desktop/gtk/scheme_response.h"

namespace ruzo::desktop {

// Reads the body of one IPC request into its call, then hands both on. The
// body is in memory already, so what can be read without waiting is taken
// at once; it goes asynchronous only when the stream would block. A body
// over the limit answers 413, a read error 400. Event-loop thread only.
class IpcBodyReader {
 public:
  using Done = std::function<void(HeldRequest request, IpcCall call)>;

  // Reads the body of `request` (none when `read_body` is false: the call
  // goes on as it is) and calls `done`, or answers the request itself on
  // failure.
  static void read(WebKitURISchemeRequest* request, IpcCall call, bool read_body, Done done);

 private:
  IpcBodyReader(WebKitURISchemeRequest* request, IpcCall call, Done done);

  void read_now();
  void read_more();
  void fail_body(int status, const std::string& text);
  void finish();
  static void on_bytes(GObject* source, GAsyncResult* result, gpointer p);

  HeldRequest m_request;
  GObjectPtr<GInputStream> m_stream;
  IpcCall m_call;
  Done m_done;
};

}  // namespace ruzo::desktop
