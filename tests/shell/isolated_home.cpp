#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

// Every test of this binary runs with HOME (and USERPROFILE) pointing at a
// fresh temporary folder, so no command that reaches the settings file can
// touch the developer's own config.json.
namespace {

class IsolatedHome : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "ruzo-shell-home-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_home = pattern;
    ::setenv("HOME", m_home.c_str(), 1);
    ::setenv("USERPROFILE", m_home.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(m_home, ignored);
  }

 private:
  std::filesystem::path m_home;
};

[[maybe_unused]] ::testing::Environment* const ISOLATED_HOME =
    ::testing::AddGlobalTestEnvironment(new IsolatedHome);

}  // namespace
