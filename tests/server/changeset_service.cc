// ChangesetService over the changeset store (changeset_model.h):
// CreateChangeset (a draft), UpdateChangeset (a new numbered patchset of file
// edits, or the current one when the edits and base are the same; a stale
// expected patchset refused; the caller's attribution, the conversation and
// its last sequence number, the base kind and parents, the slice's submit
// requirements recorded; bundled check results become check runs),
// SubmitChangeset (lands the current patchset on refs/global/main, at once or
// after a scripted publish wait), GetChangeset (by id, handle, web link or the
// commit a changeset landed as) and DiffChangeset, which computes the diff
// between two patchsets' trees (or a patchset and its base commit) with the
// client's own line-diff engine; CheckService/ListCheckRuns lists a
// changeset's check runs (of one patchset when it is named).
//
// Control ops:
//   changeset.behaviour  {"publish_polls": N, "publish_fail_status": "..."} -> the behaviour
//   changeset.create     {"authoring_slice": "acct:slice", "title", "status"} -> {"id"}
//   changeset.set_status {"id", "status"}: a changeset marked submitted,
//                        abandoned, draft, … -> {"id", "status"}
//   changeset.put        a Changeset in ProtoJSON form (id and authoring_slice
//                        required; the slice must exist). A file edit may carry
//                        "data": its bytes are stored as a blob and the edit gets
//                        their content_hash and blob_id. A patchset without
//                        changed_paths gets its edits' paths (and renames' old
//                        paths); an empty handle is the id without "cs_", cut to
//                        10 characters; an empty current_patchset_id names the
//                        last patchset, a zero current_patchset_number is the
//                        current patchset's. Replaces a changeset of the same id
//                        -> {"id": ...}
#include <fmt/format.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/util/json_util.h>

#include "api/plain_json.h"
#include "base/repo_path.h"
#include "base/strings.h"
#include "base/text.h"
#include "diffutil/line_diff.h"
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



// Proposing takes any role above reader; submitting a writer's.
bool mayPropose(TestServer& server, const std::string& subject, const Slice& s) {
  auto account = server.model().RoleIn(s.account, subject);
  if (account && *account != "reader") return true;
  auto shared = SliceStateOf(server).ShareRole(subject, s);
  return shared && *shared != "reader";
}

bool maySubmit(TestServer& server, const std::string& subject, const Slice& s) {
  auto account = server.model().RoleIn(s.account, subject);
  if (account && (*account == "owner" || *account == "admin" || *account == "writer" || *account == "member")) {
    return true;
  }
  auto shared = SliceStateOf(server).ShareRole(subject, s);
  return shared && (*shared == "admin" || *shared == "writer");
}

std::string newChangesetID(Model& m) {
  std::string n = m.NewID("n");
  uint64_t seq = std::stoull(n.substr(2));
  return fmt::format("cs_{:08x}{:04x}", static_cast<uint32_t>(seq * 2654435761u), seq & 0xffff);
}

// The changeset a selector names, on a slice the caller may read.
grpc::Status readable(CallCtx& ctx, const std::string& selector, api::Changeset** cs, Slice** slice) {
  Model& m = ctx.model();
  ChangesetStore& store = ChangesetsOf(ctx.server());
  bool ambiguous = false;
  std::vector<std::string> candidates;
  api::Changeset* found = store.Find(selector, &ambiguous, &candidates);
  if (ambiguous) {
    // Only the changesets the caller may read are named.
    std::string names;
    for (const auto& id : candidates) {
      Slice* s = m.FindSliceByID(store.SliceIDOf(id));
      if (s == nullptr || !m.CanRead(ctx.subjectId(), *s)) continue;
      names += (names.empty() ? ": " : ", ") + id;
    }
    return Fail(StatusCode::INVALID_ARGUMENT, "changeset prefix " + selector + " names several changesets" + names);
  }
  Slice* s = found ? m.FindSliceByID(store.SliceIDOf(found->id())) : nullptr;
  if (found == nullptr || s == nullptr || !m.CanRead(ctx.subjectId(), *s)) {
    return Fail(StatusCode::NOT_FOUND, "changeset " + selector + " not found");
  }
  *cs = found;
  *slice = s;
  return grpc::Status::OK;
}

