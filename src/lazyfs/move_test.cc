#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/test_tmpdir.h"
#include "lazyfs/layer.h"
#include "lazyfs/testing.h"

namespace tw::lazyfs {
namespace {

using testing::File;
using testing::Link;
using testing::MemContent;
using testing::MustManifest;

class MoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto name : {"x1", "y1", "z1", "u1", "x2", "y2", "z2", "u2", "w2", "k1"}) h[name] = content->Put(name);
    c1 = MustManifest("c1", {File("/A/s/x", h["x1"]), File("/A/s/y", h["y1"]), File("/A/s/z", h["z1"]),
                             File("/A/s/u", h["u1"]), File("/A/s/d/k", h["k1"])});
    c2 = MustManifest("c2", {File("/A/s/x", h["x2"]), File("/A/s/y", h["y2"]), File("/A/s/z", h["z2"]),
                             File("/A/s/u", h["u2"]), File("/A/s/w", h["w2"]), File("/A/s/d/k", h["k1"])});
  }
  std::unique_ptr<FS> open(std::shared_ptr<const Manifest> m) {
    auto fs = lazyfs::Open(dir(), std::move(m), content);
    EXPECT_TRUE(fs) << fs.error().Text();
    return fs ? std::move(*fs) : nullptr;
  }
  std::string dir() const { return tmp / "local"; }
  std::string read(FS& fs, const std::string& p) {
    auto got = fs.ReadFile(Context::Background(), p);
    return got ? *got : "<" + got.error().Text() + ">";
  }
  std::vector<std::string> paths(FS& fs) {
    std::vector<std::string> out;
    auto edits = fs.Edits();
    EXPECT_TRUE(edits);
    for (const auto& e : *edits) out.push_back(e.Op + " " + e.Path);
    return out;
  }

  tw::testing::TempDir tmp;
  std::shared_ptr<MemContent> content = std::make_shared<MemContent>();
  std::map<std::string, std::string> h;
  std::shared_ptr<const Manifest> c1, c2;
};

TEST_F(MoveTest, RebaseAppliesEachDecisionAndLetsTheNewBaseShowElsewhere) {
  auto fs = open(c1);
  ASSERT_FALSE(fs->WriteFile("/A/s/x", "mine x", 0100644));
  ASSERT_FALSE(fs->WriteFile("/A/s/y", "mine y", 0100644));
  ASSERT_FALSE(fs->Unlink("/A/s/z"));
  ASSERT_FALSE(fs->WriteFile("/A/s/new", "new", 0100644));
  // Opened for writing and left unchanged: a copy that repeats the base.
  ASSERT_TRUE(fs->OpenWrite(Context::Background(), "/A/s/u"));
  ASSERT_FALSE(fs->Unlink("/A/s/d/k"));

  std::map<std::string, MergeResult> decisions;
  decisions["/A/s/x"].Keep = true;
  decisions["/A/s/y"].Content = "merged y";
  decisions["/A/s/y"].Mode = 0100755;
  decisions["/A/s/y"].Conflict = true;
  decisions["/A/s/z"].Theirs = true;
  std::vector<Edit> seen;
  auto moved = fs->Rebase(c2, decisions, [&](const std::vector<Edit>& cur) {
    seen = cur;
    return Err();
  });
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(moved->Conflicts, std::vector<std::string>{"/A/s/y"});
  EXPECT_EQ(fs->Base()->CommitID(), "c2");
  EXPECT_EQ(read(*fs, "/A/s/x"), "mine x");
  EXPECT_EQ(read(*fs, "/A/s/y"), "merged y");
  EXPECT_EQ(fs->Stat("/A/s/y")->mode, 0100755u);
  EXPECT_EQ(read(*fs, "/A/s/z"), "z2");
  EXPECT_EQ(read(*fs, "/A/s/u"), "u2");
  EXPECT_EQ(read(*fs, "/A/s/w"), "w2");
  EXPECT_EQ(read(*fs, "/A/s/new"), "new");
  EXPECT_FALSE(fs->Lookup("/A/s/d/k"));
  std::vector<std::string> want = {"delete /A/s/d/k", "upsert /A/s/new", "upsert /A/s/x", "upsert /A/s/y"};
  EXPECT_EQ(paths(*fs), want);
  for (const auto& p : {"/A/s/u", "/A/s/w", "/A/s/x", "/A/s/y", "/A/s/z"}) {
    EXPECT_TRUE(std::count(moved->Touched.begin(), moved->Touched.end(), p)) << p;
  }

  // The journal holds the move: the layer opens on the new base only.
  ASSERT_FALSE(fs->Close());
  fs.reset();
  EXPECT_FALSE(lazyfs::Open(dir(), c1, content));
  auto again = open(c2);
  ASSERT_TRUE(again);
  EXPECT_EQ(paths(*again), want);
  EXPECT_EQ(read(*again, "/A/s/y"), "merged y");
}

