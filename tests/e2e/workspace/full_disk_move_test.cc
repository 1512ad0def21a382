// Moves of a workspace on a full disk: a command that cannot keep its
// records makes nothing on the server, one whose disk fills once the server
// has recorded its move says so with the way on, and once room is made that
// way finishes the move with nothing made twice. The disk is full for the
// workspace's .tw folder through the test hook of the file writer.
#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "server/changeset_model.h"
#include "workspace_e2e.h"

namespace tw::e2e {
namespace {

class FullDiskMoveE2E : public WorkspaceE2E {
 protected:
  // acme:app with d/a.txt; a workspace (its disk full while `Fill` has
  // been called) whose changeset RO holds mine.txt.
  fs::path WithChangeset(const std::string& name) {
    if (!started_) {
      Start();
      Commit({{"/acme/app/d/a.txt", File("a1\n")}});
      started_ = true;
    }
    fs::path ws = MakeDir(name);
    RunResult r = TwIn(ws, {"init", "acme:app"});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    marker_ = ws / ".tw" / "full";
    SetEnv("TW_TEST_FULL_DISK", marker_.string());
    // Its own text: an earlier workspace's may have landed.
    WriteText(ws / "acme/app/mine.txt", "local " + name + "\n");
    r = TwIn(ws, {"create", "-m", "RO", "--json"});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    cs_ = ParseOut(r)["changeset_id"].get<std::string>();
    return ws;
  }
  void Fill() { WriteText(marker_, "full\n"); }
  void MakeRoom() { fs::remove(marker_); }

  std::vector<std::string> Patchsets(const std::string& id = "") {
    auto lock = server().model().Acquire();
    std::vector<std::string> out;
    const auto* cs = testserver::ChangesetsOf(server()).Find(id.empty() ? cs_ : id);
    if (cs == nullptr) return out;
    for (const auto& p : cs->patchsets()) out.push_back(p.kind().empty() ? "-" : p.kind());
    return out;
  }
  std::string ServerPatchset(const std::string& id = "") {
    auto lock = server().model().Acquire();
    const auto* cs = testserver::ChangesetsOf(server()).Find(id.empty() ? cs_ : id);
    return cs == nullptr ? "" : cs->current_patchset_id();
  }
  size_t Added() { return server().journal().Count("ChangesetStackService/AddStackEntry"); }
  // Standard error after the pause hook's line.
  static std::string AfterPause(const std::string& err) {
    size_t at = err.find("tw-test-pause: ");
    if (at == std::string::npos) return err;
    return err.substr(err.find('\n', at) + 1);
  }