// Who acted: the caller, and the conversation the patchset came from.
api::ActorAttribution attributionOf(Model& m, const std::string& subjectId, const std::string& conversationId) {
  api::ActorAttribution a;
  a.set_acting_subject_id(subjectId);
  a.set_acting_username(UsernameOrID(m, subjectId));
  a.set_conversation_id(conversationId);
  return a;
}

const api::Patchset* currentPatchset(const api::Changeset& cs);

// The edits of a request equal to a patchset's: nothing changed.
bool sameEdits(const google::protobuf::RepeatedPtrField<api::FileEdit>& a,
               const google::protobuf::RepeatedPtrField<api::FileEdit>& b) {
  if (a.size() != b.size()) return false;
  for (int i = 0; i < a.size(); ++i) {
    const auto& x = a[i];
    const auto& y = b[i];
    if (x.op() != y.op() || x.path() != y.path() || x.old_path() != y.old_path() ||
        x.content_hash() != y.content_hash() || (x.mode() == 0 ? 0100644u : x.mode()) != (y.mode() == 0 ? 0100644u : y.mode())) {
      return false;
    }
  }
  return true;
}

// The slice's requirements at the time a patchset is made.
api::SubmitRequirements requirementsOf(const Slice& s) {
  api::SubmitRequirements r;
  r.set_required_approvals(s.requiredApprovals);
  r.set_required_human_approvals(s.requiredHumanApprovals);
  for (const auto& c : s.requiredChecks) r.add_required_checks(c);
  r.set_approvers(s.approvers);
  r.set_source_slice_definition_hash(s.definitionHash);
  return r;
}

bool withinSlice(const Slice& s, const std::string& path) {
  for (const auto& inc : s.includedPaths) {
    if (PathWithin(path, inc)) return true;
  }
  return false;
}

// Lands the current patchset, or ends the publication in the scripted
// failure status.
}  // namespace

void PublishChangeset(TestServer& server, api::Changeset& cs) {
  ChangesetStore& store = ChangesetsOf(server);
  store.pending().erase(cs.id());
  if (!store.behaviour().publishFailStatus.empty()) {
    cs.set_status(store.behaviour().publishFailStatus);
    return;
  }
  auto head = LandChangeset(server, cs);
  if (!head) {
    cs.set_status("publish_failed");
    return;
  }
  cs.set_status("submitted");
  cs.set_commit_id(*head);
}

