// The sync plan's table, the merge strategies per conflict class, the two
// conflict-marker formats byte for byte, marker detection and the restack
// materialisation, over a temporary workspace and object cache (no server:
// every side the tests read is in the cache or on disk).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "store/content_hash.h"
#include "store/test_tmpdir.h"
#include "workspace/init_cmd.h"
#include "workspace/sync_plan.h"

namespace tw::workspace {
namespace {

namespace fs = std::filesystem;

// Sets up small workspaces with known sides and compares plans, merges and marker files with exact
// expected values. Base and Remote record a file in a map and put its bytes into the cache, while
// Local and LocalLink write to disk; Plan compares those maps, and Sides hands the same maps to
// the merge and marker code. Sides sets no repository client, so a test has to provide each side
// it reads. The marker detection and command order tests need no fixture.
std::string hashOf(const std::string& data) { return store::RawContentHash(data); }

// Hash and size are taken from the data, so two sides given equal data and modes compare as the
// same file. The path must start with its slash, which substr drops for the relative path.
BaseSnapshotFile file(const std::string& path, const std::string& data, uint32_t mode = 0100644) {
  return BaseSnapshotFile{path, path.substr(1), hashOf(data), mode, static_cast<int64_t>(data.size())};
}

// Success and an error without a code both give an empty string, so comparing with a code also
// proves that the call failed.
std::string codeOf(const Err& e) {
  auto c = AsError(e);
  return c ? c->Code : "";
}

// A file that cannot be opened reads as empty text, so a check against non-empty text also proves
// that the file exists.
std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A workspace root and a cache; the base and remote sides go into the cache,
// the local side onto disk.
class SyncFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() + "/ws";
    fs::create_directories(root_ + "/.tw");
    auto c = store::ObjectCache::New(tmp_.path() + "/cache");
    ASSERT_TRUE(c.ok());
    // The cache comes from a factory that can fail, so it is an optional filled here, after the
    // check.
    cache_.emplace(std::move(*c));
    ws_.Account = "acct";
    ws_.Slice = "p";
    // Paths outside /acct/p are outside the slice; the restack test uses /other/x for that.
    ws_.IncludedPaths = std::vector<std::string>{"/acct/p"};
  }

  // A failed ASSERT_TRUE in a helper returns from the helper only; the test that called it runs
  // on, marked as failed.
  void Base(const std::string& path, const std::string& data, uint32_t mode = 0100644) {
    base_[path] = file(path, data, mode);
    ASSERT_TRUE(cache_->PutBytes(data).ok());
  }
  void Remote(const std::string& path, const std::string& data, uint32_t mode = 0100644) {
    remote_[path] = file(path, data, mode);
    ASSERT_TRUE(cache_->PutBytes(data).ok());
  }
  // Records the mode as given but reduces it on disk to 0755 or 0644, by whether any execute bit
  // is set.
  void Local(const std::string& path, const std::string& data, uint32_t mode = 0100644) {
    std::string abs = root_ + path;
    fs::create_directories(fs::path(abs).parent_path());
    // The temporary stream is closed at the end of this statement, so the bytes are written out
    // before anything reads the file.
    std::ofstream(abs, std::ios::binary | std::ios::trunc) << data;
    ::chmod(abs.c_str(), (mode & 0111) ? 0755 : 0644);
    BaseSnapshotFile f = file(path, data, mode);
    working_[path] = workingFile{f.Path, f.RelPath, f.ContentHash, f.Mode, f.Size, abs};
  }
  // The content of a link is its target text, which is what gets hashed; the target itself need
  // not exist.
  void LocalLink(const std::string& path, const std::string& target) {
    std::string abs = root_ + path;
    fs::create_directories(fs::path(abs).parent_path());
    ASSERT_EQ(::symlink(target.c_str(), abs.c_str()), 0);
    BaseSnapshotFile f = file(path, target, 0120000);
    working_[path] = workingFile{f.Path, f.RelPath, f.ContentHash, f.Mode, f.Size, abs};
  }

