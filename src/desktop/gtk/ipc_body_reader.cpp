/*
 * Reads a WebKit scheme request's HTTP body into an IpcCall, then hands the request and call to a
 * Done callback. `read` heap-allocates a reader that deletes itself, either through `finish` at
 * end of stream or when there is no body, or through `fail_body` after answering 400 or 413.
 * `read_now` drains a pollable stream synchronously in 16 KiB chunks. When the stream would block
 * or cannot poll, it switches to `read_more` and `on_bytes`, which chain asynchronous 64 KiB reads
 * until end of stream.
 */
#include "desktop/gtk/ipc_body_reader.h"

namespace ruzo::desktop {
namespace {

// Cap on the accumulated body. It is checked after each append, so the body can pass it by up to
// one chunk before 413 is sent.
constexpr std::size_t kMaxIpcBody = 64 * 1024 * 1024;

}  // namespace

IpcBodyReader::IpcBodyReader(WebKitURISchemeRequest* request, IpcCall call, Done done)
    : m_request(request),
      m_stream(GObjectPtr<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request))),
      m_call(std::move(call)),
      m_done(std::move(done)) {}

void IpcBodyReader::read(WebKitURISchemeRequest* request, IpcCall call, bool read_body, Done done) {
  // Owned by itself until it finishes or fails.
  auto* reader = new IpcBodyReader(request, std::move(call), std::move(done));
  // A missing stream or `read_body` false goes straight to `done` with the call as given.
  if (!reader->m_stream || !read_body) return reader->finish();
  reader->read_now();
}

void IpcBodyReader::read_now() {
  auto* stream = m_stream.get();
  if (!G_IS_POLLABLE_INPUT_STREAM(stream) ||
      !g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(stream))) {
    return read_more();
  }
  char buffer[16 * 1024];
  while (true) {
    GError* error = nullptr;
    const gssize n = g_pollable_input_stream_read_nonblocking(
        G_POLLABLE_INPUT_STREAM(stream), buffer, sizeof buffer, nullptr, &error);
    // A zero-byte read is end of stream, so the whole body is now in m_call.body.
    if (n == 0) return finish();
    if (n < 0) {
      const bool would_block = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
      std::string text = error ? error->message : "cannot read the request body";
      if (error) g_error_free(error);
      // WOULD_BLOCK is not a failure: the rest is read asynchronously, and the bytes already
      // appended are kept.
      if (would_block) return read_more();
      return fail_body(400, text);
    }
    m_call.body.append(buffer, static_cast<std::size_t>(n));
    if (m_call.body.size() > kMaxIpcBody) return fail_body(413, "request body too large");
  }
}

void IpcBodyReader::read_more() {
  g_input_stream_read_bytes_async(m_stream.get(), 64 * 1024, G_PRIORITY_DEFAULT, nullptr,
                                  &IpcBodyReader::on_bytes, this);
}

void IpcBodyReader::on_bytes(GObject* source, GAsyncResult* result, gpointer p) {
  auto* self = static_cast<IpcBodyReader*>(p);
  GError* error = nullptr;
  GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
  if (!bytes) {
    std::string text = error ? error->message : "cannot read the request body";
    if (error) g_error_free(error);
    return self->fail_body(400, text);
  }
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // An empty GBytes from the async read marks end of stream, the same as a zero-byte read in
  // read_now.
  if (size == 0) {
    g_bytes_unref(bytes);
    return self->finish();
  }
  self->m_call.body.append(data, size);
  g_bytes_unref(bytes);
  if (self->m_call.body.size() > kMaxIpcBody) return self->fail_body(413, "request body too large");
  self->read_more();
}

void IpcBodyReader::fail_body(int status, const std::string& text) {
  m_request.respond(text_response(status, "text/plain; charset=utf-8", text, Reader::Page));
  delete this;
}

void IpcBodyReader::finish() {
  HeldRequest request = std::move(m_request);
  IpcCall call = std::move(m_call);
  Done done = std::move(m_done);
  // The fields are moved to locals before `delete this`, so `done` runs without touching the freed
  // reader.
  delete this;
  done(std::move(request), std::move(call));
}

}  // namespace ruzo::desktop
