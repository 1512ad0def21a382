/*
 * Tests the container command line from its parts up to the full argument vector. Most cases
 * compare exact strings or vectors, so a change in argument order or message wording shows up
 * here. The staging script is run by a real shell over temporary folders, while the container
 * commands are only built and compared. Settings are put in place through ScopedEnv, whose scope
 * decides which assertions see them.
 */
#include "checkexec/container_args.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/test_tmpdir.h"
#include "checkexec/test_env.h"

namespace tw::checkexec {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// A check with no cache, limits or network request, which the tests then extend. Its working
// folder is nested, so the join below the workspace root shows in the results.
checks::CheckSpec spec() {
  checks::CheckSpec c;
  c.Name = "acct/proj/test";
  c.Run = "make test";
  c.WorkingDir = "acct/proj";
  return c;
}

TEST(ContainerArgs, CachePaths) {
  // The first two entries clean to the same path and leave one result. The third has outer spaces
  // and backslashes and becomes "/root/.npm"; the fourth loses its "." segment.
  auto ok = normalizedContainerCachePaths({"/cache/", "/cache", " \\root\\.npm ", "/a/./b"});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, (Args{"/cache", "/root/.npm", "/a/b"}));
  for (auto [in, msg] : std::vector<std::pair<std::string, std::string>>{
           {"/", "cache path \"/\" must not be the container root"},
           {"cache", "cache path \"cache\" must be absolute inside the container"},
           {"/a/../b", "cache path \"/a/../b\" contains .. segment"},
           {"  ", "cache path is empty"},
           {"/a\nb", "cache path \"/a\\nb\" contains control characters"}}) {
    // The valid "/fine" comes first to show that a later bad entry fails the whole call. The
    // expected messages quote the input as given, not its cleaned form.
    auto r = normalizedContainerCachePaths({"/fine", in});
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().Text(), msg);
  }
  EXPECT_TRUE(normalizedContainerCachePaths({})->empty());
}

TEST(ContainerArgs, CacheFoldersAreStablePerScopeAndPath) {
  testing::TempDir t;
  ScopedEnv root("TARNWICK_CHECK_CACHE_DIR", t.path().c_str());
  EXPECT_EQ(checkCacheDirName("", "/cache").size(), 24u);
  EXPECT_NE(checkCacheDirName("", "/cache"), checkCacheDirName("slice_1", "/cache"));
  // Scope and path are separated: ("a", "b/c") and ("ab", "/c") differ.
  EXPECT_NE(checkCacheDirName("a", "/b"), checkCacheDirName("a/", "b"));
  checks::CheckSpec c = spec();
  // Two spellings of one path must share one folder, stored under the cleaned key.
  c.Cache = {"/root/.cache", "/root/.cache/"};
  auto dirs = checkCacheDirs(c);
  ASSERT_TRUE(dirs) << dirs.error().Text();
  ASSERT_EQ(dirs->size(), 1u);
  std::string dir = dirs->at("/root/.cache");
  EXPECT_EQ(dir, t.path() + "/" + checkCacheDirName("", "/root/.cache"));
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // A second call finds the folder already there and must return the same map, which is what lets
  // a later run reuse the cache.
  EXPECT_EQ(*checkCacheDirs(c), *dirs);
}

TEST(ContainerArgs, Staging) {
  // The setting is matched without regard to case, and a null value stands for an unset variable.
  for (auto [v, want] : std::vector<std::pair<const char*, bool>>{{"Yes", true}, {"on", true}, {"1", true},
                                                                   {"no", false}, {nullptr, false}}) {
    ScopedEnv s("TARNWICK_CHECK_STAGE_WORKSPACE", v);
    EXPECT_EQ(shouldStageWorkspace({"/cache"}), want) << (v ? v : "unset");
  }
  ScopedEnv s("TARNWICK_CHECK_STAGE_WORKSPACE", "true");
  // A cache inside the workspace turns staging off although the setting is on. "/workspaces"
  // merely shares the prefix and must not.
  EXPECT_FALSE(shouldStageWorkspace({"/workspace/node_modules"}));
  EXPECT_TRUE(shouldStageWorkspace({"/workspaces"}));
  // "8G" is lowered and a bare number is accepted. "0g" starts with zero and "2gb" has two unit
  // letters, so both fall back to the default.
  for (auto [v, want] : std::vector<std::pair<const char*, const char*>>{
           {"8G", "8g"}, {"512m", "512m"}, {"100", "100"}, {"0g", "4g"}, {"2gb", "4g"}, {nullptr, "4g"}}) {
    ScopedEnv z("TARNWICK_CHECK_STAGE_SIZE", v);
    EXPECT_EQ(stageSize(), want);
  }
  // Needs the outer setting to be still on; with staging off the result would be an empty string.
  EXPECT_EQ(workspaceStageTmpfs({}), "/workspace:exec,size=4g,mode=1777");
}

