/*
 * Serves the dual-machine commands: it saves capture and actuator settings, then starts, stops,
 * queries or tests capture and actuator through the agent daemon, and it opens the capture preview
 * window. Testing a capture device goes to the daemon over a local HTTP client of its own. On
 * success that call returns the frame as a base64 data URL. On a non-2xx status it decodes the
 * error body into text, using the BOM or the Content-Type charset, mapped through a WHATWG label
 * table onto iconv.
 */
#include "automation/dual_machine.h"

#include <httplib.h>
#include <iconv.h>

#include <array>
#include <cerrno>

#include "core/config_store.h"
#include "core/daemon_client.h"
#include "core/http_error.h"
#include "core/local_http.h"
#include "core/text.h"
#include "desktop/app.h"

namespace ruzo::automation {
namespace {

using nlohmann::json;

// The frame body is base64-encoded unchanged after this prefix; its bytes are not checked.
constexpr const char* FRAME_PREFIX = "data:image/png;base64,";
// The read cap passed to local_http_send; a longer frame ends with too_large set and complete
// false.
constexpr size_t MAX_FRAME_BYTES = 64u * 1024u * 1024u;
// Only this much of an error reply is decoded into the failure message.
constexpr size_t MAX_ERROR_BODY_BYTES = 1024u * 1024u;

// WHATWG encoding labels (lower case) and the decoder that serves each.
struct Label {
  std::string_view label;
  std::string_view decoder;  // an iconv name, or "utf-8", "utf-16le", "utf-16be", "replacement"
};

// Matched linearly and exactly against the trimmed, lower-cased charset value. A label not listed
// falls back to UTF-8 in decoder_for. Many aliases share one decoder name.
constexpr std::array LABELS = {
    Label{"unicode-1-1-utf-8", "utf-8"}, Label{"unicode11utf8", "utf-8"},
    Label{"unicode20utf8", "utf-8"}, Label{"utf-8", "utf-8"}, Label{"utf8", "utf-8"},
    Label{"x-unicode20utf8", "utf-8"},
    Label{"csunicode", "utf-16le"}, Label{"iso-10646-ucs-2", "utf-16le"},
    Label{"ucs-2", "utf-16le"}, Label{"unicode", "utf-16le"}, Label{"unicodefeff", "utf-16le"},
    Label{"utf-16", "utf-16le"}, Label{"utf-16le", "utf-16le"},
    Label{"unicodefffe", "utf-16be"}, Label{"utf-16be", "utf-16be"},
    Label{"ansi_x3.4-1968", "CP1252"}, Label{"ascii", "CP1252"}, Label{"cp1252", "CP1252"},
    Label{"cp819", "CP1252"}, Label{"csisolatin1", "CP1252"}, Label{"ibm819", "CP1252"},
    Label{"iso-8859-1", "CP1252"}, Label{"iso-ir-100", "CP1252"}, Label{"iso8859-1", "CP1252"},
    Label{"iso88591", "CP1252"}, Label{"iso_8859-1", "CP1252"},
    Label{"iso_8859-1:1987", "CP1252"}, Label{"l1", "CP1252"}, Label{"latin1", "CP1252"},
    Label{"us-ascii", "CP1252"}, Label{"windows-1252", "CP1252"}, Label{"x-cp1252", "CP1252"},
    Label{"chinese", "GB18030"}, Label{"csgb2312", "GB18030"},
    Label{"csiso58gb231280", "GB18030"}, Label{"gb2312", "GB18030"}, Label{"gb_2312", "GB18030"},
    Label{"gb_2312-80", "GB18030"}, Label{"gbk", "GB18030"}, Label{"iso-ir-58", "GB18030"},
    Label{"x-gbk", "GB18030"}, Label{"gb18030", "GB18030"},
    Label{"big5", "BIG5-HKSCS"}, Label{"big5-hkscs", "BIG5-HKSCS"}, Label{"cn-big5", "BIG5-HKSCS"},
    Label{"csbig5", "BIG5-HKSCS"}, Label{"x-x-big5", "BIG5-HKSCS"},
    Label{"csshiftjis", "CP932"}, Label{"ms932", "CP932"}, Label{"ms_kanji", "CP932"},
    Label{"shift-jis", "CP932"}, Label{"shift_jis", "CP932"}, Label{"sjis", "CP932"},
    Label{"windows-31j", "CP932"}, Label{"x-sjis", "CP932"},
    Label{"cseucpkdfmtjapanese", "EUC-JP"}, Label{"euc-jp", "EUC-JP"}, Label{"x-euc-jp", "EUC-JP"},
    Label{"csiso2022jp", "ISO-2022-JP"}, Label{"iso-2022-jp", "ISO-2022-JP"},
    Label{"cseuckr", "CP949"}, Label{"csksc56011987", "CP949"}, Label{"euc-kr", "CP949"},
    Label{"iso-ir-149", "CP949"}, Label{"korean", "CP949"}, Label{"ks_c_5601-1987", "CP949"},
    Label{"ks_c_5601-1989", "CP949"}, Label{"ksc5601", "CP949"}, Label{"ksc_5601", "CP949"},
    Label{"windows-949", "CP949"},
    Label{"csiso2022kr", "replacement"}, Label{"hz-gb-2312", "replacement"},
    Label{"iso-2022-cn", "replacement"}, Label{"iso-2022-cn-ext", "replacement"},
    Label{"iso-2022-kr", "replacement"}, Label{"replacement", "replacement"},
    Label{"866", "IBM866"}, Label{"cp866", "IBM866"}, Label{"csibm866", "IBM866"},
    Label{"ibm866", "IBM866"},
    Label{"csisolatin2", "ISO-8859-2"}, Label{"iso-8859-2", "ISO-8859-2"},
    Label{"iso8859-2", "ISO-8859-2"}, Label{"latin2", "ISO-8859-2"}, Label{"l2", "ISO-8859-2"},
    Label{"iso-8859-5", "ISO-8859-5"}, Label{"cyrillic", "ISO-8859-5"},
    Label{"csisolatincyrillic", "ISO-8859-5"},
    Label{"iso-8859-7", "ISO-8859-7"}, Label{"greek", "ISO-8859-7"},
    Label{"iso-8859-15", "ISO-8859-15"}, Label{"l9", "ISO-8859-15"},
    Label{"koi8-r", "KOI8-R"}, Label{"koi8", "KOI8-R"}, Label{"cskoi8r", "KOI8-R"},
    Label{"koi8-u", "KOI8-U"}, Label{"koi8-ru", "KOI8-U"},
    Label{"cp1250", "CP1250"}, Label{"windows-1250", "CP1250"},
    Label{"cp1251", "CP1251"}, Label{"windows-1251", "CP1251"},
    Label{"cp1253", "CP1253"}, Label{"windows-1253", "CP1253"},
    Label{"cp1254", "CP1254"}, Label{"windows-1254", "CP1254"},
    Label{"iso-8859-9", "CP1254"}, Label{"latin5", "CP1254"},
    Label{"cp1255", "CP1255"}, Label{"windows-1255", "CP1255"},
    Label{"cp1256", "CP1256"}, Label{"windows-1256", "CP1256"},
    Label{"cp1257", "CP1257"}, Label{"windows-1257", "CP1257"},
    Label{"cp1258", "CP1258"}, Label{"windows-1258", "CP1258"},
    Label{"windows-874", "CP874"}, Label{"tis-620", "CP874"},
    Label{"macintosh", "MACINTOSH"}, Label{"mac", "MACINTOSH"},
};

// Strips ASCII space, tab, LF, CR and FF from both ends, then lower-cases; e.g. " UTF-8\t" gives
// "utf-8".
std::string ascii_trim_lower(std::string_view text) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return to_lower_ascii(text);
}

// The `charset` parameter of a Content-Type value, quotes removed.
std::optional<std::string> charset_parameter(std::string_view content_type) {
  // Everything before the first ';' (the media type) is skipped. Every ';' splits, with no regard
  // to quotes.
  size_t start = content_type.find(';');
  while (start != std::string_view::npos) {
    const size_t end = content_type.find(';', start + 1);
    std::string_view parameter = content_type.substr(
        start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
    const size_t equals = parameter.find('=');
    if (equals != std::string_view::npos &&
        ascii_trim_lower(parameter.substr(0, equals)) == "charset") {
      // Lower-casing and trimming happen before the quotes are removed, so "text/html;
      // Charset=\"GBK\"" gives "gbk".
      std::string value = ascii_trim_lower(parameter.substr(equals + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      // The first charset parameter wins, even an empty one, which then matches no label and so
      // decodes as UTF-8.
      return value;
    }
    // When no ';' follows, end is npos and the loop stops after this last parameter.
    start = end;
  }
  return std::nullopt;
}

std::string_view decoder_for(std::string_view content_type) {
  auto label = charset_parameter(content_type);
  if (!label) return "utf-8";
  for (const Label& known : LABELS) {
    if (known.label == *label) return known.decoder;
  }
  return "utf-8";
}

// Decodes through iconv, writing U+FFFD for each byte it cannot take and
// once for a sequence cut off at the end.
std::string iconv_decode(std::string_view bytes, const char* from) {
  iconv_t converter = ::iconv_open("UTF-8", from);
  // An iconv that does not know the name falls back to lossy UTF-8 rather than failing.
  if (converter == reinterpret_cast<iconv_t>(-1)) return utf8_lossy(bytes);
  std::string out;
  // A writable copy, because iconv takes a non-const char** input pointer.
  std::string input(bytes);
  char* in_ptr = input.data();
  size_t in_left = input.size();
  char buffer[4096];
  while (in_left > 0) {
    char* out_ptr = buffer;
    size_t out_left = sizeof buffer;
    // iconv stops when the input is done, the buffer is full (E2BIG), a byte sequence is invalid
    // (EILSEQ), or one is cut off at the end (EINVAL). It advances out_ptr in every case, so
    // whatever it wrote is appended first.
    const size_t done = ::iconv(converter, &in_ptr, &in_left, &out_ptr, &out_left);
    out.append(buffer, static_cast<size_t>(out_ptr - buffer));
    // A result other than -1 means all input was consumed.
    if (done != static_cast<size_t>(-1)) break;
    // The buffer was only full; it was just flushed, so convert again from the same spot.
    if (errno == E2BIG) continue;
    out += "\xEF\xBF\xBD";
    if (errno == EINVAL) break;  // incomplete sequence at the end
    // Skips one byte past the bad sequence and resumes. For a two-byte encoding, a bad unit
    // therefore costs one replacement per skipped byte.
    ++in_ptr;
    --in_left;
  }
  char* out_ptr = buffer;
  size_t out_left = sizeof buffer;
  ::iconv(converter, nullptr, nullptr, &out_ptr, &out_left);
  out.append(buffer, static_cast<size_t>(out_ptr - buffer));
  ::iconv_close(converter);
  return out;
}

}  // namespace

json capture_start_request(const json& capture) {
  const auto integer = [&capture](const char* key, int64_t fallback) {
    // A key for which json_i64 yields nothing takes its default: device 0, 1920×1080, 30 fps.
    return json_i64(capture, key).value_or(fallback);
  };
  const json* roi = json_member(capture, "roi");
  return json{
      {"device_index", integer("device_index", 0)},
      {"width", integer("width", 1920)},
      {"height", integer("height", 1080)},
      {"fps", integer("fps", 30)},
      {"roi", roi != nullptr && roi->is_array() ? *roi : json::array()},
  };
}

json actuator_test_request(const ActuatorTest& test) {
  return json{{"backend", test.backend},
              {"hid_host", test.hid_host},
              {"hid_port", test.hid_port},
              {"hid_serial_port", test.hid_serial_port}};
}

Result<JsonText> start_controlled_machine(const json& capture, const json& actuator) {
  // The config is written before the daemon is asked to start, so the settings stay saved even
  // when the start request fails. A null document becomes an object. Any other non-object fails
  // and stores nothing. Both members are replaced whole.
  auto stored = update_config([&](json& doc) -> Result<void> {
    if (doc.is_null()) doc = json::object();
    if (!doc.is_object()) return fail("config.json does not hold a JSON object");
    doc["capture"] = capture;
    doc["actuator"] = actuator;
    return {};
  });
  if (!stored) return fail(stored.error());
  // The daemon gets only the normalised capture fields, not the actuator settings.
  return daemon_post_text("/capture/start", capture_start_request(capture));
}

Result<JsonText> get_capture_status() {
  return daemon_get_text("/capture/status", 30);
}

Result<JsonText> list_capture_devices() {
  return daemon_get_text("/capture/devices", 30);
}

Result<JsonText> stop_controlled_machine() {
  return daemon_post_text("/capture/stop", json::object());
}

Result<JsonText> test_actuator(const ActuatorTest& test) {
  return daemon_post_text("/actuator/test", actuator_test_request(test));
}

std::string decode_body_text(std::string_view body, std::string_view content_type) {
  // A BOM overrides any charset and is dropped. The UTF-8 BOM is checked first, then FF FE for
  // little-endian and FE FF for big-endian UTF-16.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") return utf8_lossy(body.substr(3));
  if (body.substr(0, 2) == "\xFF\xFE") return iconv_decode(body.substr(2), "UTF-16LE");
  if (body.substr(0, 2) == "\xFE\xFF") return iconv_decode(body.substr(2), "UTF-16BE");
  const std::string_view decoder = decoder_for(content_type);
  if (decoder == "utf-8") return utf8_lossy(body);
  // A replacement-label body decodes to a single U+FFFD however long it is, and an empty body to
  // "".
  if (decoder == "replacement") return body.empty() ? "" : "\xEF\xBF\xBD";
  if (decoder == "utf-16le") return iconv_decode(body, "UTF-16LE");
  if (decoder == "utf-16be") return iconv_decode(body, "UTF-16BE");
  // The remaining decoder names are iconv names passed straight through.
  return iconv_decode(body, std::string(decoder).c_str());
}

Result<std::string> test_capture_device(int64_t device_index, const CaptureTestOptions& options) {
  // An explicit port in the options overrides the daemon's. The URL text serves only the error
  // messages.
  const std::string port_text = options.port ? *options.port : daemon_port();
  const std::string url = "http://127.0.0.1:" + port_text + "/capture/test";
  auto port = url_port(port_text);
  // A port that url_port rejects fails here, before any connection.
  if (!port) return fail("builder error: invalid port in url (" + url + ")");

  httplib::Request request;
  request.method = "POST";
  request.path = "/capture/test";
  request.body = dump_compact(json{{"device_index", device_index}});
  request.set_header("Content-Type", "application/json");

  // A client of its own, and no proxy: the frame comes from this machine.
  LocalHttpAnswer answer = local_http_send(
      *port, std::move(request), options.timeout, [](int) { return true; }, MAX_FRAME_BYTES);
  const std::string sending = "error sending request for url (" + url + ")";
  if (answer.exception) return fail(sending + ": " + *answer.exception);
  // A negative status means no reply was received; a timeout gets its own text, and any other
  // error gets describe_http_error's.
  if (answer.status < 0) {
    return fail(sending + ": " +
                (answer.timed_out ? "operation timed out" : describe_http_error(answer.error)));
  }
  // A non-2xx reply is reported by its body even when that body is incomplete, cut to
  // MAX_ERROR_BODY_BYTES.
  if (answer.status < 200 || answer.status > 299) {
    // A body cut short still says what it said so far.
    const std::string_view said = std::string_view(answer.body).substr(0, MAX_ERROR_BODY_BYTES);
    return fail("采集卡测试失败: " + decode_body_text(said, answer.content_type));
  }
  // A 2xx reply must be complete. The cause is chosen in order: timeout, then the size cap, then a
  // closed connection.
  if (!answer.complete) {
    const std::string cause =
        answer.timed_out    ? "operation timed out"
        : answer.too_large ? "body larger than " + std::to_string(MAX_FRAME_BYTES) + " bytes"
                            : "connection closed while reading the body";
    return fail("error decoding response body: " + cause);
  }
  return FRAME_PREFIX + base64_encode(answer.body);
}

Result<void> open_capture_preview(desktop::App& app) {
  return app.call([&app]() -> Result<void> {
    // An existing window is shown and then focused, and the first failure is returned.
    if (app.exists(CAPTURE_PREVIEW_LABEL)) {
      if (auto shown = app.show(CAPTURE_PREVIEW_LABEL); !shown) return shown;
      return app.set_focus(CAPTURE_PREVIEW_LABEL);
    }
    desktop::WindowOptions options;
    options.url = "index.html#/capture-preview";
    options.title = "采集卡画面 — 双机模式";
    options.inner_size = {960, 540};
    if (auto created = app.create_window(CAPTURE_PREVIEW_LABEL, options); !created) {
      return created;
    }
    (void)app.set_focus(CAPTURE_PREVIEW_LABEL);
    return {};
  });
}

}  // namespace ruzo::automation
