// The daemon's HTTP answers as a broken or replaced daemon may write them.
// A stand-in peer on a loopback port answers every request of this input
// with the input (a whole HTTP response when it starts with "HTTP/", else the
// body of a 200 answer). The program's own calls then run against it: the
// health and status reads of the service manager, the relay status, the
// chat exchange with its task polling, the harness page request, the plug-in
// repository list and the capture forwards; what they answer a page must not
// hold a NUL byte. The body's check and decoders alone are the reply_bodies
// target's, which runs them far faster.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "automation/dual_machine.h"
#include "companion/chat.h"
#include "companion/voice.h"
#include "core/daemon_client.h"
#include "fuzz_support.h"
#include "page_reply.h"
#include "plugins/plugin_listing.h"
#include "plugins/plugin_windows.h"
#include "services/deepseek_harness.h"
#include "services/service_manager.h"
#include "services/setup_commands.h"

namespace {

using namespace ruzo;
using namespace std::chrono_literals;

// The stand-in daemon: one thread answering every connection with the
// current input's response; it holds no other state.
class StandInPeer {
 public:
  StandInPeer() {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(m_listener, 64) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      std::abort();
    }
    m_port = ntohs(local.sin_port);
    std::thread([this] { serve(); }).detach();
  }

  uint16_t port() const { return m_port; }

  void set_response(std::string response) {
    std::lock_guard lock(m_mutex);
    m_response = std::move(response);
  }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      read_request(fd);
      std::string response;
      {
        std::lock_guard lock(m_mutex);
        response = m_response;
      }
      size_t sent = 0;
      // libFuzzer's timer interrupts system calls now and then: EINTR retries.
      while (sent < response.size()) {
        const ssize_t n = ::send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      // Let the client read the whole answer before the connection goes.
      char sink[4096];
      for (;;) {
        pollfd watch{fd, POLLIN, 0};
        const int ready = ::poll(&watch, 1, 2000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
      }
      ::close(fd);
    }
  }

  // The request head. The body, if any, is read after the answer (with the
  // rest of what the client sends): waiting for it here would make every
  // request wait for a delayed acknowledgement.
  static void read_request(int fd) {
    std::string request;
    char chunk[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd watch{fd, POLLIN, 0};
      const int ready = ::poll(&watch, 1, 2000);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      request.append(chunk, static_cast<size_t>(n));
    }
  }

  int m_listener = -1;
  uint16_t m_port = 0;
  std::mutex m_mutex;
  std::string m_response;
};

StandInPeer& peer() {
  static StandInPeer* made = [] {
    auto* p = new StandInPeer();
    const std::string port = std::to_string(p->port());
    ::setenv("ZOVA_AGENT_DAEMON_PORT", port.c_str(), 1);
    ::setenv("TTS_PROXY_PORT", port.c_str(), 1);
    ::setenv("HOME", fuzz::scratch_dir().c_str(), 1);
    ::unsetenv("ZOVA_AGENT_HOME");
    return p;
  }();
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  StandInPeer& daemon = peer();
  const bool whole = input.starts_with("HTTP/");
  daemon.set_response(whole ? std::string(input)
                            : "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                              "Connection: close\r\n\r\n" +
                                  std::string(input));

  // The program's calls against the stand-in.
  DaemonRequestOptions quick;
  quick.timeout = 5s;
  const Result<json> health = daemon_get_json("/health", quick);
  (void)daemon_post_json("/agent/chat", json{{"text", "hi"}}, quick);

  services::ServiceManagerOptions options;
  options.health_timeout = 5s;
  services::ServiceManager manager(fuzz::scratch_dir(), "python3", options);
  (void)fuzz::page_reply(services::get_service_status(manager));
  (void)services::tts_health(manager);
  (void)fuzz::page_reply(companion::companion_relay_status());
  (void)services::request_dsh_page();
  (void)fuzz::page_reply(plugins::list_webui_plugins_from_repo());
  (void)fuzz::page_reply(automation::get_capture_status());
  (void)fuzz::page_reply(companion::voice_tts_active());
  automation::CaptureTestOptions capture;
  capture.timeout = 5s;
  (void)fuzz::page_reply(automation::test_capture_device(0, capture));

  // A chat whose task keeps "running" is polled until the deadline; two
  // polls at most here.
  companion::ChatPollOptions poll;
  poll.interval = 0ms;
  poll.deadline = 1ms;
  poll.poll_timeout_secs = 5;
  const companion::EmitFn emit = [](std::string_view, const nlohmann::json& payload) {
    (void)dump_compact(payload);
  };
  (void)fuzz::page_reply(
      companion::companion_send_message(emit, "hi", std::nullopt, std::nullopt, poll));
  if (health) (void)dump_compact(*health);
  return 0;
}
