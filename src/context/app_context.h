#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "desktop/app_config.h"
#include "desktop/assets.h"
#include "desktop/permissions.h"
#include "desktop/types.h"

namespace ruzo::context {

struct Identity {
  std::string product_name;
  std::string identifier;
  std::string version;
};

struct SemanticVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct DeclaredWindow {
  std::string label;
  desktop::WindowOptions options;
};

// Everything about the program fixed at build time. Built once at start
// (on its own thread), read-only afterwards and read from any thread.
struct AppContext {
  Identity identity;
  PackageInfo package;
  std::vector<DeclaredWindow> windows;
  std::vector<std::string> asset_scope;  // "$HOME/.ruzo-vuzuz/**", "**/.ruzo-vuzuz/**"
  std::string capability = "default";
  desktop::PermissionTable permissions;
  desktop::AssetTable assets;
  std::span<const unsigned char> default_icon_png;
  std::string dev_url;
  std::string frontend_dist;
};

// The builder. Fails (the caller exits 101) only when a constant does not
// parse, or when RUZO_TEST_BREAK_CONTEXT=1 asks it to, for the tests of
// that exit path.
Result<AppContext> build_app_context();

Result<SemanticVersion> parse_semver(std::string_view text);

// What the GTK backend needs from the context. `data_dir` is the web-view
// data folder; `home` the user's home folder substituted into the scope.
desktop::AppConfig to_app_config(const AppContext& context, const std::filesystem::path& data_dir,
                                 const std::filesystem::path& home, bool automation);

}  // namespace ruzo::context
