// The changeset tools: create_changeset, get_changeset, submit_changeset,
// with edit conversion and the submit step.
#include <fmt/format.h>

#include <functional>
#include <set>
#include <vector>

#include "base/coded_error.h"
#include "base/ids.h"
#include "base/repo_path.h"
#include "base/strings.h"
#include "base/text.h"
#include "checkrun/latest_runs.h"
#include "mcpserver/backend.h"
#include "mcpserver/tool_args.h"
#include "store/content_hash.h"
#include "store/object_cache.h"
#include "store/move_target.h"
#include "store/tree_shape.h"

namespace tw::mcpserver {
namespace {

// Turns JSON tool arguments into calls on the changeset service and the answers back into JSON.
// Creation runs as a chain: decodeEdits parses the edits, FileEdits checks them and uploads their
// contents, resolveMoves settles where moves land, and the tree shape check must pass before a
// changeset is created, filled and, if asked, submitted. Reading and submitting both start from
// changesetArg. The three tools share changesetHeader for the fields that name a changeset, and
// both ways of submitting go through submit, which reports a refusal as data, not as an error.
constexpr uint32_t kFileMode = 0100644;

std::string lowerStatusName(StatusCode code) { return ToLowerASCII(StatusCodeName(code)); }

// Empty input and a JSON null both give an empty list, which createChangeset then refuses by its
// count check. The first value of the wrong type ends the parse. Positions in these messages count
// from 0, as in edits[2].path, whereas the later stages say "edit 3" for the same element.
Result<std::vector<EditSpec>> decodeEdits(std::string_view raw) {
  std::vector<EditSpec> out;
  if (raw.empty() || raw == "null") return out;
  auto doc = ParseJSON(raw);
  if (!doc) return Errorf("edits: {}", doc.error().Text());
  if (!doc->is_array()) return MakeError("edits: want a list of edit objects");
  for (size_t i = 0; i < doc->size(); i++) {
    const Json& e = (*doc)[i];
    std::string where = fmt::format("edits[{}]", i);
    // A null element still takes its place in the list, so the numbers in later messages match
    // what the caller sent. Having no path, it is refused by FileEdits as path_required.
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_object()) return Errorf("{}: want an edit object", where);
    EditSpec spec;
    for (auto [name, field] : {std::pair{"op", &spec.Op}, std::pair{"path", &spec.Path}, std::pair{"from", &spec.From}}) {
      auto it = e.find(name);
      // A key that is missing or null leaves the field at its default; whether an edit needs that
      // field depends on its op, which FileEdits judges.
      if (it == e.end() || it->is_null()) continue;
      if (!it->is_string()) return Errorf("{}.{}: want a string", where, name);
      *field = it->get<std::string>();
    }
    // Content is kept apart from the plain string fields because absent and empty differ: ""
    // writes an empty file, while a write with no content is refused.
    if (auto it = e.find("content"); it != e.end() && !it->is_null()) {
      if (!it->is_string()) return Errorf("{}.content: want a string", where);
      spec.Content = it->get<std::string>();
    }
    out.push_back(std::move(spec));
  }
  return out;
}

// Each move lands as fs mv lands one: into a folder at its destination,
// refused onto anything else there and into itself. It sees the base tree
// with the call's earlier edits made.
Err resolveMoves(std::vector<v1::FileEdit>& edits, const store::TreeLookup& base) {
  // Going forward matters: each resolved destination is written back into edits, so kindAt sees
  // where earlier moves really landed when it judges a later one.
  for (size_t i = 0; i < edits.size(); i++) {
    if (edits[i].op() != "rename") continue;
    // What is at p once edits [0, upto) are made: a path a move or copy
    // made is whatever its source was, so a moved folder is a folder.
    std::function<Result<store::TreeKind>(const std::string&, size_t)> kindAt =
        [&](const std::string& p, size_t upto) -> Result<store::TreeKind> {
      // Walks back from the newest edit before upto, and the first one that settles p wins. The
      // decrement sits in the test so that upto == 0 runs no pass and falls to the base tree.
      for (size_t j = upto; j-- > 0;) {
        const v1::FileEdit& e = edits[j];
        if (e.op() == "delete") {
          if (Contains(e.path(), p)) return store::TreeKind::kNone;
          // A delete elsewhere says nothing about p. Falling through would be wrong: deleting
          // /a/b/x would make /a/b read as a folder something was just put into.
          continue;
        }
        if ((e.op() == "rename" || e.op() == "copy") && Contains(e.path(), p)) {
          // Maps p back to its source and asks about the time before this edit. If edit j moved /a
          // to /b, then /b/x becomes /a/x, looked up among edits [0, j). The bound shrinks with
          // each call, so the recursion ends.
          return kindAt(e.old_path() + p.substr(e.path().size()), j);
        }
        if (e.path() == p) return e.op() == "mkdir" ? store::TreeKind::kFolder : store::TreeKind::kFile;
        // Something made below p implies p is a folder: writing /a/b/c makes /a/b one, even if the
        // base tree lacks it.
        if (Contains(p, e.path())) return store::TreeKind::kFolder;
        // A rename empties its source; a copy leaves it in place, so for a copy the search goes on
        // to older edits.
        if (e.op() == "rename" && Contains(e.old_path(), p)) return store::TreeKind::kNone;
      }
      return base.kind(p);
    };
    // The bound i hides the move being resolved and the edits after it.
    auto lookup = [&](const std::string& p) { return kindAt(p, i); };
    store::MoveTargetOptions mo;
    // Words the remedy as an edit the caller can add to this same call, since there is no shell
    // here to run a command in.
    mo.removeCommand = [](const std::string& shown) {
      return "add the edit {\"op\": \"delete\", \"path\": " + GoQuote(shown) + "} before the move";
    };
    auto target = store::ResolveMoveTarget(edits[i].old_path(), edits[i].path(), lookup, mo);
    if (!target) {
      auto coded = AsError(target.error());
      if (!coded) return target.error();
      // Adds the edit's position, counted from 1, while keeping the code, the hint and the
      // original error as the cause. An error without a code is passed on unchanged above.
      Error out(coded->Code, fmt::format("edit {} (move): {}", i + 1, coded->Message), coded->Hint);
      out.Cause = target.error();
      return Err(std::move(out));
    }
    edits[i].set_path(*target);
  }
  return {};
}

}  // namespace

