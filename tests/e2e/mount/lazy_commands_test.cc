// The workspace commands in a mounted lazy workspace (status from the
// layer), and fetch, restore, mount discard and init --lazy through the
// real binary.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "e2e/mount/mount_fixture.h"
#include "proto/core/v1/repository.pb.h"

namespace tw::e2e {
namespace {

class LazyCommandsE2E : public MountE2E {
 protected:
  // A mounted workspace with a changed, a new and a deleted file.
  std::string editedMount() {
    std::string mnt = mountDir("mnt");
    RunResult r = Tw({"mount", "alice:home", mnt});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    fs::path a = fs::path(mnt) / "alice";
    EXPECT_EQ(readFile(a / "a.txt"), "hello\n");  // its base content is cached
    writeFile(a / "a.txt", "hello\nagain\n");
    writeFile(a / "new.txt", "new\n");
    fs::remove(a / "src" / "util.go");
    return mnt;
  }

  std::vector<std::string> checkpointFiles() {
    std::vector<std::string> out;
    for (const auto& ws : fs::directory_iterator(home() / ".local/share/tarnwick/mounts")) {
      fs::path dir = ws.path() / "checkpoints";
      if (!fs::exists(dir)) continue;
      // One record per checkpoint; the contents they keep sit in objects/.
      for (const auto& f : fs::directory_iterator(dir)) {
        if (f.is_regular_file()) out.push_back(readFile(f.path()));
      }
    }
    return out;
  }
};

// A host check run by `tw ci` in a lazy workspace mounted in the owner's
// home writes its working folder there, while the rest of the home (the
// owner's shell start-up file) stays as it was.
TEST_F(LazyCommandsE2E, AHostCheckWritesItsLazyWorkspaceButNotTheHome) {
  testserver::Content(server()).Commit(
      {{"/alice/.tarnwick/checks.yaml",
        file("version: 1\nchecks:\n  build:\n    run: '(echo planted > " + (home() / ".bashrc").string() +
             ") 2>/dev/null || echo refused; echo built > out.txt && cat out.txt'\n")}});
  writeFile(home() / ".bashrc", "owner's\n");
  std::string mnt = (home() / "lazy").string();
  fs::create_directories(mnt);
  mounted_.push_back(mnt);
  RunResult r = Tw({"mount", "alice:home", mnt});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  fs::path a = fs::path(mnt) / "alice";
  writeFile(a / "a.txt", "changed\n");
  r = TwIn(a, {"ci", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json res = ParseJSON(r.out).value()["results"][0];
  EXPECT_EQ(res["status"], "passed") << res.dump(2);
  std::string refused = TwIsolatesRepoCode() ? "refused\n" : "";
  EXPECT_EQ(res["log"], refused + "built\n");
  EXPECT_EQ(readFile(a / "out.txt"), "built\n");
  EXPECT_EQ(readFile(home() / ".bashrc"), refused.empty() ? "planted\n" : "owner's\n");
}

TEST_F(LazyCommandsE2E, StatusReportsTheLayersEdits) {
  std::string mnt = editedMount();
  RunResult r = TwIn(fs::path(mnt) / "alice", {"status", "--local", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json j = ParseJSON(r.out).value();
  EXPECT_EQ(j["workspace"], "alice:home");
  EXPECT_EQ(j["changed_paths"], Json::parse(R"(["/alice/a.txt", "/alice/new.txt", "/alice/src/util.go"])"));
  ASSERT_EQ(j["changes"].size(), 3u);
  EXPECT_EQ(j["changes"][0]["kind"], "modified");
  EXPECT_EQ(j["changes"][0]["lines_added"], 1);
  EXPECT_EQ(j["changes"][1]["kind"], "added");
  EXPECT_EQ(j["changes"][2]["kind"], "deleted");

  // Online, the server checks the same edits against the layer's base.
  server().journal().Clear();
  r = TwIn(mnt, {"status"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.out.find("status: 3 changed path(s)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("modified  /alice/a.txt"), std::string::npos) << r.out;
  auto calls = server().journal().Entries("WorkspaceService/ValidateWorkspaceDiff");
  ASSERT_EQ(calls.size(), 1u);
}

// Files written beside the slice (the mount shows the folders above it)
// no changeset can hold: status names them and goes on with the rest, as
// a checkout's status does, and create leaves them out.
TEST_F(LazyCommandsE2E, StatusNamesFilesBesideTheSliceAndGoesOn) {
  std::string mnt = editedMount();
  writeFile(fs::path(mnt) / "notes.txt", "mine\n");
  fs::create_directories(fs::path(mnt) / "bob");
  writeFile(fs::path(mnt) / "bob" / "x.txt", "x\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status", "--local", "--json"}, std::vector<std::string>{"status"}}) {
    SCOPED_TRACE(args.back());
    RunResult r = TwIn(mnt, args);
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    for (const char* p : {"/notes.txt", "/bob/x.txt"}) {
      EXPECT_NE(r.err.find(std::string("note: ") + p + " lies outside the slice alice:home"), std::string::npos)
          << r.Describe();
    }
    if (args.back() == "--json") {
      EXPECT_EQ(ParseJSON(r.out).value()["changed_paths"],
                Json::parse(R"(["/alice/a.txt", "/alice/new.txt", "/alice/src/util.go"])"));
    } else {
      EXPECT_NE(r.out.find("status: 3 changed path(s)"), std::string::npos) << r.out;
    }
  }
  RunResult r = TwIn(mnt, {"create", "-m", "edits"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(readFile(fs::path(mnt) / "notes.txt"), "mine\n");
}

TEST_F(LazyCommandsE2E, StatusHonoursIgnoreFilesOfTheBase) {
  // Ignore rules that only the base holds, at the top and in a folder.
  testserver::Content(server()).Commit({{"/alice/.gitignore", file("*.log\n")},
                                        {"/alice/src/.gitignore", file("gen/\n")}});
  std::string mnt = mountDir("mnt");
  RunResult r = Tw({"mount", "alice:home", mnt});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  fs::path a = fs::path(mnt) / "alice";
  writeFile(a / "x.log", "noise\n");
  writeFile(a / "y.txt", "kept\n");
  fs::create_directories(a / "src" / "gen");
  writeFile(a / "src" / "gen" / "out.go", "package gen\n");
  r = TwIn(a, {"status", "--local", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseJSON(r.out).value()["changed_paths"], Json::parse(R"(["/alice/y.txt"])")) << r.out;
}

TEST_F(LazyCommandsE2E, FetchFillsTheCacheOnce) {
  std::string mnt = mountDir("mnt");
  ASSERT_EQ(Tw({"mount", "alice:home", mnt}).exitCode, 0);
  server().journal().Clear();
  RunResult r = TwIn(mnt, {"fetch", "alice/src/", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseJSON(r.out).value(),
            Json::parse(R"({"files": 2, "fetched": 2, "fetched_bytes": 26, "already_cached": 0})"));
  // Everything: the two src files are here, the link is not a file.
  r = TwIn(fs::path(mnt) / "alice" / "src", {"fetch", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json all = ParseJSON(r.out).value();
  EXPECT_EQ(all["files"], 4);
  EXPECT_EQ(all["fetched"], 2);
  EXPECT_EQ(all["already_cached"], 2);
  r = TwIn(mnt, {"fetch", "alice/a.txt"});
  EXPECT_EQ(r.out, "fetched 0 files (0 B); 1 were already here\n");
  size_t asked = 0;
  for (const auto& e : server().journal().Entries("RepositoryService/ReadFiles")) {
    asked += e.Request<tarnwick::core::v1::ReadFilesRequest>().paths_size();
  }
  EXPECT_EQ(asked, 4u);
  r = TwIn(mnt, {"fetch", "/etc"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "/etc is outside the lazy workspace at " + mnt + "\nhint: Name paths inside it.\n");
  // Nothing to fetch is refused, not reported as zero files fetched.
  struct Refusal {
    const char* name;
    fs::path dir;
    std::string path;
    const char* code;
  } refusals[] = {
      {"a path of no base file", mnt, "alice/nothing.txt", "not_in_base"},
      {"outside any workspace", MakeDir("elsewhere"), mnt + "/alice/a.txt", "not_a_lazy_workspace"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    r = TwIn(c.dir, {"fetch", c.path, "--json"});
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_EQ(ParseJSON(r.err).value_or(Json())["error"].value("code", ""), c.code) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // The token goes only to the workspace's own server, also when nothing
  // is to be fetched.
  std::string addr = Env().at("TW_SERVER_ADDR");
  RunOptions other;
  other.cwd = mnt;
  other.env = {{"TW_SERVER_ADDR", "localhost" + addr.substr(addr.rfind(':'))}};
  r = Tw({"fetch"}, other);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("but this lazy workspace comes from"), std::string::npos) << r.Describe();
}

// Contents the server lost fail the fetch instead of counting as done; a
// record whose manifest is gone is named, and nothing is fetched.
TEST_F(LazyCommandsE2E, FetchFailures) {
  std::string mnt = mountDir("mnt");
  ASSERT_EQ(Tw({"mount", "alice:home", mnt}).exitCode, 0);
  // The slice still reads; every content of it is gone.
  server().faults().Add("SliceService/ResolveSlice",
                        testserver::Fault{grpc::StatusCode::OK, "", testserver::Fault::kAlways, {}});
  server().faults().Add("*", testserver::Fault{grpc::StatusCode::NOT_FOUND, "gone", testserver::Fault::kAlways, {}});
  RunResult r = TwIn(mnt, {"fetch", "alice/src"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "2 of 2 files could not be fetched: the server sent no content for them\nhint: Run tw fetch "
                   "again later; the files that were fetched stay in the cache.\n");
  server().faults().Clear();
  r = TwIn(mnt, {"fetch", "alice/src", "--json"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();

  ASSERT_EQ(Tw({"unmount", mnt}).exitCode, 0);
  for (const auto& ws : fs::directory_iterator(home() / ".local/share/tarnwick/mounts")) {
    for (const auto& f : fs::directory_iterator(ws.path())) {
      if (f.path().filename().string().rfind("manifest", 0) == 0) fs::remove(f.path());
    }
  }
  server().journal().Clear();
  r = Tw({"fetch", "--workspace", mnt});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_NE(r.err.find("manifest"), std::string::npos) << r.err;
  EXPECT_EQ(server().journal().Entries("RepositoryService/ReadFiles").size(), 0u);
}

TEST_F(LazyCommandsE2E, RestoreAfterACheckpoint) {
  std::string mnt = editedMount();
  fs::path a = fs::path(mnt) / "alice";
  RunResult r = TwIn(a, {"restore", "a.txt", "src"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "undid 2 local edits under a.txt, src; they match the base again\n");
  EXPECT_EQ(readFile(a / "a.txt"), "hello\n");
  EXPECT_EQ(readFile(a / "src" / "util.go"), "package util\n");
  // The checkpoint taken first holds all three edits.
  auto saved = checkpointFiles();
  ASSERT_EQ(saved.size(), 1u);
  Json cp = ParseJSON(saved[0]).value();
  EXPECT_EQ(cp["message"], "before tw restore");
  EXPECT_EQ(cp["auto"], true);
  EXPECT_EQ(cp["edits"].size(), 3u);

  struct Case {
    std::vector<std::string> args;
    const char* code;
  } refusals[] = {
      {{"restore"}, "invalid_args"},
      {{"restore", "a.txt", "--all"}, "invalid_args"},
      {{"restore", "../../x"}, "outside_workspace"},
      {{"restore", "../.tw/state.json"}, "outside_workspace"},
  };
  for (const auto& c : refusals) {
    auto args = c.args;
    args.push_back("--json");
    r = TwIn(a, args);
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_NE(r.err.find(std::string("\"") + c.code + "\""), std::string::npos) << r.Describe();
  }

  r = TwIn(mnt, {"restore", ".", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseJSON(r.out).value(), Json::parse(R"({"restored": ["/"], "dropped": 1})"));
  r = TwIn(mnt, {"restore", "--all"});
  EXPECT_EQ(r.out, "nothing to restore: no local edits\n");
}

// In the folder of a lazy workspace that is not mounted (an empty folder
// then), a command that needs a workspace says to mount it.
TEST_F(LazyCommandsE2E, AnUnmountedWorkspaceSaysToMountIt) {
  std::string mnt = mountDir("mnt");
  ASSERT_EQ(Tw({"mount", "alice:home", mnt}).exitCode, 0);
  ASSERT_EQ(Tw({"unmount", mnt}).exitCode, 0);
  RunResult r = TwIn(mnt, {"status"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(r.err, "not in a tarnwick workspace: " + mnt +
                       " holds the lazy workspace of alice:home, which is not mounted\nhint: Run tw mount " + mnt +
                       ".\n");
  ASSERT_EQ(Tw({"mount", mnt}).exitCode, 0);
  r = TwIn(mnt, {"status"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
}

TEST_F(LazyCommandsE2E, DiscardOnlyUnmountedAndConfirmed) {
  std::string mnt = editedMount();
  RunResult r = Tw({"mount", "discard", mnt, "--yes"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, mnt + " is mounted\nhint: Run tw unmount " + mnt + " first.\n");
  ASSERT_EQ(Tw({"unmount", mnt}).exitCode, 0);
  r = Tw({"mount", "discard", mnt});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Run tw mount discard " + mnt + " --yes to confirm."), std::string::npos) << r.err;
  EXPECT_TRUE(lazyRecordFor(mnt));
  r = Tw({"mount", "discard", mnt, "--yes"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.out.find("discarded lazy workspace "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(alice:home at " + mnt + ")"), std::string::npos) << r.out;
  EXPECT_FALSE(lazyRecordFor(mnt));
  EXPECT_TRUE(fs::is_directory(mnt));
  EXPECT_TRUE(fs::is_empty(home() / ".local/share/tarnwick/mounts"));
}

// workspace delete: unheld edits refuse (ignored untracked files do not
// count), read from the daemon or, unmounted, from the layer; --force
// unmounts, removes the state and the empty mount directory.
TEST_F(LazyCommandsE2E, WorkspaceDelete) {
  std::string mnt = editedMount();
  fs::path a = fs::path(mnt) / "alice";
  writeFile(a / ".gitignore", "*.log\n");
  writeFile(a / "x.log", "ignored\n");
  const std::string refusal = mnt + " has 4 local edits that no changeset holds: /alice/.gitignore, /alice/a.txt, "
                              "/alice/new.txt, /alice/src/util.go\nhint: Run tw create to keep them in a changeset, "
                              "or tw workspace delete " + mnt + " --force to discard them.\n";
  RunResult r = Tw({"workspace", "delete", mnt});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, refusal);
  EXPECT_TRUE(mountd::IsMounted(mnt));
  r = Tw({"workspace", "delete", (a / "src").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("is inside the workspace at " + mnt), std::string::npos) << r.err;

  // Unmounted, the layer on disk tells the same.
  ASSERT_EQ(Tw({"unmount", mnt}).exitCode, 0);
  r = Tw({"workspace", "delete", mnt});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, refusal);
  ASSERT_EQ(Tw({"mount", mnt}).exitCode, 0);

  r = Tw({"workspace", "delete", mnt, "--force", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseJSON(r.out).value(), Json::parse(R"({"path": ")" + mnt +
                                                  R"(", "kind": "lazy", "slice": "alice:home", "deleted": true,
      "discarded_edits": 4})"));
  EXPECT_FALSE(mountd::IsMounted(mnt));
  EXPECT_FALSE(fs::exists(mnt));
  EXPECT_FALSE(lazyRecordFor(mnt));
}

TEST_F(LazyCommandsE2E, InitLazyWithAndWithoutADirectory) {
  std::string here = mountDir("here");
  RunResult r = TwIn(here, {"init", "--lazy", "alice:home"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.out.find("your shell is still in the directory under the mount: run  cd \"$PWD\"  to see it\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(readFile(fs::path(here) / "alice" / "a.txt"), "hello\n");

  std::string there = mountDir("there");
  r = Tw({"init", "--lazy", "--read-only", "alice:home", there});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out.find("your shell"), std::string::npos) << r.out;
  EXPECT_EQ(statusJSON(there)["read_only"], true);
}

}  // namespace
}  // namespace tw::e2e
