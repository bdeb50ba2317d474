#include "services/setup_commands.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "core/config_store.h"
#include "core/env.h"
#include "desktop/fake_app.h"
#include "fake_daemon_process.h"
#include "services/deepseek_harness.h"
#include "temp_home.h"
#include "windows/program_windows.h"

namespace ruzo::services {
namespace {

using desktop::FakeApp;
using ruzo::testing::FakeDaemonProcess;
using ruzo::testing::TempHome;

// An isolated HOME and a scripted stand-in daemon on a free port.
class SetupTest : public ::testing::Test {
 protected:
  // The daemon must be up before its port is exported. The ScopedEnv is kept in a member so the
  // variable stays set for the whole test.
  void SetUp() override {
    auto started = FakeDaemonProcess::start(m_home.dir());
    ASSERT_TRUE(started.has_value()) << started.error();
    m_daemon = std::move(*started);
    m_port = std::make_unique<ScopedEnv>("ZOVA_AGENT_DAEMON_PORT", m_daemon->port_text());
  }

  // Copies the caller's answer and adds the POST method and the path to it, so the same answer
  // shape (json, status or body keys) serves both /dsh/sync-llm and /dsh/start. The route list
  // sent to the daemon holds only this one route.
  void script(const json& answer, const std::string& path) {
    json route = answer;
    route["method"] = "POST";
    route["path"] = path;
    ASSERT_TRUE(m_daemon->script(json::array({route})).has_value());
  }

  // Filters every request the daemon recorded down to one path. When the list cannot be read, it
  // records a non-fatal failure and returns an empty array, so the callers' size checks fail
  // instead of crashing.
  json requests_to(const std::string& path) {
    json out = json::array();
    auto all = m_daemon->requests();
    EXPECT_TRUE(all.has_value());
    if (!all) return out;
    for (const auto& r : *all) {
      if (r.value("path", "") == path) out.push_back(r);
    }
    return out;
  }

  json config_file() { return read_config_value(); }

