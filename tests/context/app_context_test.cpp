/*
 * Checks the application context that build_app_context returns: its identity and package version,
 * the single declared window, the asset scope, the capability name, the environment switch that
 * makes it fail, semver parsing, the embedded assets, and to_app_config. Each test builds a fresh
 * context, with no state shared between them beyond the environment variable.
 */
#include "context/app_context.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace ruzo::context {
namespace {

TEST(AppContext, IdentityAndDeclaredWindow) {
  auto c = build_app_context();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->identity.product_name, "RuzoVuzuz");
  EXPECT_EQ(c->identity.identifier, "com.ruzovuzuz.desktop");
  EXPECT_EQ(c->identity.version, "0.1.10");
  EXPECT_EQ(c->package.version.patch, 10);
  EXPECT_EQ(c->package.package_name, "ruzo-vuzuz-desktop");
  ASSERT_EQ(c->windows.size(), 1u);
  const auto& entry = c->windows[0];
  EXPECT_EQ(entry.label, "entry");
  EXPECT_EQ(entry.options.url, "index.html");
  EXPECT_EQ(entry.options.title, "Zavad");
  // Logical size 520 wide by 880 high; the window is also fixed-size, centered and decorated.
  EXPECT_EQ(entry.options.inner_size, (desktop::LogicalSize{520, 880}));
  EXPECT_FALSE(entry.options.resizable);
  EXPECT_TRUE(entry.options.centered);
  EXPECT_TRUE(entry.options.decorations);
  EXPECT_TRUE(entry.options.visible);
  EXPECT_TRUE(entry.options.focused);
  EXPECT_FALSE(entry.options.transparent);
  EXPECT_FALSE(entry.options.always_on_top);
  EXPECT_FALSE(entry.options.skip_taskbar);
  EXPECT_EQ(c->asset_scope,
            (std::vector<std::string>{"$HOME/.ruzo-vuzuz/**", "**/.ruzo-vuzuz/**"}));
  EXPECT_EQ(c->capability, "default");
}

// Only "1" breaks the build and "0" does not. The variable is removed afterwards so later builds
// succeed.
TEST(AppContext, BreaksOnlyWhenAsked) {
  ::setenv("RUZO_TEST_BREAK_CONTEXT", "0", 1);
  EXPECT_TRUE(build_app_context());
  ::setenv("RUZO_TEST_BREAK_CONTEXT", "1", 1);
  EXPECT_FALSE(build_app_context());
  ::unsetenv("RUZO_TEST_BREAK_CONTEXT");
}

TEST(ParseSemver, Versions) {
  EXPECT_EQ(parse_semver("0.1.10")->minor, 1);
  // Refused: fewer or more than three parts, non-digits, a leading zero as in "01", an empty part,
  // and a sign.
  for (const char* bad : {"", "0.1", "0.1.10.2", "a.b.c", "01.1.1", "0..1", "0.1.-1"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

TEST(EmbeddedAssets, PageShellScriptsAndIconDecompress) {
  auto c = build_app_context();
  ASSERT_TRUE(c);
  // A query string after "?" is ignored by find, so the page is still found.
  const auto* index = c->assets.find("/index.html?task_toast=eyJib2R5IjoiIn0");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->mime, "text/html");
  auto html = desktop::decompress(*index);
  ASSERT_TRUE(html) << html.error();
  EXPECT_NE(html->find("id=\"root\""), std::string::npos);
  EXPECT_EQ(c->assets.find("/no-such-file.js"), nullptr);
  // Each asset decompresses to its recorded size, and its MIME type agrees with mime_type_for on
  // its path.
  for (const auto& asset : c->assets.all()) {
    auto bytes = desktop::decompress(asset);
    ASSERT_TRUE(bytes) << asset.path;
    EXPECT_EQ(bytes->size(), asset.size) << asset.path;
    EXPECT_EQ(asset.mime, desktop::mime_type_for(asset.path));
    if (asset.path.ends_with(".js")) {
      EXPECT_EQ(asset.mime, "text/javascript");
    }
  }
  // At least the eight-byte PNG signature, checked through its "P" and "N" bytes.
  ASSERT_GE(c->default_icon_png.size(), 8u);
  EXPECT_EQ(c->default_icon_png[1], 'P');
  EXPECT_EQ(c->default_icon_png[2], 'N');
}

TEST(AppConfig, ScopeGetsTheHomeFolder) {
  auto c = build_app_context();
  ASSERT_TRUE(c);
  auto config = to_app_config(*c, "/tmp/data/webview", "/home/u", true);
  EXPECT_TRUE(config.asset_scope.allows("/home/u/.ruzo-vuzuz/uploads/1.png"));
  EXPECT_TRUE(config.asset_scope.allows("/work/ws/.ruzo-vuzuz/uploads/1.png"));
  EXPECT_FALSE(config.asset_scope.allows("/home/u/agent-home/1.png"));
  EXPECT_EQ(config.windows.at(0).first, "entry");
  EXPECT_TRUE(config.automation);
  // The same count the default capability resolves to in the capability tests.
  EXPECT_EQ(config.permissions.command_count(), 99u);
}

}  // namespace
}  // namespace ruzo::context
