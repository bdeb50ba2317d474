#include "core/json_util.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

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

// Error texts of both bridges go out as one JSON string each: whatever
// the text holds, the literal reads back as that text (invalid UTF-8
// replaced) and holds no raw control byte.
TEST(JsonEscape, ALiteralThatReadsBackAsTheText) {
  const struct {
    std::string text;
    std::string literal;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("nul\0bell\x07", 9), R"("nul\u0000bell\u0007")"},
      {"工 €", "\"工 €\""},
  };
  const std::string invalid = "x\xFFy";
  EXPECT_EQ(json_escape(invalid), "\"x\uFFFDy\"");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    const std::string literal = json_escape(c.text);
    EXPECT_EQ(literal, c.literal);
    for (char byte : literal) EXPECT_GE(static_cast<unsigned char>(byte), 0x20);
    const auto back = parse_json(literal);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, json(c.text));
  }
}

// The checking pass of a reply handed on as text agrees with parse_json on
// every input, the error text included.
TEST(JsonText, AcceptsExactlyWhatParseJsonAccepts) {
  const std::string cases[] = {
      "{}",
      " {\"b\": 1.50, \"a\": [1e3, -0, \"\\u00e9\\/\"]}\n",
      "\"\xE5\xB7\xA5\"",
      "18446744073709551616",
      nested(JSON_MAX_DEPTH),
      "",
      "  ",
      "\xEF\xBB\xBF{}",
      "{} x",
      "[1,]",
      "tru",
      "{\"a\":\"\xFF\"}",
      "\"\\ud800\"",
      "1e400",
      "// c\n{}",
      nested(JSON_MAX_DEPTH + 1),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    const Result<json> parsed = parse_json(text);
    const Result<JsonText> checked = JsonText::check(text);
    ASSERT_EQ(checked.has_value(), parsed.has_value())
        << (parsed ? checked.error() : parsed.error());
    if (parsed) {
      EXPECT_EQ(checked->text(), text);
    } else {
      EXPECT_EQ(checked.error(), parsed.error());
    }
  }
}

// The JSON library's reader takes a NUL byte for the end of its input, so a
// value followed by one would pass while the page's JSON.parse refuses the
// text. Both readers refuse a NUL wherever it stands, with its position.
TEST(JsonText, BothReadersRefuseANulByte) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      {"{\"running\":true}\0garbage\xFF"s, "unexpected NUL byte at line 1 column 17"},
      {"\0"s, "unexpected NUL byte at line 1 column 1"},
      {"{\"a\":\n  1}\n\0"s, "unexpected NUL byte at line 3 column 1"},
      {"[1,\n \"x\0y\"]"s, "unexpected NUL byte at line 2 column 4"},
      {"[\"\\\0\"]"s, "unexpected NUL byte at line 1 column 4"},  // after a backslash
  };
  const auto error_of = [](const auto& result) {
    return result ? std::string("(accepted)") : result.error();
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_EQ(error_of(parse_json(text)), error);
    EXPECT_EQ(error_of(JsonText::check(text)), error);
  }
}

// Settings files alone may end in NUL bytes (what a crash leaves at a file's
// end): the value before them is read and the NUL bytes are counted. A NUL
// anywhere else is refused with the strict reader's own error.
TEST(SettingsJson, NulBytesAfterOneWholeValueArePadding) {
  using namespace std::string_literals;
  const struct {
    std::string text;
    const char* value;  // nullptr: refused
    size_t nuls;
    const char* error;
  } cases[] = {
      {"{\"a\":1}"s, R"({"a":1})", 0, ""},
      {"{\"a\":1}\0"s, R"({"a":1})", 1, ""},
      {"{\"a\":\n  [1, \"x\"]}\n"s + std::string(4096, '\0'), R"({"a":[1,"x"]})", 4096, ""},
      {"{\"a\":1} \0\n\0\t\r\0 "s, R"({"a":1})", 3, ""},
      {"7\0\0"s, "7", 2, ""},
      // A NUL before the value, inside it, or with text after it.
      {"\0{\"a\":1}"s, nullptr, 0, "unexpected NUL byte at line 1 column 1"},
      {" \0"s, nullptr, 0, "unexpected NUL byte at line 1 column 2"},
      {"{\"a\":\"x\0y\"}"s, nullptr, 0, "unexpected NUL byte at line 1 column 8"},
      {"{\"a\":1\0}"s, nullptr, 0, "unexpected NUL byte at line 1 column 7"},
      {"{\"a\":\0\0"s, nullptr, 0, "unexpected NUL byte at line 1 column 6"},
      {"[1\0\0"s, nullptr, 0, "unexpected NUL byte at line 1 column 3"},
      {"{\"a\":1}\0\0{\"b\":2}"s, nullptr, 0, "unexpected NUL byte at line 1 column 8"},
      {"{\"a\":1}\0x"s, nullptr, 0, "unexpected NUL byte at line 1 column 8"},
      {"{\"a\":1}\0\xFF"s, nullptr, 0, "unexpected NUL byte at line 1 column 8"},
      // What the strict reader refuses for other reasons stays refused.
      {"\xEF\xBB\xBF{}\0"s, nullptr, 0, "expected value at line 1 column 1"},
      {"{} x"s, nullptr, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text.substr(0, 40)));
    const Result<SettingsJson> parsed = parse_settings_json(c.text);
    if (c.value == nullptr) {
      ASSERT_FALSE(parsed.has_value()) << parsed->value;
      EXPECT_EQ(parsed.error(), parse_json(c.text).error());
      if (*c.error != '\0') {
        EXPECT_EQ(parsed.error(), c.error);
      }
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->value, json::parse(c.value));
    EXPECT_EQ(parsed->padding_nuls, c.nuls);
    // Every other reader still refuses the same text.
    EXPECT_EQ(parse_json(c.text).has_value(), c.nuls == 0);
  }
}

TEST(JsonText, AVerbatimReplyIsWrittenAsItsOwnText) {
  const std::string text = " {\"zeta\": 1.50, \"alpha\": [1e3]}\n";
  const ordered_json verbatim = verbatim_json(*JsonText::check(text));
  EXPECT_NE(verbatim_text(verbatim), nullptr);
  EXPECT_EQ(dump_reply(verbatim), text);
  // Any other value, another binary value included, is written compact.
  const ordered_json other_binary = ordered_json::binary({0x7B, 0x7D}, 7);
  const ordered_json record = {{"z", 1}, {"a", "x"}};
  for (const ordered_json& value : {other_binary, record, ordered_json::binary({0x7B, 0x7D})}) {
    EXPECT_EQ(verbatim_text(value), nullptr);
    EXPECT_EQ(dump_reply(value), dump_compact(value));
  }
}

}  // namespace
}  // namespace ruzo
