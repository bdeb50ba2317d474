#include "services/resource_tools.h"

#include <sys/stat.h>
#include <string_view>

#include <gtest/gtest.h>

#include "service_test_env.h"

namespace ruzo::services {
namespace {

using namespace testing;

// The shell header lets the file run. The padding takes it past 100000 bytes, while the repair
// test shows 50000 bytes counts as incomplete.
void make_usable_git(const fs::path& mcp_dir, const std::string& stored_name = "git.bin") {
  write_text(mcp_dir / "bin" / stored_name, "#!/bin/sh\nexit 0\n" + std::string(100001, '#'));
  write_text(mcp_dir / "libexec" / "git-core" / "git-remote-https", "#!/bin/sh\n");
}

// Each case checks only the keys it lists, and nullopt means the child must not have the variable.
// Shell values of ZOVA_AGENT_GIT and GIT_EXEC_PATH are dropped unless bundled git is usable. The
// node folder is looked up beside mcp-server, and mcp/bin goes on PATH only when it exists.
// Capture and input ports default to 18767 and 18768 and are otherwise used as they stand, even
// when empty.
TEST(ServiceEnv, ChildEnvironmentTable) {
  struct Case {
    const char* name;
    std::function<void(const ServiceTestEnv&)> prepare;
    std::map<std::string, std::optional<std::string>>
        expected;  // "{mcp}", "{root}", "{path}" expanded
  };
  const Case cases[] = {
      {"bare folder",
       [](const ServiceTestEnv&) {},
       {{"ZOVA_AGENT_MCP_DIR", "{mcp}"},
        {"ZOVA_AGENT_GIT", std::nullopt},
        {"GIT_EXEC_PATH", std::nullopt},
        {"GIT_TEMPLATE_DIR", std::nullopt},
        {"ZOVA_AGENT_NODE", std::nullopt},
        {"ZOVA_AGENT_FFMPEG", std::nullopt},
        {"ZOVA_AGENT_CLICLICK", std::nullopt},
        {"PATH", "{path}"},
        {"ZOVA_AGENT_CAPTURE_PORT", "18767"},
        {"ZOVA_AGENT_CAPTURE_URL", "http://127.0.0.1:18767"},
        {"ZOVA_AGENT_INPUT_PORT", "18768"},
        {"ZOVA_AGENT_INPUT_URL", "http://127.0.0.1:18768"}}},
      {"node under node/bin after bin",
       [](const ServiceTestEnv& e) {
         fs::create_directories(e.mcp_dir / "bin");
         write_text(e.root / "node" / "bin" / "node", "");
       },
       {{"ZOVA_AGENT_NODE", "{root}/node/bin/node"}, {"PATH", "{mcp}/bin:{root}/node/bin:{path}"}}},
      {"node/node first",
       [](const ServiceTestEnv& e) {
         write_text(e.root / "node" / "node", "");
         write_text(e.root / "node" / "bin" / "node", "");
       },
       {{"ZOVA_AGENT_NODE", "{root}/node/node"}, {"PATH", "{root}/node:{path}"}}},
      {"stored tools copied",
       [](const ServiceTestEnv& e) {
         write_text(e.mcp_dir / "bin" / "cliclick.bin", "cc");
         write_text(e.mcp_dir / "bin" / "ffmpeg.bin", "ff");
       },
       {{"ZOVA_AGENT_CLICLICK", "{mcp}/bin/cliclick"}, {"ZOVA_AGENT_FFMPEG", "{mcp}/bin/ffmpeg"}}},
      {"ffmpeg without its stored form",
       [](const ServiceTestEnv& e) { write_text(e.mcp_dir / "bin" / "ffmpeg", "ff"); },
       {{"ZOVA_AGENT_FFMPEG", std::nullopt}}},
      {"usable git with lib: bin first, lib not on the child's PATH",
       [](const ServiceTestEnv& e) {
         make_usable_git(e.mcp_dir);
         fs::create_directories(e.mcp_dir / "lib");
         fs::create_directories(e.mcp_dir / "share" / "git-core" / "templates");
       },
       {{"ZOVA_AGENT_GIT", "{mcp}/bin/git"},
        {"GIT_EXEC_PATH", "{mcp}/libexec/git-core"},
        {"GIT_TEMPLATE_DIR", "{mcp}/share/git-core/templates"},
        {"PATH", "{mcp}/bin:{path}"}}},
      {"bridge ports as they stand",
       [](const ServiceTestEnv&) {},
       {{"ZOVA_AGENT_CAPTURE_PORT", ""},
        {"ZOVA_AGENT_CAPTURE_URL", "http://127.0.0.1:"},
        {"ZOVA_AGENT_INPUT_PORT", "4444"},
        {"ZOVA_AGENT_INPUT_URL", "http://127.0.0.1:4444"}}},
  };
  for (const auto& c : cases) {
    ServiceTestEnv env;
    env.set("ZOVA_AGENT_GIT", "/shell/git");
    env.set("GIT_EXEC_PATH", "/shell/exec");
    // Only the port case sets the bridge variables. The others unset them so the defaults show.
    if (std::string(c.name) == "bridge ports as they stand") {
      env.set("ZOVA_AGENT_CAPTURE_PORT", "");
      env.set("ZOVA_AGENT_INPUT_PORT", "4444");
    } else {
      env.set("ZOVA_AGENT_CAPTURE_PORT", std::nullopt);
      env.set("ZOVA_AGENT_INPUT_PORT", std::nullopt);
    }
    c.prepare(env);
    // Only the command's environment is inspected, never its program.
    platform::Command command("python3");
    configure_service_env(command, env.mcp_dir);
    for (const auto& [key, value] : c.expected) {
      std::optional<std::string> expected = value;
      if (expected) {
        // Replaces every occurrence of the token in the expected value.
        auto replace = [&](const std::string& token, const std::string& with) {
          for (auto pos = expected->find(token); pos != std::string::npos;
               pos = expected->find(token)) {
            expected->replace(pos, token.size(), with);
          }
        };
        replace("{mcp}", env.mcp_dir.string());
        replace("{root}", env.root.string());
        // The expected PATH is built from the test process's own PATH.
        replace("{path}", std::getenv("PATH"));
      }
      // effective_env gives nullopt for a variable the child will not have.
      EXPECT_EQ(command.effective_env(key), expected) << c.name << ": " << key;
    }
  }
}

// configure_service_env copies any .bin under bin to its name without the suffix. The 0755 mode
// must survive, because bin/flac is then run directly and must print its line.
TEST(ServiceEnv, StoredToolsKeepTheirExecutableBit) {
  ServiceTestEnv env;
  write_text(env.mcp_dir / "bin" / "flac.bin", "#!/bin/sh\necho flac\n");
  ::chmod((env.mcp_dir / "bin" / "flac.bin").c_str(), 0755);
  platform::Command command("python3");
  configure_service_env(command, env.mcp_dir);
  auto out = platform::run_capture(platform::Command((env.mcp_dir / "bin" / "flac").string()));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text, "flac\n");
}

// A stored_size of 0 writes neither git.bin nor the helper. Whenever git stays unusable, the
// command falls back to plain git, ZOVA_AGENT_GIT is dropped even though the shell set it, and no
// bin/git is created. The expected log lines name each outcome, including exit code 3 and the 1 s
// timeout.
TEST(ServiceEnv, GitRepairOutcomes) {
  struct Case {
    const char* name;
    const char* repair_mode;
    std::size_t stored_size;  // 0: no git.bin
    bool usable_after;
    const char* log_part;
  };
  const Case cases[] = {
      {"no git at all", "ok", 0, false, "repaired bundled git under "},
      {"too small stays incomplete", "ok", 50000, false,
       "bundled git.bin or HTTPS helper is still incomplete after repair: "},
      {"repair fails", "fail", 0, false,
       "bundled git repair failed with status exit code: 3; UI git clone may fail"},
      {"repair fixes it", "fix", 0, true, "repaired bundled git under "},
      {"repair hangs and is killed", "hang", 0, false,
       "bundled git repair timed out after 1 s; UI git clone may fail"},
  };
  for (const auto& c : cases) {
    ServiceTestEnv env;
    env.set("ZOVA_FAKE_GIT_REPAIR", c.repair_mode);
    env.set("ZOVA_AGENT_GIT", "/shell/git");
    if (c.stored_size > 0) {
      write_text(env.mcp_dir / "bin" / "git.bin", std::string(c.stored_size, '#'));
      write_text(env.mcp_dir / "libexec" / "git-core" / "git-remote-https", "");
    }
    ::testing::internal::CaptureStderr();
    // Only the hanging repair meets the limit; the others get room enough
    // that a loaded machine never turns their outcome into a timeout.
    const bool hangs = std::string_view(c.repair_mode) == "hang";
    platform::Command command =
        git_command(env.mcp_dir, std::chrono::milliseconds(hangs ? 1000 : 60000));
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.log_part), std::string::npos) << c.name << "\n" << log;
    // The repair ran in the program's own working folder (a repair killed at
    // its limit may be gone before it could say where it ran).
    std::istringstream lines(read_text(env.record));
    std::string line;
    std::vector<json> repairs;
    while (std::getline(lines, line)) {
      // Lines that do not parse are skipped.
      auto doc = parse_json(line);
      if (doc && doc->value("event", "") == "git_repair") repairs.push_back(*doc);
    }
    // A hanging repair may be killed before it records anything, so only the other modes must
    // leave a record.
    if (std::string_view(c.repair_mode) != "hang") {
      ASSERT_FALSE(repairs.empty()) << c.name;
    }
    for (const json& repair : repairs) {
      // Each recorded repair must report the test process's current folder as its working folder.
      EXPECT_EQ(repair.value("cwd", ""), fs::current_path().string()) << c.name;
    }
    if (c.usable_after) {
      EXPECT_EQ(command.program(), (env.mcp_dir / "bin" / "git").string()) << c.name;
      EXPECT_EQ(command.effective_env("ZOVA_AGENT_GIT"), (env.mcp_dir / "bin" / "git").string())
          << c.name;
    } else {
      EXPECT_EQ(command.program(), "git") << c.name;
      EXPECT_EQ(command.effective_env("ZOVA_AGENT_GIT"), std::nullopt) << c.name;
      EXPECT_FALSE(fs::exists(env.mcp_dir / "bin" / "git")) << c.name;
    }
  }
}

