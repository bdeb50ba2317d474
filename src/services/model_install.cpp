/*
 * Copies the models carried under the resource root's models folder into the agent home's models
 * folder, then edits config.json so the document-reading, speech and vision settings point at
 * them. Each installer decides whether to copy by comparing one marker file's size with
 * copy_is_current and copies through copy_file_replacing. It then reads config.json once without
 * the lock, and only when an update looks due calls update_config, whose edit step checks the same
 * need again on the document read under the lock. start_all_services runs this install before
 * starting the TTS proxy and the daemon, then polls the daemon's health.
 */
#include "services/model_install.h"

#include <functional>

#include "core/console.h"
#include "core/fs_util.h"
#include "core/json_file.h"
#include "core/paths.h"
#include "core/text.h"
#include "services/resource_tools.h"
#include "services/service_manager.h"

namespace ruzo::services {
namespace fs = std::filesystem;

namespace {

// Order is preference: install_gguf takes the first name present in the source folder.
// gguf_needs_update treats a configured file with any of these names as replaceable, so a
// configured model with another name is kept.
const char* const GGUF_NAMES[] = {
    "qwen2.5-3b-instruct-q4_k_m.gguf",
    "qwen2.5-1.5b-instruct-q4_k_m.gguf",
    "qwen2.5-0.5b-instruct-q4_k_m.gguf",
};

// True also when create_directories reported an error but the folder exists anyway; only an error
// that leaves no folder is logged with the prefix, and it stops the caller's step.
bool create_dirs(const fs::path& dir, const char* failure_prefix) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec && !is_dir(dir)) {
    program_console_line(std::string(failure_prefix) + os_error_text(ec.value()));
    return false;
  }
  return true;
}

// The section object of `doc`, created when absent or null; nullptr when the
// document or the section has no place for keys (they are then left alone).
json* section_of(json& doc, const char* key) {
  if (doc.is_null()) doc = json::object();
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) {
    doc[key] = json::object();
    it = doc.find(key);
  }
  // A section holding a non-object value, such as a string, is not overwritten: nullptr makes the
  // caller report no change.
  return it->is_object() ? &*it : nullptr;
}

// Re-checks the need for an update on the current document under the file's
// lock and writes only when the step changed something.
void update_config(const fs::path& agent_home, const std::function<bool(json&)>& edit,
                   const std::string& success_line) {
  auto written =
      update_json_file_by_step(agent_home / "config.json", [&](json& doc) -> Result<void> {
        // A false edit becomes a failed Result, so the file is not written and the success line
        // below is not printed.
        if (!edit(doc)) return fail("unchanged");
        return {};
      });
  if (!written) {
    // config_write_failure_line decides whether a failure is printed at all; when it gives
    // nothing, the failure stays silent.
    if (auto line = config_write_failure_line(written.error())) program_console_line(*line);
    return;
  }
  program_console_line(success_line);
}

// Empty when the section is missing; otherwise the member's text with its surrounding whitespace
// trimmed.
std::string string_member(const json& doc, const char* section, const char* key) {
  const json* sec = json_member(doc, section);
  return sec == nullptr ? std::string() : trim_ws(json_text(*sec, key));
}

// Due when no path is set or the file is gone, and not due when the path equals the target.
// Otherwise it is due only for a bundled file name. For example, an existing user file "my.gguf"
// gives false, while another existing bundled file gives true.
bool gguf_needs_update(const json& doc, const std::string& target) {
  std::string current = string_member(doc, "doc_read", "gguf_model_path");
  if (current.empty() || !is_file(current)) return true;
  if (current == target) return false;
  std::string name = fs::path(current).filename().string();
  for (const char* bundled : GGUF_NAMES) {
    if (name == bundled) return true;
  }
  return false;
}

void install_gguf(const fs::path& source_dir, const fs::path& target_dir,
                  const fs::path& agent_home) {
  const char* chosen = nullptr;
  for (const char* name : GGUF_NAMES) {
    if (is_file(source_dir / name)) {
      chosen = name;
      break;
    }
  }
  // With no bundled GGUF present, config.json is not touched.
  if (chosen == nullptr) return;
  const fs::path target = target_dir / chosen;
  // A same-size target skips the copy, but the config check below still runs.
  if (!copy_is_current(source_dir / chosen, target)) {
    if (!create_dirs(target_dir, "create models dir failed: ")) return;
    auto copied = copy_file_replacing(source_dir / chosen, target);
    if (!copied) {
      program_console_line("copy bundled GGUF model failed: " + copied.error());
      return;
    }
    program_console_line("installed bundled GGUF model -> " + target.string());
  }
  // The config stores and compares this converted text, so a later run's equality test matches
  // what was written.
  const std::string target_text = utf8_lossy(target.string());
  // An unlocked read first, so a config that needs no change is never opened for writing.
  if (!gguf_needs_update(read_json_file(agent_home / "config.json"), target_text)) return;
  update_config(
      agent_home,
      [&](json& doc) {
        if (!gguf_needs_update(doc, target_text)) return false;
        json* section = section_of(doc, "doc_read");
        if (section == nullptr) return false;
        (*section)["gguf_model_path"] = target_text;
        // edge_model gets "auto" only when the key is absent; any existing value, even null, is
        // kept.
        if (!section->contains("edge_model")) (*section)["edge_model"] = "auto";
        return true;
      },
      "config doc_read.gguf_model_path -> " + target_text);
}

