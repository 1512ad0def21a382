// Tests of web links and the browser-address check.
#include "cli/web_links.h"

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "cli/frame_testing.h"

namespace tw::cli {
namespace {

using testing::ScopedEnv;

// Checks how routes join web bases, which bases are refused, where the base comes from when none
// is given, and which addresses may reach the browser. Each table runs under SCOPED_TRACE, and
// results are asserted before they are dereferenced. The first two tests pass their bases
// explicitly, while the configured-base test controls the environment variables itself. Messages
// are compared in full, except where only a prefix is fixed.
TEST(WebLinksTest, RouteURL) {
  struct Case {
    std::string base, route, want;
  };
  // Cases worth knowing when changing the join: ".." is resolved inside the route and never eats
  // into the base path, so /app with "../../../x" gives /app/x. An empty route leaves /app as it
  // is, while "/" gives /app/. The base's ?ref=1 survives a route without '?', but a bare '?'
  // removes it.
  const Case cases[] = {
      {"127.0.0.1:8082", "", "http://127.0.0.1:8082/"},
      {"127.0.0.1:8082", "claims", "http://127.0.0.1:8082/claims"},
      {"https://app.example.com", "cs/abc", "https://app.example.com/cs/abc"},
      {"https://app.example.com", "  /cs/abc/  ", "https://app.example.com/cs/abc/"},
      {"https://app.example.com", "a/../b", "https://app.example.com/b"},
      {"https://app.example.com", "../../x", "https://app.example.com/x"},
      {"https://app.example.com", "a//b/./c", "https://app.example.com/a/b/c"},
      {"https://app.example.com", "/", "https://app.example.com/"},
      {"https://app.example.com/app", "claims", "https://app.example.com/app/claims"},
      {"https://app.example.com/app", "", "https://app.example.com/app"},
      {"https://app.example.com/app", "/", "https://app.example.com/app/"},
      {"https://app.example.com/app/", "/x", "https://app.example.com/app/x"},
      {"https://app.example.com/app", "../../../x", "https://app.example.com/app/x"},
      {"https://app.example.com", "cli-login?code=XYZ", "https://app.example.com/cli-login?code=XYZ"},
      {"https://app.example.com", "claims?", "https://app.example.com/claims"},
      {"https://app.example.com/?ref=1", "claims", "https://app.example.com/claims?ref=1"},
      {"https://app.example.com/?ref=1", "claims?", "https://app.example.com/claims"},
      {"https://app.example.com", "slices/acme/a b", "https://app.example.com/slices/acme/a%20b"},
      {"  https://app.example.com:8443  ", "doc", "https://app.example.com:8443/doc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.route);
    auto got = webRouteURL(c.base, c.route);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(c.want, *got);
  }
}

TEST(WebLinksTest, RouteURLRefusesBadBases) {
  struct Case {
    std::string base, message;
  };
  const Case cases[] = {
      {"ftp://files.example.com", "web-url must use http or https"},
      {"javascript://x", "web-url must use http or https"},
      {"http://-evil.example", "web-url must include a valid host"},
      {"http://", "web-url must include a valid host"},
      {"http:///path", "web-url must include a valid host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    auto got = webRouteURL(c.base, "claims");
    ASSERT_FALSE(got);
    auto e = AsError(got.error());
    ASSERT_TRUE(e) << got.error().Text();
    EXPECT_EQ("invalid_web_url", e->Code);
    EXPECT_EQ(c.message, e->Message);
    // rfind with position 0 can match only at the start, so this is a prefix test; the example
    // address after it is not fixed.
    EXPECT_EQ(0u, e->Hint.rfind("Pass --web-url ", 0)) << e->Hint;
  }
}

TEST(WebLinksTest, ConfiguredBase) {
  // Cleared for the whole test, so that a value in the developer's own environment cannot decide
  // the outcome.
  ScopedEnv tarnwick("TARNWICK_WEB_URL", std::nullopt);
  {
    ScopedEnv web("TW_WEB_URL", "http://127.0.0.1:9000/base");
    auto got = webResourceURL("claims");
    ASSERT_TRUE(got);
    EXPECT_EQ("http://127.0.0.1:9000/base/claims", *got);
    EXPECT_EQ("http://127.0.0.1:9000/base/claims", claimsPageURL());
    // A base of blanks is trimmed to nothing and therefore counts as no base.
    got = webRouteURL("   ", "x");
    ASSERT_TRUE(got);
    EXPECT_EQ("http://127.0.0.1:9000/base/x", *got);
  }
  {
    // With both variables unset the link falls back to the built-in address.
    ScopedEnv web("TW_WEB_URL", std::nullopt);
    EXPECT_EQ("https://app.tarnwick.com/claims", claimsPageURL());
  }
}

TEST(WebLinksTest, ValidateBrowserURL) {
  auto ok = validateBrowserURL("  https://app.example.com/cs/abc?x=1  ");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ("https://app.example.com/cs/abc?x=1", *ok);

  struct Case {
    std::string address, message;
  };
  const Case cases[] = {
      {"", "browser URL is empty"},
      {" \t ", "browser URL is empty"},
      {"-x", "browser URL must not start with '-'"},
      {"--help=http://a.example", "browser URL must not start with '-'"},
      {"http://a.example/\nrm -rf", "browser URL contains control characters"},
      {"http://a.example/\rx", "browser URL contains control characters"},
      {std::string("http://a.example/\0x", 19), "browser URL contains control characters"},
      {"file:///etc/passwd", "browser URL must use http or https"},
      {"javascript:alert(1)", "browser URL must use http or https"},
      {"http://", "browser URL must include a valid host"},
      {"http://-a.example", "browser URL must include a valid host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = validateBrowserURL(c.address);
    ASSERT_FALSE(got);
    EXPECT_EQ(c.message, got.error().Text());
    // These errors are plain: they carry no code or hint.
    EXPECT_FALSE(AsError(got.error()));
  }
  // The unclosed bracket fails in the URL parser, so only the added prefix is compared and the
  // parser's wording stays free.
  auto bad = validateBrowserURL("http://[::1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(0u, bad.error().Text().rfind("invalid browser URL: ", 0)) << bad.error().Text();
  // openBrowserURL refuses before starting anything.
  EXPECT_EQ("browser URL must not start with '-'", openBrowserURL("-x").Text());
}

}  // namespace
}  // namespace tw::cli
