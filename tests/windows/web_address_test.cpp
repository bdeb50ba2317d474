/*
 * Checks that parse_web_address accepts absolute addresses and refuses everything else with an
 * exact error string. It also checks that parse_http_address turns away schemes other than http
 * and https. Each table case is run in a loop, and failures print the input text.
 */
#include "windows/web_address.h"

#include <gtest/gtest.h>

namespace ruzo::windows {
namespace {

TEST(WebAddress, AcceptsAbsoluteAddresses) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
  };
  // The scheme comes back lowercased, while the host keeps its case and drops any userinfo and
  // port. IPv6 hosts keep their brackets, a missing "//" still yields a host, and mailto gives an
  // empty host.
  const Case cases[] = {
      {"http://127.0.0.1:3080", "http", "127.0.0.1"},
      {"HTTPS://Example.com/a?b#c", "https", "Example.com"},
      {"http://user:pw@host:0/", "http", "host"},
      {"http://[::1]:8080/x", "http", "[::1]"},
      {"http:host.example", "http", "host.example"},
      {"mailto:zavad@example.com", "mailto", ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_web_address(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->scheme, c.scheme);
    EXPECT_EQ(parsed->host, c.host);
    // The stored text is the input unchanged, even when its scheme was uppercase.
    EXPECT_EQ(parsed->text, c.text);
  }
}

TEST(WebAddress, RefusesWhatIsNotAnAbsoluteAddress) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Port 0 is accepted above but 65536 is refused here, so ports run from 0 to 65535.
  const Case cases[] = {
      {"", "relative URL without a base"},
      {"127.0.0.1:3080", "relative URL without a base"},
      {"/index.html", "relative URL without a base"},
      {"-x:y", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://:80/", "empty host"},
      {"http://h:-1", "invalid port number"},
      {"http://h:65536", "invalid port number"},
      {"http://h:80a", "invalid port number"},
      {"http://[::1", "invalid IPv6 address"},
      {"http://[zz]/", "invalid IPv6 address"},
      {"http://a b/", "invalid URL character"},
      {"http://a\n/", "invalid URL character"},
      {"http://a%2f/", "invalid domain character"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_web_address(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
  // The refusal message ends with the whole input, not just the scheme.
  EXPECT_EQ(parse_http_address("ftp://h/").error(),
            "only http and https addresses can be shown: ftp://h/");
}

}  // namespace
}  // namespace ruzo::windows