namespace {

grpc::Status createChangeset(CallCtx& ctx, const api::CreateChangesetRequest& req, api::Changeset* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  const auto& ref = req.authoring_slice();
  Slice* s = ReadableSlice(m, ctx.subjectId(), ref.account(), ref.slice());
  if (s == nullptr) return Fail(StatusCode::NOT_FOUND, "slice " + ref.account() + ":" + ref.slice() + " not found");
  if (!mayPropose(ctx.server(), ctx.subjectId(), *s)) {
    return Fail(StatusCode::PERMISSION_DENIED, "you may not propose changes to " + s->account + ":" + s->name);
  }
  if (s->archived) return Fail(StatusCode::FAILED_PRECONDITION, "slice " + s->account + ":" + s->name + " is archived");
  if (req.target_ref() != kMainRef) return Fail(StatusCode::INVALID_ARGUMENT, "target_ref must be refs/global/main");
  ContentModel& cm = Content(ctx.server());
  if (!req.base_commit_id().empty() && !cm.FindCommit(req.base_commit_id())) {
    return Fail(StatusCode::NOT_FOUND, "commit " + req.base_commit_id() + " not found");
  }
  api::Changeset cs;
  cs.set_id(newChangesetID(m));
  cs.mutable_authoring_slice()->set_account(s->account);
  cs.mutable_authoring_slice()->set_slice(s->name);
  cs.set_author(UsernameOrID(m, ctx.subjectId()));
  cs.set_target_ref(std::string(kMainRef));
  cs.set_base_commit_id(req.base_commit_id().empty() ? cm.Head() : req.base_commit_id());
  cs.set_title(req.title());
  cs.set_description(req.description());
  cs.set_status("draft");
  cs.set_handle(cs.id().substr(3, 10));
  *cs.mutable_attribution() = attributionOf(m, ctx.subjectId(), "");
  *resp = ChangesetsOf(ctx.server()).Add(std::move(cs), s->id);
  return grpc::Status::OK;
}

grpc::Status updateChangeset(CallCtx& ctx, const api::UpdateChangesetRequest& req, api::Patchset* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  api::Changeset* cs = nullptr;
  Slice* s = nullptr;
  if (auto st = readable(ctx, req.changeset_id(), &cs, &s); !st.ok()) return st;
  if (cs->author() != UsernameOrID(m, ctx.subjectId())) {
    return Fail(StatusCode::PERMISSION_DENIED, "only the author adds patchsets to " + cs->id());
  }
  if (!IsDraftStatus(cs->status())) {
    return Fail(StatusCode::FAILED_PRECONDITION, "changeset " + cs->id() + " is " + cs->status());
  }
  if (s->archived) return Fail(StatusCode::FAILED_PRECONDITION, "slice " + s->account + ":" + s->name + " is archived");
  // An empty expectation is "no check" (a first patchset); a stale one is
  // refused. A patchset may hold no edit (an empty changeset, or a sync
  // whose head moved under unchanged work).
  if (!req.expected_current_patchset_id().empty() && req.expected_current_patchset_id() != cs->current_patchset_id()) {
    return Fail(StatusCode::FAILED_PRECONDITION, "changeset " + cs->id() + " has moved on to patchset " +
                                                     cs->current_patchset_id());
  }
  ContentModel& cm = Content(ctx.server());
  std::set<std::string> changed;
  for (const auto& e : req.file_edits()) {
    for (const std::string* p : {&e.path(), &e.old_path()}) {
      if (p->empty()) continue;
      if ((*p)[0] != '/' || !withinSlice(*s, *p)) {
        return Fail(StatusCode::PERMISSION_DENIED, "path " + *p + " is outside slice " + s->account + ":" + s->name);
      }
      changed.insert(*p);
    }
    if (e.path().empty()) return Fail(StatusCode::INVALID_ARGUMENT, "a file edit needs a path");
    if (e.op() == "upsert" && !cm.FindBlob(e.content_hash())) {
      return Fail(StatusCode::FAILED_PRECONDITION, "content " + e.content_hash() + " of " + e.path() + " is not uploaded");
    }
    if (e.op() != "upsert" && e.op() != "delete" && e.op() != "mkdir" && e.op() != "rename" && e.op() != "copy") {
      return Fail(StatusCode::INVALID_ARGUMENT, "unknown file edit op \"" + e.op() + "\"");
    }
    if ((e.op() == "rename" || e.op() == "copy") && e.old_path().empty()) {
      return Fail(StatusCode::INVALID_ARGUMENT, "a " + e.op() + " needs old_path");
    }
  }
  for (const auto& b : req.bundled_check_runs()) {
    static const std::set<std::string> kStatuses = {"passed", "failed", "errored", "skipped"};
    if (b.name().empty()) return Fail(StatusCode::INVALID_ARGUMENT, "a bundled check run needs a name");
    if (!kStatuses.count(b.status())) {
      return Fail(StatusCode::INVALID_ARGUMENT, "bundled check run " + b.name() + " has status \"" + b.status() + "\"");
    }
  }
  std::string base = req.base_commit_id().empty() ? cm.Head() : req.base_commit_id();
  if (!base.empty() && !cm.FindCommit(base)) return Fail(StatusCode::NOT_FOUND, "commit " + base + " not found");
  // A patchset built on the parent's patchset names the one it expects; a
  // parent that moved on since refuses it. The tree then records the base.
  api::ChangesetStackEntry* entry = nullptr;
  if (api::ChangesetStack* tree = cs->stack_id().empty() ? nullptr : FindStack(m, cs->stack_id())) {
    for (auto& e : *tree->mutable_entries()) {
      if (e.changeset_id() == cs->id()) entry = &e;
    }
  }
  if (!req.expected_parent_patchset_id().empty()) {
    const api::Changeset* parent =
        entry && !entry->parent_changeset_id().empty() ? ChangesetsOf(ctx.server()).Find(entry->parent_changeset_id())
                                                        : nullptr;
    if (parent == nullptr) {
      return Fail(StatusCode::FAILED_PRECONDITION, "changeset " + cs->id() + " has no base changeset in its tree");
    }
    if (parent->current_patchset_id() != req.expected_parent_patchset_id()) {
      return Fail(StatusCode::FAILED_PRECONDITION, "base changeset " + parent->id() + " has moved on to patchset " +
                                                       parent->current_patchset_id());
    }
  }
  // The same edits on the same base as the current patchset, and nothing
  // else to record: that patchset.
  if (cs->patchsets_size() > 0 && req.patchset_kind().empty() && req.conflicts().empty() &&
      req.bundled_check_runs().empty()) {
    const api::Patchset& cur = *currentPatchset(*cs);
    // A current patchset with conflicts is never the answer: the update
    // records their resolution.
    if (cur.base_commit_id() == base && cur.base_patchset_id() == req.base_patchset_id() &&
        cur.conflicts().empty() && sameEdits(cur.file_edits(), req.file_edits())) {
      *resp = cur;
      return grpc::Status::OK;
    }
  }
  ChangesetStore& store = ChangesetsOf(ctx.server());
  api::Patchset ps;
  ps.set_id(m.NewID("ps"));
  ps.set_changeset_id(cs->id());
  ps.set_number(cs->patchsets_size() + 1);
  ps.set_base_commit_id(base);
  ps.set_author(UsernameOrID(m, ctx.subjectId()));
  ps.set_created_at(m.NowText());
  for (const auto& p : changed) ps.add_changed_paths(p);
  *ps.mutable_file_edits() = req.file_edits();
  *ps.mutable_conflicts() = req.conflicts();
  ps.set_kind(req.patchset_kind());
  ps.set_base_kind(req.base_kind());
  ps.set_base_patchset_id(req.base_patchset_id());
  ps.set_handle(ps.id());
  ps.set_stack_parent_patchset_id(req.expected_parent_patchset_id());
  ps.set_authoring_conversation_id(req.conversation_id());
  if (!req.conversation_id().empty()) ps.set_authoring_conversation_seq(store.LastConversationSeq(req.conversation_id()));
  *ps.mutable_attribution() = attributionOf(m, ctx.subjectId(), req.conversation_id());
  *ps.mutable_submit_requirements() = requirementsOf(*s);
  if (entry != nullptr && req.base_kind() == "patchset" && !req.base_patchset_id().empty()) {
    entry->set_parent_patchset_id(req.base_patchset_id());
  }
  // A tree no checkout can hold is refused whole: no patchset is added.
  if (auto clash = PatchsetClash(m, ps)) return Fail(StatusCode::FAILED_PRECONDITION, *clash);
  // So is a delete of what is not there: reporting it removed would be a
  // failure reported as success.
  if (auto missing = MissingDelete(m, ps)) return Fail(StatusCode::NOT_FOUND, "path " + *missing + " does not exist");
  SetPatchsetTrees(m, ps);
  *cs->add_patchsets() = ps;
  cs->set_current_patchset_id(ps.id());
  cs->set_current_patchset_number(ps.number());
  cs->set_base_commit_id(base);
  // Runs made on the author's machine count as the patchset's check runs;
  // checks not bundled stay pending for a CI daemon.
  auto& runs = ChangesetsOf(ctx.server()).checkRuns()[cs->id()];
  for (const auto& b : req.bundled_check_runs()) {
    api::CheckRun run;
    run.set_id(m.NewID("run"));
    run.set_changeset_id(cs->id());
    run.set_patchset_id(ps.id());
    run.set_check_name(b.name());
    run.set_provenance("bundled");
    run.set_attempt(1);
    run.set_status(b.status());
    run.set_exit_code(b.exit_code());
    run.set_summary(b.summary());
    run.set_created_at(m.NowText());
    run.set_finished_at(m.NowText());
    runs.push_back(std::move(run));
  }
  *resp = ps;
  return grpc::Status::OK;
}

grpc::Status submitChangeset(CallCtx& ctx, const api::SubmitChangesetRequest& req, api::SubmitChangesetResponse* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  api::Changeset* cs = nullptr;
  Slice* s = nullptr;
  if (auto st = readable(ctx, req.changeset_id(), &cs, &s); !st.ok()) return st;
  if (!maySubmit(ctx.server(), ctx.subjectId(), *s)) {
    return Fail(StatusCode::PERMISSION_DENIED, "you may not submit to " + s->account + ":" + s->name);
  }
  if (!IsDraftStatus(cs->status())) return Fail(StatusCode::FAILED_PRECONDITION, "changeset " + cs->id() + " is " + cs->status());
  if (cs->patchsets().empty()) return Fail(StatusCode::FAILED_PRECONDITION, "changeset " + cs->id() + " has no patchset");
  if (req.expected_current_patchset_id() != cs->current_patchset_id()) {
    return Fail(StatusCode::FAILED_PRECONDITION, "changeset " + cs->id() + " has moved on to patchset " +
                                                     cs->current_patchset_id());
  }
  if (std::string blocked = SubmitBlockedReason(ctx.server(), *cs); !blocked.empty()) {
    return Fail(StatusCode::FAILED_PRECONDITION, blocked);
  }
  ChangesetStore& store = ChangesetsOf(ctx.server());
  resp->set_target_ref(std::string(kMainRef));
  resp->set_changeset_handle(cs->handle());
  const ChangesetBehaviour& b = store.behaviour();
  if (b.publishPolls > 0 || !b.publishFailStatus.empty()) {
    cs->set_status("pending_publish");
    store.pending()[cs->id()] = std::max(1, b.publishPolls);
    resp->set_status("pending_publish");
    return grpc::Status::OK;
  }
  PublishChangeset(ctx.server(), *cs);
  if (cs->status() != "submitted") return Fail(StatusCode::FAILED_PRECONDITION, "changeset " + cs->id() + " did not land");
  resp->set_status("submitted");
  resp->set_commit_id(cs->commit_id());
  resp->set_new_ref_commit_id(Content(ctx.server()).Head());
  return grpc::Status::OK;
}

grpc::Status getChangeset(CallCtx& ctx, const api::GetChangesetRequest& req, api::Changeset* resp) {
  auto lock = ctx.model().Acquire();
  api::Changeset* cs = nullptr;
  Slice* s = nullptr;
  if (auto st = readable(ctx, req.changeset_id(), &cs, &s); !st.ok()) return st;
  ChangesetStore& store = ChangesetsOf(ctx.server());
  auto it = store.pending().find(cs->id());
  if (it != store.pending().end() && --it->second <= 0) PublishChangeset(ctx.server(), *cs);
  *resp = *cs;
  return grpc::Status::OK;
}

Result<Json> createControl(TestServer& server, const Json& args) {
  Model& m = server.model();
  auto lock = m.Acquire();
  std::string ref = args.value("authoring_slice", std::string());
  auto colon = ref.find(':');
  if (colon == std::string::npos) return Errorf("changeset.create: authoring_slice must be account:slice");
  Slice* s = m.FindSlice(ref.substr(0, colon), ref.substr(colon + 1));
  if (s == nullptr) return Errorf("changeset.create: unknown slice {}", ref);
  api::Changeset cs;
  cs.set_id(newChangesetID(m));
  cs.mutable_authoring_slice()->set_account(s->account);
  cs.mutable_authoring_slice()->set_slice(s->name);
  cs.set_target_ref(std::string(kMainRef));
  cs.set_title(args.value("title", std::string("seeded")));
  cs.set_status(args.value("status", std::string("draft")));
  cs.set_handle(cs.id().substr(3, 10));
  std::string id = ChangesetsOf(server).Add(std::move(cs), s->id).id();
  return Json{{"id", id}};
}

const api::Patchset* patchsetBySelector(const api::Changeset& cs, const std::string& sel) {
  for (const auto& p : cs.patchsets()) {
    if (p.id() == sel || p.handle() == sel || std::to_string(p.number()) == sel) return &p;
  }
  return nullptr;
}

const api::Patchset* currentPatchset(const api::Changeset& cs) {
  for (const auto& p : cs.patchsets()) {
    if (p.id() == cs.current_patchset_id()) return &p;
  }
  return cs.patchsets_size() > 0 ? &cs.patchsets(cs.patchsets_size() - 1) : nullptr;
}

// One path of a tree as the changeset diff reads it.
struct treeSide {
  std::string data;
  uint32_t mode = 0100644;
  bool operator==(const treeSide&) const = default;
};
using Tree = std::map<std::string, treeSide>;

// The paths a diff asked for (each with everything below it); empty asks
// for every path.
struct pathFilter {
  std::vector<std::string> paths;
  bool operator()(const std::string& p) const {
    if (paths.empty()) return true;
    for (const auto& w : paths) {
      if (tw::Contains(w, p)) return true;
    }
    return false;
  }
};

// Only the paths the filter takes are read, so a diff limited to a few
// paths costs those paths, not the whole tree.
Tree commitTree(ContentModel& cm, const std::string& commitID, const pathFilter& wanted) {
  Tree t;
  if (commitID.empty()) return t;
  auto c = cm.FindCommit(commitID);
  if (!c) return t;
  for (const auto& [path, f] : c->files) {
    if (!f.directory && wanted(path)) t[path] = treeSide{cm.FindBlob(f.hash)->data, f.symlink ? 0120000u : f.mode};
  }
  return t;
}

// The patchset's base tree with its edits applied in order, as landing
// applies them: a move or copy of a folder takes every file below it.
Tree patchsetTree(ContentModel& cm, const api::Patchset& ps, const pathFilter& wanted) {
  Tree t = commitTree(cm, ps.base_commit_id(), wanted);
  FileTree files;
  if (auto base = cm.FindCommit(ps.base_commit_id())) files = base->files;
  auto changes = PatchsetChanges(cm, files, ps);
  if (!changes) return t;
  for (const auto& [path, c] : *changes) {
    if (!c) {
      t.erase(path);
      continue;
    }
    if (c->directory || !wanted(path)) continue;
    std::string data = c->data;
    if (!c->storedHash.empty()) {
      if (auto b = cm.FindBlob(c->storedHash)) data = b->data;
    }
    t[path] = treeSide{std::move(data), c->symlink ? 0120000u : c->mode};
  }
  return t;
}

grpc::Status diffChangeset(CallCtx& ctx, const api::DiffChangesetRequest& req, api::DiffChangesetResponse* resp) {
  api::Changeset cs;
  {
    auto lock = ctx.model().Acquire();
    api::Changeset* found = nullptr;
    Slice* s = nullptr;
    if (auto st = readable(ctx, req.changeset_id(), &found, &s); !st.ok()) return st;
    cs = *found;
  }
  std::string toSel = !req.to_patchset().empty() ? req.to_patchset() : req.patchset();
  const api::Patchset* to = toSel.empty() ? currentPatchset(cs) : patchsetBySelector(cs, toSel);
  if (!to) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, toSel.empty() ? "changeset has no patchsets" : "patchset " + toSel + " not found");
  }
  const api::Patchset* from = nullptr;
  if (!req.from_patchset().empty()) {
    from = patchsetBySelector(cs, req.from_patchset());
    if (!from) return grpc::Status(grpc::StatusCode::NOT_FOUND, "patchset " + req.from_patchset() + " not found");
  }
  ContentModel& cm = Content(ctx.server());
  const pathFilter wanted{{req.paths().begin(), req.paths().end()}};
  Tree a = from ? patchsetTree(cm, *from, wanted) : commitTree(cm, to->base_commit_id(), wanted);
  Tree b = patchsetTree(cm, *to, wanted);
  std::set<std::string> paths;
  for (const auto& [p, d] : a) {
    auto it = b.find(p);
    if (it == b.end() || it->second != d) paths.insert(p);
  }
  for (const auto& [p, d] : b) {
    if (!a.count(p)) paths.insert(p);
  }
  std::string diff;
  for (const auto& p : paths) {
    auto side = [&](const Tree& t) {
      auto it = t.find(p);
      return it == t.end() ? diffutil::File{p, false, {}} : diffutil::File{p, true, it->second.data, it->second.mode};
    };
    diff += diffutil::UnifiedFileDiff(side(a), side(b));
  }
  // The diff travels as a protobuf string, which must be UTF-8.
  if (!ValidUTF8(diff)) diff = ToValidUTF8(diff);
  resp->set_changeset_id(cs.id());
  resp->set_changeset_handle(cs.handle());
  if (from) {
    resp->set_from_patchset_id(from->id());
    resp->set_from_patchset_handle(from->handle());
  }
  resp->set_to_patchset_id(to->id());
  resp->set_to_patchset_handle(to->handle());
  for (const auto& p : paths) resp->add_changed_paths(p);
  resp->set_diff(diff);
  return grpc::Status::OK;
}

