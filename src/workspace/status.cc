// The edit loading, the tree cache and `tw status`.
#include "workspace/status.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <thread>

#include <google/protobuf/util/json_util.h>
#include <grpcpp/channel.h>

#include "base/coded_error.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/json_stream.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/time_format.h"
#include "cli/change_list.h"
#include "cli/schema_meta.h"
#include "cli/validators.h"
#include "cli/workspace_access.h"
#include "diffutil/line_diff.h"
#include "proto/core/v1/workspace.grpc.pb.h"
#include "rpc/call.h"
#include "store/cache_cmd.h"
#include "workspace/base_index.h"
#include "workspace/changeset_fetch.h"
#include "base/ids.h"
#include "workspace/held_links.h"
#include "workspace/held_snapshot.h"
#include "workspace/lazy_changeset_hooks.h"
#include "workspace/lazy_detect.h"
#include "workspace/slice_check.h"
#include "workspace/snapshot.h"
#include "workspace/stat_cache.h"
#include "wsmeta/metadata_commit.h"
#include "wsmeta/workspace_meta.h"

namespace tw::workspace {
namespace {

// Goes out with each offlineError. It holds because an online run saves the tree through
// writeCachedDependencyTree, and a later run without the server reads it back.
constexpr const char* kOfflineHint = "Run tw status once while online; after that it works offline.";

// The server answered but would not serve this caller. Kept apart from isOfflineError because the
// two set different flags, `refused` and `offline`, and status words them differently; an error
// that is neither ends the command.
bool isRefusal(const Err& err) {
  StatusCode c = StatusCodeOf(err);
  return c == StatusCode::PermissionDenied || c == StatusCode::Unauthenticated;
}

// A call context with the token and the offline limit, released on return.
class limitedCall {
 public:
  // Delegates so that the context and its cancel function, which come as one pair, both land in
  // members. Calls made with the same object share its one limit; they do not each start a fresh
  // one.
  limitedCall(const cli::Runner& r, const Context& ctx, const std::string& token)
      : limitedCall(ctx.WithToken(token).WithTimeout(offlineCallLimit(r))) {}
  // Not copyable: two copies would hold the same cancel function, and the first to be destroyed
  // would end the context the other is still using.
  limitedCall(const limitedCall&) = delete;
  limitedCall& operator=(const limitedCall&) = delete;
  // Cancels at the end of the scope, so a call that uses ctx() has to finish while the object
  // lives. The users here create it in the block or lambda that makes the call.
  ~limitedCall() {
    if (cancel_) cancel_();
  }
  const Context& ctx() const { return ctx_; }

