// ChangesetStackService over a small store of dependency trees: GetStack
// answers from the trees a test put in, to callers who may read the tree's
// authoring slice, with each embedded changeset as the changeset store holds
// it now, needs_restack and closed as stack_service.cc shows them. Restack
// replays, parents first, every open entry that is behind (with a start and
// without siblings: among the start and its dependents) onto its new base:
// its parent's replayed or current content, or the target commit (the
// tree's base when none is named) when the parent landed or for a root. An
// entry already on its open parent's current patchset, or a root already on
// the target, is left alone. A path the new parent content changed
// differently from the replayed edit is merged line by line when both are
// text and their changes touch different lines, and otherwise becomes a
// PatchsetConflict with the three content hashes; a patchset that records
// conflicts is replayed again and keeps them (with the new remote side)
// until a new patchset resolves them; each replayed changeset gets a new
// patchset (kind "restack", based on its parent's patchset) and comes back
// in `entries`, and the tree's base moves.
// ReparentStackEntry moves an entry under another parent of the tree, or
// makes it a root; a parent outside the tree is NotFound, a move under the
// entry itself or one of its dependents FailedPrecondition.
// DetachStackEntry moves a non-root entry and its dependents into a new tree
// on the old tree's base and answers both trees.
//
// Control ops:
//   changeset.put_stack   a ChangesetStack in ProtoJSON form (id and
//                         authoring_slice required; the slice must exist);
//                         replaces a tree of the same id -> {"id": ...};
//                         the changesets its entries carry go to the
//                         changeset store (changeset_service.cc)
//   changeset.stack_status {"id", "status"}: a tree marked "closed", … -> {}
//   changeset.stack_behaviour {"detach_without_tree": bool}: DetachStackEntry
//                         detaches but answers no detached tree -> the behaviour
//   changeset.restack_conflict {"changeset_id", "conflict": PatchsetConflict
//                         in ProtoJSON}: added to that changeset's next replay,
//                         which then happens even when it is up to date -> {}
#include <functional>
#include <map>
#include <vector>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>

#include <optional>
#include <set>

#include "diffutil/line_merge.h"
#include "proto/core/v1/changeset.pb.h"
#include "server/changeset_model.h"
#include "server/content_model.h"
#include "server/model.h"
#include "server/services.h"
#include "server/test_server.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;

// The dependency trees, kept beside the model.
struct StackStore {
  explicit StackStore(Model&) {}
  std::map<std::string, api::ChangesetStack> byID;
  bool detachWithoutTree = false;
  // Conflicts added to the next replay of a changeset (beside the ones the
  // replay finds), for records the replay itself never makes.
  std::map<std::string, std::vector<api::PatchsetConflict>> extraConflicts;
  // Entries put under another parent (or made a root) since their current
  // patchset was made: their next replay takes their edits from the content
  // that patchset was made on, so that nothing of the old parent rides
  // along and nothing of the new one is reverted.
  std::set<std::string> moved;
};

// The tree of the request, when the caller may read its slice.
api::ChangesetStack* readableStack(CallCtx& ctx, const std::string& id) {
  Model& m = ctx.model();
  auto& store = m.Ext<StackStore>();
  auto it = store.byID.find(id);
  if (it == store.byID.end()) return nullptr;
  const Slice* slice = m.FindSlice(it->second.authoring_slice().account(), it->second.authoring_slice().slice());
  if (slice == nullptr || !m.CanRead(ctx.subjectId(), *slice)) return nullptr;
  return &it->second;
}

// The tree as a read shows it: embedded changesets as they are now, states.
api::ChangesetStack shownStack(Model& m, const api::ChangesetStack& st) {
  api::ChangesetStack out = st;
  ChangesetStore& changesets = m.Ext<ChangesetStore>();
  for (auto& e : *out.mutable_entries()) {
    if (!e.has_changeset()) continue;
    if (const api::Changeset* cs = changesets.Find(e.changeset_id())) *e.mutable_changeset() = *cs;
  }
  ShowStackState(m, out);
  return out;
}

