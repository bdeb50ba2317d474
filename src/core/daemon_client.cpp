/*
 * Sends one request to the agent daemon on the loopback address and turns each outcome into either
 * the body or a failure text. daemon_request checks the port and path, builds the httplib request
 * and hands it to local_http_send with a 200..299 status test and the body limit. It then sorts
 * the answer into no answer, a status outside 2xx, or an incomplete body. The _json wrappers parse
 * the body, the _text wrappers only check it, and the public overloads differ only in method, body
 * and options.
 */
#include "core/daemon_client.h"

#include <httplib.h>

#include "core/env.h"
#include "core/http_error.h"
#include "core/local_http.h"

namespace ruzo {
namespace {

enum class Method { Get, Post };

// The request target as a URL parser would write it: bytes that may not
// appear in a request line are percent-encoded; control characters, which
// could split the request, make the address invalid.
std::optional<std::string> wire_path(std::string_view path) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  // An empty path or one without a leading slash is refused, so the URL always joins host, port
  // and path directly.
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return std::nullopt;
    // '%', '?' and '#' pass unchanged, so escapes and a query already in the caller's path reach
    // the daemon as written.
    if (b >= 0x80 || b == ' ' || b == '"' || b == '<' || b == '>' || b == '`' || b == '{' ||
        b == '}') {
      out += '%';
      // The high nibble comes first; a space (0x20) becomes "%20", and the UTF-8 bytes 0xC3 0xA9
      // become "%C3%A9".
      out += HEX[b >> 4];
      out += HEX[b & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

// The body of a 2xx answer, not yet parsed.
Result<std::string> daemon_request(Method method, std::string_view path, const json* body,
                                   const DaemonRequestOptions& options) {
  // The option's port overrides the variable; the text goes into the URL before it is checked, so
  // the error message shows the bad value as it was given.
  const std::string port_text = options.port ? *options.port : daemon_port();
  const std::string url = "http://127.0.0.1:" + port_text + std::string(path);
  const std::string unavailable = DAEMON_UNAVAILABLE_PREFIX;
  const std::string sending = "error sending request for url (" + url + ")";

  auto port = url_port(port_text);
  // Both checks run before any connection is made, and their failures still carry the unavailable
  // prefix that callers test for.
  if (!port) return fail(unavailable + "builder error: invalid port in url (" + url + ")");
  auto target = wire_path(path);
  if (!target) return fail(unavailable + "builder error: invalid path in url (" + url + ")");

  httplib::Request request;
  request.method = method == Method::Post ? "POST" : "GET";
  request.path = *target;
  request.set_header("Accept", "application/json");
  if (body != nullptr) {
    request.body = dump_compact(*body);
    request.set_header("Content-Type", "application/json");
  }

  LocalHttpAnswer answer = local_http_send(
      *port, std::move(request), options.timeout,
      [](int status) { return status >= 200 && status <= 299; }, options.max_body_bytes);
  if (answer.exception) return fail(unavailable + sending + ": " + *answer.exception);
  const int status = answer.status;
  const bool timed_out = answer.timed_out;
  const httplib::Error error = answer.error;

  // A negative status means no answer at all; a timeout is reported before whatever httplib error
  // was recorded.
  if (status < 0) {
    std::string cause = timed_out ? "operation timed out" : describe_http_error(error);
    return fail(unavailable + sending + ": " + cause);
  }
  if (status < 200 || status > 299) {
    // The error names the caller's raw path, not the encoded target; the POST text leaves out the
    // method and the GET text includes it.
    const char* prefix = method == Method::Post ? "Daemon HTTP " : "Daemon HTTP GET ";
    return fail(prefix + std::string(path) + " " + http_status_text(status));
  }
  if (!answer.complete) {
    // The causes are tested in this order: timeout, size limit, compression, then a closed
    // connection. With the default limit, the text reads "body larger than 67108864 bytes".
    std::string cause =
        timed_out   ? "operation timed out"
        : answer.too_large ? "body larger than " + std::to_string(options.max_body_bytes) + " bytes"
        : error == httplib::Error::Compression ? describe_http_error(error)
                                               : "connection closed while reading the body";
    return fail("error decoding response body: " + cause);
  }
  return std::move(answer.body);
}

// The answer parsed (keys in byte order).
Result<json> daemon_request_json(Method method, std::string_view path, const json* body,
                                 const DaemonRequestOptions& options) {
  auto text = daemon_request(method, path, body, options);
  if (!text) return fail(std::move(text.error()));
  auto parsed = parse_json(*text);
  // A 2xx body that is not valid JSON gets the same prefix as a body that could not be read.
  if (!parsed) return fail("error decoding response body: " + parsed.error());
  return parsed;
}

// The answer checked as one JSON value and kept as the daemon wrote it:
// building a document of it (let alone an order-keeping one, whose inserts
// look keys up one by one) and writing it out again would cost far more time
// and memory than the answer's size.
Result<JsonText> daemon_request_text(Method method, std::string_view path, const json* body,
                                     const DaemonRequestOptions& options) {
  auto text = daemon_request(method, path, body, options);
  if (!text) return fail(std::move(text.error()));
  // The body string is handed to check by move, so it is not copied.
  auto checked = JsonText::check(std::move(*text));
  if (!checked) return fail("error decoding response body: " + checked.error());
  return checked;
}

}  // namespace

std::string daemon_port() {
  // The value is not checked here; an empty or non-numeric variable only fails later, at url_port
  // in daemon_request, as a builder error.
  return env_text("ZOVA_AGENT_DAEMON_PORT").value_or(DEFAULT_DAEMON_PORT);
}

Result<json> daemon_post_json(std::string_view path, const json& body) {
  return daemon_request_json(Method::Post, path, &body, DaemonRequestOptions{});
}

Result<json> daemon_get_json(std::string_view path, uint64_t timeout_secs) {
  DaemonRequestOptions options;
  // Only the timeout changes; the port still comes from the environment, and the body limit stays
  // at 64 MiB.
  options.timeout = std::chrono::seconds(timeout_secs);
  return daemon_request_json(Method::Get, path, nullptr, options);
}

Result<json> daemon_post_json(std::string_view path, const json& body,
                              const DaemonRequestOptions& options) {
  return daemon_request_json(Method::Post, path, &body, options);
}

Result<json> daemon_get_json(std::string_view path, const DaemonRequestOptions& options) {
  return daemon_request_json(Method::Get, path, nullptr, options);
}

Result<JsonText> daemon_post_text(std::string_view path, const json& body,
                                  const DaemonRequestOptions& options) {
  return daemon_request_text(Method::Post, path, &body, options);
}

Result<JsonText> daemon_get_text(std::string_view path, uint64_t timeout_secs) {
  DaemonRequestOptions options;
  options.timeout = std::chrono::seconds(timeout_secs);
  return daemon_request_text(Method::Get, path, nullptr, options);
}

Result<JsonText> daemon_get_text(std::string_view path, const DaemonRequestOptions& options) {
  return daemon_request_text(Method::Get, path, nullptr, options);
}

std::string http_status_text(int status) {
  const char* reason = http_reason_phrase(status);
  // A null phrase falls back to a placeholder, so 599 gives "599 <unknown status code>".
  return std::to_string(status) + " " + (reason != nullptr ? reason : "<unknown status code>");
}

std::string describe_http_error(httplib::Error err) {
  switch (err) {
    case httplib::Error::Connection:
      return "connection refused or unreachable";
    // A connect timeout gives the same text as the overall deadline, so callers cannot tell the
    // two apart.
    case httplib::Error::ConnectionTimeout:
      return "operation timed out";
    case httplib::Error::Read:
      return "connection closed before an answer";
    case httplib::Error::Write:
      return "connection closed while sending";
    case httplib::Error::Canceled:
      return "request canceled";
    case httplib::Error::Compression:
      return "invalid compressed body";
    case httplib::Error::BindIPAddress:
      return "cannot bind local address";
    default:
      return "unknown failure";
  }
}

}  // namespace ruzo