// The kernel forgets exactly the paths whose base entry differs: added,
// removed, another content, mode or link target, a file become a folder.
TEST_F(MoveTest, AMoveTouchesThePathsWhoseBaseDiffers) {
  auto m1 = MustManifest("m1", {File("/A/same", h["x1"]), File("/A/gone", h["y1"]), File("/A/mode", h["z1"]),
                                File("/A/hash", h["u1"]), Link("/A/link", "a"), File("/A/becomes", h["k1"])});
  auto m2 = MustManifest("m2", {File("/A/same", h["x1"]), File("/A/mode", h["z1"], 0100755), File("/A/hash", h["u2"]),
                                Link("/A/link", "b"), File("/A/becomes/inner", h["k1"]), File("/A/new", h["w2"])});
  auto fs = open(m1);
  auto moved = fs->Rebase(m2, {}, nullptr);
  ASSERT_TRUE(moved) << moved.error().Text();
  std::vector<std::string> want = {"/A/becomes", "/A/becomes/inner", "/A/gone", "/A/hash",
                                   "/A/link",    "/A/mode",          "/A/new"};
  EXPECT_EQ(moved->Touched, want);
}

TEST_F(MoveTest, TheirsAndDeleteUnderADeletedFolder) {
  auto fs = open(c1);
  ASSERT_FALSE(fs->Unlink("/A/s/d/k"));
  ASSERT_FALSE(fs->Rmdir("/A/s/d"));
  auto c3 = MustManifest("c3", {File("/A/s/x", h["x1"]), File("/A/s/d/k", h["k1"]), File("/A/s/d/j", h["u2"])});
  std::map<std::string, MergeResult> decisions;
  decisions["/A/s/d/k"].Theirs = true;
  auto moved = fs->Rebase(c3, decisions, nullptr);
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(read(*fs, "/A/s/d/k"), "k1");
  // The rest of the deleted folder stays deleted.
  EXPECT_FALSE(fs->Lookup("/A/s/d/j"));
}

// Files added to folders whose base files the new base removes: kept,
// they still show, in their folders, after the move and after a reopen.
TEST_F(MoveTest, KeptEntriesInAFolderTheNewBaseDropsStayReachable) {
  auto fs = open(c1);
  ASSERT_FALSE(fs->WriteFile("/A/s/d/new", "mine", 0100644));
  ASSERT_FALSE(fs->Mkdir("/A/s/d/e"));
  ASSERT_FALSE(fs->WriteFile("/A/s/d/e/deep", "deep", 0100644));
  auto c3 = MustManifest("c3", {File("/A/s/x", h["x1"])});
  std::map<std::string, MergeResult> decisions;
  decisions["/A/s/d/new"].Keep = true;
  decisions["/A/s/d/e/deep"].Keep = true;
  auto moved = fs->Rebase(c3, decisions, nullptr);
  ASSERT_TRUE(moved) << moved.error().Text();
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "moved" : "reopened");
    EXPECT_EQ(read(*fs, "/A/s/d/new"), "mine");
    EXPECT_EQ(read(*fs, "/A/s/d/e/deep"), "deep");
    auto listed = fs->ReadDir("/A/s/d");
    ASSERT_TRUE(listed) << listed.error().Text();
    std::vector<std::string> names;
    for (const auto& e : *listed) names.push_back(e.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"e", "new"}));
    EXPECT_EQ(paths(*fs), (std::vector<std::string>{"upsert /A/s/d/e/deep", "upsert /A/s/d/new"}));
    fs.reset();
    fs = open(c3);
    ASSERT_TRUE(fs);
  }
}

