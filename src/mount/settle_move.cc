/*
 * Settles the record of a lazy workspace's move by comparing three things: the base its layer
 * stands on, the bases the record names, and the base that state and binding hold. The layer
 * decides, and the metadata is made to agree with it, never the reverse. settleLazyMove picks the
 * case; finishMove rebuilds the metadata from the daemon's record and manifest and commits it,
 * while dropMoveRecord only discards the record. A failure is returned before any note is printed.
 */
#include "mount/settle_move.h"

#include <optional>

#include "base/filepath.h"
#include "base/ids.h"
#include "base/repo_path.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "cli/workspace_access.h"
#include "lazyfs/layer.h"
#include "mount/commands.h"
#include "mount/env.h"
#include "mountd/manifest_file.h"
#include "store/runner_env.h"
#include "workspace/lazy_detect.h"
#include "workspace/metadata.h"
#include "workspace/paths.h"
#include "workspace/snapshot_files.h"

namespace tw::mount {

namespace {

// The recorded command goes to the terminal, hence TerminalSafeLine. "tw sync" with pid 412 gives
// "tw sync (process 412)"; a pid of 0 or less adds nothing.
std::string moveHolder(const wsmeta::OperationRecord& rec) {
  std::string who = rec.Command.empty() ? "a tw command" : TerminalSafeLine(rec.Command);
  if (rec.Pid > 0) who += " (process " + std::to_string(rec.Pid) + ")";
  return who;
}

// The binding under the definition the daemon recorded with the new base;
// an included path of the old binding stays (a local edit may lie under
// it), as the next sync would keep it.
void bindAsRecorded(workspace::Config& ws, const mountd::Record& rec) {
  // With no recorded hash, or the same one, the included paths stay untouched too.
  if (rec.DefinitionHash.empty() || rec.DefinitionHash == ws.DefinitionHash) return;
  std::vector<std::string> paths = rec.IncludedPaths;
  if (ws.IncludedPaths) {
    for (const auto& old : *ws.IncludedPaths) {
      bool covered = false;
      // Paths kept so far count as well: recorded {/a} with old {/a/b, /c, /c/d} gives {/a, /c}.
      for (const auto& inc : paths) covered = covered || Contains(inc, old);
      if (!covered) paths.push_back(old);
    }
  }
  ws.DefinitionHash = rec.DefinitionHash;
  if (!paths.empty()) ws.IncludedPaths = std::move(paths);
}

// Everything that can fail on reading comes before the operation is opened, so an early error
// leaves both the metadata and the open operation as they were.
Err finishMove(const cli::Runner& at, const std::string& root, const workspace::lazyWorkspace& lazy,
           const wsmeta::OperationRecord& rec, const std::string& target) {
  auto mounts = mountsRoot(at);
  if (!mounts) return mounts.error();
  auto manifest = mountd::ReadManifestShared(mountd::ManifestPath(*mounts, lazy.id, target), target);
  if (!manifest) return manifest.error();
  auto ws = cli::readWorkspaceConfig(at);
  if (!ws) return ws.error();
  auto st = cli::readWorkspaceState(at);
  if (!st) return st.error();
  bindAsRecorded(*ws, lazy.rec);
  std::optional<workspace::ConflictState> conflicts;
  // Without Forward the ids stay as read and the commit gets a null conflicts pointer; Forward
  // without Conflicts passes an empty list instead.
  if (rec.Forward) {
    st->CurrentChangesetID = rec.Forward->ChangesetID;
    st->CurrentPatchsetID = rec.Forward->PatchsetID;
    if (!rec.Forward->StackID.empty()) st->ActiveStackID = rec.Forward->StackID;
    conflicts.emplace();
    if (rec.Forward->Conflicts) {
      auto read = workspace::ConflictState::FromJSON(*rec.Forward->Conflicts);
      if (!read) return read.error();
      conflicts = std::move(*read);
    } else {
      conflicts->Conflicts = std::vector<workspace::Conflict>();
    }
  }
  // The commit that names the new base takes the record with it.
  wsmeta::setOpenOperation(root, rec);
  workspace::WorkspaceMetadataStore store{at, *ws, *st, {}};
  Err e = workspace::CommitBaseFiles(store, *st, *ws, target, workspace::manifestSnapshotFiles(**manifest),
                                     conflicts ? &*conflicts : nullptr);
  // A failed commit must not leave the operation open in this process.
  if (e) wsmeta::setOpenOperation(root, std::nullopt);
  return e;
}

Err dropMoveRecord(const std::string& root) {
  // Removal comes first: if it fails, the open operation is left as it is.
  if (Err e = wsmeta::removeOperationRecord(root)) return e;
  wsmeta::setOpenOperation(root, std::nullopt);
  return {};
}

}  // namespace

Err settleLazyMove(const cli::Runner& r, const Context&, const std::string& root, const wsmeta::OperationRecord& rec) {
  cli::Runner at = r;
  // Metadata is looked up from the workspace's root, not from the caller's folder; `r` still
  // supplies the error stream.
  at.Dir = root;
  // Settled also in a workspace a fork has not finished: the fork's own
  // move is recorded whole before anything names the fork.
  auto found = workspace::currentLazyWorkspace(at, true);
  if (!found) return found.error();
  if (!*found) return dropMoveRecord(root);  // no lazy workspace here: nothing moved
  const workspace::lazyWorkspace& lazy = **found;
  auto state = store::mountStateDir(store::runnerEnv(at), lazy.id);
  if (!state) return state.error();
  auto layerBase = lazyfs::RecordedBase(JoinPath(*state, "local"));
  if (!layerBase) return layerBase.error();
  // A layer that never moved stands on the base it was made on.
  std::string stands = layerBase->empty() ? lazy.rec.BaseCommit : *layerBase;
  // "base abc" gives "abc"; a target without the prefix is taken whole.
  std::string target = HasPrefix(rec.Target, "base ") ? rec.Target.substr(5) : rec.Target;

  auto st = cli::readWorkspaceState(at);
  if (!st) return st.error();
  auto ws = cli::readWorkspaceConfig(at);
  if (!ws) return ws.error();
  // Both files must name the layer's base; if just one does, the move still counts as unrecorded
  // and is finished again.
  const bool recorded = st->BaseCommitID == stands && ws->BaseCommitID == stands;
  // For a move from A to B: layer on B with metadata on A is finished here; layer on A drops the
  // record with a note; layer on B with metadata on B drops it silently below.
  if (stands == target && !recorded) {
    if (Err e = finishMove(at, root, lazy, rec, target)) return e;
    r.errOut() << "note: " << moveHolder(rec) << " was interrupted after it moved this lazy workspace to "
               << ShortCommitID(target) << "; its record of the move was finished\n";
    return {};
  }
  if (stands == rec.FromBase) {
    if (Err e = dropMoveRecord(root)) return e;
    r.errOut() << "note: " << moveHolder(rec) << " was interrupted before it moved this lazy workspace; it stays on "
               << ShortCommitID(stands) << "\n";
    return {};
  }
  if (recorded) return dropMoveRecord(root);
  // The record is kept here, since neither of its bases explains the layer.
  return MakeError("its layer stands on " + ShortCommitID(stands) + ", neither the base it moved from (" +
                   ShortCommitID(rec.FromBase) + ") nor the one it moved to (" + ShortCommitID(target) + ")");
}

}  // namespace tw::mount
