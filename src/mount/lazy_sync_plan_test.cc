/*
 * Checks the lazy sync planner on small manifests and layer edits built in memory, with no daemon
 * or disk behind them. The helpers make entries, manifests, a binding and a layer; each case
 * passes them to buildLazyWorkspaceSyncPlan and inspects both the decisions and the base, working
 * and remote maps. Hashes are readable labels, since the planner only compares them, and a suffix
 * such as -local or -remote tells which side changed.
 */
#include "mount/lazy_sync_plan.h"

#include <gtest/gtest.h>

#include "base/coded_error.h"

namespace tw::mount {
namespace {

using lazyfs::BaseEntry;
using lazyfs::Kind;

constexpr const char* kOld = "sha256:old";
constexpr const char* kNew = "sha256:new";

// The size is fixed at 4, so file entries differ by path, hash and mode alone.
BaseEntry f(const std::string& path, const std::string& hash, uint32_t mode = 0100644) {
  return BaseEntry{path, Kind::File, mode, 4, hash, ""};
}
BaseEntry dir(const std::string& path) { return BaseEntry{path, Kind::Directory, 040000, 0, "", ""}; }

std::shared_ptr<const lazyfs::Manifest> manifest(const std::string& commit, std::vector<BaseEntry> entries) {
  auto m = lazyfs::NewManifest(commit, std::move(entries));
  EXPECT_TRUE(m) << m.error().Text();
  return *m;
}

// Includes only /alice, which is what puts /bob/secret outside the slice in the failure case.
workspace::Config binding() {
  workspace::Config ws;
  ws.Account = "alice";
  ws.Slice = "home";
  ws.IncludedPaths = std::vector<std::string>{"/alice"};
  return ws;
}

workspace::v1::FileEdit upsert(const std::string& path, const std::string& hash, uint32_t mode = 0100644) {
  workspace::v1::FileEdit e;
  e.set_op("upsert");
  e.set_path(path);
  e.set_content_hash(hash);
  e.set_mode(mode);
  return e;
}
workspace::v1::FileEdit del(const std::string& path) {
  workspace::v1::FileEdit e;
  e.set_op("delete");
  e.set_path(path);
  return e;
}

// Builds the two views the planner reads: every edit goes to `edits`, and an upsert also gets a
// file record whose location is derived from its hash, so h-both-local lies at
// /layer/files/h-both-local. A delete gets no file record.
workspace::workspaceEdits layer(std::vector<workspace::v1::FileEdit> edits) {
  workspace::workspaceEdits out;
  for (auto& e : edits) {
    if (e.op() == "upsert") {
      out.files[e.path()] = workspace::workingFile{e.path(), e.path().substr(1), e.content_hash(), e.mode(), 4,
                                                   "/layer/files/" + e.content_hash()};
    }
    out.edits.push_back(std::move(e));
  }
  return out;
}

// Reduces the upserts to their paths, in plan order, so a case can compare them as one list.
std::vector<std::string> upsertPaths(const workspace::workspaceSyncPlan& p) {
  std::vector<std::string> out;
  for (const auto& f : p.RemoteUpserts) out.push_back(f.Path);
  return out;
}

using paths = std::vector<std::string>;

// One manifest pair with a case per row of the table and each edge case.
TEST(LazySyncPlan, DecidesEachPathByTheTable) {
  // The previous base. Here became is a folder, while the head has a file by that name, and
  // mode0.txt stores mode 0 where the head stores 0100644.
  auto oldM = manifest(kOld, {
                                 dir("/alice"),
                                 f("/alice/same.txt", "h-same"),
                                 f("/alice/mode0.txt", "h-m0", 0),
                                 f("/alice/exec.sh", "h-exec"),
                                 dir("/alice/became"),
                                 f("/alice/gone.txt", "h-gone"),
                                 f("/alice/local.txt", "h-local"),
                                 f("/alice/both.txt", "h-both"),
                                 f("/alice/agree.txt", "h-agree"),
                                 f("/alice/deleted-changed.txt", "h-dc"),
                                 f("/alice/deleted-deleted.txt", "h-dd"),
                                 f("/alice/edited-same.txt", "h-es"),
                             });
  // The head lacks gone.txt and deleted-deleted.txt; only the second is deleted in the layer too.
  auto newM = manifest(kNew, {
                                 dir("/alice"),
                                 f("/alice/same.txt", "h-same"),
                                 f("/alice/mode0.txt", "h-m0", 0100644),
                                 f("/alice/exec.sh", "h-exec", 0100755),
                                 f("/alice/became", "h-became"),
                                 f("/alice/added.txt", "h-added"),
                                 f("/alice/local.txt", "h-local"),
                                 f("/alice/both.txt", "h-both-remote"),
                                 f("/alice/agree.txt", "h-agree-2"),
                                 f("/alice/deleted-changed.txt", "h-dc-2"),
                                 f("/alice/edited-same.txt", "h-es"),
                             });
  // No edit names edited-same.txt, and its hash and mode agree in both manifests, so it does not
  // become a candidate.
  auto edits = layer({
      upsert("/alice/agree.txt", "h-agree-2"),
      upsert("/alice/both.txt", "h-both-local"),
      del("/alice/deleted-changed.txt"),
      del("/alice/deleted-deleted.txt"),
      upsert("/alice/local.txt", "h-local-2"),
      upsert("/alice/new-local.txt", "h-new-local"),
  });
  auto got = buildLazyWorkspaceSyncPlan(kOld, kNew, *oldM, *newM, binding(), edits);
  ASSERT_TRUE(got) << got.error().Text();
  const auto& p = got->plan;

  // agree.txt and deleted-deleted.txt count as updated because the layer already matches the head.
  // Neither needs a file moved, so they are absent from the upserts and the deletes checked next.
  EXPECT_EQ(p.UpdatedPaths, (paths{"/alice/added.txt", "/alice/agree.txt", "/alice/became",
                                   "/alice/deleted-deleted.txt", "/alice/exec.sh", "/alice/gone.txt"}));
  EXPECT_EQ(upsertPaths(p), (paths{"/alice/added.txt", "/alice/became", "/alice/exec.sh"}));
  EXPECT_EQ(p.RemoteDeletes, (paths{"/alice/gone.txt"}));
  // Conflicting paths are listed as local too, next to local.txt and new-local.txt, which only the
  // layer changed.
  EXPECT_EQ(p.LocalPaths,
            (paths{"/alice/both.txt", "/alice/deleted-changed.txt", "/alice/local.txt", "/alice/new-local.txt"}));
  // Stops the test before the indexing below if the count is off. Candidates are visited in path
  // order, so both.txt comes before deleted-changed.txt.
  ASSERT_EQ(p.Conflicts.size(), 2u);
  EXPECT_EQ(p.Conflicts[0].Path, "/alice/both.txt");
  EXPECT_EQ(p.Conflicts[0].ConflictClass, "content");
  EXPECT_EQ(p.Conflicts[0].OldBaseCommitID, kOld);
  EXPECT_EQ(p.Conflicts[0].NewBaseCommitID, kNew);
  EXPECT_EQ(p.Conflicts[0].LocalContentHash, "h-both-local");
  EXPECT_EQ(p.Conflicts[1].Path, "/alice/deleted-changed.txt");
  // The layer deleted the file whose base was h-dc while the head moved it to h-dc-2, so there is
  // no local content to set against the head's.
  EXPECT_EQ(p.Conflicts[1].ConflictClass, "delete/modify-local");
  EXPECT_TRUE(p.MergedFiles.empty());

  // Only candidates enter the maps: a mode of 0 against 0100644 and an
  // edit that did not change the head's file are no candidates' concern.
  EXPECT_FALSE(got->base.Files.count("/alice/mode0.txt"));
  EXPECT_FALSE(got->remote.count("/alice/mode0.txt"));
  EXPECT_FALSE(got->base.Files.count("/alice/same.txt"));
  EXPECT_EQ(got->base.CommitID, kOld);
  // A folder in the old base is no base file.
  EXPECT_FALSE(got->base.Files.count("/alice/became"));
  EXPECT_EQ(got->remote.at("/alice/became").RelPath, "alice/became");
  // Local sides: the edit's own record with its file, the base file where
  // there is no edit, nothing for a delete.
  EXPECT_EQ(got->working.at("/alice/both.txt").AbsPath, "/layer/files/h-both-local");
  // gone.txt carries no edit, so its local record is copied from the base and has no layer file
  // behind it.
  EXPECT_EQ(got->working.at("/alice/gone.txt").ContentHash, "h-gone");
  EXPECT_EQ(got->working.at("/alice/gone.txt").AbsPath, "");
  EXPECT_FALSE(got->working.count("/alice/deleted-changed.txt"));
}

// The hash change from h1 to h2 makes /alice/a a candidate; the head's mode 0 is then normalized
// on its way into the remote map.
TEST(LazySyncPlan, ModeZeroStoredAsRegularFileInTheRemoteMap) {
  auto oldM = manifest(kOld, {f("/alice/a", "h1")});
  auto newM = manifest(kNew, {f("/alice/a", "h2", 0)});
  auto got = buildLazyWorkspaceSyncPlan(kOld, kNew, *oldM, *newM, binding(), layer({}));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->remote.at("/alice/a").Mode, 0100644u);
  EXPECT_EQ(upsertPaths(got->plan), (paths{"/alice/a"}));
}

// The merge rules that could govern a conflicting path come from the head,
// nearest first, also when neither side changed them; a folder or a link
// by that name is not a rule file, and a path without a conflict brings none.
TEST(LazySyncPlan, MergeRulesOfConflictingPathsJoinTheRemoteMap) {
  // These entries are equal in both manifests, so none is a candidate and a rule can reach the
  // remote map only through a conflict.
  std::vector<BaseEntry> common = {
      f("/alice/.tarnwick/merge.yaml", "h-rule-top"),
      f("/alice/src/.tarnwick/merge.yaml", "h-rule-src"),
      BaseEntry{"/alice/src/lib/.tarnwick/merge.yaml", Kind::Symlink, 0120000, 3, "h-link", "x"},
      f("/alice/docs/.tarnwick/merge.yaml", "h-rule-docs"),
  };
  auto oldEntries = common;
  oldEntries.push_back(f("/alice/src/lib/x.go", "h-x"));
  oldEntries.push_back(f("/alice/docs/readme", "h-r"));
  auto newEntries = common;
  newEntries.push_back(f("/alice/src/lib/x.go", "h-x-remote"));
  newEntries.push_back(f("/alice/docs/readme", "h-r-remote"));
  // Only x.go is edited in the layer: h-x became h-x-local there and h-x-remote in the head, a
  // conflict. The docs readme changed in the head alone and is a plain update.
  auto got = buildLazyWorkspaceSyncPlan(kOld, kNew, *manifest(kOld, oldEntries), *manifest(kNew, newEntries),
                                        binding(), layer({upsert("/alice/src/lib/x.go", "h-x-local")}));
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->plan.Conflicts.size(), 1u);
  paths remote;
  for (const auto& [p, f] : got->remote) remote.push_back(p);
  // The link under src/lib is skipped, and the docs rule stays out because readme has no conflict.
  // The list follows the map's path order, not nearness to the conflict.
  EXPECT_EQ(remote, (paths{"/alice/.tarnwick/merge.yaml", "/alice/docs/readme", "/alice/src/.tarnwick/merge.yaml",
                           "/alice/src/lib/x.go"}));
  EXPECT_EQ(got->remote.at("/alice/src/.tarnwick/merge.yaml").ContentHash, "h-rule-src");
  EXPECT_EQ(got->remote.at("/alice/src/.tarnwick/merge.yaml").RelPath, "alice/src/.tarnwick/merge.yaml");
  // The rule files are read, not planned.
  EXPECT_EQ(got->plan.UpdatedPaths, (paths{"/alice/docs/readme"}));
}

