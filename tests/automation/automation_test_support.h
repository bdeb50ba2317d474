#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/env.h"
#include "test_support.h"

namespace ruzo::automation::testing {

// The companion tests' helpers serve here too.
using companion::testing::fakes_dir;
using companion::testing::free_port;
using companion::testing::TempDir;

// The argument lists of the runs a recording stand-in wrote to `log` (each
// argument ended by US, 0x1f; each run by RS, 0x1e), in order.
std::vector<std::vector<std::string>> recorded_runs(const std::filesystem::path& log);

// The stand-in tool named by ZOVA_AGENT_CLICLICK for the lifetime of the
// object, recording every run's argument list.
class FakeTool {
 public:
  FakeTool();
  // Every run's arguments so far, in order.
  std::vector<std::vector<std::string>> runs() const;
  void clear();
  const std::filesystem::path& script() const { return m_script; }

 private:
  TempDir m_dir;
  std::filesystem::path m_script;
  std::filesystem::path m_log;
  ScopedEnv m_tool;
  ScopedEnv m_log_env;
};

// A TCP connection to 127.0.0.1:port, retried for a few seconds while the
// bridge may still be binding; -1 when none came.
int connect_loopback(uint16_t port);

// Sends `request` to 127.0.0.1:port in the given pieces and reads the whole
// answer until the bridge closes the connection (30 s at most).
std::string exchange(uint16_t port, const std::vector<std::string>& pieces);

struct HttpAnswer {
  int status = 0;
  std::string head;
  std::string body;
};
HttpAnswer parse_answer(const std::string& raw);

}  // namespace ruzo::automation::testing
