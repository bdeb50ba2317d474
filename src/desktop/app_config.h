#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/executor.h"
#include "desktop/assets.h"
#include "desktop/page_script.h"
#include "desktop/permissions.h"
#include "desktop/types.h"

namespace ruzo::desktop {

// What a backend is built from: identity, the windows created when the
// loop is ready, the permission table, the page build, the local-file
// scope, the default icon and the web-view data folder.
struct AppConfig {
  std::string product_name;
  std::string identifier;
  std::string version;
  std::vector<std::pair<std::string, WindowOptions>> windows;
  PermissionTable permissions;
  AssetTable assets;
  AssetScope asset_scope;
  std::span<const unsigned char> default_icon_png;
  // Base data and cache folder of the web views (page storage persists).
  std::filesystem::path data_dir;
  // Lets WebKitWebDriver drive the program's windows.
  bool automation = false;
  // The service ports handed to our pages.
  PageServices page_services;
  // The program's worker threads, for the framework's blocking work (file
  // reads of the schemes, dialogs, opening URLs). None: the App starts a
  // pool of its own.
  std::shared_ptr<ThreadExecutor> workers;
};

}  // namespace ruzo::desktop