grpc::Status getStack(CallCtx& ctx, const api::GetStackRequest& req, api::ChangesetStack* resp) {
  if (req.stack_id().empty()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "stack_id is required");
  Model& m = ctx.model();
  auto lock = m.Acquire();
  // A tree on a slice the caller may not read is reported like a missing one.
  api::ChangesetStack* st = readableStack(ctx, req.stack_id());
  if (st == nullptr) return grpc::Status(grpc::StatusCode::NOT_FOUND, "stack " + req.stack_id() + " not found");
  *resp = shownStack(m, *st);
  return grpc::Status::OK;
}

// ---- Restack.

struct Side {
  std::string hash;
  uint32_t mode = 0100644;
  bool operator==(const Side&) const = default;
};
using Files = std::map<std::string, Side>;

Files commitContent(ContentModel& cm, const std::string& id) {
  Files out;
  auto c = cm.FindCommit(id);
  if (!c) return out;
  for (const auto& [path, f] : c->files) {
    if (!f.directory) out[path] = Side{f.hash, f.mode};
  }
  return out;
}

Files filesOf(const FileTree& tree) {
  Files out;
  for (const auto& [path, f] : tree) {
    if (!f.directory) out[path] = Side{f.hash, f.mode};
  }
  return out;
}

Files applyEdits(Files t, const api::Patchset& ps) {
  for (const auto& e : ps.file_edits()) {
    if (e.op() == "delete") {
      t.erase(e.path());
    } else if (e.op() == "rename") {
      auto it = t.find(e.old_path());
      if (it != t.end()) {
        Side moved = it->second;
        t.erase(it);
        if (!e.content_hash().empty()) moved.hash = e.content_hash();
        t[e.path()] = moved;
      }
    } else if (e.op() != "mkdir") {
      t[e.path()] = Side{e.content_hash(), e.mode() == 0 ? 0100644u : e.mode()};
    }
  }
  return t;
}

bool openStatus(const std::string& status) { return status != "submitted" && status != "abandoned"; }

// The replayed edit of a path merged with what the new parent changed in
// other lines, as the landing merges: the merged content and mode, or
// nothing when the modes or the contents do not merge.
std::optional<Side> mergedContent(ContentModel& cm, const Side& base, const Side& mine, const Side& theirs) {
  auto mode = diffutil::MergeFileModes(base.mode, mine.mode, theirs.mode);
  if (!mode) return std::nullopt;
  auto hash = MergeTextContents(cm, base.hash, mine.hash, theirs.hash);
  if (!hash) return std::nullopt;
  return Side{*hash, *mode};
}

// Points the patchset's upsert of the path at another content and mode.
bool setUpsertContent(api::Patchset& ps, const std::string& path, const Side& merged) {
  for (auto& fe : *ps.mutable_file_edits()) {
    if (fe.path() == path && fe.op() == "upsert") {
      fe.set_content_hash(merged.hash);
      fe.set_mode(merged.mode);
      return true;
    }
  }
  return false;
}

std::string fingerprint(const std::optional<Side>& s) {
  return s ? fmt::format("{}:{:o}", s->hash, s->mode) : std::string("missing");
}

std::string conflictClass(bool b, bool l, bool r) {
  if (b && l && r) return "content";
  if (!b && l && r) return "add/add";
  if (b && !l && r) return "delete/modify-local";
  if (b && l && !r) return "modify/delete-remote";
  return "modify/delete";
}