  // The pointers refer to the fixture's own members, so files added after this call are seen
  // through it too. The commit names match those in Plan.
  syncSides Sides() {
    syncSides s;
    s.ctx = Context::Background();
    s.cache = &*cache_;
    s.root = root_;
    s.ws = ws_;
    s.oldBase = "old";
    s.newBase = "new";
    s.base = &base_;
    s.working = &working_;
    s.remote = &remote_;
    return s;
  }
  workspaceSyncPlan Plan() { return buildWorkspaceSyncPlan("old", "new", base_, working_, remote_); }

  store::testing::TempDir tmp_;
  std::string root_;
  std::optional<store::ObjectCache> cache_;
  Config ws_;
  FileMap base_, remote_;
  WorkingFiles working_;
};

using SyncPlanTest = SyncFixture;

// Every combination of base, local and remote, one path each.
TEST_F(SyncPlanTest, TheOutcomeOfEveryCombination) {
  // The words of an outcome must stand in the order in which the check below gathers them:
  // updated, upsert, delete, conflict, local.
  struct row {
    std::string name;
    const char* base;  // nullptr: absent
    const char* local;
    const char* remote;
    std::string outcome;  // lists the path lands in, or a conflict class
  };
  // The names sort so that a4 is the first conflict and c1 the last, which the record checks at
  // the end rely on. In b1 both sides deleted the file, so it is updated with no delete left to
  // do.
  std::vector<row> rows = {
      {"a1", nullptr, nullptr, "r", "updated upsert"},
      {"a2", nullptr, "l", nullptr, "local"},
      {"a3", nullptr, "same", "same", "updated"},
      {"a4", nullptr, "l", "r", "conflict add/add"},
      {"b1", "b", nullptr, nullptr, "updated"},
      {"b2", "b", nullptr, "b", "local"},
      {"b3", "b", nullptr, "r", "conflict delete/modify-local"},
      {"b4", "b", "b", nullptr, "updated delete"},
      {"b5", "b", "l", nullptr, "conflict modify/delete-remote"},
      {"b6", "b", "b", "b", ""},
      {"b7", "b", "b", "r", "updated upsert"},
      {"b8", "b", "l", "b", "local"},
      {"b9", "b", "same", "same", "updated"},
      {"c1", "b", "l", "r", "conflict content"},
  };
  for (const auto& r : rows) {
    std::string p = "/acct/p/" + r.name;
    if (r.base) {
      Base(p, r.base);
    }
    if (r.local) {
      Local(p, r.local);
    }
    if (r.remote) {
      Remote(p, r.remote);
    }
  }
  workspaceSyncPlan plan = Plan();
  auto has = [](const std::vector<std::string>& l, const std::string& p) {
    return std::find(l.begin(), l.end(), p) != l.end();
  };
  for (const auto& r : rows) {
    std::string p = "/acct/p/" + r.name;
    std::vector<std::string> got;
    if (has(plan.UpdatedPaths, p)) got.push_back("updated");
    for (const auto& u : plan.RemoteUpserts) {
      if (u.Path == p) got.push_back("upsert");
    }
    if (has(plan.RemoteDeletes, p)) got.push_back("delete");
    for (const auto& c : plan.Conflicts) {
      if (c.Path == p) got.push_back("conflict " + c.ConflictClass);
    }
    // Every conflicting path is a local path too.
    if (has(plan.LocalPaths, p) && r.outcome.rfind("conflict", 0) != 0) got.push_back("local");
    if (r.outcome.rfind("conflict", 0) == 0) {
      // The local entry of a conflict is checked here by itself, to keep the outcome strings
      // short.
      EXPECT_TRUE(has(plan.LocalPaths, p)) << r.name;
    }
    std::string joined;
    // No space goes before the first word, so a path on no list, such as b6, joins to the empty
    // string.
    for (const auto& g : got) joined += (joined.empty() ? "" : " ") + g;
    EXPECT_EQ(joined, r.outcome) << r.name;
  }
  EXPECT_TRUE(plan.MergedFiles.empty());
  // This holds without any sort call, because the plan walks an ordered set of paths.
  EXPECT_TRUE(std::is_sorted(plan.UpdatedPaths.begin(), plan.UpdatedPaths.end()));

  // The conflict record: fingerprints and hashes of the three sides.
  const Conflict& c = plan.Conflicts.back();
  EXPECT_EQ(c.Path, "/acct/p/c1");
  EXPECT_EQ(c.OldBaseCommitID, "old");
  EXPECT_EQ(c.NewBaseCommitID, "new");
  EXPECT_EQ(c.BaseFingerprint, hashOf("b") + ":100644");
  EXPECT_EQ(c.LocalContentHash, hashOf("l"));
  EXPECT_EQ(c.RemoteContentHash, hashOf("r"));
  // The first conflict is a4, which has no base side.
  EXPECT_EQ(plan.Conflicts.front().BaseFingerprint, "missing");
}