  std::string cs_;
  fs::path marker_;
  bool started_ = false;
};

constexpr const char* kFinishHint = "hint: Free space there, then run tw status: it finishes the move first.\n";

// The disk fills once the server has recorded the sync patchset (before
// the sync kept the answer, or before its metadata commit): the sync names
// the full file system and tw status as the way on; a command run while it
// is still full says the same (never a staged file gone missing); once room
// is made, tw status as the hint says finishes the move, and the changeset
// goes on from there with one sync patchset.
TEST_F(FullDiskMoveE2E, ASyncWhoseDiskFillsOnceRecordedIsFinishedWhenRoomIsMade) {
  int n = 0;
  for (const char* point : {"move-answered:1", "move-recorded:1"}) {
    SCOPED_TRACE(point);
    fs::path ws = WithChangeset("sync" + std::to_string(n++));
    std::string head = Commit({{"/acme/app/d/a.txt", File("a" + std::to_string(n) + "x\n")}});
    auto sync = TwPaused({"sync"}, point, In(ws));
    ASSERT_TRUE(sync);
    Fill();
    sync->Resume();
    RunResult r = sync->Wait();
    std::string err = AfterPause(r.err);
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_EQ(Patchsets(), std::vector<std::string>({"-", "sync"}));
    EXPECT_NE(err.find("the file system that holds " + (ws / ".tw").string() + " is full"), std::string::npos) << err;
    EXPECT_NE(err.find("the server recorded the move of tw sync (changeset " + cs_), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with(kFinishHint)) << err;

    // Still full: the next command stops the same way, and nothing is lost.
    for (int again = 0; again < 2; again++) {
      r = TwIn(ws, {"sync"});
      EXPECT_EQ(r.exitCode, 1) << r.Describe();
      EXPECT_NE(r.err.find(" is full"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("no such file"), std::string::npos) << r.err;
      EXPECT_TRUE(r.err.ends_with(kFinishHint)) << r.err;
      EXPECT_TRUE(fs::exists(ws / ".tw/slice.json.forward"));
    }
    EXPECT_EQ(Patchsets(), std::vector<std::string>({"-", "sync"}));

    MakeRoom();
    r = TwIn(ws, {"status"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_NE(r.err.find("the move was finished"), std::string::npos) << r.err;
    Json st = ReadJSON(ws / ".tw/state.json");
    EXPECT_EQ(st["current_patchset_id"], ServerPatchset());
    EXPECT_EQ(st["base_commit_id"], head);
    EXPECT_EQ(ReadJSON(ws / ".tw/slice.json")["base_commit_id"], head);
    EXPECT_EQ(ReadText(ws / "acme/app/d/a.txt"), "a" + std::to_string(n) + "x\n");
    EXPECT_FALSE(fs::exists(ws / ".tw/operation.json"));
    EXPECT_FALSE(fs::exists(ws / ".tw/slice.json.forward"));
    EXPECT_FALSE(fs::exists(ws / ".tw/base_snapshot.json.forward"));
    r = TwIn(ws, {"status", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(r.out.find("a.txt"), std::string::npos) << r.out;

    WriteText(ws / "acme/app/mine.txt", "local\nmore\n");
    r = TwIn(ws, {"modify"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(Patchsets(), std::vector<std::string>({"-", "sync", "-"}));
    std::string head2 = Commit({{"/acme/app/b" + std::to_string(n) + ".txt", File("bee\n")}});
    r = TwIn(ws, {"sync"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["base_commit_id"], head2);
    EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["current_patchset_id"], ServerPatchset());
    EXPECT_EQ(ReadText(ws / "acme/app/mine.txt"), "local\nmore\n");
  }
}

// tw create on a full disk is refused before the server makes anything;
// once room is made the hint's command makes the one changeset.
TEST_F(FullDiskMoveE2E, ACreateOnAFullDiskMakesNothing) {
  fs::path ws = WithChangeset("create-full");
  ASSERT_EQ(TwIn(ws, {"submit"}).exitCode, 0);
  ASSERT_EQ(TwIn(ws, {"sync"}).exitCode, 0);
  WriteText(ws / "acme/app/next.txt", "next\n");
  const size_t added = Added();
  Fill();
  for (int attempt = 0; attempt < 2; attempt++) {
    RunResult r = TwIn(ws, {"create", "-m", "Next"});
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_NE(r.err.find("the file system that holds " + (ws / ".tw").string() + " is full"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("so it made none\nhint: Free space there, then run tw create again.\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(Added(), added);
    EXPECT_FALSE(fs::exists(ws / ".tw/create-pending.json"));
  }
  MakeRoom();
  RunResult r = TwIn(ws, {"create", "-m", "Next", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(Added(), added + 1);
  std::string id = ParseOut(r)["changeset_id"].get<std::string>();
  EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["current_changeset_id"], id);
  EXPECT_EQ(Patchsets(id), std::vector<std::string>({"-"}));
  for (const auto& e : fs::directory_iterator(ws / ".tw")) {
    EXPECT_FALSE(e.path().string().ends_with(".reserved")) << e.path();
  }
}

// The disk fills once tw create or tw modify has had the server make its
// changeset (create) or while its patchset is recorded: the room the
// command took in .tw before it asked the server holds what it writes from
// there on, so it finishes, the workspace naming what the server holds;
// run again on the full disk it makes nothing more.
TEST_F(FullDiskMoveE2E, ACreateOrModifyWhoseDiskFillsFinishesInTheRoomItTook) {
  struct row {
    const char* name;
    std::vector<std::string> tw;
    const char* point;
  };
  int n = 0;
  for (const row& c : {row{"create, made", {"create", "-m", "Next"}, "create-added:1"},
                       row{"create, recorded", {"create", "-m", "Next"}, "move-answered:1"},
                       row{"modify, recorded", {"modify"}, "move-answered:1"}}) {
    SCOPED_TRACE(c.name);
    fs::path ws = WithChangeset("cm" + std::to_string(n++));
    const bool create = c.tw[0] == "create";
    if (create) {
      ASSERT_EQ(TwIn(ws, {"submit"}).exitCode, 0);
      ASSERT_EQ(TwIn(ws, {"sync"}).exitCode, 0);
      WriteText(ws / "acme/app/next.txt", "next\n");
    } else {
      WriteText(ws / "acme/app/mine.txt", "local\nmore\n");
    }
    const size_t added = Added();
    const size_t patchsets = Patchsets().size();
    auto run = TwPaused(c.tw, c.point, In(ws));
    ASSERT_TRUE(run);
    Fill();
    run->Resume();
    RunResult r = run->Wait();
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(Added(), added + (create ? 1 : 0));
    Json st = ReadJSON(ws / ".tw/state.json");
    std::string id = st["current_changeset_id"].get<std::string>();
    if (create) {
      EXPECT_NE(id, cs_);
      EXPECT_EQ(Patchsets(id), std::vector<std::string>({"-"}));
      EXPECT_FALSE(fs::exists(ws / ".tw/create-pending.json"));
    } else {
      EXPECT_EQ(id, cs_);
      EXPECT_EQ(Patchsets().size(), patchsets + 1);
    }
    EXPECT_EQ(st["current_patchset_id"], ServerPatchset(id));
    EXPECT_FALSE(fs::exists(ws / ".tw/operation.json"));
    for (const auto& e : fs::directory_iterator(ws / ".tw")) {
      EXPECT_FALSE(e.path().string().ends_with(".reserved")) << e.path();
    }
    // On the full disk, the command again makes nothing more.
    r = TwIn(ws, c.tw);
    EXPECT_EQ(Added(), added + (create ? 1 : 0)) << r.Describe();
    EXPECT_EQ(Patchsets(id).size(), create ? 1u : patchsets + 1) << r.Describe();
    MakeRoom();
    r = TwIn(ws, {"status"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(r.err.find("the move was finished"), std::string::npos) << r.err;
    EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["current_patchset_id"], ServerPatchset(id));
  }
}

// A create-pending record that does not decode is named with the way past
// it, and that way works as printed.
TEST_F(FullDiskMoveE2E, ADamagedCreateRecordIsNamedWithItsWayOut) {
  fs::path ws = WithChangeset("pending");
  ASSERT_EQ(TwIn(ws, {"submit"}).exitCode, 0);
  ASSERT_EQ(TwIn(ws, {"sync"}).exitCode, 0);
  WriteText(ws / "acme/app/next.txt", "next\n");
  const fs::path record = ws / ".tw/create-pending.json";
  for (const char* bad : {"{not json", R"({"changeset_id": 7})", "[]"}) {
    SCOPED_TRACE(bad);
    WriteText(record, bad);
    const size_t added = Added();
    RunResult r = TwIn(ws, {"create", "-m", "Next"});
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_NE(r.err.find(record.string()), std::string::npos) << r.err;
    std::string hint = "hint: Move it aside (mv " + record.string() + " " + record.string() +
                       ".damaged), then run tw create again: it makes a new changeset; an empty one an interrupted "
                       "create may have left shows in tw cs list.\n";
    EXPECT_TRUE(r.err.ends_with(hint)) << r.err;
    EXPECT_EQ(Added(), added);
    r = TwIn(ws, {"create", "-m", "Next", "--json"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(ParseJSON(r.err).value_or(Json())["error"]["code"], "metadata_damaged") << r.err;
  }
  ASSERT_EQ(std::system(("cd '" + ws.string() + "' && mv " + record.string() + " " + record.string() + ".damaged")
                            .c_str()),
            0);
  RunResult r = TwIn(ws, {"create", "-m", "Next", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["current_changeset_id"], ParseOut(r)["changeset_id"]);
}

// The same on a file system that really fills: a small tmpfs holding the
// workspace (tw's object cache lies elsewhere). A sync whose disk fills once
// the server recorded it is finished once room is made; a create on the
// full disk makes nothing, and makes its one changeset once there is room.
TEST_F(FullDiskMoveE2E, OnAFileSystemThatFillsNothingIsMadeTwiceOrLost) {
  fs::path disk = MakeDir("disk");
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=4m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct unmounter {
    std::string dir;
    ~unmounter() { (void)::umount2(dir.c_str(), MNT_DETACH); }
  } unmounted{disk.string()};
  Start();
  Commit({{"/acme/app/d/a.txt", File("a1\n")}});
  started_ = true;
  fs::path ws = disk / "ws";
  fs::create_directories(ws);
  ASSERT_EQ(TwIn(ws, {"init", "acme:app"}).exitCode, 0);
  WriteText(ws / "acme/app/mine.txt", "local\n");
  RunResult r = TwIn(ws, {"create", "-m", "RO", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  cs_ = ParseOut(r)["changeset_id"].get<std::string>();
  const fs::path filler = disk / "filler";
  auto fill = [&] {
    std::ofstream out(filler, std::ios::binary);
    std::string block(4096, 'f');
    while (out.write(block.data(), block.size())) out.flush();
  };

  std::string head = Commit({{"/acme/app/d/a.txt", File("a2\n")}});
  auto sync = TwPaused({"sync"}, "move-answered:1", In(ws));
  ASSERT_TRUE(sync);
  fill();
  sync->Resume();
  r = sync->Wait();
  // The new base's files found the disk full: the sync says so, and the
  // workspace follows what the server recorded all the same (the base was
  // staged before the server was asked), so the hint's command finds it done.
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_NE(AfterPause(r.err).find(" is full"), std::string::npos) << r.err;
  EXPECT_NE(AfterPause(r.err).find("\nhint: Free space there, then run the command again"), std::string::npos)
      << r.err;
  EXPECT_EQ(Patchsets(), std::vector<std::string>({"-", "sync"}));
  fs::remove(filler);
  r = TwIn(ws, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(Patchsets(), std::vector<std::string>({"-", "sync"}));
  r = TwIn(ws, {"status"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["current_patchset_id"], ServerPatchset());
  EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["base_commit_id"], head);
  EXPECT_EQ(ReadText(ws / "acme/app/d/a.txt"), "a2\n");
  EXPECT_EQ(Patchsets(), std::vector<std::string>({"-", "sync"}));

  ASSERT_EQ(TwIn(ws, {"submit"}).exitCode, 0);
  ASSERT_EQ(TwIn(ws, {"sync"}).exitCode, 0);
  WriteText(ws / "acme/app/next.txt", "next\n");
  const size_t added = Added();
  fill();
  r = TwIn(ws, {"create", "-m", "Next"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_TRUE(r.err.ends_with("hint: Free space there, then run tw create again.\n")) << r.err;
  EXPECT_EQ(Added(), added);
  fs::remove(filler);
  r = TwIn(ws, {"create", "-m", "Next", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(Added(), added + 1);
  EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["current_changeset_id"], ParseOut(r)["changeset_id"]);
}

// tw create and tw modify with a little room left on a file system that
// really fills (8 to 40 KB): each either records its change and the
// workspace names it, or is refused before the server records anything,
// never recorded on the server and then stopped by the full disk. Once
// room is made, the refused command run again as the hint says does it.
TEST_F(FullDiskMoveE2E, WithLittleRoomLeftACreateOrModifyIsDoneWholeOrNotAtAll) {
  fs::path disk = MakeDir("little");
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=4m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct unmounter {
    std::string dir;
    ~unmounter() { (void)::umount2(dir.c_str(), MNT_DETACH); }
  } unmounted{disk.string()};
  Start();
  Commit({{"/acme/app/d/a.txt", File("a1\n")}});
  started_ = true;
  const fs::path filler = disk / "filler";
  // Fills the disk, then gives back `room` bytes.
  auto leave = [&](size_t room) {
    fs::remove(filler);
    {
      std::ofstream out(filler, std::ios::binary);
      std::string block(4096, 'f');
      while (out.write(block.data(), block.size())) out.flush();
    }
    fs::resize_file(filler, fs::file_size(filler) - room);
  };
  int n = 0;
  for (const char* command : {"create", "modify"}) {
    for (size_t kb : {8, 12, 16, 20, 28, 40}) {
      SCOPED_TRACE(std::string(command) + " with " + std::to_string(kb) + " KB left");
      fs::remove(filler);
      fs::path ws = disk / ("ws" + std::to_string(n++));
      fs::create_directories(ws);
      ASSERT_EQ(TwIn(ws, {"init", "acme:app"}).exitCode, 0);
      WriteText(ws / "acme/app/mine.txt", "mine " + std::to_string(n) + "\n");
      std::vector<std::string> tw{"create", "-m", "Little"};
      if (std::string(command) == "modify") {
        RunResult r = TwIn(ws, {"create", "-m", "Little", "--json"});
        ASSERT_EQ(r.exitCode, 0) << r.Describe();
        cs_ = ParseOut(r)["changeset_id"].get<std::string>();
        WriteText(ws / "acme/app/mine.txt", "mine " + std::to_string(n) + " more\n");
        tw = {"modify"};
      }
      const size_t added = Added();
      const size_t patchsets = Patchsets().size();
      leave(kb * 1024);
      RunResult r = TwIn(ws, tw);
      if (r.exitCode != 0) {
        EXPECT_NE(r.err.find(" is full"), std::string::npos) << r.Describe();
        EXPECT_TRUE(r.err.ends_with("then run tw create again.\n") ||
                    r.err.ends_with("hint: Free space there, then run the command again.\n"))
            << r.err;
        EXPECT_EQ(Added(), added) << "refused, yet the server made a changeset";
        EXPECT_EQ(Patchsets().size(), patchsets) << "refused, yet the server recorded a patchset";
        EXPECT_FALSE(fs::exists(ws / ".tw/operation.json"));
        fs::remove(filler);
        r = TwIn(ws, tw);
        ASSERT_EQ(r.exitCode, 0) << r.Describe();
      }
      fs::remove(filler);
      Json st = ReadJSON(ws / ".tw/state.json");
      std::string id = st["current_changeset_id"].get<std::string>();
      if (std::string(command) == "create") {
        EXPECT_EQ(Added(), added + 1);
        EXPECT_EQ(Patchsets(id).size(), 1u);
      } else {
        EXPECT_EQ(id, cs_);
        EXPECT_EQ(Patchsets().size(), patchsets + 1);
      }
      EXPECT_EQ(st["current_patchset_id"], ServerPatchset(id));
      EXPECT_FALSE(fs::exists(ws / ".tw/operation.json"));
      for (const auto& e : fs::directory_iterator(ws / ".tw")) {
        EXPECT_FALSE(e.path().string().ends_with(".reserved")) << e.path();
      }
      r = TwIn(ws, {"status", "--json"});
      ASSERT_EQ(r.exitCode, 0) << r.Describe();
      EXPECT_EQ(r.err.find("the move was finished"), std::string::npos) << r.err;
      fs::remove_all(ws);
    }
  }
}

}  // namespace
}  // namespace tw::e2e
