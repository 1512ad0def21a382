/*
 * Checks how edits turn one snapshot into another, how a changeset's path through a tree is
 * resolved, and how edits are gathered from files on disk and uploaded. The arithmetic and tree
 * tests work on maps and messages built in memory and pass no connection, so whatever they need
 * must already be in the tree they build. Snapshots are flattened to one string, so a comparison
 * covers key, hash, mode, size and relative path at once. The tests on real files share a fixture
 * that lays out a workspace in a temporary folder, and the upload test adds a test server whose
 * journal shows which calls were made. Order matters within several tests, which change a file, a
 * tree or a cache between one check and the next.
 */
#include "workspace/snapshot.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "base/files.h"
#include "proto/core/v1/blob.pb.h"
#include "server/content_model.h"
#include "server/test_server.h"
#include "store/cache_cmd.h"
#include "store/content_hash.h"
#include "store/runner_env.h"
#include "store/test_tmpdir.h"
#include "mountd/records.h"
#include "workspace/edit_source.h"

namespace tw::workspace {
namespace {

namespace fs = std::filesystem;

// Makes the parent folders first, since opening an output stream does not create them. The stream
// is a temporary, so it is flushed and closed when the statement ends and the next scan or read
// sees the full content. Writing to the same path again replaces the old content.
void put(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Hashes with the store's own function, so expected values match what a scan of the same bytes
// reports.
std::string hashOf(const std::string& data) { return store::RawContentHash(data); }

// The path is where the edit ends up and the old path, given last, is where a rename or copy
// starts. The defaults carry meaning: an empty hash makes an upsert fail, and mode 0 is stored as
// 0100644.
v1::FileEdit edit(std::string op, std::string path, std::string hash = "", uint32_t mode = 0,
                  std::string oldPath = "") {
  v1::FileEdit e;
  e.set_op(std::move(op));
  e.set_path(std::move(path));
  e.set_content_hash(std::move(hash));
  e.set_mode(mode);
  e.set_old_path(std::move(oldPath));
  return e;
}

// The relative path is the path without its leading slash, so the path must not be empty. The
// default size 3 differs from the 0 stored by an upsert, which lets a description tell an entry
// that was carried along from one that was written anew.
BaseSnapshotFile file(const std::string& path, const std::string& hash, uint32_t mode = 0100644, int64_t size = 3) {
  return BaseSnapshotFile{path, path.substr(1), hash, mode, size};
}

// One included path, /acct/p, is the whole slice, so /acct/q/n and /other/a fall outside it
// although the first shares the account.
Config binding() {
  Config ws;
  ws.Account = "acct";
  ws.Slice = "p";
  ws.IncludedPaths = std::vector<std::string>{"/acct/p"};
  return ws;
}

// Gives the empty string when no coded error is found, so the tests compare it with a named code
// and check success separately.
std::string codeOf(const Err& e) {
  auto c = AsError(e);
  return c ? c->Code : "";
}

// Modes are printed in decimal: 0100644 reads 33188 and 0100755 reads 33261. Entries come out in
// the map's own order, and the expected strings are written in path order to match.
std::string describe(const FileMap& m) {
  std::string s;
  for (const auto& [k, f] : m) {
    s += k + "=" + f.ContentHash + ":" + std::to_string(f.Mode) + ":" + std::to_string(f.Size) + ":" + f.RelPath + ";";
  }
  return s;
}

// ---- Snapshot arithmetic.

TEST(SnapshotArithmeticTest, AppliesEdits) {
  // The entry a exists itself and also has entries below it, so one edit shows both being handled.
  // The entry ab/x begins with the same letters but lacks the slash after a, so it must not count
  // as lying below a.
  FileMap start = {
      {"/acct/p/a", file("/acct/p/a", "h-a")},
      {"/acct/p/a/x", file("/acct/p/a/x", "h-ax")},
      {"/acct/p/a/y/z", file("/acct/p/a/y/z", "h-ayz")},
      {"/acct/p/ab/x", file("/acct/p/ab/x", "h-abx")},
      {"/acct/p/keep", file("/acct/p/keep", "h-keep")},
  };
  struct Case {
    std::string name;
    FileEdits edits;
    std::string want;  // describe() of the result; empty when it fails
    std::string code;  // the failure's code
  };
  // In the rename into its own subfolder, a becomes a/x while the old a/x becomes a/x/x; picking
  // up the freshly written a/x again would move it twice. A rename with a hash writes a new entry
  // of size 0, whereas a copy ignores its hash and keeps the source's content and size 3. The long
  // case ends with a back in place but keep changed to h-k2, because edits apply strictly in
  // order. The failing cases hold a single edit each, and only their code is compared.
  const std::vector<Case> cases = {
      {"folder rename moves everything below it, leaves the sibling sharing a prefix",
       {edit("rename", "/acct/p/b", "", 0, "/acct/p/a")},
       "/acct/p/ab/x=h-abx:33188:3:acct/p/ab/x;/acct/p/b=h-a:33188:3:acct/p/b;/acct/p/b/x=h-ax:33188:3:acct/p/b/x;"
       "/acct/p/b/y/z=h-ayz:33188:3:acct/p/b/y/z;/acct/p/keep=h-keep:33188:3:acct/p/keep;",
       ""},
      {"rename into its own subfolder moves each entry once",
       {edit("rename", "/acct/p/a/x", "", 0, "/acct/p/a")},
       "/acct/p/a/x=h-a:33188:3:acct/p/a/x;/acct/p/a/x/x=h-ax:33188:3:acct/p/a/x/x;"
       "/acct/p/a/x/y/z=h-ayz:33188:3:acct/p/a/x/y/z;/acct/p/ab/x=h-abx:33188:3:acct/p/ab/x;"
       "/acct/p/keep=h-keep:33188:3:acct/p/keep;",
       ""},
      {"rename with a content hash and mode 0 stores the new content, 0100644, size 0",
       {edit("rename", "/acct/p/k2", "h-new", 0, "/acct/p/keep")},
       "/acct/p/a=h-a:33188:3:acct/p/a;/acct/p/a/x=h-ax:33188:3:acct/p/a/x;/acct/p/a/y/z=h-ayz:33188:3:acct/p/a/y/z;"
       "/acct/p/ab/x=h-abx:33188:3:acct/p/ab/x;/acct/p/k2=h-new:33188:0:acct/p/k2;",
       ""},
      {"rename of a path that is absent changes nothing",
       {edit("rename", "/acct/p/q", "", 0, "/acct/p/none")},
       describe(start),
       ""},
      {"copy over existing entries replaces them and keeps the source",
       {edit("copy", "/acct/p/ab", "h-ignored", 0, "/acct/p/a")},
       "/acct/p/a=h-a:33188:3:acct/p/a;/acct/p/a/x=h-ax:33188:3:acct/p/a/x;/acct/p/a/y/z=h-ayz:33188:3:acct/p/a/y/z;"
       "/acct/p/ab=h-a:33188:3:acct/p/ab;/acct/p/ab/x=h-ax:33188:3:acct/p/ab/x;"
       "/acct/p/ab/y/z=h-ayz:33188:3:acct/p/ab/y/z;/acct/p/keep=h-keep:33188:3:acct/p/keep;",
       ""},
      {"delete takes the folder's entries, an absent delete nothing",
       {edit("delete", "/acct/p/a"), edit("delete", "/acct/p/gone")},
       "/acct/p/ab/x=h-abx:33188:3:acct/p/ab/x;/acct/p/keep=h-keep:33188:3:acct/p/keep;",
       ""},
      {"upsert with mode 0 stores 0100644; mkdir does nothing",
       {edit("", "/acct/p/n", "h-n", 0), edit("mkdir", "/acct/p/dir"), edit("upsert", "/acct/p/x", "h-x", 0100755)},
       describe(start) + "/acct/p/n=h-n:33188:0:acct/p/n;/acct/p/x=h-x:33261:0:acct/p/x;",
       ""},
      {"upsert without content hash", {edit("upsert", "/acct/p/n")}, "", "invalid_patchset"},
      {"upsert outside the slice", {edit("upsert", "/acct/q/n", "h")}, "", "outside_slice"},
      {"upsert under .tw", {edit("upsert", "/acct/p/.tw/state.json", "h")}, "", "reserved_path"},
      {"rename outside the slice", {edit("rename", "/other/a", "", 0, "/acct/p/a")}, "", "outside_slice"},
      {"a path removed, written again, moved away and back",
       {edit("delete", "/acct/p/keep"), edit("upsert", "/acct/p/keep", "h-k2", 0100755),
        edit("rename", "/acct/p/moved", "", 0, "/acct/p/a"), edit("rename", "/acct/p/a", "", 0, "/acct/p/moved"),
        edit("delete", "/acct/p/ab/x"), edit("upsert", "/acct/p/0first", "h-0", 0)},
       "/acct/p/0first=h-0:33188:0:acct/p/0first;/acct/p/a=h-a:33188:3:acct/p/a;/acct/p/a/x=h-ax:33188:3:acct/p/a/x;"
       "/acct/p/a/y/z=h-ayz:33188:3:acct/p/a/y/z;/acct/p/keep=h-k2:33261:0:acct/p/keep;",
       ""},
      {"everything removed, then one file after the last", {edit("delete", "/acct/p"), edit("upsert", "/acct/p/zz", "h-z")},
       "/acct/p/zz=h-z:33188:0:acct/p/zz;", ""},
  };
  // The same edits over the base's index, kept as changes, give the same
  // snapshot and the same failures.
  const BaseSnapshotIndex index = BaseSnapshotIndex::Of("c1", start);
  // Each case starts from a fresh copy of the map and a fresh tree over the one shared index. A
  // tree that altered the index would therefore spoil the cases after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileMap m = start;
    Err e = applyFileEditsToSnapshot(m, c.edits, binding());
    treeSnapshot tree(index);
    Err treeErr = applyFileEditsToSnapshot(tree, c.edits, binding());
    if (c.code.empty()) {
      EXPECT_FALSE(e) << e.Text();
      EXPECT_EQ(describe(m), c.want);
      EXPECT_FALSE(treeErr) << treeErr.Text();
      EXPECT_EQ(describe(tree.ToFileMap()), c.want);
      // The size and the lookups are asked of the tree directly, since a correct full map does not
      // prove that its count and its per-path answers take the recorded changes into account.
      EXPECT_EQ(tree.size(), m.size());
      for (const auto& [key, f] : m) EXPECT_TRUE(tree.Contains(key)) << key;
      // No case creates this path, and one tries to rename it, so it must stay absent throughout.
      EXPECT_FALSE(tree.Contains("/acct/p/none"));
    } else {
      EXPECT_EQ(codeOf(e), c.code) << e.Text();
      EXPECT_EQ(codeOf(treeErr), c.code) << treeErr.Text();
    }
  }
}

// The source has two entries below it and the whole map is compared afterwards, so a copy written
// halfway or a changed source entry would show.
TEST(SnapshotArithmeticTest, CopyOutsideTheSliceChangesNothing) {
  FileMap m = {{"/acct/p/a/x", file("/acct/p/a/x", "h1")}, {"/acct/p/a/y", file("/acct/p/a/y", "h2")}};
  FileMap before = m;
  Err e = copySnapshotPath(m, "/acct/p/a", "/elsewhere/a", binding());
  EXPECT_EQ(codeOf(e), "outside_slice");
  EXPECT_EQ(describe(m), describe(before));
}

TEST(SnapshotArithmeticTest, ChangedPaths) {
  // Mode 0 in the base agrees with a working mode of 0100644, so the path same is not reported.
  // Sizes play no part: the base entries say 3 and the working files 1.
  FileMap base = {{"/acct/p/same", file("/acct/p/same", "h", 0)},
                  {"/acct/p/mode", file("/acct/p/mode", "h")},
                  {"/acct/p/gone", file("/acct/p/gone", "h")},
                  {"/acct/p/edit", file("/acct/p/edit", "h")}};
  WorkingFiles work = {{"/acct/p/same", {"/acct/p/same", "acct/p/same", "h", 0100644, 1, ""}},
                       {"/acct/p/mode", {"/acct/p/mode", "acct/p/mode", "h", 0100755, 1, ""}},
                       {"/acct/p/edit", {"/acct/p/edit", "acct/p/edit", "h2", 0100644, 1, ""}},
                       {"/acct/p/new", {"/acct/p/new", "acct/p/new", "h", 0100644, 1, ""}}};
  EXPECT_EQ(changedPathsFromSnapshot(base, work),
            (std::vector<std::string>{"/acct/p/edit", "/acct/p/gone", "/acct/p/mode", "/acct/p/new"}));

  // The path /b is edited twice but listed once, the rename contributes both /a and /c, and a
  // mkdir counts as a touched path too.
  FileEdits edits = {edit("upsert", "/b"), edit("rename", "/c", "", 0, "/a"), edit("delete", "/b"),
                     edit("mkdir", "/d")};
  EXPECT_EQ(changedPathsFromEdits(edits), (std::vector<std::string>{"/a", "/b", "/c", "/d"}));
}

// ---- Tree paths.

v1::ChangesetStackEntry* addEntry(v1::ChangesetStack& s, const std::string& id, const std::string& parent,
                                  const FileEdits& edits, bool carry = true) {
  // The returned entry belongs to the stack and must not be freed. With carry false the entry has
  // an id and parent but no changeset, which is the form that has to be fetched from the server.
  auto* e = s.add_entries();
  e->set_changeset_id(id);
  e->set_parent_changeset_id(parent);
  if (carry) {
    auto* cs = e->mutable_changeset();
    cs->set_id(id);
    auto* p = cs->add_patchsets();
    p->set_id(id + "-p1");
    for (const auto& fe : edits) *p->add_file_edits() = fe;
    cs->set_current_patchset_id(p->id());
  }
  return e;
}

class TreeTest : public ::testing::Test {
 protected:
  snapshotEnv env() const { return {cli::Runner{}, cli::UserConfig{}, binding()}; }
  // The connection is null, so resolving works only while the entries carry their changesets. The
  // default empty base skips the comparison with the tree's base commit, as the refusals below
  // rely on.
  Result<std::vector<v1::Changeset>> path(v1::ChangesetStack* s, const std::string& id,
                                          const std::string& base = "") {
    return resolveStackPathChangesets(env(), Context::Background(), nullptr, base, s, id);
  }
};

TEST_F(TreeTest, ResolvesThePathFromTheRoot) {
  v1::ChangesetStack s;
  s.set_id("stk");
  s.set_base_commit_id("c1");
  addEntry(s, "cs_root", "", {edit("upsert", "/acct/p/a", "h-a1")});
  addEntry(s, "cs_mid", "cs_root", {edit("upsert", "/acct/p/a", "h-a2"), edit("upsert", "/acct/p/b", "h-b")});
  addEntry(s, "cs_top", "cs_mid", {edit("delete", "/acct/p/b")});
  // A current id naming no patchset: the last one counts.
  auto* top = s.mutable_entries(2)->mutable_changeset();
  top->set_current_patchset_id("nothing");
  *top->add_patchsets() = top->patchsets(0);
  // The two patchsets must lead to different snapshots for the choice to be visible. The first
  // would delete b and never add c; the second adds c and leaves b alone, which is what the
  // carried result shows.
  top->mutable_patchsets(1)->clear_file_edits();
  *top->mutable_patchsets(1)->add_file_edits() = edit("upsert", "/acct/p/c", "h-c");

  // The blanks around the id are trimmed before the lookup, and the base given equals the tree's,
  // so the comparison passes.
  auto p = path(&s, "  cs_top ", "c1");
  ASSERT_TRUE(p.ok()) << p.error().Text();
  ASSERT_EQ(p->size(), 3u);
  EXPECT_EQ((*p)[0].id(), "cs_root");
  EXPECT_EQ((*p)[2].id(), "cs_top");

  // The named changeset counts as part of its own path, so asking for the root gives the root's
  // single edit and not an empty list.
  auto ancestors = resolveStackAncestorEdits(env(), Context::Background(), nullptr, "", &s, "cs_root");
  ASSERT_TRUE(ancestors.ok());
  ASSERT_EQ(ancestors->size(), 1u);
  EXPECT_EQ((*ancestors)[0].content_hash(), "h-a1");

  FileMap start = {{"/acct/p/z", file("/acct/p/z", "h-z")}};
  // The path a is written as h-a1 by the root and replaced by h-a2 from the middle changeset; b
  // and c are added, and z keeps its size 3 because no edit touches it. Passing a named map
  // selects the overload that copies.
  auto carried = stackSnapshotThroughChangesetFromBase(env(), Context::Background(), nullptr, &s, "cs_top", "c1", start);
  ASSERT_TRUE(carried.ok()) << carried.error().Text();
  EXPECT_EQ(carried->first, "c1");
  EXPECT_EQ(describe(carried->second),
            "/acct/p/a=h-a2:33188:0:acct/p/a;/acct/p/b=h-b:33188:0:acct/p/b;/acct/p/c=h-c:33188:0:acct/p/c;"
            "/acct/p/z=h-z:33188:3:acct/p/z;");
  EXPECT_EQ(start.size(), 1u);  // the caller's map is untouched

  // Blank ids and no tree: nothing, and the snapshot as given.
  EXPECT_TRUE(path(&s, "  ")->empty());
  EXPECT_TRUE(path(nullptr, "cs_top")->empty());
  auto same = stackSnapshotThroughChangesetFromBase(env(), Context::Background(), nullptr, &s, " ", "c1", start);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(describe(same->second), describe(start));
}

TEST_F(TreeTest, Refusals) {
  v1::ChangesetStack s;
  s.set_base_commit_id("c1");
  // The parents form a ring: from cs_b the walk goes to cs_a, then cs_c, then back to cs_b. The
  // entries carry changesets, so the refusal comes from the links and not from a fetch.
  addEntry(s, "cs_a", "cs_c", {});
  addEntry(s, "cs_b", "cs_a", {});
  addEntry(s, "cs_c", "cs_b", {});
  addEntry(s, "cs_self", "cs_self", {});
  EXPECT_EQ(codeOf(path(&s, "cs_b").error()), "dependency_tree_loop");
  EXPECT_EQ(codeOf(path(&s, "cs_self").error()), "dependency_tree_loop");
  EXPECT_EQ(codeOf(path(&s, "cs_missing").error()), "stack_entry_not_found");
  // The entry cs_a also lies on the ring, so this answer shows that a wrong base is reported in
  // preference to the loop.
  EXPECT_EQ(codeOf(path(&s, "cs_a", "c2").error()), "workspace_base_mismatch");

  // An entry without its changeset needs the server; with no connection
  // that is an error, not a silent gap.
  v1::ChangesetStack bare;
  addEntry(bare, "cs_x", "", {}, false);
  EXPECT_FALSE(path(&bare, "cs_x").ok());

  // A patchset edit without content hash stops the carrying.
  v1::ChangesetStack bad;
  addEntry(bad, "cs_x", "", {edit("upsert", "/acct/p/a")});
  // The empty braces select the overload that takes the starting map over, so the failure is seen
  // on that form as well.
  auto carried = stackSnapshotThroughChangesetFromBase(env(), Context::Background(), nullptr, &bad, "cs_x", "", {});
  EXPECT_EQ(codeOf(carried.error()), "invalid_patchset");
}

// ---- The full-checkout source and working-file reads.

class EditSourceTest : public ::testing::Test {
 protected:
  // The workspace and the runner's home both lie in the temporary folder, so state derived from
  // the runner stays there. The binding is written to disk as well as passed in code, and a failed
  // write ends the test before its body runs.
  void SetUp() override {
    root_ = tmp_ / "ws";
    fs::create_directories(root_ + "/.tw");
    ASSERT_FALSE(WriteJSONFile(root_ + "/.tw/slice.json", binding().ToJSON(), 0644));
    r_.Dir = root_;
    r_.Home = tmp_ / "home";
    r_.Stderr = &err_;
  }
  std::string at(const std::string& rel) const { return root_ + "/" + rel; }
  // Runs the walking source with two hash workers. The commit id is only a label here, since the
  // base files are handed in directly.
  Result<workspaceEdits> run(const FileMap& base) {
    walkEditSource src(r_, binding());
    return src.edits(Context::Background(), "c1", base, 2);
  }

