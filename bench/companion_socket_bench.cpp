// Events per second from the stand-in companion-socket server through the
// socket manager's reader and dispatcher to the many-events emitter (each
// payload serialised, as the program takes them), against the raw
// line rate of a plain client reading the same server in the same run. Every
// event is checked: none lost, all in order.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "companion/line_reader.h"
#include "companion/socket_manager.h"
#include "core/json_util.h"
#include "platform/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace ruzo::companion;

constexpr int EVENTS = 200000;
constexpr const char* TEMPLATE = R"({"type":"voice.tts.start","text":"{n}"})";

int connect_local(uint16_t port) {
  auto fd = connect_tcp("127.0.0.1", port);
  return fd ? *fd : -1;
}

// The stand-in server and a line-oriented client of its control port.
struct Server {
  ruzo::platform::Child child;
  uint16_t port = 0;
  int control = -1;
  LineReader* control_reader = nullptr;

  bool start() {
    ruzo::platform::Command command("python3");
    command.arg(std::string(RUZO_SOURCE_DIR) + "/tests/fakes/fake_socket_server.py")
        .stdin_mode(ruzo::platform::StdioMode::Pipe)
        .stdout_mode(ruzo::platform::StdioMode::Pipe);
    auto spawned = ruzo::platform::spawn(command);
    if (!spawned) {
      return false;
    }
    child = std::move(*spawned);
    std::string line;
    char c = 0;
    while (::read(child.stdout_fd(), &c, 1) == 1 && c != '\n') line.push_back(c);
    unsigned socket_port = 0;
    unsigned control_port = 0;
    if (std::sscanf(line.c_str(), "PORT %u %u", &socket_port, &control_port) != 2) {
      return false;
    }
    port = static_cast<uint16_t>(socket_port);
    control = connect_local(static_cast<uint16_t>(control_port));
    control_reader = new LineReader(control);
    return control >= 0;
  }

  json call(const json& command) {
    send(command);
    return reply();
  }
  // The burst answers only once every line is written, so its reply is read
  // after the lines have been consumed.
  void send(const json& command) { (void)write_json_line(control, command); }
  json reply() {
    auto answer = control_reader->read_json_line();
    return answer ? *answer : json();
  }

  ~Server() {
    delete control_reader;
    if (control >= 0) ::close(control);
    if (child.valid()) {
      (void)child.kill();
      (void)child.wait();
    }
  }
};

double raw_rate(Server& server) {
  const int fd = connect_local(server.port);
  LineReader reader(fd);
  (void)write_json_line(fd, {{"token", "test-token"}, {"type", "auth"}});
  (void)reader.read_line();
  (void)write_json_line(fd, {{"role", "companion"}, {"type", "agent.register"}});
  (void)reader.read_line();
  server.call({{"cmd", "wait_registered"}, {"count", 1}});
  const auto start = Clock::now();
  server.send({{"cmd", "burst"}, {"count", EVENTS}, {"template", TEMPLATE}});
  int lines = 0;
  while (lines < EVENTS && reader.read_line()) ++lines;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  server.reply();
  ::close(fd);
  return lines == EVENTS ? EVENTS / seconds : 0.0;
}

double dispatched_rate(Server& server, bool& in_order) {
  std::mutex mutex;
  std::condition_variable done;
  int received = 0;
  in_order = true;
  auto state = std::make_shared<SocketState>();
  // The events of one read come together, as the program takes them.
  SocketManager manager(
      state, [](std::string_view, const json&) {},
      SocketManagerOptions{
          .backoff_unit = std::chrono::milliseconds(1),
          .load_config =
              [port = server.port] {
                return ruzo::Result<SocketConfig>(SocketConfig{"127.0.0.1", port, "test-token"});
              },
          .log = [](std::string_view) {},
          .emit_many =
              [&](std::vector<Emitted> events, std::stop_token) {
                std::lock_guard lock(mutex);
                for (const Emitted& e : events) {
                  if (e.payload_json != R"({"text":")" + std::to_string(received) + "\"}") {
                    in_order = false;
                  }
                  ++received;
                }
                if (received == EVENTS) done.notify_all();
              }});
  manager.start();
  server.call({{"cmd", "wait_registered"}, {"count", 2}});
  while (!state->is_up()) std::this_thread::yield();
  const auto start = Clock::now();
  server.send({{"cmd", "burst"}, {"count", EVENTS}, {"template", TEMPLATE}});
  std::unique_lock lock(mutex);
  const bool complete =
      done.wait_for(lock, std::chrono::seconds(120), [&] { return received == EVENTS; });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  lock.unlock();
  server.reply();
  manager.stop();
  return complete ? EVENTS / seconds : 0.0;
}

}  // namespace

int main() {
  Server server;
  if (!server.start()) {
    std::fprintf(stderr, "cannot start the stand-in socket server\n");
    return 1;
  }
  const double raw = raw_rate(server);
  bool in_order = false;
  const double dispatched = dispatched_rate(server, in_order);
  std::printf("raw socket lines:        %10.0f /s\n", raw);
  std::printf("dispatched events:       %10.0f /s (%d events, %s)\n", dispatched, EVENTS,
              dispatched > 0 && in_order ? "none lost, in order" : "LOST OR OUT OF ORDER");
  std::printf("dispatched / raw ratio:  %10.2f\n", raw > 0 ? dispatched / raw : 0.0);
  return dispatched > 0 && in_order ? 0 : 1;
}
