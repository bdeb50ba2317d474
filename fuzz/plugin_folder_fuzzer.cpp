// Plug-in folders as an installer, a clone or a hand copy may leave them.
// Line 1 of the input is a plug-in name as a page sends it; the rest is
// written as the plugin-name.md of a plug-in folder. The name goes through
// the name check and, when it passes, the folder look-ups; the root's listing
// reads the description file the way the settings page shows it.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_support.h"
#include "plugins/plugin_folders.h"
#include "plugins/plugin_host.h"
#include "plugins/plugin_listing.h"
#include "plugins/plugin_windows.h"

namespace {

namespace fs = std::filesystem;
using namespace ruzo;

const fs::path& root() {
  static const fs::path made = [] {
    const fs::path dir = fuzz::scratch_dir() / "webUiPlugins";
    fs::create_directories(dir / "described");
    fs::create_directories(dir / "with-server" / "app");
    fuzz::write_file(dir / "with-server" / "app" / "server.py", "print('hi')\n");
    fs::create_directories(fuzz::scratch_dir() / "resources" / "webui" / "rirur");
    fuzz::write_file(fuzz::scratch_dir() / "resources" / "webui" / "rirur" / "plugin-name.md",
                     "Rirur\n");
    return dir;
  }();
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& plugins_root = root();
  auto [name_view, description] = fuzz::split_first_line(fuzz::as_text(data, size));
  const std::string name(name_view);
  fuzz::write_file(plugins_root / "described" / "plugin-name.md", description);

  plugins::PluginHostOptions options;
  options.root = plugins_root;
  options.resource_dirs = {fuzz::scratch_dir() / "resources"};
  plugins::PluginHost host(options);
  (void)plugins::list_installed_webui_plugins(host);
  (void)plugins::plugin_display_text(name, std::string(description));

  (void)plugins::resource_plugin_dir(host.options, name);
  if (plugins::check_plugin_name(name)) {
    (void)plugins::plugin_window_label(name);
    (void)plugins::plugin_window_options(name, 8080);
    if (auto folder = plugins::resolve_plugin_dir(host.options, name)) {
      (void)plugins::find_plugin_entry(*folder);
    }
  }
  return 0;
}
