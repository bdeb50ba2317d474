/*
 * Checks two ways of getting the agent setup. parse_agent_setup_config reads a value given as
 * either an object or a nine-element array, and refuses with messages in a fixed wording naming
 * the type or field at fault. get_agent_setup_config and agent_setup_config_from build the setup
 * from the stored config document, quietly using defaults for members that are missing or of the
 * wrong type.
 */
#include "core/setup_record.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/config_store.h"
#include "temp_home.h"

namespace ruzo {
namespace {

json full_object() {
  return json{
      {"setup_completed", true},   {"agent_mode", "codex"}, {"llm_base_url", "https://x/v1"},
      {"llm_api_key", "k"},        {"llm_model", "m"},      {"llm_vision", false},
      {"codex_bin", "/bin/codex"}, {"codex_model", "cm"},   {"codex_timeout_sec", 60}};
}

json full_array() {
  // The array form takes the nine fields by position, in the same order as the object keys above.
  return json::array({true, "codex", "https://x/v1", "k", "m", false, "/bin/codex", "cm", 60});
}

TEST(ParseAgentSetupConfig, AcceptsObjectAndArrayForms) {
  for (const json& value : {full_object(), full_array()}) {
    auto parsed = parse_agent_setup_config(value);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_TRUE(parsed->setup_completed);
    EXPECT_EQ(parsed->agent_mode, "codex");
    EXPECT_EQ(parsed->codex_bin, "/bin/codex");
    EXPECT_FALSE(parsed->llm_vision);
    EXPECT_EQ(parsed->codex_timeout_sec, 60u);
  }
  // An unknown extra key in the object form is ignored, not refused.
  json extra = full_object();
  extra["tenth"] = json::array();
  EXPECT_TRUE(parse_agent_setup_config(extra));
}

TEST(ParseAgentSetupConfig, RefusesWithTheReaderTexts) {
  auto without = [](const char* key) {
    json v = full_object();
    v.erase(key);
    return v;
  };
  auto with = [](const char* key, json value) {
    json v = full_object();
    v[key] = std::move(value);
    return v;
  };
  json eight = full_array();
  eight.erase(8);
  json ten = full_array();
  ten.push_back(1);
  json array_bad_type = full_array();
  array_bad_type[1] = 5;
  // Camel-case keys are not matched, so the first required field is reported missing.
  json camel = {{"setupCompleted", true}, {"agentMode", "dsh"}};
  struct Case {
    json value;
    std::string error;
  };
  // A negative integer is an "invalid value" for u64, while a float or null is an "invalid type".
  const Case cases[] = {
      {without("llm_vision"), "missing field `llm_vision`"},
      {camel, "missing field `setup_completed`"},
      {with("llm_model", 5), "invalid type: integer `5`, expected a string"},
      {with("setup_completed", "true"), "invalid type: string \"true\", expected a boolean"},
      {with("codex_timeout_sec", 1.5), "invalid type: floating point `1.5`, expected u64"},
      {with("codex_timeout_sec", -1), "invalid value: integer `-1`, expected u64"},
      {with("codex_timeout_sec", nullptr), "invalid type: null, expected u64"},
      // The first wrong member by key order, before any missing field.
      {[&] {
         // The keys sort as agent_mode, llm_model, setup_completed, so the wrong type of
         // agent_mode is reported before llm_model's and before the missing setup_completed.
         json v = with("llm_model", false);
         v["agent_mode"] = json::array();
         v.erase("setup_completed");
         return v;
       }(),
       "invalid type: sequence, expected a string"},
      {eight, "invalid length 8, expected struct AgentSetupConfig with 9 elements"},
      {ten, "invalid length 10, expected fewer elements in array"},
      {array_bad_type, "invalid type: integer `5`, expected a string"},
      {"text", "invalid type: string \"text\", expected struct AgentSetupConfig"},
      {nullptr, "invalid type: null, expected struct AgentSetupConfig"},
  };
  // Every case must fail, and the error text must match exactly.
  for (const auto& c : cases) {
    auto parsed = parse_agent_setup_config(c.value);
    ASSERT_FALSE(parsed) << c.value;
    EXPECT_EQ(parsed.error(), c.error) << c.value;
  }
}

// With an empty TempHome there is no config file, so every field takes its default.
TEST(GetAgentSetupConfig, DefaultsAndStoredValues) {
  testing::TempHome home;
  AgentSetupConfig none = get_agent_setup_config();
  EXPECT_FALSE(none.setup_completed);
  EXPECT_EQ(none.agent_mode, "dsh");
  EXPECT_EQ(none.llm_base_url, DEFAULT_LLM_BASE_URL);
  EXPECT_EQ(none.llm_model, "deepseek-v4-flash");
  EXPECT_TRUE(none.llm_vision);
  EXPECT_EQ(none.codex_timeout_sec, 1800u);

  struct Case {
    json doc;
    std::string mode;
    std::string base_url;
    uint64_t timeout;
    bool completed;
  };
  // The mode is trimmed of ordinary and full-width spaces, and a blank or non-string mode becomes
  // "dsh". An empty base_url is kept as given. timeout_sec is taken only as a non-negative
  // integer, so 0 is kept while -5, 60.5 and "60" give 1800. completed must be a real boolean.
  const Case cases[] = {
      {{{"agent", {{"mode", "  codex \u3000"}}}}, "codex", DEFAULT_LLM_BASE_URL, 1800, false},
      {{{"agent", {{"mode", "   "}}}, {"llm", {{"base_url", ""}}}}, "dsh", "", 1800, false},
      {{{"agent", {{"mode", 3}}}, {"codex", {{"timeout_sec", 0}}}},
       "dsh",
       DEFAULT_LLM_BASE_URL,
       0,
       false},
      {{{"codex", {{"timeout_sec", -5}}}, {"setup", {{"completed", "true"}}}},
       "dsh",
       DEFAULT_LLM_BASE_URL,
       1800,
       false},
      {{{"codex", {{"timeout_sec", 60.5}}}, {"setup", {{"completed", true}}}},
       "dsh",
       DEFAULT_LLM_BASE_URL,
       1800,
       true},
      {{{"codex", {{"timeout_sec", "60"}}}, {"llm", {{"vision", false}}}},
       "dsh",
       DEFAULT_LLM_BASE_URL,
       1800,
       false},
  };
  for (const auto& c : cases) {
    AgentSetupConfig r = agent_setup_config_from(c.doc);
    EXPECT_EQ(r.agent_mode, c.mode) << c.doc;
    EXPECT_EQ(r.llm_base_url, c.base_url) << c.doc;
    EXPECT_EQ(r.codex_timeout_sec, c.timeout) << c.doc;
    EXPECT_EQ(r.setup_completed, c.completed) << c.doc;
    EXPECT_TRUE(r.llm_vision);
  }
}

}  // namespace
}  // namespace ruzo