Result<Json> putChangeset(TestServer& server, const Json& argsIn) {
  Json args = argsIn;
  ContentModel& cm = Content(server);
  try {
    if (args.contains("patchsets")) {
      for (auto& ps : args["patchsets"]) {
        if (!ps.contains("file_edits")) continue;
        for (auto& e : ps["file_edits"]) {
          std::string data;
          if (e.contains("data_b64")) {
            // Bytes a JSON text cannot hold (not UTF-8).
            auto decoded = tw::api::Base64Decode(e["data_b64"].get<std::string>());
            if (!decoded) return Errorf("changeset.put: data_b64 is not base64");
            data = std::move(*decoded);
            e.erase("data_b64");
          } else if (e.contains("data")) {
            data = e["data"].get<std::string>();
            e.erase("data");
          } else {
            continue;
          }
          e["blob_id"] = ContentModel::BlobID(data);
          e["content_hash"] = cm.PutBlob(std::move(data));
        }
      }
    }
  } catch (const Json::exception& e) {
    return Errorf("changeset.put: {}", e.what());
  }
  api::Changeset cs;
  auto st = google::protobuf::util::JsonStringToMessage(args.dump(), &cs, google::protobuf::util::JsonParseOptions());
  if (!st.ok()) return Errorf("changeset.put: {}", std::string(st.message()));
  if (cs.id().empty()) return Errorf("changeset.put: id is required");
  Model& m = server.model();
  auto lock = m.Acquire();
  if (m.FindSlice(cs.authoring_slice().account(), cs.authoring_slice().slice()) == nullptr) {
    return Errorf("changeset.put: unknown authoring slice {}:{}", cs.authoring_slice().account(),
                  cs.authoring_slice().slice());
  }
  std::string id = cs.id();
  StoreChangeset(m, std::move(cs));
  Json out = {{"id", id}};
  if (const api::Changeset* stored = m.Ext<ChangesetStore>().Find(id)) {
    if (const api::Patchset* cur = currentPatchset(*stored); cur && !cur->result_tree_id().empty()) {
      out["patchset_id"] = cur->id();
      out["result_tree_id"] = cur->result_tree_id();
    }
  }
  return out;
}

