/*
 * Saves a lazy workspace's edits as numbered checkpoints, lists them and puts one back. Each
 * command first goes through requireLazyWorkspace, whose workspace and configuration the later
 * steps work on. A rewind reads the current edits, settles on a target, puts the target's saved
 * contents back in the object cache, computes a diff and switches the workspace last, so a failure
 * in an earlier step returns before the switch.
 */
#include "mount/checkpoint_commands.h"

#include <fmt/format.h>

#include "base/coded_error.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "cli/workspace_access.h"
#include "mount/handle.h"
#include "mount/moves.h"

namespace tw::mount {

std::string editCount(size_t n) { return n == 1 ? "1 edit" : fmt::format("{} edits", n); }

// Unlike checkpointRecord::Encode, writes every key even when empty or false, and gives the edits
// as a number. Empty folders are not counted: two files and one empty folder give 2.
Json checkpointJSON(const checkpointRecord& c) {
  Json out = Json::object();
  out["number"] = c.Number;
  out["created_at"] = c.CreatedAt;
  out["message"] = c.Message;
  out["auto"] = c.Auto;
  out["base_commit"] = c.BaseCommit;
  out["edits"] = int64_t(localEditCount(c.Edits));
  return out;
}

// Two layers to test: an error means the lookup failed, an empty value means the folder is in no
// lazy workspace. command only fills the message.
Result<requiredLazyWorkspace> requireLazyWorkspace(const cli::Runner& r, const std::string& command) {
  auto found = workspace::currentLazyWorkspace(r);
  if (!found) return found.error();
  if (!*found) {
    return Err(Error("checkpoints_unsupported", command + " works in lazy workspaces (tw init --lazy, tw mount) for now",
                     "Mount the slice with tw init --lazy <slice> <dir>."));
  }
  auto ws = cli::readWorkspaceConfig(r);
  if (!ws) return ws.error();
  return requiredLazyWorkspace{std::move(**found), std::move(*ws)};
}

Result<lazyRemoteConn> lazyRemote(const cli::Runner& r) {
  auto cfg = cli::readUserConfig(r);
  if (!cfg) return cfg.error();
  auto conn = r.dialServerLazy(Context::Background(), cfg->ServerAddr);
  if (!conn) return conn.error();
  return lazyRemoteConn{std::move(*cfg), std::move(*conn)};
}

Err runCheckpoint(const cli::Runner& r, const cli::Options& opts, const Context& ctx, const std::string& message) {
  auto got = requireLazyWorkspace(r, "tw checkpoint");
  if (!got) return got.error();
  // Not automatic, so it is written even without edits or when equal to the newest, and pruning
  // never drops it. The empty list with loaded false has the list read from disk, and the null
  // edits have them computed.
  auto taken = takeCheckpointWithState(ctx, got->ws, got->lazy, message, false, {}, false, nullptr);
  if (!taken) return taken.error();
  const checkpointRecord& c = taken->record;
  if (opts.JSONOutput()) return cli::WriteJSONOutput(r.out(), opts, checkpointJSON(c));
  if (!opts.Quiet) {
    r.out() << fmt::format("checkpoint {}: {}; tw rewind {} puts the workspace back to it\n", c.Number,
                           editCount(localEditCount(c.Edits)), c.Number);
  }
  return {};
}

Err runCheckpointList(const cli::Runner& r, const cli::Options& opts) {
  auto got = requireLazyWorkspace(r, "tw checkpoint list");
  if (!got) return got.error();
  auto list = checkpoints(r, got->lazy.id);
  if (!list) return list.error();
  // A damaged file is named, not passed over as if it were not there.
  if (auto damaged = damagedCheckpoints(r, got->lazy.id)) {
    // Warnings go to the error stream, so JSON on the output stream stays parseable.
    for (const auto& d : *damaged) {
      r.errOut() << "warning: checkpoint file " << TerminalSafeLine(d.File) << " is damaged and left out: "
                 << TerminalSafeLine(d.Cause) << "\n";
    }
  }
  if (opts.JSONOutput()) {
    Json items = Json::array();
    for (const auto& c : *list) items.push_back(checkpointJSON(c));
    Json out = Json::object();
    out["checkpoints"] = std::move(items);
    return cli::WriteJSONOutput(r.out(), opts, out);
  }
  if (list->empty()) {
    r.out() << "no checkpoints yet; tw checkpoint saves one\n";
    return {};
  }
  const std::string& base = got->lazy.baseCommit();
  // The list is sorted by rising number, so walking it backwards prints the newest first; the JSON
  // above keeps the rising order.
  for (auto it = list->rbegin(); it != list->rend(); ++it) {
    std::string message = it->Message.empty() ? "(no message)" : TerminalSafeLine(it->Message);
    r.out() << fmt::format("{}\t{}\t{}\t{}{}\n", it->Number, TerminalSafeLine(it->CreatedAt),
                           editCount(localEditCount(it->Edits)), message,
                           it->BaseCommit != base ? " (older base; tw fork it)" : "");
  }
  return {};
}

namespace {

// Order counts: the same edits listed in another order are different.
bool sameEdits(const std::vector<checkpointEdit>& a, const std::vector<checkpointEdit>& b) { return a == b; }

}  // namespace

Err runRewind(const cli::Runner& r, const cli::Options& opts, const Context& ctx, const std::string& name) {
  auto got = requireLazyWorkspace(r, "tw rewind");
  if (!got) return got.error();
  workspace::lazyWorkspace& lazy = got->lazy;
  auto list = checkpoints(r, lazy.id);
  if (!list) return list.error();

  checkpointRecord target;
  switchOptions sw;
  sw.loaded = true;
  const std::string base = lazy.baseCommit();
  // Fills sw only once both reads succeed, so the snapshot and the edits in it belong together.
  auto readState = [&]() -> Err {
    auto snap = fetchEditsSnapshot(lazy);
    if (!snap) return snap.error();
    auto reported = reportedEdits(**snap, ctx, lazy, got->ws);
    if (!reported) return reported.error();
    sw.snapshot = *snap;
    sw.reported = *reported;
    return {};
  };
  // A blank name counts as none: the target is then the newest checkpoint that differs from the
  // workspace.
  if (!TrimSpace(name).empty()) {
    auto found = findCheckpointAt(r, lazy.id, *list, name);
    if (!found) return found.error();
    target = std::move(*found);
    // Edits are recorded against their base commit, so they cannot be applied on another one.
    if (target.BaseCommit != base) {
      return Err(Error("checkpoint_on_older_base",
                       fmt::format("checkpoint {} was taken on an older base, before the workspace moved (tw sync)",
                                   target.Number),
                       fmt::format("Open it in a new workspace: tw fork {} <dir>.", target.Number)));
    }
    if (Err e = readState()) return e;
    sw.checkpoints = *list;
  } else {
    if (Err e = readState()) return e;
    // Saves the present state first, so that the rewind can itself be undone. A clean workspace
    // writes nothing and yields a record without edits.
    auto taken = checkpointBeforeMove(ctx, got->ws, lazy, "before tw rewind", *list, true, sw.reported.get());
    if (!taken) return checkpointRefusal(taken.error(), localEditCount(sw.reported->edits));
    bool found = false;
    // With checkpoints 1 (edits A), 2 and 3 (both B) on this base and the workspace at B, 3 and 2
    // are passed over and 1 is the target. The list is the pruned one, so a checkpoint just
    // dropped cannot be picked.
    for (auto it = taken->list.rbegin(); it != taken->list.rend(); ++it) {
      if (it->BaseCommit == base && !sameEdits(it->Edits, taken->record.Edits)) {
        target = *it;
        found = true;
        break;
      }
    }
    if (!found) {
      return Err(Error("no_checkpoint_to_rewind_to", "no earlier checkpoint on this base differs from the workspace now",
                       "tw checkpoint list shows them; tw fork <n> <dir> opens one taken on an older base."));
    }
    sw.checkpoints = taken->list;
    sw.skipCheckpoint = true;
  }

  auto remote = lazyRemote(r);
  if (!remote) return remote.error();
  // Must come before the diff: the cache may have been cleared since, and the checkpoint's own
  // copy may be the only one left.
  if (Err e = restoreCheckpointContents(r, lazy.id, target.Edits)) return e;
  auto diff = lazyCheckpointEditsDiff(r, ctx, &remote->conn, &lazy, nullptr, target.Edits, remote->cfg, got->ws);
  // Only a content_unavailable error is reworded to name the checkpoint; others pass unchanged.
  if (!diff) return namingCheckpoint(r, lazy.id, target, diff.error());
  if (Err e = switchLazyWorkspaceWithDiff(ctx, lazy, nullptr, *diff, got->ws, sw)) return e;

  if (opts.JSONOutput()) return cli::WriteJSONOutput(r.out(), opts, checkpointJSON(target));
  if (!opts.Quiet) {
    r.out() << fmt::format(
        "rewound to checkpoint {} ({}); what was here is a checkpoint too, tw checkpoint list shows it\n",
        target.Number, editCount(localEditCount(target.Edits)));
  }
  return {};
}

}  // namespace tw::mount