std::optional<Side> sideOf(const Files& t, const std::string& path) {
  auto it = t.find(path);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

// A replay never leaves a tree no checkout holds. Where a path the edits
// make meets a file of the new parent above it, or the new parent's files
// below a file the edits make, the patchset keeps its own side (as with
// every conflict it records): the parent's files in the way are deleted by
// it, and the path records a file/folder conflict until a new patchset
// resolves it.
void settleClashes(api::Patchset& next, const Files& oldParent, const Files& newParent, const std::string& oldBase,
                   const std::string& target) {
  std::set<std::string> made;
  for (const auto& fe : next.file_edits()) {
    if (fe.op() == "upsert" || fe.op() == "rename" || fe.op() == "copy") made.insert(fe.path());
  }
  Files result = applyEdits(newParent, next);
  std::set<std::string> recorded;
  for (const auto& c : next.conflicts()) recorded.insert(c.path());
  std::set<std::string> inTheWay;
  for (const auto& path : made) {
    size_t before = inTheWay.size();
    for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/', slash - 1)) {
      std::string above = path.substr(0, slash);
      if (result.count(above) && !made.count(above)) inTheWay.insert(above);
    }
    const std::string prefix = path + "/";
    if (result.count(path)) {
      for (auto it = result.lower_bound(prefix); it != result.end() && it->first.starts_with(prefix); ++it) {
        if (!made.count(it->first)) inTheWay.insert(it->first);
      }
    }
    if (inTheWay.size() == before || recorded.count(path)) continue;
    recorded.insert(path);
    auto o = sideOf(oldParent, path), l = sideOf(result, path), n = sideOf(newParent, path);
    api::PatchsetConflict* c = next.add_conflicts();
    c->set_path(path);
    c->set_conflict_class(conflictClass(o.has_value(), l.has_value(), true));
    c->set_old_base_commit_id(oldBase);
    c->set_new_base_commit_id(target);
    c->set_base_fingerprint(fingerprint(o));
    c->set_local_fingerprint(fingerprint(l));
    c->set_remote_fingerprint(fingerprint(n));
    c->set_base_content_hash(o ? o->hash : "");
    c->set_local_content_hash(l ? l->hash : "");
    c->set_remote_content_hash(n ? n->hash : "");
  }
  for (const auto& path : inTheWay) {
    api::FileEdit* d = next.add_file_edits();
    d->set_op("delete");
    d->set_path(path);
  }
}

