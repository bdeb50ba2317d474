#pragma once

// The dual-machine commands: the capture card and the HID actuator are the
// daemon's; the shell stores their settings, forwards start, stop, status
// and test requests, fetches one test frame itself and opens the
// `capture-preview` window. Worker threads only (they wait for the disk,
// the daemon and the event loop).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_util.h"
#include "core/result.h"

namespace ruzo::desktop {
class App;
}

namespace ruzo::automation {

inline constexpr const char* CAPTURE_PREVIEW_LABEL = "capture-preview";

struct ActuatorTest {
  std::string backend = "hid_net";
  std::string hid_host = "192.168.1.50";
  int64_t hid_port = 8888;
  std::string hid_serial_port = "/dev/tty.usbmodem12345";
};

// {device_index, fps, height, roi, width} from the `capture` value: integer
// members in the signed 64-bit range are taken, anything else gets the
// default (0, 30, 1080, 1920); `roi` when it is an array, else [].
nlohmann::json capture_start_request(const nlohmann::json& capture);

nlohmann::json actuator_test_request(const ActuatorTest& test);

// Stores both values whole as `capture` and `actuator` of config.json, then
// POSTs /capture/start. A store failure (a document that is not an object
// included) fails before any request.
Result<JsonText> start_controlled_machine(const nlohmann::json& capture,
                                          const nlohmann::json& actuator);

Result<JsonText> get_capture_status();
Result<JsonText> list_capture_devices();
Result<JsonText> stop_controlled_machine();
Result<JsonText> test_actuator(const ActuatorTest& test);

struct CaptureTestOptions {
  std::optional<std::string> port;  // default: daemon_port()
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
};

// POSTs {device_index} to the daemon's /capture/test with a client of its
// own (no proxy) and answers "data:image/png;base64,{}" of the reply body;
// another status fails with "采集卡测试失败: {}" and the body's text.
Result<std::string> test_capture_device(int64_t device_index,
                                        const CaptureTestOptions& options = {});

// The text of an error body: a byte-order mark wins, else the Content-Type's
// charset (WHATWG labels), else UTF-8; undecodable bytes become U+FFFD.
std::string decode_body_text(std::string_view body, std::string_view content_type);

// Shows and focuses `capture-preview`, or creates it (960 x 540, our page
// "index.html#/capture-preview") and focuses it.
Result<void> open_capture_preview(desktop::App& app);

}  // namespace ruzo::automation