  store::testing::TempDir tmp_;
  std::string root_;
  cli::Runner r_;
  std::ostringstream err_;
};

TEST_F(EditSourceTest, ComparesTheScanWithTheBase) {
  put(at("acct/p/same"), "same");
  put(at("acct/p/exec"), "x");  // 0644 now, 0755 in the base
  put(at("acct/p/link-as-file"), "target");
  put(at("acct/p/link-as-exec"), "target");
  put(at("acct/p/new"), "new");
  fs::create_directories(at("acct/p/emptydir"));
  // The path link-as-file is a symlink in the base and a plain file holding the target's text on
  // disk; with equal hashes this is no edit. The same content against an executable base entry is
  // one, because its mode differs.
  FileMap base = {
      {"/acct/p/same", file("/acct/p/same", hashOf("same"))},
      {"/acct/p/exec", file("/acct/p/exec", hashOf("x"), 0100755)},
      {"/acct/p/link-as-file", file("/acct/p/link-as-file", hashOf("target"), 0120000)},
      {"/acct/p/link-as-exec", file("/acct/p/link-as-exec", hashOf("target"), 0100755)},
      {"/acct/p/gone", file("/acct/p/gone", hashOf("gone"))},
  };
  auto res = run(base);
  ASSERT_TRUE(res.ok()) << res.error().Text();
  std::vector<std::string> got;
  for (const auto& e : res->edits) got.push_back(e.op() + " " + e.path() + " " + std::to_string(e.mode()));
  // The edits come in path order, with the delete sorted among the upserts. The empty folder
  // yields no edit, and the unchanged files are missing here though they still count among the
  // five scanned.
  EXPECT_EQ(got, (std::vector<std::string>{"upsert /acct/p/exec 33188", "delete /acct/p/gone 0",
                                           "upsert /acct/p/link-as-exec 33188", "upsert /acct/p/new 33188"}));
  EXPECT_EQ(res->edits[0].content_hash(), hashOf("x"));
  EXPECT_EQ(res->files.size(), 5u);
  EXPECT_TRUE(res->baseCommit.empty());
  EXPECT_EQ(res->scan.FileCount, 5);
}

TEST_F(EditSourceTest, ReadsWorkingFiles) {
  put(at("acct/p/a.txt"), "alpha");
  fs::create_symlink("a.txt", at("acct/p/l"));
  auto cache = store::ObjectCache::New(tmp_ / "cache").value();
  auto res = run({});
  ASSERT_TRUE(res.ok()) << res.error().Text();
  // This reference points into the result, so the result must stay alive. It keeps describing the
  // file as scanned while the test removes and replaces what is on disk.
  const workingFile& a = res->files.at("/acct/p/a.txt");
  EXPECT_EQ(splitConfinedWorkingPath(a), std::make_pair(root_, std::string("acct/p/a.txt")));
  EXPECT_EQ(readWorkingFile(&cache, a).value(), "alpha");
  // Reading a link gives the text of its target, not the content of the file it points to, which
  // would be alpha.
  EXPECT_EQ(readWorkingFile(nullptr, res->files.at("/acct/p/l")).value(), "a.txt");

  // Removed after the scan: from the cache when it holds the content.
  fs::remove(at("acct/p/a.txt"));
  // With no cache to turn to, the missing file must surface as a not-exist error that callers can
  // recognise.
  auto gone = readWorkingFile(nullptr, a);
  EXPECT_TRUE(IsNotExist(gone.error())) << gone.error().Text();
  ASSERT_TRUE(cache.PutBytes("alpha").ok());
  EXPECT_EQ(readWorkingFile(&cache, a).value(), "alpha");

  // A folder where the file was: refused by name.
  fs::create_directories(at("acct/p/a.txt"));
  // The cache still holds alpha under this hash, yet the read fails: the cache stands in for a
  // file that is absent, not for one replaced by something else.
  auto dir = readWorkingFile(&cache, a);
  EXPECT_EQ(dir.error().Text(), "working file " + a.AbsPath + " is not a regular file");

  // Without a path on disk the bytes come from the cache alone.
  workingFile cached{"/acct/p/c", "acct/p/c", hashOf("alpha"), 0100644, 5, ""};
  EXPECT_EQ(readWorkingFile(&cache, cached).value(), "alpha");

  // A path that does not end with its relative path splits at its last element.
  workingFile odd{"/x", "other/x", "", 0100644, 0, "/tmp/dir/file"};
  EXPECT_EQ(splitConfinedWorkingPath(odd), std::make_pair(std::string("/tmp/dir"), std::string("file")));
}

// A bad id is a checkout; a lazy workspace needs its record, and then the
// installed lazy support (none in this library's tests).
TEST_F(EditSourceTest, ALazyWorkspaceNeedsItsRecordAndABadIdIsACheckout) {
  put(at(".tw/lazy.json"), R"({"id": "not-an-id"})");
  EXPECT_EQ(lazyLayerEditSourceFor(r_, binding()).value(), nullptr);
  put(at(".tw/lazy.json"), R"({"id": "0123456789abcdef"})");
  auto noRecord = editSourceFor(r_, binding());
  ASSERT_FALSE(noRecord);
  EXPECT_NE(noRecord.error().Text().find("reading the record of lazy workspace"), std::string::npos)
      << noRecord.error().Text();
  // The record carries the same id as lazy.json, so the lookup now gets past the step that failed
  // above and reaches the coded refusal.
  mountd::Record rec;
  rec.ID = "0123456789abcdef";
  rec.MountPath = root_;
  ASSERT_FALSE(mountd::WriteRecord(*store::mountsRoot(store::runnerEnv(r_)), rec));
  auto lazy = lazyLayerEditSourceFor(r_, binding());
  EXPECT_EQ(codeOf(lazy.error()), "lazy_workspace_unavailable");
}

// ---- Uploads.

TEST_F(EditSourceTest, UploadsWhatTheServerLacksAndAttachesBlobIDs) {
  testserver::TestServer server;
  testserver::UserSeed alice;
  alice.username = "alice";
  alice.token = "tok-alice";
  server.model().AddUser(alice);
  ASSERT_FALSE(server.Start());
  auto conn = rpc::dial(Context::Background(), server.address());
  ASSERT_TRUE(conn.ok());
  // Replaces the binding the fixture wrote, so the one on disk and the one in the environment name
  // the same slice.
  Config ws;
  ws.Account = "alice";
  ws.Slice = "home";
  ws.IncludedPaths = std::vector<std::string>{"/alice"};
  ASSERT_FALSE(WriteJSONFile(root_ + "/.tw/slice.json", ws.ToJSON(), 0644));
  put(at("alice/known"), "known");
  put(at("alice/new1"), "one");
  put(at("alice/new2"), "two");
  // Gives the server the content of one of the three files beforehand, so that exactly one hash is
  // found there and two must be sent.
  testserver::Content(server).Commit({{"/alice/known", testserver::FileChange{"known"}}});
  cli::UserConfig user;
  user.Token = "tok-alice";
  snapshotEnv env{r_, user, ws};

  // Without a connection: the plain refusal, after the edits were computed.
  int reviewed = 0;
  // The base is empty, so all three files are upserts. The count set by the review proves that it
  // ran before the missing connection was refused.
  auto none = snapshotEditsReviewed(env, Context::Background(), nullptr, "", {}, [&](const FileEdits& e) {
    reviewed = static_cast<int>(e.size());
    return Err();
  });
  EXPECT_EQ(none.error().Text(), "connection is required for blob upload");
  EXPECT_EQ(reviewed, 3);

  // A review that stops: nothing is asked of the server.
  auto stopped = snapshotEditsReviewed(env, Context::Background(), &*conn, "", {},
                                       [](const FileEdits&) { return MakeError("no thanks"); });
  EXPECT_EQ(stopped.error().Text(), "no thanks");
  // Asking for blob status is the first step of an upload, so a count of zero shows the review
  // came before it.
  EXPECT_EQ(server.journal().Count("BlobService/GetBlobStatus"), 0u);

  snapshotStats stats;
  // A null review is allowed and simply skipped. Blob ids must be set on all edits, also on the
  // file whose content the server already had.
  auto res = snapshotEditsAgainstBaseWithStats(env, Context::Background(), &*conn, "", {}, true, 2, 4, nullptr, stats);
  ASSERT_TRUE(res.ok()) << res.error().Text();
  for (const auto& e : res->edits) EXPECT_FALSE(e.blob_id().empty()) << e.path();
  EXPECT_EQ(stats.upload.UniqueBlobs, 3);
  EXPECT_EQ(stats.upload.RemoteHits, 1);
  EXPECT_EQ(stats.upload.UploadedBlobs, 2);
  EXPECT_EQ(stats.scan.FileCount, 3);
  // Waits until the journal holds the upload call, so the entries read below are not counted too
  // early.
  ASSERT_TRUE(server.journal().WaitFor("BlobService/UploadBlobs", 1, std::chrono::seconds(5)));
  auto status = server.journal().Entries("BlobService/GetBlobStatus");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].Authorization(), "Bearer tok-alice");
  // The three hashes are asked about in one request, and the two missing contents then travel
  // together in one batch.
  EXPECT_EQ(status[0].Request<v1::GetBlobStatusRequest>().content_hashes_size(), 3);
  auto batches = server.journal().Entries("BlobService/UploadBlobs");
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].Request<v1::UploadBlobsRequest>().blobs_size(), 2);
  server.Stop();
}

}  // namespace
}  // namespace tw::workspace
