// SliceService: sharing (members, account groups, the slices shared with
// the caller), Git mirrors, the CI daemon pool and slice secrets.
//
// Sharing is managed by the account's owners and admins and by the slice's
// admins; mirrors, CI daemons and slice secrets by the account's owners and
// admins only.
//
// Control op:
//   slice.mirror_state  {"slice": "acct:slice", "state": "pending"|"pushed"|"failing",
//                        "commit", "native_commit", "error", "next_attempt_at"} -> the mirror
#include <algorithm>

#include "proto/core/v1/slice.pb.h"
#include "server/auth_model.h"
#include "server/content_model.h"
#include "server/convert.h"
#include "server/secret_model.h"
#include "server/services.h"
#include "server/slice_state.h"
#include "server/test_server.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;
using grpc::StatusCode;

// The limit is inclusive: setSecret takes a value of 48 * 1024 = 49152 bytes and refuses one of
// 49153.
constexpr size_t kMaxSecretBytes = 48 * 1024;

// Gives the account:slice form used in messages, such as acme:app; mirrorState splits the same
// form at its first colon.
std::string label(const Slice& s) { return s.account + ":" + s.name; }

// Matches exactly, so "Admin" is refused, and so is the account role "owner". These are the roles
// roleRank in slice_state.cc ranks above 0; a role added here without a rank there would be stored
// but ignored by ShareRole.
bool validRole(const std::string& r) { return r == "admin" || r == "writer" || r == "contributor" || r == "reader"; }

