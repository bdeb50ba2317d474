#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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
  // Requests to `path` are recorded when they arrive but answered only after
  // `release_held` (or when the daemon goes), keeping their sender waiting.
  void hold(const std::string& path);
  void release_held();
  // Waits until a request to `path` has arrived (at most 30 s); whether one did.
  bool wait_for_request(const std::string& path);

 private:
  httplib::Server m_server;
  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::string m_held_path;
  bool m_released = false;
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

// Runs `body` in a forked child under another user: `uid` (group `gid`, no
// supplementary groups) when this process runs as root, the current user
// otherwise. Answers the child's exit code (`body`'s answer), or -1 when it
// did not exit normally; 125 means the user could not be changed.
int run_in_child_as(uid_t uid, gid_t gid, const std::function<int()>& body);

// The text `body` writes into the given descriptor, read by the parent once
// the child (run as by run_in_child_as) has ended; its exit code beside it.
std::pair<int, std::string> output_of_child_as(uid_t uid, gid_t gid,
                                               const std::function<int(int fd)>& body);

}  // namespace ruzo::testing
