/*
 * Builds the program's fixed context and turns it into the configuration the desktop backend
 * takes. build_app_context fills in the identity, package data, the single declared window, the
 * asset scope, the resolved permission table, the embedded assets and the development address. It
 * fails early on the test switch, a version that does not parse, a capability that does not
 * resolve, or a malformed development address. to_app_config then copies the parts the backend
 * needs and adds the data folder, the home folder and the automation flag.
 */
#include "context/app_context.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "context/capability.h"
#include "context/embedded_assets.h"

namespace ruzo::context {
namespace {

constexpr const char* kVersion = "0.1.10";
constexpr const char* kDevUrl = "http://localhost:1420/";

bool parse_number(std::string_view text, int& out) {
  // Accepts plain decimal digits only, with no leading zero: "0" passes, while "07", "+7" and ""
  // fail. from_chars also fails when the value overflows int.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

Result<void> check_dev_url(std::string_view url) {
  // Only the shape matters: a release build never loads it.
  if (!(url.starts_with("http://") || url.starts_with("https://")))
    return fail("invalid development url: " + std::string(url));
  std::string_view rest = url.substr(url.find("//") + 2);
  if (rest.empty() || rest.front() == '/')
    return fail("invalid development url: " + std::string(url));
  return {};
}

}  // namespace

Result<SemanticVersion> parse_semver(std::string_view text) {
  SemanticVersion v;
  std::string_view parts[3];
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = i < 2 ? text.find('.', start) : text.size();
    if (dot == std::string_view::npos) return fail("invalid version: " + std::string(text));
    parts[i] = text.substr(start, dot - start);
    start = dot + 1;
  }
  if (!parse_number(parts[0], v.major) || !parse_number(parts[1], v.minor) ||
      !parse_number(parts[2], v.patch)) {
    return fail("invalid version: " + std::string(text));
  }
  return v;
}

Result<AppContext> build_app_context() {
  // The test switch is checked before anything else, so the failure path runs even when every
  // constant is good.
  if (const char* broken = std::getenv("RUZO_TEST_BREAK_CONTEXT");
      broken && std::strcmp(broken, "1") == 0) {
    return fail("application context broken on request (RUZO_TEST_BREAK_CONTEXT=1)");
  }
  AppContext c;
  c.identity = {"RuzoVuzuz", "com.ruzovuzuz.desktop", kVersion};
  // The identity keeps the version as text, while the package keeps it parsed; both come from the
  // same constant.
  auto version = parse_semver(kVersion);
  if (!version) return fail(version.error());
  c.package = {"RuzoVuzuz", *version, "RuzoVuzuz", "RuzoVuzuz Desktop shell", "ruzo-vuzuz-desktop"};
  c.windows.push_back(DeclaredWindow{"entry", desktop::WindowOptions{.url = "index.html",
                                                                     .title = "Zavad",
                                                                     .inner_size = {520, 880},
                                                                     .resizable = false,
                                                                     .centered = true}});
  c.asset_scope = {"$HOME/.ruzo-vuzuz/**", "**/.ruzo-vuzuz/**"};
  c.capability = default_capability().identifier;
  // This is the same resolution that check_permission later repeats on first use, so a bad
  // manifest or capability stops startup here.
  auto table = resolve_capability(default_capability(), permission_manifests());
  if (!table) return fail(table.error());
  c.permissions = std::move(*table);
  c.assets = desktop::AssetTable(embedded_assets());
  c.default_icon_png = embedded_default_icon();
  if (auto dev = check_dev_url(kDevUrl); !dev) return fail(dev.error());
  c.dev_url = kDevUrl;
  c.frontend_dist = "../ui/dist";
  return c;
}

desktop::AppConfig to_app_config(const AppContext& context, const std::filesystem::path& data_dir,
                                 const std::filesystem::path& home, bool automation) {
  desktop::AppConfig config;
  config.product_name = context.identity.product_name;
  config.identifier = context.identity.identifier;
  config.version = context.identity.version;
  for (const auto& w : context.windows) config.windows.emplace_back(w.label, w.options);
  config.permissions = context.permissions;
  config.assets = context.assets;
  // The context keeps the patterns with "$HOME" unresolved; the user's home folder is supplied
  // only when the backend configuration is built.
  config.asset_scope = desktop::AssetScope(context.asset_scope, home);
  config.default_icon_png = context.default_icon_png;
  config.data_dir = data_dir;
  config.automation = automation;
  return config;
}

}  // namespace ruzo::context
