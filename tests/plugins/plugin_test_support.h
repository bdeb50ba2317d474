#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "core/env.h"
#include "core/json_util.h"
#include "plugins/plugin_host.h"

namespace ruzo::testing {

// A fresh temporary folder, removed with everything in it afterwards.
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

// The stand-in plug-in folders of tests/fakes/webui-plugins.
std::filesystem::path fixture_plugins_dir();
std::filesystem::path fixture_plugin(const std::string& name);

// Copies a fixture plug-in into `root` under `name`.
void install_fixture(const std::filesystem::path& root, const std::string& fixture,
                     const std::string& name);

// A daemon on 127.0.0.1 that answers every plug-in path and records what it
// was sent; ZOVA_AGENT_DAEMON_PORT points at it while it lives.
class RecordingDaemon {
 public:
  RecordingDaemon();
  ~RecordingDaemon();
  // Every request as {"method", "path", "body"}, in arrival order.
  json requests();
  // What GET /webui-plugin/repo/list answers: a status and a raw body.
  void set_repo_list(int status, std::string body);

 private:
  httplib::Server m_server;
  std::thread m_thread;
  std::mutex m_mutex;
  json m_requests = json::array();
  int m_repo_status = 200;
  std::string m_repo_body = R"({"plugins":[]})";
  std::unique_ptr<ScopedEnv> m_port_env;
};

// Host options around `root` with short waits (a plug-in that never answers
// costs a few hundred milliseconds) and a private temporary folder.
plugins::PluginHostOptions test_host_options(const std::filesystem::path& root,
                                             const std::filesystem::path& temp_dir);

// Lines of ZOVA_FAKE_RECORD written by the stand-in plug-ins.
std::vector<json> read_record(const std::filesystem::path& file);

// The record once it holds `count` lines, or what it holds after 30 s.
std::vector<json> wait_for_lines(const std::filesystem::path& file, std::size_t count);

// A whole file as bytes ("" when it cannot be read).
std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& content);

// Whether a process with this id exists (a zombie counts as gone).
bool process_alive(int pid);

}  // namespace ruzo::testing