// Accepts upper-case letters, underscores and, after the first character, digits: "A1" and "_KEY"
// pass, while "1A", "key" and the empty name fail.
bool validSecretName(const std::string& n) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); i++) {
    char c = n[i];
    if (!((c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Finds the slice for a handler, which must hold the model lock already because *out points at the
// model's own record. A slice that is missing and one the caller may not read give the same
// NOT_FOUND, so the answer does not tell them apart.
grpc::Status readableSlice(CallCtx& ctx, const api::SliceRef& ref, Slice** out) {
  *out = ReadableSlice(ctx.model(), ctx.subjectId(), ref.account(), ref.slice());
  if (*out == nullptr) return Fail(StatusCode::NOT_FOUND, "slice " + ref.account() + ":" + ref.slice() + " not found");
  return grpc::Status::OK;
}

// The gate for mirrors, CI daemons and changes to secrets. Readability is checked first, so a
// caller who can't see the slice gets NOT_FOUND and one who can, but doesn't manage the account,
// gets PERMISSION_DENIED. An admin role on the slice alone is not enough here.
grpc::Status adminManagedSlice(CallCtx& ctx, const api::SliceRef& ref, Slice** out) {
  if (auto st = readableSlice(ctx, ref, out); !st.ok()) return st;
  if (!SliceStateOf(ctx.server()).ManagesAccount(ctx.subjectId(), **out)) {
    return Fail(StatusCode::PERMISSION_DENIED, "only the owners and admins of account " + (*out)->account +
                                                   " manage this for " + label(**out));
  }
  return grpc::Status::OK;
}

// ---- Sharing.

void shareToProto(TestServer& server, const SliceShare& share, api::SliceMember* out) {
  Model& m = server.model();
  // The share holds just an id, so names are looked up on each reply. If the subject can't be
  // found, the name fields go out empty and the id still shows whose share it is.
  const Subject* s = m.FindSubject(share.subjectId);
  out->set_username(s ? s->username : std::string());
  out->set_subject_id(share.subjectId);
  out->set_role(share.role);
  out->set_display_name(s ? s->displayName : std::string());
  out->set_kind(s ? s->kind : std::string());
  out->set_added_by(share.addedBy);
  out->set_created_at(share.createdAt);
}

// Scans the group list and returns a pointer into it, or null when no group has the id;
// groupShareToProto copes with the null.
const GroupRecord* groupByID(TestServer& server, const std::string& id) {
  for (const auto& g : AuthModelOf(server).groups()) {
    if (g.id == id) return &g;
  }
  return nullptr;
}

// Fills the group's name, handle and size from the auth model at the time of the call, so they
// follow later changes to the group. For an unknown group just the id and the share's own fields
// are set.
void groupShareToProto(TestServer& server, const SliceShare& share, api::SliceGroupMember* out) {
  const GroupRecord* g = groupByID(server, share.groupId);
  out->set_group_id(share.groupId);
  if (g != nullptr) {
    out->set_account(g->account);
    out->set_name(g->name);
    // A group "Devs" of account "Acme" gets the handle @acme/devs, the form setMember and
    // removeMember take as a username.
    out->set_handle("@" + Lowercase(g->account) + "/" + Lowercase(g->name));
    out->set_member_count(static_cast<int32_t>(g->members.size()));
  }
  out->set_role(share.role);
  out->set_added_by(share.addedBy);
  out->set_created_at(share.createdAt);
}

// Adds a share or changes the role of an existing one. Each check comes before the first write, so
// a refused request leaves the shares as they were. The permission check precedes the argument
// checks, so a caller without the right learns nothing about roles, users or groups.
grpc::Status setMember(CallCtx& ctx, const api::SetSliceMemberRequest& req, api::SliceMember* resp) {
  Model& m = ctx.model();
  // Held to the end of the handler, since s and the shares reference below point into shared
  // state. ManagesSharing can reach ShareRole, which acquires the lock again, so Acquire must
  // allow nesting on one thread.
  auto lock = m.Acquire();
  Slice* s = nullptr;
  if (auto st = readableSlice(ctx, req.slice(), &s); !st.ok()) return st;
  SliceState& state = SliceStateOf(ctx.server());
  if (!state.ManagesSharing(ctx.subjectId(), *s)) {
    return Fail(StatusCode::PERMISSION_DENIED, "sharing " + label(*s) + " takes an owner or admin");
  }
  if (!validRole(req.role())) return Fail(StatusCode::INVALID_ARGUMENT, "invalid slice role \"" + req.role() + "\"");
  // Must come before the look at the first character below, which an empty name doesn't have.
  if (req.username().empty()) return Fail(StatusCode::INVALID_ARGUMENT, "username is required");
  SliceShare share;
  share.role = req.role();
  share.addedBy = UsernameOrID(m, ctx.subjectId());
  share.createdAt = m.NowText();
  // A leading @ selects a group: "@acme/devs" is split at the first slash into account "acme" and
  // group "devs". Without a slash there is no account to search, so the group counts as not found.
  if (req.username()[0] == '@') {
    std::string handle = req.username().substr(1);
    auto slash = handle.find('/');
    GroupRecord* g = slash == std::string::npos
                         ? nullptr
                         : AuthModelOf(ctx.server()).FindGroup(handle.substr(0, slash), handle.substr(slash + 1));
    if (g == nullptr) return Fail(StatusCode::NOT_FOUND, "group " + req.username() + " not found");
    share.groupId = g->id;
  } else {
    const Subject* who = m.FindSubjectByUsername(req.username());
    if (who == nullptr) return Fail(StatusCode::NOT_FOUND, "user " + req.username() + " not found");
    // Any role in the slice's account rules out a direct share, whatever that role is. Groups are
    // not checked for this, so a shared group may include members of the account.
    if (m.RoleIn(s->account, who->id)) {
      return Fail(StatusCode::INVALID_ARGUMENT, req.username() + " is a member of account " + s->account +
                                                    " and has access already");
    }
    share.subjectId = who->id;
  }
  auto& shares = state.Of(*s).shares;
  // Exactly one of the two ids is set on a new share, so comparing both keeps one entry per person
  // and one per group.
  auto same = std::find_if(shares.begin(), shares.end(), [&](const SliceShare& x) {
    return x.subjectId == share.subjectId && x.groupId == share.groupId;
  });
  if (same != shares.end()) {
    // Setting a role again changes just the role. Copying the stored entry back makes the reply
    // show who first added the share and when, not the current caller and time.
    same->role = share.role;
    share = *same;
  } else {
    shares.push_back(share);
  }
  if (!share.groupId.empty()) {
    // The reply type describes a person, so a group is first rendered as a group member and its
    // handle then goes into the username field. The group id and member count are not carried
    // over.
    api::SliceGroupMember g;
    groupShareToProto(ctx.server(), share, &g);
    resp->set_username(g.handle());
    resp->set_role(share.role);
    resp->set_kind("group");
    resp->set_display_name(g.name());
    resp->set_added_by(share.addedBy);
    resp->set_created_at(share.createdAt);
  } else {
    shareToProto(ctx.server(), share, resp);
  }
  return grpc::Status::OK;
}

// Removes one person's or one group's share. An empty username means the caller, who needs no
// sharing rights for that, just a readable slice.
grpc::Status removeMember(CallCtx& ctx, const api::RemoveSliceMemberRequest& req, api::Empty*) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  Slice* s = nullptr;
  if (auto st = readableSlice(ctx, req.slice(), &s); !st.ok()) return st;
  SliceState& state = SliceStateOf(ctx.server());
  auto& shares = state.Of(*s).shares;
  std::string subject, group;
  if (req.username().empty()) {
    subject = ctx.subjectId();  // leaving
  } else {
    if (!state.ManagesSharing(ctx.subjectId(), *s)) {
      return Fail(StatusCode::PERMISSION_DENIED, "sharing " + label(*s) + " takes an owner or admin");
    }
    if (req.username()[0] == '@') {
      std::string handle = req.username().substr(1);
      auto slash = handle.find('/');
      GroupRecord* g = slash == std::string::npos
                           ? nullptr
                           : AuthModelOf(ctx.server()).FindGroup(handle.substr(0, slash), handle.substr(slash + 1));
      // An unknown group or user becomes "?", an id meant to match no share, so the request ends
      // in the same NOT_FOUND as for someone known who has no share.
      group = g ? g->id : "?";
    } else {
      const Subject* who = m.FindSubjectByUsername(req.username());
      subject = who ? who->id : "?";
    }
  }
  size_t before = shares.size();
  std::erase_if(shares, [&](const SliceShare& x) {
    // A set group selects by group id, otherwise the subject must match on a share that has no
    // group. Leaving therefore drops the caller's direct share but not a role that comes through a
    // group.
    return group.empty() ? x.subjectId == subject && x.groupId.empty() : x.groupId == group;
  });
  // An unchanged size means nothing matched, which is reported as an error; removing the same
  // share twice fails the second time.
  if (shares.size() == before) {
    return Fail(StatusCode::NOT_FOUND, (req.username().empty() ? std::string("you have") : req.username() + " has") +
                                           " no role on " + label(*s));
  }
  return grpc::Status::OK;
}

// Open to whoever can read the slice. It returns the stored shares, people and groups in separate
// lists, so members of the account who have access by their account role don't appear.
grpc::Status listMembers(CallCtx& ctx, const api::ListSliceMembersRequest& req, api::ListSliceMembersResponse* resp) {
  auto lock = ctx.model().Acquire();
  Slice* s = nullptr;
  if (auto st = readableSlice(ctx, req.slice(), &s); !st.ok()) return st;
  resp->mutable_slice()->set_account(s->account);
  resp->mutable_slice()->set_slice(s->name);
  for (const auto& share : SliceStateOf(ctx.server()).Of(*s).shares) {
    if (share.groupId.empty()) {
      shareToProto(ctx.server(), share, resp->add_members());
    } else {
      groupShareToProto(ctx.server(), share, resp->add_group_members());
    }
  }
  return grpc::Status::OK;
}

// Walks the slices of all accounts and keeps those the caller reaches through a share, directly or
// by group. No paging is done; the whole result goes into one reply.
grpc::Status listShared(CallCtx& ctx, const api::ListSharedSlicesRequest&, api::ListSharedSlicesResponse* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  SliceState& state = SliceStateOf(ctx.server());
  for (const Slice* s : m.AllSlices()) {
    if (m.RoleIn(s->account, ctx.subjectId())) continue;  // the caller's own accounts are no sharing
    // The highest role over all matching shares, after ShareRole has applied the key scope. No
    // role means the slice isn't shared with the caller, even if it is readable for another
    // reason.
    auto role = state.ShareRole(ctx.subjectId(), *s);
    if (!role) continue;
    auto* out = resp->add_slices();
    ToProto(*s, out->mutable_slice());
    out->set_role(*role);
  }
  return grpc::Status::OK;
}

// ---- Git mirrors.

void mirrorToProto(const Slice& s, const SliceMirrorRecord& r, api::SliceGitMirror* out) {
  out->mutable_slice()->set_account(s.account);
  out->mutable_slice()->set_slice(s.name);
  out->set_url(r.url);
  out->set_branch(r.branch);
  out->set_username(r.username);
  // This is the name of a secret, not its value.
  out->set_token_secret(r.tokenSecret);
  out->set_root(r.root);
  out->set_pending(r.pending);
  out->set_last_attempt_at(r.lastAttemptAt);
  out->set_last_pushed_at(r.lastPushedAt);
  out->set_last_pushed_commit(r.lastPushedCommit);
  out->set_last_pushed_native_commit(r.lastPushedNativeCommit);
  out->set_last_error(r.lastError);
  out->set_next_attempt_at(r.nextAttemptAt);
  out->set_failures(r.failures);
  out->set_created_by(r.createdBy);
  out->set_updated_at(r.updatedAt);
}

grpc::Status noMirror(const Slice& s) { return Fail(StatusCode::NOT_FOUND, "slice " + label(s) + " has no Git mirror"); }

// Reading the mirror takes just read access to the slice, unlike the three handlers that change
// it.
grpc::Status getMirror(CallCtx& ctx, const api::GetSliceGitMirrorRequest& req, api::SliceGitMirror* resp) {
  auto lock = ctx.model().Acquire();
  Slice* s = nullptr;
  if (auto st = readableSlice(ctx, req.slice(), &s); !st.ok()) return st;
  const auto& mirror = SliceStateOf(ctx.server()).Of(*s).mirror;
  if (!mirror) return noMirror(*s);
  mirrorToProto(*s, *mirror, resp);
  return grpc::Status::OK;
}

// Whether a secret of that name reaches the slice: its own, or an account
// secret on its folders.
bool secretReaches(TestServer& server, const Slice& s, const std::string& name) {
  // The slice's own secrets are looked up by name first, then the account secrets are searched one
  // by one. setMirror uses the answer to accept a token secret, deleteSliceSecret to choose its
  // error.
  if (SliceStateOf(server).Of(s).secrets.count(name)) return true;
  for (const auto* sec : SecretModelOf(server).Reaching(s)) {
    if (sec->name == name) return true;
  }
  return false;
}

// Creates the mirror or replaces it as a whole. The record starts fresh, so an earlier mirror's
// push times, commits, last error and failure count are gone afterwards, even if the URL is
// unchanged.
grpc::Status setMirror(CallCtx& ctx, const api::SetSliceGitMirrorRequest& req, api::SliceGitMirror* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  Slice* s = nullptr;
  if (auto st = adminManagedSlice(ctx, req.slice(), &s); !st.ok()) return st;
  if (req.url().rfind("https://", 0) != 0) return Fail(StatusCode::INVALID_ARGUMENT, "the mirror URL must be https");
  // An empty token secret is allowed and skips the check. A given name is checked at this moment
  // only; deleting the secret later does not touch the mirror.
  if (!req.token_secret().empty() && !secretReaches(ctx.server(), *s, req.token_secret())) {
    return Fail(StatusCode::FAILED_PRECONDITION,
                "no secret named " + req.token_secret() + " reaches slice " + label(*s));
  }
  SliceMirrorRecord r;
  r.url = req.url();
  r.branch = req.branch().empty() ? "main" : req.branch();
  r.username = req.username();
  r.tokenSecret = req.token_secret();
  // A root is set just when one path covers the slice: {"/acme/app"} gives "/acme/app", while
  // {"/acme/tools", "/acme/scripts"} leaves it empty.
  if (s->includedPaths.size() == 1) r.root = s->includedPaths[0];
  r.pending = true;
  r.createdBy = UsernameOrID(m, ctx.subjectId());
  r.updatedAt = m.NowText();
  SliceStateOf(ctx.server()).Of(*s).mirror = r;
  mirrorToProto(*s, r, resp);
  return grpc::Status::OK;
}

grpc::Status pushMirror(CallCtx& ctx, const api::PushSliceGitMirrorRequest& req, api::SliceGitMirror* resp) {
  auto lock = ctx.model().Acquire();
  Slice* s = nullptr;
  if (auto st = adminManagedSlice(ctx, req.slice(), &s); !st.ok()) return st;
  auto& mirror = SliceStateOf(ctx.server()).Of(*s).mirror;
  if (!mirror) return noMirror(*s);
  mirror->pending = true;
  mirrorToProto(*s, *mirror, resp);
  return grpc::Status::OK;
}

grpc::Status deleteMirror(CallCtx& ctx, const api::DeleteSliceGitMirrorRequest& req, api::Empty*) {
  auto lock = ctx.model().Acquire();
  Slice* s = nullptr;
  if (auto st = adminManagedSlice(ctx, req.slice(), &s); !st.ok()) return st;
  auto& mirror = SliceStateOf(ctx.server()).Of(*s).mirror;
  if (!mirror) return noMirror(*s);
  // Drops the record with its push history, so a second delete answers NOT_FOUND and a later
  // setMirror begins with zero failures.
  mirror.reset();
  return grpc::Status::OK;
}

// Lets a test play the part of the pusher by moving the mirror to a given state. It gets no caller
// context, so no permission is checked, and it takes the lock itself.
Result<Json> mirrorState(TestServer& server, const Json& args) {
  Model& m = server.model();
  auto lock = m.Acquire();
  std::string ref = args.value("slice", std::string());
  auto colon = ref.find(':');
  // "acme:app" becomes account "acme" and name "app". A missing argument or one without a colon is
  // treated as an unknown slice.
  Slice* s = colon == std::string::npos ? nullptr : m.FindSlice(ref.substr(0, colon), ref.substr(colon + 1));
  if (s == nullptr) return Errorf("slice.mirror_state: unknown slice {:?}", ref);
  auto& mirror = SliceStateOf(server).Of(*s).mirror;
  if (!mirror) return Errorf("slice.mirror_state: {} has no mirror", ref);
  std::string state = args.value("state", std::string());
  if (state == "pending") {
    mirror->pending = true;
  } else if (state == "pushed") {
    mirror->pending = false;
    mirror->lastAttemptAt = mirror->lastPushedAt = m.NowText();
    // Without a commit the content's current head is recorded, as if everything so far had been
    // pushed.
    mirror->lastPushedCommit = args.value("commit", Content(server).Head());
    mirror->lastPushedNativeCommit = args.value("native_commit", std::string());
    mirror->lastError.clear();
    mirror->nextAttemptAt.clear();
    // A success ends the run of failures: failing, failing, pushed gives counts of 1, 2 and 0.
    mirror->failures = 0;
  } else if (state == "failing") {
    mirror->pending = false;
    // The lastPushed fields are left alone, so the mirror still shows its last success beside the
    // new error.
    mirror->lastAttemptAt = m.NowText();
    mirror->lastError = args.value("error", std::string("push rejected"));
    mirror->nextAttemptAt = args.value("next_attempt_at", std::string());
    mirror->failures++;
  } else {
    return Errorf("slice.mirror_state: state must be pending, pushed or failing");
  }
  return Json{{"pending", mirror->pending}, {"failures", mirror->failures}, {"last_error", mirror->lastError}};
}

// ---- CI daemons.

grpc::Status setCIDaemon(CallCtx& ctx, const api::SetSliceCIDaemonRequest& req, api::Slice* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  Slice* s = nullptr;
  if (auto st = adminManagedSlice(ctx, req.slice(), &s); !st.ok()) return st;
  // Setting both is refused; setting neither means replace, as handled below.
  if (req.add() && req.remove()) return Fail(StatusCode::INVALID_ARGUMENT, "add and remove exclude each other");
  AuthModel& am = AuthModelOf(ctx.server());
  const std::string& id = req.daemon_id();
  auto& ids = s->ciDaemonIds;
  // No daemon id empties the list, whichever of add or remove is set.
  if (id.empty()) {
    ids.clear();
  } else if (req.remove()) {
    // Removal skips the pool check, so a daemon that has since left its pool can still be taken
    // off. An id that isn't on the list is no error.
    std::erase(ids, id);
  } else {
    // A daemon of the slice's account pool, or of a pool of an account the
    // caller manages.
    bool usable = false;
    // Pools of accounts where the caller is merely a writer or member don't count.
    for (const auto& mem : m.MembershipsOf(ctx.subjectId())) {
      if (mem.role != "owner" && mem.role != "admin") continue;
      const auto& pool = am.CIPool(mem.account);
      usable = usable || std::find(pool.begin(), pool.end(), id) != pool.end();
    }
    const auto& own = am.CIPool(s->account);
    usable = usable || std::find(own.begin(), own.end(), id) != own.end();
    if (!usable) return Fail(StatusCode::NOT_FOUND, "daemon not found: " + id);
    // With {d1} stored, a plain request for d2 leaves {d2}, while add leaves {d1, d2}. Adding d2
    // again changes nothing.
    if (!req.add()) {
      ids = {id};
    } else if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
      ids.push_back(id);
    }
  }
  // The names run parallel to the ids, so they are rebuilt in the same order after every kind of
  // change.
  s->ciDaemonNames.clear();
  for (const auto& d : ids) s->ciDaemonNames.push_back(am.DaemonName(d));
  ToProto(*s, resp);
  return grpc::Status::OK;
}

// ---- Slice secrets.

grpc::Status setSecret(CallCtx& ctx, const api::SetSliceSecretRequest& req, api::Empty*) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  Slice* s = nullptr;
  if (auto st = adminManagedSlice(ctx, req.slice(), &s); !st.ok()) return st;
  // All checks on name and value come before the record is touched, because secrets[name] below
  // creates an entry that would otherwise remain after a refusal.
  if (!validSecretName(req.name())) return Fail(StatusCode::INVALID_ARGUMENT, "invalid secret name");
  if (req.value().empty()) return Fail(StatusCode::INVALID_ARGUMENT, "secret value is required");
  if (req.value().size() > kMaxSecretBytes) return Fail(StatusCode::INVALID_ARGUMENT, "secret value is too large");
  if (req.value().find('\0') != std::string::npos) {
    return Fail(StatusCode::INVALID_ARGUMENT, "secret value holds a NUL byte");
  }
  auto& secrets = SliceStateOf(ctx.server()).Of(*s).secrets;
  auto& rec = secrets[req.name()];
  // A new secret gets an id; overwriting a value keeps the old one, so the id stays stable for as
  // long as the secret exists.
  if (rec.id.empty()) rec.id = m.NewID("ssec");
  rec.value = req.value();
  return grpc::Status::OK;
}

// Deletes just from the slice's own secrets. If an account secret of the same name reaches the
// slice, it shows up in the listing again once the slice's own is gone.
grpc::Status deleteSliceSecret(CallCtx& ctx, const api::DeleteSliceSecretRequest& req, api::Empty*) {
  auto lock = ctx.model().Acquire();
  Slice* s = nullptr;
  if (auto st = adminManagedSlice(ctx, req.slice(), &s); !st.ok()) return st;
  auto& secrets = SliceStateOf(ctx.server()).Of(*s).secrets;
  if (secrets.erase(req.name()) > 0) return grpc::Status::OK;
  // Nothing was erased, so this merely picks the error: a name that does reach the slice, but from
  // the account, is told apart from one that doesn't exist.
  if (secretReaches(ctx.server(), *s, req.name())) {
    return Fail(StatusCode::FAILED_PRECONDITION,
                req.name() + " is an account secret that reaches " + label(*s) + ", not one of the slice's own");
  }
  return Fail(StatusCode::NOT_FOUND, "slice " + label(*s) + " has no secret named " + req.name());
}

// Merges account secrets and the slice's own by name and returns names and ids without the values,
// which is all a reader of the slice gets.
grpc::Status listSliceSecrets(CallCtx& ctx, const api::ListSliceSecretsRequest& req, api::ListSliceSecretsResponse* resp) {
  auto lock = ctx.model().Acquire();
  Slice* s = nullptr;
  if (auto st = readableSlice(ctx, req.slice(), &s); !st.ok()) return st;
  std::map<std::string, api::SliceSecret> byName;
  for (auto* sec : SecretModelOf(ctx.server()).Reaching(*s)) {
    api::SliceSecret out;
    out.set_name(sec->name);
    out.set_secret_id(sec->id);
    out.set_all_slices(sec->allSlices);
    for (const auto& p : sec->paths) out.add_paths(p);
    byName[sec->name] = out;
  }
  for (const auto& [name, rec] : SliceStateOf(ctx.server()).Of(*s).secrets) {
    api::SliceSecret out;
    out.set_name(name);
    out.set_secret_id(rec.id);
    // Replaces the whole entry, so a slice secret that hides an account secret shows its own id
    // and no paths or all-slices flag.
    byName[name] = out;  // the slice's own wins
  }
  // The map yields the names in sorted order, and names and secrets are filled in step, so entry i
  // of one belongs to entry i of the other.
  for (auto& [name, sec] : byName) {
    resp->add_names(name);
    *resp->add_secrets() = sec;
  }
  return grpc::Status::OK;
}

}  // namespace

