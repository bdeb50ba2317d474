/*
 * Builds SchemeResponse values on any thread and writes them to WebKit scheme requests on the
 * loop. `text_response` and `answer_response` wrap plain bodies, and `content_response` applies at
 * most one Range header. `respond` turns the value into a WebKitURISchemeResponse, with headers
 * chosen by its Reader. HeldRequest keeps its own reference to a request so it can be answered
 * later, either directly or by posting to a PostQueue.
 */
#include "desktop/gtk/scheme_response.h"

#include <utility>

#include "core/http_status.h"
#include "desktop/assets.h"
#include "desktop/validation.h"

namespace ruzo::desktop {

SchemeResponse text_response(int status, std::string content_type, std::string body,
                             Reader reader) {
  SchemeResponse response;
  response.status = status;
  response.content_type = std::move(content_type);
  response.body = std::move(body);
  response.reader = reader;
  return response;
}

SchemeResponse answer_response(IpcAnswer answer) {
  // Only a successful answer gets the leaner Answer headers; any other status is sent as Page,
  // with no-store.
  const Reader reader = answer.status == 200 ? Reader::Answer : Reader::Page;
  return text_response(answer.status, std::move(answer.content_type), std::move(answer.body),
                       reader);
}

SchemeResponse content_response(std::string mime, std::string body,
                                const std::optional<std::string>& range_header, Reader reader) {
  std::optional<ByteRange> range;
  // parse_range is given the body size so it can judge whether the range is satisfiable. With no
  // header, the whole body goes out with status 200, still announcing byte ranges.
  if (range_header) range = parse_range(*range_header, body.size());
  SchemeResponse response;
  response.content_type = std::move(mime);
  response.reader = reader;
  response.ranges = true;
  std::size_t total = body.size();
  if (range && !range->satisfiable) {
    response.status = 416;
    response.content_range = "bytes */" + std::to_string(total);
    body.clear();
  } else if (range) {
    response.status = 206;
    response.content_range = "bytes " + std::to_string(range->start) + "-" +
                             std::to_string(range->end) + "/" + std::to_string(total);
    // The end is inclusive: for a 1000-byte body and range 100-199, Content-Range is `bytes
    // 100-199/1000` and 100 bytes are sent.
    body = body.substr(range->start, range->end - range->start + 1);
  }
  response.body = std::move(body);
  return response;
}

void respond(WebKitURISchemeRequest* request, SchemeResponse response) {
  // The body moves into a heap string that the GBytes owns and frees through its free func, so the
  // bytes are not copied again.
  auto* owned = new std::string(std::move(response.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
  auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);  // the stream holds it now
  auto answer = GObjectPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), size));
  if (response.status != 200) {  // 200 is the default
    // A status with no known reason phrase is sent with the phrase Error.
    const char* reason = http_reason_phrase(response.status);
    webkit_uri_scheme_response_set_status(answer.get(), static_cast<guint>(response.status),
                                          reason != nullptr ? reason : "Error");
  }
  webkit_uri_scheme_response_set_content_type(answer.get(), response.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (response.ranges) soup_message_headers_append(headers, "Accept-Ranges", "bytes");
  if (!response.content_range.empty())
    soup_message_headers_append(headers, "Content-Range", response.content_range.c_str());
  // Nobody gets no CORS header; every other reader is allowed the page origin.
  if (response.reader != Reader::Nobody) {
    soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                                std::string(kPageOrigin).c_str());
  }
  if (response.reader == Reader::Page || response.reader == Reader::Preflight) {
    soup_message_headers_append(headers, "Cache-Control", "no-store");
  }
  if (response.reader == Reader::Preflight) {
    soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST");
    soup_message_headers_append(headers, "Access-Control-Allow-Headers", "Content-Type");
  }
  webkit_uri_scheme_response_set_http_headers(answer.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

std::optional<std::string> range_of(WebKitURISchemeRequest* request) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* range = headers ? soup_message_headers_get_one(headers, "Range") : nullptr;
  if (!range) return std::nullopt;
  return std::string(range);
}

void HeldRequest::respond(SchemeResponse response) {
  // An already answered request is ignored, so each held request is finished at most once.
  if (!m_request) return;
  desktop::respond(m_request.get(), std::move(response));
  // Dropping the reference here is what makes a later respond a no-op.
  m_request.reset();
}

void HeldRequest::respond_on_loop(PostQueue& queue, SchemeResponse response,
                                  std::function<void()> then) {
  // A refused post drops the callable, and with it this request's reference.
  (void)queue.post([held = std::move(*this), response = std::move(response),
                    then = std::move(then)]() mutable {
    held.respond(std::move(response));
    if (then) then();
  });
}

}  // namespace ruzo::desktop
