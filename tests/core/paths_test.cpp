#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/config_store.h"
#include "core/env.h"
#include "core/paths.h"
#include "core/service_log.h"
#include "temp_home.h"

namespace ruzo {
namespace {

struct HomeCase {
  std::optional<std::string> home;
  std::optional<std::string> profile;
  std::optional<std::string> agent_home;
  std::string config;
  std::string agent;
};

TEST(Paths, ConfigPathAndAgentHomeFollowTheEnvironment) {
  const HomeCase cases[] = {
      {"/h/ann", "C:\\Users\\bob", std::nullopt, "/h/ann/.ruzo-vuzuz/config.json",
       "/h/ann/.ruzo-vuzuz"},
      {std::nullopt, "C:\\Users\\ann", std::nullopt, "C:\\Users\\ann/.ruzo-vuzuz/config.json",
       "C:\\Users\\ann/.ruzo-vuzuz"},
      {"", "C:\\Users\\ann", std::nullopt, "/.ruzo-vuzuz/config.json", "/.ruzo-vuzuz"},
      {std::nullopt, std::nullopt, std::nullopt, "~/.ruzo-vuzuz/config.json", "~/.ruzo-vuzuz"},
      {"\xFF\xFE", "/p", std::nullopt, "/p/.ruzo-vuzuz/config.json", "/p/.ruzo-vuzuz"},
      {"/h/ann", std::nullopt, "  ", "/h/ann/.ruzo-vuzuz/config.json", "/h/ann/.ruzo-vuzuz"},
      {"/h/ann", std::nullopt, " /srv/agent ", "/h/ann/.ruzo-vuzuz/config.json", " /srv/agent "},
  };
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home);
    ScopedEnv profile("USERPROFILE", c.profile);
    ScopedEnv agent("ZOVA_AGENT_HOME", c.agent_home);
    EXPECT_EQ(config_path(), c.config);
    EXPECT_EQ(agent_home_dir().string(), c.agent);
  }
}

TEST(Paths, UserHomeFallsBackToThePasswdEntry) {
  ScopedEnv home("HOME", std::nullopt);
  ScopedEnv profile("USERPROFILE", std::nullopt);
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(user_home_dir().string(), entry->pw_dir);
  EXPECT_EQ(user_profile_dir().string(), entry->pw_dir);
  // The settings folder keeps the literal "~" rule.
  EXPECT_EQ(user_data_dir().string(), "~/.ruzo-vuzuz");
}

TEST(EnvPort, OnlyPlainPortsInRange) {
  struct Case {
    std::optional<std::string> value;
    uint16_t expected;
  };
  const Case cases[] = {{std::nullopt, 7}, {"18800", 18800}, {"65535", 65535}, {"1", 1},
                        {"0", 7},          {"65536", 7},     {"70000", 7},     {" 18800", 7},
                        {"18800x", 7},     {"", 7},          {"-1", 7}};
  for (const auto& c : cases) {
    ScopedEnv env("RUZO_TEST_PORT", c.value);
    EXPECT_EQ(env_port("RUZO_TEST_PORT", 7), c.expected) << c.value.value_or("<unset>");
  }
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ServiceLog, AppendsTheBareMessageUnderTheAgentHome) {
  testing::TempHome temp;
  ScopedEnv agent("ZOVA_AGENT_HOME", (temp.dir() / "agent").string());
  ::testing::internal::CaptureStderr();
  service_log("first");
  service_log("second\nthird");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[ruzo-vuzuz] first\n[ruzo-vuzuz] second\nthird\n");
  EXPECT_EQ(read_text(temp.dir() / "agent" / "logs" / "service.log"), "first\nsecond\nthird\n");
}

TEST(ServiceLog, UnwritableHomeStillReachesStandardError) {
  testing::TempHome temp;
  std::ofstream(temp.dir() / "file") << "x";
  ScopedEnv agent("ZOVA_AGENT_HOME", (temp.dir() / "file").string());  // a file, not a folder
  ::testing::internal::CaptureStderr();
  service_log("kept");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[ruzo-vuzuz] kept\n");
}

TEST(ServiceLog, WebviewFolderIsSetAndLogged) {
  testing::TempHome temp;
  ScopedEnv variable("WEBVIEW2_USER_DATA_FOLDER", std::nullopt);
  ::testing::internal::CaptureStderr();
  set_webview_data_dir();
  std::string err = ::testing::internal::GetCapturedStderr();
  auto folder = temp.dir() / ".ruzo-vuzuz" / "webview";
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(env_text("WEBVIEW2_USER_DATA_FOLDER"), folder.string());
  EXPECT_EQ(err, "[ruzo-vuzuz] WEBVIEW2_USER_DATA_FOLDER=" + folder.string() + "\n");
}

}  // namespace
}  // namespace ruzo