// Checks the edits in order and stops at the first bad one, before anything is uploaded. The
// result keeps one entry per input edit in the same order, which lets resolveMoves number its
// messages to match the caller's list.
Result<std::vector<v1::FileEdit>> Backend::FileEdits(const Context& c, const Slice& s,
                                                     const std::vector<EditSpec>& edits) const {
  std::vector<v1::FileEdit> out;
  std::map<std::string, std::string> contents;
  for (size_t i = 0; i < edits.size(); i++) {
    const EditSpec& e = edits[i];
    size_t n = i + 1;
    // An empty path would name the slice's folder itself, and "/" the whole
    // repository: neither is an edit anyone means to make by omission.
    if (TrimSpace(e.Path).empty()) {
      return UserError("path_required", fmt::format("edit {} ({}) needs path, the path it changes", n, e.Op),
                       "Name the file or folder, such as /acme/app/main.go.");
    }
    auto path = s.RepoPath(e.Path);
    if (!path) return path.error();
    if (*path == "/") {
      return UserError("invalid_path", fmt::format("edit {} ({}) names the repository root", n, e.Op),
                       "Name a file or folder inside the slice.");
    }
    // What an edit makes must be a path every checkout can hold; a delete
    // may name any path, so that a bad one can be removed again.
    if (e.Op != "delete") {
      if (Err bad = CheckRepoPath(*path)) {
        auto coded = AsError(bad);
        Error out(coded->Code, fmt::format("edit {} ({}): {}", n, e.Op, coded->Message), coded->Hint);
        out.Cause = bad;
        return Err(std::move(out));
      }
    }
    v1::FileEdit fe;
    fe.set_path(*path);
    if (e.Op == "move" || e.Op == "copy") {
      // A blank source is made into a failed result so that it and a source RepoPath refuses share
      // one answer, from_required.
      Result<std::string> from = TrimSpace(e.From).empty() ? Result<std::string>(MakeError("no source"))
                                                            : s.RepoPath(e.From);
      if (!from) return UserError("from_required", fmt::format("edit {} ({}) needs from, the source path", n, e.Op));
      // The tool says "move" but the request says "rename"; resolveMoves picks out moves by the
      // latter.
      fe.set_op(e.Op == "move" ? "rename" : "copy");
      fe.set_old_path(*from);
    } else if (e.Op == "mkdir" || e.Op == "delete") {
      fe.set_op(e.Op);
    } else if (e.Op == "write") {
      if (!e.Content) {
        return UserError("content_required", fmt::format("edit {} writes {} without content", n, *path),
                         "Pass the whole new file as content.");
      }
      // Contents are keyed by hash, so two writes of the same text make two upserts but one entry
      // to upload. The cache is optional and its result is ignored, because the upload below does
      // not depend on it.
      std::string hash = store::RawContentHash(*e.Content);
      if (!contents.contains(hash)) {
        if (deps_.Cache != nullptr) (void)deps_.Cache->PutBytes(*e.Content);
        contents.emplace(hash, *e.Content);
      }
      fe.set_op("upsert");
      fe.set_content_hash(hash);
      // Octal 0100644 is a regular file, writable by its owner and without the execute bit.
      fe.set_mode(kFileMode);
    } else {
      return UserError("invalid_op", fmt::format("edit {} has op {}", n, GoQuote(e.Op)),
                       "Use write, delete, move, copy or mkdir.");
    }
    out.push_back(std::move(fe));
  }
  // Only writes add contents, so a call made up of moves, copies, deletes and mkdirs works without
  // an uploader. When there are contents, the upload must succeed first, since the edits carry
  // just their hashes.
  if (!contents.empty()) {
    if (!deps_.UploadEdits) return MakeError("no uploader");
    if (Err err = deps_.UploadEdits(ctx(c), s.Ref, out, contents)) return err;
  }
  return out;
}