// The first path differs only in 0 against 0100644 and must land on no list. The second has equal
// bytes on all sides, yet its remote execute bit alone makes it an upsert.
TEST_F(SyncPlanTest, ModesCountWithZeroAsARegularFile) {
  Base("/acct/p/zero", "x", 0);
  Local("/acct/p/zero", "x", 0100644);
  Remote("/acct/p/zero", "x", 0100644);
  Base("/acct/p/exec", "x");
  Local("/acct/p/exec", "x");
  Remote("/acct/p/exec", "x", 0100755);
  workspaceSyncPlan plan = Plan();
  EXPECT_EQ(plan.UpdatedPaths, std::vector<std::string>{"/acct/p/exec"});
  ASSERT_EQ(plan.RemoteUpserts.size(), 1u);
  EXPECT_EQ(plan.RemoteUpserts[0].Mode, 0100755u);
  EXPECT_TRUE(plan.LocalPaths.empty());
}

TEST_F(SyncPlanTest, NormalizingTheStrategy) {
  EXPECT_EQ(*normalizeWorkspaceSyncMergeStrategy(""), "line");
  EXPECT_EQ(*normalizeWorkspaceSyncMergeStrategy("  THEIRS "), "theirs");
  EXPECT_EQ(*normalizeWorkspaceSyncMergeStrategy("manual"), "manual");
  auto bad = normalizeWorkspaceSyncMergeStrategy(" Union ");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(codeOf(bad.error()), "invalid_args");
  // The message quotes the text after trimming and lower-casing, so " Union " appears as union.
  EXPECT_EQ(AsError(bad.error())->Message, "invalid sync merge strategy union");
}

// One conflict of each class under each strategy.
TEST_F(SyncPlanTest, StrategiesPerConflictClass) {
  auto setUp = [&] {
    base_.clear();
    working_.clear();
    remote_.clear();
    fs::remove_all(root_ + "/acct");
    Base("/acct/p/content", "1\n2\n3\n4\n5\n");
    Local("/acct/p/content", "1\nL\n3\n4\n5\n");
    Remote("/acct/p/content", "1\n2\n3\nR\n5\n");
    Local("/acct/p/addadd", "local\n");
    Remote("/acct/p/addadd", "remote\n");
    Base("/acct/p/delmod", "b\n");
    Remote("/acct/p/delmod", "r\n");
    Base("/acct/p/moddel", "b\n");
    Local("/acct/p/moddel", "l\n");
  };
  struct want {
    std::vector<std::string> conflicts, updated, local, merged, upserts, deletes;
  };
  // The six lists follow the field order of want. Under "theirs" moddel is the one delete, as it
  // has no remote side; under "line" the merged path is still a local one; "ours" differs from
  // "manual" only in that no conflict is left.
  std::map<std::string, want> cases = {
      {"line",
       {{"/acct/p/addadd", "/acct/p/delmod", "/acct/p/moddel"},
        {},
        {"/acct/p/addadd", "/acct/p/content", "/acct/p/delmod", "/acct/p/moddel"},
        {"/acct/p/content"},
        {},
        {}}},
      {"theirs",
       {{},
        {"/acct/p/addadd", "/acct/p/content", "/acct/p/delmod", "/acct/p/moddel"},
        {},
        {},
        {"/acct/p/addadd", "/acct/p/content", "/acct/p/delmod"},
        {"/acct/p/moddel"}}},
      {"ours", {{}, {}, {"/acct/p/addadd", "/acct/p/content", "/acct/p/delmod", "/acct/p/moddel"}, {}, {}, {}}},
      {"manual",
       {{"/acct/p/addadd", "/acct/p/content", "/acct/p/delmod", "/acct/p/moddel"},
        {},
        {"/acct/p/addadd", "/acct/p/content", "/acct/p/delmod", "/acct/p/moddel"},
        {},
        {},
        {}}},
  };
  for (const auto& [strategy, w] : cases) {
    setUp();
    workspaceSyncPlan plan = Plan();
    ASSERT_EQ(plan.Conflicts.size(), 4u);
    // An Err converts to true when it holds an error, so ASSERT_FALSE means that the call
    // succeeded.
    ASSERT_FALSE(applyWorkspaceSyncMergeStrategy(Sides(), strategy, plan)) << strategy;
    EXPECT_EQ(workspaceConflictPaths(plan.Conflicts), w.conflicts) << strategy;
    EXPECT_EQ(plan.UpdatedPaths, w.updated) << strategy;
    EXPECT_EQ(plan.LocalPaths, w.local) << strategy;
    EXPECT_EQ(plan.MergedPaths, w.merged) << strategy;
    std::vector<std::string> upserts;
    for (const auto& u : plan.RemoteUpserts) upserts.push_back(u.Path);
    EXPECT_EQ(upserts, w.upserts) << strategy;
    EXPECT_EQ(plan.RemoteDeletes, w.deletes) << strategy;
    if (strategy == "line") {
      ASSERT_EQ(plan.MergedFiles.size(), 1u);
      EXPECT_EQ(plan.MergedFiles[0].Data, "1\nL\n3\nR\n5\n");
      EXPECT_EQ(plan.MergedFiles[0].Mode, 0100644u);
    }
  }
}

