// The home-slice file mutator.
#include "homefs/mutator.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <ostream>
#include <set>

#include <fmt/format.h>

#include "base/coded_error.h"
#include "base/ids.h"
#include "base/repo_path.h"
#include "base/strings.h"
#include "base/test_pause.h"
#include "base/terminal_text.h"
#include "changesets/publish_wait.h"
#include "cli/home_slice.h"
#include "cli/model.h"
#include "cli/test_wait.h"
#include "cli/web_links.h"
#include "homefs/home_scope.h"
#include "proto/core/v1/blob.pb.h"
#include "proto/core/v1/changeset.grpc.pb.h"
#include "proto/core/v1/repository.grpc.pb.h"
#include "proto/core/v1/slice.pb.h"
#include "rpc/call.h"
#include "store/blob_stream.h"
#include "store/content_hash.h"

#include <grpcpp/channel.h>

namespace tw::homefs {
namespace v1 = tarnwick::core::v1;
namespace {

// Both the default title and one passed by the caller are cut to this many bytes. leftChangeset
// finds the changeset of a stopped run by exact title, so a rerun must cut its title the same way.
constexpr size_t kTitleBytes = 180;

// Only the text report uses this; the JSON record keeps the operation word as it was passed. An
// operation not listed here is printed unchanged.
std::string pastTense(const std::string& op) {
  if (op == "mv") return "moved";
  if (op == "rm") return "removed";
  if (op == "mkdir") return "created";
  if (op == "write") return "wrote";
  if (op == "upload") return "uploaded";
  return op;
}

std::string sliceLabel(const v1::Slice* slice) { return homeSliceLabel(slice); }

}  // namespace

// Works in two calls: read the commit the main ref points at, then resolve the path in exactly
// that commit. An empty optional means "nothing there", and an error means the question could not
// be answered; callers must keep the two apart. The context is used as given, with no token added
// here.
Result<std::optional<v1::TreeEntry>> headEntry(const Context& ctx, const store::RepositoryServiceClient& repo,
                                              const std::string& path) {
  auto stub = v1::RepositoryService::NewStub(repo.conn().Channel());
  v1::GetRefRequest refReq;
  refReq.set_ref_name(kMainRef);
  auto head = rpc::Call(repo.conn(), ctx, "RepositoryService/GetRef",
                        [&](grpc::ClientContext& c, v1::Ref* o) { return stub->GetRef(&c, refReq, o); });
  if (!head) return head.error();
  if (head->commit_id().empty()) return std::optional<v1::TreeEntry>();
  v1::ResolvePathRequest req;
  req.set_commit_id(head->commit_id());
  req.set_path(path);
  auto resp = repo.ResolvePath(ctx, req, {});
  if (!resp) {
    // Only a NotFound for the path means absence. A NotFound from the ref call above is returned
    // as an error.
    if (StatusCodeOf(resp.error()) == StatusCode::NotFound) return std::optional<v1::TreeEntry>();
    return resp.error();
  }
  if (!resp->has_entry()) return std::optional<v1::TreeEntry>();
  return std::optional<v1::TreeEntry>(resp->entry());
}

namespace {

// An unset protobuf mode reads as 0, so both sides of a comparison go through this first: 0 and
// 0100644 count as equal, while 0100755 still differs from either.
uint32_t fileMode(uint32_t mode) { return mode == 0 ? 0100644 : mode; }

// The blob id and content hash come from the upload's response, so the edit refers to what the
// server says it stored.
v1::FileEdit upsertEdit(const std::string& path, const v1::UploadBlobResponse& resp) {
  v1::FileEdit e;
  e.set_op("upsert");
  e.set_path(path);
  e.set_blob_id(resp.blob_id());
  e.set_content_hash(resp.content_hash());
  e.set_mode(0100644);
  return e;
}

// Once a changeset exists, a failure leaves it on the server: say which one,
// so it can be looked at or abandoned. The error itself stays as it is;
// machine output keeps standard error to the error document alone, and
// quiet callers (slice create, the remote shell) report on their own.
void noteLeftOpen(std::ostream& err, const cli::Options& opts, const std::string& id, const std::string& handle) {
  if (opts.JSONOutput() || opts.Quiet) return;
  err << "note: changeset " << TerminalSafeLine(handle) << " (" << TerminalSafeLine(id)
      << ") was created and stays on the server; inspect it with tw cs status " << TerminalSafeLine(handle)
      << " or abandon it with tw cs abandon " << TerminalSafeLine(handle) << "\n";
}

// Whether a patchset's edits are these: the same change, in the same order.
bool sameEdits(const google::protobuf::RepeatedPtrField<v1::FileEdit>& had, const std::vector<v1::FileEdit>& edits) {
  // Equal sizes are settled first, so the index below is valid in both lists.
  if (static_cast<size_t>(had.size()) != edits.size()) return false;
  for (size_t i = 0; i < edits.size(); i++) {
    const v1::FileEdit& a = had[static_cast<int>(i)];
    const v1::FileEdit& b = edits[i];
    // The blob id is not compared: the content hash decides whether two edits carry the same
    // bytes. Edits are compared position by position, so the same edits in another order count as
    // different.
    if (a.op() != b.op() || a.path() != b.path() || a.old_path() != b.old_path() ||
        a.content_hash() != b.content_hash()) {
      return false;
    }
    // The mode matters only for an upsert; for other operations a differing mode is ignored.
    if (a.op() == "upsert" && fileMode(a.mode()) != fileMode(b.mode())) return false;
  }
  return true;
}

// The changeset a stopped run of the same change left on the slice: open on
// the main line outside any dependency tree, with this title, and either no
// patchset yet or a current patchset holding exactly these edits (submitted
// and waiting to land, or not). None when there is no such changeset, or
// the server keeps no listing.
Result<std::optional<v1::Changeset>> leftChangeset(const Context& ctx, const rpc::Conn& conn,
                                                   v1::ChangesetService::Stub& stub, const v1::SliceRef& ref,
                                                   const std::string& title, const std::vector<v1::FileEdit>& edits) {
  using none = std::optional<v1::Changeset>;
  v1::ListChangesetsRequest req;
  *req.mutable_authoring_slice() = ref;
  // These are the two states a run can take up again: a draft still has to be submitted, and a
  // pending one only has to be waited for.
  req.add_statuses("draft");
  req.add_statuses("pending_publish");
  req.set_limit(200);
  // The summary records name the candidates; only those are read whole.
  req.set_summary(true);
  auto got = rpc::Call(conn, ctx, "ChangesetService/ListChangesets",
                       [&](grpc::ClientContext& c, v1::ListChangesetsResponse* o) {
                         return stub.ListChangesets(&c, req, o);
                       });
  if (!got) {
    // Without a listing the caller goes on as if nothing had been left and creates a new
    // changeset. Other errors stop the run before anything is created.
    if (StatusCodeOf(got.error()) == StatusCode::Unimplemented) return none();
    return got.error();
  }
  for (const auto& listed : got->changesets()) {
    // A cheap filter on the summary record, so that a full read is spent only on changesets with
    // the right title and no stack.
    if (listed.title() != title || !listed.stack_id().empty()) continue;
    v1::GetChangesetRequest get;
    get.set_changeset_id(listed.id());
    auto cs = rpc::Call(conn, ctx, "ChangesetService/GetChangeset",
                        [&](grpc::ClientContext& c, v1::Changeset* o) { return stub.GetChangeset(&c, get, o); });
    if (!cs) {
      // The changeset went away between the listing and this read, so it is no longer a candidate.
      if (StatusCodeOf(cs.error()) == StatusCode::NotFound) continue;
      return cs.error();
    }
    // Title, stack and status are tested again on the full record, because the changeset may have
    // changed since it was listed.
    if (cs->title() != title || !cs->stack_id().empty()) continue;
    // An empty target ref is accepted as the main line.
    if (!cs->target_ref().empty() && cs->target_ref() != kMainRef) continue;
    if (cs->status() != "draft" && cs->status() != "pending_publish") continue;
    // A draft without a patchset is what remains when a run stops between CreateChangeset and
    // UpdateChangeset; applyWithOptions then adds the patchset to it. A pending changeset without
    // one cannot be matched against the edits and is passed over.
    if (cs->patchsets_size() == 0) {
      if (cs->status() == "draft") return none(std::move(*cs));
      continue;
    }
    // Only the current patchset counts. If an older one holds these edits but a later one replaced
    // it, the changeset now stands for a different change.
    for (const auto& p : cs->patchsets()) {
      if (p.id() == cs->current_patchset_id() && sameEdits(p.file_edits(), edits)) return none(std::move(*cs));
    }
  }
  return none();
}

// Each path is made fit for the terminal before joining, so the separators and the count come from
// changedPathsSummary alone.
std::string safeSummary(const std::vector<std::string>& paths) {
  std::vector<std::string> cells;
  for (const auto& p : paths) cells.push_back(TerminalSafeLine(p));
  return changedPathsSummary(cells);
}

}  // namespace

// These are the keys ToJSON can write, in the same order. A field added to one must be added to
// the other.
std::vector<std::string> fileMutationOutput::JSONFields() {
  return {"operation",   "slice",          "changeset",     "changeset_id",  "changeset_url",
          "submitted",   "up_to_date",     "commit_id",     "new_ref_commit_id", "changed_paths",
          "skipped_paths", "dry_run",      "added_paths",   "modified_paths", "deleted_paths"};
}

// The operation, slice, changeset, changeset id, submitted flag and changed paths are written even
// when empty or false, so readers can rely on those keys. The others appear only when they hold
// something: a record with no skipped files has no skipped_paths key, not a zero.
Json fileMutationOutput::ToJSON() const {
  JSONObject o;
  o.Add("operation", Operation);
  o.Add("slice", Slice);
  o.Add("changeset", Changeset);
  o.Add("changeset_id", ChangesetID);
  o.AddOmitEmpty("changeset_url", ChangesetURL);
  o.Add("submitted", Submitted);
  if (UpToDate) o.Add("up_to_date", true);
  o.AddOmitEmpty("commit_id", CommitID);
  o.AddOmitEmpty("new_ref_commit_id", NewRefCommitID);
  o.Add("changed_paths", ChangedPaths);
  if (SkippedPaths != 0) o.Add("skipped_paths", SkippedPaths);
  if (DryRun) o.Add("dry_run", true);
  if (!AddedPaths.empty()) o.Add("added_paths", AddedPaths);
  if (!ModifiedPaths.empty()) o.Add("modified_paths", ModifiedPaths);
  if (!DeletedPaths.empty()) o.Add("deleted_paths", DeletedPaths);
  return std::move(o).Build();
}

remoteFileMutator::remoteFileMutator(cli::Runner r, cli::UserConfig c, rpc::Conn cn, const v1::Slice& s)
    : runner(std::move(r)), cfg(std::move(c)), conn(std::move(cn)), slice(std::make_unique<v1::Slice>(s)) {}
// The destructor and the move constructor are defined here because the header only
// forward-declares Slice, and destroying the unique_ptr needs the complete type.
remoteFileMutator::~remoteFileMutator() = default;
remoteFileMutator::remoteFileMutator(remoteFileMutator&&) noexcept = default;

Result<remoteFileMutator> homeFileMutator(const Context& ctx, const cli::Runner& r) {
  auto cfg = cli::readUserConfig(r);
  if (!cfg) return cfg.error();
  auto conn = r.dialServer(ctx, cfg->ServerAddr);
  if (!conn) return conn.error();
  v1::Slice home;
  // The token is added for this lookup only. applyWithOptions adds it again from the stored
  // configuration, so callers can hand that method their plain context.
  if (Err e = cli::personalHomeSlice(ctx.WithToken(cfg->Token), *conn, &home)) {
    conn->Close();
    return e;
  }
  return remoteFileMutator(r, *cfg, *conn, home);
}

Result<v1::FileEdit> uploadFileEdit(const Context& ctx, const rpc::Conn& conn, const v1::SliceRef* ref,
                                    const std::string& path, std::string_view data) {
  store::BlobServiceClient blob(conn);
  // Named by its hash, so the service checks what arrived.
  auto resp = store::uploadBlobBytes(ctx, blob, ref, store::RawContentHash(data), data);
  if (!resp) return resp.error();
  // The path has not been checked against the slice at this point; that happens in
  // normalizeMutationEdits once the edit reaches applyWithOptions.
  return upsertEdit(path, *resp);
}

Result<v1::FileEdit> uploadFileEditReader(const Context& ctx, const rpc::Conn& conn, const v1::SliceRef* ref,
                                          const std::string& path, const std::string& hash, int64_t size,
                                          store::Reader& r) {
  store::BlobServiceClient blob(conn);
  // The hash was computed before this read, so the file may have changed in between. The callback
  // builds the error for that case, naming the path and both hashes. It captures by reference,
  // which holds because the upload finishes within this function.
  store::VerifyingReader verified(r, hash, [&](const std::string& got) {
    return Errorf("content of {} changed while it was read: got {}, want {}", path, got, hash);
  });
  auto resp = store::uploadBlobReader(ctx, blob, ref, hash, size, verified);
  if (!resp) return resp.error();
  return upsertEdit(path, *resp);
}

Result<bool> remoteFileMatches(const Context& ctx, const store::RepositoryServiceClient& repo,
                               const std::string& path, const std::string& hash, uint32_t mode) {
  auto e = headEntry(ctx, repo, path);
  if (!e) return e.error();
  // The tests run in this order because the entry may be read only once it is known to exist. A
  // directory does not match, whatever its hash.
  return e->has_value() && (*e)->kind() == v1::ENTRY_KIND_FILE && (*e)->content_hash() == hash &&
         fileMode((*e)->mode()) == fileMode(mode);
}

// Each call looks up the head anew, so the answers of two calls may describe different commits.
Result<bool> remoteFileExists(const Context& ctx, const store::RepositoryServiceClient& repo,
                              const std::string& path) {
  auto e = headEntry(ctx, repo, path);
  if (!e) return e.error();
  return e->has_value() && (*e)->kind() == v1::ENTRY_KIND_FILE;
}

// False does not mean the path is free: a file there gives false as well.
Result<bool> remoteDirExists(const Context& ctx, const store::RepositoryServiceClient& repo,
                             const std::string& path) {
  auto e = headEntry(ctx, repo, path);
  if (!e) return e.error();
  return e->has_value() && (*e)->kind() == v1::ENTRY_KIND_DIRECTORY;
}

// Rewrites the edits in place and collects the changed paths on the way. When an edit is refused,
// those before it have already been rewritten, so the list should not be used after an error.
Result<std::vector<std::string>> normalizeMutationEdits(const v1::Slice* slice, std::vector<v1::FileEdit>* edits) {
  if (slice == nullptr || !slice->has_definition() || slice->definition().included_paths().empty()) {
    return MakeError("authoring slice has no included paths");
  }
  // The set both sorts and removes duplicates: a rename from /a/x to /a/y followed by an upsert of
  // /a/y yields just /a/x and /a/y.
  std::set<std::string> changed;
  for (auto& e : *edits) {
    // Every edit names a path (a rename also its old one): an empty one is
    // refused here, before a changeset exists that the server would refuse.
    {
      // What an edit makes must be a path a checkout can hold; a delete
      // may name any path, so that a bad one can be removed again.
      auto p = e.op() == "delete" ? normalizeHomePath(slice, e.path(), false)
                                  : normalizeHomeWritePath(slice, e.path(), false);
      if (!p) return p.error();
      e.set_path(*p);
      changed.insert(*p);
    }
    // A rename without an old path still enters this branch, so that the empty path is refused. An
    // old path set on another kind of edit is normalised and counted as changed too.
    if (!e.old_path().empty() || e.op() == "rename") {
      auto p = normalizeHomePath(slice, e.old_path(), false);
      if (!p) return p.error();
      e.set_old_path(*p);
      changed.insert(*p);
    }
  }
  return std::vector<std::string>(changed.begin(), changed.end());
}

std::string mutationTitle(const std::string& op, const std::vector<std::string>& paths) {
  std::string title;
  if (paths.empty()) {
    title = "file " + op;
  } else if (paths.size() == 1) {
    title = "file " + op + " " + paths[0];
  } else {
    // For "rm" with three paths the title reads "file rm <first> and 2 more paths".
    // normalizeMutationEdits returns the paths sorted, so the first one does not depend on the
    // order in which the caller gave the edits.
    title = fmt::format("file {} {} and {} more paths", op, paths[0], paths.size() - 1);
  }
  return cutToBytes(std::move(title), kTitleBytes);
}

std::string cutToBytes(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  // The text is longer than the limit here, so the byte at the limit exists. With limit 4, "abcé"
  // is five bytes and the byte at index 4 is the second half of é: the loop steps back to index 3
  // and "abc" remains. For "abcdé" the byte at index 4 starts a character, so "abcd" is kept
  // whole.
  size_t end = limit;
  // Step back over continuation bytes to the start of the cut character,
  // then keep that character only when it fits whole.
  size_t start = end;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) start--;
  text.resize(start);
  return text;
}