 private:
  explicit limitedCall(std::pair<Context, Context::CancelFunc> p)
      : ctx_(std::move(p.first)), cancel_(std::move(p.second)) {}
  Context ctx_;
  Context::CancelFunc cancel_;
};

// The tree within the offline limit.
Result<v1::ChangesetStack> limitedGetStack(const cli::Runner& r, const Context& ctx, const rpc::Conn& conn,
                                           const std::string& token, const std::string& id) {
  limitedCall call(r, ctx, token);
  return getStack(call.ctx(), conn, id);
}

Err offlineError(const std::string& message) { return UserError("offline", message, kOfflineHint); }

// A failed read becomes a version of its own kind and not an error, so one content that cannot be
// read does not stop the whole summary. Binary is tested before the data is passed on, which keeps
// such bytes out of line counting.
diffutil::versionRead fromRead(const Result<workingRead>& r) {
  if (!r) return diffutil::versionRead::Unreadable();
  if (r->binary) return diffutil::versionRead::Binary();
  return diffutil::versionRead::Read(r->data);
}

std::vector<std::string> conflictPaths(const ConflictState& cs) {
  std::vector<std::string> out;
  if (cs.Conflicts) {
    for (const auto& c : *cs.Conflicts) out.push_back(c.Path);
  }
  // Sorted first because std::unique drops only neighbouring duplicates: b, a, b becomes a, b, b
  // and then a, b. Conflicts that share a path are thus listed, and counted, once.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Only the state "running" is told as work in progress; any other state is printed as an
// interruption. The command and detail are passed through TerminalSafeLine before they reach the
// terminal, and a pid of 0 or less is left out.
void printOperationSeen(std::ostream& w, const operationSeen& op) {
  std::string who = TerminalSafeLine(op.command.empty() ? "another tw command" : op.command);
  if (op.pid > 0) who += " (process " + std::to_string(op.pid) + ")";
  if (op.state == "running") {
    w << "busy: " << who << " is changing this workspace; what follows may be half-way through it\n";
  } else {
    w << "interrupted: " << who << " was interrupted half-way, and the files it changed are not put back yet: "
      << TerminalSafeLine(op.detail) << "\n";
  }
}

}  // namespace

// No error is not offline. Both the context's own deadline and the status codes of a call count,
// so a server slower than offlineCallLimit is treated just like one that cannot be reached.
bool isOfflineError(const Err& err) {
  if (!err) return false;
  if (err.Is(DeadlineExceeded())) return true;
  StatusCode c = StatusCodeOf(err);
  return c == StatusCode::DeadlineExceeded || c == StatusCode::Unavailable;
}

// The limit of one limitedCall, read from the environment at each use. An empty text, one that
// does not parse, and a zero or negative duration all fall back to five seconds, so the variable
// cannot switch the limit off.
Clock::duration offlineCallLimit(const cli::Runner& r) {
  std::string text = TrimSpace(r.Getenv("TW_OFFLINE_LIMIT"));
  if (!text.empty()) {
    auto d = ParseDuration(text);
    if (d && d->count() > 0) return std::chrono::duration_cast<Clock::duration>(*d);
  }
  return std::chrono::seconds(5);
}

// ---- Tree cache.

Result<std::string> dependencyTreeCachePath(const cli::Runner& r) {
  auto root = cli::workspaceRoot(r);
  if (!root) return root.error();
  return wsmeta::twFileOf(*root, wsmeta::kDependencyTreeFile);
}

// Returns the saved tree only when it provably belongs to `st`; any doubt gives nullopt and never
// an error, so callers treat a damaged cache like a missing one. The checks go from cheap to
// costly: the document's shape, the stamp, the parse, then the tree's own ids.
std::optional<v1::ChangesetStack> readCachedDependencyTree(const cli::Runner& r, const wsmeta::WorkspaceState& st) {
  if (st.ActiveStackID.empty()) return std::nullopt;
  auto path = dependencyTreeCachePath(r);
  if (!path) return std::nullopt;
  auto doc = wsmeta::readMetadataDoc(*path);
  if (!doc || !doc->is_object() || !doc->contains("state") || !doc->contains("tree")) return std::nullopt;
  // Written for another state: a move since (or one killed half-way) left
  // it describing a tree the workspace may no longer be on.
  auto stamp = wsmeta::WorkspaceState::FromJSON((*doc)["state"]);
  // All four ids have to agree. A workspace still on the same changeset but given a new patchset
  // no longer matches, and the tree saved under the old patchset is passed over.
  if (!stamp || stamp->ActiveStackID != st.ActiveStackID || stamp->CurrentChangesetID != st.CurrentChangesetID ||
      stamp->CurrentPatchsetID != st.CurrentPatchsetID || stamp->BaseCommitID != st.BaseCommitID) {
    return std::nullopt;
  }
  v1::ChangesetStack stack;
  google::protobuf::util::JsonParseOptions opts;
  // A tree with a field this program does not know is refused whole. Reading it with that field
  // dropped would show an incomplete tree as if it were the full one.
  opts.ignore_unknown_fields = false;
  if (!google::protobuf::util::JsonStringToMessage((*doc)["tree"].dump(), &stack, opts).ok()) return std::nullopt;
  // The stamp says which state the tree was saved under, not which tree was saved, so the tree's
  // own id is compared as well.
  if (stack.id() != st.ActiveStackID) return std::nullopt;
  // A tree read before the move made the current changeset does not say
  // what it builds on.
  if (!st.CurrentChangesetID.empty() && stackEntryByChangesetSelector(&stack, st.CurrentChangesetID) == nullptr) {
    return std::nullopt;
  }
  return stack;
}

// Best effort: each failure returns silently, since losing the cache only costs a later offline
// run its tree. The state is saved beside the tree because readCachedDependencyTree compares it
// before trusting the rest.
void writeCachedDependencyTree(const cli::Runner& r, const wsmeta::WorkspaceState& st,
                               const v1::ChangesetStack& stack) {
  auto path = dependencyTreeCachePath(r);
  if (!path) return;
  // Message to text to Json, so that the tree is nested in the document as an object and not as a
  // quoted string. The reader goes the other way, dumping the member and parsing that text as a
  // message.
  std::string text;
  if (!google::protobuf::util::MessageToJsonString(stack, &text).ok()) return;
  auto tree = ParseJSON(text);
  if (!tree) return;
  if (MakeDirAll(DirName(*path), 0755)) return;
  (void)WriteCompactJSONFile(*path, Json{{"state", st.ToJSON()}, {"tree", std::move(*tree)}}, 0644);
}

// ---- Loading the edits.

namespace {

Err ancestorsOffline() {
  return offlineError(
      "the server is unreachable, and the edits of the changesets this one builds on are not on this machine yet");
}

// A lazy workspace's edits come from its layer, measured against its base
// moved through the edits of the changesets below the current one.
Result<loadedEdits> loadLazyWorkspaceEdits(const cli::Runner& r, const Context& ctx, const rpc::Conn* conn, bool local,
                                           const cli::LocalState& st, const snapshotEnv& env,
                                           const std::string& parent, const std::optional<FileEdits>& held,
                                           bool fromServer, std::unique_ptr<editSource> source, loadedEdits out) {
  // The tree as `out` holds it here: one taken before `out` was moved in
  // would point at an emptied copy.
  v1::ChangesetStack* tree = out.tree ? &*out.tree : nullptr;
  // The base commit is taken from the first place that names one: the workspace state, then the
  // lazy layer's record, then the workspace's own metadata. The order matters, as the later ones
  // are fallbacks for a state that has none.
  std::string base = st.state.BaseCommitID;
  if (base.empty()) {
    auto lazy = currentLazyWorkspace(r);
    if (!lazy) return lazy.error();
    if (*lazy) base = (*lazy)->rec.BaseCommit;
  }
  if (base.empty()) base = st.workspace.BaseCommitID;
  auto ancestors = [&]() -> Result<FileEdits> {
    // The edits of a landed changeset's patchsets, when the caller found them, stand in for the
    // walk through the tree, and no call is made here.
    if (held) return *held;
    limitedCall call(r, ctx, st.config.Token);
    return resolveStackAncestorEdits(env, call.ctx(), conn, base, tree, parent);
  }();
  if (!ancestors) {
    if (isOfflineError(ancestors.error())) return ancestorsOffline();
    return ancestors.error();
  }
  // fromServer is set only together with out.tree, so the dereference holds. Saving waits until
  // the ancestors' edits are in hand: a run that failed above leaves the earlier cache as it was.
  if (fromServer && !local) writeCachedDependencyTree(r, st.state, *out.tree);
  if (!ancestors->empty()) {
    // The source passed in measures against the bare base. With edits below, it has to be replaced
    // by one that knows them, or the ancestors' edits would be listed as the workspace's own.
    auto withAncestors = lazyLayerEditSourceFor(r, st.workspace, *ancestors);
    if (!withAncestors) return withAncestors.error();
    source = std::move(*withAncestors);
  }
  // Half the hardware threads, held between 2 and 8: 4 threads give 2, 12 give 6, 32 give 8.
  // hardware_concurrency may return 0 when it cannot tell, which the lower bound turns into 2.
  int workers = std::clamp(int(std::thread::hardware_concurrency()) / 2, 2, 8);
  auto edits = source->edits(ctx, base, FileMap{}, workers);
  if (!edits) return edits.error();
  // The commit the source itself reports wins; the one worked out above is used only when it
  // reports none.
  out.baseCommit = !edits->baseCommit.empty() ? edits->baseCommit : base;
  out.baseFiles = std::move(edits->baseFiles);
  out.edits = std::move(edits->edits);
  out.files = std::move(edits->files);
  out.outsideSlice = std::move(edits->outsideSlice);
  out.special = std::move(edits->scan.SpecialFiles);
  return out;
}

// The base's links this workspace holds as plain files, from the lazy
// layer's manifest or the full workspace's base; none when neither reads.
std::vector<heldLink> heldLinksNow(const cli::Runner& r, const store::ObjectCache* cache) {
  // Each failure here ends in an empty list, because the result only feeds notes on the error
  // stream and must not stop a status that is otherwise complete.
  auto lazy = currentLazyWorkspace(r);
  if (!lazy) return {};
  if (*lazy) {
    const auto& hooks = installedLazyChangesetHooks();
    // The manifest reader is an installed hook and may be absent; calling an empty one would
    // throw.
    if (!hooks.baseManifest) return {};
    auto m = hooks.baseManifest(**lazy);
    return m ? heldLinksOf(*m) : std::vector<heldLink>{};
  }
  auto root = cli::workspaceRoot(r);
  if (!root || cache == nullptr) return {};
  auto index = BaseSnapshotIndex::Read(*root);
  return index ? heldLinksOf(*index, *cache) : std::vector<heldLink>{};
}

}  // namespace

Result<loadedEdits> loadWorkspaceEditsMode(const cli::Runner& r, const Context& ctx, const rpc::Conn* conn,
                                           bool local, const cli::LocalState& st) {
  // This form asks for all files. Passing false allows the in-place comparison below, which keeps
  // only the entries of edited paths in the result.
  return loadWorkspaceEditsMode(r, ctx, conn, local, st, true);
}

Result<loadedEdits> loadWorkspaceEditsMode(const cli::Runner& r, const Context& ctx, const rpc::Conn* conn,
                                           bool local, const cli::LocalState& st, bool allFiles) {
  // Works in three steps: find the dependency tree, find the base the workspace's own edits are
  // measured from, then compare the files with it. The tree decides the base, because edits of
  // changesets below the current one must not show up as the workspace's. A lazy workspace takes
  // the last two steps in loadLazyWorkspaceEdits; a full one either compares in place or builds a
  // whole file map first.
  loadedEdits out;
  const std::string& stackID = st.state.ActiveStackID;
  bool fromServer = false;
  if (!stackID.empty()) {
    // With `local` only the saved tree is consulted. Otherwise the server is asked, and being
    // offline or refused falls back to the same saved tree with a flag set, so the caller can say
    // why the answer is limited.
    if (local) {
      out.tree = readCachedDependencyTree(r, st.state);
    } else {
      // A missing or closed connection is turned into an Unavailable error, so it takes the same
      // offline branch as a call that failed on the way.
      Result<v1::ChangesetStack> got = conn != nullptr && conn->IsOpen()
                                           ? limitedGetStack(r, ctx, *conn, st.config.Token, stackID)
                                           : Result<v1::ChangesetStack>(
                                                 StatusError(StatusCode::Unavailable, "no connection"));
      if (got) {
        out.tree = std::move(*got);
        fromServer = true;
      } else if (isOfflineError(got.error())) {
        out.offline = true;
        out.tree = readCachedDependencyTree(r, st.state);
      } else if (isRefusal(got.error())) {
        out.refused = true;
        out.tree = readCachedDependencyTree(r, st.state);
      } else {
        return got.error();
      }
    }
  }
  // Stays empty without a tree, without a current changeset, or when the tree does not list that
  // changeset. An empty parent means that no edits are laid over the base snapshot.
  std::string parent;
  if (out.tree && !st.state.CurrentChangesetID.empty()) {
    if (const auto* e = stackEntryByChangesetSelector(&*out.tree, st.state.CurrentChangesetID)) {
      parent = e->parent_changeset_id();
    }
  }
  // Offline with an open changeset and no saved tree, nothing tells the ancestors' edits from the
  // user's own, and listing them together would mislead. Without a current changeset there are no
  // ancestors to mix up, so loading goes on.
  if (!out.tree && out.offline && !st.state.CurrentChangesetID.empty()) {
    return offlineError(
        "the server is unreachable, and the dependency tree of this workspace's changesets is not on this machine "
        "yet");
  }
  auto lazy = lazyLayerEditSourceFor(r, st.workspace);
  if (!lazy) return lazy.error();

  snapshotEnv env{r, st.config, st.workspace};
  // Points into `out`, so it must not be used once `out` is moved from. The lazy loader gets `out`
  // by move and takes a pointer of its own for that reason.
  v1::ChangesetStack* tree = out.tree ? &*out.tree : nullptr;
  // The tree may have moved on from what the workspace holds: a changeset
  // that landed is the main line's now, so only edits beyond the patchsets
  // the workspace was given are its own; one that got another patchset (a
  // replay the workspace has not synced to, or a root it was made) shows its
  // edits against the patchsets the workspace's own was built on.
  const auto* current = tree ? stackEntryByChangesetSelector(tree, st.state.CurrentChangesetID) : nullptr;
  // Both stay false unless the tree holds the current changeset and the workspace knows its
  // patchset. If the workspace was given patchset A and the tree now names B as current, movedOn
  // is set; a changeset can be landed and moved on at once.
  bool landed = false, movedOn = false;
  if (current != nullptr && current->has_changeset() && !st.state.CurrentPatchsetID.empty()) {
    landed = TrimSpace(current->changeset().status()) == "submitted";
    movedOn = current->changeset().current_patchset_id() != st.state.CurrentPatchsetID;
  }
  if (*lazy) {
    // A landed changeset the layer still holds over its base is the main
    // line's: the patchsets the workspace was given are no more its own
    // edits than in a full workspace.
    std::optional<FileEdits> held;
    if (landed) {
      limitedCall call(r, ctx, st.config.Token);
      auto chain =
          heldPatchsetChain(call.ctx(), conn, *tree, st.state.CurrentChangesetID, st.state.CurrentPatchsetID);
      if (!chain) {
        if (isOfflineError(chain.error())) return ancestorsOffline();
        return chain.error();
      }
      // No chain leaves `held` unset, and the ancestors are then resolved through the tree. A
      // chain that was found sets it even when its patchsets have no edits, which still skips that
      // walk. The edits are joined in chain order.
      if (*chain) {
        held.emplace();
        for (const auto& p : **chain) held->insert(held->end(), p.file_edits().begin(), p.file_edits().end());
      }
    }
    return loadLazyWorkspaceEdits(r, ctx, conn, local, st, env, parent, held, fromServer, std::move(*lazy),
                                  std::move(out));
  }
  // The cheap way, which never builds a file map of the whole base. It fits only when the base is
  // the snapshot plus the edits of the changesets below; a landed or moved-on changeset needs the
  // patchsets the workspace was given, and goes on to the code after this block.
  if (!allFiles && !landed && !movedOn) {
    // The base is the snapshot as it stands, carried through the edits of
    // the changesets below when there are any: compared in place, and only
    // the entries of the edited paths are kept.
    auto root = cli::workspaceRoot(r);
    if (!root) return root.error();
    auto index = BaseSnapshotIndex::Read(*root);
    if (!index) return index.error();
    auto through = [&]() -> Result<treeSnapshot> {
      // With nothing below, the snapshot is the base as it stands, and neither the tree nor the
      // server is needed.
      if (tree == nullptr || TrimSpace(parent).empty()) return treeSnapshot(*index);
      limitedCall call(r, ctx, st.config.Token);
      return stackTreeSnapshot(env, call.ctx(), conn, tree, parent, *index);
    }();
    if (!through) {
      if (isOfflineError(through.error())) return ancestorsOffline();
      return through.error();
    }
    if (fromServer && !local) writeCachedDependencyTree(r, st.state, *out.tree);
    // When no edit below changed anything, the scan compares with the index directly and skips the
    // layer of changes.
    auto scanned = through->changes().empty() ? scanWorkspaceAgainstBase(r, st.workspace, ctx, 0, *index)
                                              : scanWorkspaceAgainstBase(r, st.workspace, ctx, 0, *through);
    if (!scanned) return scanned.error();
    workspaceEdits edits = editsFromScan(std::move(*scanned));
    if (Err e = checkEditNames(edits.edits)) return e;
    out.baseCommit = std::string(index->CommitID());
    out.baseFiles = std::move(edits.baseFiles);
    out.edits = std::move(edits.edits);
    out.files = std::move(edits.files);
    out.outsideSlice = std::move(edits.outsideSlice);
    out.special = std::move(edits.scan.SpecialFiles);
    return out;
  }
  // The ancestors' patchsets are read under the same limit as the tree.
  auto base = [&]() -> Result<std::pair<std::string, FileMap>> {
    // One limit covers the whole lambda, both the reading of the held chain and the fallback
    // through the tree, and it is released before the scan of the files starts.
    limitedCall call(r, ctx, st.config.Token);
    if (landed || movedOn) {
      auto chain =
          heldPatchsetChain(call.ctx(), conn, *tree, st.state.CurrentChangesetID, st.state.CurrentPatchsetID);
      if (!chain) return chain.error();
      // Without a chain the lambda falls through to the tree's ancestors, the same base a
      // changeset that had not moved would get.
      if (*chain) {
        auto own = readBaseSnapshot(r);
        if (!own) return own.error();
        // The chain ends with the workspace's own patchset. A landed changeset belongs to the base
        // entirely, so all patchsets are applied; one that only moved on keeps its last patchset
        // out, so its edits still show. For a chain of three that is 3 applied or 2. When both
        // flags are set, landed decides.
        size_t upTo = landed ? (*chain)->size() : (*chain)->size() - 1;
        for (size_t i = 0; i < upTo; ++i) {
          const auto& p = (**chain)[i];
          FileEdits edits(p.file_edits().begin(), p.file_edits().end());
          // Patchsets are applied in order to the same map, so a later edit of a path replaces an
          // earlier one. Changing the order would change the base.
          if (Err err = applyFileEditsToSnapshot(own->Files, edits, env.ws)) return err;
        }
        return std::make_pair(own->CommitID, std::move(own->Files));
      }
    }
    return stackBaseSnapshotThroughChangeset(env, call.ctx(), conn, tree, parent);
  }();
  if (!base) {
    if (isOfflineError(base.error())) {
      return offlineError(
          "the server is unreachable, and the edits of the changesets this one builds on are not on this machine "
          "yet");
    }
    return base.error();
  }
  // As in the other two ways, saved only after the base was found, so a failed run does not
  // replace the saved tree.
  if (fromServer && !local) writeCachedDependencyTree(r, st.state, *out.tree);
  out.baseCommit = base->first;
  out.baseFiles = std::move(base->second);
  walkEditSource source(r, st.workspace, allFiles);
  snapshotStats stats;
  auto edits = snapshotEditsFromSourceWithStats(env, ctx, conn, source, out.baseCommit, out.baseFiles, false, 0, 0,
                                                nullptr, stats);
  if (!edits) return edits.error();
  out.edits = std::move(edits->edits);
  out.files = std::move(edits->files);
  out.outsideSlice = std::move(edits->outsideSlice);
  out.special = std::move(edits->scan.SpecialFiles);
  return out;
}

// ---- Summaries and output.

std::vector<diffutil::pathChange> summarizeWorkspaceChanges(const FileEdits& edits, const FileMap& baseFiles,
                                                            const WorkingFiles& files,
                                                            const store::ObjectCache* cache) {
  // The edits are handed over as plain op and path records, and the contents come through the
  // three callbacks below. Those capture this function's arguments by reference, so `versions`
  // must not outlive the call.
  std::vector<diffutil::summaryEdit> list;
  list.reserve(edits.size());
  for (const auto& e : edits) list.push_back({e.op(), e.path(), e.old_path()});
  diffutil::summaryVersions versions;
  versions.base = [&](const std::string& path) {
    auto it = baseFiles.find(path);
    // Absent and Unreadable are different answers: Absent means this side has no such file, as for
    // an added one, while Unreadable means the file exists but its content is not at hand.
    if (it == baseFiles.end()) return diffutil::versionRead::Absent();
    if (cache == nullptr || !cache->Exists(it->second.ContentHash)) return diffutil::versionRead::Unreadable();
    // A large content is counted from its file in blocks, never held whole.
    if (auto large = openLargeCachedObject(*cache, it->second.ContentHash); large && *large) {
      return diffutil::versionRead::Large(std::move(**large));
    }
    return fromRead(readCachedObjectProbing(*cache, it->second.ContentHash, diffutil::kBinaryProbeBytes, path));
  };
  versions.working = [&](const std::string& path) {
    auto it = files.find(path);
    if (it == files.end()) return diffutil::versionRead::Absent();
    // An entry without a path on disk has its content only in the object cache, so it is
    // unreadable when the cache is missing or lacks the object. With a path, the file itself can
    // be read and no cache is required.
    if (it->second.AbsPath.empty() && (cache == nullptr || !cache->Exists(it->second.ContentHash))) {
      return diffutil::versionRead::Unreadable();
    }
    // The first test is for failure, the second for whether the file is large at all. In both
    // negative cases the ordinary read below gives the answer, including any error.
    if (auto large = openLargeWorkingFile(cache, it->second); large && *large) {
      return diffutil::versionRead::Large(std::move(**large));
    }
    return fromRead(readWorkingFileProbing(cache, it->second, diffutil::kBinaryProbeBytes));
  };
  // The scan's counts of a new file spare reading it.
  versions.addedCounts = [&](const std::string& path) -> std::optional<diffutil::LineCounts> {
    auto it = files.find(path);
    if (it == files.end() || it->second.Lines == kLinesUnknown) return std::nullopt;
    // Tested before Lines is used as a count: the marker is -2, and passing it on would report
    // minus two added lines. An entry with 12 lines gives 12 added and 0 removed, as a new file
    // has nothing to remove.
    if (it->second.Lines == kLinesBinary) return diffutil::LineCounts{0, 0, true};
    return diffutil::LineCounts{it->second.Lines, 0, false};
  };
  std::vector<diffutil::pathChange> changes = diffutil::summarizeChanges(list, versions);
  // A regular file whose execute bit flipped shows the two modes. Only a
  // path the base has can be modified: new files are not looked at.
  std::map<std::string_view, uint32_t> newModes;
  // The keys are views of the paths inside `edits`, which outlives the map. An empty op is taken
  // as an upsert.
  for (const auto& e : edits) {
    if ((e.op() == "upsert" || e.op().empty()) && baseFiles.count(e.path()) != 0) newModes[e.path()] = e.mode();
  }
  for (auto& c : changes) {
    auto base = baseFiles.find(c.Path);
    auto now = newModes.find(c.Path);
    if (c.Kind != "modified" || base == baseFiles.end() || now == newModes.end()) continue;
    // A mode of 0 means none was recorded and is read as a plain 0100644 file. Without this, an
    // old entry lacking a mode would seem to change mode whenever its content changed.
    uint32_t was = base->second.Mode == 0 ? 0100644 : base->second.Mode;
    uint32_t is = now->second == 0 ? 0100644 : now->second;
    // The mask 0170000 leaves the file type, and 0100000 is a regular file. 0100644 to 0100755 is
    // reported; a symbolic link (0120000) on either side is not, since that is a change of type
    // and not of the execute bit.
    if ((was & 0170000) == 0100000 && (is & 0170000) == 0100000 && was != is) {
      c.OldMode = was;
      c.NewMode = is;
    }
  }
  return changes;
}

Json statusOutput::ToJSON() const {
  // The tree form of the output, used when fields, jq or a template select from it. Members, their
  // order and the rules for leaving them out have to match WriteJSON, which writes the same
  // document directly; a member added to one belongs in the other.
  Json changes = Json::array();
  for (const auto& c : Changes) changes.push_back(c.ToJSON());
  Json warnings = Json::array();
  for (const auto& w : OverlapWarnings) warnings.push_back(w.ToJSON());
  JSONObject o;
  o.Add("workspace", Workspace)
      .Add("changed_path_count", static_cast<int64_t>(ChangedPaths.size()))
      .Add("changed_paths", Json(ChangedPaths.empty() ? Json::array() : Json(ChangedPaths)))
      .Add("changes", changes)
      .Add("lines_added", LinesAdded)
      .Add("lines_removed", LinesRemoved)
      .AddOmitEmpty("conflict_count", static_cast<int64_t>(ConflictPaths.size()))
      .AddOmitEmpty("conflict_paths", ConflictPaths)
      .AddOmitEmpty("changeset_id", CurrentChangesetID)
      .AddOmitEmpty("patchset_id", CurrentPatchsetID)
      .AddOmitEmpty("uncaptured_paths", UncapturedPaths);
  if (Stack) {
    o.Add("dependency_id", Stack->StackID);
    o.Add("dependency_tree", Stack->ToJSON());
  }
  o.AddOmitEmpty("offline", Offline).AddOmitEmpty("local_only", LocalOnly);
  if (Operation) {
    o.Add("operation", JSONObject()
                           .Add("state", Operation->state)
                           .Add("command", Operation->command)
                           .AddOmitEmpty("pid", Operation->pid)
                           .AddOmitEmpty("detail", Operation->detail)
                           .Build());
  }
  if (!OverlapWarnings.empty()) o.Add("overlap_warnings", warnings);
  return std::move(o).Build();
}

Err statusOutput::WriteJSON(std::ostream& out) const {
  // The default options are those of cli::WriteJSON.
  JSONStreamWriter w(out);
  // Writes an array even for an empty list, so a changed_paths without entries comes out as [] and
  // not as null.
  auto strings = [&](const std::vector<std::string>& list) {
    w.BeginArray();
    for (const auto& s : list) w.String(s);
    w.EndArray();
  };
  w.BeginObject();
  w.Key("workspace");
  w.String(Workspace);
  w.Key("changed_path_count");
  w.Int(static_cast<int64_t>(ChangedPaths.size()));
  w.Key("changed_paths");
  strings(ChangedPaths);
  w.Key("changes");
  w.BeginArray();
  for (const auto& c : Changes) c.WriteJSON(w);
  w.EndArray();
  w.Key("lines_added");
  w.Int(LinesAdded);
  w.Key("lines_removed");
  w.Int(LinesRemoved);
  // The count and the list leave together, as the count is zero exactly when the list is empty.
  // The tests below do by hand what AddOmitEmpty does in ToJSON.
  if (!ConflictPaths.empty()) {
    w.Key("conflict_count");
    w.Int(static_cast<int64_t>(ConflictPaths.size()));
    w.Key("conflict_paths");
    strings(ConflictPaths);
  }
  if (!CurrentChangesetID.empty()) {
    w.Key("changeset_id");
    w.String(CurrentChangesetID);
  }
  if (!CurrentPatchsetID.empty()) {
    w.Key("patchset_id");
    w.String(CurrentPatchsetID);
  }
  if (!UncapturedPaths.empty()) {
    w.Key("uncaptured_paths");
    strings(UncapturedPaths);
  }
  // The small members go through their trees.
  if (Stack) {
    w.Key("dependency_id");
    w.String(Stack->StackID);
    w.Key("dependency_tree");
    w.Value(Stack->ToJSON());
  }
  if (Offline) {
    w.Key("offline");
    w.Bool(true);
  }
  if (!LocalOnly.empty()) {
    w.Key("local_only");
    w.String(LocalOnly);
  }
  if (Operation) {
    w.Key("operation");
    w.BeginObject();
    w.Key("state");
    w.String(Operation->state);
    w.Key("command");
    w.String(Operation->command);
    // A pid of 0 means that none is known, and the member is left out.
    if (Operation->pid != 0) {
      w.Key("pid");
      w.Int(Operation->pid);
    }
    if (!Operation->detail.empty()) {
      w.Key("detail");
      w.String(Operation->detail);
    }
    w.EndObject();
  }
  if (!OverlapWarnings.empty()) {
    w.Key("overlap_warnings");
    w.BeginArray();
    for (const auto& o : OverlapWarnings) w.Value(o.ToJSON());
    w.EndArray();
  }
  w.EndObject();
  return w.Finish();
}

std::vector<diffutil::pathChange> relativeChanges(const cli::Runner& r, std::vector<diffutil::pathChange> changes) {
  // Without a workspace root there is nothing to measure from, and the slice paths are returned
  // unchanged.
  auto root = cli::workspaceRoot(r);
  if (!root) return changes;
  std::string from = r.cwd();
  auto rel = [&](const std::string& p) -> std::string {
    // Only some changes have an old path. An empty one has to stay empty, or it would turn into a
    // path to the workspace root and look like a rename.
    if (p.empty()) return p;
    std::string q = HasPrefix(p, "/") ? p.substr(1) : p;
    // Worked out on the text alone, so paths of deleted files work too. With the root /w and the
    // current directory /w/src, /lib/a.cc becomes ../lib/a.cc and /src/b.cc becomes b.cc. An empty
    // result means no relative path exists, and the slice path is kept.
    auto out = std::filesystem::path(JoinPath(*root, q)).lexically_relative(from);
    if (out.empty()) return p;
    return out.generic_string();
  };
  for (auto& c : changes) {
    c.Path = rel(c.Path);
    c.OldPath = rel(c.OldPath);
  }
  return changes;
}

Err runStatus(const cli::Runner& r, const Context& ctx, const cli::Options& opts, bool local, bool relative) {
  // Status never waits for the lock, but a bad wait is refused here as in
  // every command that takes it.
  if (auto wait = cli::workspaceLockWait(r); !wait) return wait.error();
  // What a killed command left is put back first (when nobody is at work),
  // so the edits below are the user's own.
  std::optional<operationSeen> operation = settleWorkspaceOperation(r, ctx);
  // Read after the settling above, so that it reflects whatever was put back.
  auto st = cli::loadLocalState(r);
  if (!st) return st.error();
  // A record of an interrupted command that cannot be read stops every
  // command that changes files; status says so with the way past it, and
  // still lists the edits.
  if (auto root = cli::workspaceRoot(r); root) {
    // Only a damaged record is tolerated here; any other failure to read it ends the command.
    if (auto rec = wsmeta::readOperationRecord(*root); !rec) {
      auto coded = AsError(rec.error());
      if (!coded || coded->Code != "metadata_damaged") return rec.error();
      r.errOut() << "warning: " << TerminalSafeLine(coded->Message) << "\nhint: " << TerminalSafeLine(coded->Hint)
                 << "\n";
      // The warning takes the place of the operation: with its record unreadable, nothing reliable
      // can be said about it in the output.
      operation.reset();
    }
  }
  // Needed under --local too: that skips the slice check, the tree and the validation, but
  // ancestors' edits may still have to be resolved, and the loader is given this connection for
  // it.
  auto conn = r.dialServerLazy(ctx, st->config.ServerAddr);
  if (!conn) return conn.error();
  if (!local) {
    // A slice gone or changed under the workspace is said before anything
    // else: its files would otherwise compare against a slice that no
    // longer reads the same. Offline, the edits are still listed below.
    limitedCall call(r, ctx, st->config.Token);
    auto found = wsmeta::FindRoot(r.cwd());
    bool lazy = found && !LazyWorkspaceID(*found).empty();
    if (Err e = checkWorkspaceSlice(call.ctx(), *conn, st->workspace, lazy)) {
      auto coded = AsError(e);
      // Only codes that begin with "slice_" stop the command. Any other failure, such as no
      // connection, is dropped here, and the loading below finds out for itself whether the server
      // can be reached.
      if (coded && coded->Code.starts_with("slice_")) return e;
    }
  }

  // Only the changed files are read below.
  auto loaded = loadWorkspaceEditsMode(r, ctx, &*conn, local, *st, false);
  if (!loaded) return loaded.error();
  // The local answer, which stands unless the server's validation below replaces it.
  std::vector<std::string> changed = changedPathsFromEdits(loaded->edits);

  const auto& ws = st->workspace;
  std::string workspace = ws.Account + ":" + ws.Slice;
  // When loading succeeded online without a refusal, a missing tree means that no stack is active.
  // Only then is the plain diff sent to the server, and only when there is something to check.
  if (!loaded->tree && !loaded->offline && !loaded->refused && !local && !loaded->edits.empty()) {
    limitedCall call(r, ctx, st->config.Token);
    auto stub = v1::WorkspaceService::NewStub(conn->Channel());
    v1::ValidateWorkspaceDiffRequest req;
    req.mutable_workspace()->set_id(workspace);
    req.set_base_commit_id(st->state.BaseCommitID);
    for (const auto& e : loaded->edits) *req.add_file_edits() = e;
    auto resp = rpc::Call(*conn, call.ctx(), "WorkspaceService/ValidateWorkspaceDiff",
                          [&](grpc::ClientContext& c, v1::ValidateWorkspaceDiffResponse* o) {
                            return stub->ValidateWorkspaceDiff(&c, req, o);
                          });
    if (resp) {
      // The server's list replaces the local one for the path list and the overlap query, while
      // the change summary is still made from the local edits. If the call fails as offline or
      // refused, the local list stays and the flag set here also stops the overlap query further
      // down.
      changed.assign(resp->affected_paths().begin(), resp->affected_paths().end());
    } else if (isOfflineError(resp.error())) {
      loaded->offline = true;
    } else if (isRefusal(resp.error())) {
      loaded->refused = true;
    } else {
      return resp.error();
    }
  }

  auto cache = store::objectCache(r);
  // A cache that cannot be opened is not an error: the summary gets a null pointer and marks
  // contents it would need from there as unreadable.
  const store::ObjectCache* cachePtr = cache ? &*cache : nullptr;

  statusOutput out;
  out.Workspace = workspace;
  out.ChangedPaths = changed;
  out.Changes = summarizeWorkspaceChanges(loaded->edits, loaded->baseFiles, loaded->files, cachePtr);
  for (const auto& c : out.Changes) {
    // A change whose lines could not be counted adds nothing to the totals, so they cover the
    // counted changes only.
    if (!c.Counted) continue;
    out.LinesAdded += c.Added;
    out.LinesRemoved += c.Removed;
  }
  auto conflicts = readWorkspaceConflictState(r);
  if (!conflicts) {
    // A damaged record of conflicts does not hide the rest of the status.
    auto coded = AsError(conflicts.error());
    if (!coded || coded->Code != "metadata_damaged") return conflicts.error();
    r.errOut() << "warning: " << TerminalSafeLine(coded->Message) << "\nhint: " << TerminalSafeLine(coded->Hint)
               << "\n";
  } else if (conflicts->second && conflicts->first.ChangesetID == st->state.CurrentChangesetID) {
    // Reached only for conflicts recorded against the changeset now open; those of another
    // changeset do not concern these files.
    out.ConflictPaths = conflictPaths(conflicts->first);
  }
  out.Operation = operation;
  out.CurrentChangesetID = st->state.CurrentChangesetID;
  out.CurrentPatchsetID = st->state.CurrentPatchsetID;
  if (loaded->tree) out.Stack = stackOutputFromProto(*loaded->tree);
  // Where the files differ from what the open changeset holds (its current
  // patchset, the one the workspace holds): what tw sync refuses until tw
  // modify records it, named here too, also when nothing differs from the base.
  if (loaded->tree && !st->state.CurrentPatchsetID.empty()) {
    const auto* e = stackEntryByChangesetSelector(&*loaded->tree, st->state.CurrentChangesetID);
    // The comparison needs the tree's current patchset to be the one the workspace holds. After a
    // newer patchset the files would differ from it for reasons other than the user's edits, and a
    // submitted changeset takes no more of them.
    if (e != nullptr && e->has_changeset() && TrimSpace(e->changeset().status()) != "submitted" &&
        e->changeset().current_patchset_id() == st->state.CurrentPatchsetID) {
      for (const auto& ps : e->changeset().patchsets()) {
        if (ps.id() != st->state.CurrentPatchsetID) continue;
        FileEdits held(ps.file_edits().begin(), ps.file_edits().end());
        out.UncapturedPaths = uncapturedPaths(loaded->edits, loaded->files, held);
      }
    }
  }
  out.Offline = loaded->offline;
  if (local) {
    out.LocalOnly = "local";
  } else if (loaded->refused) {
    out.LocalOnly = "refused";
  }
  // Asked only when the server has been answering so far and something changed. The changesets of
  // the workspace's own stack are excluded, as they touch the same paths and would warn the user
  // about their own work.
  if (!local && !loaded->offline && !loaded->refused && !changed.empty()) {
    auto exclude = excludeChangesetIDsFromStack(st->state.CurrentChangesetID, loaded->tree ? &*loaded->tree : nullptr);
    v1::SliceRef ref;
    ref.set_account(ws.Account);
    ref.set_slice(ws.Slice);
    out.OverlapWarnings = collectPathOverlapWarnings(r, ctx, &*conn, st->config, &ref, changed, exclude);
  }

  // The notes go to the error stream, so that JSON on standard output stays a single document that
  // can be parsed.
  for (const auto& p : loaded->outsideSlice) {
    r.errOut() << "note: " << TerminalSafeLine(p) << " lies outside the slice " << TerminalSafeLine(workspace)
               << ": no changeset can hold it, and tw leaves it out\n";
  }
  writeHeldLinkNotes(r.errOut(), heldLinksNow(r, cachePtr));
  for (const auto& p : loaded->special) {
    r.errOut() << "note: " << TerminalSafeLine(p) << " is a pipe, socket or device, which no changeset can hold: "
               << "tw create and tw modify refuse until it is moved out of the workspace\n";
  }
  if (opts.JSONOutput()) {
    // Plain JSON is written as it is made; selection, jq and templates work
    // on the tree.
    if (opts.JSONFields.empty() && opts.JQ.empty() && opts.Template.empty()) return out.WriteJSON(r.out());
    return cli::WriteJSONOutput(r.out(), opts, out.ToJSON());
  }
  // Comes after the JSON branch, so JSON output wins over --quiet. A dirty workspace is told by
  // the returned error alone; changed paths and conflicts count as dirty, and uncaptured paths by
  // themselves do not.
  if (opts.Quiet) {
    if (!out.ChangedPaths.empty() || !out.ConflictPaths.empty()) {
      return UserError("workspace_dirty", "workspace has local changes",
                       "Run tw status without --quiet to list changed paths.");
    }
    return {};
  }
  std::ostream& w = r.out();
  w << "workspace: " << TerminalSafeLine(workspace) << "\n";
  if (out.Operation) printOperationSeen(w, *out.Operation);
  if (out.Offline) {
    w << "offline: " << TerminalSafeLine(st->config.ServerAddr) << " is unreachable; showing this workspace's own edits"
      << (loaded->tree ? ", and the dependency tree as last seen" : "") << "\n";
  } else if (out.LocalOnly == "refused") {
    w << "local: showing this workspace's own edits; the server would not check them for you (no write access to "
         "this slice, or not signed in)\n";
  } else if (out.LocalOnly == "local") {
    w << "local: showing this workspace's own edits; --local\n";
  }
  if (loaded->tree) printWorkspaceStack(w, *loaded->tree, st->state.CurrentChangesetID);
  if (!out.Changes.empty() || !out.ConflictPaths.empty()) {
    w << "status: " << cli::changeHeadline(out.Changes) << "\n";
    if (!out.ConflictPaths.empty()) {
      w << "conflicts: " << out.ConflictPaths.size() << " unresolved path(s)\n";
      for (const auto& p : out.ConflictPaths) w << "  " << TerminalSafeLine(p) << "\n";
    }
    // Only this summary follows --relative; the conflict list above, the uncaptured list below and
    // the JSON output keep slice paths.
    cli::printChangeSummary(w, relative ? relativeChanges(r, out.Changes) : out.Changes, "  ",
                            r.colorEnabled(opts));
    printOverlapWarnings(w, out.OverlapWarnings);
  } else {
    w << "status: clean\n";
  }
  // Outside the branch above because it can follow "status: clean". If the patchset adds a file
  // and the user deletes it again, nothing differs from the base, yet the changeset still holds
  // the file.
  if (!out.UncapturedPaths.empty()) {
    w << "not in changeset " << TerminalSafeLine(ShortChangesetID(out.CurrentChangesetID)) << ": "
      << out.UncapturedPaths.size() << " path(s); tw modify records them, tw sync refuses until then\n";
    for (const auto& p : out.UncapturedPaths) w << "  " << TerminalSafeLine(p) << "\n";
  }
  return {};
}

std::unique_ptr<cli::Command> statusCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<cli::Command>("status", "Show workspace changes against the local base snapshot");
  cmd->Aliases = {"st"};
  cmd->Long =
      "Show workspace changes against the local base snapshot. Offline, or when the server refuses the caller (no "
      "write access to the slice, signed out), tw status still lists the workspace's own edits and says so; --local "
      "never asks the server for anything it can do without.";
  cmd->Args = cli::NoArgs("tw status [--local] [--relative] [--format text|json] [--json]");
  cmd->Flags().Bool("local", "", false, "list the workspace's own edits without asking the server to validate them");
  cmd->Flags().Bool("relative", "", false,
                    "print paths relative to the current directory instead of their slice paths (text output)");
  // Keeps its own copy of the runner but only a pointer to the options, so `opts` has to outlive
  // the command. Options and flags are read when the command runs, after parsing, and not while it
  // is being built.
  cmd->Run = [r, opts](const Context& ctx, cli::Command& c, const std::vector<std::string>&) -> Err {
    return runStatus(r, ctx, *opts, c.Flags().GetBool("local"), c.Flags().GetBool("relative"));
  };
  cli::WithSchemaOutput<statusOutput>(cmd.get());
  return cmd;
}

}  // namespace tw::workspace
