#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "companion/events.h"
#include "platform/process.h"

namespace ruzo::companion::testing {

using nlohmann::json;
using namespace std::chrono_literals;

inline constexpr auto WAIT_LIMIT = 20s;

// Polls `done` until it holds or the limit passes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = WAIT_LIMIT);

std::filesystem::path source_dir();
std::filesystem::path fakes_dir();

// A fresh folder under the system temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

// A port the OS reports free right now.
uint16_t free_port();

// Records events (thread-safe) and lets a test wait for them.
class EventRecorder {
 public:
  EmitFn emitter();
  std::vector<std::pair<std::string, json>> events() const;
  bool wait_for_count(size_t count, std::chrono::milliseconds limit = WAIT_LIMIT) const;
  void clear();

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::vector<std::pair<std::string, json>> m_events;
};

// Records diagnostic lines.
class LineRecorder {
 public:
  LogSink sink();
  std::vector<std::string> lines() const;
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& done,
                std::chrono::milliseconds limit = WAIT_LIMIT) const;

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::vector<std::string> m_lines;
};

// The stand-in companion-socket server (tests/fakes/fake_socket_server.py)
// with its control channel. Killed and waited for on destruction.
class FakeSocketServer {
 public:
  explicit FakeSocketServer(std::vector<std::string> args = {});
  ~FakeSocketServer();
  uint16_t port() const { return m_port; }
  json control(const json& command);
  // The lines the client sent, waiting until at least `count` arrived.
  std::vector<std::string> received(size_t count);

 private:
  platform::Child m_child;
  uint16_t m_port = 0;
  int m_control = -1;
  std::string m_pending;
};

// A Python stand-in HTTP service of tests/fakes/mcp-server (module name),
// listening on `port` through `port_var`, scripted by a script file.
class FakeHttpService {
 public:
  FakeHttpService(const std::string& module, const std::string& port_var, uint16_t port,
                  const std::filesystem::path& script, const std::filesystem::path& record);
  ~FakeHttpService();
  void stop();
  bool running() const { return m_child.valid(); }

 private:
  platform::Child m_child;
};

// The stand-in daemon HTTP API (tests/fakes/fake_daemon.py), scripted through
// its control routes. Killed and waited for on destruction.
class FakeDaemon {
 public:
  // Port 0 picks a free one.
  explicit FakeDaemon(uint16_t port = 0);
  ~FakeDaemon();
  uint16_t port() const { return m_port; }
  // Appends answers ({"method", "path", "status", "json", ...}).
  void script(const json& routes);
  // Forgets scripts and recorded requests.
  void reset();
  // Every recorded request [{method, path, headers, body}].
  json requests();

 private:
  platform::Child m_child;
  uint16_t m_port = 0;
};

// Requests recorded by the stand-in services (ZOVA_FAKE_RECORD lines).
std::vector<json> recorded_requests(const std::filesystem::path& record,
                                    const std::string& path_prefix = "");

}  // namespace ruzo::companion::testing
