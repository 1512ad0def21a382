// The shape of a dependency tree and its submission: entries laid out after
// every change (depth from the parent links, display order a walk from the
// roots by sibling order), the state a read shows (an entry whose parent
// moved on to another patchset needs a restack until it is replayed; a tree
// whose every changeset landed or was abandoned is closed), and
// SubmitStack, which submits a whole tree or one subtree parent first and
// answers per entry: submitted, pending_publish, or blocked with a reason.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "proto/core/v1/changeset.pb.h"
#include "server/changeset_model.h"
#include "server/model.h"
#include "server/services.h"
#include "server/test_server.h"

namespace tw::testserver {

namespace api = tarnwick::core::v1;

namespace {

using grpc::StatusCode;

bool landedOrAbandoned(const std::string& status) { return status == "submitted" || status == "abandoned"; }

// The children of each parent id ("" for the roots), by sibling order then
// id.
std::map<std::string, std::vector<api::ChangesetStackEntry*>> childrenByParent(api::ChangesetStack& st) {
  std::set<std::string> ids;
  for (const auto& e : st.entries()) ids.insert(e.changeset_id());
  std::map<std::string, std::vector<api::ChangesetStackEntry*>> out;
  for (auto& e : *st.mutable_entries()) {
    // A parent the tree does not hold makes the entry a root of the walk.
    std::string parent = ids.count(e.parent_changeset_id()) ? e.parent_changeset_id() : std::string();
    out[parent].push_back(&e);
  }
  for (auto& [parent, kids] : out) {
    std::sort(kids.begin(), kids.end(), [](const auto* a, const auto* b) {
      if (a->sibling_order() != b->sibling_order()) return a->sibling_order() < b->sibling_order();
      return a->changeset_id() < b->changeset_id();
    });
  }
  return out;
}

// Entries in walk order from `start` (all roots for ""), each once.
std::vector<api::ChangesetStackEntry*> walkFrom(api::ChangesetStack& st, const std::string& start) {
  auto kids = childrenByParent(st);
  std::vector<api::ChangesetStackEntry*> out;
  std::set<std::string> seen;
  std::vector<api::ChangesetStackEntry*> todo;
  if (start.empty()) {
    auto& roots = kids[""];
    todo.assign(roots.rbegin(), roots.rend());
  } else {
    for (auto& e : *st.mutable_entries()) {
      if (e.changeset_id() == start) todo.push_back(&e);
    }
  }
  while (!todo.empty()) {
    api::ChangesetStackEntry* e = todo.back();
    todo.pop_back();
    if (!seen.insert(e->changeset_id()).second) continue;
    out.push_back(e);
    auto it = kids.find(e->changeset_id());
    if (it == kids.end()) continue;
    for (auto k = it->second.rbegin(); k != it->second.rend(); ++k) todo.push_back(*k);
  }
  return out;
}

grpc::Status submitStack(CallCtx& ctx, const api::SubmitStackRequest& req, api::SubmitStackResponse* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  api::ChangesetStack* st = FindStack(m, req.stack_id());
  const Slice* s = st ? m.FindSlice(st->authoring_slice().account(), st->authoring_slice().slice()) : nullptr;
  if (st == nullptr || s == nullptr || !m.CanRead(ctx.subjectId(), *s)) {
    return grpc::Status(StatusCode::NOT_FOUND, "stack " + req.stack_id() + " not found");
  }
  ChangesetStore& store = ChangesetsOf(ctx.server());
  std::string start = req.subtree_root_changeset_id();
  if (!start.empty()) {
    bool ambiguous = false;
    std::vector<std::string> candidates;
    api::Changeset* named = store.Find(start, &ambiguous, &candidates);
    if (ambiguous) {
      std::string names;
      for (const auto& id : candidates) {
        for (const auto& e : st->entries()) {
          if (e.changeset_id() == id) names += (names.empty() ? ": " : ", ") + id;
        }
      }
      return grpc::Status(StatusCode::INVALID_ARGUMENT, "changeset prefix " + start + " names several changesets" + names);
    }
    std::string id = named ? named->id() : start;
    bool inTree = false;
    for (const auto& e : st->entries()) inTree = inTree || e.changeset_id() == id;
    if (!inTree) return grpc::Status(StatusCode::NOT_FOUND, "changeset " + start + " is not in the stack");
    start = id;
  }
  api::ChangesetStack shown = *st;
  ShowStackState(m, shown);
  std::map<std::string, std::string> stateOf;
  for (const auto& e : shown.entries()) stateOf[e.changeset_id()] = e.state();

  std::map<std::string, std::string> outcome;  // changeset id -> result status
  bool blocked = false;
  for (api::ChangesetStackEntry* e : walkFrom(*st, start)) {
    api::Changeset* cs = store.Find(e->changeset_id());
    if (cs == nullptr || cs->status() == "abandoned") continue;
    api::SubmitStackEntryResult* r = resp->add_results();
    r->set_changeset_id(cs->id());
    auto block = [&](const std::string& reason) {
      r->set_status("blocked");
      r->set_blocked_reason(reason);
      outcome[cs->id()] = "blocked";
      blocked = true;
    };
    if (cs->status() == "submitted") {
      r->set_status("submitted");
      r->set_commit_id(cs->commit_id());
      outcome[cs->id()] = "submitted";
      continue;
    }
    // A parent that has not landed (in this answer or before) holds its
    // dependents back.
    auto parent = outcome.find(e->parent_changeset_id());
    const api::Changeset* parentCS = e->parent_changeset_id().empty() ? nullptr : store.Find(e->parent_changeset_id());
    bool parentInTree = false;
    for (const auto& x : st->entries()) parentInTree = parentInTree || x.changeset_id() == e->parent_changeset_id();
    bool held = parent != outcome.end() ? parent->second != "submitted"
                                        : parentInTree && parentCS != nullptr && parentCS->status() != "submitted";
    if (held) {
      block("BlockedOnStackParent");
      continue;
    }
    if (stateOf[cs->id()] == "needs_restack") {
      block("NeedsRestack");
      continue;
    }
    if (!IsDraftStatus(cs->status())) {
      block("changeset is " + cs->status());
      continue;
    }
    if (cs->patchsets().empty()) {
      block("changeset has no patchset");
      continue;
    }
    if (std::string reason = SubmitBlockedReason(ctx.server(), *cs); !reason.empty()) {
      block(reason);
      continue;
    }
    const ChangesetBehaviour& b = store.behaviour();
    if (b.publishPolls > 0 || !b.publishFailStatus.empty()) {
      cs->set_status("pending_publish");
      cs->set_pending_publish_id("pub_" + cs->id());
      store.pending()[cs->id()] = std::max(1, b.publishPolls);
      r->set_status("pending_publish");
      r->set_pending_publish_id(cs->pending_publish_id());
      outcome[cs->id()] = "pending_publish";
      continue;
    }
    PublishChangeset(ctx.server(), *cs);
    if (cs->status() != "submitted") {
      block("changeset is " + cs->status());
      continue;
    }
    r->set_status("submitted");
    r->set_commit_id(cs->commit_id());
    outcome[cs->id()] = "submitted";
  }
  resp->set_stack_id(st->id());
  resp->set_status(blocked ? "partial" : "submitted");
  return grpc::Status::OK;
}

}  // namespace

void LayOutStack(api::ChangesetStack& st) {
  std::map<std::string, api::ChangesetStackEntry*> byID;
  for (auto& e : *st.mutable_entries()) byID[e.changeset_id()] = &e;
  // Depth: the parent links walked up; a loop keeps what the entry had.
  for (auto& e : *st.mutable_entries()) {
    std::set<std::string> seen{e.changeset_id()};
    int64_t depth = 0;
    bool loop = false;
    for (auto it = byID.find(e.parent_changeset_id()); it != byID.end();
         it = byID.find(it->second->parent_changeset_id())) {
      if (!seen.insert(it->first).second) {
        loop = true;
        break;
      }
      ++depth;
    }
    if (!loop) e.set_depth(depth);
  }
  int64_t order = 0;
  for (api::ChangesetStackEntry* e : walkFrom(st, "")) e->set_display_order(++order);
  std::string root;
  for (const auto& e : st.entries()) {
    if (e.parent_changeset_id().empty() && root.empty()) root = e.changeset_id();
  }
  // The named root stays while it is still a root of the tree.
  auto named = byID.find(st.root_entry_id());
  bool stillRoot = named != byID.end() && !byID.count(named->second->parent_changeset_id());
  if (!root.empty() && !stillRoot) st.set_root_entry_id(root);
}

int64_t NextSiblingOrder(const api::ChangesetStack& st, const std::string& parentID) {
  int64_t next = 1;
  for (const auto& e : st.entries()) {
    if (e.parent_changeset_id() == parentID) next = std::max(next, e.sibling_order() + 1);
  }
  return next;
}

void ShowStackState(Model& m, api::ChangesetStack& st) {
  ChangesetStore& store = m.Ext<ChangesetStore>();
  std::map<std::string, const api::Changeset*> byID;
  for (const auto& e : st.entries()) byID[e.changeset_id()] = store.Find(e.changeset_id());
  bool closed = st.entries_size() > 0;
  for (auto& e : *st.mutable_entries()) {
    const api::Changeset* cs = byID[e.changeset_id()];
    if (cs == nullptr || !landedOrAbandoned(cs->status())) closed = false;
    if (cs == nullptr || landedOrAbandoned(cs->status()) || e.parent_patchset_id().empty()) continue;
    auto parent = byID.find(e.parent_changeset_id());
    if (parent == byID.end() || parent->second == nullptr) continue;
    const api::Changeset* p = parent->second;
    if (!landedOrAbandoned(p->status()) && !p->current_patchset_id().empty() &&
        p->current_patchset_id() != e.parent_patchset_id()) {
      e.set_state("needs_restack");
    }
  }
  if (closed) st.set_status("closed");
}

void RegisterStackSubmitHandlers(TestServer& server) {
  server.Handle<api::SubmitStackRequest, api::SubmitStackResponse>("ChangesetStackService/SubmitStack", submitStack);
}

}  // namespace tw::testserver
