/*
 * Tests plug-in window handling. It checks siphash_2_4 against fixed vectors and
 * plugin_window_label against fixed labels. It checks open_webui_plugin_window on a FakeApp: the
 * window is reused for the same name, it navigates only when the port changes, and failures carry
 * the expected texts. It also checks handle_open_window_requests, which takes a JSON poll answer,
 * passes each item with a usable name and port to an opener, and returns how many openings
 * succeeded.
 */
#include <gtest/gtest.h>

#include <string>

#include "desktop/fake_app.h"
#include "plugins/plugin_windows.h"
#include "plugins/siphash.h"

namespace ruzo::plugins {
namespace {

// The published SipHash-2-4 vectors: key 00..0f, message 00..n-1. The label
// hash differs only in its round counts, so passing these checks the rest.
TEST(PluginWindows, SipHashMatchesTheReferenceVectors) {
  // Each case hashes the first `length` bytes of the same 16-byte message, covering the empty
  // input, partial words, and exactly one and two 8-byte blocks.
  const struct {
    std::size_t length;
    std::uint64_t expected;
  } cases[] = {
      {0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},  {2, 0x0d6c8009d9a94f5aULL},
      {3, 0x85676696d7fb7e2dULL},  {7, 0xab0200f58b01d137ULL},  {8, 0x93f5f5799a932462ULL},
      {15, 0xa129ca6149be45e5ULL}, {16, 0x3f2acc7f57c29bdbULL},
  };
  std::string message;
  for (int i = 0; i < 16; ++i) message.push_back(static_cast<char>(i));
  // Each key word reads eight key bytes little-endian, so key0 holds bytes 00..07 and key1 holds
  // bytes 08..0f.
  const std::uint64_t key0 = 0x0706050403020100ULL;
  const std::uint64_t key1 = 0x0f0e0d0c0b0a0908ULL;
  for (const auto& c : cases) {
    EXPECT_EQ(siphash_2_4(std::string_view(message).substr(0, c.length), key0, key1), c.expected)
        << c.length;
  }
}

// Labels are stable across runs and builds: these values are those of the
// same hash (SipHash-1-3, zero keys, the name's bytes then 0xFF) computed
// independently. Letter case and a trailing blank make another window; a
// hash with a leading zero nibble is written without it.
TEST(PluginWindows, LabelsForNames) {
  // The empty name, a case change, a trailing blank, multibyte UTF-8 and names of 8 and 9 bytes
  // each give their own label.
  const struct {
    const char* name;
    const char* label;
  } cases[] = {
      {"", "zova-ui-plugin-30406ea523c53def"},
      {"rirur", "zova-ui-plugin-d77c54fe0a99166a"},
      {"Rirur", "zova-ui-plugin-b840309800b29216"},
      {"rirur ", "zova-ui-plugin-de65ecbbb74ccfbd"},
      {"demo", "zova-ui-plugin-4bceb00b9212defa"},
      {"hello-world", "zova-ui-plugin-a7156c3e359e02c7"},
      {"插件", "zova-ui-plugin-976c6196f09ea97"},
      {"abcdefgh", "zova-ui-plugin-5cd7657fa7f96c16"},
      {"abcdefghi", "zova-ui-plugin-c8ebc5efcb27092d"},
  };
  // The label is a fixed prefix followed by lowercase hex with no zero padding. For example, "插件"
  // ends in 15 hex digits instead of 16.
  for (const auto& c : cases) EXPECT_EQ(plugin_window_label(c.name), c.label) << c.name;
}

// One window per name. Opened again on the port it shows, it is only
// brought to the front (the page keeps where the user took it); opened on
// another port (the plug-in was spawned again there), it loads that address.
TEST(PluginWindows, OneWindowPerNameShowingTheLatestPort) {
  desktop::FakeApp app;
  const std::string label = plugin_window_label("demo");
  ASSERT_TRUE(open_webui_plugin_window(app, "demo", 9001));
  // Hiding the window lets the next open be seen to show it again.
  ASSERT_TRUE(app.hide(label));

  app.clear_log();
  ASSERT_TRUE(open_webui_plugin_window(app, "demo", 9001));
  // Same port: nothing is created or navigated, and the URL is left as it was.
  EXPECT_TRUE(app.calls({"navigate", "create_window"}).empty());
  EXPECT_EQ(app.window(label)->url, "http://127.0.0.1:9001");
  EXPECT_TRUE(app.window(label)->visible);

  ASSERT_TRUE(app.hide(label));
  app.clear_log();
  // New port: exactly one navigate to the new address is logged, and the window count stays at
  // one.
  ASSERT_TRUE(open_webui_plugin_window(app, "demo", 9002));
  const auto loads = app.calls({"navigate", "create_window"});
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].op, "navigate");
  EXPECT_EQ(loads[0].label, label);
  EXPECT_EQ(loads[0].args, (json{{"url", "http://127.0.0.1:9002"}}));
  EXPECT_EQ(app.labels(), std::vector<std::string>{label});
  const auto window = app.window(label);
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->url, "http://127.0.0.1:9002");
  EXPECT_EQ(window->options.title, "ZavadUI插件 · demo");
  EXPECT_EQ(window->options.inner_size, (desktop::LogicalSize{1280, 860}));
  EXPECT_TRUE(window->options.centered);
  EXPECT_TRUE(window->visible);
  EXPECT_TRUE(window->focused);

  // Labels are case-sensitive, so "Demo" gets a second window.
  ASSERT_TRUE(open_webui_plugin_window(app, "Demo", 9003));
  EXPECT_EQ(app.labels().size(), 2u);
}