TEST_F(MoveTest, SwitchHoldsTheDiffAndOnlyTheKeptEntries) {
  auto fs = open(c1);
  ASSERT_FALSE(fs->WriteFile("/A/s/x", "mine x", 0100644));
  ASSERT_FALSE(fs->Mkdir("/A/s/build"));
  ASSERT_FALSE(fs->WriteFile("/A/s/build/out.o", "ignored", 0100644));
  ASSERT_FALSE(fs->WriteFile("/A/s/gone.log", "ignored too", 0100644));
  ASSERT_FALSE(fs->Unlink("/A/s/y"));

  std::map<std::string, std::optional<BaseEntry>> diff;
  diff["/A/s/z"] = File("/A/s/z", h["z2"], 0100755, 2);
  diff["/A/s/u"] = std::nullopt;
  diff["/A/s/gone.log"] = std::nullopt;  // deleted, but kept
  diff["/A/s/n/deep"] = File("/A/s/n/deep", h["w2"]);
  diff["/A/s/l"] = Link("/A/s/l", "z");
  auto moved = fs->Switch(c1, diff, {"/A/s/build/out.o", "/A/s/gone.log"}, nullptr);
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(read(*fs, "/A/s/x"), "x1");
  EXPECT_EQ(read(*fs, "/A/s/y"), "y1");
  EXPECT_EQ(read(*fs, "/A/s/z"), "z2");
  EXPECT_EQ(fs->Stat("/A/s/z")->mode, 0100755u);
  EXPECT_FALSE(fs->Lookup("/A/s/u"));
  EXPECT_EQ(read(*fs, "/A/s/n/deep"), "w2");
  EXPECT_EQ(*fs->Readlink("/A/s/l"), "z");
  EXPECT_EQ(read(*fs, "/A/s/build/out.o"), "ignored");
  EXPECT_EQ(read(*fs, "/A/s/gone.log"), "ignored too");
}

// The links a switch brings are judged as the base's are: one leaving the
// workspace shows as the plain file of its target text, one that stays
// is a link keeping every byte of its target.
TEST_F(MoveTest, SwitchJudgesItsLinksLikeTheBase) {
  auto fs = open(c1);
  std::map<std::string, std::optional<BaseEntry>> diff;
  diff["/A/s/out"] = BaseEntry{"/A/s/out", Kind::Symlink, kModeSymlink, 11, content->Put("/etc/passwd"), "/etc/passwd"};
  diff["/A/s/up"] = BaseEntry{"/A/s/up", Kind::Symlink, kModeSymlink, 9, content->Put("../../.tw"), "../../.tw"};
  diff["/A/s/raw"] = Link("/A/s/raw", std::string("x\xff", 2));
  auto moved = fs->Switch(c1, diff, {}, nullptr);
  ASSERT_TRUE(moved) << moved.error().Text();
  for (const auto& [path, text] : {std::pair{"/A/s/out", "/etc/passwd"}, std::pair{"/A/s/up", "../../.tw"}}) {
    SCOPED_TRACE(path);
    auto m = fs->Stat(path);
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->kind, Kind::File);
    EXPECT_EQ(read(*fs, path), text);
  }
  EXPECT_EQ(*fs->Readlink("/A/s/raw"), std::string("x\xff", 2));
  // Kept the same through a reopen of the journal.
  fs.reset();
  fs = open(c1);
  ASSERT_TRUE(fs);
  EXPECT_EQ(*fs->Readlink("/A/s/raw"), std::string("x\xff", 2));
  EXPECT_EQ(read(*fs, "/A/s/out"), "/etc/passwd");
}

// A folder whose files a switch deletes goes with them, as in a checkout;
// one that still holds something stays.
TEST_F(MoveTest, SwitchRemovesTheFoldersItsDeletionsEmpty) {
  auto fs = open(c1);
  std::map<std::string, std::optional<BaseEntry>> diff;
  diff["/A/s/d/k"] = std::nullopt;
  diff["/A/s/x"] = std::nullopt;
  ASSERT_TRUE(fs->Switch(c1, diff, {}, nullptr));
  EXPECT_FALSE(fs->Lookup("/A/s/d"));
  EXPECT_TRUE(fs->Lookup("/A/s"));
  EXPECT_EQ(paths(*fs), (std::vector<std::string>{"delete /A/s/d/k", "delete /A/s/x"}));
}

