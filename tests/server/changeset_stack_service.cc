// ChangesetStackService over a small store of dependency trees: GetStack
// answers from the trees a test put in, to callers who may read the tree's
// authoring slice, with each embedded changeset as the changeset store holds
// it now, needs_restack and closed as stack_service.cc shows them. Restack
// replays, parents first, every open entry's current patchset (with a start
// and without siblings: the start and its dependents) onto its new base:
// its parent's replayed or current content, or the target commit when the
// parent landed or for a root. A path the new parent content changed
// differently from the replayed edit becomes a PatchsetConflict with the
// three content hashes; each replayed changeset gets a new patchset (kind
// "restack", based on its parent's patchset) and comes back in `entries`,
// and the tree's base moves.
// ReparentStackEntry moves an entry under another parent, or makes it a root.
//
// Control ops:
//   changeset.put_stack   a ChangesetStack in ProtoJSON form (id and
//                         authoring_slice required; the slice must exist);
//                         replaces a tree of the same id -> {"id": ...};
//                         the changesets its entries carry go to the
//                         changeset store (changeset_service.cc)
//   changeset.stack_status {"id", "status"}: a tree marked "closed", … -> {}
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>

#include <optional>
#include <set>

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
};

grpc::Status getStack(CallCtx& ctx, const api::GetStackRequest& req, api::ChangesetStack* resp) {
  if (req.stack_id().empty()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "stack_id is required");
  Model& m = ctx.model();
  auto lock = m.Acquire();
  auto& store = m.Ext<StackStore>();
  auto it = store.byID.find(req.stack_id());
  const Slice* slice = nullptr;
  if (it != store.byID.end()) {
    slice = m.FindSlice(it->second.authoring_slice().account(), it->second.authoring_slice().slice());
  }
  // A tree on a slice the caller may not read is reported like a missing one.
  if (slice == nullptr || !m.CanRead(ctx.subjectId(), *slice)) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "stack " + req.stack_id() + " not found");
  }
  *resp = it->second;
  // Embedded changesets as they are now (patchsets added, submitted, …).
  ChangesetStore& changesets = m.Ext<ChangesetStore>();
  for (auto& e : *resp->mutable_entries()) {
    if (!e.has_changeset()) continue;
    if (const api::Changeset* cs = changesets.Find(e.changeset_id())) *e.mutable_changeset() = *cs;
  }
  ShowStackState(m, *resp);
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

const api::Patchset* currentOf(const api::Changeset& cs) {
  for (const auto& p : cs.patchsets()) {
    if (p.id() == cs.current_patchset_id()) return &p;
  }
  return cs.patchsets_size() > 0 ? &cs.patchsets(cs.patchsets_size() - 1) : nullptr;
}

bool openStatus(const std::string& status) { return status != "submitted" && status != "abandoned"; }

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

grpc::Status restack(CallCtx& ctx, const api::RestackRequest& req, api::RestackResponse* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  auto& store = m.Ext<StackStore>();
  auto it = store.byID.find(req.stack_id());
  const Slice* slice = nullptr;
  if (it != store.byID.end()) {
    slice = m.FindSlice(it->second.authoring_slice().account(), it->second.authoring_slice().slice());
  }
  if (slice == nullptr || !m.CanRead(ctx.subjectId(), *slice)) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "stack " + req.stack_id() + " not found");
  }
  api::ChangesetStack& stack = it->second;
  ContentModel& cm = Content(ctx.server());
  std::string target = req.target_base_commit_id().empty() ? cm.Head() : req.target_base_commit_id();
  if (!cm.FindCommit(target)) return grpc::Status(grpc::StatusCode::NOT_FOUND, "commit " + target + " not found");
  ChangesetStore& changesets = m.Ext<ChangesetStore>();

  auto changesetOf = [&](const api::ChangesetStackEntry& e) { return changesets.Find(e.changeset_id()); };
  std::map<std::string, const api::ChangesetStackEntry*> entryOf;
  for (const auto& e : stack.entries()) entryOf[e.changeset_id()] = &e;
  std::set<std::string> open;
  for (const auto& e : stack.entries()) {
    const api::Changeset* cs = changesetOf(e);
    if (cs != nullptr && openStatus(cs->status()) && currentOf(*cs) != nullptr) open.insert(e.changeset_id());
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
    const api::Patchset* ps = cs ? currentOf(*cs) : nullptr;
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
      bool parentReplayed = !parent.empty() && replay.count(parent);
      if (parentReplayed && !done.count(parent)) continue;
      bool parentInTree = !parent.empty() && entryOf.count(parent);
      bool parentOpen = parentInTree && open.count(parent);
      api::Changeset* cs = changesets.Find(id);
      const api::Patchset* ps = currentOf(*cs);
      std::string oldBase = !ps->base_commit_id().empty() ? ps->base_commit_id() : stack.base_commit_id();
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
      *cs->add_patchsets() = next;
      cs->set_current_patchset_id(next.id());
      cs->set_current_patchset_number(next.number());
      cs->set_base_commit_id(target);
      oldContent[id] = std::move(mine);
      newContent[id] = applyEdits(newParent, *ps);
      newPatchset[id] = next.id();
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
  auto& store = m.Ext<StackStore>();
  auto it = store.byID.find(req.stack_id());
  const Slice* slice = nullptr;
  if (it != store.byID.end()) {
    slice = m.FindSlice(it->second.authoring_slice().account(), it->second.authoring_slice().slice());
  }
  if (slice == nullptr || !m.CanRead(ctx.subjectId(), *slice)) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "stack " + req.stack_id() + " not found");
  }
  for (auto& e : *it->second.mutable_entries()) {
    if (e.changeset_id() != req.changeset_id()) continue;
    int64_t order = req.sibling_order() > 0 ? req.sibling_order()
                                            : NextSiblingOrder(it->second, req.new_parent_changeset_id());
    e.set_parent_changeset_id(req.new_parent_changeset_id());
    e.set_parent_patchset_id(req.new_parent_patchset_id());
    e.set_sibling_order(order);
    LayOutStack(it->second);
    *resp = it->second;
    return grpc::Status::OK;
  }
  return grpc::Status(grpc::StatusCode::NOT_FOUND, "changeset " + req.changeset_id() + " is not in the tree");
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