// The handle falls back to the full id when no short form comes back, so "changeset" is set as a
// string either way; submitChangeset reads it back as one. The url appears only if a link builder
// is configured and returns something.
Json Backend::changesetHeader(const v1::Changeset& cs) const {
  std::string handle = ShortChangesetID(cs.id());
  if (handle.empty()) handle = cs.id();
  Json o = Json::object();
  o["changeset"] = handle;
  o["changeset_id"] = cs.id();
  o["title"] = cs.title();
  if (!cs.description().empty()) o["description"] = cs.description();
  if (deps_.WebResourceURL) {
    if (std::string url = deps_.WebResourceURL("/cs/" + handle); !url.empty()) o["url"] = url;
  }
  return o;
}

// Returns JSON even on failure, so callers can merge it over the header and the agent still learns
// which changeset was blocked. That matters most after a create, when the changeset already
// exists.
Json Backend::submit(const Context& c, const std::string& changesetID, const std::string& patchsetID) const {
  v1::SubmitChangesetRequest req;
  req.set_changeset_id(changesetID);
  req.set_expected_current_patchset_id(patchsetID);
  auto resp = changesets().SubmitChangeset(ctx(c), req);
  Json o = Json::object();
  if (!resp) {
    // An error that carries no status gives its whole text as the reason and "error" as the code.
    const StatusError* st = StatusOf(resp.error());
    std::string reason = st != nullptr ? st->message : resp.error().Text();
    o["status"] = "blocked";
    o["blocked_reason"] = reason;
    // A refusal, an unreachable server and a refused sign-in all read
    // "blocked"; the code tells an agent whether waiting can help.
    o["blocked_code"] = st != nullptr ? lowerStatusName(st->code) : std::string("error");
    if (std::string check = waitingForCheck(reason); !check.empty()) o["waiting_for_check"] = check;
    return o;
  }
  o["status"] = resp->status().empty() ? std::string("submitted") : resp->status();
  if (!resp->commit_id().empty()) o["commit_id"] = resp->commit_id();
  return o;
}

