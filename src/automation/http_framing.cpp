#include "automation/http_framing.h"

#include <sys/socket.h>

#include <cerrno>

#include "core/http_status.h"
#include "core/json_util.h"
#include "core/text.h"

namespace ruzo::automation {
namespace {

// HTTP's optional white space around a header value.
std::string_view trim_http_space(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A Content-Length value is 1 to 19 decimal digits and nothing else. Another
// reader of the same bytes may take a sign, a longer run of digits (wrapping
// past 2^64) or a list in a way of its own and so find another body; none of
// them is a length here. Nineteen digits always fit in 64 bits.
std::optional<uint64_t> length_value(std::string_view value) {
  if (value.empty() || value.size() > 19) return std::nullopt;
  uint64_t length = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + static_cast<uint64_t>(c - '0');
  }
  return length;
}

void note_length(RequestHead& head, std::string_view value) {
  const std::optional<uint64_t> length = length_value(value);
  if (!length || (head.length && *length != *head.length)) {
    head.length_read = false;
    return;
  }
  head.length = *length;
}

// The methods whose requests carry a body: without a length, the body would
// be whatever came with the head, which depends on how the bytes were cut.
bool sends_a_body(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

std::string error_body(std::string_view text) {
  return "{\"ok\":false,\"error\":" + json_escape(text) + "}";
}

BridgeAnswer bad_request_answer() {
  return {400, error_body("bad request")};
}

BridgeAnswer length_required_answer() {
  return {411, error_body("length required")};
}

BridgeAnswer request_timeout_answer() {
  return {408, error_body("request timeout")};
}

std::string_view head_of(std::string_view received) {
  const size_t blank_line = received.find("\r\n\r\n");
  return blank_line == std::string_view::npos ? received : received.substr(0, blank_line + 4);
}

// Another reader of the same bytes may end a line at a bare LF or a bare CR,
// join a folded line to the header above it, or take "Content-Length :" for
// a length, and so see an Origin, a Host or a length where we saw none (or
// the reverse): such a head is no request.
std::optional<RequestHead> parse_head(std::string_view head) {
  RequestHead parsed;
  size_t start = 0;
  bool first = true;
  while (start < head.size()) {
    const size_t end = head.find('\n', start);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = head.substr(start);
      start = head.size();
    } else {
      if (end == start || head[end - 1] != '\r') return std::nullopt;
      line = head.substr(start, end - 1 - start);
      start = end + 1;
    }
    if (line.find('\r') != std::string_view::npos) return std::nullopt;
    if (first) {
      first = false;
      const size_t method_end = line.find(' ');
      if (method_end == std::string_view::npos) continue;
      parsed.method = std::string(line.substr(0, method_end));
      std::string_view target = line.substr(method_end + 1);
      target = target.substr(0, target.find(' '));
      parsed.path = std::string(target.substr(0, target.find('?')));
      continue;
    }
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') return std::nullopt;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    if (!name.empty() && (name.back() == ' ' || name.back() == '\t')) return std::nullopt;
    parsed.headers.emplace_back(to_lower_ascii(name),
                                std::string(trim_http_space(line.substr(colon + 1))));
    const std::string& lower = parsed.headers.back().first;
    if (lower == "content-length") note_length(parsed, parsed.headers.back().second);
    if (lower == "transfer-encoding") parsed.transfer_coded = true;
  }
  return parsed;
}

std::optional<uint64_t> declared_content_length(std::string_view head_bytes) {
  const std::optional<RequestHead> head = parse_head(head_of(head_bytes));
  if (!head || !head->length_read) return std::nullopt;
  return head->length.value_or(0);
}

std::optional<BridgeAnswer> body_framing_answer(const RequestHead& head) {
  if (!head.length_read) return bad_request_answer();
  if (head.transfer_coded) return length_required_answer();
  if (!head.length && sends_a_body(head.method)) return length_required_answer();
  return std::nullopt;
}

BodyProgress body_progress(const RequestHead& head, size_t received_after_head) {
  const uint64_t declared = head.length.value_or(0);
  if (received_after_head < declared) return BodyProgress::Short;
  if (received_after_head == declared) return BodyProgress::Whole;
  return BodyProgress::PastTheEnd;
}

BridgeAnswer past_the_body_answer(const RequestHead& head) {
  return head.length ? bad_request_answer() : length_required_answer();
}

Result<void> write_http_response(int fd, uint16_t status, std::string_view content_type,
                                 std::string_view body) {
  const std::string head = "HTTP/1.1 " + std::to_string(status) + " " + http_reason_phrase(status) +
                           "\r\nContent-Type: " + std::string(content_type) +
                           "\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n";
  for (std::string_view part : {std::string_view(head), body}) {
    while (!part.empty()) {
      const ssize_t sent = ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        return fail(os_error_text(errno));
      }
      part.remove_prefix(static_cast<size_t>(sent));
    }
  }
  return {};
}

}  // namespace ruzo::automation