grpc::Status restack(CallCtx& ctx, const api::RestackRequest& req, api::RestackResponse* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  api::ChangesetStack* found = readableStack(ctx, req.stack_id());
  if (found == nullptr) return grpc::Status(grpc::StatusCode::NOT_FOUND, "stack " + req.stack_id() + " not found");
  api::ChangesetStack& stack = *found;
  ContentModel& cm = Content(ctx.server());
  std::string target = req.target_base_commit_id();
  if (target.empty()) target = stack.base_commit_id().empty() ? cm.Head() : stack.base_commit_id();
  if (!cm.FindCommit(target)) return grpc::Status(grpc::StatusCode::NOT_FOUND, "commit " + target + " not found");
  ChangesetStore& changesets = m.Ext<ChangesetStore>();

  auto changesetOf = [&](const api::ChangesetStackEntry& e) { return changesets.Find(e.changeset_id()); };
  std::map<std::string, const api::ChangesetStackEntry*> entryOf;
  for (const auto& e : stack.entries()) entryOf[e.changeset_id()] = &e;
  std::set<std::string> open;
  for (const auto& e : stack.entries()) {
    const api::Changeset* cs = changesetOf(e);
    if (cs != nullptr && openStatus(cs->status()) && CurrentPatchset(*cs) != nullptr) open.insert(e.changeset_id());
  }
  // A start without siblings replays itself and its dependents only.
  std::set<std::string> replay = open;
  if (!req.start_changeset_id().empty() && !req.include_siblings()) {
    const api::Changeset* named = changesets.Find(req.start_changeset_id());
    std::string start = named ? named->id() : req.start_changeset_id();
    if (!entryOf.count(start)) {
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "changeset " + req.start_changeset_id() + " is not in the tree");
    }
    replay.clear();
    for (const auto& e : stack.entries()) {
      std::set<std::string> seen;
      for (const api::ChangesetStackEntry* at = &e; at != nullptr && seen.insert(at->changeset_id()).second;) {
        if (at->changeset_id() == start) {
          if (open.count(e.changeset_id())) replay.insert(e.changeset_id());
          break;
        }
        auto p = entryOf.find(at->parent_changeset_id());
        at = p == entryOf.end() ? nullptr : p->second;
      }
    }
  }
  // The content a changeset's path gives: its ancestors' current patchsets
  // (the given patchset for the changeset itself) over the tree's base.
  std::function<Files(const std::string&, const std::string&, std::set<std::string>&)> contentThrough =
      [&](const std::string& id, const std::string& patchsetID, std::set<std::string>& seen) -> Files {
    const api::Changeset* cs = changesets.Find(id);
    const api::Patchset* ps = cs ? CurrentPatchset(*cs) : nullptr;
    if (cs != nullptr) {
      for (const auto& p : cs->patchsets()) {
        if (p.id() == patchsetID) ps = &p;
      }
    }
    auto e = entryOf.find(id);
    Files under;
    if (seen.insert(id).second && e != entryOf.end() && entryOf.count(e->second->parent_changeset_id())) {
      under = contentThrough(e->second->parent_changeset_id(), "", seen);
    } else {
      under = commitContent(cm, ps && !ps->base_commit_id().empty() ? ps->base_commit_id() : stack.base_commit_id());
    }
    return ps ? applyEdits(std::move(under), *ps) : under;
  };
  // Parents first: an entry is replayed once its replayed parent has been.
  std::map<std::string, Files> oldContent, newContent;
  std::map<std::string, std::string> newPatchset;
  std::set<std::string> done;
  for (bool progress = true; progress;) {
    progress = false;
    for (auto& e : *stack.mutable_entries()) {
      const std::string& id = e.changeset_id();
      if (!replay.count(id) || done.count(id)) continue;
      const std::string& parent = e.parent_changeset_id();
      if (!parent.empty() && replay.count(parent) && !done.count(parent)) continue;
      bool parentReplayed = !parent.empty() && newPatchset.count(parent);
      bool parentInTree = !parent.empty() && entryOf.count(parent);
      bool parentOpen = parentInTree && open.count(parent);
      api::Changeset* cs = changesets.Find(id);
      const api::Patchset* ps = CurrentPatchset(*cs);
      std::string oldBase = !ps->base_commit_id().empty() ? ps->base_commit_id() : stack.base_commit_id();
      // Up to date: on its open parent's current patchset, or a root (or the
      // child of a landed changeset) already on the target.
      // A patchset that records conflicts is behind until a new patchset
      // resolves them.
      const bool moved = m.Ext<StackStore>().moved.count(id) > 0;
      bool behind = parentReplayed || moved || m.Ext<StackStore>().extraConflicts.count(id) > 0 ||
                    ps->conflicts_size() > 0;
      if (!behind && parentOpen) {
        const std::string& on = ps->base_kind() == "patchset" ? ps->base_patchset_id() : e.parent_patchset_id();
        behind = on != changesets.Find(parent)->current_patchset_id();
      } else if (!behind) {
        behind = oldBase != target || ps->base_kind() == "patchset";
      }
      if (!behind) {
        done.insert(id);
        progress = true;
        continue;
      }
      Files oldParent, newParent;
      std::set<std::string> seen{id};
      if (parentReplayed) {
        oldParent = oldContent[parent];
        newParent = newContent[parent];
      } else if (parentInTree) {
        oldParent = contentThrough(parent, e.parent_patchset_id(), seen);
        std::set<std::string> again{id};
        newParent = parentOpen ? contentThrough(parent, "", again) : commitContent(cm, target);
      } else {
        oldParent = commitContent(cm, oldBase);
        newParent = commitContent(cm, target);
      }
      if (moved) {
        auto made = PatchsetBaseFiles(ctx.server(), *ps);
        if (made) oldParent = filesOf(*made);
      }
      Files mine = applyEdits(oldParent, *ps);
      api::Patchset next = *ps;
      next.clear_conflicts();
      std::set<std::string> touched;
      for (const auto& fe : ps->file_edits()) {
        touched.insert(fe.path());
        if (fe.op() == "rename") touched.insert(fe.old_path());
      }
      for (const auto& path : touched) {
        auto o = sideOf(oldParent, path), n = sideOf(newParent, path), l = sideOf(mine, path);
        if (o == n || n == l) continue;
        if (o && n && l) {
          auto merged = mergedContent(cm, *o, *l, *n);
          if (merged && setUpsertContent(next, path, *merged)) continue;
        }
        api::PatchsetConflict* c = next.add_conflicts();
        c->set_path(path);
        c->set_conflict_class(conflictClass(o.has_value(), l.has_value(), n.has_value()));
        c->set_old_base_commit_id(oldBase);
        c->set_new_base_commit_id(target);
        c->set_base_fingerprint(fingerprint(o));
        c->set_local_fingerprint(fingerprint(l));
        c->set_remote_fingerprint(fingerprint(n));
        c->set_base_content_hash(o ? o->hash : "");
        c->set_local_content_hash(l ? l->hash : "");
        c->set_remote_content_hash(n ? n->hash : "");
      }
      auto& extra = m.Ext<StackStore>().extraConflicts;
      if (auto x = extra.find(id); x != extra.end()) {
        for (const auto& c : x->second) *next.add_conflicts() = c;
        extra.erase(x);
      }
      // Conflicts the patchset recorded on paths it edits stay until a new
      // patchset resolves them: the replayed edit still holds its own side
      // only. Their remote side is the new parent content.
      std::set<std::string> found;
      for (const auto& c : next.conflicts()) found.insert(c.path());
      for (const auto& old : ps->conflicts()) {
        if (found.count(old.path()) || !touched.count(old.path())) continue;
        api::PatchsetConflict* c = next.add_conflicts();
        *c = old;
        auto n = sideOf(newParent, old.path());
        c->set_new_base_commit_id(target);
        c->set_remote_fingerprint(fingerprint(n));
        c->set_remote_content_hash(n ? n->hash : "");
      }
      settleClashes(next, oldParent, newParent, oldBase, target);
      next.set_id(m.NewID("ps"));
      next.set_handle(next.id());
      next.set_number(cs->patchsets_size() + 1);
      next.set_base_commit_id(target);
      next.set_kind("restack");
      next.set_created_at(m.NowText());
      std::string parentPatchset;
      if (parentReplayed) {
        parentPatchset = newPatchset[parent];
      } else if (parentOpen) {
        if (const api::Changeset* p = changesets.Find(parent)) parentPatchset = p->current_patchset_id();
      }
      if (!parentPatchset.empty()) {
        next.set_base_kind("patchset");
        next.set_base_patchset_id(parentPatchset);
        e.set_parent_patchset_id(parentPatchset);
      } else {
        next.clear_base_kind();
        next.clear_base_patchset_id();
      }
      next.clear_base_tree_id();
      next.clear_result_tree_id();
      SetPatchsetTrees(m, next);
      *cs->add_patchsets() = next;
      cs->set_current_patchset_id(next.id());
      cs->set_current_patchset_number(next.number());
      cs->set_base_commit_id(target);
      oldContent[id] = std::move(mine);
      newContent[id] = applyEdits(newParent, next);
      newPatchset[id] = next.id();
      m.Ext<StackStore>().moved.erase(id);
      if (e.has_changeset()) *e.mutable_changeset() = *cs;
      e.set_state("open");
      *resp->add_entries() = *cs;
      done.insert(id);
      progress = true;
    }
  }
  stack.set_base_commit_id(target);
  stack.set_updated_at(m.NowText());
  resp->set_stack_id(stack.id());
  resp->set_status("restacked");
  return grpc::Status::OK;
}