// The order is deliberate: arguments, then reads and checks, then the requests that make the
// changeset. File contents are the exception, as FileEdits has already uploaded them by the time
// moves and tree shape are checked.
Result<Json> Backend::createChangeset(const Context& c, std::string_view raw) const {
  args a(raw);
  std::string title = TrimSpace(a.str("title")), description = a.str("description"), sliceArg = a.str("slice");
  bool doSubmit = a.boolean("submit");
  auto edits = decodeEdits(a.raw("edits"));
  // The decode error is handed to the argument reader so that the single check below covers it
  // along with the other arguments.
  if (!edits) a.keep(edits.error());
  if (Err e = a.error()) return e;
  if (title.empty()) return UserError("title_required", "a changeset needs a title", "Pass title, like a commit subject.");
  if (edits->empty() || edits->size() > kMaxEdits) {
    return UserError("invalid_edits", fmt::format("pass 1 to {} edits", kMaxEdits));
  }
  auto s = slice(c, sliceArg);
  if (!s) return s.error();
  // Head is read once and used for the tree checks and as the base of both requests, so the edits
  // are judged against the same commit they are sent on.
  auto commit = head(c);
  if (!commit) return commit.error();
  auto fileEdits = FileEdits(c, *s, *edits);
  if (!fileEdits) return fileEdits.error();
  // An edit that would put a file where a folder is, or anything below a
  // file, leaves a tree no checkout can hold.
  store::TreeLookup base = store::RemoteTreeLookup(
      [&](const v1::ListDirectoryRequest& req) { return repo().ListDirectory(ctx(c), req); }, *commit);
  // Must come before the shape check, which needs final destinations. A move of /a/f onto an
  // existing folder /b would otherwise look like a file put where a folder is.
  if (Err e = resolveMoves(*fileEdits, base)) return e;
  if (Err e = store::CheckTreeShape(*fileEdits, base, [](const std::string& inTheWay) {
        return "Add an edit {\"op\": \"delete\", \"path\": " + GoQuote(inTheWay) +
               "} to the same call, or choose another path.";
      })) {
    return e;
  }

  v1::CreateChangesetRequest create;
  *create.mutable_authoring_slice() = s->Ref;
  create.set_target_ref(kMainRef);
  create.set_base_commit_id(*commit);
  create.set_title(title);
  create.set_description(description);
  auto cs = changesets().CreateChangeset(ctx(c), create);
  if (!cs) return cs.error();

  v1::UpdateChangesetRequest update;
  update.set_changeset_id(cs->id());
  update.set_base_commit_id(*commit);
  // The edits are moved out here, so fileEdits must not be read after this loop; the changed paths
  // below come from the patchset instead.
  for (auto& fe : *fileEdits) *update.add_file_edits() = std::move(fe);
  auto patchset = changesets().UpdateChangeset(ctx(c), update);
  if (!patchset) {
    // No empty changeset is left open behind a failed update.
    v1::AbandonChangesetRequest abandon;
    abandon.set_changeset_id(cs->id());
    (void)changesets().AbandonChangeset(ctx(c), abandon);
    // The outcome of the abandon is dropped so that the caller sees why the update failed.
    return patchset.error();
  }
  Json out = changesetHeader(*cs);
  out["patchset"] = patchset->number();
  out["changed_paths"] = patchset->changed_paths().empty()
                             ? Json(nullptr)
                             : Json(std::vector<std::string>(patchset->changed_paths().begin(),
                                                             patchset->changed_paths().end()));
  out["status"] = "draft";
  if (doSubmit) {
    Json submitted = submit(c, cs->id(), patchset->id());
    // Submit's keys replace those already set, so "draft" becomes the submitted or blocked status.
    for (auto& [k, v] : submitted.items()) out[k] = v;
  }
  return out;
}

Result<v1::Changeset> Backend::changesetArg(const Context& c, std::string_view raw) const {
  args a(raw);
  std::string id = TrimSpace(a.str("changeset"));
  if (Err e = a.error()) return e;
  v1::GetChangesetRequest req;
  req.set_changeset_id(id);
  return changesets().GetChangeset(ctx(c), req);
}

