/*
 * Checks the confinement of working folders, the environments given to host checks and runtime
 * commands, the environment file from creation to removal, and the caps and settings. The folder
 * test builds real directories and links, because the code under test resolves them through the
 * file system. The others set process variables through ScopedEnv objects; where one test tries
 * several settings, each case has its own block or loop pass, which ends its objects before the
 * next case starts.
 */
#include "checkexec/isolation.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/test_tmpdir.h"
#include "checkexec/test_env.h"

namespace tw::checkexec {
namespace {

namespace fs = std::filesystem;

TEST(Isolation, LogicalPathRel) {
  // The rows cover the root under three spellings, a trailing slash, a backslash path that tries
  // to climb, and surrounding blanks.
  for (auto [in, want] : std::vector<std::pair<const char*, const char*>>{
           {"", "."}, {"/", "."}, {"a/..", "."}, {"/a/b/", "a/b"}, {"..\\x", "x"}, {" acct/proj ", "acct/proj"}}) {
    EXPECT_EQ(logicalPathRel(in), want) << in;
  }
}

TEST(Isolation, WorkingFolderStaysInsideThroughRealLinks) {
  testing::TempDir t;
  std::string root = t / "ws";
  fs::create_directories(root + "/acct/proj");
  fs::create_directories(t / "outside");
  fs::create_directory_symlink(t / "outside", root + "/escape");
  // A relative link target is read from the folder holding the link, so this leads to
  // ws/acct/proj.
  fs::create_directory_symlink("acct/proj", root + "/inner");
  // Points back into the workspace, yet is refused below: an absolute link is rejected wherever it
  // leads.
  fs::create_directory_symlink(t / "ws/acct", root + "/absolute");
  // The root itself reached through a link is resolved first.
  fs::create_directory_symlink(root, t / "wslink");

  auto in = workspaceDir(root, "acct/proj");
  ASSERT_TRUE(in) << in.error().Text();
  // Compared in canonical form, since the temporary folder may itself be reached through a link.
  EXPECT_EQ(*in, fs::canonical(root + "/acct/proj").string());
  // ".." cleans below the root: "../outside" is the workspace's own "outside".
  auto cleaned = workspaceDir(root, "../outside");
  ASSERT_TRUE(cleaned) << cleaned.error().Text();
  // The real "outside" sits beside the workspace, so climbing would have found it. The expected
  // path does not exist and comes back unresolved below the resolved root.
  EXPECT_EQ(*cleaned, fs::canonical(root).string() + "/outside");
  auto viaInnerLink = workspaceDir(t / "wslink", "inner");
  ASSERT_TRUE(viaInnerLink) << viaInnerLink.error().Text();
  EXPECT_EQ(*viaInnerLink, fs::canonical(root + "/acct/proj").string());
  auto missing = workspaceDir(root, "not/yet");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, fs::canonical(root).string() + "/not/yet");

  // "escape/sub" does not exist in the outside folder, so a plain lookup would report a missing
  // path; the walk has to refuse it at the link.
  for (const char* bad : {"escape", "escape/sub", "absolute"}) {
    auto r = workspaceDir(root, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text().rfind("working directory escapes workspace: ", 0), 0u) << r.error().Text();
  }
  // A root of blanks counts as empty, even though the logical folder is valid.
  EXPECT_EQ(workspaceDir("  ", ".").error().Text(), "workspace root is required");
  EXPECT_EQ(workspaceDir(root, "a\nb").error().Text(), "working directory contains control characters");
  // An Err is true when it holds an error, so EXPECT_TRUE means refused here and EXPECT_FALSE
  // means accepted.
  EXPECT_TRUE(lexicalInside("/w", "/outside"));
  EXPECT_FALSE(lexicalInside("/w", "/w/..x"));
}

// Cuts off the values so that the tests can count how often a name occurs, whatever it is set to.
std::vector<std::string> names(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const auto& e : env) out.push_back(e.substr(0, e.find('=')));
  return out;
}