// /alice/a is unchanged and no candidate. /bob/secret is one, as a head file the old manifest
// lacks, and it has no relative path under a binding of /alice. The error has to name the path.
TEST(LazySyncPlan, AHeadPathOutsideTheSliceFailsThePlan) {
  auto oldM = manifest(kOld, {f("/alice/a", "h1")});
  auto newM = manifest(kNew, {f("/alice/a", "h1"), f("/bob/secret", "h2")});
  auto got = buildLazyWorkspaceSyncPlan(kOld, kNew, *oldM, *newM, binding(), layer({}));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("/bob/secret"), std::string::npos) << got.error().Text();
}

// One manifest serves as both sides and the layer is empty, so there are no candidates and even
// the base map holds no files.
TEST(LazySyncPlan, NothingChangedPlansNothing) {
  auto m = manifest(kOld, {dir("/alice"), f("/alice/a", "h1"), f("/alice/b", "h2", 0100755)});
  auto got = buildLazyWorkspaceSyncPlan(kOld, kOld, *m, *m, binding(), layer({}));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->base.Files.empty());
  EXPECT_TRUE(got->working.empty());
  EXPECT_TRUE(got->remote.empty());
  EXPECT_TRUE(got->plan.UpdatedPaths.empty() && got->plan.LocalPaths.empty() && got->plan.Conflicts.empty());
}

}  // namespace
}  // namespace tw::mount
