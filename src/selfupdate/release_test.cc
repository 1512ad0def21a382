// Release rules: tags, bases, loopback hosts, the redirect policy, versions,
// targets, another program's version, and the latest-tag lookup against the
// test server's release site.
#include "selfupdate/release.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "harness/temp_dir.h"
#include "server/release_site.h"

namespace tw::selfupdate {
namespace {

using namespace std::chrono_literals;

// The refused tags each break one rule: the leading v, the number of parts, an empty part,
// surrounding space, an empty suffix, or a character outside the suffix set.
TEST(ReleaseTag, Table) {
  struct Case {
    std::string tag;
    bool ok;
  };
  std::vector<Case> cases = {
      {"v0.4.0", true},   {"v1.2.3-rc.1", true}, {"v10.20.30-a-b.C9", true}, {"0.4.0", false},
      {"v1.2", false},    {"v1.2.3+build", false}, {" v1.2.3", false},     {"v1.2.3 ", false},
      {"V1.2.3", false},  {"v1.2.3-", false},      {"v1..3", false},       {"v1.2.3-rc_1", false},
      {"", false},        {"v1.2.x", false},
  };
  for (const auto& c : cases) {
    Err e = ValidateReleaseTag(c.tag);
    // An empty Err means success, hence the negation. The brackets in the message make leading and
    // trailing spaces visible.
    EXPECT_EQ(!e, c.ok) << "[" << c.tag << "] " << e.Text();
  }
  EXPECT_EQ(ValidateReleaseTag("0.4.0").Text(), "tag \"0.4.0\" must match vMAJOR.MINOR.PATCH");
}

TEST(ReleaseBase, Table) {
  struct Case {
    std::string base, err;
  };
  std::vector<Case> cases = {
      {"https://releases.example/tw", ""},
      {"  https://releases.example/tw  ", ""},
      {"http://localhost:8080/x", ""},
      {"http://LocalHost/x", ""},
      {"http://127.0.0.1:9/x", ""},
      {"http://[::1]:9/x", ""},
      {"http://example.com/x", "https is required for non-loopback release hosts"},
      {"http://127.0.0.1.example/x", "https is required for non-loopback release hosts"},
      {"https://user:pw@example.com/", "credentials are not allowed in release URL"},
      {"http://user@localhost/", "credentials are not allowed in release URL"},
      {"https://@example.com/", "credentials are not allowed in release URL"},
      {"ftp://example.com/x", "unsupported scheme \"ftp\""},
      {"FTP://example.com/x", "unsupported scheme \"FTP\""},
      {"https:///x", "missing host"},
      {"https://:443/x", "missing host"},
      {"localhost:8080", "missing host"},
  };
  for (const auto& c : cases) {
    auto r = ValidateReleaseBaseURL(c.base);
    EXPECT_EQ(r ? "" : r.error().Text(), c.err) << c.base;
  }
  // Only failure is checked, since the wording comes from the URL parser and not from the release
  // rules.
  EXPECT_FALSE(ValidateReleaseBaseURL("http://[::1/x"));  // a parse failure passes through
}

TEST(LoopbackHost, Table) {
  std::vector<std::pair<std::string, bool>> cases = {
      {"localhost", true},      {"LOCALHOST", true},          {"127.0.0.1", true},     {"127.255.1.2", true},
      {"::1", true},            {"[::1]", true},              {"[[::1]]", true},       {" ::1 ", true},
      {"::1%lo", true},         {"::ffff:127.0.0.1", true},   {"::ffff:7f00:2", true}, {"", false},
      {"[]", false},            {"128.0.0.1", false},         {"::2", false},          {"example.com", false},
      {"localhost.", false},    {"127.0.0.1.nip.io", false},  {"0.0.0.0", false},      {"::ffff:10.0.0.1", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(isLoopbackHost(host), want) << "[" << host << "]";
}

TEST(RedirectPolicy, Table) {
  // Dereferences without a check, so each URL in the table must be one that parses.
  auto url = [](const std::string& s) { return *ParseURL(s); };
  struct Case {
    std::string name, base;
    std::vector<std::string> via;
    std::string next, err;
  };
  // In "downgrade" the base is http and the target is loopback, so only the previous-hop rule can
  // refuse it. In "https base, http previous" the last hop is http, so only the base rule can, and
  // its upper-case "HTTPS" shows that case is ignored. Ten earlier requests are refused, nine are
  // not.
  std::vector<Case> cases = {
      {"https to https", "https", {"https://a/latest"}, "https://b/tag/v1.0.0", ""},
      {"http loopback chain", "http", {"http://127.0.0.1/latest"}, "http://localhost:8/tag/v1.0.0", ""},
      {"http base to https", "http", {"http://127.0.0.1/latest"}, "https://b/tag/v1.0.0", ""},
      {"tenth", "https", std::vector<std::string>(10, "https://a/x"), "https://a/y", "stopped after 10 redirects"},
      {"ninth", "https", std::vector<std::string>(9, "https://a/x"), "https://a/y", ""},
      {"no host", "https", {"https://a/x"}, "https:///y", "redirect target missing host"},
      {"scheme", "https", {"https://a/x"}, "ftp://a/y", "unsupported redirect scheme \"ftp\""},
      {"downgrade", "http", {"http://127.0.0.1/l", "https://b/x"}, "http://127.0.0.1/y",
       "refusing HTTPS to HTTP redirect downgrade"},
      {"https base to http loopback", "https", {"https://a/x"}, "http://127.0.0.1/y",
       "refusing HTTPS to HTTP redirect downgrade"},
      {"https base, http previous", "HTTPS", {"http://127.0.0.1/x"}, "http://127.0.0.1/y",
       "refusing non-HTTPS redirect from HTTPS release base"},
      {"plaintext elsewhere", "http", {"http://127.0.0.1/x"}, "http://example.com/y",
       "refusing plaintext HTTP redirect to non-loopback host"},
  };
  for (const auto& c : cases) {
    std::vector<URL> via;
    for (const auto& v : c.via) via.push_back(url(v));
    Err e = releaseRedirectPolicy(c.base, url(c.next), via);
    EXPECT_EQ(e.Text(), c.err) << c.name;
  }
}

TEST(Versions, ParseNewerSame) {
  struct Parse {
    std::string v;
    std::optional<Version> want;
  };
  // "v1.2.99999999999999999999" does not fit int64_t and gives none, while INT64_MAX itself still
  // parses. "vv1.2.3" fails because only one v is removed.
  std::vector<Parse> parses = {
      {"v1.2.3", Version{1, 2, 3}},        {" 1.2.3 ", Version{1, 2, 3}},       {"v1.2.3-rc.1", Version{1, 2, 3}},
      {"1.2.3+build", Version{1, 2, 3}},   {"1-beta.2.3", Version{1, 2, 3}},    {"v01.02.003", Version{1, 2, 3}},
      {"v1.2.3.4", std::nullopt},          {"v1.2", std::nullopt},              {"dev", std::nullopt},
      {"vv1.2.3", std::nullopt},           {"v1.-2.3", std::nullopt},           {"v1.2.99999999999999999999", std::nullopt},
      {"v9223372036854775807.0.0", Version{INT64_MAX, 0, 0}},                   {"", std::nullopt},
  };
  // Compares optionals, so two empty ones are equal and a version does not equal none.
  for (const auto& p : parses) EXPECT_EQ(ParseVersion(p.v), p.want) << p.v;

  struct Pair {
    std::string a, b;
    bool newer, same;
  };
  // v1.2.3 and v1.2.3-rc.1 are neither newer nor the same: NewerVersion ignores the suffix,
  // SameVersion does not. "V1.2.3" is no version, as only a lower-case v is removed.
  std::vector<Pair> pairs = {
      {"v1.10.0", "v1.9.9", true, false},  {"dev", "v1.0.0", false, false},     {"v1.0.0", "dev", true, false},
      {"v1.2.3", "v1.2.3-rc.1", false, false}, {"v1.2.3-rc.1", "v1.2.3", false, false},
      {"v1.2.3", "1.2.3", false, true},    {"v2.0.0", "v10.0.0", false, false}, {"", "", false, false},
      {"", "v1.0.0", false, false},        {"V1.2.3", "v1.2.3", false, false},  {"v1.2.4", "v1.2.3", true, false},
  };
  for (const auto& p : pairs) {
    EXPECT_EQ(NewerVersion(p.a, p.b), p.newer) << p.a << " over " << p.b;
    EXPECT_EQ(SameVersion(p.a, p.b), p.same) << p.a << " same as " << p.b;
  }
}

TEST(ReleaseAssetName, Table) {
  EXPECT_EQ(*ReleaseAsset("linux", "arm64"), "tw_linux_arm64.tar.gz");
  EXPECT_EQ(*ReleaseAsset("darwin", "amd64"), "tw_darwin_amd64.tar.gz");
  EXPECT_EQ(*ReleaseAsset("windows", "amd64"), "tw_windows_amd64.zip");
  // The unknown system is named alone; the next check, with a known system, names both parts.
  EXPECT_EQ(ReleaseAsset("plan9", "amd64").error().Text(), "no tw release for plan9");
  EXPECT_EQ(ReleaseAsset("linux", "riscv64").error().Text(), "no tw release for linux/riscv64");
}

TEST(BinaryTarget, ResolvesLinksAndNamesMissingPaths) {
  e2e::TempDir dir("tw-target");
  auto file = dir.path() / "real-tw";
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // link is made.
  std::ofstream(file) << "x";
  auto link = dir.path() / "tw";
  std::filesystem::create_symlink(file, link);
  // The added spaces check that the path is trimmed before it is resolved.
  auto r = ResolveBinaryTarget("  " + link.string() + " ");
  ASSERT_TRUE(r) << r.error().Text();
  // The wanted path is made canonical as well, because the temporary folder may itself lie behind
  // a link.
  EXPECT_EQ(*r, std::filesystem::canonical(file).string());
  auto missing = ResolveBinaryTarget((dir.path() / "nope").string());
  ASSERT_FALSE(missing);
  // rfind with position 0 tests for a prefix. What follows it is the system's own error text and
  // is left open.
  EXPECT_EQ(missing.error().Text().rfind("find " + (dir.path() / "nope").string() + ": ", 0), 0u)
      << missing.error().Text();
  // An empty path stands for the running program, which here is the test binary.
  auto self = ResolveBinaryTarget("");
  ASSERT_TRUE(self) << self.error().Text();
  EXPECT_EQ(*self, std::filesystem::canonical("/proc/self/exe").string());
}

TEST(BinaryVersionOfAnotherProgram, Table) {
  e2e::TempDir dir("tw-binver");
  struct Case {
    std::string name, script, want;
  };
  // "reports" has no dirty flag and keeps the spaces around its version, since BinaryVersion asks
  // for neither the flag nor a trimmed text. "fails" prints a good record but exits with 3. The
  // last script answers only when its arguments are exactly `version --json`.
  std::vector<Case> cases = {
      {"reports", "printf '%s' '{\"version\":\" v1.2.3 \",\"commit\":\"x\"}'", " v1.2.3 "},
      {"fails", "echo '{\"version\":\"v1.2.3\"}'; exit 3", "unknown"},
      {"not json", "echo tw version v1.2.3", "unknown"},
      {"not an object", "echo '[\"v1\"]'", "unknown"},
      {"blank version", "echo '{\"version\":\"  \"}'", "unknown"},
      {"number", "echo '{\"version\":1}'", "unknown"},
      {"asks for the json form", "[ \"$1 $2\" = 'version --json' ] && echo '{\"version\":\"v2.0.0\"}'", "v2.0.0"},
  };
  for (const auto& c : cases) {
    auto p = dir.path() / c.name;
    // The stream must be closed before the script runs, as Linux refuses to execute a file that is
    // open for writing. Names with spaces work because the path is passed as one argument.
    std::ofstream(p) << "#!/bin/sh\n" << c.script << "\n";
    // New files get no execute permission, so without this the script would not start and each
    // case would read "unknown".
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    EXPECT_EQ(BinaryVersion(Context::Background(), p.string()), c.want) << c.name;
  }
  EXPECT_EQ(BinaryVersion(Context::Background(), (dir.path() / "missing").string()), "unknown");
}

// What tw upgrade --path accepts as a tw to replace.
TEST(TWProgramVersion, OnlyTWProgramsAnswer) {
  e2e::TempDir dir("tw-twver");
  struct Case {
    std::string name, content;
    int mode;
    std::string want;  // the version, or the error
  };
  const std::string tw = "#!/bin/sh\necho '{\"version\":\"v1.2.3\",\"dirty\":false}'\n";
  // "runs but is not tw" differs from the first case only in the missing dirty flag. "notes" is
  // refused by its mode without being run, while "executable text" passes that check and fails to
  // start, having no "#!" line.
  std::vector<Case> cases = {
      {"tw", tw, 0700, "v1.2.3"},
      {"notes", "notes\n", 0644, "it is not an executable file"},
      {"runs but is not tw", "#!/bin/sh\necho '{\"version\":\"v1.2.3\"}'\n", 0755,
       "it does not answer version --json as tw does"},
      {"prints text", "#!/bin/sh\necho tw version v1.2.3\n", 0755, "it does not answer version --json as tw does"},
      {"fails", "#!/bin/sh\nexit 3\n", 0755, "tw version --json failed with it: exit status 3"},
      {"executable text", "notes\n", 0755, "it does not run: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = dir.path() / c.name;
    std::ofstream(p) << c.content;
    std::filesystem::permissions(p, std::filesystem::perms(c.mode));
    auto v = TWProgramVersion(Context::Background(), p.string());
    std::string got = v ? *v : v.error().Text();
    // Only the start is compared, because the text after "it does not run: " comes from the
    // system.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
  }
  // Folders usually carry execute bits too, so the type has to be checked ahead of the mode to get
  // this message.
  std::filesystem::create_directory(dir.path() / "folder");
  auto folder = TWProgramVersion(Context::Background(), (dir.path() / "folder").string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Text(), "it is a folder");
}

// Each test gets its own fixture and so its own release site. Lookup goes the way of a real
// lookup: check the base, build a client for it, ask for the latest tag.
class LatestTag : public ::testing::Test {
 protected:
  // Start returns an error that must be empty. A fatal failure here keeps the test body from
  // running against a site that is not up.
  void SetUp() override { ASSERT_FALSE(site_.Start()); }
  Result<std::string> Lookup() {
    auto base = ValidateReleaseBaseURL(site_.Base());
    EXPECT_TRUE(base);
    // The 5s limit keeps a stuck exchange from hanging the test run.
    return LatestReleaseTag(Context::Background(), NewReleaseHTTPClient(*base, 5s), site_.Base());
  }
  testserver::ReleaseSite site_;
};

TEST_F(LatestTag, FollowsChainsToTheTag) {
  site_.SetLatest("v1.4.0");
  // The plain case goes first; the chain set below then replaces the target on the same site.
  auto first = Lookup();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, "v1.4.0");
  // Nine redirects in all, the last to another name of the host, with a
  // trailing slash after the tag.
  site_.SetLatestChain(9, "http://localhost:" + std::to_string(site_.port()) + "/releases/tag/v2.0.0-rc.1/");
  // Nine is the longest chain the policy allows. The last hop is plain http to "localhost", which
  // passes as a loopback host, and the slash after the tag is stripped.
  auto r = Lookup();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "v2.0.0-rc.1");
  auto sent = site_.Requests();
  ASSERT_FALSE(sent.empty());
  // The request at the end of the chain is still a HEAD, so following redirects did not change the
  // method.
  EXPECT_EQ(sent.back().method, "HEAD");
}

TEST_F(LatestTag, Failures) {
  // Read from the running site, since the expected messages contain its address.
  std::string b = site_.Base();
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string err;
  };
  // Refusals by the redirect policy arrive wrapped with the method and the URL that was refused. A
  // host under the reserved .invalid domain cannot resolve, so the last message has to come from
  // the policy and not from a connection.
  std::vector<Case> cases = {
      {"ten redirects", [&] { site_.SetLatestChain(10, "/releases/tag/v1.0.0"); },
       "Head \"http://127.0.0.1:" + std::to_string(site_.port()) + "/releases/tag/v1.0.0\": stopped after 10 redirects"},
      {"not a tag", [&] { site_.SetLatestChain(1, "/releases/tag/latest-build"); },
       b + "/latest returned invalid release tag \"latest-build\": tag \"latest-build\" must match vMAJOR.MINOR.PATCH"},
      {"no tag folder", [&] {
         site_.SetLatestChain(1, "/releases/v1.0.0");
         // Without a success status the lookup could stop at the status check. With it the path is
         // examined, and its folder "/releases/" does not end in "/tag/".
         site_.SetRule("/releases/v1.0.0", {.status = 200});
       },
       b + "/latest did not lead to a release (ended at " + site_.Origin() + "/releases/v1.0.0)"},
      {"answered itself", [&] { site_.SetRule("/releases/latest", {.status = 200}); },
       b + "/latest did not lead to a release (ended at " + b + "/latest)"},
      {"status", [&] { site_.SetRule("/releases/latest", {.status = 503}); }, b + "/latest: 503 Service Unavailable"},
      {"empty tag", [&] { site_.SetLatestChain(1, "/releases/tag/"); },
       b + "/latest did not lead to a release (ended at " + site_.Origin() + "/releases/tag/)"},
      {"plaintext elsewhere", [&] { site_.SetLatestChain(1, "http://example.invalid/tag/v1.0.0"); },
       "Head \"http://example.invalid/tag/v1.0.0\": refusing plaintext HTTP redirect to non-loopback host"},
  };
  for (const auto& c : cases) {
    // Has to come before the setup, so that a rule from an earlier case, such as the 503 on
    // /releases/latest, does not carry over.
    site_.ClearRules();
    c.setup();
    auto r = Lookup();
    // Dereferencing the result in the message is fine, as the message is built only when the
    // lookup unexpectedly succeeded.
    ASSERT_FALSE(r) << c.name << ": " << *r;
    EXPECT_EQ(r.error().Text(), c.err) << c.name;
  }
}

}  // namespace
}  // namespace tw::selfupdate