TEST(Isolation, HostEnvironment) {
  ScopedEnv a("LD_TW_TEST_VAR", "/evil.so"), b("TW_TOKEN", "secret-token"), c("TARNWICK_API_TOKEN", "t2"),
      d("TW_CHECK_TEST_KEEP", "kept"), e("PATH", "/usr/bin:/bin"), f("BASH_ENV", "/x"), g("GH_TOKEN", "gh"),
      h("AWS_SECRET_ACCESS_KEY", "aws"), i("HOME", "/home/someone");
  auto env = hostEnv({{"PATH", "/opt/bin"}, {"ZED", "1"}}, "/run/home", "/run/tmp");
  ASSERT_TRUE(env) << env.error().Text();
  auto n = names(*env);
  // Two rules are at work: LD_TW_TEST_VAR and BASH_ENV fall to the blocked names in
  // containerClientEnv, the other four to RepoCodeEnv.
  for (const char* gone :
       {"LD_TW_TEST_VAR", "TW_TOKEN", "TARNWICK_API_TOKEN", "BASH_ENV", "GH_TOKEN", "AWS_SECRET_ACCESS_KEY"}) {
    EXPECT_EQ(std::count(n.begin(), n.end(), gone), 0) << gone;
  }
  // An ordinary variable must survive, which shows that the host environment is filtered and not
  // emptied.
  EXPECT_EQ(std::count(n.begin(), n.end(), "TW_CHECK_TEST_KEEP"), 1);
  EXPECT_EQ(std::count(env->begin(), env->end(), "HOME=/run/home"), 1);
  EXPECT_EQ(std::count(env->begin(), env->end(), "TMPDIR=/run/tmp"), 1);
  // Exactly one HOME, so /home/someone was replaced and not merely followed by a second entry.
  EXPECT_EQ(std::count(n.begin(), n.end(), "HOME"), 1);
  // A check may set its own HOME.
  auto own = hostEnv({{"HOME", "/elsewhere"}}, "/run/home", "/run/tmp");
  ASSERT_TRUE(own);
  // The check's variables are appended after the host's, so its only one is last.
  EXPECT_EQ(own->back(), "HOME=/elsewhere");
  EXPECT_EQ(std::count(own->begin(), own->end(), "HOME=/run/home"), 0);
  // The check's PATH replaces the host's; its entries come last, in order.
  EXPECT_EQ(std::count(n.begin(), n.end(), "PATH"), 1);
  // Guards the index below, since size() - 2 would wrap around on a shorter list.
  ASSERT_GE(env->size(), 2u);
  EXPECT_EQ((*env)[env->size() - 2], "PATH=/opt/bin");
  EXPECT_EQ(env->back(), "ZED=1");

  // hostEnv validates the map before it looks for blocked names, so only the refusal is asserted
  // here and not which step made it.
  auto refused = hostEnv({{"ld_preload", "x"}}, "/h", "/t");
  EXPECT_FALSE(refused);
  auto upper = hostEnv({{"LD_PRELOAD", "x"}}, "/h", "/t");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().Text(), "env variable \"LD_PRELOAD\" is not permitted in check environment");
  // The runtime's own commands keep the token (a runtime may need its
  // credentials) but never the loader names.
  auto client = names(containerClientEnv());
  EXPECT_EQ(std::count(client.begin(), client.end(), "LD_TW_TEST_VAR"), 0);
}

