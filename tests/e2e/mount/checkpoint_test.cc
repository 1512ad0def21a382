// tw checkpoint, checkpoint list, rewind and fork through the real binary
// on real mounts, and the daemon's moves of a served layer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <thread>

#include "base/strings.h"
#include "e2e/mount/mount_fixture.h"
#include "mountd/control.h"
#include "mountd/protocol.h"
#include "mountd/manifest_file.h"
#include "proto/core/v1/repository.pb.h"
#include "store/content_hash.h"
#include "store/object_cache.h"

namespace tw::e2e {
namespace {

class CheckpointE2E : public MountE2E {
 protected:
  void SetUp() override {
    MountE2E::SetUp();
    // Folders listed are not fetched ahead in the background, so that the
    // journal shows only what a command itself asks for.
    SetEnv("TW_READAHEAD", "off");
  }

  // The layer's journal and local contents, to compare a refused move with.
  std::map<std::string, std::string> layerBytes(const std::string& mnt) { return layerBytes(stateOf(mnt)); }
  std::map<std::string, std::string> layerBytes(const fs::path& state) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(state / "local")) {
      if (e.is_regular_file()) out[e.path().string()] = readFile(e.path());
    }
    return out;
  }

  size_t calls(const std::string& method) { return server().journal().Entries(method).size(); }

  static std::string err(const std::string& message, const std::string& hint) {
    return message + "\nhint: " + hint + "\n";
  }
};

