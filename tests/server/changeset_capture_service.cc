// Starting a dependency tree with one changeset, as an agent's first
// capture does: ChangesetStackService/CreateStack makes an open tree on a
// slice the caller may propose to (its base the given commit, else the
// head), and AddStackEntry makes a draft changeset in it (the tree's slice,
// target and base; the entry's title) under the given parent, or as the
// tree's root.
#include <string>

#include "proto/core/v1/changeset.pb.h"
#include "server/changeset_model.h"
#include "server/content_model.h"
#include "server/model.h"
#include "server/services.h"
#include "server/slice_state.h"
#include "server/test_server.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;
using grpc::StatusCode;

// The checks all come before NewID and PutStack, so a refused request takes no id and stores no
// stack.
grpc::Status createStack(CallCtx& ctx, const api::CreateStackRequest& req, api::ChangesetStack* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  const auto& ref = req.authoring_slice();
  Slice* s = ReadableSlice(m, ctx.subjectId(), ref.account(), ref.slice());
  if (s == nullptr) return grpc::Status(StatusCode::NOT_FOUND, "slice " + ref.account() + ":" + ref.slice() + " not found");
  if (req.target_ref() != "refs/global/main") {
    return grpc::Status(StatusCode::INVALID_ARGUMENT, "target_ref must be refs/global/main");
  }
  ContentModel& cm = Content(ctx.server());
  // An empty base skips this lookup and falls back to the head below; only a base the caller names
  // can fail here.
  if (!req.base_commit_id().empty() && !cm.FindCommit(req.base_commit_id())) {
    return grpc::Status(StatusCode::NOT_FOUND, "commit " + req.base_commit_id() + " not found");
  }
  api::ChangesetStack st;
  st.set_id(m.NewID("stk"));
  st.mutable_authoring_slice()->set_account(s->account);
  st.mutable_authoring_slice()->set_slice(s->name);
  st.set_target_ref(req.target_ref());
  // The head is resolved to a commit id now and stored. addStackEntry copies that stored id, so an
  // entry added after the head has moved still starts from the stack's base.
  st.set_base_commit_id(req.base_commit_id().empty() ? cm.Head() : req.base_commit_id());
  st.set_title(req.title());
  st.set_status("open");
  st.set_created_at(m.NowText());
  // Copied rather than read from the clock again, so a new stack's two times are equal.
  st.set_updated_at(st.created_at());
  *resp = PutStack(m, std::move(st));
  return grpc::Status::OK;
}

// Links are written on both sides: the stored changeset names its stack and parent, and the stack
// gains an entry naming the changeset. The lock is held throughout, including the call to
// CreateChangesetFor.
grpc::Status addStackEntry(CallCtx& ctx, const api::AddStackEntryRequest& req, api::Changeset* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  api::ChangesetStack* st = FindStack(m, req.stack_id());
  const Slice* s = st ? m.FindSlice(st->authoring_slice().account(), st->authoring_slice().slice()) : nullptr;
  // An unknown stack, a vanished slice and an unreadable slice give the same answer, so a caller
  // without access can't tell that the stack exists.
  if (st == nullptr || s == nullptr || !m.CanRead(ctx.subjectId(), *s)) {
    return grpc::Status(StatusCode::NOT_FOUND, "stack " + req.stack_id() + " not found");
  }
  if (!req.parent_changeset_id().empty()) {
    bool found = false;
    for (const auto& e : st->entries()) found = found || e.changeset_id() == req.parent_changeset_id();
    if (!found) return grpc::Status(StatusCode::NOT_FOUND, "parent " + req.parent_changeset_id() + " is not in the stack");
  }
  api::CreateChangesetRequest creq;
  *creq.mutable_authoring_slice() = st->authoring_slice();
  creq.set_target_ref(st->target_ref());
  creq.set_base_commit_id(st->base_commit_id());
  creq.set_title(req.title());
  creq.set_description(req.description());
  api::Changeset made;
  // Runs before the stack is touched: on failure no entry has been added.
  if (auto status = CreateChangesetFor(ctx, creq, &made); !status.ok()) return status;
  // `made` is a local message, so the links must be set on the stored changeset, found by its id.
  api::Changeset* cs = ChangesetsOf(ctx.server()).Find(made.id());
  cs->set_stack_id(st->id());
  cs->set_parent_changeset_id(req.parent_changeset_id());
  api::ChangesetStackEntry* e = st->add_entries();
  e->set_stack_id(st->id());
  e->set_changeset_id(cs->id());
  e->set_parent_changeset_id(req.parent_changeset_id());
  e->set_parent_patchset_id(req.parent_patchset_id());
  // Zero or less counts as not given. NextSiblingOrder then sees the new entry already in the
  // stack, with its parent set and its order still 0.
  e->set_sibling_order(req.sibling_order() > 0 ? req.sibling_order()
                                               : NextSiblingOrder(*st, req.parent_changeset_id()));
  e->set_state("open");
  // The first entry stays root while the newest becomes active: after A, then B under A, the root
  // is A and the active entry is B.
  if (st->root_entry_id().empty()) st->set_root_entry_id(cs->id());
  st->set_active_entry_id(cs->id());
  st->set_updated_at(m.NowText());
  LayOutStack(*st);
  *e->mutable_changeset() = *cs;
  *resp = *cs;
  return grpc::Status::OK;
}

}  // namespace

void RegisterChangesetCaptureHandlers(TestServer& server) {
  server.Handle<api::CreateStackRequest, api::ChangesetStack>("ChangesetStackService/CreateStack", createStack);
  server.Handle<api::AddStackEntryRequest, api::Changeset>("ChangesetStackService/AddStackEntry", addStackEntry);
}

}  // namespace tw::testserver
