/*
 * Carries out a control request that moves a served layer to another base or drops local edits.
 * Each operation builds a check and hands it to the layer, which passes it the current edits. The
 * check compares them with what the request was decided on and also refuses changes to content
 * still open for writing. Rebase and switch first load the target manifest and return it with the
 * layer's result, so the caller knows the new base.
 */
#include "mount/daemon_moves.h"

#include <algorithm>
#include <set>

#include "base/filepath.h"
#include "mount/checkpoints.h"
#include "mountd/manifest_file.h"

namespace tw::mount {

namespace {

Err changedMeanwhile(const std::string& detail) { return MakeError("the workspace changed meanwhile: " + detail); }

// A local content open for writing may change after any check: the move
// counts it as changed already.
Err writing(const daemonMove& m, const lazyfs::Edit& e) {
  // Edits without local content, and moves given no openForWriting callback, pass unchecked. The
  // callback knows contents by file name, hence the base name.
  if (e.LocalPath.empty() || !m.openForWriting) return {};
  if (m.openForWriting(BaseName(e.LocalPath))) return changedMeanwhile(e.Path + " is open for writing");
  return {};
}

}  // namespace

Result<std::shared_ptr<const lazyfs::Manifest>> moveTarget(const daemonMove& m, const std::string& commit) {
  auto current = m.layer->Base();
  // An empty commit stands for the current base, so a switch can keep its base; no manifest file
  // is read in either case.
  if (commit.empty() || commit == current->CommitID()) return current;
  return mountd::ReadManifestShared(mountd::ManifestPath(m.mountsRoot, m.id, commit), commit);
}

Result<movedLayer> daemonRebase(const daemonMove& m, const mountd::ControlRequest& req) {
  // moveTarget would take an empty commit as the current base, so it is refused here first.
  if (req.Commit.empty()) return MakeError("a rebase names the commit of its new base");
  auto next = moveTarget(m, req.Commit);
  if (!next) return next.error();
  std::map<std::string, lazyfs::MergeResult> decisions;
  for (const auto& [p, r] : req.Resolutions) decisions[p] = r.Result();
  auto before = m.layer->Base();
  auto check = [&](const std::vector<lazyfs::Edit>& current) -> Err {
    std::map<std::string, const lazyfs::Edit*> byPath;
    for (const auto& e : current) byPath[e.Path] = &e;
    for (const auto& [p, r] : req.Resolutions) {
      auto it = byPath.find(p);
      // The fingerprint ties a resolution to the exact edit it was made for. An edit that has
      // vanished or differs from Ours refuses the whole rebase.
      if (it == byPath.end() || mountd::EditFingerprint(*it->second) != r.Ours) {
        return changedMeanwhile(p + " is not the edit the merge was made for");
      }
      // A resolution marked Keep skips the open-for-writing test.
      if (!r.Keep) {
        if (Err e = writing(m, *it->second)) return e;
      }
    }
    // An edit nobody decided on would silently hide the new base's change.
    for (const auto& e : current) {
      // Edits without a resolution are tested against both the old and the new base; one that
      // needs a merge stops the move.
      if (!req.Resolutions.count(e.Path) && lazyfs::NeedsMerge(e, *before, **next)) {
        return changedMeanwhile(e.Path + " was edited after the merge was decided");
      }
    }
    return {};
  };
  auto moved = m.layer->Rebase(*next, decisions, check);
  if (!moved) return moved.error();
  return movedLayer{std::move(*moved), *next};
}

// Compares by position, so both lists must come in the same order. With edits a, c now and a, b
// expected, the second pair differs and the error names c. With a, b now and only a expected, the
// shared part matches and the sizes give "it holds 2 edits, not 1".
Err unchangedSince(const std::vector<lazyfs::Edit>& current, const std::vector<lazyfs::Edit>& expect,
                   const std::function<bool(const std::string& path)>& within) {
  std::vector<const lazyfs::Edit*> now, then;
  for (const auto& e : current) {
    if (!within || within(e.Path)) now.push_back(&e);
  }
  for (const auto& e : expect) {
    if (!within || within(e.Path)) then.push_back(&e);
  }
  for (size_t i = 0; i < std::min(now.size(), then.size()); ++i) {
    if (!(*now[i] == *then[i])) return changedMeanwhile(now[i]->Path + " changed");
  }
  if (now.size() != then.size()) {
    return changedMeanwhile("it holds " + std::to_string(now.size()) + " edits, not " + std::to_string(then.size()));
  }
  return {};
}

Result<movedLayer> daemonSwitch(const daemonMove& m, const mountd::ControlRequest& req) {
  auto next = moveTarget(m, req.Commit);
  if (!next) return next.error();
  std::set<std::string> keep(req.Keep.begin(), req.Keep.end());
  auto check = [&](const std::vector<lazyfs::Edit>& current) -> Err {
    // A switch request without Expect is held to an empty list, so any local edit refuses it.
    if (Err e = unchangedSince(current, req.Expect.value_or(std::vector<lazyfs::Edit>{}), nullptr)) return e;
    for (const auto& e : current) {
      // Kept paths may stay open for writing, but they were still compared with Expect above.
      if (keep.count(e.Path)) continue;
      if (Err err = writing(m, e)) return err;
    }
    return {};
  };
  auto moved = m.layer->Switch(*next, req.Diff, keep, check);
  if (!moved) return moved.error();
  return movedLayer{std::move(*moved), *next};
}

Result<int> daemonRestore(const daemonMove& m, const mountd::ControlRequest& req,
                          const std::vector<std::string>& keepDirs) {
  const std::vector<std::string>& paths = req.Paths;
  // The same selection filters both lists, so edits outside the restored paths may change without
  // refusing the restore.
  auto within = [&](const std::string& p) { return restoreDrops(paths, p); };
  // What the command found no edit of the user's (an ignored file) stays.
  std::set<std::string> keep(req.Keep.begin(), req.Keep.end());
  // Stays empty when the request has no Expect; then neither the comparison nor the
  // open-for-writing test is made.
  lazyfs::MoveCheck check;
  if (req.Expect) {
    check = [&](const std::vector<lazyfs::Edit>& current) -> Err {
      if (Err e = unchangedSince(current, *req.Expect, within)) return e;
      for (const auto& e : current) {
        if (!within(e.Path) || keep.count(e.Path)) continue;
        if (Err err = writing(m, e)) return err;
      }
      return {};
    };
  }
  return m.layer->RestorePaths(paths, keepDirs, check, keep);
}

}  // namespace tw::mount
