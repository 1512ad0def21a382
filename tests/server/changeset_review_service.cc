// The review actions on one changeset, over the changeset store:
// ApproveChangeset records the caller's approval of the current patchset
// (one per subject and patchset; SubmitChangeset counts them);
// AbandonChangeset; UpdateChangesetInfo changes the title and description
// (a present empty text clears); AddChangesetCollaborator,
// RemoveChangesetCollaborator and HandoffChangeset take a username or a
// subject id, and a hand-off keeps the first author as original_author.
// Every action but approval is refused once the changeset is submitted or
// abandoned, and is the author's, a collaborator's (not hand-off) or an
// owner's or admin's of the slice's account; approval needs an open
// changeset with a patchset.
#include <algorithm>

#include "proto/core/v1/changeset.pb.h"
#include "server/changeset_model.h"
#include "server/model.h"
#include "server/services.h"
#include "server/test_server.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;
using grpc::StatusCode;


// The handlers here share one path: take the model lock, resolve the selector through
// ReadableChangeset (directly in approve, through openForChange elsewhere), check status and
// rights, then edit the changeset in place. The changeset pointer leads into the store, so the
// lock is held until the handler returns. People are recorded by the name nameOf gives, the
// username or else the subject id, which is why a given user is resolved to a Subject before lists
// are compared. Each refusal comes before the first edit, so a failed call leaves the changeset as
// it was.
std::string nameOf(const Subject& s) { return s.username.empty() ? s.id : s.username; }

// The caller as the changeset's author, collaborator and approval name it.
std::string callerName(Model& m, const std::string& subjectId) {
  const Subject* s = m.FindSubject(subjectId);
  // A subject the model does not know is named by the raw id, so callers need no failure path.
  return s ? nameOf(*s) : subjectId;
}

bool isAuthor(Model& m, const api::Changeset& cs, const std::string& subjectId) {
  // The empty check matters because a changeset made by the changeset.create control op has no
  // author, and an empty name must not match anyone. Both forms are compared because the stored
  // author may be a username or a subject id.
  return !cs.author().empty() && (cs.author() == subjectId || cs.author() == callerName(m, subjectId));
}

bool isCollaborator(Model& m, const api::Changeset& cs, const std::string& subjectId) {
  std::string name = callerName(m, subjectId);
  return std::any_of(cs.collaborators().begin(), cs.collaborators().end(),
                     [&](const std::string& c) { return c == name || c == subjectId; });
}

bool isAccountAdmin(Model& m, const Slice& s, const std::string& subjectId) {
  // Only the role in the slice's account counts; a role shared on the slice itself gives no right
  // here.
  auto role = m.RoleIn(s.account, subjectId);
  return role && (*role == "owner" || *role == "admin");
}

// The changeset, still open, for an action that changes it.
grpc::Status openForChange(CallCtx& ctx, const std::string& selector, bool collaboratorsMay, api::Changeset** cs) {
  // The caller must already hold the model lock, and may use *cs only when the status is OK, since
  // it is set before the later checks can refuse.
  Slice* s = nullptr;
  // Reading rights are checked first, so a caller who cannot read the slice gets NOT_FOUND and
  // learns neither status nor author.
  if (auto st = ReadableChangeset(ctx, selector, cs, &s); !st.ok()) return st;
  Model& m = ctx.model();
  // Open means an empty status, "draft" or "open", so "pending_publish" and "publish_failed" are
  // refused here as well.
  if (!IsDraftStatus((*cs)->status())) {
    return Fail(StatusCode::FAILED_PRECONDITION,
                "changeset " + (*cs)->id() + " is " + (*cs)->status() + " and can no longer be changed");
  }
  // With collaboratorsMay false, a collaborator passes only by also being the author or an account
  // owner or admin.
  if (!isAuthor(m, **cs, ctx.subjectId()) && !(collaboratorsMay && isCollaborator(m, **cs, ctx.subjectId())) &&
      !isAccountAdmin(m, *s, ctx.subjectId())) {
    return Fail(StatusCode::PERMISSION_DENIED, "only the author or an admin may change changeset " + (*cs)->id());
  }
  return grpc::Status::OK;
}