std::string changedPathsSummary(const std::vector<std::string>& paths) {
  if (paths.empty()) return "0 paths";
  if (paths.size() <= 5) return Join(paths, ", ");
  return fmt::format("{} paths", paths.size());
}

Duration mutationPublishTimeout(size_t edits, double testScale) {
  // The division is whole: 99 edits add nothing, and 250 edits give 122 seconds. The cap is
  // reached at 78,000 edits.
  Duration t = std::min<Duration>(std::chrono::seconds(120) + std::chrono::seconds(edits / 100),
                                  std::chrono::seconds(900));
  // A scale of 0.5 turns 120 seconds into 60, while 0.001 would give 0.12 and is raised to one
  // second. A scale of 1 or more changes nothing.
  if (testScale < 1) {
    t = std::max<Duration>(std::chrono::duration_cast<Duration>(t * testScale), std::chrono::seconds(1));
  }
  return t;
}

std::string fsClashHint(const std::string& inTheWay) {
  // The path as one shell word: escaped for the terminal, quoted when it
  // holds anything but plain characters.
  std::string word = PathForMessage(inTheWay);
  bool plain = std::all_of(word.begin(), word.end(), [](char c) {
    // The cast is needed because isalnum is undefined for negative values, which bytes above 127
    // have where char is signed.
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("/._-+,=:@~").find(c) != std::string_view::npos;
  });
  if (!plain) {
    std::string quoted = "'";
    // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped
    // quote added and the word opened again: it's becomes 'it'\''s'.
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    word = quoted + "'";
  }
  return "Remove it first (tw fs rm " + word + "), or choose another path.";
}

