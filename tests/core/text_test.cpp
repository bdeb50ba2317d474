/*
 * Checks the string helpers from core/text.h and core/short_texts.h against fixed tables of inputs
 * and expected outputs. It covers Unicode-aware trimming, standard and URL-safe Base64,
 * percent-encoding, OS error texts, UTF-8 checks and lowercasing, duration and signal names,
 * cutting at character boundaries and quoting names from other programs. Table tests stream the
 * input on failure so the failing row can be found.
 */
#include "core/text.h"
#include "core/short_texts.h"

#include <cerrno>
#include <csignal>

#include <gtest/gtest.h>

namespace ruzo {
namespace {

// Only characters with the White_Space property are removed, multibyte ones such as U+3000 and
// U+0085 included, and only at the ends.
TEST(TrimWs, TrimsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\u00A0x\u00A0", "x"},
      {"\u3000工作区\u3000", "工作区"},
      {"\u2028\u2029\u202F\u205F\u1680\u0085y\u2000\u200A", "y"},
      {"\u200Bz\u200B", "\u200Bz\u200B"},  // zero-width space is not White_Space
      {"a\u3000b", "a\u3000b"},
      {"\xFF x \xFE", "\xFF x \xFE"},  // invalid bytes stop the trim
  };
  for (const auto& c : cases) EXPECT_EQ(trim_ws(c.in), c.out) << c.in;
}

TEST(Base64, EncodesStandardAndUrlSafe) {
  struct Case {
    std::string bytes;
    std::string standard;
    std::string url;
  };
  // The URL-safe form swaps + and / for - and _ and drops padding: one input byte gives two
  // characters, two give three, three give four either way.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xFB\xFF\xBF", "+/+/", "-_-_"},
      {R"({"body":"","ok":false,"title":"abc"})",
       "eyJib2R5IjoiIiwib2siOmZhbHNlLCJ0aXRsZSI6ImFiYyJ9",
       "eyJib2R5IjoiIiwib2siOmZhbHNlLCJ0aXRsZSI6ImFiYyJ9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(base64url_encode(c.bytes), c.url);
    // Decoding is checked on the standard form only; the URL-safe alphabet is refused below.
    EXPECT_EQ(base64_decode(c.standard), c.bytes);
  }
}

TEST(Base64, DecodeRefusesInvalidInput) {
  // Refused: short padding, a lone character, a character outside the alphabet, a last character
  // with non-zero leftover bits, an inner space and URL-safe characters.
  for (const char* bad : {"Zg=", "Z", "Zm9v!", "Zh==", "Zm 9v", "-_-_"}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
  EXPECT_EQ(base64_decode("Zg"), "f");  // padding is optional
}

TEST(PercentEncode, KeepsOnlyUnreservedCharacters) {
  // Only letters, digits and - . _ ~ pass; every other byte becomes %XX in upper-case hex, so a
  // three-byte UTF-8 character gives three escapes.
  EXPECT_EQ(percent_encode("abc-._~XYZ019"), "abc-._~XYZ019");
  EXPECT_EQ(percent_encode("a b/c?d=e&f+g%"), "a%20b%2Fc%3Fd%3De%26f%2Bg%25");
  EXPECT_EQ(percent_encode("任"), "%E4%BB%BB");
}

TEST(OsErrorText, MessageThenCode) {
  // The expected text is the platform's message for the errno value, followed by that number in
  // parentheses.
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST(Utf8, ValidityLossyAndLowerCase) {
  EXPECT_TRUE(is_valid_utf8("héllo 工作"));
  // Refused in order: an overlong NUL, an encoded surrogate, a truncated sequence and a lead byte
  // above the Unicode range.
  for (const char* bad : {"\xC0\x80", "\xED\xA0\x80", "\xE4\xBB", "\xF5\x80\x80\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
  // The literal is split so that \xFF is not read together with b as one hex escape; each bad byte
  // becomes U+FFFD.
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\uFFFDb");
  EXPECT_EQ(to_lower_unicode("TEMPLATE Ünï ΣΑ 工"), "template ünï σα 工");
  // to_lower_ascii changes only A-Z, so the two-byte Ä stays as it is.
  EXPECT_EQ(to_lower_ascii("ÄBC"), "Äbc");
}

}  // namespace
}  // namespace ruzo

TEST(ShortTexts, DurationsSignalsAndCuts) {
  using std::chrono::milliseconds;
  // Whole seconds print as seconds and anything else as milliseconds: 10000 gives "10 s", 1500
  // gives "1500 ms", and zero counts as whole seconds.
  EXPECT_EQ(ruzo::duration_text(milliseconds(10000)), "10 s");
  EXPECT_EQ(ruzo::duration_text(milliseconds(1500)), "1500 ms");
  EXPECT_EQ(ruzo::duration_text(milliseconds(0)), "0 s");
  EXPECT_EQ(ruzo::signal_text(SIGKILL), "SIGKILL");
  EXPECT_EQ(ruzo::signal_text(SIGHUP), "SIGHUP");
  // A number with no name falls back to "signal N".
  EXPECT_EQ(ruzo::signal_text(64), "signal 64");

  struct Case {
    std::string text;
    size_t limit;
    size_t cut;
  };
  const std::string four = "\xF0\x9F\x98\x80";  // one four-byte character
  // utf8_cut returns the largest byte count up to the limit that ends on a character boundary:
  // with "ab" and a four-byte character, limits 3 and 5 fall inside it and give 2, while 6 fits
  // all of it.
  const Case cases[] = {
      {"short", 10, 5},
      {"abcdef", 3, 3},
      {"ab" + four, 3, 2},  // the limit falls inside the character: its start
      {"ab" + four, 5, 2},
      {"ab" + four, 6, 6},
      {"a" + std::string(6, '\x80'), 6, 3},  // not text: at most three steps back
  };
  // In the last row, position 6 is a continuation byte; the cut steps back to 5, 4 and 3, all
  // continuation bytes, and stops at 3.
  for (const Case& c : cases) {
    EXPECT_EQ(ruzo::utf8_cut(c.text, c.limit), c.cut) << c.text << " at " << c.limit;
  }
}

// Only ESC is dropped from an escape sequence, so "[31m" survives as text; the cut counts
// characters, and the ellipsis is added only when something was removed, so "abc" at 3 has none.
TEST(ShortTexts, ANameAnotherProgramChoseIsQuotedCleanAndShort) {
  const struct {
    std::string name;
    size_t characters;
    std::string quoted;
  } cases[] = {
      {"Editor", 40, "\"Editor\""},
      {"", 40, "\"\""},
      // Control characters of every kind are dropped, the rest stays.
      {"a\x01"
       "b\nc\td\x1b[31me\x7f"
       "f",
       40, "\"abcd[31mef\""},
      {"x\xC2\x85y\xE2\x80\xA8z\xE2\x80\xAEw", 40, "\"xyzw\""},  // NEL, LS, RLO
      // Bytes that are no UTF-8 are dropped: a lone continuation, a cut
      // character, an overlong form, a surrogate.
      {"a\x80"
       "b\xE6\xB5"
       "c\xC0\xAF"
       "d\xED\xA0\x80"
       "e",
       40, "\"abcde\""},
      // Cut between two characters, with an ellipsis.
      {"界界界界界", 3, "\"界界界…\""},
      {"abc", 3, "\"abc\""},
      // A quote inside cannot end the name early.
      {"say \"hi\"", 40, "\"say 'hi'\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ruzo::quoted_name(c.name, c.characters), c.quoted) << c.name;
  }
}