TEST(Isolation, EnvironmentFile) {
  testing::TempDir t;
  ScopedEnv tmp("TMPDIR", t.path().c_str());
  auto none = writeContainerEnvFile({});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->path, "");
  // With no file made, the cleanup must still be callable.
  none->cleanup();

  // LD_PRELOAD is refused for host checks but accepted here, because writeContainerEnvFile does
  // not consult the blocked names.
  auto f = writeContainerEnvFile({{"B", "two words"}, {"A", "1"}, {"LD_PRELOAD", "allowed in containers"}});
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->path.rfind(t.path() + "/tarnwick-ci-env-", 0), 0u) << f->path;
  // After the prefix only digits may follow, up to the end of the path.
  EXPECT_EQ(f->path.find_first_not_of("0123456789", (t.path() + "/tarnwick-ci-env-").size()), std::string::npos)
      << f->path;
  struct stat st;
  ASSERT_EQ(::stat(f->path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Sorted by name although given as B, A, LD_PRELOAD; the blank in the value is written as it is,
  // without quotes.
  EXPECT_EQ(*ReadFile(f->path), "A=1\nB=two words\nLD_PRELOAD=allowed in containers\n");
  f->cleanup();
  EXPECT_FALSE(fs::exists(f->path));
  // A file of the same name made afterwards is not removed by a second call.
  std::ofstream(f->path) << "other";
  f->cleanup();
  EXPECT_TRUE(fs::exists(f->path));

  // A line break in a value would add a second line to the file, so the whole map is refused.
  EXPECT_FALSE(writeContainerEnvFile({{"A", "x\ny"}}));
}

TEST(Isolation, CapsAndSettings) {
  {
    ScopedEnv m("TARNWICK_CHECK_MAX_MEMORY", nullptr), c("TARNWICK_CHECK_MAX_CPUS", nullptr);
    // With no maximum set the caps are 16 GiB and 8 processors: "32g" is cut to "16g", while
    // smaller values come back unchanged.
    EXPECT_EQ(*cappedMemoryLimit("32g", "4g"), "16g");
    // An empty value takes the default passed as the second argument.
    EXPECT_EQ(*cappedMemoryLimit("", "4g"), "4g");
    EXPECT_EQ(*cappedCPULimit("0.5", "2"), "0.5");
    EXPECT_EQ(*cappedCPULimit("64", "2"), "8");
    EXPECT_EQ(*cappedCPULimit("1.25", "2"), "1.25");
    // An unreadable limit in a check is an error, unlike the unreadable maximum in the next block.
    EXPECT_FALSE(cappedMemoryLimit("lots", "4g"));
  }
  {
    // The blanks around "2g" are trimmed and the cap applies; "bogus" cannot be read, so the
    // maximum stays 8 and a request for 16 is cut to it.
    ScopedEnv m("TARNWICK_CHECK_MAX_MEMORY", " 2g "), c("TARNWICK_CHECK_MAX_CPUS", "bogus");
    EXPECT_EQ(*cappedMemoryLimit("4g", "4g"), "2g");
    EXPECT_EQ(*cappedCPULimit("16", "2"), "8");
  }
  for (auto [v, want] : std::vector<std::pair<const char*, bool>>{
           {"1", true}, {"TRUE", true}, {"true", true}, {"yes", false}, {"", false}}) {
    ScopedEnv r("TARNWICK_CHECKS_REQUIRE_CONTAINER", v);
    EXPECT_EQ(RequireContainerChecks(), want) << v;
  }
  // Blanks are trimmed before the comparison, but "true" does not count here, unlike in the
  // setting above.
  for (auto [v, want] : std::vector<std::pair<const char*, bool>>{{"1", true}, {" 1 ", true}, {"true", false}}) {
    ScopedEnv h("TARNWICK_CHECK_HOST_NETWORK", v);
    EXPECT_EQ(HostNetwork(), want) << v;
  }
}

TEST(Isolation, CacheRoot) {
  {
    // Both are set, to show that the check's own setting wins over XDG_CACHE_HOME.
    ScopedEnv c("TARNWICK_CHECK_CACHE_DIR", "/var/cache/checks"), x("XDG_CACHE_HOME", "/xdg");
    EXPECT_EQ(*CacheRoot(), "/var/cache/checks");
  }
  {
    // A relative setting would become a named volume: it is made absolute.
    ScopedEnv c("TARNWICK_CHECK_CACHE_DIR", "rel/cache");
    auto r = CacheRoot();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, fs::current_path().string() + "/rel/cache");
  }
  {
    ScopedEnv c("TARNWICK_CHECK_CACHE_DIR", nullptr), x("XDG_CACHE_HOME", "/xdg");
    EXPECT_EQ(*CacheRoot(), "/xdg/tarnwick/check-cache");
  }
  {
    ScopedEnv c("TARNWICK_CHECK_CACHE_DIR", nullptr), x("XDG_CACHE_HOME", nullptr), h("HOME", "/home/u");
    EXPECT_EQ(*CacheRoot(), "/home/u/.cache/tarnwick/check-cache");
  }
  {
    // With all three sources unset there is no folder to fall back to, so the call fails and does
    // not invent one.
    ScopedEnv c("TARNWICK_CHECK_CACHE_DIR", nullptr), x("XDG_CACHE_HOME", nullptr), h("HOME", nullptr);
    EXPECT_FALSE(CacheRoot());
  }
}

}  // namespace
}  // namespace tw::checkexec
