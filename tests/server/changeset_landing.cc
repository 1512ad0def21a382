// How a changeset lands on the main line: after the changesets it stacks on,
// and as a three-way merge of each path it changes against what the main
// line changed there since the patchset's base. The service keeps both
// invariants whatever the client does, so a client that lands out of order
// or over other people's work is caught here.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "diffutil/line_diff.h"
#include "diffutil/line_merge.h"
#include "proto/core/v1/changeset.pb.h"
#include "server/changeset_model.h"
#include "server/content_model.h"
#include "server/model.h"
#include "server/test_server.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;

// One side of a path for the merge: a file (content and mode) or a folder.
struct side {
  bool directory = false;
  std::string hash;
  uint32_t mode = 0;
  bool operator==(const side&) const = default;
};

std::optional<side> sideOf(const FileTree& files, const std::string& path) {
  auto it = files.find(path);
  if (it == files.end()) return std::nullopt;
  const TreeFile& f = it->second;
  if (f.directory) return side{true, {}, 0};
  return side{false, f.hash, f.symlink ? 0120000u : f.mode};
}

std::optional<side> sideOf(const std::optional<FileChange>& c) {
  if (!c) return std::nullopt;
  if (c->directory) return side{true, {}, 0};
  return side{false, c->storedHash, c->symlink ? 0120000u : c->mode};
}

bool mergeable(const std::optional<side>& s) { return s && !s->directory && s->mode != 0120000u; }

// The ancestors of a changeset in its tree, nearest first (a parent link
// outside the tree, or a loop, ends the walk).
std::vector<const api::Changeset*> ancestors(TestServer& server, const api::Changeset& cs) {
  Model& m = server.model();
  auto lock = m.Acquire();
  ChangesetStore& store = ChangesetsOf(server);
  std::map<std::string, std::string> parentOf;
  if (const api::ChangesetStack* tree = cs.stack_id().empty() ? nullptr : FindStack(m, cs.stack_id())) {
    for (const auto& e : tree->entries()) parentOf[e.changeset_id()] = e.parent_changeset_id();
  } else if (!cs.parent_changeset_id().empty()) {
    parentOf[cs.id()] = cs.parent_changeset_id();
  }
  std::vector<const api::Changeset*> out;
  std::set<std::string> seen{cs.id()};
  for (auto it = parentOf.find(cs.id()); it != parentOf.end() && !it->second.empty();
       it = parentOf.find(it->second)) {
    if (!seen.insert(it->second).second) break;
    const api::Changeset* parent = store.Find(it->second);
    if (parent == nullptr) break;
    out.push_back(parent);
  }
  return out;
}

Result<FileTree> baseFiles(TestServer& server, const api::Patchset& ps, std::set<std::string>& seen) {
  ContentModel& cm = Content(server);
  if (ps.base_kind() == "patchset" && seen.insert(ps.base_patchset_id()).second) {
    if (const api::Patchset* parent = ChangesetsOf(server).FindPatchset(ps.base_patchset_id())) {
      auto files = baseFiles(server, *parent, seen);
      if (!files) return files.error();
      auto changes = PatchsetChanges(cm, *files, *parent);
      if (!changes) return changes.error();
      cm.ApplyChanges(*files, *changes);
      return files;
    }
  }
  auto commit = cm.FindCommit(ps.base_commit_id().empty() ? cm.Head() : ps.base_commit_id());
  if (!commit) return FileTree();
  return std::move(commit->files);
}

// What landing the patchset does to the head: the changes, or the paths
// that do not merge.
struct landingPlan {
  std::map<std::string, std::optional<FileChange>> changes;
  std::vector<std::string> conflicts;
};

// Whether the tree holds the path or anything below it.
bool holdsPath(const FileTree& t, std::string_view path) {
  for (auto it = t.lower_bound(path); it != t.end() && it->first.starts_with(path); ++it) {
    if (PathWithin(it->first, path)) return true;
  }
  return false;
}

Result<landingPlan> planLanding(TestServer& server, const api::Patchset& ps) {
  ContentModel& cm = Content(server);
  auto base = PatchsetBaseFiles(server, ps);
  if (!base) return base.error();
  FileTree head;
  if (auto c = cm.FindCommit(cm.Head())) head = std::move(c->files);
  auto mine = PatchsetChanges(cm, *base, ps);
  if (!mine) return mine.error();
  landingPlan plan;
  for (const auto& [path, change] : *mine) {
    std::optional<side> o = sideOf(*base, path), l = sideOf(change), n = sideOf(head, path);
    if (l == o || l == n) continue;  // no change, or the main line made the same one
    if (n == o) {
      plan.changes[path] = change;
      continue;
    }
    auto mode = mergeable(o) && mergeable(l) && mergeable(n) ? diffutil::MergeFileModes(o->mode, l->mode, n->mode)
                                                             : std::nullopt;
    if (mode) {
      if (auto merged = MergeTextContents(cm, o->hash, l->hash, n->hash)) {
        FileChange c;
        c.storedHash = *merged;
        c.mode = *mode;
        plan.changes[path] = c;
        continue;
      }
    }
    plan.conflicts.push_back(path);
  }
  // A move whose source the main line has since moved or removed is a
  // conflict: merged path by path it would land a second copy at its
  // destination.
  for (const auto& e : ps.file_edits()) {
    if (e.op() != "rename" || !holdsPath(*base, e.old_path()) || holdsPath(head, e.old_path())) continue;
    if (std::find(plan.conflicts.begin(), plan.conflicts.end(), e.old_path()) == plan.conflicts.end()) {
      plan.conflicts.push_back(e.old_path());
    }
  }
  // A file of one side where the other keeps a folder is a conflict too:
  // the merged tree would hold no checkout.
  if (auto clash = cm.FindClash(head, plan.changes)) {
    for (const std::string* path : {&clash->first, &clash->second}) {
      if (std::find(plan.conflicts.begin(), plan.conflicts.end(), *path) == plan.conflicts.end()) {
        plan.conflicts.push_back(*path);
      }
    }
  }
  return plan;
}