// Each path varies one condition of the line merge, while the line edits themselves never collide:
// the local side changes the first line and the remote side the last.
TEST_F(SyncPlanTest, LineMergeNeedsTextSidesAndModesThatMerge) {
  Base("/acct/p/bin", "1\n2\n3\n");
  Local("/acct/p/bin", "L\n2\n3\n");
  // The explicit length keeps the zero byte and what follows it; built from the literal alone, the
  // string would end after the second newline.
  Remote("/acct/p/bin", std::string("1\n2\n\0R\n", 7));
  // The local execute bit merges with the remote edit, as in Git.
  Base("/acct/p/mode", "1\n2\n3\n");
  Local("/acct/p/mode", "L\n2\n3\n", 0100755);
  Remote("/acct/p/mode", "1\n2\nR\n");
  Base("/acct/p/exec", "1\n2\n3\n", 0100755);
  Local("/acct/p/exec", "L\n2\n3\n", 0100755);
  Remote("/acct/p/exec", "1\n2\nR\n", 0100755);
  // A file that became a link does not merge with an edit.
  Base("/acct/p/link", "1\n2\n3\n");
  Local("/acct/p/link", "L\n2\n3\n");
  Remote("/acct/p/link", "1\n2\nR\n", 0120000);
  // Text that is not UTF-8 merges as lines of bytes.
  Base("/acct/p/latin", "caf\xe9\nb\nc\n");
  Local("/acct/p/latin", "CAF\xc9\nb\nc\n");
  // The bytes differ from UTF-8 on purpose, and 0x5c is a backslash that has to come through
  // unchanged.
  Remote("/acct/p/latin", "caf\xe9\nb\nC\x83\x5c\n");
  workspaceSyncPlan plan = Plan();
  ASSERT_FALSE(applyWorkspaceSyncMergeStrategy(Sides(), "line", plan));
  // The zero byte rules out bin, and the remote link mode rules out link.
  EXPECT_EQ(workspaceConflictPaths(plan.Conflicts), (std::vector<std::string>{"/acct/p/bin", "/acct/p/link"}));
  ASSERT_EQ(plan.MergedFiles.size(), 3u);
  // Merged files follow the order of the conflicts, which is path order, so the indexes are fixed.
  EXPECT_EQ(plan.MergedFiles[0].Path, "/acct/p/exec");
  EXPECT_EQ(plan.MergedFiles[0].Mode, 0100755u);
  EXPECT_EQ(plan.MergedFiles[0].Data, "L\n2\nR\n");
  EXPECT_EQ(plan.MergedFiles[1].Path, "/acct/p/latin");
  EXPECT_EQ(plan.MergedFiles[1].Data, "CAF\xc9\nb\nC\x83\x5c\n");
  EXPECT_EQ(plan.MergedFiles[2].Path, "/acct/p/mode");
  // Only the local side changed the mode, so its execute bit is kept beside the remote edit.
  EXPECT_EQ(plan.MergedFiles[2].Mode, 0100755u);
  EXPECT_EQ(plan.MergedFiles[2].Data, "L\n2\nR\n");
}