TEST_F(CheckpointE2E, CommandsRefuseAFullWorkspace) {
  fs::path full = MakeDir("full");
  ASSERT_EQ(Tw({"init", "alice:home", full.string()}).exitCode, 0);
  struct Case {
    std::vector<std::string> args;
    std::string name;
  } cases[] = {
      {{"checkpoint"}, "tw checkpoint"},
      {{"checkpoint", "list"}, "tw checkpoint list"},
      {{"rewind"}, "tw rewind"},
      {{"fork", "1", "../elsewhere"}, "tw fork"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = TwIn(full, c.args);
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_EQ(r.err, err(c.name + " works in lazy workspaces (tw init --lazy, tw mount) for now",
                         "Mount the slice with tw init --lazy <slice> <dir>."));
  }
  EXPECT_FALSE(fs::exists(full.parent_path() / "elsewhere"));
}

TEST_F(CheckpointE2E, CheckpointCountsAndTheList) {
  std::string mnt = mountHome();
  RunResult r = TwIn(mnt, {"checkpoint", "list"});
  EXPECT_EQ(r.out, "no checkpoints yet; tw checkpoint saves one\n");
  EXPECT_EQ(ParseOut(TwIn(mnt, {"checkpoint", "list", "--json"})), Json::parse(R"({"checkpoints": []})"));

  r = TwIn(mnt, {"checkpoint"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "checkpoint 1: 0 edits; tw rewind 1 puts the workspace back to it\n");
  writeFile(fs::path(mnt) / "alice" / "a.txt", "changed\n");
  r = TwIn(fs::path(mnt) / "alice", {"checkpoint", "-m", "first try", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json two = ParseOut(r);
  std::string base = record(mnt)["base_commit"];
  EXPECT_EQ(two["number"], 2);
  EXPECT_EQ(two["message"], "first try");
  EXPECT_EQ(two["auto"], false);
  EXPECT_EQ(two["edits"], 1);
  EXPECT_EQ(two["base_commit"], base);
  EXPECT_EQ(two.size(), 6u);
  r = TwIn(mnt, {"checkpoint", "--quiet"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exitCode, 0);

  // One taken before the workspace moved (its file as a move leaves it).
  fs::path dir = stateOf(mnt) / "checkpoints";
  std::string older = readFile(dir / "3.json");
  older.replace(older.find(base), base.size(), "sha256:00000000000000000000000000000000000000000000000000000000000000aa");
  older.replace(older.find("\"number\": 3"), 11, "\"number\": 4");
  writeFile(dir / "4.json", older);

  r = TwIn(mnt, {"checkpoint", "list", "--quiet"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  std::vector<std::string> lines;
  for (size_t i = 0; i < r.out.size();) {
    size_t nl = r.out.find('\n', i);
    lines.push_back(r.out.substr(i, nl - i));
    i = nl + 1;
  }
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_TRUE(lines[0].starts_with("4\t")) << r.out;
  EXPECT_TRUE(lines[0].ends_with("\t1 edit\t(no message) (older base; tw fork it)")) << r.out;
  EXPECT_TRUE(lines[2].ends_with("\t1 edit\tfirst try")) << r.out;
  EXPECT_TRUE(lines[3].starts_with("1\t")) << r.out;
  EXPECT_TRUE(lines[3].ends_with("\t0 edits\t(no message)")) << r.out;

  Json list = ParseOut(TwIn(mnt, {"checkpoint", "list", "--json"}));
  ASSERT_EQ(list["checkpoints"].size(), 4u);
  for (int i = 0; i < 4; i++) EXPECT_EQ(list["checkpoints"][i]["number"], i + 1);

  r = TwIn(mnt, {"rewind", "4"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, err("checkpoint 4 was taken on an older base, before the workspace moved (tw sync)",
                       "Open it in a new workspace: tw fork 4 <dir>."));
}

// One count of local edits, whoever says it: status, mount status, a
// checkpoint and the restore that drops them agree for every kind of edit.
// A folder made empty is no edit (status lists none, no changeset holds
// one), though a checkpoint keeps it and a restore removes it.
TEST_F(CheckpointE2E, EveryCommandCountsTheSameLocalEdits) {
  std::string mnt = mountHome();
  const fs::path a = fs::path(mnt) / "alice";
  struct Case {
    const char* name;
    void (*edit)(const fs::path& a);
    int64_t edits;
  } cases[] = {
      {"a base file renamed", [](const fs::path& a) { fs::rename(a / "a.txt", a / "b.txt"); }, 2},
      {"a base folder deleted", [](const fs::path& a) { fs::remove_all(a / "src"); }, 2},
      {"a mode changed",
       [](const fs::path& a) { fs::permissions(a / "a.txt", fs::perms::owner_exec, fs::perm_options::add); }, 1},
      {"a link made", [](const fs::path& a) { fs::create_symlink("a.txt", a / "to-a"); }, 1},
      {"a base link replaced by a file", [](const fs::path& a) {
         fs::remove(a / "link");
         writeFile(a / "link", "now a file\n");
       }, 1},
      {"a new empty folder", [](const fs::path& a) { fs::create_directories(a / "empty" / "deeper"); }, 0},
      {"a file in a new folder", [](const fs::path& a) {
         fs::create_directory(a / "new");
         writeFile(a / "new" / "f.txt", "f\n");
       }, 1},
      {"a file changed and changed back", [](const fs::path& a) {
         writeFile(a / "a.txt", "other\n");
         writeFile(a / "a.txt", "hello\n");
       }, 0},
      {"all of them at once", [](const fs::path& a) {
         fs::rename(a / "a.txt", a / "b.txt");
         fs::permissions(a / "bin" / "run.sh", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                         fs::perm_options::remove);
         fs::create_directories(a / "empty");
         fs::create_directory(a / "new");
         writeFile(a / "new" / "f.txt", "f\n");
       }, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.edit(a);
    RunResult st = TwIn(mnt, {"status", "--json"});
    ASSERT_EQ(st.exitCode, 0) << st.Describe();
    EXPECT_EQ(ParseOut(st)["changed_path_count"], c.edits) << st.out;
    EXPECT_EQ(ParseOut(st)["changes"].size(), size_t(c.edits)) << st.out;
    EXPECT_EQ(statusJSON(mnt)["local_edits"], c.edits);
    RunResult cp = TwIn(mnt, {"checkpoint", "--json"});
    ASSERT_EQ(cp.exitCode, 0) << cp.Describe();
    EXPECT_EQ(ParseOut(cp)["edits"], c.edits) << cp.out;
    RunResult rs = TwIn(mnt, {"restore", "--all", "--json"});
    ASSERT_EQ(rs.exitCode, 0) << rs.Describe();
    EXPECT_EQ(ParseOut(rs)["dropped"], c.edits) << rs.out;
    // The restore's own checkpoint says the same.
    Json list = ParseOut(TwIn(mnt, {"checkpoint", "list", "--json"}));
    EXPECT_EQ(list["checkpoints"].back()["edits"], c.edits) << list.dump();
    EXPECT_EQ(ParseOut(TwIn(mnt, {"status", "--json"}))["changed_path_count"], 0);
    EXPECT_FALSE(fs::exists(a / "empty"));
  }
  // The text forms, for one edit and for several.
  writeFile(a / "a.txt", "changed\n");
  EXPECT_NE(TwIn(mnt, {"status"}).out.find("status: 1 changed path(s)"), std::string::npos);
  EXPECT_NE(Tw({"mount", "status", mnt}).out.find("\n1 local edit(s), on this machine only"), std::string::npos);
  EXPECT_TRUE(TwIn(mnt, {"checkpoint"}).out.find(": 1 edit;") != std::string::npos);
  EXPECT_EQ(TwIn(mnt, {"restore", "alice/a.txt"}).out, "undid 1 local edit under alice/a.txt; it matches the base again\n");
  fs::rename(a / "a.txt", a / "b.txt");
  fs::create_directory(a / "empty");
  EXPECT_NE(TwIn(mnt, {"status"}).out.find("status: 2 changed path(s)"), std::string::npos);
  EXPECT_TRUE(TwIn(mnt, {"checkpoint"}).out.find(": 2 edits;") != std::string::npos);
  EXPECT_EQ(TwIn(mnt, {"restore", "--all"}).out, "undid 2 local edits; they match the base again\n");
}

TEST_F(CheckpointE2E, RewindToANamedCheckpointAndBackAgain) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  writeFile(a / "a.txt", "one\n");
  // An ignored file is no edit: no rewind replaces it.
  writeFile(a / ".gitignore", "*.log\n");
  writeFile(a / "build.log", "log\n");
  ASSERT_EQ(TwIn(mnt, {"checkpoint", "-m", "one"}).exitCode, 0);
  writeFile(a / "a.txt", "two\n");
  writeFile(a / "new.txt", "new\n");
  fs::remove(a / "src" / "util.go");
  int reader = ::open((a / "new.txt").c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);

  server().journal().Clear();
  RunResult r = TwIn(a / "src", {"rewind", " 1 "});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "rewound to checkpoint 1 (2 edits); what was here is a checkpoint too, tw checkpoint list shows it\n");
  // Nothing was read from the server to move.
  EXPECT_EQ(calls("RepositoryService/ReadFiles") + calls("BlobService/ReadBlobStream") +
                calls("BlobService/GetBlobStatus"),
            0u);
  EXPECT_EQ(readFile(a / "a.txt"), "one\n");
  EXPECT_FALSE(fs::exists(a / "new.txt"));
  EXPECT_EQ(readFile(a / "src" / "util.go"), "package util\n");
  // A process that had the replaced file open keeps reading its bytes.
  char buf[16] = {};
  EXPECT_EQ(::pread(reader, buf, sizeof buf, 0), 4) << std::strerror(errno);
  EXPECT_EQ(std::string(buf), "new\n");
  ::close(reader);

  Json list = ParseOut(TwIn(mnt, {"checkpoint", "list", "--json"}));
  ASSERT_EQ(list["checkpoints"].size(), 2u);
  EXPECT_EQ(list["checkpoints"][1]["message"], "before tw replaced the workspace's files");
  EXPECT_EQ(list["checkpoints"][1]["auto"], true);
  EXPECT_EQ(list["checkpoints"][1]["edits"], 4);
  EXPECT_EQ(readFile(a / "build.log"), "log\n");

  // Without a name: back to what was there before the rewind.
  r = TwIn(mnt, {"rewind", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseOut(r)["number"], 2);
  EXPECT_EQ(readFile(a / "a.txt"), "two\n");
  EXPECT_EQ(readFile(a / "new.txt"), "new\n");
  EXPECT_FALSE(fs::exists(a / "src" / "util.go"));
  list = ParseOut(TwIn(mnt, {"checkpoint", "list", "--json"}));
  ASSERT_EQ(list["checkpoints"].size(), 3u);
  EXPECT_EQ(list["checkpoints"][2]["message"], "before tw rewind");
  EXPECT_EQ(list["checkpoints"][2]["edits"], 2);
  EXPECT_EQ(readFile(a / "build.log"), "log\n");

  // And once more: the state of checkpoint 3, which is that of 1.
  r = TwIn(mnt, {"rewind"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "rewound to checkpoint 3 (2 edits); what was here is a checkpoint too, tw checkpoint list shows it\n");
  EXPECT_EQ(readFile(a / "a.txt"), "one\n");
}

TEST_F(CheckpointE2E, RewindRefusals) {
  std::string mnt = mountHome();
  struct Case {
    std::vector<std::string> args;
    std::string code;
  } cases[] = {
      {{"rewind", "1"}, "no_checkpoints"},
      {{"rewind"}, "no_checkpoint_to_rewind_to"},
      {{"rewind", "  "}, "no_checkpoint_to_rewind_to"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.args, " "));
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    RunResult r = TwIn(mnt, args);
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_EQ(ParseJSON(r.err).value()["error"]["code"], c.code) << r.Describe();
  }
  writeFile(fs::path(mnt) / "alice" / "a.txt", "edited\n");
  ASSERT_EQ(TwIn(mnt, {"checkpoint"}).exitCode, 0);
  for (auto [name, code] : {std::pair{"x1", "invalid_checkpoint"}, {"7", "checkpoint_not_found"}}) {
    RunResult r = TwIn(mnt, {"rewind", name, "--json"});
    EXPECT_EQ(ParseJSON(r.err).value()["error"]["code"], code) << r.Describe();
  }
  // The only checkpoint equals the workspace: nothing to go back to, and no
  // new checkpoint.
  RunResult r = TwIn(mnt, {"rewind"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, err("no earlier checkpoint on this base differs from the workspace now",
                       "tw checkpoint list shows them; tw fork <n> <dir> opens one taken on an older base."));
  EXPECT_EQ(ParseOut(TwIn(mnt, {"checkpoint", "list", "--json"}))["checkpoints"].size(), 1u);
  // Other edits, and the only other checkpoint is on an older base: the
  // refusal leaves the automatic checkpoint of the edits behind.
  fs::path one = stateOf(mnt) / "checkpoints" / "1.json";
  std::string cp = readFile(one);
  std::string base = record(mnt)["base_commit"];
  cp.replace(cp.find(base), base.size(), "sha256:00000000000000000000000000000000000000000000000000000000000000aa");
  writeFile(one, cp);
  writeFile(fs::path(mnt) / "alice" / "b.txt", "b\n");
  r = TwIn(mnt, {"rewind", "--json"});
  EXPECT_EQ(ParseJSON(r.err).value()["error"]["code"], "no_checkpoint_to_rewind_to") << r.Describe();
  Json list = ParseOut(TwIn(mnt, {"checkpoint", "list", "--json"}));
  ASSERT_EQ(list["checkpoints"].size(), 2u);
  EXPECT_EQ(list["checkpoints"][1]["message"], "before tw rewind");
  EXPECT_EQ(list["checkpoints"][1]["edits"], 2);
}

// Overwrites the first bytes of a file in place, keeping its size and times
// (as bit rot does).
void damageInPlace(const fs::path& p) {
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
  int fd = ::open(p.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::pwrite(fd, "EVIL", 4, 0), 4);
  ::close(fd);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// A destructive command whose checkpoint equals an earlier one reuses it
// only once that checkpoint's content is sound again: its kept copy and the
// cached one, damaged in place, are written again from the live file, so
// the edits dropped come back with a rewind.
TEST_F(CheckpointE2E, ADestructiveCommandRepairsTheCheckpointItReuses) {
  fs::path cacheRoot = MakeDir("cache");
  SetEnv("TW_CLIENT_CACHE_DIR", cacheRoot.string());
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  const std::string mine = "my own edit, saved in a checkpoint\n";
  const std::string hash = store::RawContentHash(mine);
  writeFile(a / "mine.txt", mine);
  RunResult r = TwIn(mnt, {"checkpoint", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  const int64_t first = ParseOut(r)["number"].get<int64_t>();
  fs::path kept = stateOf(mnt) / "checkpoints" / "objects" / hash.substr(7);
  fs::path cached = store::ObjectCache::New(cacheRoot.string()).value().Path(hash).value();
  ASSERT_TRUE(fs::exists(kept));
  ASSERT_TRUE(fs::exists(cached)) << cached;
  damageInPlace(kept);
  damageInPlace(cached);

  r = TwIn(mnt, {"restore", "--all"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_FALSE(fs::exists(a / "mine.txt"));
  EXPECT_EQ(readFile(kept), mine);
  Json list = ParseOut(TwIn(mnt, {"checkpoint", "list", "--json"}));
  EXPECT_EQ(list["checkpoints"].size(), 1u) << list.dump();

  r = TwIn(mnt, {"rewind", std::to_string(first)});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(readFile(a / "mine.txt"), mine);
}

// A rewind to a checkpoint whose only copies of a content (kept and cached)
// are damaged says so, naming the file, and changes nothing.
TEST_F(CheckpointE2E, ARewindToDamagedContentSaysDamaged) {
  fs::path cacheRoot = MakeDir("cache");
  SetEnv("TW_CLIENT_CACHE_DIR", cacheRoot.string());
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  const std::string mine = "saved only on this machine\n";
  const std::string hash = store::RawContentHash(mine);
  writeFile(a / "mine.txt", mine);
  ASSERT_EQ(TwIn(mnt, {"checkpoint"}).exitCode, 0);
  writeFile(a / "mine.txt", "later\n");
  damageInPlace(stateOf(mnt) / "checkpoints" / "objects" / hash.substr(7));
  damageInPlace(store::ObjectCache::New(cacheRoot.string()).value().Path(hash).value());

  RunResult r = TwIn(mnt, {"rewind", "1", "--json"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  Json e = ParseJSON(r.err).value()["error"];
  EXPECT_EQ(e["code"], "checkpoint_content_damaged") << r.Describe();
  EXPECT_NE(e["message"].get<std::string>().find("/alice/mine.txt is damaged on this machine"), std::string::npos)
      << r.Describe();
  EXPECT_EQ(e["message"].get<std::string>().find("gone"), std::string::npos) << r.Describe();
  EXPECT_EQ(readFile(a / "mine.txt"), "later\n");
}

// A move checks the layer's edits at the moment it happens: a file being
// written, or written after the request was computed, refuses it and the
// layer stays as it was.
TEST_F(CheckpointE2E, SwitchRefusedWhenTheWorkspaceChanged) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  writeFile(a / "a.txt", "kept\n");
  ASSERT_EQ(TwIn(mnt, {"checkpoint"}).exitCode, 0);
  writeFile(a / "new.txt", "being written\n");

  int writer = ::open((a / "new.txt").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(writer, 0);
  auto before = layerBytes(mnt);
  RunResult r = TwIn(mnt, {"rewind", "1", "--json"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(ParseJSON(r.err).value()["error"]["code"], "workspace_changed") << r.Describe();
  EXPECT_EQ(layerBytes(mnt), before);
  // One hint, naming the file to close and the command to run again.
  r = TwIn(mnt, {"rewind", "1"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_NE(r.err.find("\nhint: Nothing was changed; close /alice/new.txt in the program writing it (or let it "
                       "finish), then run tw rewind"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("hint:"), r.err.rfind("hint:")) << r.err;
  EXPECT_EQ(layerBytes(mnt), before);
  ASSERT_EQ(::write(writer, "more\n", 5), 5);
  ::close(writer);
  EXPECT_EQ(readFile(a / "new.txt"), "being written\nmore\n");

  // A write between the snapshot and the move: the move waits on a slow
  // size lookup of a content only the server knows.
  std::string extra = "only on the server\n";
  testserver::Content(server()).Commit({{"/alice/other.txt", file(extra)}});
  fs::path cps = stateOf(mnt) / "checkpoints";
  std::string cp = readFile(cps / "1.json");
  std::string hash = store::RawContentHash(extra);
  size_t at = cp.find("\"edits\": [") + 10;
  cp.insert(at, "\n    {\"op\": \"upsert\", \"path\": \"/alice/extra.txt\", \"content_hash\": \"" + hash +
                    "\", \"mode\": 33188},");
  cp.replace(cp.find("\"number\": 1"), 11, "\"number\": 9");
  writeFile(cps / "9.json", cp);
  server().faults().Add("BlobService/GetBlobStatus",
                        testserver::Fault{grpc::StatusCode::OK, "", 1, std::chrono::milliseconds(2000)});
  RunResult slow;
  std::thread t([&] { slow = TwIn(mnt, {"rewind", "9", "--json"}); });
  for (int i = 0; i < 2000 && server().faults().Pending("BlobService/GetBlobStatus") != 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(server().faults().Pending("BlobService/GetBlobStatus"), 0);
  writeFile(a / "a.txt", "written meanwhile\n");
  t.join();
  EXPECT_EQ(slow.exitCode, 1) << slow.Describe();
  EXPECT_EQ(ParseJSON(slow.err).value()["error"]["code"], "workspace_changed") << slow.Describe();
  EXPECT_EQ(readFile(a / "a.txt"), "written meanwhile\n");
  EXPECT_FALSE(fs::exists(a / "extra.txt"));

  // The same rewind once nothing changes under it.
  r = TwIn(mnt, {"rewind", "9"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(readFile(a / "extra.txt"), extra);
  EXPECT_EQ(readFile(a / "a.txt"), "kept\n");
}

TEST_F(CheckpointE2E, AMoveWithoutItsCheckpointIsRefused) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  writeFile(a / "a.txt", "one\n");
  ASSERT_EQ(TwIn(mnt, {"checkpoint"}).exitCode, 0);
  writeFile(a / "a.txt", "two\n");
  writeFile(a / "new.txt", "new\n");
  // Every number the next checkpoint could take is held by a folder, so
  // no checkpoint of the current edits can be written.
  fs::path cps = stateOf(mnt) / "checkpoints";
  for (int n = 2; n <= 10001; n++) fs::create_directory(cps / (std::to_string(n) + ".json"));
  auto before = layerBytes(mnt);
  RunResult r = TwIn(mnt, {"rewind", "1", "--json"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  Json e = ParseJSON(r.err).value()["error"];
  EXPECT_EQ(e["code"], "checkpoint_failed") << r.err;
  EXPECT_EQ(e["message"].get<std::string>().rfind("no checkpoint could be saved before the move, which would replace "
                                                  "local edits of 2 paths: ",
                                                  0),
            0u)
      << r.err;
  EXPECT_EQ(e["hint"], "Nothing was changed. Fix the cause and run the command again.");
  EXPECT_EQ(layerBytes(mnt), before);
  EXPECT_EQ(readFile(a / "a.txt"), "two\n");
  EXPECT_EQ(readFile(a / "new.txt"), "new\n");

  // Once a number is free again the same rewind goes through.
  fs::remove(cps / "2.json");
  ASSERT_EQ(TwIn(mnt, {"rewind", "1"}).exitCode, 0);
  EXPECT_EQ(readFile(a / "a.txt"), "one\n");
  EXPECT_FALSE(fs::exists(a / "new.txt"));
}

TEST_F(CheckpointE2E, AMoveWhoseJournalCannotBeReplacedLeavesTheOldState) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  writeFile(a / "a.txt", "one\n");
  ASSERT_EQ(TwIn(mnt, {"checkpoint"}).exitCode, 0);
  writeFile(a / "a.txt", "two\n");
  fs::create_directories(stateOf(mnt) / "local" / "index.tmp" / "blocker");
  auto before = layerBytes(mnt);
  RunResult r = TwIn(mnt, {"rewind", "1"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(layerBytes(mnt), before);
  EXPECT_EQ(readFile(a / "a.txt"), "two\n");
  fs::remove_all(stateOf(mnt) / "local" / "index.tmp");
  ASSERT_EQ(TwIn(mnt, {"rewind", "1"}).exitCode, 0);
  EXPECT_EQ(readFile(a / "a.txt"), "one\n");
}

// The daemon's rebase, asked directly: every resolution kind, and requests
// that do not match the layer refused without a change.
TEST_F(CheckpointE2E, DaemonRebaseAppliesEachResolution) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  writeFile(a / "a.txt", "mine a\n");
  writeFile(a / "src" / "main.go", "mine main\n");
  writeFile(a / "src" / "util.go", "mine util\n");
  writeFile(a / "bin" / "run.sh", "mine run\n");
  writeFile(a / "new.txt", "new\n");
  std::string next = testserver::Content(server()).Commit({
      {"/alice/a.txt", file("theirs a\n")},
      {"/alice/src/main.go", file("theirs main\n")},
      {"/alice/src/util.go", file("theirs util\n")},
      {"/alice/bin/run.sh", file("theirs run\n", 0100755)},
      {"/alice/c.txt", file("c\n")},
  });
  // The new base's manifest, as the client leaves it in the state folder.
  std::string other = mountHome("other");
  std::string name = fs::path(mountd::ManifestPath(mountsRoot().string(), idOf(other), next)).filename();
  fs::copy_file(stateOf(other) / name, stateOf(mnt) / name);

  std::string runtime = (home() / ".tarnwick" / "run").string();
  mountd::ControlRequest edits;
  edits.Op = "edits";
  auto got = mountd::CallDaemon(runtime, idOf(mnt), edits);
  ASSERT_FALSE(got.err) << got.err.Text();
  std::map<std::string, std::string> ours;
  for (const auto& e : got.reply.Edits) ours[e.Path] = mountd::EditFingerprint(e);
  ASSERT_EQ(ours.size(), 5u);

  mountd::ControlRequest req;
  req.Op = "rebase";
  req.Commit = next;
  auto& keep = req.Resolutions["/alice/a.txt"];
  keep.Keep = true;
  keep.Ours = ours["/alice/a.txt"];
  auto& theirs = req.Resolutions["/alice/src/main.go"];
  theirs.Theirs = true;
  theirs.Ours = ours["/alice/src/main.go"];
  auto& merged = req.Resolutions["/alice/src/util.go"];
  merged.Content = "<<<<<<< mine\nmine util\n=======\ntheirs util\n>>>>>>> theirs\n";
  merged.Mode = 0100755;
  merged.Conflict = true;
  merged.Ours = ours["/alice/src/util.go"];
  auto& del = req.Resolutions["/alice/bin/run.sh"];
  del.Delete = true;
  del.Ours = ours["/alice/bin/run.sh"];

  auto before = layerBytes(mnt);
  struct Bad {
    std::string name;
    std::function<void(mountd::ControlRequest&)> change;
  } bad[] = {
      {"an edit other than the one decided on", [](auto& q) { q.Resolutions["/alice/a.txt"].Ours = "delete"; }},
      {"an edit needing a merge left out", [](auto& q) { q.Resolutions.erase("/alice/a.txt"); }},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    mountd::ControlRequest q = req;
    b.change(q);
    auto refused = mountd::CallDaemon(runtime, idOf(mnt), q);
    ASSERT_TRUE(refused.err) << b.name;
    EXPECT_NE(refused.err.Text().find("the workspace changed meanwhile"), std::string::npos) << refused.err.Text();
    EXPECT_EQ(layerBytes(mnt), before) << b.name;
  }

  auto moved = mountd::CallDaemon(runtime, idOf(mnt), req);
  ASSERT_FALSE(moved.err) << moved.err.Text();
  EXPECT_EQ(moved.reply.Conflicts, std::vector<std::string>{"/alice/src/util.go"});
  EXPECT_EQ(moved.reply.Changed, 3);
  EXPECT_EQ(readFile(a / "a.txt"), "mine a\n");
  EXPECT_EQ(readFile(a / "src" / "main.go"), "theirs main\n");
  EXPECT_EQ(readFile(a / "src" / "util.go"), merged.Content);
  EXPECT_EQ(fs::status(a / "src" / "util.go").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_FALSE(fs::exists(a / "bin" / "run.sh"));
  EXPECT_EQ(readFile(a / "new.txt"), "new\n");
  EXPECT_EQ(readFile(a / "c.txt"), "c\n");
  EXPECT_EQ(record(mnt)["base_commit"], next);
  got = mountd::CallDaemon(runtime, idOf(mnt), edits);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.reply.BaseCommit, next);

  // The next mount follows the moved layer.
  ASSERT_EQ(Tw({"unmount", mnt}).exitCode, 0);
  ASSERT_EQ(Tw({"mount", mnt}).exitCode, 0);
  EXPECT_EQ(readFile(a / "src" / "util.go"), merged.Content);
  EXPECT_EQ(readFile(a / "c.txt"), "c\n");
}

TEST_F(CheckpointE2E, ForkIntoANewFolder) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  ASSERT_EQ(TwIn(mnt, {"checkpoint", "-m", "clean"}).exitCode, 0);
  writeFile(a / "a.txt", "forked edit\n");
  fs::remove(a / "src" / "main.go");
  ASSERT_EQ(TwIn(mnt, {"checkpoint"}).exitCode, 0);
  std::string base = record(mnt)["base_commit"];
  std::string shortBase = base.substr(7, 12);

  server().journal().Clear();
  std::string f2 = (fs::path(mnt).parent_path() / "f2").string();
  mounted_.push_back(f2);
  RunResult r = TwIn(a, {"fork", "2", "../../f2"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "forked checkpoint 2 into a new lazy workspace at " + f2 + " (2 edits on base " + shortBase +
                       "); tw unmount " + f2 + " to stop\n");
  EXPECT_EQ(calls("RepositoryService/Checkout"), 0u);  // the source's manifest was copied
  EXPECT_EQ(readFile(fs::path(f2) / "alice" / "a.txt"), "forked edit\n");
  EXPECT_FALSE(fs::exists(fs::path(f2) / "alice" / "src" / "main.go"));
  EXPECT_EQ(readFile(fs::path(f2) / "alice" / "src" / "util.go"), "package util\n");
  EXPECT_EQ(record(f2)["base_commit"], base);
  EXPECT_EQ(record(f2)["files"], record(mnt)["files"]);
  // The fork's metadata is its own copy of the source's base snapshot.
  EXPECT_EQ(readFile(fs::path(f2) / ".tw" / "base_snapshot.json"),
            readFile(fs::path(mnt) / ".tw" / "base_snapshot.json"));
  writeFile(fs::path(f2) / ".tw" / "base_snapshot.json", "{}\n");
  EXPECT_NE(readFile(fs::path(mnt) / ".tw" / "base_snapshot.json"), "{}\n");
  // The source is as it was.
  EXPECT_EQ(readFile(a / "a.txt"), "forked edit\n");

  std::string f1 = (fs::path(mnt).parent_path() / "f1").string();
  mounted_.push_back(f1);
  r = TwIn(mnt, {"fork", "1", f1, "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json j = ParseOut(r);
  EXPECT_EQ(j["number"], 1);
  EXPECT_EQ(j["edits"], 0);
  EXPECT_EQ(j["message"], "clean");
  EXPECT_EQ(j["mount_path"], f1);
  EXPECT_EQ(j.size(), 7u);
  EXPECT_EQ(readFile(fs::path(f1) / "alice" / "a.txt"), "hello\n");

  // A source whose base snapshot names another commit: the fork's is made
  // from the manifest, for its own base.
  std::string snapshot = readFile(fs::path(mnt) / ".tw" / "base_snapshot.json");
  writeFile(fs::path(mnt) / ".tw" / "base_snapshot.json", "{\"commit_id\":\"sha256:other\",\"files\":{}}\n");
  std::string f3 = (fs::path(mnt).parent_path() / "f3").string();
  mounted_.push_back(f3);
  r = TwIn(mnt, {"fork", "1", f3});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(readFile(fs::path(f3) / ".tw" / "base_snapshot.json"), snapshot);
  EXPECT_EQ(readFile(fs::path(f3) / "alice" / "src" / "main.go"), readFile(fs::path(f1) / "alice" / "src" / "main.go"));

  // Refusals before anything is made.
  fs::path full = MakeDir("notempty");
  writeFile(full / "x", "x");
  r = TwIn(mnt, {"fork", "1", full.string(), "--json"});
  EXPECT_EQ(ParseJSON(r.err).value()["error"]["code"], "mount_dir_not_empty") << r.Describe();
  r = TwIn(mnt, {"fork", "1", (a / "inside").string(), "--json"});
  EXPECT_EQ(ParseJSON(r.err).value()["error"]["code"], "already_in_workspace") << r.Describe();
  r = TwIn(mnt, {"fork", "5", f1 + "x", "--json"});
  EXPECT_EQ(ParseJSON(r.err).value()["error"]["code"], "checkpoint_not_found") << r.Describe();
}

// A Git repository made in the workspace (its refs and objects folders
// start empty) and an empty folder of the user's come back whole from a
// checkpoint: by a rewind, in a new fork and in a recorded one.
TEST_F(CheckpointE2E, EveryFolderComesBackFromACheckpoint) {
  if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "no /usr/bin/git";
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  auto git = [&](const fs::path& dir, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-C", dir.string()};
    all.insert(all.end(), args.begin(), args.end());
    auto r = RunCommand(Command{"/usr/bin/git", all, Env(), {}, "", std::chrono::seconds(30)});
    return r ? *r : RunResult{};
  };
  auto folders = [](const fs::path& dir) {
    std::set<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_directory()) out.insert(fs::relative(e.path(), dir).string());
    }
    return out;
  };
  ASSERT_EQ(git(a, {"init", "-q", "gi"}).exitCode, 0);
  fs::create_directories(a / "empty" / "deep");
  fs::remove(a / "src" / "main.go");
  fs::remove(a / "src" / "util.go");  // the base folder stays, empty
  const auto want = folders(a);
  ASSERT_TRUE(want.count("gi/.git/refs/heads") && want.count("gi/.git/objects/pack") && want.count("src"));
  RunResult r = TwIn(mnt, {"checkpoint", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  const std::string n = std::to_string(ParseOut(r)["number"].get<int64_t>());

  ASSERT_EQ(TwIn(mnt, {"restore", "--all"}).exitCode, 0);
  ASSERT_FALSE(fs::exists(a / "gi"));
  r = TwIn(mnt, {"rewind", n});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(folders(a), want);
  EXPECT_EQ(git(a / "gi", {"status", "--short"}).exitCode, 0);

  std::string f = (fs::path(mnt).parent_path() / "f").string();
  mounted_.push_back(f);
  r = TwIn(mnt, {"fork", n, f});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(folders(fs::path(f) / "alice"), want);
  EXPECT_EQ(git(fs::path(f) / "alice" / "gi", {"status", "--short"}).exitCode, 0);

  // Into the recorded folder, after its repository was removed: what it
  // held is named, with the checkpoint that keeps it there.
  fs::remove_all(fs::path(f) / "alice" / "gi");
  r = TwIn(mnt, {"fork", n, f});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.out.find("), replacing its files: its "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" kept in its checkpoint 1 (tw rewind 1 there puts them back); tw unmount " + f + " to stop\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(folders(fs::path(f) / "alice"), want);
  EXPECT_EQ(git(fs::path(f) / "alice" / "gi", {"status", "--short"}).exitCode, 0);
}

// A checkpoint on a base the source no longer holds: the listing at that
// commit comes from the server, which answers Unavailable three times first.
TEST_F(CheckpointE2E, ForkFromTheServerAndIntoARecordedFolder) {
  std::string first = record(mountHome("old"))["base_commit"];
  std::string next = testserver::Content(server()).Commit({{"/alice/a.txt", file("newer\n")}});
  std::string mnt = mountHome();
  ASSERT_EQ(record(mnt)["base_commit"], next);
  writeFile(fs::path(mnt) / "alice" / "new.txt", "x\n");
  ASSERT_EQ(TwIn(mnt, {"checkpoint"}).exitCode, 0);
  fs::path cps = stateOf(mnt) / "checkpoints";
  std::string cp = readFile(cps / "1.json");
  cp.replace(cp.find(next), next.size(), first);
  cp.replace(cp.find("\"number\": 1"), 11, "\"number\": 2");
  writeFile(cps / "2.json", cp);

  server().journal().Clear();
  server().faults().Add("RepositoryService/Checkout",
                        testserver::Fault{grpc::StatusCode::UNAVAILABLE, "busy", 3, std::chrono::milliseconds(0)});
  std::string f = (fs::path(mnt).parent_path() / "f").string();
  mounted_.push_back(f);
  RunResult r = TwIn(mnt, {"fork", "2", f});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(calls("RepositoryService/Checkout"), 4u);
  EXPECT_EQ(readFile(fs::path(f) / "alice" / "a.txt"), "hello\n");
  EXPECT_EQ(readFile(fs::path(f) / "alice" / "new.txt"), "x\n");
  EXPECT_EQ(record(f)["base_commit"], first);

  // Into the recorded folder of the same slice: moved to the checkpoint's
  // base, its own state saved first.
  writeFile(fs::path(f) / "alice" / "mine.txt", "mine\n");
  r = TwIn(mnt, {"fork", "1", f});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "forked checkpoint 1 into the lazy workspace at " + f + " (1 edit on base " + next.substr(7, 12) +
                       "), replacing its files: its 2 edits are kept in its checkpoint 1 (tw fork 1 <dir> from there "
                       "opens them); tw unmount " + f + " to stop\n");
  EXPECT_EQ(readFile(fs::path(f) / "alice" / "a.txt"), "newer\n");
  EXPECT_FALSE(fs::exists(fs::path(f) / "alice" / "mine.txt"));
  EXPECT_EQ(record(f)["base_commit"], next);
  Json snap = ParseJSON(readFile(fs::path(f) / ".tw" / "base_snapshot.json")).value();
  EXPECT_EQ(snap["commit_id"], next);
  Json list = ParseOut(TwIn(f, {"checkpoint", "list", "--json"}));
  ASSERT_EQ(list["checkpoints"].size(), 1u);
  EXPECT_EQ(list["checkpoints"][0]["message"], "before tw replaced the workspace's files");
}

// A checkpoint on a base listed under an older slice definition: a fork
// of it, into a new folder or a recorded one, records that definition with
// the base, so that the next listing is asked as changes against it. With
// the definition of the source's record instead, the slice's changes were
// applied to a listing they were not made for: files the slice no longer
// holds stayed in the fork.
TEST_F(CheckpointE2E, AForkRecordsTheDefinitionItsCheckpointWasTakenUnder) {
  ASSERT_TRUE(server().Control("content.behaviour", Json{{"checkout_deltas", true}}).ok());
  server().model().PutSlice({.account = "alice", .name = "code", .includedPaths = {"/alice/src", "/alice/bin"}});
  std::string mnt = mountDir("mnt");
  ASSERT_EQ(Tw({"mount", "alice:code", mnt}).exitCode, 0);
  fs::path a = fs::path(mnt) / "alice";
  const std::string run = readFile(a / "bin" / "run.sh");
  const Json wide = record(mnt);
  writeFile(a / "src" / "mine.go", "package mine\n");
  ASSERT_EQ(TwIn(mnt, {"checkpoint"}).exitCode, 0);
  EXPECT_EQ(ParseJSON(readFile(stateOf(mnt) / "checkpoints" / "1.json")).value()["included_paths"],
            wide["included_paths"]);

  RunResult r = Tw({"slice", "update", "alice:code", "--include", "/alice/src"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  auto& content = testserver::Content(server());
  content.Commit({{"/alice/src/util.go", file("package util // narrow\n")}});
  r = TwIn(mnt, {"sync", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  const Json narrow = record(mnt);
  ASSERT_EQ(narrow["included_paths"], Json::array({"/alice/src"}));
  ASSERT_FALSE(fs::exists(a / "bin" / "run.sh"));
  // A workspace of the slice recorded at a folder, on the narrow base.
  std::string other = mountDir("other");
  ASSERT_EQ(Tw({"mount", "alice:code", other}).exitCode, 0);

  std::string f = (fs::path(mnt).parent_path() / "f").string();
  mounted_.push_back(f);
  for (const std::string& dir : {f, other}) {
    SCOPED_TRACE(dir);
    r = TwIn(mnt, {"fork", "1", dir});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(record(dir)["base_commit"], wide["base_commit"]);
    EXPECT_EQ(record(dir)["definition_hash"], wide["definition_hash"]);
    EXPECT_EQ(record(dir)["included_paths"], wide["included_paths"]);
    EXPECT_EQ(readFile(fs::path(dir) / "alice" / "src" / "mine.go"), "package mine\n");
    EXPECT_EQ(readFile(fs::path(dir) / "alice" / "bin" / "run.sh"), run);
  }

  std::string head = content.Commit({{"/alice/src/main.go", file("package main // head\n")}});
  for (const std::string& dir : {f, other}) {
    SCOPED_TRACE(dir);
    server().journal().Clear();
    r = TwIn(dir, {"sync", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    auto checkouts = server().journal().Entries("RepositoryService/Checkout");
    ASSERT_EQ(checkouts.size(), 1u);
    EXPECT_EQ(checkouts[0].Request<tarnwick::core::v1::CheckoutRequest>().since_definition_hash(),
              wide["definition_hash"].get<std::string>());
    fs::path d = fs::path(dir) / "alice";
    EXPECT_FALSE(fs::exists(d / "bin" / "run.sh"));
    EXPECT_EQ(readFile(d / "src" / "main.go"), "package main // head\n");
    EXPECT_EQ(readFile(d / "src" / "util.go"), "package util // narrow\n");
    EXPECT_EQ(readFile(d / "src" / "mine.go"), "package mine\n");
    EXPECT_EQ(record(dir)["base_commit"], head);
    EXPECT_EQ(record(dir)["definition_hash"], narrow["definition_hash"]);
  }
}

TEST_F(CheckpointE2E, ForkIntoTheFolderOfAnotherSliceIsRefused) {
  server().model().PutSlice({.account = "alice", .name = "src", .includedPaths = {"/alice/src"}});
  std::string other = mountDir("other");
  ASSERT_EQ(Tw({"mount", "alice:src", other}).exitCode, 0);
  writeFile(fs::path(other) / "alice" / "src" / "mine.go", "package mine\n");
  std::string mnt = mountHome();
  writeFile(fs::path(mnt) / "alice" / "new.txt", "x\n");
  ASSERT_EQ(TwIn(mnt, {"checkpoint"}).exitCode, 0);
  // Read through its state folder: unmounted, the folder shows nothing.
  fs::path otherState = stateOf(other);
  auto before = layerBytes(otherState);

  for (bool mountedThere : {true, false}) {
    SCOPED_TRACE(mountedThere ? "mounted" : "unmounted");
    if (!mountedThere) {
      ASSERT_EQ(Tw({"unmount", other}).exitCode, 0);
    }
    RunResult r = TwIn(mnt, {"fork", "1", other, "--json"});
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_EQ(ParseJSON(r.err).value()["error"]["code"], "mount_path_in_use") << r.err;
    EXPECT_EQ(ParseJSON(readFile(otherState / "mount.json")).value()["slice"], "src");
    EXPECT_EQ(layerBytes(otherState), before);
  }
  ASSERT_EQ(Tw({"mount", "alice:src", other}).exitCode, 0);
  EXPECT_EQ(readFile(fs::path(other) / "alice" / "src" / "mine.go"), "package mine\n");
  EXPECT_FALSE(fs::exists(fs::path(other) / "alice" / "new.txt"));
}

}  // namespace
}  // namespace tw::e2e