bool onHead(TestServer& server, const api::Patchset& ps) {
  return ps.base_kind() != "patchset" &&
         (ps.base_commit_id().empty() || ps.base_commit_id() == Content(server).Head());
}

// The merged result as the edits of a patchset on the head.
void setMergedEdits(api::Patchset& ps, const std::map<std::string, std::optional<FileChange>>& changes) {
  ps.clear_file_edits();
  ps.clear_changed_paths();
  for (const auto& [path, c] : changes) {
    api::FileEdit* e = ps.add_file_edits();
    e->set_path(path);
    ps.add_changed_paths(path);
    if (!c) {
      e->set_op("delete");
    } else if (c->directory) {
      e->set_op("mkdir");
    } else {
      e->set_op("upsert");
      e->set_content_hash(c->storedHash);
      e->set_mode(c->symlink ? 0120000u : c->mode);
    }
  }
}

}  // namespace

Result<FileTree> PatchsetBaseFiles(TestServer& server, const api::Patchset& ps) {
  auto lock = server.model().Acquire();
  std::set<std::string> seen;
  return baseFiles(server, ps, seen);
}

std::optional<std::string> MergeTextContents(ContentModel& cm, const std::string& baseHash,
                                             const std::string& mineHash, const std::string& theirsHash) {
  auto b = cm.FindBlob(baseHash), l = cm.FindBlob(mineHash), r = cm.FindBlob(theirsHash);
  if (!b || !l || !r) return std::nullopt;
  for (const auto* data : {&b->data, &l->data, &r->data}) {
    if (diffutil::isBinary(*data)) return std::nullopt;
  }
  auto merged = diffutil::MergeTextLines(b->data, l->data, r->data);
  if (!merged) return std::nullopt;
  return cm.PutBlob(std::move(*merged));
}

std::vector<std::string> UnlandedBaseChangesets(TestServer& server, const api::Changeset& cs) {
  std::vector<std::string> out;
  for (const api::Changeset* a : ancestors(server, cs)) {
    if (a->status() == "submitted" || a->status() == "pending_publish") continue;
    out.push_back(fmt::format("{} ({})", a->id(), a->status().empty() ? "draft" : a->status()));
  }
  return out;
}

bool BaseChangesetPending(TestServer& server, const api::Changeset& cs) {
  for (const api::Changeset* a : ancestors(server, cs)) {
    if (a->status() == "pending_publish") return true;
  }
  return false;
}

Result<std::vector<std::string>> LandingConflicts(TestServer& server, const api::Changeset& cs) {
  auto lock = server.model().Acquire();
  const api::Patchset* cur = CurrentPatchset(cs);
  if (cur == nullptr || onHead(server, *cur)) return std::vector<std::string>();
  auto plan = planLanding(server, *cur);
  if (!plan) return plan.error();
  return plan->conflicts;
}

std::string LandingConflictReason(const std::vector<std::string>& paths) {
  return "merge conflict with the main line in " + Join(paths, ", ");
}

Result<std::string> LandChangeset(TestServer& server, api::Changeset& cs) {
  Model& m = server.model();
  auto lock = m.Acquire();
  // What it stacks on lands first, in the order it was accepted.
  for (const api::Changeset* a : ancestors(server, cs)) {
    if (a->status() != "pending_publish") continue;
    api::Changeset* waiting = ChangesetsOf(server).Find(a->id());
    PublishChangeset(server, *waiting);
    if (waiting->status() != "submitted") return Errorf("base changeset {} did not land", waiting->id());
  }
  const api::Patchset* cur = CurrentPatchset(cs);
  if (cur == nullptr) return Errorf("changeset {} has no patchset", cs.id());
  if (onHead(server, *cur)) return LandPatchset(server, cs, *cur);
  auto plan = planLanding(server, *cur);
  if (!plan) return plan.error();
  if (!plan->conflicts.empty()) return Errorf("{}", LandingConflictReason(plan->conflicts));
  // The main line moved on: the changeset's changes merged onto the head.
  api::Patchset merged = *cur;
  merged.set_id(m.NewID("ps"));
  merged.set_handle(merged.id());
  merged.set_number(cs.patchsets_size() + 1);
  merged.set_kind("submit_merge");
  merged.set_base_commit_id(Content(server).Head());
  merged.clear_base_kind();
  merged.clear_base_patchset_id();
  merged.set_created_at(m.NowText());
  merged.clear_conflicts();
  merged.clear_base_tree_id();
  merged.clear_result_tree_id();
  setMergedEdits(merged, plan->changes);
  SetPatchsetTrees(m, merged);
  *cs.add_patchsets() = merged;
  cs.set_current_patchset_id(merged.id());
  cs.set_current_patchset_number(merged.number());
  cs.set_base_commit_id(merged.base_commit_id());
  return LandPatchset(server, cs, cs.patchsets(cs.patchsets_size() - 1));
}

}  // namespace tw::testserver
