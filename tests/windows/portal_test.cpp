/*
 * Covers the portal window: its fixed addresses and options, the scripts it injects, the parsing
 * of the daemon's login reply, and how the open functions reuse one labelled window. A first call
 * creates the window. Later calls run a script in the existing page, then show and focus it.
 * open_vivi_portal_config first asks the local daemon for a token, and only a successful reply
 * leads to a window carrying the sign-in script.
 */
#include "windows/portal.h"

#include <memory>

#include <gtest/gtest.h>

#include "core/env.h"
#include "desktop/fake_app.h"
#include "fake_daemon_process.h"
#include "fake_log.h"
#include "temp_home.h"

namespace ruzo::windows {
namespace {

using desktop::FakeApp;
using testing::steps;
using testing::Steps;

// Both addresses build on PORTAL_BASE_URL, and the window is a normal framed, resizable 1100x760
// window.
TEST(Portal, WindowTitleAndAddresses) {
  EXPECT_EQ(portal_models_url(), std::string(PORTAL_BASE_URL) + "/models/");
  EXPECT_EQ(portal_app_url(), std::string(PORTAL_BASE_URL) + "/app/");
  const auto options = portal_window_options(portal_app_url());
  EXPECT_EQ(options.title, "模型与价格 — portal.zavad.app");
  EXPECT_EQ(options.inner_size, (desktop::LogicalSize{1100, 760}));
  EXPECT_TRUE(options.decorations);
  EXPECT_TRUE(options.resizable);
  // For an already open window, navigation replaces the current history entry with the models
  // page.
  EXPECT_EQ(portal_navigation_script(), "location.replace('https://portal.zavad.app/models/');");
}

// The token is embedded as a JSON string literal, so quotes, backslashes, newlines and a closing
// script tag stay inside the literal; the token is written only when the page's origin is the
// portal.
TEST(Portal, SignInScriptQuotesTheTokenAndChecksTheOrigin) {
  struct Case {
    const char* token;
    const char* literal;
  };
  const Case cases[] = {
      {"abc", R"("abc")"},
      {"", R"("")"},
      {"it's \"q\" \\ </script>", R"("it's \"q\" \\ </script>")"},
      {"line\nbreak", R"("line\nbreak")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(portal_sign_in_script(c.token),
              std::string("if (location.origin === \"https://portal.zavad.app\") { "
                          "localStorage.setItem('gw_user_token', ") +
                  c.literal + "); location.replace('/app/#/portal/config'); }");
  }
}

// A string token wins even when empty, and any error is then ignored; with no string token, a
// string error is returned as is, even when empty; anything else, including non-object replies,
// gives the default login failure message.
TEST(Portal, LoginReplies) {
  struct Case {
    json reply;
    Result<std::string> token;
  };
  const Case cases[] = {
      {{{"token", "t1"}}, std::string("t1")},
      {{{"token", ""}, {"error", "ignored"}}, std::string("")},
      {{{"token", 5}}, fail("模型中转站登录失败")},
      {{{"token", 5}, {"error", ""}}, fail("")},
      {{{"error", "account locked"}}, fail("account locked")},
      {json::array({"token"}), fail("模型中转站登录失败")},
      {"token", fail("模型中转站登录失败")},
      {nullptr, fail("模型中转站登录失败")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(portal_token_from_reply(c.reply), c.token) << c.reply.dump();
}

// The first open builds the window at the models address with no init script; a second open reuses
// it and navigates by script.
TEST(Portal, ModelsPageBuildsOnceThenNavigatesShowsAndFocuses) {
  FakeApp app;
  ASSERT_TRUE(open_vivi_models_page(app).has_value());
  ASSERT_TRUE(app.window(PORTAL_LABEL));
  EXPECT_EQ(app.window(PORTAL_LABEL)->url, "https://portal.zavad.app/models/");
  EXPECT_FALSE(app.window(PORTAL_LABEL)->options.init_script);
  app.clear_log();
  ASSERT_TRUE(open_vivi_models_page(app).has_value());
  EXPECT_EQ(steps(app),
            (Steps{"eval_script vivi-portal", "show vivi-portal", "set_focus vivi-portal"}));
  EXPECT_EQ(app.calls({"eval_script"})[0].args["script"], portal_navigation_script());

  for (const char* op : {"eval_script", "show", "set_focus"}) {
    app.clear_log();
    // Each pass makes one operation fail; its text is returned, and the failing operation is the
    // last step recorded.
    app.fail(op, "refused", "", 1);
    auto result = open_vivi_models_page(app);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "refused");
    EXPECT_EQ(steps(app).back(), std::string(op) + " vivi-portal");
  }
}

// A new window gets the sign-in script as its init script, so the script runs on each page load.
TEST(Portal, SignedInWindowCarriesTheScriptForEveryLoad) {
  FakeApp app;
  ASSERT_TRUE(show_portal_signed_in(app, "tok").has_value());
  const auto built = app.window(PORTAL_LABEL);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->url, "https://portal.zavad.app/app/");
  EXPECT_EQ(built->options.init_script, std::optional<std::string>(portal_sign_in_script("tok")));

  // Open already: the script runs once in the current page.
  app.clear_log();
  ASSERT_TRUE(show_portal_signed_in(app, "tok2").has_value());
  EXPECT_EQ(steps(app),
            (Steps{"eval_script vivi-portal", "show vivi-portal", "set_focus vivi-portal"}));
  EXPECT_EQ(app.calls({"eval_script"})[0].args["script"], portal_sign_in_script("tok2"));
}

TEST(Portal, ConfigPageAsksTheDaemonFirst) {
  ruzo::testing::TempHome home;
  {
    // With the daemon port pointed at an unused local port, the request fails and the error must
    // come back before any window is created.
    ScopedEnv port("ZOVA_AGENT_DAEMON_PORT", std::to_string(ruzo::testing::unused_local_port()));
    FakeApp app;
    auto result = open_vivi_portal_config(app);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("Agent 服务不可用，请确认后台 Daemon 已启动："))
        << result.error();
    EXPECT_TRUE(app.labels().empty());
  }
  // A scripted fake daemon in the temporary home answers the portal-login route, and each case
  // replaces its script.
  auto daemon = ruzo::testing::FakeDaemonProcess::start(home.dir());
  ASSERT_TRUE(daemon.has_value()) << daemon.error();
  ScopedEnv port("ZOVA_AGENT_DAEMON_PORT", (*daemon)->port_text());
  struct Case {
    json answer;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {{{"json", {{"error", "portal account locked"}}}}, "portal account locked"},
      {{{"json", {{"token", "abc"}}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    json route = c.answer;
    route["method"] = "POST";
    route["path"] = "/activation/portal-login";
    // The route answers POST /activation/portal-login with the case's json body.
    ASSERT_TRUE((*daemon)->script(json::array({route})).has_value());
    FakeApp app;
    auto result = open_vivi_portal_config(app);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
      EXPECT_TRUE(app.labels().empty());
    } else {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(app.window(PORTAL_LABEL)->options.init_script,
                std::optional<std::string>(portal_sign_in_script("abc")));
    }
  }
  // The login request is sent with an empty JSON object as its body.
  auto sent = (*daemon)->requests();
  ASSERT_TRUE(sent.has_value());
  ASSERT_FALSE(sent->empty());
  EXPECT_EQ((*sent)[0]["body"].get<std::string>(), "{}");
}

}  // namespace
}  // namespace ruzo::windows