grpc::Status reparentStackEntry(CallCtx& ctx, const api::ReparentStackEntryRequest& req, api::ChangesetStack* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  api::ChangesetStack* st = readableStack(ctx, req.stack_id());
  if (st == nullptr) return grpc::Status(grpc::StatusCode::NOT_FOUND, "stack " + req.stack_id() + " not found");
  std::map<std::string, api::ChangesetStackEntry*> byID;
  for (auto& e : *st->mutable_entries()) byID[e.changeset_id()] = &e;
  auto it = byID.find(req.changeset_id());
  if (it == byID.end()) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "changeset " + req.changeset_id() + " is not in the tree");
  }
  const std::string& parent = req.new_parent_changeset_id();
  if (!parent.empty()) {
    if (!byID.count(parent)) {
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "new parent " + parent + " is not in the tree");
    }
    // The new parent may not be the entry or lie below it.
    std::set<std::string> seen;
    for (auto at = byID.find(parent); at != byID.end() && seen.insert(at->first).second;
         at = byID.find(at->second->parent_changeset_id())) {
      if (at->first == req.changeset_id()) {
        return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                            "moving " + req.changeset_id() + " under " + parent + " would make a loop");
      }
    }
  }
  api::ChangesetStackEntry& e = *it->second;
  if (e.parent_changeset_id() != parent) m.Ext<StackStore>().moved.insert(e.changeset_id());
  int64_t order = req.sibling_order() > 0 ? req.sibling_order() : NextSiblingOrder(*st, parent);
  e.set_parent_changeset_id(parent);
  e.set_parent_patchset_id(parent.empty() ? std::string() : req.new_parent_patchset_id());
  e.set_sibling_order(order);
  if (api::Changeset* cs = m.Ext<ChangesetStore>().Find(e.changeset_id())) cs->set_parent_changeset_id(parent);
  st->set_updated_at(m.NowText());
  LayOutStack(*st);
  *resp = shownStack(m, *st);
  return grpc::Status::OK;
}