// A merge.yaml of the new base decides what the line merge left.
TEST_F(SyncPlanTest, FolderMergeRulesOfTheNewBase) {
  // The rule file exists on the remote side alone, which is enough because rules are read at the
  // new base.
  Remote("/acct/p/.tarnwick/merge.yaml", "version: 1\nrules:\n  - paths: ['*.lock']\n    merge: newest\n");
  Base("/acct/p/x.lock", "1\n");
  // Both sides change the only line of each file, so neither conflict can be settled by the line
  // merge, and only the .lock file has a rule to fall back on.
  Local("/acct/p/x.lock", "L\n");
  Remote("/acct/p/x.lock", "R\n");
  Base("/acct/p/x.txt", "1\n");
  Local("/acct/p/x.txt", "L\n");
  Remote("/acct/p/x.txt", "R\n");
  workspaceSyncPlan plan = Plan();
  ASSERT_FALSE(applyWorkspaceSyncMergeStrategy(Sides(), "line", plan));
  EXPECT_EQ(workspaceConflictPaths(plan.Conflicts), std::vector<std::string>{"/acct/p/x.txt"});
  ASSERT_EQ(plan.RemoteUpserts.size(), 2u);  // merge.yaml itself, then the lock file
  // The upsert of merge.yaml dates from building the plan; the lock file is appended when its
  // conflict is settled.
  EXPECT_EQ(plan.RemoteUpserts[1].Path, "/acct/p/x.lock");
  // The settled path has also left the local list.
  EXPECT_EQ(plan.LocalPaths, std::vector<std::string>{"/acct/p/x.txt"});
}

using ConflictFileTest = SyncFixture;