grpc::Status listCheckRuns(CallCtx& ctx, const api::ListCheckRunsRequest& req, api::ListCheckRunsResponse* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  api::Changeset* cs = nullptr;
  Slice* s = nullptr;
  if (auto st = readable(ctx, req.changeset_id(), &cs, &s); !st.ok()) return st;
  for (const auto& run : ChangesetsOf(ctx.server()).checkRuns()[cs->id()]) {
    if (!req.patchset_id().empty() && run.patchset_id() != req.patchset_id()) continue;
    *resp->add_runs() = run;
  }
  return grpc::Status::OK;
}

}  // namespace

grpc::Status ReadableChangeset(CallCtx& ctx, const std::string& selector, api::Changeset** cs, Slice** slice) {
  return readable(ctx, selector, cs, slice);
}

grpc::Status CreateChangesetFor(CallCtx& ctx, const api::CreateChangesetRequest& req, api::Changeset* resp) {
  return createChangeset(ctx, req, resp);
}

bool IsDraftStatus(std::string_view status) { return status.empty() || status == "draft" || status == "open"; }

void StoreChangeset(Model& m, api::Changeset cs) {
  auto lock = m.Acquire();
  if (cs.handle().empty()) {
    std::string_view id = cs.id();
    if (id.starts_with("cs_")) id.remove_prefix(3);
    cs.set_handle(std::string(id.substr(0, 10)));
  }
  for (auto& ps : *cs.mutable_patchsets()) {
    SetPatchsetTrees(m, ps);
    if (ps.changed_paths_size() > 0) continue;
    std::set<std::string> paths;
    for (const auto& e : ps.file_edits()) {
      if (!e.path().empty()) paths.insert(e.path());
      if (e.op() == "rename" && !e.old_path().empty()) paths.insert(e.old_path());
    }
    for (const auto& p : paths) ps.add_changed_paths(p);
  }
  if (cs.current_patchset_id().empty() && cs.patchsets_size() > 0) {
    cs.set_current_patchset_id(cs.patchsets(cs.patchsets_size() - 1).id());
  }
  if (cs.current_patchset_number() == 0) {
    if (const api::Patchset* cur = currentPatchset(cs)) cs.set_current_patchset_number(cur->number());
  }
  const Slice* s = m.FindSlice(cs.authoring_slice().account(), cs.authoring_slice().slice());
  std::string sliceId = s ? s->id : std::string();
  m.Ext<ChangesetStore>().Add(std::move(cs), sliceId);
}

