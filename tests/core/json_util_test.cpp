#include "core/json_util.h"

#include <gtest/gtest.h>

namespace ruzo {
namespace {

std::string nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ParseJson, AcceptsOneValueWithSurroundingWhiteSpace) {
  for (const char* ok :
       {"{}", " [1,2] ", "\n\"x\"\r\n", "null", "-5", "1.5", "{\"a\":{\"b\":[]}}"}) {
    EXPECT_TRUE(parse_json(ok).has_value()) << ok;
  }
  auto dup = parse_json(R"({"a":1,"a":2})");
  ASSERT_TRUE(dup);
  EXPECT_EQ((*dup)["a"], 2);  // last one wins
}

TEST(ParseJson, RefusesWhatIsNotExactlyOneValue) {
  const std::string cases[] = {
      "",
      "\xEF\xBB\xBF{}",  // byte-order mark
      "{} x",            // trailing text
      "{}{}",
      "{\"a\":\"\xFF\"}",  // invalid UTF-8
      "{'a':1}",
      "// c\n{}",  // comments
      nested(JSON_MAX_DEPTH + 1),
      "{\"a\":" + nested(JSON_MAX_DEPTH) + "}",
  };
  for (const auto& text : cases) EXPECT_FALSE(parse_json(text).has_value()) << text.substr(0, 40);
  EXPECT_TRUE(parse_json(nested(JSON_MAX_DEPTH)).has_value());
  EXPECT_TRUE(
      parse_json("[\"" + std::string(500, '[') + "\"]").has_value());  // brackets inside a string
}

TEST(ParseJson, DeepInputIsAnErrorNotACrash) {
  std::string deep(1'000'000, '[');
  auto parsed = parse_json(deep);
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().find("recursion limit"), std::string::npos);
}

TEST(LenientReaders, OnlyTheExactTypeCounts) {
  json obj = {{"s", "text"},
              {"n", 5},
              {"neg", -7},
              {"f", 1.5},
              {"t", true},
              {"fs", "true"},
              {"big", 18446744073709551615ull},
              {"null", nullptr}};
  EXPECT_EQ(json_text(obj, "s"), "text");
  EXPECT_EQ(json_text(obj, "n"), "");
  EXPECT_EQ(json_text(obj, "missing"), "");
  EXPECT_EQ(json_text(json::array(), "s"), "");
  EXPECT_TRUE(json_flag(obj, "t"));
  EXPECT_FALSE(json_flag(obj, "fs"));
  EXPECT_FALSE(json_flag(obj, "n"));
  EXPECT_EQ(json_i64(obj, "n"), 5);
  EXPECT_EQ(json_i64(obj, "neg"), -7);
  EXPECT_EQ(json_i64(obj, "f"), std::nullopt);
  EXPECT_EQ(json_i64(obj, "big"), std::nullopt);
  EXPECT_EQ(json_i64(obj, "s"), std::nullopt);
  EXPECT_EQ(json_u64(obj, "big"), 18446744073709551615ull);
  EXPECT_EQ(json_u64(obj, "neg"), std::nullopt);
}

TEST(Dump, CompactPrettyAndInvalidUtf8) {
  json doc = {{"b", json::object()}, {"a", {1, "工"}}, {"c", json::array()}};
  EXPECT_EQ(dump_compact(doc), R"({"a":[1,"工"],"b":{},"c":[]})");
  EXPECT_EQ(dump_pretty(doc),
            "{\n  \"a\": [\n    1,\n    \"工\"\n  ],\n  \"b\": {},\n  \"c\": []\n}");
  json bad = std::string("x\xFFy");
  EXPECT_EQ(dump_compact(bad), "\"x\uFFFDy\"");
  ordered_json ordered;
  ordered["z"] = 1;
  ordered["a"] = 2;
  EXPECT_EQ(dump_compact(ordered), R"({"z":1,"a":2})");
}

}  // namespace
}  // namespace ruzo
