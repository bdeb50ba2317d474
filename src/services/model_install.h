#pragma once

#include <filesystem>

namespace ruzo::services {

// Installs the models the resources folder carries ({resource root}/models)
// into {agent home}/models and points the agent home's config.json at them:
// the document-reading GGUF model, the local speech-recognition model and the
// vision model. Each step logs its own trouble to standard error and gives up
// only itself; config.json edits go through the file's shared lock and never
// replace a file that does not parse. Any thread but the GTK thread; large
// copies block the caller.
void install_bundled_models(const std::filesystem::path& resource_root,
                            const std::filesystem::path& agent_home);

inline constexpr const char* STT_MODEL_DIR =
    "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2024-07-17";
inline constexpr const char* VISION_MODEL_DIR = "Qwen3-VL-4B-Instruct-MLX-4bit";

}  // namespace ruzo::services
