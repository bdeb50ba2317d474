/*
 * Tests install_bundled_models, which copies bundled models from resources/models into the agent
 * home's models folder and records their paths in config.json. The cases cover which GGUF is
 * chosen, the speech model and its engine settings, the vision model folder copy, recopying when
 * sizes differ, and configs that must not be touched. layout() names the four paths each test uses
 * under a fresh ServiceTestEnv, and each test checks both the copied files and the resulting
 * config.
 */
#include "services/model_install.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/json_file.h"
#include "service_test_env.h"

namespace ruzo::services {
namespace {

using namespace testing;

struct Models {
  fs::path resources;
  fs::path source;
  fs::path target;
  fs::path config;
};

// The resources folder sits directly under the temporary root, while the target and config live in
// the agent home.
Models layout(const ServiceTestEnv& env) {
  Models m;
  m.resources = env.root / "resources";
  m.source = m.resources / "models";
  m.target = env.agent_home / "models";
  m.config = env.agent_home / "config.json";
  return m;
}

// Every source holds the same four bytes, so the choice rests on the file name (3b over 1.5b over
// 0.5b), not on size. Only the chosen file is copied. doc_read gets edge_model auto and
// gguf_model_path, but an explicit null edge_model is kept.
TEST(ModelInstall, GgufChoiceCopyAndConfiguration) {
  struct Case {
    const char* name;
    std::vector<std::string> sources;        // GGUF files present in the source
    std::optional<std::string> config;       // initial config.json
    std::optional<std::string> target_text;  // content already at the target of the chosen model
    std::string installed;                   // the chosen file name
    std::function<json(const Models&)> expected_doc_read;
  };
  const std::string big = "qwen2.5-3b-instruct-q4_k_m.gguf";
  const std::string small = "qwen2.5-0.5b-instruct-q4_k_m.gguf";
  const std::string mid = "qwen2.5-1.5b-instruct-q4_k_m.gguf";
  // Builds the expected doc_read for whichever file name is installed.
  auto at = [](const std::string& name) {
    return [name](const Models& m) {
      return json{{"edge_model", "auto"}, {"gguf_model_path", (m.target / name).string()}};
    };
  };
  const Case cases[] = {
      {"only the small one", {small}, std::nullopt, std::nullopt, small, at(small)},
      {"all three: the big one", {small, mid, big}, std::nullopt, std::nullopt, big, at(big)},
      {"same size, other content: kept", {big}, std::nullopt, "BBBB", big, at(big)},
      {"edge_model null stays",
       {big},
       R"({"doc_read":{"edge_model":null}})",
       std::nullopt,
       big,
       [&](const Models& m) {
         return json{{"edge_model", nullptr}, {"gguf_model_path", (m.target / big).string()}};
       }},
  };
  for (const auto& c : cases) {
    ServiceTestEnv env;
    Models m = layout(env);
    for (const auto& name : c.sources) write_text(m.source / name, "AAAA");
    if (c.config) write_text(m.config, *c.config);
    // BBBB has the same size as AAAA, so the "kept" case expects no recopy when the sizes match.
    if (c.target_text) write_text(m.target / c.installed, *c.target_text);
    install_bundled_models(m.resources, env.agent_home);
    // With nothing there beforehand, the target must hold the copied AAAA.
    EXPECT_EQ(read_text(m.target / c.installed), c.target_text.value_or("AAAA")) << c.name;
    EXPECT_EQ(read_json_file(m.config)["doc_read"], c.expected_doc_read(m)) << c.name;
    for (const auto& name : c.sources) {
      // Files other than the chosen one must not appear in the target.
      if (name != c.installed) {
        EXPECT_FALSE(fs::exists(m.target / name)) << c.name;
      }
    }
  }
}

// A configured path that names an existing file is kept, unless its file name matches a bundled
// model name, as old_bundled does even though it exists elsewhere. Missing files, folders and
// blank strings are replaced by the installed copy.
TEST(ModelInstall, GgufPathChosenByTheUserIsKept) {
  ServiceTestEnv env;
  Models m = layout(env);
  write_text(m.source / "qwen2.5-3b-instruct-q4_k_m.gguf", "AAAA");
  const fs::path mine = env.root / "mine.gguf";
  const fs::path old_bundled = env.root / "elsewhere" / "qwen2.5-1.5b-instruct-q4_k_m.gguf";
  write_text(mine, "x");
  write_text(old_bundled, "x");
  const fs::path installed = m.target / "qwen2.5-3b-instruct-q4_k_m.gguf";
  struct Case {
    std::string current;
    std::string expected;
  };
  const Case cases[] = {
      {mine.string(), mine.string()},
      {old_bundled.string(), installed.string()},
      {(env.root / "gone.gguf").string(), installed.string()},
      {env.root.string(), installed.string()},  // a folder
      {"  ", installed.string()},
  };
  for (const auto& c : cases) {
    // Each case starts from a compact config naming only the current path, and the bytes are kept
    // for comparison.
    write_text(m.config, dump_compact(json{{"doc_read", {{"gguf_model_path", c.current}}}}));
    const std::string before = read_text(m.config);
    install_bundled_models(m.resources, env.agent_home);
    EXPECT_EQ(read_json_file(m.config)["doc_read"]["gguf_model_path"], c.expected) << c.current;
    // A kept path must leave config.json byte for byte unchanged, not just hold the same value.
    if (c.expected == c.current) {
      EXPECT_EQ(read_text(m.config), before) << "rewritten for " << c.current;
    }
  }
}

// Only model.int8.onnx and tokens.txt are copied. An engine of google is kept without adding
// local_model. Any other engine, including Local written with a capital, becomes local. An
// existing non-blank local_model is kept, and a blank one is replaced.
TEST(ModelInstall, SpeechModelAndEngine) {
  const std::string dir = STT_MODEL_DIR;
  struct Case {
    const char* name;
    std::optional<std::string> config;
    json expected_stt;
  };
  const Case cases[] = {
      {"no config", std::nullopt, {{"engine", "local"}, {"local_model", dir}}},
      {"google kept", R"({"stt":{"engine":"google"}})", {{"engine", "google"}}},
      {"Local replaced",
       R"({"stt":{"engine":"Local","local_model":"mine"}})",
       {{"engine", "local"}, {"local_model", "mine"}}},
      {"blank model replaced",
       R"({"stt":{"engine":"x","local_model":"  "}})",
       {{"engine", "local"}, {"local_model", dir}}},
  };
  for (const auto& c : cases) {
    ServiceTestEnv env;
    Models m = layout(env);
    write_text(m.source / dir / "model.int8.onnx", "onnx");
    write_text(m.source / dir / "tokens.txt", "tokens");
    if (c.config) write_text(m.config, *c.config);
    install_bundled_models(m.resources, env.agent_home);
    EXPECT_EQ(read_text(m.target / dir / "model.int8.onnx"), "onnx") << c.name;
    EXPECT_EQ(read_text(m.target / dir / "tokens.txt"), "tokens") << c.name;
    EXPECT_FALSE(fs::exists(m.target / dir / "LICENSE")) << c.name;
    EXPECT_EQ(read_json_file(m.config)["stt"], c.expected_stt) << c.name;
  }
}

// A speech model without tokens.txt and a vision model without model.safetensors are skipped, so
// neither the models folder nor config.json is created.
TEST(ModelInstall, IncompleteSourcesAreSkipped) {
  ServiceTestEnv env;
  Models m = layout(env);
  write_text(m.source / STT_MODEL_DIR / "model.int8.onnx", "onnx");  // no tokens.txt
  write_text(m.source / VISION_MODEL_DIR / "config.json", "{}");     // no model.safetensors
  install_bundled_models(m.resources, env.agent_home);
  EXPECT_FALSE(fs::exists(m.target));
  EXPECT_FALSE(fs::exists(m.config));
}

// Only top-level regular files are copied: subfolders, dangling links and FIFOs are left out.
// vision_model_path is kept when it names an existing folder, and is otherwise set to the
// installed folder.
TEST(ModelInstall, VisionModelFirstLevelFilesAndPath) {
  struct Case {
    const char* name;
    std::function<std::string(const ServiceTestEnv&)> current;
    bool kept;
  };
  const Case cases[] = {
      {"absent", [](const ServiceTestEnv&) { return std::string(); }, false},
      {"existing folder elsewhere", [](const ServiceTestEnv& e) { return e.home.string(); }, true},
      {"a file", [](const ServiceTestEnv& e) { return e.script.string(); }, false},
  };
  for (const auto& c : cases) {
    ServiceTestEnv env;
    Models m = layout(env);
    const fs::path source = m.source / VISION_MODEL_DIR;
    write_text(source / "model.safetensors", "weights");
    write_text(source / "config.json", "{}");
    write_text(source / "sub" / "nested.bin", "nested");
    // Entries that cannot be read as files are passed over; the rest is copied.
    fs::create_symlink(source / "gone.bin", source / "dangling.bin");
    // A FIFO with no writer would block a plain read, so the install must pass over it for the
    // test to finish.
    ASSERT_EQ(::mkfifo((source / "pipe").c_str(), 0600), 0);
    const std::string current = c.current(env);
    // The "absent" case writes no config, so the installer creates one.
    if (!current.empty())
      write_text(m.config, dump_compact(json{{"doc_read", {{"vision_model_path", current}}}}));
    install_bundled_models(m.resources, env.agent_home);
    const fs::path target = m.target / VISION_MODEL_DIR;
    EXPECT_EQ(read_text(target / "model.safetensors"), "weights") << c.name;
    EXPECT_EQ(read_text(target / "config.json"), "{}") << c.name;
    EXPECT_FALSE(fs::exists(target / "sub")) << c.name;
    // symlink_status sees a copied dangling link even though its target is missing, which
    // exists(path) would not.
    EXPECT_FALSE(fs::exists(fs::symlink_status(target / "dangling.bin"))) << c.name;
    EXPECT_FALSE(fs::exists(target / "pipe")) << c.name;
    EXPECT_EQ(read_json_file(m.config)["doc_read"]["vision_model_path"],
              c.kept ? current : target.string())
        << c.name;
  }
}

// Source and target differ in size, so the file is copied again.
TEST(ModelInstall, ModelFileOfAnotherSizeIsCopiedAgain) {
  ServiceTestEnv env;
  Models m = layout(env);
  const std::string name = "qwen2.5-3b-instruct-q4_k_m.gguf";
  write_text(m.source / name, "new-content");
  write_text(m.target / name, "old");
  install_bundled_models(m.resources, env.agent_home);
  EXPECT_EQ(read_text(m.target / name), "new-content");
  // No temporary file is left beside it.
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(m.target)) ++entries;
  // Exactly one entry means the copy leaves nothing else beside the model.
  EXPECT_EQ(entries, 1);
}

// A top-level array, or a doc_read and stt that are not objects, leaves config.json untouched even
// when bundled models are ready to install.
TEST(ModelInstall, UnusableConfigDocumentsAreLeftAlone) {
  const char* documents[] = {R"([1,2,3])", R"({"doc_read":"x","stt":[1]})"};
  for (const char* document : documents) {
    ServiceTestEnv env;
    Models m = layout(env);
    write_text(m.source / "qwen2.5-3b-instruct-q4_k_m.gguf", "AAAA");
    write_text(m.source / STT_MODEL_DIR / "model.int8.onnx", "onnx");
    write_text(m.source / STT_MODEL_DIR / "tokens.txt", "tokens");
    write_text(m.config, document);
    install_bundled_models(m.resources, env.agent_home);
    EXPECT_EQ(read_text(m.config), document);
  }
}

}  // namespace
}  // namespace ruzo::services