// The empty folders a layer shows beyond its base (made empty, emptied of
// base files, made again after a deletion) are listed, and a switch whose
// diff names them makes them, also where its deletions empty a folder.
TEST_F(MoveTest, EmptyFoldersAreListedAndMadeByASwitch) {
  auto fs = open(c1);
  ASSERT_FALSE(fs->Mkdir("/A/new"));
  ASSERT_FALSE(fs->Mkdir("/A/new/deep"));
  ASSERT_FALSE(fs->Mkdir("/A/full"));
  ASSERT_FALSE(fs->WriteFile("/A/full/f", "f", 0100644));
  ASSERT_FALSE(fs->Unlink("/A/s/d/k"));  // the base folder stays, empty
  ASSERT_FALSE(fs->Unlink("/A/s/x"));
  const std::vector<std::string> want = {"/A/new/deep", "/A/s/d"};
  EXPECT_EQ(fs->EmptyFolders(), want);

  fs.reset();
  auto again = open(c1);
  std::map<std::string, std::optional<BaseEntry>> diff;
  diff["/A/s/d/k"] = std::nullopt;
  for (const auto& p : want) diff[p] = BaseEntry{p, Kind::Directory, kModeDir, 0, "", ""};
  diff["/A/s/x"] = BaseEntry{"/A/s/x", Kind::Directory, kModeDir, 0, "", ""};  // a folder where the base has a file
  auto moved = again->Switch(c1, diff, {}, nullptr);
  ASSERT_TRUE(moved) << moved.error().Text();
  for (const auto& p : {"/A/new/deep", "/A/s/d", "/A/s/x"}) {
    SCOPED_TRACE(p);
    auto m = again->Stat(p);
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->kind, Kind::Directory);
  }
  EXPECT_FALSE(again->Lookup("/A/s/d/k"));
  EXPECT_EQ(again->EmptyFolders(), (std::vector<std::string>{"/A/new/deep", "/A/s/d", "/A/s/x"}));
}

// The time base files show stays through a move to another base and a
// reopen: the files the new base changes or adds show the move's time of
// their own, the others none (the base's), also after a second move that
// leaves them.
TEST_F(MoveTest, TheBaseTimeStaysAndOnlyChangedFilesShowTheMove) {
  Options first;
  first.BaseTimeNs = 111;
  auto fs = lazyfs::Open(dir(), c1, content, first);
  ASSERT_TRUE(fs) << fs.error().Text();
  EXPECT_EQ((*fs)->BaseTime(), 111);
  ASSERT_TRUE((*fs)->Rebase(c2, {}, nullptr));
  for (const char* p : {"/A/s/x", "/A/s/w"}) EXPECT_NE((*fs)->Stat(p)->modTimeNs, 0) << p;
  const int64_t moved = (*fs)->Stat("/A/s/x")->modTimeNs;
  EXPECT_EQ((*fs)->Stat("/A/s/d/k")->modTimeNs, 0);
  auto c3 = MustManifest("c3", {File("/A/s/x", h["x2"]), File("/A/s/y", h["y1"]), File("/A/s/z", h["z2"]),
                                File("/A/s/u", h["u2"]), File("/A/s/w", h["w2"]), File("/A/s/d/k", h["k1"])});
  ASSERT_TRUE((*fs)->Rebase(c3, {}, nullptr));
  EXPECT_EQ((*fs)->Stat("/A/s/x")->modTimeNs, moved);
  EXPECT_NE((*fs)->Stat("/A/s/y")->modTimeNs, 0);
  fs->reset();

  Options again;
  again.BaseTimeNs = 222;
  auto reopened = lazyfs::Open(dir(), c3, content, again);
  ASSERT_TRUE(reopened) << reopened.error().Text();
  EXPECT_EQ((*reopened)->BaseTime(), 111);
  EXPECT_EQ((*reopened)->Stat("/A/s/x")->modTimeNs, moved);
  EXPECT_EQ((*reopened)->Stat("/A/s/d/k")->modTimeNs, 0);
  EXPECT_EQ(paths(**reopened), std::vector<std::string>{});
  // Their contents are the base's: the object cache need not keep them.
  EXPECT_EQ(ReferencedHashes(dir()).value_or({"?"}), std::vector<std::string>{});
}

