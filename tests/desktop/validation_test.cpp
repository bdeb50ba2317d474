/*
 * Tests how an address given for a page becomes the address to load and its page kind.
 * resolve_page_url puts a bare or rooted path under the app's own origin and passes http and https
 * addresses through unchanged. Anything else is refused with "invalid url: " followed by the
 * input. resolve_navigation also requires the result to keep the kind of its window. page_kind_of
 * and the name checks cover how the origin is matched and which characters a name may hold.
 */
#include "desktop/validation.h"

#include <gtest/gtest.h>

namespace ruzo::desktop {
namespace {

TEST(ResolvePageUrl, LocalPathsAndOutsideAddresses) {
  struct Case {
    const char* in;
    PageKind kind;
    const char* out;
  };
  // A leading slash is dropped before the path is put under the local origin, and the fragment and
  // query stay as given. The scheme's case is neither refused nor changed, as the upper-case HTTPS
  // case shows.
  const Case cases[] = {
      {"index.html", PageKind::Local, "ruzo://localhost/index.html"},
      {"/index.html#/capture-preview", PageKind::Local,
       "ruzo://localhost/index.html#/capture-preview"},
      {"index.html?task_toast=eyJ9", PageKind::Local,
       "ruzo://localhost/index.html?task_toast=eyJ9"},
      {"http://127.0.0.1:8090", PageKind::Remote, "http://127.0.0.1:8090"},
      {"HTTPS://example.org/x", PageKind::Remote, "HTTPS://example.org/x"},
  };
  for (const auto& c : cases) {
    auto r = resolve_page_url(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error();
    EXPECT_EQ(r->kind, c.kind) << c.in;
    EXPECT_EQ(r->url, c.out);
  }
}

TEST(ResolvePageUrl, RefusesOtherSchemesAndEscapes) {
  // The refused cases cover other schemes, paths climbing out of the root, a scheme-relative
  // address, http with no host and a space inside a path.
  for (const char* bad :
       {"", "file:///etc/passwd", "javascript:alert(1)", "ruzo-asset://localhost/x", "../secret",
        "assets/../../x", "//evil.example/x", "http://", "http:///x", "index.html x",
        "data:text/html,hi"}) {
    auto r = resolve_page_url(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "invalid url: " + std::string(bad));
  }
}

// A window keeps the kind it was made for: ours never load an outside page,
// outside ones never load ours (they would get our page API), and an
// address a new window could not show is refused as it is there.
TEST(ResolveNavigation, OnlyToAnAddressOfTheWindowsKind) {
  const struct {
    PageKind window;
    const char* to;
    const char* error;  // nullptr: allowed
  } cases[] = {
      {PageKind::Remote, "http://127.0.0.1:8091", nullptr},
      {PageKind::Local, "index.html#/settings", nullptr},
      {PageKind::Remote, "index.html",
       "navigation to ruzo://localhost/index.html not allowed in this window"},
      {PageKind::Local, "https://example.org/",
       "navigation to https://example.org/ not allowed in this window"},
      {PageKind::Remote, "file:///etc/passwd", "invalid url: file:///etc/passwd"},
      {PageKind::Remote, "http://", "invalid url: http://"},
  };
  for (const auto& c : cases) {
    // An address that does not resolve gives the same "invalid url" error as resolve_page_url,
    // even when its kind differs from the window's. Only a valid address of the other kind gets
    // the "not allowed in this window" message, which quotes the resolved address.
    auto r = resolve_navigation(c.window, c.to);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.to << ": " << r.error();
      EXPECT_EQ(r->kind, c.window) << c.to;
    } else {
      ASSERT_FALSE(r) << c.to;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(PageKindOf, OnlyOurOriginIsLocal) {
  EXPECT_EQ(page_kind_of("ruzo://localhost/index.html"), PageKind::Local);
  EXPECT_EQ(page_kind_of("ruzo://localhost"), PageKind::Local);
  // A host that only begins with "localhost" is not the local origin, so the match covers the
  // whole host and not a prefix of it.
  EXPECT_EQ(page_kind_of("ruzo://localhost.evil/index.html"), PageKind::Remote);
  EXPECT_EQ(page_kind_of("http://127.0.0.1:3080/"), PageKind::Remote);
  EXPECT_EQ(page_kind_of(""), PageKind::Remote);
}

TEST(Names, LabelsAndEventNames) {
  // Letters, digits, '-', '/', ':' and '_' pass; spaces, non-ASCII letters, dots and control
  // characters fail.
  for (const char* ok : {"entry", "task-toast-1", "a/b:c_d"}) EXPECT_TRUE(is_valid_label(ok)) << ok;
  for (const char* bad : {"", "with space", "é", "a.b", "x\n"})
    EXPECT_FALSE(is_valid_label(bad)) << bad;
  EXPECT_TRUE(is_valid_event_name("window:moved"));
  EXPECT_FALSE(is_valid_event_name("bad event"));
}

}  // namespace
}  // namespace ruzo::desktop
