// The settings files as a hand edit or the daemon may leave them: the input
// is written as the user's config.json (which is also the agent home's) and
// as the plug-ins' plugins.json, then read through every reader the program
// has for them: the store and each section (socket, instant messaging, macro
// flows, dual-machine and capture, setup, workspace), the socket's own
// loader, the start-up repairs of the agent mode and the bundled-model
// settings, one locked save over the document, and the plug-in registry with
// the installed-plug-in listing built on it. The same readers take NUL bytes
// after the value as padding, so inputs that end in NUL bytes reach that path
// as well.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "automation/dual_machine.h"
#include "companion/socket_config.h"
#include "core/config_store.h"
#include "core/setup_record.h"
#include "core/settings_sections.h"
#include "fuzz_support.h"
#include "plugins/plugin_folders.h"
#include "plugins/plugin_host.h"
#include "plugins/plugin_listing.h"
#include "services/model_install.h"
#include "services/service_manager.h"

namespace {

namespace fs = std::filesystem;
using namespace ruzo;

struct Tree {
  fs::path home;         // HOME
  fs::path settings;     // {HOME}/.ruzo-vuzuz
  fs::path resources;    // bundled models, one tiny file each
  fs::path plugins;      // the plug-ins root
};

// The folders stay; their files are rewritten by every input.
const Tree& tree() {
  static const Tree made = [] {
    Tree t;
    t.home = fuzz::scratch_dir() / "home";
    t.settings = t.home / ".ruzo-vuzuz";
    t.resources = fuzz::scratch_dir() / "resources";
    t.plugins = fuzz::scratch_dir() / "webUiPlugins";
    fs::create_directories(t.settings);
    fs::create_directories(t.resources / "models" / services::STT_MODEL_DIR);
    fs::create_directories(t.resources / "models" / services::VISION_MODEL_DIR);
    fs::create_directories(t.plugins / "alpha");
    fs::create_directories(t.plugins / "beta");
    fuzz::write_file(t.resources / "models" / "qwen2.5-0.5b-instruct-q4_k_m.gguf", "gguf");
    fuzz::write_file(t.resources / "models" / services::STT_MODEL_DIR / "model.int8.onnx", "m");
    fuzz::write_file(t.resources / "models" / services::STT_MODEL_DIR / "tokens.txt", "t");
    fuzz::write_file(t.resources / "models" / services::VISION_MODEL_DIR / "model.safetensors", "v");
    fuzz::write_file(t.plugins / "alpha" / "plugin-name.md", "Alpha\nThe first one");
    ::setenv("HOME", t.home.c_str(), 1);
    ::unsetenv("USERPROFILE");
    ::unsetenv("ZOVA_AGENT_HOME");
    return t;
  }();
  return made;
}

// A broken file is moved aside rather than overwritten; those copies would
// pile up over a run.
void remove_set_aside(const fs::path& folder) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) {
    if (entry.path().filename().string().find(".broken-") != std::string::npos) {
      fs::remove(entry.path(), ignored);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Tree& t = tree();
  const std::string_view bytes = fuzz::as_text(data, size);

  // config.json through the store and its sections.
  fuzz::write_file(t.settings / "config.json", bytes);
  const json doc = read_config_value();
  (void)dump_pretty(doc);
  (void)is_setup_completed();
  (void)read_socket_section();
  (void)cursor_workspace_from_config();
  (void)get_cursor_workspace();
  (void)get_im_config();
  (void)get_mkflow_config();
  const json dual = get_dual_machine_config();
  (void)automation::capture_start_request(dual.contains("capture") ? dual["capture"] : json());
  if (const json* capture = json_member(doc, "capture")) {
    (void)automation::capture_start_request(*capture);
  }
  (void)get_agent_setup_config();
  if (const json* section = json_member(doc, "socket")) {
    (void)companion::socket_config_from_section(*section);
  }
  (void)companion::load_socket_config_from(t.home.string());

  // The start-up repairs edit the same file under its lock.
  services::repair_agent_mode(t.settings);
  fuzz::write_file(t.settings / "config.json", bytes);
  services::install_bundled_models(t.resources, t.settings);
  fuzz::write_file(t.settings / "config.json", bytes);
  (void)save_mkflow_config("trace");
  remove_set_aside(t.settings);

  // plugins.json through the registry reader and the listing.
  fuzz::write_file(t.plugins / "plugins.json", bytes);
  plugins::PluginHostOptions options;
  options.root = t.plugins;
  plugins::PluginHost host(options);
  const json registry = plugins::read_plugins_registry(host.options);
  for (const char* name : {"alpha", "beta", "gamma"}) {
    const json entry = plugins::registry_entry(registry, name);
    (void)plugins::entry_running(entry);
    (void)plugins::entry_port(entry);
    (void)plugins::entry_installed_at(entry);
  }
  if (registry.is_object()) {
    for (const auto& [name, value] : registry.items()) {
      (void)plugins::registry_entry(registry, name);
    }
  }
  (void)plugins::list_installed_webui_plugins(host);
  (void)plugins::update_plugins_registry(host.options, [](json& reg) { reg["alpha"]["running"] = false; });
  remove_set_aside(t.plugins);
  return 0;
}
