/*
 * Runs the layer's changing operations against a small base kept in memory and a real folder for
 * the local state. Most tests make a few changes and then check three things: what the path shows,
 * which edits would be reported, and how many local contents are left in `files`. Many then reopen
 * the layer from the same folder and check again, which proves that the journal holds the change
 * and not only the memory. Errors are compared as errno values.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/test_tmpdir.h"
#include "lazyfs/errors.h"
#include "lazyfs/layer.h"
#include "lazyfs/testing.h"

namespace tw::lazyfs {
namespace {

using testing::Dir;
using testing::FakeHash;
using testing::File;
using testing::Link;
using testing::MemContent;

class ChangeTest : public ::testing::Test {
 protected:
  // The base has /d/x and /f with the same content hx, /d/sub/y with hy, the link /l and the empty
  // folder /empty. Damage to hx therefore touches two paths.
  void SetUp() override {
    hx = content->Put("base x");
    hy = content->Put("base y");
    manifest = testing::MustManifest("c1", {File("/d/x", hx, 0100644, 6), File("/d/sub/y", hy, 0100644, 6),
                                            File("/f", hx, 0100644, 6), Link("/l", "d/x"), Dir("/empty")});
    reopen();
  }
  void reopen(Options opts = {}) {
    // The old layer is destroyed before the folder is opened again, so the new one knows only what
    // was written there.
    l.reset();
    auto r = lazyfs::Open(tmp / "local", manifest, content, std::move(opts));
    ASSERT_TRUE(r) << r.error().Text();
    l = std::move(*r);
  }
  // An error comes back as text in angle brackets, so that a failed comparison prints the reason.
  std::string read(const std::string& p) {
    auto r = l->ReadFile(Context::Background(), p);
    return r ? *r : "<" + r.error().Text() + ">";
  }
  // One string per edit, as "upsert /n/a local"; the last word appears only when the edit has a
  // local content.
  std::vector<std::string> editList() {
    auto e = l->Edits();
    EXPECT_TRUE(e) << e.error().Text();
    std::vector<std::string> out;
    if (!e) return out;
    for (const auto& x : *e) out.push_back(x.Op + " " + x.Path + (x.LocalPath.empty() ? "" : " local"));
    return out;
  }
  size_t localFiles() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp / "local/files")) ++n;
    return n;
  }

  // Declared before the layer and so destroyed after it: the folder still exists while the layer
  // closes.
  tw::testing::TempDir tmp;
  std::shared_ptr<MemContent> content = std::make_shared<MemContent>();
  std::shared_ptr<const Manifest> manifest;
  std::unique_ptr<FS> l;
  std::string hx, hy;
};

TEST_F(ChangeTest, CreateWriteAndPersist) {
  ASSERT_FALSE(l->Mkdir("/n"));
  EXPECT_EQ(FileErrno(l->Mkdir("/n")), EEXIST);
  EXPECT_EQ(FileErrno(l->Mkdir("/missing/n")), ENOENT);
  EXPECT_EQ(FileErrno(l->Mkdir("/f/n")), ENOTDIR);
  ASSERT_FALSE(l->WriteFile("/n/a", "hello", 0755));
  ASSERT_FALSE(l->Symlink("n/a", "/n/link"));
  // A new layer starts with one record. The folder, the file and the link add three; the refused
  // calls add none.
  EXPECT_EQ(l->Records(), 4u) << "one record per change";
  reopen();
  EXPECT_EQ(read("/n/a"), "hello");
  EXPECT_EQ(l->Stat("/n/a")->mode, 0100755u);
  EXPECT_EQ(l->Readlink("/n/link").value_or(""), "n/a");
  // The new folder /n is not an edit of its own; only the file and the link in it are listed.
  EXPECT_EQ(editList(), (std::vector<std::string>{"upsert /n/a local", "upsert /n/link"}));
}

TEST_F(ChangeTest, ReplacedContentIsRemoved) {
  ASSERT_FALSE(l->WriteFile("/a", "1", 0644));
  ASSERT_FALSE(l->WriteFile("/a", "2", 0644));
  ASSERT_FALSE(l->WriteFile("/a", "3", 0644));
  // Each write makes a new content and removes the one it replaced, so three writes leave one.
  EXPECT_EQ(localFiles(), 1u);
  ASSERT_FALSE(l->Unlink("/a"));
  EXPECT_EQ(localFiles(), 0u);
  // The base never had /a, so removing it leaves no deletion to report.
  EXPECT_EQ(editList(), std::vector<std::string>{});
}

TEST_F(ChangeTest, RemoveFolderOfTheBaseAndMakeItAgain) {
  EXPECT_EQ(FileErrno(l->Rmdir("/d")), ENOTEMPTY);
  EXPECT_EQ(FileErrno(l->Unlink("/d")), EISDIR);
  EXPECT_EQ(FileErrno(l->Rmdir("/f")), ENOTDIR);
  ASSERT_FALSE(l->Unlink("/d/x"));
  // A deleted path is missing for a second delete too, although the base still has it.
  EXPECT_EQ(FileErrno(l->Unlink("/d/x")), ENOENT);
  ASSERT_FALSE(l->Remove("/d/sub/y"));
  ASSERT_FALSE(l->Remove("/d/sub"));
  ASSERT_FALSE(l->Rmdir("/d"));
  // Edits name the files of the base that are gone, not the folders, even after the whole of /d
  // was removed.
  EXPECT_EQ(editList(), (std::vector<std::string>{"delete /d/sub/y", "delete /d/x"}));
  // Made again, the folder is empty: the base below it stays deleted.
  ASSERT_FALSE(l->Mkdir("/d"));
  auto names = l->ReadDir("/d");
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
  ASSERT_FALSE(l->WriteFile("/d/x", "base x", 0644));
  reopen();
  // /d/x was written with the bytes and mode of the base, so it is no edit although it has a local
  // content; only y is still missing.
  EXPECT_EQ(editList(), (std::vector<std::string>{"delete /d/sub/y"}));
}

TEST_F(ChangeTest, RenameFileAndFolder) {
  ASSERT_FALSE(l->Rename("/f", "/g"));
  EXPECT_EQ(read("/g"), "base x");
  EXPECT_EQ(FileErrno(l->Stat("/f").error()), ENOENT);
  // /g is listed without a local content: the rename moved the reference to the base's content and
  // copied nothing.
  EXPECT_EQ(editList(), (std::vector<std::string>{"delete /f", "upsert /g"}));

  ASSERT_FALSE(l->WriteFile("/d/sub/new", "local", 0644));
  auto before = l->Stat("/d/sub/new");
  size_t records = l->Records();
  ASSERT_FALSE(l->Rename("/d", "/moved"));
  EXPECT_EQ(l->Records(), records + 1) << "a folder moves in one record";
  // Local is the name of the content's file, so an equal value means that the same file serves the
  // new path.
  EXPECT_EQ(l->Stat("/moved/sub/new")->local, before->local) << "the local content moves, not copied";
  reopen();
  EXPECT_EQ(read("/moved/x"), "base x");
  EXPECT_EQ(read("/moved/sub/y"), "base y");
  EXPECT_EQ(read("/moved/sub/new"), "local");
  EXPECT_EQ(FileErrno(l->Stat("/d").error()), ENOENT);
  // The edits spell out the move file by file: deletions of what the base had, and one upsert for
  // each file at its new place. The one for `new` has no matching deletion, as the base never had
  // it.
  EXPECT_EQ(editList(), (std::vector<std::string>{"delete /d/sub/y", "delete /d/x", "delete /f", "upsert /g",
                                                  "upsert /moved/sub/new local", "upsert /moved/sub/y",
                                                  "upsert /moved/x"}));
}

TEST_F(ChangeTest, RenameRefusals) {
  ASSERT_FALSE(l->Mkdir("/full"));
  ASSERT_FALSE(l->WriteFile("/full/a", "a", 0644));
  struct Case {
    const char* from;
    const char* to;
    int errnum;
  } cases[] = {
      {"/d", "/full", ENOTEMPTY}, {"/d", "/f", ENOTDIR},   {"/f", "/empty", EISDIR},
      {"/d", "/d/sub/z", EINVAL}, {"/nope", "/z", ENOENT}, {"/f", "/nope/z", ENOENT},
  };
  // The cases share one layer, so they also run into each other if a refused rename changes
  // something. The table covers a full target, both mismatches of file and folder, a folder moved
  // into itself, and a missing source or parent.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    EXPECT_EQ(FileErrno(l->Rename(c.from, c.to)), c.errnum);
  }
  // A file replaces a file; a folder replaces an empty folder.
  ASSERT_FALSE(l->Rename("/full/a", "/f"));
  EXPECT_EQ(read("/f"), "a");
  ASSERT_FALSE(l->Rename("/d/sub", "/empty"));
  EXPECT_EQ(read("/empty/y"), "base y");
}

TEST_F(ChangeTest, CopyUpTruncateAndChmod) {
  auto fd = l->OpenWrite(Context::Background(), "/f");
  ASSERT_TRUE(fd) << fd.error().Text();
  ASSERT_EQ(::pwrite(fd->get(), "BASE", 4, 0), 4);
  // Four bytes written at offset 0 into the copy of "base x" leave the last two as they were. This
  // shows that the whole content was copied before the descriptor was handed out.
  EXPECT_EQ(read("/f"), "BASE x");
  ASSERT_FALSE(l->Truncate(Context::Background(), "/d/x", 4));
  EXPECT_EQ(read("/d/x"), "base");
  ASSERT_FALSE(l->Chmod("/d/sub/y", 0755));
  EXPECT_EQ(l->Stat("/d/sub/y")->mode, 0100755u);
  // y changed only its execute bit and so has no local content; the other two were copied up.
  EXPECT_EQ(editList(), (std::vector<std::string>{"upsert /d/sub/y", "upsert /d/x local", "upsert /f local"}));
  ASSERT_FALSE(l->Chmod("/d/sub/y", 0644));
  ASSERT_FALSE(l->Chmod("/l", 0600)) << "links keep their mode";
  // With the old mode back, y equals the base again and its edit disappears. The chmod of the link
  // left nothing either.
  EXPECT_EQ(editList(), (std::vector<std::string>{"upsert /d/x local", "upsert /f local"}));
  EXPECT_EQ(FileErrno(l->OpenWrite(Context::Background(), "/d").error()), EISDIR);
  EXPECT_EQ(FileErrno(l->CreateFile("/f", 0644, true).error()), EEXIST);
  // Without `exclusive` the existing file is emptied.
  auto fresh = l->CreateFile("/f", 0600, false);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(read("/f"), "");
}

// A copy-up checks what it copied against the content hash: bytes damaged
// in place never become the file's edit, and the damaged content is
// dropped (an opener that can fetch takes it as missing).
TEST_F(ChangeTest, CopyUpRefusesDamagedContent) {
  content->Damage(hx, "EVIL x");
  struct Case {
    const char* name;
    std::function<Err()> change;
  } cases[] = {
      {"open to write", [&] { auto fd = l->OpenWrite(Context::Background(), "/f"); return fd ? Err() : fd.error(); }},
      {"truncate", [&] { return l->Truncate(Context::Background(), "/d/x", 4); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Damaged anew for each case, because a refused copy-up reports the content and has it
    // dropped.
    content->Damage(hx, "EVIL x");
    Err e = c.change();
    ASSERT_TRUE(e);
    EXPECT_TRUE(IsNotExist(e)) << e.Text();
    EXPECT_NE(e.Text().find("is damaged"), std::string::npos) << e.Text();
    EXPECT_EQ(content->damaged.back(), hx);
    // The refused change left no entry behind, so the file does not count as edited.
    EXPECT_EQ(editList(), std::vector<std::string>{});
  }
  // Emptied, nothing of the content is kept or read.
  content->Damage(hx, "EVIL x");
  // Succeeds although hx is damaged again, since a cut to empty needs none of its bytes.
  ASSERT_FALSE(l->Truncate(Context::Background(), "/d/x", 0));
  EXPECT_EQ(read("/d/x"), "");
  // The right bytes back: the copy-up goes through.
  content->Damage(hx, "base x");
  ASSERT_FALSE(l->Truncate(Context::Background(), "/f", 4));
  EXPECT_EQ(read("/f"), "base");
}

TEST_F(ChangeTest, RestorePathsAndAll) {
  ASSERT_FALSE(l->WriteFile("/f", "changed", 0644));
  ASSERT_FALSE(l->Unlink("/d/x"));
  ASSERT_FALSE(l->Unlink("/d/sub/y"));
  // The whole of /d is hidden from here on by its own deletion, not only file by file.
  ASSERT_FALSE(l->Rmdir("/d/sub"));
  ASSERT_FALSE(l->Rmdir("/d"));
  // Restoring one file under a deleted folder brings back only that file.
  auto n = l->Restore("/d/sub/y");
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 1) << "the folder's deletion was replaced";
  EXPECT_EQ(read("/d/sub/y"), "base y");
  EXPECT_EQ(FileErrno(l->Stat("/d/x").error()), ENOENT);
  // Bringing y back must open /d and /d/sub again without showing x, so the deletion of x has to
  // outlive the folder's.
  EXPECT_EQ(editList(), (std::vector<std::string>{"delete /d/x", "upsert /f local"}));
  reopen();
  EXPECT_EQ(editList(), (std::vector<std::string>{"delete /d/x", "upsert /f local"}));
  EXPECT_EQ(l->Restore("/f").value_or(-1), 1);
  EXPECT_EQ(read("/f"), "base x");
  auto all = l->RestoreAll();
  ASSERT_TRUE(all);
  EXPECT_GT(*all, 0);
  EXPECT_EQ(editList(), std::vector<std::string>{});
  // The journal is back to the single record a new layer starts with.
  EXPECT_EQ(l->Records(), 1u);
  EXPECT_EQ(localFiles(), 0u);
  EXPECT_EQ(read("/d/x"), "base x");
}

// Files a restore is told to keep (no edit of the user's: ignored ones)
// stay with their contents and the folders holding them, through the
// journal too; one below where the base has a file refuses the restore.
TEST_F(ChangeTest, RestoreKeepsWhatItIsToldTo) {
  const std::set<std::string> keep = {"/d/new/keep.log", "/d/sub/keep2.log"};
  // The same steps with the root and with /d as the path to restore; the outcome has to be the
  // same.
  for (const auto& paths : {std::vector<std::string>{"/"}, std::vector<std::string>{"/d"}}) {
    SCOPED_TRACE(paths.front());
    // Clears the previous round, kept files included, since no keep set is passed here.
    ASSERT_TRUE(l->RestoreAll());
    ASSERT_FALSE(l->Unlink("/d/x"));
    ASSERT_FALSE(l->Mkdir("/d/new", 0755));
    ASSERT_FALSE(l->WriteFile("/d/new/keep.log", "log", 0644));
    ASSERT_FALSE(l->WriteFile("/d/sub/keep2.log", "log2", 0644));
    auto n = l->RestorePaths(paths, {}, nullptr, keep);
    ASSERT_TRUE(n) << n.error().Text();
    // Only /d/x was restored; the two kept files are not counted.
    EXPECT_EQ(*n, 1);
    // Checked in memory first and then as read back from the journal.
    for (bool reopened : {false, true}) {
      if (reopened) reopen();
      EXPECT_EQ(read("/d/x"), "base x");
      EXPECT_EQ(read("/d/new/keep.log"), "log");
      EXPECT_EQ(read("/d/sub/keep2.log"), "log2");
      EXPECT_EQ(editList(), (std::vector<std::string>{"upsert /d/new/keep.log local", "upsert /d/sub/keep2.log local"}));
    }
    EXPECT_EQ(localFiles(), 2u);
  }
  ASSERT_FALSE(l->Unlink("/f"));
  ASSERT_FALSE(l->Mkdir("/f", 0755));
  ASSERT_FALSE(l->WriteFile("/f/in.log", "in", 0644));
  auto before = editList();
  // Keeping /f/in.log needs /f as a folder, while restoring needs it as the base's file. Both
  // cannot be had, so the call fails with EEXIST, and the checks below show that it changed
  // nothing.
  auto refused = l->RestorePaths({"/"}, {}, nullptr, {"/f/in.log"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(FileErrno(refused.error()), EEXIST) << refused.error().Text();
  EXPECT_EQ(editList(), before);
  EXPECT_EQ(read("/f/in.log"), "in");
}

TEST_F(ChangeTest, PathsTheJournalCannotKeepAreRefused) {
  // In order: a newline, a control character, bytes that are not UTF-8, the name .tw at the top
  // and further down, the root, a relative path, and one with a parent step.
  for (const char* bad : {"/a\nb", "/a\x7f", "/bad\xff", "/.tw/x", "/x/.tw", "/", "rel", "/a/../b"}) {
    SCOPED_TRACE(bad);
    Err e = l->WriteFile(bad, "x", 0644);
    ASSERT_TRUE(e);
    EXPECT_TRUE(IsInvalid(e)) << e.Text();
  }
  // The path is checked before a local content is created, so a refusal leaves neither a record
  // nor a file.
  EXPECT_EQ(l->Records(), 1u);
  EXPECT_EQ(localFiles(), 0u);
}

// A server answers a change before it removes the local contents the
// change left unnamed; Close removes what is left, and contents left by a
// crash go at the next open.
TEST_F(ChangeTest, DeferredRemovalsComeAfterTheChange) {
  Options deferred;
  deferred.DeferRemovals = true;
  reopen(deferred);
  ASSERT_FALSE(l->WriteFile("/n1", "one", 0644));
  ASSERT_FALSE(l->WriteFile("/n2", "two", 0644));
  ASSERT_FALSE(l->WriteFile("/f", "mine", 0644));
  ASSERT_EQ(localFiles(), 3u);
  ASSERT_FALSE(l->Unlink("/n1"));
  ASSERT_FALSE(l->WriteFile("/f", "mine again", 0644));
  // The contents are those of /n1 and the first /f, both unnamed now, and those of /n2 and the
  // second /f.
  EXPECT_EQ(localFiles(), 4u) << "nothing removed yet";
  EXPECT_EQ(FileErrno(l->Stat("/n1").error()), ENOENT);
  EXPECT_EQ(read("/f"), "mine again");
  l->RemoveUnnamed();
  EXPECT_EQ(localFiles(), 2u);
  // With nothing waiting this call does nothing. The content of /n2 is unnamed only afterwards and
  // so is left for the close.
  l->RemoveUnnamed();
  ASSERT_FALSE(l->Unlink("/n2"));
  EXPECT_EQ(localFiles(), 2u);
  l.reset();
  EXPECT_EQ(localFiles(), 1u) << "Close removes the rest";

  // The child ends with _exit, which runs no destructors: its layer is never closed, and the first
  // content of /c stays behind unnamed. The exit status is the only way its result gets back to
  // this test.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A server killed between a change and its removals.
    auto r = lazyfs::Open(tmp / "local", manifest, content, deferred);
    bool ok = r && !(*r)->WriteFile("/c", "crash", 0644) && !(*r)->WriteFile("/c", "crash again", 0644);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The content of /f and both contents of /c; the next open removes the one that no entry names.
  EXPECT_EQ(localFiles(), 3u);
  reopen();
  EXPECT_EQ(localFiles(), 2u);
  EXPECT_EQ(read("/c"), "crash again");
  EXPECT_EQ(read("/f"), "mine again");
}

TEST_F(ChangeTest, JournalCompactsWhileServing) {
  // Starts with 0755 on a file at 0644 and alternates, so every call really changes something and
  // is recorded. The last one, i = 1099, sets 0644.
  for (int i = 0; i < 1100; ++i) ASSERT_FALSE(l->Chmod("/f", i % 2 ? 0644 : 0755));
  // 1100 changes would leave over 1100 records if the journal were not rewritten in between.
  EXPECT_LT(l->Records(), 200u);
  reopen();
  EXPECT_EQ(l->Stat("/f")->mode, 0100644u);
}

// The mode a user sets is what the path shows, kept without copying a
// thing; only the execute bit reaches the edits.
TEST_F(ChangeTest, ModesTheUserSetsAreShownAndOnlyTheExecuteBitIsAnEdit) {
  struct Case {
    const char* name;
    std::function<Err()> change;
    const char* path;
    uint32_t perm;  // shown, 0 for the kind's default
    uint32_t mode;  // for the service
  } cases[] = {
      {"private", [&] { return l->Chmod("/f", 0600); }, "/f", 0100600, 0100644},
      {"none at all", [&] { return l->Chmod("/d/sub/y", 0); }, "/d/sub/y", 0100000, 0100644},
      {"set-user-id", [&] { return l->Chmod("/d/x", 04755); }, "/d/x", 0104755, 0100755},
      {"back to the default", [&] { return l->Chmod("/d/x", 0755); }, "/d/x", 0, 0100755},
      {"created private", [&] { return l->CreateFile("/new", 0600, true).error(); }, "/new", 0100600, 0100644},
      {"folder", [&] { return l->Mkdir("/n", 0700); }, "/n", 040700, kModeDir},
      {"base folder", [&] { return l->Chmod("/d", 0750); }, "/d", 040750, kModeDir},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.change());
    // The first pass sees the state in memory, the second what the journal gave back.
    for (int pass = 0; pass < 2; ++pass) {
      auto m = l->Stat(c.path);
      ASSERT_TRUE(m) << m.error().Text();
      EXPECT_EQ(m->perm, c.perm);
      EXPECT_EQ(m->mode, c.mode);
      reopen();
    }
  }
  EXPECT_EQ(localFiles(), 1u) << "only the created file has a local content";
  // /f with 0600 and /d/sub/y with 0 still have the base's normalized mode 0100644, so they are no
  // edits. /d/x gained the execute bit.
  EXPECT_EQ(editList(), (std::vector<std::string>{"upsert /d/x", "upsert /new local"}));
  // A private file stays private when it is moved, truncated by a new
  // content or copied for writing.
  ASSERT_FALSE(l->Rename("/f", "/g"));
  EXPECT_EQ(l->Stat("/g")->perm, 0100600u);
  // The 0644 given here is ignored, because emptying an existing file keeps its mode.
  ASSERT_TRUE(l->CreateFile("/g", 0644, false));
  EXPECT_EQ(l->Stat("/g")->perm, 0100600u);
  ASSERT_TRUE(l->OpenWrite(Context::Background(), "/d/sub/y"));
  EXPECT_EQ(l->Stat("/d/sub/y")->perm, 0100000u);
}

// Times set on a file of the base are kept on its entry (nothing copied,
// no edit); a local content keeps them itself.
TEST_F(ChangeTest, TimesAreKeptWithoutCopying) {
  // t1 has digits down to the nanosecond, so a time rounded on its way through the journal or the
  // file system would fail the comparison.
  const int64_t t1 = 981173106123456789, t2 = 981173107000000000;
  ASSERT_FALSE(l->SetTimes("/f", t1, t2));
  ASSERT_FALSE(l->SetTimes("/d", std::nullopt, t2));
  ASSERT_FALSE(l->WriteFile("/n", "new", 0644));
  // The two times are swapped against /f, so a mix-up of access and modification time shows.
  ASSERT_FALSE(l->SetTimes("/n", t2, t1));
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(l->Stat("/f")->accessTimeNs, t1);
    EXPECT_EQ(l->Stat("/f")->modTimeNs, t2);
    EXPECT_EQ(l->Stat("/d")->modTimeNs, t2);
    EXPECT_EQ(l->Stat("/n")->accessTimeNs, t2);
    EXPECT_EQ(l->Stat("/n")->modTimeNs, t1);
    reopen();
  }
  // Only the atime: the mtime set before stays.
  ASSERT_FALSE(l->SetTimes("/f", t2, std::nullopt));
  EXPECT_EQ(l->Stat("/f")->modTimeNs, t2);
  EXPECT_EQ(read("/f"), "base x");
  EXPECT_EQ(localFiles(), 1u) << "/n only";
  EXPECT_EQ(editList(), (std::vector<std::string>{"upsert /n local"}));
  // The times sit on the entry, so the rename has to carry them over to the new path.
  ASSERT_FALSE(l->Rename("/f", "/moved"));
  EXPECT_EQ(l->Stat("/moved")->modTimeNs, t2);
}

TEST_F(ChangeTest, NamesLongerThanAFolderTakesAreRefused) {
  // 255 bytes is the longest name that is taken. One more is refused, and so is a single name of
  // 4000.
  const std::string longest(255, 'n');
  ASSERT_FALSE(l->WriteFile("/d/" + longest, "x", 0644));
  for (const std::string& p : {"/d/" + longest + "n", "/" + std::string(4000, 'n')}) {
    EXPECT_EQ(FileErrno(l->WriteFile(p, "x", 0644)), ENAMETOOLONG);
    EXPECT_EQ(FileErrno(l->Mkdir(p)), ENAMETOOLONG);
    // A rename has to check its target in the same way as the calls that create a path.
    EXPECT_EQ(FileErrno(l->Rename("/f", p)), ENAMETOOLONG);
  }
  EXPECT_EQ(editList(), (std::vector<std::string>{"upsert /d/" + longest + " local"}));
}

// A folder's count of folders follows every change, without listing it.
TEST_F(ChangeTest, FoldersCountTheirFolders) {
  // The direct subfolders of the root and of /d; files and links do not count.
  auto counts = [&] { return std::vector<size_t>{l->SubdirCount("/"), l->SubdirCount("/d")}; };
  EXPECT_EQ(counts(), (std::vector<size_t>{2, 1}));  // d and empty; sub
  ASSERT_FALSE(l->Mkdir("/n"));
  ASSERT_FALSE(l->Rmdir("/empty"));
  ASSERT_FALSE(l->Unlink("/d/sub/y"));
  ASSERT_FALSE(l->Rmdir("/d/sub"));
  // /n came and /empty went, so the root still has two; /d lost its only one.
  EXPECT_EQ(counts(), (std::vector<size_t>{2, 0}));
  ASSERT_FALSE(l->Mkdir("/d/sub"));
  ASSERT_FALSE(l->Rename("/n", "/d/m"));
  // /n left the root for /d, which now holds sub and m.
  EXPECT_EQ(counts(), (std::vector<size_t>{1, 2}));
  ASSERT_FALSE(l->Unlink("/f"));
  ASSERT_FALSE(l->Mkdir("/f"));
  reopen();
  // /f changed from a file to a folder, which adds one to the root, and the counts are built again
  // from the journal.
  EXPECT_EQ(counts(), (std::vector<size_t>{2, 2}));
  ASSERT_TRUE(l->RestoreAll());
  EXPECT_EQ(counts(), (std::vector<size_t>{2, 1}));
}

// A restored file looks newly written (a build that compares times sees
// it changed), and a folder a process works in stays.
TEST_F(ChangeTest, RestoredFilesLookNewAndWorkingFoldersStay) {
  // A lower bound for the time a restored file must show; the files of this base have the time 0.
  const int64_t before =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_FALSE(l->WriteFile("/f", "changed", 0644));
  ASSERT_FALSE(l->Unlink("/d/sub/y"));
  ASSERT_FALSE(l->Rmdir("/d/sub"));
  ASSERT_FALSE(l->Mkdir("/new"));
  ASSERT_FALSE(l->Mkdir("/new/sub"));
  ASSERT_FALSE(l->WriteFile("/new/sub/z", "z", 0644));
  ASSERT_FALSE(l->Mkdir("/gone"));

  ASSERT_EQ(l->Restore("/f").value_or(-1), 1);
  EXPECT_GE(l->Stat("/f")->modTimeNs, before);
  // The second argument names folders in use, which a restore must not remove.
  ASSERT_TRUE(l->Restore("/d", {"/new/sub"}));
  EXPECT_GE(l->Stat("/d/sub/y")->modTimeNs, before) << "shown again under a folder that was deleted";
  EXPECT_EQ(l->Stat("/d/x")->modTimeNs, 0) << "never changed";
  // /new itself is the path restored, yet it has to stay as the parent of the folder in use. The
  // file z in that folder is still removed.
  ASSERT_TRUE(l->Restore("/new", {"/new/sub"}));
  EXPECT_EQ(l->Stat("/new/sub")->kind, Kind::Directory);
  EXPECT_EQ(FileErrno(l->Stat("/new/sub/z").error()), ENOENT);

  ASSERT_FALSE(l->Unlink("/d/x"));
  ASSERT_TRUE(l->RestoreAll({"/new/sub"}));
  EXPECT_GE(l->Stat("/d/x")->modTimeNs, before);
  EXPECT_EQ(l->Stat("/new/sub")->kind, Kind::Directory);
  EXPECT_EQ(FileErrno(l->Stat("/gone").error()), ENOENT);
  // The folder that stays is no edit, and no content is left for it.
  EXPECT_EQ(editList(), std::vector<std::string>{});
  EXPECT_EQ(localFiles(), 0u);
  reopen();
  // Both the new time of the restored file and the folder in use have to come back from the
  // journal.
  EXPECT_GE(l->Stat("/d/x")->modTimeNs, before);
  EXPECT_EQ(l->Stat("/new/sub")->kind, Kind::Directory);
}

}  // namespace
}  // namespace tw::lazyfs