// Covers a side without a final newline, an empty side, a missing base or remote side, a link and
// a binary side. A newline is added wherever a section's text lacks one, so that the next marker
// starts on its own line.
TEST_F(ConflictFileTest, SyncMarkerFilesByteForByte) {
  Base("/acct/p/content", "base\n");
  Local("/acct/p/content", "local no newline");
  Remote("/acct/p/content", "remote\n");
  Base("/acct/p/moddel", "b\n");
  // An empty file is still a present side: its section is a blank line, not the notice of a
  // deleted file.
  Local("/acct/p/moddel", "", 0100755);
  Local("/acct/p/addadd", "l\n");
  Remote("/acct/p/addadd", "r\n");
  Base("/acct/p/link", "b\n");
  LocalLink("/acct/p/link", "target.txt");
  Remote("/acct/p/link", "r\n");
  Base("/acct/p/bin", "b\n");
  Local("/acct/p/bin", "l\n");
  // Length 2 keeps the zero byte that makes this side binary.
  Remote("/acct/p/bin", std::string("r\0", 2));
  workspaceSyncPlan plan = Plan();
  ASSERT_EQ(plan.Conflicts.size(), 5u);
  // The binary conflict must succeed as well, although nothing is written for it.
  for (const auto& c : plan.Conflicts) ASSERT_FALSE(materializeWorkspaceConflict(Sides(), c)) << c.Path;

  EXPECT_EQ(readText(root_ + "/acct/p/content"),
            "<<<<<<< tarnwick local\nlocal no newline\n||||||| tarnwick base\nbase\n=======\nremote\n"
            ">>>>>>> tarnwick remote\n");
  EXPECT_EQ(readText(root_ + "/acct/p/moddel"),
            "<<<<<<< tarnwick local\n\n||||||| tarnwick base\nb\n=======\n(remote side deleted this file)\n"
            ">>>>>>> tarnwick remote\n");
  EXPECT_EQ(readText(root_ + "/acct/p/addadd"),
            "<<<<<<< tarnwick local\nl\n||||||| tarnwick base\n(base side deleted this file)\n=======\nr\n"
            ">>>>>>> tarnwick remote\n");
  // The link's target text is the local side; the markers land in a regular
  // file in place of the link.
  EXPECT_EQ(readText(root_ + "/acct/p/link"),
            "<<<<<<< tarnwick local\ntarget.txt\n||||||| tarnwick base\nb\n=======\nr\n>>>>>>> tarnwick remote\n");
  struct stat st;
  // lstat looks at the entry itself; stat would follow a link that was still there and hide that
  // it had not been replaced.
  ASSERT_EQ(::lstat((root_ + "/acct/p/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The local side was a link and had no permissions to pass on, so the file gets those of a
  // regular file.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The mode follows the local file.
  ASSERT_EQ(::lstat((root_ + "/acct/p/moddel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // A binary side: no file is written, the local file stays.
  EXPECT_EQ(readText(root_ + "/acct/p/bin"), "l\n");

  ConflictState cs;
  cs.Conflicts = plan.Conflicts;
  auto open = unresolvedWorkspaceConflictPaths(root_, ws_, cs);
  ASSERT_TRUE(open.ok()) << open.error().Text();
  // The binary conflict is in the state but not in this list, because its file holds no marker.
  EXPECT_EQ(*open, (std::vector<std::string>{"/acct/p/addadd", "/acct/p/content", "/acct/p/link", "/acct/p/moddel"}));
  fs::remove(root_ + "/acct/p/content");  // a deleted file counts as resolved
  open = unresolvedWorkspaceConflictPaths(root_, ws_, cs);
  ASSERT_TRUE(open.ok());
  // The files addadd, link and moddel still hold their markers.
  EXPECT_EQ(open->size(), 3u);
}

TEST_F(ConflictFileTest, DamagedCachedSidesAreDroppedNotWritten) {
  Base("/acct/p/f", "base\n");
  Local("/acct/p/f", "l\n");
  Remote("/acct/p/f", "r\n");
  // Damage the cached remote object.
  auto path = cache_->Path(hashOf("r\n"));
  ASSERT_TRUE(path.ok());
  ::chmod(path->c_str(), 0600);
  // Other bytes now lie under the name of the old hash, so the hash check on reading must fail.
  std::ofstream(*path, std::ios::binary | std::ios::trunc) << "x\n";
  workspaceSyncPlan plan = Plan();
  ASSERT_EQ(plan.Conflicts.size(), 1u);
  // The damaged copy is removed (a reader with a server fetches it again);
  // with none here, the command stops rather than write a side as deleted.
  Err e = materializeWorkspaceConflict(Sides(), plan.Conflicts[0]);
  ASSERT_TRUE(e);
  EXPECT_TRUE(store::IsDamagedObject(e)) << e.Text();
  // The local file is unchanged, which shows that the error came before anything was written.
  EXPECT_EQ(readText(root_ + "/acct/p/f"), "l\n");
  EXPECT_FALSE(fs::exists(*path));
}

// A marker counts anywhere in a line, but its label matters: a bare separator or a HEAD label is
// not enough, while an upstream label is.
TEST(ConflictMarkersTest, Detection) {
  struct {
    std::string content;
    bool want;
  } cases[] = {
      {"a\n<<<<<<< tarnwick local\n", true},
      {"x ||||||| tarnwick base y", true},
      {">>>>>>> tarnwick update remote", true},
      {"inline <<<<<<< changeset here", true},
      {">>>>>>> upstream\n", true},
      {"a\n=======\nb\n", false},
      {"<<<<<<< HEAD\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasWorkspaceConflictMarkers(c.content), c.want) << c.content;
}

// Each section without usable text gets a notice of its own: no hash given, content not found, or
// binary content. The last two name the hash.
TEST_F(ConflictFileTest, RestackFilesFromContentHashes) {
  ASSERT_TRUE(cache_->PutBytes("local text").ok());
  ASSERT_TRUE(cache_->PutBytes(std::string("\0bin", 4)).ok());
  Conflict a;
  a.Path = "/acct/p/a.txt";
  // A hash of blanks only is treated like an empty one, which gives the notice that the content
  // was not returned.
  a.BaseContentHash = "  ";
  a.LocalContentHash = hashOf("local text");
  // These bytes are never stored, and no blob client is passed, so the content cannot be found
  // anywhere.
  a.RemoteContentHash = hashOf("not anywhere");
  Conflict b;
  b.Path = "/acct/p/sub/b.txt";
  b.BaseContentHash = hashOf(std::string("\0bin", 4));
  b.LocalContentHash = hashOf("local text");
  b.RemoteContentHash = hashOf("local text");
  // With a null client and a null slice reference the cache is the only source. The folder sub
  // does not exist yet and has to be created along with the file.
  ASSERT_FALSE(materializeStackRestackConflicts(Context::Background(), nullptr, nullptr, &*cache_, root_, ws_, {a, b}));
  EXPECT_EQ(readText(root_ + "/acct/p/a.txt"),
            "<<<<<<< tarnwick update local\nlocal text\n||||||| tarnwick update base\n(base side content was not "
            "returned)\n=======\n(remote side content is unavailable: " +
                hashOf("not anywhere") + ")\n>>>>>>> tarnwick update remote\n");
  EXPECT_EQ(readText(root_ + "/acct/p/sub/b.txt"),
            "<<<<<<< tarnwick update local\nlocal text\n||||||| tarnwick update base\n(base side is binary: " +
                hashOf(std::string("\0bin", 4)) + ")\n=======\nlocal text\n>>>>>>> tarnwick update remote\n");

  // A second materialisation leaves files that still hold markers alone.
  std::ofstream(root_ + "/acct/p/a.txt", std::ios::app) << "being resolved\n";
  // The added line makes the file differ from a freshly written one, so a second write would show
  // in the comparison.
  std::string before = readText(root_ + "/acct/p/a.txt");
  ASSERT_FALSE(materializeStackRestackConflicts(Context::Background(), nullptr, nullptr, &*cache_, root_, ws_, {a}));
  EXPECT_EQ(readText(root_ + "/acct/p/a.txt"), before);

  // Paths outside the slice or under .tw are refused and nothing is written.
  Conflict out = a;
  // Only the path differs from the record that was accepted above, so the refusal can have no
  // other cause.
  out.Path = "/other/x";
  EXPECT_EQ(codeOf(materializeStackRestackConflicts(Context::Background(), nullptr, nullptr, &*cache_, root_, ws_,
                                                    {out})),
            "outside_slice");
  Conflict tw = a;
  // The reserved name is refused inside the slice's folder too, not just at the workspace root.
  tw.Path = "/acct/p/.tw/state.json";
  EXPECT_EQ(codeOf(materializeStackRestackConflicts(Context::Background(), nullptr, nullptr, &*cache_, root_, ws_,
                                                    {tw})),
            "reserved_path");
  // Not even the parent folder may be left behind by the refused write.
  EXPECT_FALSE(fs::exists(root_ + "/acct/p/.tw"));
}

}  // namespace
}  // namespace tw::workspace

namespace tw::workspace {
namespace {

// sync sits after hydrate and before delete in the workspace group, and is
// the last top-level command of the family.
TEST(SyncCommandsTest, Places) {
  cli::Options opts;
  auto cmds = workspaceCommands(cli::Runner(), &opts);
  ASSERT_EQ(cmds.size(), 3u);
  // The name occurs twice, here as a top-level command and below as a child of cmds[1].
  EXPECT_EQ(cmds[2]->Name(), "sync");
  std::vector<std::string> children;
  for (const auto& c : cmds[1]->CommandsInOrder()) children.push_back(c->Name());
  // Comparing the whole list checks the order and that there are no further children.
  EXPECT_EQ(children, (std::vector<std::string>{"init", "hydrate", "sync", "delete"}));
}

}  // namespace
}  // namespace tw::workspace
