// SliceService over the model: resolving, listing, creating, redefining,
// renaming, archiving and deleting slices. Sharing, mirrors, CI daemons and
// slice secrets are in slice_service_admin.cc.
//
// Permissions: a slice is read by the members of its account, by those it
// is shared with, and by everyone when public; its owners and admins
// (owner or admin of the account) create, redefine, rename, archive and
// delete it.
//
// Control op:
//   slice.behaviour   {"list_repeat_cursor": bool} -> the behaviour
#include <string>

#include "proto/core/v1/slice.pb.h"
#include "server/changeset_model.h"
#include "server/content_model.h"
#include "server/convert.h"
#include "server/model.h"
#include "server/services.h"
#include "server/slice_state.h"
#include "server/test_server.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;
using grpc::StatusCode;

// Answers the slice calls from the shared Model, with SliceState holding what sits beside a slice:
// version history, reserved names, share roles and the test behaviour. RegisterSliceService binds
// the handlers. Each takes the model lock and keeps it until it returns, so checks, changes and
// the reply see one state. A handler for an existing slice first asks whether the caller may read
// it, then, if it changes the slice, whether the caller manages it, and only then looks at the new
// values. Changes are made in place on the model's Slice, which ToProto then turns into the reply.
constexpr int kSlicePageSize = 50;
// A larger page_size is cut down to this without an error.
constexpr int kMaxPageSize = 1000;
// Compared with std::string::size(), so it counts bytes: 250 two-byte UTF-8 letters fill it.
constexpr size_t kMaxDescription = 500;
// Cursors are opaque to clients: the name of the last slice of the page.
constexpr std::string_view kSliceCursorPrefix = "after:";

// Repeats the reference as the caller wrote it, so the message gives away nothing about a slice
// that exists but may not be read.
grpc::Status sliceNotFound(const api::SliceRef& ref) {
  return NotFound("slice " + ref.account() + ":" + ref.slice());
}
// Names the slice as it is stored, which confirms that it exists, so callers return this only
// after the read check has passed.
grpc::Status notManager(const Slice& s) {
  return Fail(StatusCode::PERMISSION_DENIED,
              "only the owners and admins of account " + s.account + " may change slice " + s.account + ":" + s.name);
}