TEST(PluginWindows, FailuresCarryTheirTexts) {
  desktop::FakeApp app;
  app.fail("create_window", "no display");
  auto built = open_webui_plugin_window(app, "demo", 9001);
  ASSERT_FALSE(built);
  // Only a create_window failure gets the fixed prefix; the show and navigate errors below come
  // through unchanged.
  EXPECT_EQ(built.error(), "打开ZavadUI插件窗口失败：no display");

  app.clear_failures();
  // This creates the window, so the next open on the same port reaches show instead of
  // create_window.
  ASSERT_TRUE(open_webui_plugin_window(app, "demo", 9001));
  app.fail("show", "cannot show");
  auto shown = open_webui_plugin_window(app, "demo", 9001);
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "cannot show");

  app.clear_failures();
  app.fail("navigate", "cannot load");
  // The port differs from the window's current one, so this open reaches navigate.
  auto loaded = open_webui_plugin_window(app, "demo", 9002);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "cannot load");
}

TEST(PluginWindows, PollAnswersOpenOnlyUsableItems) {
  const struct {
    const char* what;
    json answer;
    std::vector<std::pair<std::string, std::uint16_t>> opened;
  } cases[] = {
      {"usable items in order",
       json{{"items", json::array({json{{"name", "a"}, {"port", 9001}},
                                   json{{"name", "b"}, {"port", 9002}, {"extra", true}}})}},
       {{"a", 9001}, {"b", 9002}}},
      {"unusable elements skipped, the rest handled",
       json{{"items",
             json::array({json{{"name", "zero"}, {"port", 0}},
                          json{{"name", "negative"}, {"port", -1}},
                          json{{"name", "fraction"}, {"port", 9000.5}},
                          json{{"name", "text"}, {"port", "9000"}}, json{{"port", 9000}},
                          json{{"name", ""}, {"port", 9000}}, json{{"name", 5}, {"port", 9000}},
                          "not an object", json{{"name", "ok"}, {"port", 9004}}})}},
       {{"ok", 9004}}},
      {"ports past 65535 skipped, never wrapped",
       json{{"items", json::array({json{{"name", "wraps-to-0"}, {"port", 65536}},
                                   json{{"name", "wraps-to-1"}, {"port", 65537}},
                                   json{{"name", "wraps-to-8090"}, {"port", 0x100000000 + 8090}},
                                   json{{"name", "highest"}, {"port", 65535}}})}},
       {{"highest", 65535}}},
      {"an array answer", json::array({json{{"name", "a"}, {"port", 1}}}), {}},
      {"an object without items", json{{"name", "a"}, {"port", 1}}, {}},
      {"items not an array", json{{"items", json{{"name", "a"}, {"port", 1}}}}, {}},
  };
  // The cases show what counts as usable. The answer must be an object whose "items" is an array,
  // and each element must be an object with a non-empty string name. Its port must be an integer
  // from 1 to 65535, with larger values rejected rather than cut down to 16 bits. Usable items are
  // opened in array order.
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::uint16_t>> opened;
    // This opener always succeeds and only records what it was given.
    handle_open_window_requests(c.answer, [&](const std::string& name, std::uint16_t port) {
      opened.emplace_back(name, port);
      return Result<void>{};
    });
    EXPECT_EQ(opened, c.opened) << c.what;
  }
}

TEST(PluginWindows, AFailingOpenerDoesNotStopTheOthers) {
  const json answer{
      {"items", json::array({json{{"name", "a"}, {"port", 1}}, json{{"name", "b"}, {"port", 2}}})}};
  std::vector<std::string> tried;
  // The return value counts successes only. Here "a" fails and "b" succeeds, giving 1, yet both
  // are tried.
  const int opened =
      handle_open_window_requests(answer, [&](const std::string& name, std::uint16_t) {
        tried.push_back(name);
        if (name == "a") return Result<void>(fail("no window"));
        return Result<void>{};
      });
  EXPECT_EQ(tried, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(opened, 1);
}

}  // namespace
}  // namespace ruzo::plugins