// The staging script run by a real sh over real folders: hidden entries
// and links are copied, .tw is not, and the command runs in the working
// folder.
TEST(ContainerArgs, StageScriptCopiesTheWorkspace) {
  testing::TempDir t;
  std::string src = t / "src", dst = t / "dst";
  fs::create_directories(src + "/acct/proj");
  fs::create_directories(src + "/.tw");
  fs::create_directories(dst);
  std::ofstream(src + "/acct/proj/main.c") << "int main;";
  std::ofstream(src + "/.hidden") << "h";
  // A name starting with two dots is missed by the pattern for ordinary hidden files and needs the
  // script's third glob.
  std::ofstream(src + "/..odd") << "o";
  fs::create_symlink("acct/proj/main.c", src + "/link");
  auto sh = [](std::vector<std::string> argv) {
    ProcessOptions o;
    o.argv = std::move(argv);
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "LC_ALL=C"};
    return RunProcess(o);
  };
  // Passes the arguments the way containerRunArgs does: $0 is a label, $1 the working folder, $2
  // the command. Printing the folder and then the listing proves that the copy was complete before
  // the command started.
  auto r = sh({"sh", "-c", stageScript(src, dst), "tarnwick-stage", dst + "/acct/proj", "pwd; ls -A " + dst});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status.code, 0) << r->err;
  // LC_ALL=C fixes the order of ls to byte order, so "..odd" precedes ".hidden" ("." sorts before
  // "h"). The absent .tw shows that it was skipped.
  EXPECT_EQ(r->out, dst + "/acct/proj\n..odd\n.hidden\nacct\nlink\n");
  EXPECT_TRUE(fs::is_symlink(dst + "/link"));

  // The copy succeeds here but the cd fails, which must end in 125 and not run the command in
  // another folder.
  auto missingDir = sh({"sh", "-c", stageScript(src, dst), "tarnwick-stage", dst + "/none", "true"});
  ASSERT_TRUE(missingDir);
  EXPECT_EQ(missingDir->status.code, 125);
  // The destination does not exist, so cp fails. That takes the same branch as a full tmpfs,
  // without having to fill one.
  auto full = sh({"sh", "-c", stageScript(src, t / "nowhere"), "tarnwick-stage", dst, "true"});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status.code, 125);
  EXPECT_NE(full->err.find("tarnwick: could not copy the workspace into " + (t / "nowhere") +
                           " (full? its size is TARNWICK_CHECK_STAGE_SIZE, now 4g); the check did not run"),
            std::string::npos)
      << full->err;
}