// For git itself, lib is put before the inherited PATH, unlike the child environment, where lib is
// left off.
TEST(ServiceEnv, GitCommandPutsLibFirst) {
  ServiceTestEnv env;
  make_usable_git(env.mcp_dir);
  fs::create_directories(env.mcp_dir / "lib");
  platform::Command command = git_command(env.mcp_dir);
  EXPECT_EQ(command.program(), (env.mcp_dir / "bin" / "git").string());
  EXPECT_EQ(command.effective_env("PATH"),
            (env.mcp_dir / "lib").string() + ":" + std::getenv("PATH"));
  // A usable git.bin is not repaired.
  EXPECT_EQ(read_text(env.record).find("git_repair"), std::string::npos);
}

// The cases share one environment and run in order, each building on the state the previous one
// left. The variable wins when it holds the package. Next comes mcp-server beside the executable,
// but only while there is no resources folder. Then the walk from deep reaches the root's
// mcp-server, three levels up. Removing the package link leaves nothing to find.
TEST(ServiceEnv, FindMcpServerDir) {
  ServiceTestEnv env;
  fs::create_directories(env.exe_dir / "mcp-server" / "zova_mcp");
  const fs::path deep = env.home / "a" / "b";
  fs::create_directories(deep);
  struct Case {
    const char* name;
    std::function<void(ServiceTestEnv&)> prepare;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"variable", [](ServiceTestEnv&) {}, env.mcp_dir},
      {"variable without package: beside the executable",
       [](ServiceTestEnv& e) { e.set("ZOVA_AGENT_MCP_DIR", e.home.string()); },
       env.exe_dir / "mcp-server"},
      {"resources without mcp-server: working-folder walk",
       [](ServiceTestEnv& e) { fs::create_directories(e.exe_dir / "resources"); }, env.mcp_dir},
      {"nothing", [](ServiceTestEnv& e) { fs::remove(e.mcp_dir / "zova_mcp"); }, std::nullopt},
  };
  for (const auto& c : cases) {
    c.prepare(env);
    EXPECT_EQ(find_mcp_server_dir({env.exe_dir, deep}), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace ruzo::services
