/*
 * Gives one test an empty temporary directory as HOME and unsets USERPROFILE and ZOVA_AGENT_HOME
 * through three ScopedEnv members; the destructor deletes the directory tree.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/env.h"

namespace ruzo::testing {

// A fresh temporary folder used as HOME (USERPROFILE and ZOVA_AGENT_HOME
// unset) for one test; removed afterwards.
class TempHome {
 public:
  // Members initialize in declaration order, so m_dir exists before m_home reads its string.
  TempHome()
      : m_dir(make_dir()),
        m_home("HOME", m_dir.string()),
        m_profile("USERPROFILE", std::nullopt),
        m_agent_home("ZOVA_AGENT_HOME", std::nullopt) {}
  ~TempHome() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(m_dir, ec);
  }
  const std::filesystem::path& dir() const { return m_dir; }
  std::filesystem::path config_file() const { return m_dir / ".ruzo-vuzuz" / "config.json"; }

 private:
  static std::filesystem::path make_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ruzo-core-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, hence the writable buffer; on failure it returns null
    // and the path stays empty.
    char* made = ::mkdtemp(pattern.data());
    return made != nullptr ? std::filesystem::path(made) : std::filesystem::path();
  }
  std::filesystem::path m_dir;
  ScopedEnv m_home;
  ScopedEnv m_profile;
  ScopedEnv m_agent_home;
};

}  // namespace ruzo::testing