// Binds each handler to its method name; the request and response types must match the handler's
// signature. The control op keeps a reference to the server, which must therefore outlive the
// registration.
void RegisterSliceAdminHandlers(TestServer& server) {
  server.Handle<api::SetSliceMemberRequest, api::SliceMember>("SliceService/SetSliceMember", setMember);
  server.Handle<api::RemoveSliceMemberRequest, api::Empty>("SliceService/RemoveSliceMember", removeMember);
  server.Handle<api::ListSliceMembersRequest, api::ListSliceMembersResponse>("SliceService/ListSliceMembers",
                                                                             listMembers);
  server.Handle<api::ListSharedSlicesRequest, api::ListSharedSlicesResponse>("SliceService/ListSharedSlices",
                                                                             listShared);
  server.Handle<api::GetSliceGitMirrorRequest, api::SliceGitMirror>("SliceService/GetSliceGitMirror", getMirror);
  server.Handle<api::SetSliceGitMirrorRequest, api::SliceGitMirror>("SliceService/SetSliceGitMirror", setMirror);
  server.Handle<api::PushSliceGitMirrorRequest, api::SliceGitMirror>("SliceService/PushSliceGitMirror", pushMirror);
  server.Handle<api::DeleteSliceGitMirrorRequest, api::Empty>("SliceService/DeleteSliceGitMirror", deleteMirror);
  server.Handle<api::SetSliceCIDaemonRequest, api::Slice>("SliceService/SetSliceCIDaemon", setCIDaemon);
  server.Handle<api::SetSliceSecretRequest, api::Empty>("SliceService/SetSliceSecret", setSecret);
  server.Handle<api::DeleteSliceSecretRequest, api::Empty>("SliceService/DeleteSliceSecret", deleteSliceSecret);
  server.Handle<api::ListSliceSecretsRequest, api::ListSliceSecretsResponse>("SliceService/ListSliceSecrets",
                                                                             listSliceSecrets);
  server.AddControlOp("slice.mirror_state", [&server](const Json& args) { return mirrorState(server, args); });
}

}  // namespace tw::testserver