grpc::Status detachStackEntry(CallCtx& ctx, const api::DetachStackEntryRequest& req,
                              api::DetachStackEntryResponse* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  api::ChangesetStack* src = readableStack(ctx, req.stack_id());
  if (src == nullptr) return grpc::Status(grpc::StatusCode::NOT_FOUND, "stack " + req.stack_id() + " not found");
  ChangesetStore& changesets = m.Ext<ChangesetStore>();
  api::Changeset* named = changesets.Find(req.changeset_id());
  std::string id = named ? named->id() : req.changeset_id();
  std::map<std::string, std::string> parentOf;
  for (const auto& e : src->entries()) parentOf[e.changeset_id()] = e.parent_changeset_id();
  if (!parentOf.count(id)) return grpc::Status(grpc::StatusCode::NOT_FOUND, "changeset " + id + " is not in the tree");
  if (parentOf[id].empty()) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "changeset " + id + " is a root of the tree");
  }
  // The entry and everything below it.
  auto below = [&](std::string at) {
    std::set<std::string> seen;
    while (!at.empty() && seen.insert(at).second) {
      if (at == id) return true;
      at = parentOf[at];
    }
    return false;
  };
  api::ChangesetStack dst;
  dst.set_id(m.NewID("stk"));
  *dst.mutable_authoring_slice() = src->authoring_slice();
  dst.set_target_ref(src->target_ref());
  dst.set_base_commit_id(src->base_commit_id());
  dst.set_title(!req.title().empty() ? req.title() : named ? named->title() : std::string());
  dst.set_status("open");
  dst.set_created_at(m.NowText());
  dst.set_updated_at(dst.created_at());
  dst.set_root_entry_id(id);
  dst.set_active_entry_id(id);
  api::ChangesetStack kept = *src;
  kept.clear_entries();
  for (const auto& e : src->entries()) {
    if (!below(e.changeset_id())) {
      *kept.add_entries() = e;
      continue;
    }
    api::ChangesetStackEntry moved = e;
    moved.set_stack_id(dst.id());
    if (e.changeset_id() == id) {
      m.Ext<StackStore>().moved.insert(id);
      moved.clear_parent_changeset_id();
      moved.clear_parent_patchset_id();
      moved.set_sibling_order(1);
    }
    if (api::Changeset* cs = changesets.Find(e.changeset_id())) {
      cs->set_stack_id(dst.id());
      if (e.changeset_id() == id) cs->clear_parent_changeset_id();
    }
    *dst.add_entries() = std::move(moved);
  }
  if (kept.active_entry_id().empty() || below(kept.active_entry_id())) kept.set_active_entry_id(kept.root_entry_id());
  kept.set_updated_at(m.NowText());
  LayOutStack(kept);
  LayOutStack(dst);
  *src = std::move(kept);
  auto& store = m.Ext<StackStore>();
  std::string dstID = dst.id();
  store.byID[dstID] = std::move(dst);
  *resp->mutable_source_stack() = shownStack(m, store.byID[req.stack_id()]);
  if (!store.detachWithoutTree) *resp->mutable_detached_stack() = shownStack(m, store.byID[dstID]);
  return grpc::Status::OK;
}