// A user given as a username or a subject id.
grpc::Status findUser(Model& m, const std::string& user, const Subject** out) {
  if (user.empty()) return Fail(StatusCode::INVALID_ARGUMENT, "username is required");
  // The username lookup goes first, so text that is one user's username and another's id means the
  // former.
  const Subject* s = m.FindSubjectByUsername(user);
  if (s == nullptr) s = m.FindSubject(user);
  if (s == nullptr) return Fail(StatusCode::NOT_FOUND, "user " + user + " not found");
  *out = s;
  return grpc::Status::OK;
}

// This skips openForChange because approval is not tied to authorship or an admin role: being able
// to read the slice is enough.
grpc::Status approve(CallCtx& ctx, const api::ApproveChangesetRequest& req, api::ApproveChangesetResponse* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  api::Changeset* cs = nullptr;
  Slice* s = nullptr;
  if (auto st = ReadableChangeset(ctx, req.changeset_id(), &cs, &s); !st.ok()) return st;
  if (!IsDraftStatus(cs->status())) {
    return Fail(StatusCode::FAILED_PRECONDITION, "changeset " + cs->id() + " is " + cs->status());
  }
  const api::Patchset* ps = CurrentPatchset(*cs);
  if (ps == nullptr) return Fail(StatusCode::FAILED_PRECONDITION, "changeset " + cs->id() + " has no patchset");
  api::ActorAttribution who;
  who.set_acting_subject_id(ctx.subjectId());
  who.set_acting_username(callerName(m, ctx.subjectId()));
  auto& approvals = *cs->mutable_approvals();
  // Dropping the caller's earlier approval of this patchset before adding the new one keeps a
  // repeat from counting twice and refreshes its time. Approving patchset 1 twice and patchset 2
  // once leaves two entries, one for each.
  approvals.erase(std::remove_if(approvals.begin(), approvals.end(),
                                 [&](const api::ChangesetApproval& a) {
                                   return a.subject_id() == ctx.subjectId() && a.patchset_id() == ps->id();
                                 }),
                  approvals.end());
  api::ChangesetApproval* a = cs->add_approvals();
  a->set_patchset_id(ps->id());
  a->set_subject_id(ctx.subjectId());
  a->set_username(callerName(m, ctx.subjectId()));
  a->set_created_at(m.NowText());
  *a->mutable_attribution() = who;
  resp->set_changeset_id(cs->id());
  resp->set_patchset_id(ps->id());
  resp->set_subject_id(ctx.subjectId());
  *resp->mutable_attribution() = who;
  return grpc::Status::OK;
}

grpc::Status abandon(CallCtx& ctx, const api::AbandonChangesetRequest& req, api::Empty*) {
  auto lock = ctx.model().Acquire();
  api::Changeset* cs = nullptr;
  if (auto st = openForChange(ctx, req.changeset_id(), true, &cs); !st.ok()) return st;
  // Only the status changes; patchsets and approvals stay. A second abandon is then refused by
  // openForChange.
  cs->set_status("abandoned");
  return grpc::Status::OK;
}

grpc::Status updateInfo(CallCtx& ctx, const api::UpdateChangesetInfoRequest& req, api::Changeset* resp) {
  auto lock = ctx.model().Acquire();
  api::Changeset* cs = nullptr;
  if (auto st = openForChange(ctx, req.changeset_id(), true, &cs); !st.ok()) return st;
  // A field absent from the request keeps its stored text, so a title-only update leaves the
  // description alone.
  if (req.has_title()) cs->set_title(req.title());
  if (req.has_description()) cs->set_description(req.description());
  *resp = *cs;
  return grpc::Status::OK;
}