// Accepts 1 to 63 lower-case ASCII letters, digits and hyphens, with no hyphen at either end:
// "web-2" and "a--b" pass, "Web" and "-web" do not.
bool validSlug(const std::string& s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// The slice a reference names for a caller who may change it.
grpc::Status managedSlice(CallCtx& ctx, const api::SliceRef& ref, Slice** out) {
  // The caller must already hold the model lock and keep it while it uses *out, which points at
  // the live slice and not at a copy. *out is set only when the status is OK.
  Model& m = ctx.model();
  Slice* s = ReadableSlice(m, ctx.subjectId(), ref.account(), ref.slice());
  if (s == nullptr) return sliceNotFound(ref);
  // Comes after the read check on purpose: someone who may not read the slice gets "not found",
  // and only a reader learns that the right to manage it is lacking.
  if (!SliceStateOf(ctx.server()).ManagesAccount(ctx.subjectId(), *s)) return notManager(*s);
  *out = s;
  return grpc::Status::OK;
}

// Included paths: absolute folders of the account that the main line has
// (the account's root always counts).
grpc::Status checkIncludedPaths(CallCtx& ctx, const std::string& account, const std::vector<std::string>& paths) {
  if (paths.empty()) return Fail(StatusCode::INVALID_ARGUMENT, "a slice needs at least one included path");
  ContentModel& cm = Content(ctx.server());
  // Read once, so that all the paths are checked against the same head.
  std::string head = cm.Head();
  for (const auto& p : paths) {
    // The empty test has to come first because p[0] and back() need a character. Refused here are
    // "acme/web", "/acme/web/" and "/acme//web"; a lone "/" gets through because of the size test
    // and is refused by the next check.
    if (p.empty() || p[0] != '/' || (p.size() > 1 && p.back() == '/') || p.find("//") != std::string::npos) {
      return Fail(StatusCode::INVALID_ARGUMENT, "included path " + p + " is not a clean absolute path");
    }
    if (!PathWithin(p, "/" + account) || p == "/") {
      return Fail(StatusCode::INVALID_ARGUMENT, "included path " + p + " is outside account " + account);
    }
    // The account's own root is accepted without a lookup and in any letter case, so a slice of
    // the whole account can be made before the main line has that folder.
    if (Lowercase(p) == "/" + Lowercase(account)) continue;
    // An empty head leaves nothing to look up, so every path but the account's root then fails as
    // not existing.
    auto e = head.empty() ? std::nullopt : cm.Entry(head, p);
    if (!e) {
      return Fail(StatusCode::FAILED_PRECONDITION, "included path does not exist on refs/global/main: " + p);
    }
  }
  return grpc::Status::OK;
}

// The rules createSlice and updateDefinition share. An empty visibility is refused, as there is no
// default, while zero approvals are allowed.
grpc::Status checkDefinition(const std::string& visibility, int32_t approvals, int32_t human) {
  if (visibility != "private" && visibility != "public") {
    return Fail(StatusCode::INVALID_ARGUMENT, "visibility must be private or public, not \"" + visibility + "\"");
  }
  if (approvals < 0 || human < 0) return Fail(StatusCode::INVALID_ARGUMENT, "approval counts must not be negative");
  return grpc::Status::OK;
}

grpc::Status resolveSlice(CallCtx& ctx, const api::ResolveSliceRequest& req, api::Slice* resp) {
  const auto& ref = req.ref();
  if (ref.account().empty() || ref.slice().empty()) {
    return Fail(StatusCode::INVALID_ARGUMENT, "slice reference needs an account and a slice name");
  }
  Model& m = ctx.model();
  auto lock = m.Acquire();
  // A slice the caller may not read is reported like a missing one.
  const Slice* s = ReadableSlice(m, ctx.subjectId(), ref.account(), ref.slice());
  // A caller without a subject gets this answer both for a missing slice and for one that is not
  // public, so the two cannot be told apart.
  if (s == nullptr && ctx.subjectId().empty()) {
    // Without a token only public slices resolve.
    return Fail(StatusCode::UNAUTHENTICATED, "missing bearer token");
  }
  if (s == nullptr) return sliceNotFound(ref);
  ToProto(*s, resp);
  return grpc::Status::OK;
}

grpc::Status getSlice(CallCtx& ctx, const api::GetSliceRequest& req, api::Slice* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  const Slice* s = m.FindSliceByID(req.slice_id());
  // The lookup by id takes no caller, so CanRead has to follow it. A missing id and an unreadable
  // slice give the same answer.
  if (s == nullptr || !m.CanRead(ctx.subjectId(), *s)) return NotFound("slice " + req.slice_id());
  ToProto(*s, resp);
  return grpc::Status::OK;
}

grpc::Status listSlices(CallCtx& ctx, const api::ListSlicesRequest& req, api::ListSlicesResponse* resp) {
  if (req.account().empty()) return Fail(StatusCode::INVALID_ARGUMENT, "account is required");
  std::string after;
  if (!req.cursor().empty()) {
    if (req.cursor().rfind(kSliceCursorPrefix, 0) != 0) return Fail(StatusCode::INVALID_ARGUMENT, "invalid cursor");
    // "after:web" gives "web". A bare "after:" gives an empty name, which lists from the start
    // like no cursor at all.
    after = req.cursor().substr(kSliceCursorPrefix.size());
  }
  // Zero or less means 50 and 5000 becomes 1000, so pageSize is at least 1 and the index pageSize
  // - 1 below cannot go negative.
  int pageSize = req.page_size() <= 0 ? kSlicePageSize : std::min(req.page_size(), kMaxPageSize);
  Model& m = ctx.model();
  auto lock = m.Acquire();
  const Account* account = m.FindAccount(req.account());
  if (account == nullptr) return NotFound("account " + req.account());
  resp->set_account_kind(account->kind);
  std::vector<const Slice*> visible;
  for (const Slice* s : m.SlicesOf(account->name)) {
    // Archived and unreadable slices are dropped before the page is counted, so they neither
    // shorten a page nor cause a cursor that leads to nothing.
    if (s->archived && !req.include_archived()) continue;
    if (!m.CanRead(ctx.subjectId(), *s)) continue;
    // Resuming by name works even if the slice named in the cursor has gone since. It needs
    // SlicesOf to return ascending names in the order that <= compares; otherwise slices would be
    // skipped or repeated between pages.
    if (!after.empty() && s->name <= after) continue;
    visible.push_back(s);
  }
  for (size_t i = 0; i < visible.size() && i < static_cast<size_t>(pageSize); ++i) ToProto(*visible[i], resp->add_slices());
  // All remaining slices were collected, so the size tells whether more follow: with a page size
  // of 50, 51 slices set a cursor naming the 50th, and exactly 50 set none.
  if (visible.size() > static_cast<size_t>(pageSize)) {
    resp->set_next_cursor(std::string(kSliceCursorPrefix) + visible[pageSize - 1]->name);
  }
  // Comes last so that it replaces a real cursor and also adds one to what would be the final
  // page.
  if (SliceStateOf(ctx.server()).behaviour().listRepeatCursor) {
    // A broken server: the same cursor again, so a listing never ends.
    resp->set_next_cursor(req.cursor().empty() ? std::string(kSliceCursorPrefix) + "a" : req.cursor());
  }
  return grpc::Status::OK;
}

grpc::Status createSlice(CallCtx& ctx, const api::CreateSliceRequest& req, api::Slice* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  const auto& ref = req.ref();
  const Account* account = m.FindAccount(ref.account());
  // Someone with no role in the account gets the same answer as for an account that does not
  // exist.
  if (account == nullptr || !m.RoleIn(ref.account(), ctx.subjectId())) return NotFound("account " + ref.account());
  auto role = m.RoleIn(account->name, ctx.subjectId());
  if (*role != "owner" && *role != "admin") {
    return Fail(StatusCode::PERMISSION_DENIED, "only the owners and admins of " + account->name + " create slices");
  }
  if (!validSlug(ref.slice())) return Fail(StatusCode::INVALID_ARGUMENT, "invalid slice name \"" + ref.slice() + "\"");
  SliceState& st = SliceStateOf(ctx.server());
  if (st.NameTaken(account->name, ref.slice())) {
    return Fail(StatusCode::ALREADY_EXISTS, "slice name " + account->name + ":" + ref.slice() + " is taken");
  }
  if (auto s = checkDefinition(req.visibility(), req.required_approvals(), req.required_human_approvals()); !s.ok()) {
    return s;
  }
  if (req.description().size() > kMaxDescription) {
    return Fail(StatusCode::INVALID_ARGUMENT, "description is longer than 500 characters");
  }
  std::vector<std::string> paths(req.included_paths().begin(), req.included_paths().end());
  if (auto s = checkIncludedPaths(ctx, account->name, paths); !s.ok()) return s;
  // Built only after every check has passed, so a refused request leaves the model as it was.
  Slice s;
  s.account = account->name;
  s.name = ref.slice();
  s.includedPaths = paths;
  s.visibility = req.visibility();
  s.requiredApprovals = req.required_approvals();
  s.requiredHumanApprovals = req.required_human_approvals();
  s.requiredChecks.assign(req.required_checks().begin(), req.required_checks().end());
  s.approvers = req.approvers();
  s.description = req.description();
  // The local slice is moved from here, so the history entry and the reply must both use the slice
  // PutSlice returns.
  Slice& created = m.PutSlice(std::move(s));
  st.RecordVersion(created, UsernameOrID(m, ctx.subjectId()));
  ToProto(created, resp);
  return grpc::Status::OK;
}

grpc::Status listVersions(CallCtx& ctx, const api::ListSliceDefinitionVersionsRequest& req,
                          api::ListSliceDefinitionVersionsResponse* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  const Slice* s = m.FindSliceByID(req.slice_id());
  if (s == nullptr || !m.CanRead(ctx.subjectId(), *s)) return NotFound("slice " + req.slice_id());
  auto& versions = SliceStateOf(ctx.server()).Versions(*s);
  // Newest first, at most page_size (0: the server's default of 50).
  size_t limit = req.page_size() > 0 ? static_cast<size_t>(req.page_size()) : 50;
  // The history is kept oldest first and read backwards: versions 1, 2, 3 with a page_size of 2
  // give 3, then 2. The reply carries no cursor, so older versions are reached only by asking for
  // a larger page.
  for (auto it = versions.rbegin(); it != versions.rend() && static_cast<size_t>(resp->versions_size()) < limit; ++it) {
    auto* v = resp->add_versions();
    v->set_slice_id(s->id);
    v->set_version(it->version);
    v->set_definition_hash(it->definitionHash);
    v->set_visibility(it->visibility);
    for (const auto& p : it->includedPaths) v->add_included_paths(p);
    v->set_required_approvals(it->requiredApprovals);
    for (const auto& c : it->requiredChecks) v->add_required_checks(c);
    v->set_created_at(it->createdAt);
    v->set_created_by(it->createdBy);
    v->set_required_human_approvals(it->requiredHumanApprovals);
    v->set_approvers(it->approvers);
  }
  return grpc::Status::OK;
}

grpc::Status updateDefinition(CallCtx& ctx, const api::UpdateSliceDefinitionRequest& req, api::SliceDefinition* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  Slice* s = m.FindSliceByID(req.slice_id());
  if (s == nullptr || !m.CanRead(ctx.subjectId(), *s)) return NotFound("slice " + req.slice_id());
  SliceState& st = SliceStateOf(ctx.server());
  if (!st.ManagesAccount(ctx.subjectId(), *s)) return notManager(*s);
  if (s->archived) return Fail(StatusCode::FAILED_PRECONDITION, "slice " + s->account + ":" + s->name + " is archived");
  // Keeps one editor from overwriting another's change. If two callers read hash h1 and the first
  // one's update turns it into h2, the second still sends h1 and is refused, and has to read the
  // definition again.
  if (req.expected_definition_hash() != s->definitionHash) {
    return Fail(StatusCode::FAILED_PRECONDITION, "slice definition changed since it was read (expected " +
                                                     req.expected_definition_hash() + ", now " + s->definitionHash +
                                                     ")");
  }
  const auto& d = req.definition();
  if (auto c = checkDefinition(d.visibility(), d.required_approvals(), d.required_human_approvals()); !c.ok()) return c;
  std::vector<std::string> paths(d.included_paths().begin(), d.included_paths().end());
  // The last check before the first write, so a refused update changes neither the slice nor its
  // history.
  if (auto c = checkIncludedPaths(ctx, s->account, paths); !c.ok()) return c;
  // Has to run before the assignments, while the slice still holds the old definition.
  st.Versions(*s);  // a seeded slice's first version stays in the history
  s->includedPaths = paths;
  s->visibility = d.visibility();
  s->requiredApprovals = d.required_approvals();
  s->requiredHumanApprovals = d.required_human_approvals();
  s->requiredChecks.assign(d.required_checks().begin(), d.required_checks().end());
  s->approvers = d.approvers();
  s->version++;
  // Computed from the slice itself, so it must follow the assignments above, and it must precede
  // RecordVersion, which puts the new version and hash into the history.
  s->definitionHash = Model::DefinitionHash(*s);
  st.RecordVersion(*s, UsernameOrID(m, ctx.subjectId()));
  ToProto(*s, resp);
  return grpc::Status::OK;
}

grpc::Status setDescription(CallCtx& ctx, const api::SetSliceDescriptionRequest& req, api::Slice* resp) {
  auto lock = ctx.model().Acquire();
  Slice* s = nullptr;
  if (auto st = managedSlice(ctx, req.slice(), &s); !st.ok()) return st;
  if (req.description().size() > kMaxDescription) {
    return Fail(StatusCode::INVALID_ARGUMENT, "description is longer than 500 characters");
  }
  // The description is not part of the definition: no version is recorded and no expected hash is
  // asked for, so the last writer wins. Unlike a new definition, it can also be set on an archived
  // slice.
  s->description = req.description();
  ToProto(*s, resp);
  return grpc::Status::OK;
}

grpc::Status setMergeOnSubmit(CallCtx& ctx, const api::SetSliceMergeOnSubmitRequest& req, api::Slice* resp) {
  auto lock = ctx.model().Acquire();
  Slice* s = nullptr;
  if (auto st = managedSlice(ctx, req.slice(), &s); !st.ok()) return st;
  // Also outside the definition, so switching it leaves the version, the hash and the history
  // alone.
  s->mergeOnSubmit = req.enabled();
  ToProto(*s, resp);
  return grpc::Status::OK;
}

grpc::Status deleteSlice(CallCtx& ctx, const api::DeleteSliceRequest& req, api::DeleteSliceResponse* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  Slice* s = m.FindSliceByID(req.slice_id());
  if (s == nullptr || !m.CanRead(ctx.subjectId(), *s)) return NotFound("slice " + req.slice_id());
  SliceState& st = SliceStateOf(ctx.server());
  if (!st.ManagesAccount(ctx.subjectId(), *s)) return notManager(*s);
  auto changesets = ChangesetsOf(ctx.server()).AuthoredOn(*s);
  for (const auto* cs : changesets) {
    // Every status other than these two counts as open, so a changeset with a new or unexpected
    // status blocks the deletion too.
    if (cs->status() != "submitted" && cs->status() != "abandoned") {
      return Fail(StatusCode::FAILED_PRECONDITION,
                  "slice " + s->account + ":" + s->name + " has open changesets (" + cs->id() + ")");
    }
  }
  resp->set_slice_id(s->id);
  resp->set_history_kept(!changesets.empty());
  // A slice on which no changeset was authored reserves nothing, so deleting it does not hold back
  // its names.
  if (!changesets.empty()) {
    // Its history stays readable, so its names stay taken.
    st.Reserved(s->account).insert(Lowercase(s->name));
    // Former names are reserved as well. The set holds lower-case names, which is why renameSlice
    // lowers a name before looking it up.
    for (const auto& f : s->formerNames) st.Reserved(s->account).insert(Lowercase(f));
  }
  // Both calls take the id from the slice, so Forget goes first. After RemoveSlice the pointer s
  // must not be used, which is also why the reply is filled in above.
  st.Forget(s->id);
  m.RemoveSlice(s->id);
  return grpc::Status::OK;
}

grpc::Status renameSlice(CallCtx& ctx, const api::RenameSliceRequest& req, api::Slice* resp) {
  auto lock = ctx.model().Acquire();
  Slice* s = nullptr;
  if (auto st = managedSlice(ctx, req.slice(), &s); !st.ok()) return st;
  if (!validSlug(req.new_name())) return Fail(StatusCode::INVALID_ARGUMENT, "invalid slice name \"" + req.new_name() + "\"");
  // Letter case is ignored, so a slice stored as "Web" cannot be renamed to "web".
  if (Lowercase(req.new_name()) == Lowercase(s->name)) {
    return Fail(StatusCode::INVALID_ARGUMENT, "slice is already named " + s->name);
  }
  Slice* holder = ctx.model().FindSlice(s->account, req.new_name());
  // Finding this same slice under the new name is no conflict, which lets it go back to a name it
  // had before. Names kept from deleted slices have no holder, so the reserved set is asked
  // separately.
  if ((holder != nullptr && holder != s) || SliceStateOf(ctx.server()).Reserved(s->account).count(Lowercase(req.new_name()))) {
    return Fail(StatusCode::ALREADY_EXISTS, "slice name " + s->account + ":" + req.new_name() + " is taken");
  }
  // Renaming back to a former name takes it out of the former names.
  std::erase_if(s->formerNames, [&](const std::string& f) { return Lowercase(f) == Lowercase(req.new_name()); });
  // Must run before the name is overwritten. Renaming web to site leaves the former names [web];
  // renaming back to web first erases that entry and then adds site, leaving [site], so the
  // current name is never among the former ones.
  s->formerNames.push_back(s->name);
  s->name = req.new_name();
  ToProto(*s, resp);
  return grpc::Status::OK;
}

grpc::Status setArchived(CallCtx& ctx, const api::SetSliceArchivedRequest& req, api::Slice* resp) {
  auto lock = ctx.model().Acquire();
  Slice* s = nullptr;
  if (auto st = managedSlice(ctx, req.slice(), &s); !st.ok()) return st;
  // Works in both directions, and repeating a value does no harm. While it is set, listSlices
  // leaves the slice out unless asked for archived ones, and updateDefinition refuses to change
  // it.
  s->archived = req.archived();
  ToProto(*s, resp);
  return grpc::Status::OK;
}

}  // namespace