TEST(ContainerArgs, CommandLine) {
  // Clears the limit and network settings, so that values from the developer's environment cannot
  // change the expected vectors.
  ScopedEnv m("TARNWICK_CHECK_MAX_MEMORY", nullptr), c("TARNWICK_CHECK_MAX_CPUS", nullptr),
      h("TARNWICK_CHECK_HOST_NETWORK", nullptr);
  checks::CheckSpec plain = spec();
  auto a = containerRunArgs("/ws", "alpine:3", "tarnwick-run-0123456789abcdef", plain, {});
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(*a, (Args{"run", "--rm", "--name", "tarnwick-run-0123456789abcdef", "--security-opt=no-new-privileges",
                      "--cap-drop=ALL", "--pids-limit=2048", "--memory=4g", "--cpus=2", "-v", "/ws:/workspace", "-w",
                      "/workspace/acct/proj", "--network=none", "--", "alpine:3", "sh", "-c", "make test"}));

  checks::CheckSpec full = spec();
  // Above the default ceiling, so the vector below expects 16g; the 0.5 CPUs lie under theirs and
  // pass unchanged.
  full.Memory = "32g";
  full.CPUs = "0.5";
  full.Network = true;
  full.WorkingDir = ".";
  // Three entries but two mounts: the first two normalise to "/cache", and the keys of cacheDirs
  // below use that form.
  full.Cache = {"/cache/", "/cache", "/npm"};
  containerRunOptions o;
  o.extraArgs = {"--userns=keep-id"};
  o.envFile = "/tmp/tarnwick-ci-env-1";
  o.network = "tarnwick-net-1";
  o.hosts = {"db", "redis"};
  o.cacheDirs = {{"/cache", "/c/1"}, {"/npm", "/c/2"}};
  o.stageTmpfs = "/workspace:exec,size=4g,mode=1777";
  a = containerRunArgs("/ws", "alpine:3", "n1", full, o);
  ASSERT_TRUE(a) << a.error().Text();
  Args want = {"run", "--rm", "--name", "n1", "--security-opt=no-new-privileges", "--cap-drop=ALL",
               "--pids-limit=2048", "--memory=16g", "--cpus=0.5", "--userns=keep-id", "-v",
               "/ws:/.tarnwick-workspace-src:ro", "--tmpfs", "/workspace:exec,size=4g,mode=1777", "-v",
               "/c/1:/cache", "-v", "/c/2:/npm", "-w", "/workspace", "--network=tarnwick-net-1", "--add-host",
               "db:127.0.0.1", "--add-host", "redis:127.0.0.1", "--env-file", "/tmp/tarnwick-ci-env-1", "--",
               "alpine:3", "sh", "-c", stageScript("/.tarnwick-workspace-src", "/workspace"), "tarnwick-stage",
               "/workspace", "make test"};
  EXPECT_EQ(*a, want);

  // Network on: the runtime's default, or the host's when asked.
  checks::CheckSpec net = spec();
  // No --network argument at all is expected here, which leaves the choice to the runtime.
  net.Network = true;
  a = containerRunArgs("/ws", "alpine:3", "n1", net, {});
  EXPECT_EQ(std::count(a->begin(), a->end(), "--network=none"), 0);
  EXPECT_EQ(std::count_if(a->begin(), a->end(), [](const std::string& s) { return s.rfind("--network", 0) == 0; }), 0);
  {
    ScopedEnv host("TARNWICK_CHECK_HOST_NETWORK", "1");
    a = containerRunArgs("/ws", "alpine:3", "n1", net, {});
    EXPECT_EQ(std::count(a->begin(), a->end(), "--network=host"), 1);
  }

  // Each row breaks one argument and leaves the others valid. Messages are compared by prefix,
  // because the image error goes on with the validator's own text.
  for (auto [root, image, name, msg] : std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {"/ws", "Bad Image", "n1", "invalid container image: "},
           {"/ws", "alpine:3", "-rm", "invalid container name \"-rm\""},
           {"/ws", "alpine:3", "a b", "invalid container name \"a b\""},
           {"/ws", "alpine:3", "", "invalid container name \"\""},
           {"/w:s", "alpine:3", "n1", "host path \"/w:s\" holds \":\", which the container runtime cannot mount"},
       }) {
    auto r = containerRunArgs(root, image, name, plain, {});
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Text().rfind(msg, 0), 0u) << r.error().Text();
  }
  checks::CheckSpec cached = spec();
  cached.Cache = {"/cache"};
  // The check asks for a cache but the options carry no folder for it.
  EXPECT_EQ(containerRunArgs("/ws", "alpine:3", "n1", cached, {}).error().Text(), "no cache folder for /cache");
  o = {};
  // A cache folder has to pass the same host path rule as the workspace root: a ":" would split
  // the mount argument.
  o.cacheDirs = {{"/cache", "/c:1"}};
  EXPECT_FALSE(containerRunArgs("/ws", "alpine:3", "n1", cached, o));
}

TEST(ContainerArgs, NamesAndWorkingFolders) {
  auto n = randomContainerName();
  ASSERT_TRUE(n);
  // Eight random bytes print as 16 hex digits.
  EXPECT_EQ(n->size(), std::string("tarnwick-run-").size() + 16);
  // The argument is a set of characters, not a pattern: it holds the prefix's letters, the dash
  // and the hex digits.
  EXPECT_EQ(n->find_first_not_of("tarnwick-run-0123456789abcdef"), std::string::npos);
  EXPECT_NE(*n, *randomContainerName());
  EXPECT_EQ(containerWorkingDir("."), "/workspace");
  // Outer slashes are dropped, so a logical folder written like an absolute path still lands below
  // the workspace.
  EXPECT_EQ(containerWorkingDir("/acct/proj/"), "/workspace/acct/proj");
}

}  // namespace
}  // namespace tw::checkexec