Result<Json> Backend::getChangeset(const Context& c, std::string_view raw) const {
  auto cs = changesetArg(c, raw);
  if (!cs) return cs.error();
  Json out = changesetHeader(*cs);
  out["status"] = cs->status();
  // A blocked reason still stored on a submitted changeset is left out, as it no longer applies.
  if (!cs->submit_blocked_reason().empty() && cs->status() != "submitted") {
    out["blocked_reason"] = cs->submit_blocked_reason();
  }
  if (!cs->commit_id().empty()) out["commit_id"] = cs->commit_id();
  const v1::Patchset* ps = nullptr;
  for (const auto& p : cs->patchsets()) {
    if (p.id() == cs->current_patchset_id()) ps = &p;
  }
  // If no patchset has the current id, the last in the list stands in; with no patchsets at all,
  // the answer ends at the header and status. The pointer refers into cs, which must outlive it.
  if (ps == nullptr && !cs->patchsets().empty()) ps = &cs->patchsets(cs->patchsets_size() - 1);
  if (ps == nullptr) return out;
  out["patchset"] = ps->number();
  if (!ps->kind().empty()) out["patchset_kind"] = ps->kind();
  out["changed_paths"] = ps->changed_paths().empty()
                             ? Json(nullptr)
                             : Json(std::vector<std::string>(ps->changed_paths().begin(), ps->changed_paths().end()));
  if (!ps->conflicts().empty()) {
    Json conflicts = Json::array();
    for (const auto& cf : ps->conflicts()) conflicts.push_back(cf.path());
    out["conflicts"] = std::move(conflicts);
  }
  v1::ListCheckRunsRequest runsReq;
  runsReq.set_changeset_id(cs->id());
  runsReq.set_patchset_id(ps->id());
  // A failed listing does not fail the call: "checks" is then absent, whereas an empty list means
  // the listing worked and found no runs.
  if (auto runs = checks().ListCheckRuns(ctx(c), runsReq)) {
    auto latest = deps_.LatestCheckRuns ? deps_.LatestCheckRuns(runs->runs(), ps->id())
                                        : checkrun::LatestPatchsetCheckRuns(runs->runs(), ps->id());
    Json list = Json::array();
    for (const auto& r : latest) {
      Json o = Json::object();
      o["name"] = r.check_name();
      o["status"] = r.status();
      if (!r.summary().empty()) o["summary"] = r.summary();
      list.push_back(std::move(o));
    }
    out["checks"] = std::move(list);
  }
  return out;
}

Result<Json> Backend::submitChangeset(const Context& c, std::string_view raw) const {
  auto cs = changesetArg(c, raw);
  if (!cs) return cs.error();
  Json out = changesetHeader(*cs);
  // A changeset never lands before the ones it stacks on, whether or not
  // the server checks: its patchset holds their edits as its base.
  std::vector<std::string> unlanded;
  // Seeding the set with this changeset's own id stops a looped chain: with A on B and B on A, the
  // second insert of A fails and the walk ends.
  std::set<std::string> seen{cs->id()};
  for (std::string parent = TrimSpace(cs->parent_changeset_id()); !parent.empty() && seen.insert(parent).second;) {
    v1::GetChangesetRequest req;
    req.set_changeset_id(parent);
    auto p = changesets().GetChangeset(ctx(c), req);
    // A parent that cannot be read ends the call before any submit, since its state is unknown.
    if (!p) return p.error();
    const std::string status = TrimSpace(p->status());
    // Both statuses count as landed. The walk goes on past a landed parent, so an unlanded one
    // further down is still found.
    if (status != "submitted" && status != "pending_publish") {
      // Names are gathered nearest parent first. For C on B on A, both drafts, the list reads B
      // then A, so the order to submit them in runs from its end.
      unlanded.push_back(ChangesetLabel(p->id().empty() ? parent : p->id()) + " (" + (status.empty() ? "draft" : status) + ")");
    }
    parent = TrimSpace(p->parent_changeset_id());
  }
  if (!unlanded.empty()) {
    out["status"] = "blocked";
    out["blocked_reason"] = "changeset " + out["changeset"].get<std::string>() + " stacks on " + Join(unlanded, ", ") +
                            ", which " + (unlanded.size() == 1 ? "has" : "have") +
                            " not landed; submit them first, base changesets first";
    out["blocked_code"] = "base_changeset_not_landed";
    return out;
  }
  Json submitted = submit(c, cs->id(), cs->current_patchset_id());
  for (auto& [k, v] : submitted.items()) out[k] = v;
  return out;
}

}  // namespace tw::mcpserver
