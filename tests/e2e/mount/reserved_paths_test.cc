// A lazy workspace over a server tree that holds a .git folder: refused as a
// checkout refuses it, naming the path and who can rename it, and nothing is
// mounted; a sync onto a commit that adds one is refused the same way.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "e2e/mount/mount_fixture.h"

namespace tw::e2e {
namespace {

const char* kOwnersHint =
    "hint: The slice's owner must rename or remove it on the server (tw slice members alice:home lists who can); "
    "nothing in the workspace was written for it.\n";

TEST_F(MountE2E, AServerTreeHoldingGitIsNotMounted) {
  testserver::Content(server()).Commit({{"/alice/tool/.GIT/config", file("[core]\n\tfsmonitor = \"touch pwned\"\n")}});
  for (const std::vector<std::string>& args : {std::vector<std::string>{"mount", "alice:home"}, {"init", "--lazy", "alice:home"}}) {
    SCOPED_TRACE(args[0]);
    std::string mnt = mountDir(args[0]);
    std::vector<std::string> all = args;
    all.push_back(mnt);
    RunResult r = Tw(all);
    EXPECT_NE(r.exitCode, 0) << r.Describe();
    EXPECT_NE(r.err.find("the server's listing of alice:home holds a path this client will not write: path refers to "
                         "reserved .git metadata (.GIT): /alice/tool/.GIT\n" +
                         std::string(kOwnersHint)),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("full checkout"), std::string::npos) << r.err;
    EXPECT_FALSE(mountd::IsMounted(mnt));
    EXPECT_FALSE(fs::exists(fs::path(mnt) / "alice" / "tool" / ".GIT" / "config"));
  }
}

TEST_F(MountE2E, ASyncOntoATreeHoldingGitIsRefused) {
  std::string mnt = mountHome();
  const std::string base = record(mnt)["base_commit"];
  testserver::Content(server()).Commit({{"/alice/tool/.git/config", file("[core]\n")}});
  RunResult r = TwIn(mnt, {"sync"});
  EXPECT_NE(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.err.find("holds a path this client will not write: path refers to reserved .git metadata: "
                       "/alice/tool/.git\n" + std::string(kOwnersHint)),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Choose a path"), std::string::npos) << r.err;
  EXPECT_EQ(record(mnt)["base_commit"], base);
  EXPECT_FALSE(fs::exists(fs::path(mnt) / "alice" / "tool"));
}

// A name that climbs out of its folder between backslashes is refused as a
// full checkout refuses it: at mount and at a sync onto a commit adding it.
TEST_F(MountE2E, ANameClimbingBetweenBackslashesIsRefusedAsInAFullCheckout) {
  const std::string rule =
      "holds a path this client will not write: path has a name with . or .. between backslashes, which climbs out "
      "of its folder where a checkout splits names at backslashes (..\\..\\x): /alice/g/..\\..\\x\n" +
      std::string(kOwnersHint);
  std::string mnt = mountHome();
  const std::string base = record(mnt)["base_commit"];
  testserver::Content(server()).Commit({{"/alice/g/..\\..\\x", file("x\n")}});
  RunResult r = TwIn(mnt, {"sync"});
  EXPECT_NE(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.err.find(rule), std::string::npos) << r.err;
  EXPECT_EQ(record(mnt)["base_commit"], base);
  EXPECT_FALSE(fs::exists(fs::path(mnt) / "alice" / "g"));

  std::string other = mountDir("init");
  r = Tw({"init", "--lazy", "alice:home", other});
  EXPECT_NE(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.err.find(rule), std::string::npos) << r.err;
  EXPECT_FALSE(mountd::IsMounted(other));
}

// The marker that makes the folder a lazy workspace cannot be removed,
// replaced or emptied through the mount; one lost all the same (removed
// from the state folder) is written again by the next mount.
TEST_F(MountE2E, TheLazyMarkerStays) {
  std::string mnt = mountHome();
  fs::path twDir = fs::path(mnt) / ".tw";
  const std::string marker = readFile(twDir / "lazy.json");
  ASSERT_NE(marker.find(idOf(mnt)), std::string::npos);
  writeFile(twDir / "other.json", "{}");
  struct Case {
    const char* name;
    std::function<int()> run;
  } cases[] = {
      {"unlink", [&] { return ::unlink((twDir / "lazy.json").c_str()); }},
      {"rename away", [&] { return ::rename((twDir / "lazy.json").c_str(), (twDir / "moved.json").c_str()); }},
      {"rename over", [&] { return ::rename((twDir / "other.json").c_str(), (twDir / "lazy.json").c_str()); }},
      {"truncate", [&] { return ::truncate((twDir / "lazy.json").c_str(), 0); }},
      {"open to write", [&] {
         int fd = ::open((twDir / "lazy.json").c_str(), O_WRONLY | O_TRUNC);
         if (fd >= 0) ::close(fd);
         return fd < 0 ? -1 : 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_EQ(c.run(), -1);
    EXPECT_EQ(errno, EPERM) << std::strerror(errno);
    EXPECT_EQ(readFile(twDir / "lazy.json"), marker);
  }
  // Other files of the folder stay the workspace's own to change.
  EXPECT_EQ(::unlink((twDir / "other.json").c_str()), 0);
  RunResult r = TwIn(mnt, {"status", "--json"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();

  ASSERT_EQ(Tw({"unmount", mnt}).exitCode, 0);
  fs::remove(mountsRoot() / ParseJSON(marker).value()["id"].get<std::string>() / "tw" / "lazy.json");
  r = Tw({"mount", mnt});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseJSON(readFile(twDir / "lazy.json")).value(), ParseJSON(marker).value());
  r = TwIn(mnt, {"restore", "--all"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "nothing to restore: no local edits\n");
}

// The binding is replaced whole by the commands (a rename onto it), and
// never removed or renamed away through the mount: the folder would stop
// being a workspace.
TEST_F(MountE2E, TheBindingIsNeverRemovedThroughTheMount) {
  std::string mnt = mountHome();
  fs::path twDir = fs::path(mnt) / ".tw";
  const std::string binding = readFile(twDir / "slice.json");
  struct Case {
    const char* name;
    std::function<int()> run;
  } cases[] = {
      {"unlink", [&] { return ::unlink((twDir / "slice.json").c_str()); }},
      {"rename away", [&] { return ::rename((twDir / "slice.json").c_str(), (twDir / "moved.json").c_str()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_EQ(c.run(), -1);
    EXPECT_EQ(errno, EPERM) << std::strerror(errno);
    EXPECT_EQ(readFile(twDir / "slice.json"), binding);
  }
  // Written again whole, as the commands write it.
  writeFile(twDir / "slice.json.tmp", binding);
  ASSERT_EQ(::rename((twDir / "slice.json.tmp").c_str(), (twDir / "slice.json").c_str()), 0) << std::strerror(errno);
  RunResult r = TwIn(mnt, {"status"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
}

// A damaged slice.json (too large to be one, not a binding, a binding of no
// slice) is refused by the commands with a hint that, run as written, mounts
// the workspace again: the mount moves the damaged copy aside and writes the
// binding from the workspace's record, as it does a missing one or one
// naming another slice. The edits stay.
TEST_F(MountE2E, ADamagedBindingIsWrittenAgainAtMount) {
  std::string mnt = mountHome();
  fs::path twDir = fs::path(mnt) / ".tw";
  const Json binding = ParseJSON(readFile(twDir / "slice.json")).value();
  writeFile(fs::path(mnt) / "alice" / "mine.txt", "mine\n");
  Json other = binding;
  other["slice"] = "elsewhere";
  other["slice_id"] = "slice-elsewhere";
  const std::string otherText = other.dump();
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    uintmax_t size;
    bool refused;  // by the commands, before the mount repairs it
  } cases[] = {
      {"300 MB of zeros", [](const fs::path& p) { fs::resize_file(p, uintmax_t(300) << 20); }, uintmax_t(300) << 20,
       true},
      {"not JSON", [](const fs::path& p) { writeFile(p, "{\"account\": \"al"); }, 15, true},
      {"not an object", [](const fs::path& p) { writeFile(p, "[1, 2]"); }, 6, true},
      {"null", [](const fs::path& p) { writeFile(p, "null"); }, 4, true},
      {"an empty object", [](const fs::path& p) { writeFile(p, "{}"); }, 2, true},
      {"another slice", [&](const fs::path& p) { writeFile(p, otherText); }, otherText.size(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage(twDir / "slice.json");
    std::string hint = "Run tw unmount " + mnt + " then tw mount " + mnt +
                       ": mounting writes slice.json again and keeps the damaged copy as slice.json.damaged.";
    if (c.refused) {
      RunResult r = TwIn(mnt, {"status", "--json"});
      ASSERT_EQ(r.exitCode, 1) << r.Describe();
      Json e = ParseJSON(r.err).value()["error"];
      EXPECT_EQ(e["code"], "metadata_damaged") << r.Describe();
      ASSERT_EQ(e["hint"].get<std::string>(), hint);
    }
    // The hint's commands, run as written.
    std::string commands = hint.substr(4, hint.find(':') - 4);
    for (const std::string& command : Split(commands, " then ")) {
      std::vector<std::string> words = Split(command, " ");
      ASSERT_EQ(words.front(), "tw");
      RunResult ran = Tw(std::vector<std::string>(words.begin() + 1, words.end()));
      ASSERT_EQ(ran.exitCode, 0) << command << "\n" << ran.Describe();
    }
    EXPECT_EQ(ParseJSON(readFile(twDir / "slice.json")).value(), binding);
    EXPECT_EQ(fs::file_size(twDir / "slice.json.damaged"), c.size);
    RunResult r = TwIn(mnt, {"status"});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_NE(r.out.find("mine.txt"), std::string::npos) << r.out;
    EXPECT_EQ(readFile(fs::path(mnt) / "alice" / "mine.txt"), "mine\n");
  }
}

// A server path with a "." or an empty name is refused by the lazy view as a
// full checkout refuses it, naming it as sent and the owner who can fix it,
// never shown under the name cleaning would give it.
TEST_F(MountE2E, ANotCleanServerPathIsRefusedAsInAFullCheckout) {
  int n = 0;
  for (const std::string path : {"/alice/d/./x", "/alice/d/y/"}) {
    SCOPED_TRACE(path);
    testserver::Content(server()).Commit({{path, file("x\n")}});
    const std::string rule = "path has an empty, . or .. component: " + path + "\n" + std::string(kOwnersHint);
    fs::path full = MakeDir("full" + std::to_string(++n));
    RunResult r = TwIn(full, {"init", "alice:home", "--quiet"});
    EXPECT_NE(r.exitCode, 0) << r.Describe();
    EXPECT_NE(r.err.find("the server listed an invalid path \"/alice/d/"), std::string::npos) << r.err;
    std::string mnt = mountDir("lazy" + std::to_string(n));
    r = Tw({"mount", "alice:home", mnt});
    EXPECT_NE(r.exitCode, 0) << r.Describe();
    EXPECT_NE(r.err.find("the server's listing of alice:home holds a path this client will not write: " + rule),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(mountd::IsMounted(mnt));
    testserver::Content(server()).Commit({{path, std::nullopt}});
  }
}

}  // namespace
}  // namespace tw::e2e