store::TreeLookup mutationTreeLookup(const Context& ctx, const rpc::Conn& conn, const std::string& commit,
                                     const mutationOptions& opts) {
  store::RepositoryServiceClient repo(conn);
  // The client and the context are captured by value because the lookup is used after this
  // function has returned.
  store::TreeLookup remote = store::RemoteTreeLookup(
      [repo, ctx](const v1::ListDirectoryRequest& req) { return repo.ListDirectory(ctx, req); }, commit);
  // Listed is a plain pointer to the caller's map, which must stay alive while applyWithOptions
  // runs.
  if (opts.Listed == nullptr) return remote;
  return store::ListedTreeLookup(opts.ListedRoot, opts.Listed, std::move(remote));
}

Err remoteFileMutator::applyWithOptions(const Context& ctxIn, const std::string& op, std::vector<v1::FileEdit> edits,
                                        const mutationOptions& opts) {
  if (edits.empty()) return UserError("empty_mutation", "no file edits to apply", "Pass at least one file path.");
  // This comes first because the shape check, the title and the comparison with a left changeset
  // all work on the normalised paths.
  auto changed = normalizeMutationEdits(slice.get(), &edits);
  if (!changed) return changed.error();
  Context ctx = ctxIn.WithToken(cfg.Token);

  auto repo = v1::RepositoryService::NewStub(conn.Channel());
  v1::GetRefRequest refReq;
  refReq.set_ref_name(kMainRef);
  auto head = rpc::Call(conn, ctx, "RepositoryService/GetRef",
                        [&](grpc::ClientContext& c, v1::Ref* o) { return repo->GetRef(&c, refReq, o); });
  if (!head) return head.error();
  // The head is read once and this commit is used throughout: for the shape check, the new
  // changeset and the patchset. Reading it again in between could check the edits against one tree
  // and record them on another.
  const std::string base = head->commit_id();
  // Done before any changeset is created, so a refused edit leaves nothing behind on the server.
  if (Err e = store::CheckTreeShape(edits, mutationTreeLookup(ctx, conn, base, opts),
                                    opts.ClashHint ? opts.ClashHint : fsClashHint)) {
    return e;
  }

  // A title of blanks alone counts as none and gets the default.
  std::string title = TrimSpace(opts.Title);
  if (title.empty()) {
    title = mutationTitle(op, *changed);
  } else {
    title = cutToBytes(std::move(title), kTitleBytes);
  }

  auto cs = v1::ChangesetService::NewStub(conn.Channel());
  // A run of the same change stopped before it finished (killed, cut off)
  // left its changeset on the server: this one finishes it instead of
  // making a second.
  auto left = leftChangeset(ctx, conn, *cs, slice->ref(), title, edits);
  if (!left) return left.error();
  v1::Changeset created;
  v1::Patchset patchset;
  // True when the server already holds the patchset to go on with. It stays false for a new
  // changeset and for a left draft without a patchset, and is reset for a draft made on an earlier
  // head; in those cases the edits are recorded below.
  bool held = false;
  if (*left) {
    created = std::move(**left);
    for (const auto& p : created.patchsets()) {
      if (p.id() == created.current_patchset_id() || created.current_patchset_id().empty()) {
        patchset = p;
        held = true;
      }
    }
    // Not submitted yet and made on an earlier head: submitted as it is,
    // it would meet whatever changed since (the moved file edited) as a
    // conflict, at every retry. The same edits are recorded again on this
    // head instead, so the change is made as it was asked, on the files as
    // they are now.
    if (held && created.status() == "draft" && patchset.base_commit_id() != base) held = false;
  } else {
    v1::CreateChangesetRequest create;
    *create.mutable_authoring_slice() = slice->ref();
    create.set_target_ref(kMainRef);
    create.set_base_commit_id(base);
    create.set_title(title);
    auto made = rpc::Call(conn, ctx, "ChangesetService/CreateChangeset",
                          [&](grpc::ClientContext& c, v1::Changeset* o) { return cs->CreateChangeset(&c, create, o); });
    if (!made) return made.error();
    created = std::move(*made);
  }
  // For a newly created changeset, a run stopped here leaves a draft without a patchset, which
  // leftChangeset accepts on the next run.
  TestPausePoint("mutation-created");
  // The short id names the changeset in messages and in the link; the full id stands in when there
  // is no short form. Server calls use the full id.
  std::string handle = ShortChangesetID(created.id());
  if (handle.empty()) handle = created.id();
  const size_t editCount = edits.size();
  if (!held) {
    v1::UpdateChangesetRequest update;
    update.set_changeset_id(created.id());
    // A left changeset may have been created on an older commit; the new patchset is based on the
    // head read in this run.
    update.set_base_commit_id(base);
    // The edits are moved out here, so nothing below may read them; the publish timeout uses the
    // count taken above.
    for (auto& e : edits) *update.add_file_edits() = std::move(e);
    auto added = rpc::Call(conn, ctx, "ChangesetService/UpdateChangeset",
                           [&](grpc::ClientContext& c, v1::Patchset* o) { return cs->UpdateChangeset(&c, update, o); });
    // The changeset already exists by now, so the user is told about it before the error is
    // returned.
    if (!added) {
      noteLeftOpen(runner.errOut(), opts.Output, created.id(), handle);
      return added.error();
    }
    patchset = std::move(*added);
  }

  // A missing link is no reason to fail: the url stays empty, and the "view" line and the JSON
  // field are left out.
  auto link = cli::webResourceURL("/cs/" + handle);
  std::string url = link ? *link : std::string();
  std::string skipped = opts.SkippedCount > 0 ? fmt::format(" ({} unchanged skipped)", opts.SkippedCount) : "";

  // The record is built before submission with Submitted still false. It is copied to `last` only
  // when the change is left open or has landed, so after an earlier error `last` still holds
  // whatever it held before the call.
  fileMutationOutput rec;
  rec.Operation = op;
  rec.Slice = sliceLabel(slice.get());
  rec.Changeset = handle;
  rec.ChangesetID = created.id();
  rec.ChangesetURL = url;
  rec.ChangedPaths = *changed;
  rec.SkippedPaths = opts.SkippedCount;
  const bool machine = opts.Output.JSONOutput();
  std::ostream& out = runner.out();

  if (opts.NoSubmit) {
    last = rec;
    if (machine) return cli::WriteJSONOutput(out, opts.Output, rec.ToJSON());
    if (opts.Output.Quiet) return {};
    out << pastTense(op) << " " << safeSummary(rec.ChangedPaths) << " in " << TerminalSafeLine(rec.Slice)
        << ": changeset " << handle << " is open for review, not submitted" << skipped << "\n";
    if (!url.empty()) out << "view: " << url << "\n";
    out << "submit it with: tw cs submit " << handle << "\n";
    return {};
  }

  TestPausePoint("submit");
  // One submitted by the stopped run is only waited for.
  bool publishing = created.status() == "pending_publish";
  if (!publishing) {
    v1::SubmitChangesetRequest submit;
    submit.set_changeset_id(created.id());
    // Ties the submission to the patchset recorded or matched above.
    submit.set_expected_current_patchset_id(patchset.id());
    auto submitted = rpc::Call(conn, ctx, "ChangesetService/SubmitChangeset",
                               [&](grpc::ClientContext& c, v1::SubmitChangesetResponse* o) {
                                 return cs->SubmitChangeset(&c, submit, o);
                               });
    if (!submitted) {
      noteLeftOpen(runner.errOut(), opts.Output, created.id(), handle);
      // The main line changed the same paths since this change was planned
      // (another move of the same folder landed first): nothing landed.
      if (StatusCodeOf(submitted.error()) == StatusCode::FailedPrecondition) {
        return UserError("main_line_conflict", StatusMessageOrText(submitted.error()) + "; nothing was changed",
                         "Run tw fs ls to see the files as they are now and run the command again if it still "
                         "applies; tw cs abandon " + TerminalSafeLine(handle) + " drops the changeset left open.");
      }
      return submitted.error();
    }
    rec.CommitID = submitted->commit_id();
    rec.NewRefCommitID = submitted->new_ref_commit_id();
    // The submission may be answered before the change is on the main line. An answer without a
    // main-line commit id, or one still pending, means waiting below; otherwise the ids just
    // stored are final.
    publishing = submitted->new_ref_commit_id().empty() || submitted->status() == "pending_publish";
  }
  if (publishing) {
    changesets::publishWaitRequest wait;
    wait.changesetID = created.id();
    wait.displayName = handle;
    wait.timeout = mutationPublishTimeout(editCount, cli::testWaitScale(runner));
    // This local must live in the same block as the wait, because wait.config may point at it
    // during the call.
    changesets::changesetWaitConfig builtin = changesets::runnerWaitConfig(runner);
    wait.config = waitConfig ? waitConfig.get() : &builtin;
    auto landed = changesets::waitForChangesetPublished(ctx, conn, wait);
    if (!landed) {
      noteLeftOpen(runner.errOut(), opts.Output, created.id(), handle);
      return landed.error();
    }
    // The ids from the landing replace those from the submission, and are the only ones when the
    // submission was made by an earlier run.
    rec.CommitID = landed->commitID;
    rec.NewRefCommitID = landed->mainCommitID;
  }
  // Reached only when the submission itself reported a main-line commit or the wait succeeded.
  rec.Submitted = true;
  last = rec;
  // Machine output is tested before Quiet, so a quiet run that asked for JSON still gets its
  // record.
  if (machine) return cli::WriteJSONOutput(out, opts.Output, rec.ToJSON());
  if (opts.Output.Quiet) return {};
  out << pastTense(op) << " " << safeSummary(rec.ChangedPaths) << " in " << TerminalSafeLine(rec.Slice)
      << " through changeset " << handle << skipped << "\n";
  if (!url.empty()) out << "view: " << url << "\n";
  if (!rec.NewRefCommitID.empty()) {
    out << "landed as commit " << TerminalSafeLine(rec.NewRefCommitID)
        << " (a commit id, not a changeset id; share the view link)\n";
  }
  return {};
}

// The changeset fields and changed paths stay empty and Submitted stays false; up_to_date tells
// this record from one of a change left open. With "upload" and 3 skipped files the text ends "(no
// changes to upload; 3 unchanged)".
Err remoteFileMutator::writeUpToDateWithSkipped(const std::string& op, int skippedCount, const cli::Options& opts) {
  fileMutationOutput rec;
  rec.Operation = op;
  rec.Slice = sliceLabel(slice.get());
  rec.UpToDate = true;
  rec.SkippedPaths = skippedCount;
  last = rec;
  if (opts.JSONOutput()) return cli::WriteJSONOutput(runner.out(), opts, rec.ToJSON());
  if (opts.Quiet) return {};
  runner.out() << "already up to date in " << TerminalSafeLine(rec.Slice) << " (no changes to " << op;
  if (skippedCount > 0) runner.out() << "; " << skippedCount << " unchanged";
  runner.out() << ")\n";
  return {};
}

}  // namespace tw::homefs