// A file that stays a file keeps the private mode it showed; one whose
// bytes a move changes looks newly written, one it leaves keeps its times.
TEST_F(MoveTest, MovesKeepModesAndShowChangedFilesAsNew) {
  auto fs = open(c1);
  const int64_t t = 981173106000000000;
  ASSERT_FALSE(fs->Chmod("/A/s/x", 0600));
  ASSERT_FALSE(fs->SetTimes("/A/s/d/k", t, t));
  ASSERT_FALSE(fs->Chmod("/A/s/d", 0700));
  auto moved = fs->Rebase(c2, {}, nullptr);
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(read(*fs, "/A/s/x"), "x2");
  EXPECT_EQ(fs->Stat("/A/s/x")->perm, 0100600u);
  EXPECT_GT(fs->Stat("/A/s/x")->modTimeNs, t);
  EXPECT_EQ(fs->Stat("/A/s/d/k")->modTimeNs, t);
  EXPECT_EQ(fs->Stat("/A/s/d")->perm, 040700u);
  EXPECT_EQ(paths(*fs), std::vector<std::string>{});

  std::map<std::string, std::optional<BaseEntry>> diff;
  diff["/A/s/x"] = File("/A/s/x", h["x1"]);
  ASSERT_TRUE(fs->Switch(c2, diff, {}, nullptr));
  EXPECT_EQ(read(*fs, "/A/s/x"), "x1");
  EXPECT_EQ(fs->Stat("/A/s/x")->perm, 0100600u);
}

TEST_F(MoveTest, ARefusedOrFailedMoveChangesNothing) {
  auto fs = open(c1);
  ASSERT_FALSE(fs->WriteFile("/A/s/x", "mine x", 0100644));
  auto before = fs->Edits();
  ASSERT_TRUE(before);
  std::string index = *ReadFile(dir() + "/index");
  std::map<std::string, std::optional<BaseEntry>> diff;
  diff["/A/s/x"] = File("/A/s/x", h["x2"]);

  auto refused = fs->Switch(c2, diff, {}, [](const std::vector<Edit>&) { return MakeError("no"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "no");

  // The journal's new snapshot cannot be put in place.
  ASSERT_FALSE(MakeDirAll(dir() + "/index.tmp/blocker", 0700));
  std::map<std::string, MergeResult> decisions;
  decisions["/A/s/x"].Content = "merged";
  auto failed = fs->Rebase(c2, decisions, nullptr);
  ASSERT_FALSE(failed);
  auto failedSwitch = fs->Switch(c2, diff, {}, nullptr);
  ASSERT_FALSE(failedSwitch);

  for (FS* f : {fs.get()}) {
    EXPECT_EQ(f->Base()->CommitID(), "c1");
    EXPECT_EQ(read(*f, "/A/s/x"), "mine x");
    EXPECT_EQ(*f->Edits(), *before);
  }
  EXPECT_EQ(*ReadFile(dir() + "/index"), index);
  size_t locals = 0;
  for (auto& e : std::filesystem::directory_iterator(dir() + "/files")) locals += e.is_regular_file();
  EXPECT_EQ(locals, 1u);  // no merged content left behind
  ASSERT_FALSE(fs->WriteFile("/A/s/after", "still writable", 0100644));
}

TEST_F(MoveTest, ARemovedContentStaysReadableThroughAnOpenHandle) {
  auto fs = open(c1);
  ASSERT_FALSE(fs->WriteFile("/A/s/x", "old bytes", 0100644));
  auto fd = fs->Open(Context::Background(), "/A/s/x");
  ASSERT_TRUE(fd);
  std::map<std::string, std::optional<BaseEntry>> diff;
  ASSERT_TRUE(fs->Switch(c1, diff, {}, nullptr));
  EXPECT_EQ(read(*fs, "/A/s/x"), "x1");
  char buf[32] = {};
  ASSERT_EQ(::pread(fd->get(), buf, sizeof buf, 0), 9);
  EXPECT_EQ(std::string(buf), "old bytes");
}

}  // namespace
}  // namespace tw::lazyfs