void RegisterChangesetService(TestServer& server) {
  server.Handle<api::ListCheckRunsRequest, api::ListCheckRunsResponse>("CheckService/ListCheckRuns", listCheckRuns);
  server.Handle<api::CreateChangesetRequest, api::Changeset>("ChangesetService/CreateChangeset", createChangeset);
  server.Handle<api::UpdateChangesetRequest, api::Patchset>("ChangesetService/UpdateChangeset", updateChangeset);
  server.Handle<api::SubmitChangesetRequest, api::SubmitChangesetResponse>("ChangesetService/SubmitChangeset",
                                                                           submitChangeset);
  server.Handle<api::GetChangesetRequest, api::Changeset>("ChangesetService/GetChangeset", getChangeset);
  server.Handle<api::DiffChangesetRequest, api::DiffChangesetResponse>("ChangesetService/DiffChangeset",
                                                                       diffChangeset);
  server.AddControlOp("changeset.behaviour", [&server](const Json& args) -> Result<Json> {
    auto lock = server.model().Acquire();
    if (!args.is_object()) return Errorf("changeset.behaviour: want an object");
    ChangesetBehaviour& b = ChangesetsOf(server).behaviour();
    b.publishPolls = args.value("publish_polls", b.publishPolls);
    b.publishFailStatus = args.value("publish_fail_status", b.publishFailStatus);
    return b.ToJSON();
  });
  server.AddControlOp("changeset.create", [&server](const Json& args) { return createControl(server, args); });
  server.AddControlOp("changeset.put", [&server](const Json& args) { return putChangeset(server, args); });
  server.AddControlOp("changeset.set_status", [&server](const Json& args) -> Result<Json> {
    auto lock = server.model().Acquire();
    std::string id = args.value("id", std::string());
    api::Changeset* cs = ChangesetsOf(server).Find(id);
    if (cs == nullptr) return Errorf("changeset.set_status: unknown changeset {}", id);
    cs->set_status(args.value("status", cs->status()));
    return Json{{"id", cs->id()}, {"status", cs->status()}};
  });
}

}  // namespace tw::testserver