  TempHome m_home;
  std::unique_ptr<FakeDaemonProcess> m_daemon;
  std::unique_ptr<ScopedEnv> m_port;
};

// Every string field carries padding (ASCII spaces, a tab, an ideographic space U+3000) and the
// timeout is 0, so the tests can see which values the save trims or corrects. Callers vary only
// the mode and the API key.
AgentSetupConfig record(std::string mode, std::string api_key = "sk-1") {
  AgentSetupConfig config;
  config.setup_completed = true;
  config.agent_mode = std::move(mode);
  config.llm_base_url = "  https://api.example.com/v1 ";
  config.llm_api_key = std::move(api_key);
  config.llm_model = "\u3000model-x\t";
  config.llm_vision = false;
  config.codex_bin = " /usr/bin/codex ";
  config.codex_model = "gpt ";
  config.codex_timeout_sec = 0;
  return config;
}

// The earlier im section and llm.extra must survive, because the save touches only its own keys
// inside each section. Traced from the record: setup_completed true is written as false, vision
// false as true and timeout 0 as 1, while a timeout of 1800 is kept as given.
TEST_F(SetupTest, SaveWritesTheNineKeysAndKeepsTheRest) {
  ASSERT_TRUE(update_config([](json& doc) {
                doc["im"] = {{"reply_result", false}};
                doc["llm"] = {{"extra", 1}};
              }).has_value());
  auto message = save_agent_setup_config(record("codex"));
  ASSERT_TRUE(message.has_value()) << message.error();
  EXPECT_EQ(*message, "Codex 配置已保存；任务将使用 Codex 当前登录态并自动连接Zavad MCP");
  const json doc = config_file();
  EXPECT_EQ(doc["setup"]["completed"], false);
  EXPECT_EQ(doc["agent"]["mode"], "codex");
  EXPECT_EQ(doc["llm"]["base_url"], "https://api.example.com/v1");
  EXPECT_EQ(doc["llm"]["api_key"], "sk-1");
  EXPECT_EQ(doc["llm"]["model"], "model-x");
  EXPECT_EQ(doc["llm"]["vision"], true);
  EXPECT_EQ(doc["llm"]["extra"], 1);
  EXPECT_EQ(doc["codex"]["bin"], "/usr/bin/codex");
  EXPECT_EQ(doc["codex"]["model"], "gpt");
  EXPECT_EQ(doc["codex"]["timeout_sec"], 1);
  EXPECT_EQ(doc["im"]["reply_result"], false);
  // Mode codex sends no sync request to the daemon.
  EXPECT_TRUE(requests_to("/dsh/sync-llm").empty());

  auto config = record("codex");
  config.codex_timeout_sec = 1800;
  ASSERT_TRUE(save_agent_setup_config(config).has_value());
  EXPECT_EQ(config_file()["codex"]["timeout_sec"], 1800);
}

TEST_F(SetupTest, SaveRefusesASectionThatIsNotAnObjectAndLeavesTheFile) {
  // A string where an object section belongs makes the whole save fail before anything is written.
  // The file then compares equal to its earlier copy, and no sync is sent.
  ASSERT_TRUE(update_config([](json& doc) { doc["codex"] = "broken"; }).has_value());
  const json before = config_file();
  auto message = save_agent_setup_config(record("dsh"));
  ASSERT_FALSE(message.has_value());
  EXPECT_EQ(message.error(), "config section `codex` is not an object");
  EXPECT_EQ(config_file(), before);
  EXPECT_TRUE(requests_to("/dsh/sync-llm").empty());
}

TEST_F(SetupTest, DshModeIsTrimmedAndCaseBlindButStoredAsGiven) {
  for (const char* mode : {"dsh", "DSH", "Dsh", " dsh", "dsh\u3000"}) {
    SCOPED_TRACE(mode);
    // Each round first replaces the daemon's script with an empty one, passing true, and only then
    // adds this round's route.
    ASSERT_TRUE(m_daemon->script(json::array(), true).has_value());
    script({{"json", {{"ok", true}}}}, "/dsh/sync-llm");
    auto message = save_agent_setup_config(record(mode));
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(*message, "配置已保存并同步到 DeepSeek Harness");
    EXPECT_EQ(config_file()["agent"]["mode"], mode);
  }
  // Only the whole word counts: an inner space, an extra letter or an empty string is not dsh.
  for (const char* mode : {"codex", "dshx", "d sh", ""}) {
    EXPECT_FALSE(is_dsh_mode(mode)) << mode;
  }
}

TEST_F(SetupTest, SyncRequestCarriesTheTrimmedSettings) {
  script({{"json", {{"ok", true}}}}, "/dsh/sync-llm");
  ASSERT_TRUE(save_agent_setup_config(record("dsh", "  ")).has_value());
  const json sent = requests_to("/dsh/sync-llm");
  ASSERT_EQ(sent.size(), 1u);
  // The body is compared as text. Keys come out in sorted order, the whitespace-only key is sent
  // as an empty string, and vision goes out as true, the same as the save writes to the file.
  EXPECT_EQ(
      sent[0]["body"].get<std::string>(),
      R"({"api_key":"","base_url":"https://api.example.com/v1","model":"model-x","vision":true})");
}

TEST_F(SetupTest, EachSyncAnswerHasItsMessage) {
  struct Case {
    json answer;
    const char* api_key;
    const char* message;
  };
  // As the cases trace it, ok must be the boolean true, or the failure message names a string
  // error (even an empty one) or else an unknown reason. restart_required true asks for a restart,
  // and a blank key gives the set-up-inside-the-Harness message. A 500 status or a body that is
  // not JSON gives the next-start message.
  const Case cases[] = {
      {{{"json", {{"ok", true}, {"restart_required", true}}}},
       "sk",
       "配置已保存；请重启 DeepSeek Harness 使新的 API Key 生效"},
      {{{"json", {{"ok", true}}}}, "sk", "配置已保存并同步到 DeepSeek Harness"},
      {{{"json", {{"ok", true}}}},
       " \t",
       "DeepSeek Harness 模式与图片输入设置已保存；请在 Harness 内配置 API 与模型"},
      {{{"json", {{"ok", "true"}}}}, "sk", "配置已保存，但同步到 DeepSeek Harness 失败：未知原因"},
      {{{"json", {{"ok", false}, {"error", "bad key"}}}},
       "sk",
       "配置已保存，但同步到 DeepSeek Harness 失败：bad key"},
      {{{"json", {{"ok", false}, {"error", ""}}}},
       "sk",
       "配置已保存，但同步到 DeepSeek Harness 失败："},
      {{{"json", {{"restart_required", "yes"}, {"error", 3}}}},
       "sk",
       "配置已保存，但同步到 DeepSeek Harness 失败：未知原因"},
      {{{"json", json::object()}}, "sk", "配置已保存，但同步到 DeepSeek Harness 失败：未知原因"},
      {{{"json", json::array({"ok"})}},
       "sk",
       "配置已保存，但同步到 DeepSeek Harness 失败：未知原因"},
      {{{"status", 500}, {"json", {{"error", "x"}}}},
       "sk",
       "配置已保存；Harness 配置会在下次启动时生效"},
      {{{"body", "<html>"}}, "sk", "配置已保存；Harness 配置会在下次启动时生效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    ASSERT_TRUE(m_daemon->script(json::array(), true).has_value());
    script(c.answer, "/dsh/sync-llm");
    auto message = save_agent_setup_config(record("dsh", c.api_key));
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(*message, c.message);
  }
}

TEST_F(SetupTest, AStoppedDaemonSkipsTheSyncButKeepsTheFile) {
  // An unused port means no daemon answers. The save still succeeds, and the skipped sync is
  // reported as one whole line on standard error.
  ScopedEnv unused("ZOVA_AGENT_DAEMON_PORT", std::to_string(ruzo::testing::unused_local_port()));
  ::testing::internal::CaptureStderr();
  auto message = save_agent_setup_config(record("dsh"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(*message, "配置已保存；Harness 配置会在下次启动时生效");
  EXPECT_TRUE(
      err.starts_with("[tray] dsh sync-llm skipped: Agent 服务不可用，请确认后台 Daemon 已启动："))
      << err;
  EXPECT_TRUE(err.ends_with("\n"));
  EXPECT_EQ(config_file()["agent"]["mode"], "dsh");
}

// ---- finish_setup -----------------------------------------------------------

struct FinishWorld {
  // Builds the state the entry screen leaves: the tray's companion item disabled, the session
  // bound to that item and the entry window open. The log is cleared last, so calls() later shows
  // only what finish_setup did.
  FinishWorld() : app(std::make_shared<FakeApp>()) {
    desktop::TrayOptions tray;
    tray.items = {{.id = windows::SHOW_COMPANION_ITEM, .text = "显示助手", .enabled = false}};
    EXPECT_TRUE(app->set_tray(
                       tray, [](const std::string&) {}, [] {})
                    .has_value());
    session.set_menu_item({app, windows::SHOW_COMPANION_ITEM});
    EXPECT_TRUE(windows::open_entry_window(*app).has_value());
    app->clear_log();
  }
  // The fakes count their calls. ensure_services_started returns the given result, so an empty
  // Result<void> stands for a successful start.
  FinishSetupSteps steps(Result<void> started) {
    return FinishSetupSteps{
        .ensure_services_started = [this, started]() -> Result<void> {
          ++ensure_calls;
          return started;
        },
        .start_harness = [this] { ++harness_starts; },
    };
  }
  std::shared_ptr<FakeApp> app;
  windows::CompanionSession session;
  int ensure_calls = 0;
  int harness_starts = 0;
};

TEST_F(SetupTest, FinishSetupShowsTheCompanionAtItsCorner) {
  FinishWorld world;
  // Only the monitor's full 1080 height enters the expected position, not the 1040-high work area.
  // Mode codex leaves the harness unstarted.
  world.app->set_monitors({desktop::Monitor{.position = {0, 0},
                                            .size = {1920, 1080},
                                            .scale_factor = 1.0,
                                            .work_area = {{0, 0}, {1920, 1040}}}},
                          0);
  ASSERT_TRUE(finish_setup(*world.app, &world.session, "codex", world.steps({})).has_value());
  EXPECT_EQ(world.ensure_calls, 1);
  EXPECT_TRUE(world.session.launched());
  EXPECT_EQ(world.app->tray_item_enabled(windows::SHOW_COMPANION_ITEM), true);
  EXPECT_FALSE(world.app->window("entry")->visible);
  const auto companion = world.app->window("companion");
  ASSERT_TRUE(companion);
  EXPECT_TRUE(companion->visible);
  EXPECT_TRUE(companion->always_on_top);
  // 252 x 308 at scale 1: 12 from the right, 16 from the bottom.
  EXPECT_EQ(companion->position, (desktop::PhysicalPosition{1920 - 252 - 12, 1080 - 308 - 16}));
  EXPECT_EQ(world.harness_starts, 0);
}

TEST_F(SetupTest, FinishSetupChoosesTheModeForTheHarnessStart) {
  struct Case {
    std::optional<std::string> argument;
    const char* stored;
    int harness_starts;
  };
  // A non-blank argument wins after trimming and case folding; a blank or missing one falls back
  // to the stored mode. So " codex " over a stored dsh starts no harness, while "  " over DSH
  // starts one.
  const Case cases[] = {
      {" codex ", "dsh", 0},      {std::nullopt, "DSH", 1},
      {"  ", "DSH", 1},           {"\u3000dsh ", "codex", 1},
      {std::nullopt, "codex", 0}, {std::nullopt, "", 1},  // a blank stored mode reads as dsh
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // The stored mode is written before FinishWorld is built, so each case reads its own config.
    ASSERT_TRUE(update_config([&](json& doc) { doc["agent"] = {{"mode", c.stored}}; }).has_value());
    FinishWorld world;
    ASSERT_TRUE(finish_setup(*world.app, &world.session, c.argument, world.steps({})).has_value());
    EXPECT_EQ(world.harness_starts, c.harness_starts);
  }
}

TEST_F(SetupTest, FinishSetupChangesNothingWhenTheServicesDoNotStart) {
  struct Case {
    std::function<Result<void>()> job;
    const char* error;
  };
  // A thrown exception is caught and turned into an error prefixed "internal task error: ". In
  // both cases finish_setup stops before touching the app, so the log stays empty and the entry
  // window stays shown.
  const Case cases[] = {
      {[]() -> Result<void> { return fail("daemon health check timeout"); },
       "daemon health check timeout"},
      {[]() -> Result<void> { throw std::runtime_error("worker lost"); },
       "internal task error: worker lost"},
  };
  for (const auto& c : cases) {
    FinishWorld world;
    int harness = 0;
    auto result =
        finish_setup(*world.app, &world.session, "dsh",
                     {.ensure_services_started = c.job, .start_harness = [&] { ++harness; }});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_FALSE(world.session.launched());
    EXPECT_EQ(world.app->tray_item_enabled(windows::SHOW_COMPANION_ITEM), false);
    EXPECT_TRUE(world.app->calls().empty());
    EXPECT_TRUE(world.app->window("entry")->visible);
    EXPECT_EQ(harness, 0);
  }
}

TEST_F(SetupTest, FinishSetupKeepsTheSessionWhenTheCompanionCannotBeShown) {
  FinishWorld world;
  // When the companion window cannot be created, the error comes back, yet the session is already
  // marked launched and the tray item enabled, and the harness is not started.
  world.app->fail("create_window", "no display");
  auto result = finish_setup(*world.app, &world.session, "dsh", world.steps({}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "no display");
  EXPECT_TRUE(world.session.launched());
  EXPECT_EQ(world.app->tray_item_enabled(windows::SHOW_COMPANION_ITEM), true);
  EXPECT_EQ(world.harness_starts, 0);

  // A placement failure is no failure of the command.
  FinishWorld placed;
  // Mode dsh then starts the harness exactly once.
  placed.app->fail("set_position", "refused");
  EXPECT_TRUE(finish_setup(*placed.app, &placed.session, "dsh", placed.steps({})).has_value());
  EXPECT_EQ(placed.harness_starts, 1);
}

// ---- DeepSeek Harness -------------------------------------------------------

TEST(DshPageAddress, ReadyAnswersGiveTheAddress) {
  struct Case {
    json answer;
    const char* address;
  };
  // A url key wins whenever it is present, even when empty. Otherwise port is used only when it is
  // a JSON integer, so a string or a fraction falls back just like an out-of-range number.
  const Case cases[] = {
      {{{"ready", true}, {"url", "http://127.0.0.1:3999/x"}, {"port", 1}},
       "http://127.0.0.1:3999/x"},
      {{{"ready", true}}, "http://127.0.0.1:3080"},
      {{{"ready", true}, {"port", 3090}}, "http://127.0.0.1:3090"},
      {{{"ready", true}, {"port", "3090"}}, "http://127.0.0.1:3080"},
      {{{"ready", true}, {"port", 3090.5}}, "http://127.0.0.1:3080"},
      // Only 1..65535 is a port; anything else falls back to 3080.
      {{{"ready", true}, {"port", -1}}, "http://127.0.0.1:3080"},
      {{{"ready", true}, {"port", 0}}, "http://127.0.0.1:3080"},
      {{{"ready", true}, {"port", 65536}}, "http://127.0.0.1:3080"},
      {{{"ready", true}, {"port", 65535}}, "http://127.0.0.1:65535"},
      {{{"ready", true}, {"port", 1}}, "http://127.0.0.1:1"},
      {{{"ready", true}, {"port", 18446744073709551615ull}}, "http://127.0.0.1:3080"},
      {{{"ready", true}, {"url", ""}, {"port", 3090}}, ""},
  };
  for (const auto& c : cases) {
    auto address = dsh_page_address(c.answer);
    ASSERT_TRUE(address.has_value()) << c.answer.dump();
    EXPECT_EQ(*address, c.address);
  }
}

TEST(DshPageAddress, OtherAnswersFail) {
  struct Case {
    json answer;
    const char* error;
  };
  // Anything but a boolean true in ready fails. The message carries error when it is present, even
  // empty, and otherwise points to the harness web log.
  const Case cases[] = {
      {{{"ready", false}, {"error", "node missing"}}, "DeepSeek Harness 启动失败：node missing"},
      {{{"ready", false}, {"error", ""}}, "DeepSeek Harness 启动失败："},
      {{{"ready", false}}, "DeepSeek Harness 启动失败：请查看 ~/.ruzo-vuzuz/logs/dsh-web.log"},
      {nullptr, "DeepSeek Harness 启动失败：请查看 ~/.ruzo-vuzuz/logs/dsh-web.log"},
      {{{"ready", "true"}, {"url", "http://x"}},
       "DeepSeek Harness 启动失败：请查看 ~/.ruzo-vuzuz/logs/dsh-web.log"},
  };
  for (const auto& c : cases) {
    auto address = dsh_page_address(c.answer);
    ASSERT_FALSE(address.has_value()) << c.answer.dump();
    EXPECT_EQ(address.error(), c.error);
  }
}

// The start is a POST to /dsh/start with an empty object as its body, and the answered url becomes
// the address of the dsh-web window.
TEST_F(SetupTest, HarnessWindowShowsTheAnsweredPage) {
  FakeApp app;
  script({{"json", {{"ready", true}, {"url", "http://127.0.0.1:3999/ui"}}}}, "/dsh/start");
  ASSERT_TRUE(show_deepseek_harness_window(app).has_value());
  EXPECT_EQ(app.window("dsh-web")->url, "http://127.0.0.1:3999/ui");
  EXPECT_EQ(requests_to("/dsh/start")[0]["body"].get<std::string>(), "{}");

  struct Bad {
    json answer;
    const char* error;
  };
  // An empty url gets through dsh_page_address but is refused when the window is opened. An HTTP
  // error is reported with its path and status, and in every case no window is created.
  const Bad bad[] = {
      {{{"json", {{"ready", true}, {"url", ""}}}}, "relative URL without a base"},
      {{{"json", {{"ready", false}, {"error", "boom"}}}}, "DeepSeek Harness 启动失败：boom"},
      {{{"status", 502}}, "Daemon HTTP /dsh/start 502 Bad Gateway"},
  };
  for (const auto& b : bad) {
    ASSERT_TRUE(m_daemon->script(json::array(), true).has_value());
    script(b.answer, "/dsh/start");
    FakeApp fresh;
    auto result = show_deepseek_harness_window(fresh);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), b.error);
    EXPECT_TRUE(fresh.labels().empty());
  }
}

TEST_F(SetupTest, BackgroundHarnessStartOnlyWritesItsFailure) {
  // The port points where nothing listens, so the background start fails. Its only trace is a line
  // on standard error, and no window opens.
  ScopedEnv unused("ZOVA_AGENT_DAEMON_PORT", std::to_string(ruzo::testing::unused_local_port()));
  auto app = std::make_shared<FakeApp>();
  // Standard error of the detached start is read from a file it shares.
  std::string path = (m_home.dir() / "stderr.txt").string();
  // Flushing before descriptor 2 is swapped keeps earlier buffered output out of the file. The
  // saved copy puts the real standard error back afterwards.
  std::fflush(stderr);
  int saved = ::dup(2);
  FILE* sink = std::fopen(path.c_str(), "w");
  ::dup2(::fileno(sink), 2);
  deepseek_harness_background_start(app);
  std::string text;
  // The start runs detached and ends at an unknown time, so the file is polled for up to 20
  // seconds until a first complete line appears.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    text = all.str();
    if (text.find('\n') != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::fclose(sink);
  EXPECT_TRUE(text.starts_with(
      "DeepSeek Harness 后台启动失败: Agent 服务不可用，请确认后台 Daemon 已启动："))
      << text;
  EXPECT_TRUE(app->labels().empty());
}

}  // namespace
}  // namespace ruzo::services
