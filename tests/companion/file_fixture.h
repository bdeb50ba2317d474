#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/env.h"
#include "test_support.h"

namespace ruzo::companion::testing {

// A temporary folder holding a HOME ("home", USERPROFILE and ZOVA_AGENT_HOME
// unset) and a workspace folder ("ws") that the settings name; the tests
// build their trees in it, links and FIFOs included.
class FileFixture {
 public:
  FileFixture()
      : m_home_env("HOME", (m_temp.path() / "home").string()),
        m_profile_env("USERPROFILE", std::nullopt),
        m_agent_env("ZOVA_AGENT_HOME", std::nullopt) {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(ws());
    set_workspace(ws().string());
  }

  const std::filesystem::path& root() const { return m_temp.path(); }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path ws() const { return root() / "ws"; }
  std::filesystem::path logs() const { return home() / ".ruzo-vuzuz" / "logs"; }

  // The settings' workspace text, stored exactly as given (blanks included).
  void set_workspace(const std::string& text) const {
    std::filesystem::create_directories(home() / ".ruzo-vuzuz");
    write_file(home() / ".ruzo-vuzuz" / "config.json",
               nlohmann::json{{"cursor", {{"workspace", text}}}}.dump());
  }

  // Writes a file, creating the folders above it.
  void file(const std::filesystem::path& path, const std::string& content = "x") const {
    std::filesystem::create_directories(path.parent_path());
    write_file(path, content);
  }
  void folder(const std::filesystem::path& path) const {
    std::filesystem::create_directories(path);
  }
  void link(const std::filesystem::path& target, const std::filesystem::path& at) const {
    std::filesystem::create_directories(at.parent_path());
    std::filesystem::create_symlink(target, at);
  }
  void fifo(const std::filesystem::path& path) const {
    std::filesystem::create_directories(path.parent_path());
    ::mkfifo(path.c_str(), 0600);
  }

 private:
  TempDir m_temp;
  ScopedEnv m_home_env;
  ScopedEnv m_profile_env;
  ScopedEnv m_agent_env;
};

}  // namespace ruzo::companion::testing
