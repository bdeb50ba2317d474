/*
 * Checks how file locations, ports and service logging follow the environment: each case sets or
 * clears variables through ScopedEnv for one loop turn, then compares what the path helpers
 * return. TempHome gives the folder tests that touch disk work in. The tests cover the home-folder
 * order of HOME, USERPROFILE and the passwd entry, the agent-home override, the check on a folder
 * kept in a shared place, strict port parsing, and the log line written to both standard error and
 * a file.
 */
#include <pwd.h>
#include <sys/stat.h>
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

// HOME wins when set, even when empty: an empty HOME gives "/.ruzo-vuzuz" rather than falling back
// to USERPROFILE. With neither set, the literal "~" is used. A blank ZOVA_AGENT_HOME is ignored,
// while a non-blank one is returned untouched, spaces included.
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
  // All three variables are set or cleared on every turn, so no case inherits a value from the one
  // before.
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home);
    ScopedEnv profile("USERPROFILE", c.profile);
    ScopedEnv agent("ZOVA_AGENT_HOME", c.agent_home);
    EXPECT_EQ(config_path(), c.config);
    EXPECT_EQ(agent_home_dir().string(), c.agent);
  }
}

// With both HOME and USERPROFILE cleared, the home and profile folders come from the passwd entry
// of the real user id, and that folder does not count as the shared temporary one.
TEST(Paths, UserHomeFallsBackToThePasswdEntry) {
  ScopedEnv home("HOME", std::nullopt);
  ScopedEnv profile("USERPROFILE", std::nullopt);
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(user_home_dir().string(), entry->pw_dir);
  EXPECT_EQ(user_profile_dir().string(), entry->pw_dir);
  EXPECT_FALSE(user_profile_is_shared_temp());
  // The settings folder keeps the literal "~" rule.
  EXPECT_EQ(user_data_dir().string(), "~/.ruzo-vuzuz");
}

// A folder of ours in the shared temporary folder is usable only when no
// one else owns it or may write to it; the owner that counts as us is given,
// so a foreign owner needs no second account.
TEST(Paths, APrivateFolderInASharedOne) {
  testing::TempHome temp;
  namespace fs = std::filesystem;
  // The effective user id stands for "us"; us + 1 stands in as a foreign owner, since the check
  // only compares ids.
  const uid_t us = ::geteuid();
  const fs::path folder = temp.dir() / "folder";
  fs::create_directory(folder);
  std::ofstream(temp.dir() / "file") << "x";
  fs::create_directory_symlink(folder, temp.dir() / "link");
  const struct {
    const char* what;
    fs::path dir;
    mode_t mode;  // 0: left as it is
    uid_t owner;
    bool usable;
  } cases[] = {
      {"absent", temp.dir() / "missing", 0, us, true},
      {"ours, 0700", folder, 0700, us, true},
      {"ours, 0755", folder, 0755, us, true},
      {"someone else's", folder, 0700, us + 1, false},
      {"group may write", folder, 0770, us, false},
      {"others may write", folder, 0702, us, false},
      {"everyone may write, sticky", folder, 01777, us, false},
      {"a link to our folder", temp.dir() / "link", 0700, us, false},
      {"a file", temp.dir() / "file", 0, us, false},
      {"below a file", temp.dir() / "file" / "sub", 0, us, false},
      {"a NUL in the path", fs::path(folder.string() + std::string(1, '\0') + "x"), 0, us, false},
  };
  for (const auto& c : cases) {
    // Each chmod acts on the one real folder and stays in force for later cases. Cases with mode
    // 0, such as "a file", run with the folder left at the previous case's mode.
    if (c.mode != 0) {
      ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    }
    // The link case points at a folder that is ours and 0700, yet is refused, so the check judges
    // the link itself and does not follow it.
    EXPECT_EQ(is_private_folder_or_absent(c.dir, c.owner), c.usable) << c.what;
  }
}

// Only plain digits from 1 to 65535 are taken. Zero, out-of-range values, signs, spaces, trailing
// text and empty values all fall back to the default, here 7.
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

// Reads the whole file as raw bytes, so newlines come back unchanged for an exact comparison.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The "agent" folder does not exist beforehand, so service_log creates logs/service.log itself.
// Standard error gets the prefix once per call, even before a message that spans lines, while the
// file gets the bare message.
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

// The agent home is a plain file, so no log file can be made beneath it; the call must still print
// to standard error and not fail.
TEST(ServiceLog, UnwritableHomeStillReachesStandardError) {
  testing::TempHome temp;
  std::ofstream(temp.dir() / "file") << "x";
  ScopedEnv agent("ZOVA_AGENT_HOME", (temp.dir() / "file").string());  // a file, not a folder
  ::testing::internal::CaptureStderr();
  service_log("kept");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[ruzo-vuzuz] kept\n");
}

// The variable is cleared first so the call must set it. The folder is made under TempHome's
// folder, which acts as the user home here, and the chosen value is also logged.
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