grpc::Status addCollaborator(CallCtx& ctx, const api::AddChangesetCollaboratorRequest& req, api::Changeset* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  api::Changeset* cs = nullptr;
  if (auto st = openForChange(ctx, req.changeset_id(), false, &cs); !st.ok()) return st;
  const Subject* user = nullptr;
  if (auto st = findUser(m, req.username(), &user); !st.ok()) return st;
  // Storing the resolved name makes a username and the same user's id lead to one entry.
  std::string name = nameOf(*user);
  if (name == cs->author()) return Fail(StatusCode::INVALID_ARGUMENT, name + " is the changeset's author");
  auto& list = *cs->mutable_collaborators();
  // Adding someone already listed succeeds and changes nothing.
  if (std::find(list.begin(), list.end(), name) == list.end()) cs->add_collaborators(name);
  *resp = *cs;
  return grpc::Status::OK;
}

grpc::Status removeCollaborator(CallCtx& ctx, const api::RemoveChangesetCollaboratorRequest& req,
                                api::Changeset* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  api::Changeset* cs = nullptr;
  if (auto st = openForChange(ctx, req.changeset_id(), false, &cs); !st.ok()) return st;
  const Subject* user = nullptr;
  if (auto st = findUser(m, req.username(), &user); !st.ok()) return st;
  auto& list = *cs->mutable_collaborators();
  auto it = std::find(list.begin(), list.end(), nameOf(*user));
  if (it == list.end()) return Fail(StatusCode::NOT_FOUND, nameOf(*user) + " is not a collaborator");
  // Erasing one match is enough for entries made by addCollaborator, which does not add a name
  // twice.
  list.erase(it);
  *resp = *cs;
  return grpc::Status::OK;
}

grpc::Status handoff(CallCtx& ctx, const api::HandoffChangesetRequest& req, api::Changeset* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  api::Changeset* cs = nullptr;
  if (auto st = openForChange(ctx, req.changeset_id(), false, &cs); !st.ok()) return st;
  const Subject* user = nullptr;
  if (auto st = findUser(m, req.username(), &user); !st.ok()) return st;
  std::string name = nameOf(*user);
  if (name == cs->author()) return Fail(StatusCode::INVALID_ARGUMENT, name + " already is the changeset's author");
  // This must run before set_author overwrites the name. After hand-offs from A to B and then B to
  // C, original_author is still A, because the second finds it filled.
  if (cs->original_author().empty()) cs->set_original_author(cs->author());
  cs->set_author(name);
  auto& list = *cs->mutable_collaborators();
  // The new author leaves the collaborator list, matching addCollaborator's refusal to list the
  // author. The previous author is not added to it, so keeps no right to change the changeset
  // through authorship.
  list.erase(std::remove(list.begin(), list.end(), name), list.end());
  *resp = *cs;
  return grpc::Status::OK;
}

}  // namespace

// The template types must match each handler's request and response parameters.
void RegisterChangesetReviewHandlers(TestServer& server) {
  server.Handle<api::ApproveChangesetRequest, api::ApproveChangesetResponse>("ChangesetService/ApproveChangeset",
                                                                             approve);
  server.Handle<api::AbandonChangesetRequest, api::Empty>("ChangesetService/AbandonChangeset", abandon);
  server.Handle<api::UpdateChangesetInfoRequest, api::Changeset>("ChangesetService/UpdateChangesetInfo", updateInfo);
  server.Handle<api::AddChangesetCollaboratorRequest, api::Changeset>("ChangesetService/AddChangesetCollaborator",
                                                                      addCollaborator);
  server.Handle<api::RemoveChangesetCollaboratorRequest, api::Changeset>(
      "ChangesetService/RemoveChangesetCollaborator", removeCollaborator);
  server.Handle<api::HandoffChangesetRequest, api::Changeset>("ChangesetService/HandoffChangeset", handoff);
}

}  // namespace tw::testserver