// Any engine other than local or google, including an empty or missing one, counts as due and is
// set to local.
bool stt_needs_update(const json& doc) {
  std::string engine = string_member(doc, "stt", "engine");
  return engine != "local" && engine != "google";
}

void install_stt(const fs::path& source_root, const fs::path& target_root,
                 const fs::path& agent_home) {
  const fs::path source = source_root / STT_MODEL_DIR;
  // The model and tokens.txt are both required; LICENSE is copied only when present.
  if (!is_file(source / "model.int8.onnx") || !is_file(source / "tokens.txt")) return;
  const fs::path target = target_root / STT_MODEL_DIR;
  // Only the model file's size decides whether the folder is copied again.
  if (!copy_is_current(source / "model.int8.onnx", target / "model.int8.onnx")) {
    if (!create_dirs(target, "create stt model dir failed: ")) return;
    for (const char* name : {"model.int8.onnx", "tokens.txt", "LICENSE"}) {
      if (!is_file(source / name)) continue;
      auto copied = copy_file_replacing(source / name, target / name);
      if (!copied) {
        // A failed file stops the rest and leaves the files already copied in place; the config
        // step is skipped too.
        program_console_line(std::string("copy bundled STT model file ") + name +
                             " failed: " + copied.error());
        return;
      }
    }
    program_console_line("installed bundled STT model -> " + target.string());
  }
  if (!stt_needs_update(read_json_file(agent_home / "config.json"))) return;
  update_config(
      agent_home,
      [](json& doc) {
        if (!stt_needs_update(doc)) return false;
        json* section = section_of(doc, "stt");
        if (section == nullptr) return false;
        (*section)["engine"] = "local";
        // local_model is filled only when it is blank, so a configured model folder is kept.
        if (trim_ws(json_text(*section, "local_model")).empty())
          (*section)["local_model"] = STT_MODEL_DIR;
        return true;
      },
      "config stt.engine -> local");
}

// Due when no path is set or the path is not an existing folder; any existing folder, even the
// user's own, is kept.
bool vision_needs_update(const json& doc) {
  std::string current = string_member(doc, "doc_read", "vision_model_path");
  return current.empty() || !is_dir(current);
}

void install_vision(const fs::path& source_root, const fs::path& target_root,
                    const fs::path& agent_home) {
  const fs::path source = source_root / VISION_MODEL_DIR;
  if (!is_file(source / "model.safetensors")) return;
  const fs::path target = target_root / VISION_MODEL_DIR;
  if (!copy_is_current(source / "model.safetensors", target / "model.safetensors")) {
    if (!create_dirs(target, "create vision model dir failed: ")) return;
    std::error_code ec;
    fs::directory_iterator it(source, ec);
    if (ec) {
      program_console_line("read bundled vision model dir failed");
      return;
    }
    // Only top-level regular files are copied and subfolders are skipped; an iteration error ends
    // the loop.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      if (!it->is_regular_file(type_ec)) continue;
      auto name = it->path().filename();
      auto copied = copy_file_replacing(it->path(), target / name);
      if (!copied) {
        program_console_line("copy bundled vision model file " + name.string() +
                             " failed: " + copied.error());
        return;
      }
    }
    program_console_line("installed bundled vision model -> " + target.string());
  }
  const std::string target_text = utf8_lossy(target.string());
  if (!vision_needs_update(read_json_file(agent_home / "config.json"))) return;
  update_config(
      agent_home,
      [&](json& doc) {
        if (!vision_needs_update(doc)) return false;
        json* section = section_of(doc, "doc_read");
        if (section == nullptr) return false;
        (*section)["vision_model_path"] = target_text;
        return true;
      },
      "config doc_read.vision_model_path -> " + target_text);
}

}  // namespace

// The three installs are independent: a failure in one leaves the others to run.
void install_bundled_models(const fs::path& resource_root, const fs::path& agent_home) {
  const fs::path source = resource_root / "models";
  const fs::path target = agent_home / "models";
  install_gguf(source, target, agent_home);
  install_stt(source, target, agent_home);
  install_vision(source, target, agent_home);
}

// When the exit has begun, nothing starts. The models are installed only if a resource root is
// found. A failed TTS proxy start is returned before the daemon is started. Health is then polled
// daemon_check_attempts times with daemon_check_pause between tries. With zero attempts, the call
// fails with the timeout text at once.
Result<void> start_all_services(ServiceManager& manager) {
  if (manager.exiting()) return fail(EXITING_TEXT);
  if (auto root = resource_root_dir(manager.options().locations)) {
    // The agent home is asked again for every use: the environment may change.
    install_bundled_models(*root, agent_home_dir());
  }
  if (auto started = start_tts_proxy(manager); !started) return started;
  if (auto started = start_daemon(manager); !started) return started;
  for (int attempt = 0; attempt < manager.options().daemon_check_attempts; ++attempt) {
    if (daemon_health(manager)) return {};
    // The exit gives the wait up at once: it waits for this to finish.
    if (!manager.pause_unless_exiting(manager.options().daemon_check_pause)) {
      return fail(EXITING_TEXT);
    }
  }
  return fail("daemon health check timeout");
}

}  // namespace ruzo::services
