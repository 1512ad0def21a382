// Capturing an agent's edits: the edits (against the parent's snapshot for a
// changeset stacked on another), the changeset to give them to (the open
// current one, else a new one-changeset tree), the capture-time checks with
// the check files of the base commit, UpdateChangeset and state.json.
#include "changesets/capture.h"

#include <algorithm>
#include <optional>
#include <ostream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/coded_error.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/time_format.h"
#include "changesets/ops.h"
#include "changesets/records.h"
#include "checkrun/capture.h"
#include "checkrun/workspace_checks.h"
#include "cli/session.h"
#include "cli/workspace_access.h"
#include "proto/core/v1/changeset.grpc.pb.h"
#include "proto/core/v1/repository.grpc.pb.h"
#include "rpc/call.h"
#include "workspace/changeset_fetch.h"
#include "workspace/metadata.h"
#include "workspace/snapshot.h"
#include "workspace/stack_view.h"

namespace tw::changesets {
namespace {

// Compares the workspace with its base, or with the parent changeset's snapshot, and sends the
// edits to the server as a patchset. The private capture function runs everything inside one
// session: find the edits, pick or create the changeset, run the checks, update the changeset,
// then save the workspace state. Later steps depend on earlier ones, so an empty edit list ends
// the run before anything is created, and the state is written after the server has accepted the
// update. captureChangeset wraps this with timing and diagnostics; the command and the daemon
// callback both go through it and differ in how they present the outcome.
constexpr const char* kMainRef = "refs/global/main";

// Half the hardware threads, held between 2 and 8: 12 threads give 6, 32 give 8.
// hardware_concurrency may return 0 when the count is unknown, and the clamp turns that into 2.
int hashWorkers() {
  int n = static_cast<int>(std::thread::hardware_concurrency()) / 2;
  return std::clamp(n, 2, 8);
}

// Twice the thread count up to 8 threads, then a flat 16: 2 threads give 4, 8 give 16, 64 still
// give 16. An unknown count of 0 is treated like one thread and gives 4.
int uploadWorkers() {
  int n = static_cast<int>(std::thread::hardware_concurrency());
  if (n <= 1) return 4;
  if (n <= 8) return 2 * n;
  return 16;
}

// Rounds to whole milliseconds before formatting, so a phase of 1.6 ms is shown as 2 ms and one of
// 0.4 ms as zero.
std::string compact(std::chrono::nanoseconds d) {
  return FormatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

// The check files as the base commit has them wherever the capture changes
// them: the agent writes the workspace, so its own edits to the check
// configuration must not decide what runs on this machine. Unchanged files
// are read from disk, where they equal the base.
class baseConfigReader : public checks::TreeReader {
 public:
  // The changed paths must have the form cleanDiskLogicalPath returns, because ReadFile looks them
  // up by exact match. The session is held by reference and has to outlive the reader.
  baseConfigReader(checkrun::workspaceDiskTreeReader disk, std::set<std::string> changed, std::string baseCommit,
                   const cli::Session& s)
      : disk_(std::move(disk)), changed_(std::move(changed)), baseCommit_(std::move(baseCommit)), s_(s) {}

  // Chooses the source for each path: disk for an unchanged file, the server's base commit for a
  // changed one. A check file that the capture adds is in the changed set but not in the base, so
  // it comes back as not found even though it exists on disk.
  Result<std::string> ReadFile(const Context& ctx, const std::string& treeID, const std::string& path) override {
    std::string global = checkrun::cleanDiskLogicalPath(path);
    if (!changed_.count(global)) return disk_.ReadFile(ctx, treeID, path);
    // Without a base commit there is no earlier content to fall back on, so a changed file counts
    // as absent instead of being read from disk.
    if (baseCommit_.empty()) return checks::ErrNotFound();
    v1::ReadFileRequest req;
    req.set_commit_id(baseCommit_);
    req.set_path(global);
    auto stub = v1::RepositoryService::NewStub(s_.Conn().Channel());
    auto got = rpc::Call(s_.Conn(), s_.Ctx(), "RepositoryService/ReadFile",
                         [&](grpc::ClientContext& c, v1::ReadFileResponse* o) { return stub->ReadFile(&c, req, o); });
    if (!got) {
      // The server's NotFound becomes the reader interface's own not-found value, which lets a
      // caller tell a missing file from a failed read. Other errors pass through unchanged.
      if (StatusCodeOf(got.error()) == StatusCode::NotFound) return checks::ErrNotFound();
      return got.error();
    }
    return std::string(got->data());
  }

 private:
  checkrun::workspaceDiskTreeReader disk_;
  std::set<std::string> changed_;
  std::string baseCommit_;
  const cli::Session& s_;
};

// The changeset the capture gives its patchset to.
struct captureTarget {
  std::optional<v1::Changeset> changeset;  // none: a new tree is started
  // The current patchset of the reused changeset, as read before the edits are sent. It stays
  // empty for a new changeset and later decides between captured and unchanged_patchset.
  std::string expectedPatchset;
  // Filled from the reused changeset or by startTree, and saved as the workspace's active stack at
  // the end.
  std::string treeID;
};

// The workspace's current changeset when it still takes patchsets.
Result<captureTarget> reusableCurrent(cli::Session& s, const wsmeta::WorkspaceState& st) {
  // An empty target is a normal answer here and means that a new tree is needed. It is returned
  // when no changeset is recorded, when the server no longer knows it, and when it is abandoned or
  // submitted.
  captureTarget t;
  if (st.CurrentChangesetID.empty()) return t;
  auto cs = workspace::getChangeset(s.Ctx(), s.Conn(), st.CurrentChangesetID);
  if (!cs) {
    // Only NotFound leads to a new tree. Any other failure stops the capture, since a passing
    // connection error would otherwise start a second changeset beside one that is still open.
    if (StatusCodeOf(cs.error()) == StatusCode::NotFound) return t;
    return cs.error();
  }
  if (cs->status() == "abandoned" || cs->status() == "submitted") return t;
  // Both ids are copied out before the changeset is moved into the target; after the move its
  // strings can no longer be relied on.
  t.expectedPatchset = cs->current_patchset_id();
  t.treeID = cs->stack_id();
  t.changeset = std::move(*cs);
  return t;
}

// The snapshot a stacked changeset's own edits are taken against: the base
// carried through its ancestors. None for a root or a changeset without a
// tree.
Result<std::optional<workspace::FileMap>> ancestorSnapshot(const workspace::snapshotEnv& env, cli::Session& s,
                                                           const captureTarget& t,
                                                           const workspace::BaseSnapshot& base) {
  // An empty optional tells the caller to compare with the plain base files. If A changes a file
  // and B is stacked on A, comparing B's workspace with the base would list A's change as B's too;
  // comparing with the snapshot through A leaves B's own edits.
  if (!t.changeset || t.treeID.empty()) return std::optional<workspace::FileMap>();
  auto tree = workspace::getStack(s.Ctx(), s.Conn(), t.treeID);
  if (!tree) {
    if (StatusCodeOf(tree.error()) == StatusCode::NotFound) return std::optional<workspace::FileMap>();
    return tree.error();
  }
  // Stays empty both when the changeset is a root and when the tree has no entry for it, and both
  // cases fall back to the base.
  std::string parent;
  for (const auto& e : tree->entries()) {
    if (e.changeset_id() == t.changeset->id()) parent = e.parent_changeset_id();
  }
  if (parent.empty()) return std::optional<workspace::FileMap>();
  auto through = workspace::stackSnapshotThroughChangesetFromBase(env, s.Ctx(), &s.Conn(), &*tree, parent,
                                                                  base.CommitID, base.Files);
  if (!through) return through.error();
  return std::optional<workspace::FileMap>(std::move(through->second));
}

// Creates the tree first and then its single entry, because the entry request needs the tree's id.
// The same title goes to both. treeID is set only on success, and in the fallback it takes
// whatever stack id the plain changeset carries.
Result<v1::Changeset> startTree(cli::Session& s, const wsmeta::WorkspaceConfig& ws, const wsmeta::WorkspaceState& st,
                                const std::string& title, std::string* treeID) {
  v1::CreateStackRequest sreq;
  sreq.mutable_authoring_slice()->set_account(ws.Account);
  sreq.mutable_authoring_slice()->set_slice(ws.Slice);
  sreq.set_target_ref(kMainRef);
  sreq.set_base_commit_id(st.BaseCommitID);
  sreq.set_title(title);
  auto& trees = s.Client<v1::ChangesetStackService>();
  auto tree = rpc::Call(s.Conn(), s.Ctx(), "ChangesetStackService/CreateStack",
                        [&](grpc::ClientContext& c, v1::ChangesetStack* o) { return trees.CreateStack(&c, sreq, o); });
  if (tree) {
    v1::AddStackEntryRequest ereq;
    ereq.set_stack_id(tree->id());
    ereq.set_title(title);
    auto cs = rpc::Call(s.Conn(), s.Ctx(), "ChangesetStackService/AddStackEntry",
                        [&](grpc::ClientContext& c, v1::Changeset* o) { return trees.AddStackEntry(&c, ereq, o); });
    if (!cs) return cs.error();
    *treeID = tree->id();
    return std::move(*cs);
  }
  // Only Unimplemented from CreateStack leads to the plain changeset; a refusal for any other
  // reason is returned, as is a failure of AddStackEntry.
  if (StatusCodeOf(tree.error()) != StatusCode::Unimplemented) return tree.error();
  // A server without trees still takes a plain changeset.
  v1::CreateChangesetRequest creq;
  *creq.mutable_authoring_slice() = sreq.authoring_slice();
  creq.set_target_ref(kMainRef);
  creq.set_base_commit_id(st.BaseCommitID);
  creq.set_title(title);
  auto& changesets = s.Client<v1::ChangesetService>();
  auto cs = rpc::Call(s.Conn(), s.Ctx(), "ChangesetService/CreateChangeset",
                      [&](grpc::ClientContext& c, v1::Changeset* o) { return changesets.CreateChangeset(&c, creq, o); });
  if (!cs) return cs.error();
  *treeID = cs->stack_id();
  return std::move(*cs);
}

// The session callback fills res and d by reference, so d keeps the figures gathered so far even
// when a later step fails. The caller relies on that to print diagnostics for failed captures.
Result<captureResult> capture(const cli::Runner& r, const Context& ctx, const cli::Options& opts,
                              const std::string& title, bool skipChecks, captureDiagnostics& d) {
  auto local = cli::loadLocalState(r);
  if (!local) return local.error();
  const wsmeta::WorkspaceState& st = local->state;
  captureResult res;
  Err err = cli::withConfigSession(
      r, ctx,
      [&](cli::Session& s) -> Err {
        workspace::snapshotEnv env{r, local->config, local->workspace};
        auto base = workspace::readBaseSnapshot(r);
        if (!base) return base.error();
        // A changeset stacked on another holds only its own changes: its
        // edits are taken against its parent's snapshot. Only a workspace
        // on a tree can hold one; the others read nothing more first.
        std::optional<Result<captureTarget>> early;
        std::optional<workspace::FileMap> against;
        // The target is needed before the scan here because it determines what the files are
        // compared with. It is kept in early so that the later step does not ask the server for
        // the changeset again.
        if (!st.ActiveStackID.empty()) {
          early = reusableCurrent(s, st);
          if (!*early) return early->error();
          auto anc = ancestorSnapshot(env, s, **early, *base);
          if (!anc) return anc.error();
          against = std::move(*anc);
        }
        workspace::snapshotStats stats;
        auto edits = workspace::snapshotEditsAgainstBaseWithStats(env, s.Ctx(), &s.Conn(), base->CommitID,
                                                                  against ? *against : base->Files, true, hashWorkers(),
                                                                  uploadWorkers(), nullptr, stats);
        // The figures are copied before the result is tested, so a scan or upload that fails still
        // reports what it measured.
        d.Files = stats.scan.FileCount;
        d.HashedBytes = stats.scan.ByteCount;
        d.HashWorkers = stats.scan.HashWorkers;
        d.Walk = stats.scan.WalkDuration;
        d.Hash = stats.scan.HashDuration;
        d.Diff = stats.diffDuration;
        d.UniqueBlobs = stats.upload.UniqueBlobs;
        d.RemoteHits = stats.upload.RemoteHits;
        d.UploadedBlobs = stats.upload.UploadedBlobs;
        d.UploadedBytes = stats.upload.UploadedBytes;
        d.UploadWorkers = stats.upload.UploadWorkers;
        d.BlobStatus = stats.upload.BlobStatus;
        d.Upload = stats.upload.Upload;
        if (!edits) return edits.error();
        d.ChangedPaths = static_cast<int64_t>(edits->edits.size());
        // This must come before the target is settled: startTree would otherwise leave an empty
        // changeset on the server for a workspace without edits. The saved state is also left as
        // it was.
        if (edits->edits.empty()) {
          res.Outcome = "no_changes";
          d.Result = "no_changes";
          return {};
        }

        // Reuses the early lookup when there was one. Otherwise this is the first time the current
        // changeset is fetched.
        auto target = early ? std::move(**early) : reusableCurrent(s, st);
        if (!target) return target.error();
        captureTarget t = std::move(*target);
        v1::Changeset cs;
        if (t.changeset) {
          cs = std::move(*t.changeset);
        } else {
          auto made = startTree(s, local->workspace, st, title, &t.treeID);
          if (!made) return made.error();
          cs = std::move(*made);
        }

        std::vector<v1::BundledCheckRun> bundled;
        if (!skipChecks) {
          auto started = Clock::now();
          std::vector<std::string> changed = workspace::changedPathsFromEdits(edits->edits);
          auto root = cli::workspaceRoot(r);
          if (!root) return root.error();
          std::vector<std::string> included =
              local->workspace.IncludedPaths.value_or(std::vector<std::string>{});
          // A workspace that names no included paths is read from the root, so the disk reader is
          // not left with an empty list.
          if (included.empty()) included = {"/"};
          baseConfigReader reader(checkrun::workspaceDiskTreeReader(*root, included),
                                  std::set<std::string>(changed.begin(), changed.end()), base->CommitID, s);
          auto runs = checkrun::captureBundledCheckRuns(r, s.Ctx(), opts, local->workspace, changed, &reader);
          // Taken before the error test, so the time spent in checks is reported even when running
          // them fails.
          d.Checks = Clock::now() - started;
          if (!runs) return runs.error();
          bundled = std::move(*runs);
        }

        v1::UpdateChangesetRequest req;
        req.set_changeset_id(cs.id());
        // Empty for a changeset created just above, since startTree does not set it.
        req.set_expected_current_patchset_id(t.expectedPatchset);
        req.set_base_commit_id(st.BaseCommitID);
        for (auto& e : edits->edits) *req.add_file_edits() = std::move(e);
        req.set_conversation_id(local->workspace.ConversationID);
        for (auto& b : bundled) *req.add_bundled_check_runs() = std::move(b);
        auto& stub = s.Client<v1::ChangesetService>();
        auto started = Clock::now();
        auto ps = rpc::Call(s.Conn(), s.Ctx(), "ChangesetService/UpdateChangeset",
                            [&](grpc::ClientContext& c, v1::Patchset* o) { return stub.UpdateChangeset(&c, req, o); });
        d.Update = Clock::now() - started;
        if (!ps) return ps.error();

        // Getting back the id that was current before means the server made no new patchset. The
        // emptiness test comes first so that a new changeset always counts as captured.
        res.Outcome = !t.expectedPatchset.empty() && t.expectedPatchset == ps->id() ? "unchanged_patchset" : "captured";
        d.Result = res.Outcome;
        res.ChangesetID = cs.id();
        res.PatchsetID = ps->id();
        res.PatchsetNumber = ps->number();
        // Built from a default state, not a copy of the old one, so a field that is not set here
        // does not carry over.
        wsmeta::WorkspaceState next;
        next.CurrentChangesetID = cs.id();
        next.CurrentPatchsetID = ps->id();
        next.BaseCommitID = st.BaseCommitID;
        next.ActiveStackID = t.treeID;
        // The next capture finds its changeset through this state, so a failed write is returned
        // as an error even though the server already has the patchset.
        return cli::writeWorkspaceState(r, next);
      },
      local->config);
  if (err) return err;
  return res;
}

}  // namespace

std::string captureResult::Summary() const {
  std::string handle = changesetIDLabel(ChangesetID);
  return fmt::format("captured changeset {} patchset {}", handle, PatchsetNumber);
}

// Writes space-separated key=value pairs ending in one newline. The tests match the start of the
// line, so result and files must stay first and in this order.
void writeCaptureDiagnostics(const cli::Runner& r, const captureDiagnostics& d) {
  r.errOut() << fmt::format(
      "capture diagnostics: result={} files={} hashed_bytes={} changed_paths={} unique_blobs={} remote_hits={} "
      "uploaded_blobs={} uploaded_bytes={} hash_workers={} upload_workers={} walk={} hash={} diff={} blob_status={} "
      "upload={} checks={} update={} total={}\n",
      d.Result, d.Files, d.HashedBytes, d.ChangedPaths, d.UniqueBlobs, d.RemoteHits, d.UploadedBlobs, d.UploadedBytes,
      d.HashWorkers, d.UploadWorkers, compact(d.Walk), compact(d.Hash), compact(d.Diff), compact(d.BlobStatus),
      compact(d.Upload), compact(d.Checks), compact(d.Update), compact(d.Total));
}

// The result is passed on unchanged; diagnostics are a side effect of the verbose, debug or trace
// option.
Result<captureResult> captureChangeset(const cli::Runner& r, const Context& ctx, const cli::Options& opts,
                                       const std::string& title, bool skipChecks) {
  auto started = Clock::now();
  captureDiagnostics d;
  auto res = capture(r, ctx, opts, title, skipChecks, d);
  if (opts.Verbose || opts.Debug || opts.Trace) {
    // Result starts out as "captured", so an error has to overwrite it or the line would report a
    // success.
    if (!res) d.Result = "error";
    d.Total = Clock::now() - started;
    writeCaptureDiagnostics(r, d);
  }
  return res;
}

// Turns the outcome into output. Having no edits and getting the same patchset back print the same
// text, but with JSON the first writes nothing while the second still writes the ids. JSON output
// is tested before Quiet and so wins when both are set.
Err runChangesetCapture(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& title,
                        bool noChecks) {
  auto res = captureChangeset(r, ctx, opts, title, noChecks);
  if (!res) return res.error();
  if (res->Outcome == "no_changes") {
    if (!opts.JSONOutput() && !opts.Quiet) r.out() << "no changes to capture\n";
    return {};
  }
  if (opts.JSONOutput()) {
    changesetOutput out;
    out.ChangesetID = res->ChangesetID;
    out.PatchsetID = res->PatchsetID;
    out.PatchsetNumber = res->PatchsetNumber;
    return cli::WriteJSONOutput(r.out(), opts, out.ToJSON());
  }
  if (opts.Quiet) return {};
  if (res->Outcome == "unchanged_patchset") {
    r.out() << "no changes to capture\n";
  } else {
    r.out() << TerminalSafeLine(res->Summary()) << "\n";
  }
  return {};
}

// The returned function owns a copy of the runner, but a copied runner still points at the same
// streams, so those must outlive the callback.
captureCallbackFunc changesetCaptureCallback(const cli::Runner& daemon) {
  return [daemon](const Context& ctx, const std::string& folder, const std::map<std::string, std::string>& env,
                  const std::string& title) -> Result<captureCallbackResult> {
    // Standard output of a capture is nobody's: the daemon has no terminal.
    static std::ostream discard(nullptr);
    cli::Runner child = daemon;
    child.Dir = folder;
    child.Env = env;
    auto home = env.find("HOME");
    // Without HOME in the conversation's environment the home is empty; the daemon's own home is
    // not used in its place.
    child.Home = home == env.end() ? std::string() : home->second;
    child.Stdout = &discard;
    child.Stderr = &daemon.errOut();
    cli::Options opts;
    opts.Format = "text";
    opts.Verbose = true;
    auto res = captureChangeset(child, ctx, opts, title, false);
    if (!res) return res.error();
    // False covers both no_changes and unchanged_patchset, and the summary is filled in either
    // way.
    return captureCallbackResult{res->Outcome == "captured", res->Summary()};
  };
}

}  // namespace tw::changesets