Result<Json> putStack(Model& m, const Json& args) {
  api::ChangesetStack stack;
  google::protobuf::util::JsonParseOptions opts;
  auto st = google::protobuf::util::JsonStringToMessage(args.dump(), &stack, opts);
  if (!st.ok()) return Errorf("changeset.put_stack: {}", std::string(st.message()));
  if (stack.id().empty()) return Errorf("changeset.put_stack: id is required");
  auto lock = m.Acquire();
  const auto& ref = stack.authoring_slice();
  if (m.FindSlice(ref.account(), ref.slice()) == nullptr) {
    return Errorf("changeset.put_stack: unknown authoring slice {}:{}", ref.account(), ref.slice());
  }
  for (auto& e : *stack.mutable_entries()) {
    if (e.stack_id().empty()) e.set_stack_id(stack.id());
    if (e.has_changeset() && e.changeset().id().empty()) e.mutable_changeset()->set_id(e.changeset_id());
    if (e.has_changeset()) {
      api::Changeset cs = e.changeset();
      if (!cs.has_authoring_slice()) *cs.mutable_authoring_slice() = ref;
      StoreChangeset(m, std::move(cs));
    }
  }
  if (stack.created_at().empty()) stack.set_created_at(m.NowText());
  if (stack.updated_at().empty()) stack.set_updated_at(stack.created_at());
  std::string id = stack.id();
  m.Ext<StackStore>().byID[id] = std::move(stack);
  return Json{{"id", id}};
}

}  // namespace

api::ChangesetStack* FindStack(Model& m, const std::string& id) {
  auto lock = m.Acquire();
  auto& store = m.Ext<StackStore>();
  auto it = store.byID.find(id);
  return it == store.byID.end() ? nullptr : &it->second;
}

api::ChangesetStack& PutStack(Model& m, api::ChangesetStack stack) {
  auto lock = m.Acquire();
  auto& slot = m.Ext<StackStore>().byID[stack.id()];
  slot = std::move(stack);
  return slot;
}

void RegisterChangesetStackService(TestServer& server) {
  server.Handle<api::GetStackRequest, api::ChangesetStack>("ChangesetStackService/GetStack", getStack);
  server.Handle<api::RestackRequest, api::RestackResponse>("ChangesetStackService/Restack", restack);
  server.Handle<api::ReparentStackEntryRequest, api::ChangesetStack>("ChangesetStackService/ReparentStackEntry",
                                                                    reparentStackEntry);
  server.Handle<api::DetachStackEntryRequest, api::DetachStackEntryResponse>("ChangesetStackService/DetachStackEntry",
                                                                            detachStackEntry);
  server.AddControlOp("changeset.stack_behaviour", [&server](const Json& args) -> Result<Json> {
    Model& m = server.model();
    auto lock = m.Acquire();
    if (!args.is_object()) return Errorf("changeset.stack_behaviour: want an object");
    auto& store = m.Ext<StackStore>();
    store.detachWithoutTree = args.value("detach_without_tree", store.detachWithoutTree);
    return Json{{"detach_without_tree", store.detachWithoutTree}};
  });
  server.AddControlOp("changeset.restack_conflict", [&server](const Json& args) -> Result<Json> {
    Model& m = server.model();
    auto lock = m.Acquire();
    api::PatchsetConflict c;
    auto st = google::protobuf::util::JsonStringToMessage(args.value("conflict", Json::object()).dump(), &c);
    if (!st.ok()) return Errorf("changeset.restack_conflict: {}", std::string(st.message()));
    m.Ext<StackStore>().extraConflicts[args.value("changeset_id", std::string())].push_back(c);
    return Json::object();
  });
  server.AddControlOp("changeset.put_stack", [&server](const Json& args) { return putStack(server.model(), args); });
  server.AddControlOp("changeset.stack_status", [&server](const Json& args) -> Result<Json> {
    Model& m = server.model();
    auto lock = m.Acquire();
    auto& store = m.Ext<StackStore>();
    auto it = store.byID.find(args.value("id", std::string()));
    if (it == store.byID.end()) return Errorf("changeset.stack_status: unknown tree");
    it->second.set_status(args.value("status", std::string()));
    return Json::object();
  });
}

}  // namespace tw::testserver