void RegisterSliceService(TestServer& server) {
  // Both lambdas below keep this reference, so the SliceState has to live as long as the model and
  // the server can call them.
  SliceState& st = SliceStateOf(server);
  // Lets a slice be read by anyone who has a share role on it, whichever role that is.
  server.model().AddReadCheck(
      [&st](std::string_view subjectId, const Slice& s) { return st.ShareRole(subjectId, s).has_value(); });
  server.Handle<api::ResolveSliceRequest, api::Slice>("SliceService/ResolveSlice", resolveSlice);
  server.Handle<api::GetSliceRequest, api::Slice>("SliceService/GetSlice", getSlice);
  server.Handle<api::ListSlicesRequest, api::ListSlicesResponse>("SliceService/ListSlices", listSlices);
  server.Handle<api::CreateSliceRequest, api::Slice>("SliceService/CreateSlice", createSlice);
  server.Handle<api::ListSliceDefinitionVersionsRequest, api::ListSliceDefinitionVersionsResponse>(
      "SliceService/ListSliceDefinitionVersions", listVersions);
  server.Handle<api::UpdateSliceDefinitionRequest, api::SliceDefinition>("SliceService/UpdateSliceDefinition",
                                                                          updateDefinition);
  server.Handle<api::SetSliceDescriptionRequest, api::Slice>("SliceService/SetSliceDescription", setDescription);
  server.Handle<api::SetSliceMergeOnSubmitRequest, api::Slice>("SliceService/SetSliceMergeOnSubmit", setMergeOnSubmit);
  server.Handle<api::DeleteSliceRequest, api::DeleteSliceResponse>("SliceService/DeleteSlice", deleteSlice);
  server.Handle<api::RenameSliceRequest, api::Slice>("SliceService/RenameSlice", renameSlice);
  server.Handle<api::SetSliceArchivedRequest, api::Slice>("SliceService/SetSliceArchived", setArchived);
  server.AddControlOp("slice.behaviour", [&st](const Json& args) -> Result<Json> {
    auto lock = st.model().Acquire();
    if (!args.is_object()) return Errorf("slice.behaviour: want an object");
    // A missing key keeps the current value, so an empty object just reports the setting.
    st.behaviour().listRepeatCursor = args.value("list_repeat_cursor", st.behaviour().listRepeatCursor);
    return Json{{"list_repeat_cursor", st.behaviour().listRepeatCursor}};
  });
  RegisterSliceAdminHandlers(server);
  RegisterTagHandlers(server);
}

}  // namespace tw::testserver
