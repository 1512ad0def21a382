// tw diff --against: which paths a piece of work (a changeset, else the
// workspace's edits or its current changeset) shares with another open
// changeset, and how the two versions of each shared path differ.
#include <algorithm>
#include <set>

#include "base/coded_error.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "cli/change_list.h"
#include "cli/colour.h"
#include "cli/user_config.h"
#include "cli/workspace_access.h"
#include "diffutil/compact.h"
#include "diffutil/line_diff.h"
#include "changesets/patchset_files.h"
#include "history/history.h"
#include "proto/core/v1/changeset.grpc.pb.h"
#include "proto/core/v1/repository.grpc.pb.h"
#include "rpc/call.h"
#include "store/blob_stream.h"
#include "store/cache_cmd.h"
#include "store/clients.h"
#include "workspace/edit_source.h"
#include "workspace/snapshot.h"
#include "workspace/status.h"

namespace tw::history {
namespace {

namespace v1 = tarnwick::core::v1;

// Picks the patchset whose id the changeset names as current, else the last one listed, else null.
// The pointer leads into `cs`, so it is good only while that message lives and is not changed or
// moved from.
const v1::Patchset* currentPatchset(const v1::Changeset& cs) {
  for (const auto& p : cs.patchsets()) {
    if (p.id() == cs.current_patchset_id()) return &p;
  }
  return cs.patchsets_size() > 0 ? &cs.patchsets(cs.patchsets_size() - 1) : nullptr;
}

std::string handleOf(const v1::Changeset& cs) { return cs.handle().empty() ? cs.id() : cs.handle(); }

}  // namespace

// The set both sorts and removes duplicates, and the sorted result is what runDiffAgainst's binary
// searches rely on. Blank entries are dropped, but a kept path is not trimmed: " a" stays " a".
std::vector<std::string> uniqueSortedStrings(const std::vector<std::string>& in) {
  std::set<std::string> out;
  for (const auto& p : in) {
    if (!TrimSpace(p).empty()) out.insert(p);
  }
  return {out.begin(), out.end()};
}

// Settles the two sides first, then splits their paths into shared and one-sided, diffs the shared
// ones, and only then chooses an output form. A shared path that cannot be read therefore fails
// the command even where just names, or nothing at all, would be printed.
Err runDiffAgainst(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& source,
                   const std::string& otherIn, bool nameOnly, bool stat, cli::DiffContext context) {
  std::string otherSel = TrimSpace(otherIn);
  auto cfg = cli::readUserConfig(r);
  if (!cfg) return cfg.error();
  return cli::withConfigSession(r, ctx, [&](cli::Session& s) -> Err {
    v1::Changeset other;
    if (Err e = s.GetChangeset(otherSel, &other)) return e;
    const v1::Patchset* otherPS = currentPatchset(other);
    if (!otherPS) return Error("no_patchset", "target changeset " + otherSel + " has no current patchset");
    std::vector<std::string> otherPaths = uniqueSortedStrings({otherPS->changed_paths().begin(), otherPS->changed_paths().end()});

    v1::Changeset src;
    const v1::Patchset* srcPS = nullptr;
    std::string srcLabel;
    std::vector<std::string> srcPaths;
    std::optional<cli::LocalState> local;
    // Filled together with `local`, and only when no source was named. After the source is
    // settled, a null srcPS means that both are set, which readSource depends on.
    std::optional<workspace::loadedEdits> loaded;
    if (!TrimSpace(source).empty()) {
      if (Err e = s.GetChangeset(TrimSpace(source), &src)) return e;
      srcPS = currentPatchset(src);
      if (!srcPS) return Error("no_patchset", "source changeset " + source + " has no current patchset");
    } else {
      auto st = cli::loadLocalState(r);
      if (!st) return st.error();
      local = std::move(*st);
      auto edits = workspace::loadWorkspaceEditsMode(r, ctx, &s.Conn(), false, *local);
      if (!edits) return edits.error();
      loaded = std::move(*edits);
      srcLabel = local->workspace.Account + ":" + local->workspace.Slice;
      srcPaths = workspace::changedPathsFromEdits(loaded->edits);
      // No local edits: the workspace's current changeset, when it has a
      // patchset, is the piece of work.
      if (srcPaths.empty() && !local->state.CurrentChangesetID.empty()) {
        v1::Changeset current;
        // A failed lookup is not an error here: the work then remains the workspace itself, with
        // no changed paths and the label account:slice.
        if (!s.GetChangeset(local->state.CurrentChangesetID, &current) && currentPatchset(current)) {
          src = std::move(current);
          // Looked up afresh in `src`, because a pointer obtained from `current` would not survive
          // the move above.
          srcPS = currentPatchset(src);
        }
      }
    }
    // Applies to a named source and to the workspace's current changeset alike, replacing the
    // label and paths taken from the workspace.
    if (srcPS) {
      srcLabel = handleOf(src);
      srcPaths = uniqueSortedStrings({srcPS->changed_paths().begin(), srcPS->changed_paths().end()});
    }
    auto cache = store::objectCache(r);
    // Null when there is no object cache; the readers below are handed the pointer either way.
    const store::ObjectCache* cachePtr = cache ? &*cache : nullptr;
    store::RepositoryServiceClient repo(s.Conn());
    store::BlobServiceClient blob(s.Conn());
    v1::SliceRef wsRef;
    std::string wsBase;
    if (local) {
      wsRef.set_account(local->workspace.Account);
      wsRef.set_slice(local->workspace.Slice);
      // The first of the three that is not empty becomes the base, with the recorded workspace
      // state ahead of the loaded edits and the workspace configuration.
      wsBase = cli::firstNonEmpty({local->state.BaseCommitID, loaded->baseCommit, local->workspace.BaseCommitID});
    }
    // Reads our side of one path. A patchset takes precedence even when `loaded` is set, as it is
    // after falling back to the current changeset; otherwise the working file is used, and a path
    // without an entry in loaded->files is read from the workspace's base.
    auto readSource = [&](const std::string& p) -> Result<diffutil::File> {
      if (srcPS) return changesets::readPatchsetFile(s, src.has_authoring_slice() ? &src.authoring_slice() : nullptr, *srcPS, p);
      if (auto w = loaded->files.find(p); w != loaded->files.end()) {
        return workspace::readWorkingDiffSide(cachePtr, w->second, p);
      }
      return workspaceBaseDiffFile(s.Ctx(), &repo, &blob, &wsRef, cachePtr, loaded->baseFiles, wsBase, p);
    };

    std::vector<std::string> overlap, ours, theirs;
    // Both lists have to be in ascending order for these searches. With ours {a, b} and theirs {b,
    // c}, b is shared, a is ours only and c is theirs only. The order of srcPaths carries over to
    // the shared list and so to the diff.
    for (const auto& p : srcPaths) (std::binary_search(otherPaths.begin(), otherPaths.end(), p) ? overlap : ours).push_back(p);
    for (const auto& p : otherPaths) {
      if (!std::binary_search(srcPaths.begin(), srcPaths.end(), p)) theirs.push_back(p);
    }
    std::string diff;
    for (const auto& p : overlap) {
      auto a = changesets::readPatchsetFile(s, other.has_authoring_slice() ? &other.authoring_slice() : nullptr, *otherPS, p);
      if (!a) return a.error();
      auto b = readSource(p);
      if (!b) return b.error();
      // The other changeset is the first side and our work the second, so the diff reads as the
      // change from theirs to ours. Files that are alike add nothing, which is how the last
      // message below can tell that all shared paths match.
      diff += diffutil::UnifiedFileDiff(*a, *b);
    }
    std::string otherLabel = handleOf(other);
    if (opts.JSONOutput()) {
      JSONObject o;
      o.Add("source", srcLabel);
      o.Add("against_changeset_id", other.id());
      o.AddOmitEmpty("against_handle", otherLabel);
      o.AddOmitEmpty("against_title", other.title());
      o.Add("overlapping_path_count", overlap.size());
      o.Add("overlapping_paths", overlap);
      // The one-sided lists are left out when empty, whereas the shared list and its count are
      // written even for no overlap.
      if (!ours.empty()) o.Add("our_only_paths", ours);
      if (!theirs.empty()) o.Add("against_only_paths", theirs);
      addDiffJSON(o, diff, true);
      return cli::WriteJSONOutput(r.out(), opts, std::move(o).Build());
    }
    // Tested after the JSON branch, so quiet mode silences the text forms but not JSON.
    if (opts.Quiet) return {};
    bool colour = r.colorEnabled(opts);
    auto& w = r.out();
    if (nameOnly) {
      cli::printPathListColor(w, overlap, colour);
      return {};
    }
    // The labels and the title come from the server or the configuration, so they are made fit for
    // a terminal or quoted before printing. This summary also precedes the --stat form.
    w << "comparing " << TerminalSafeLine(srcLabel) << " against " << TerminalSafeLine(otherLabel) << " ("
      << GoQuote(other.title()) << "): " << overlap.size() << " overlapping path(s) (" << ours.size()
      << " ours-only, " << theirs.size() << " theirs-only)\n";
    // Without shared paths the diff is empty too, and going on would claim that the contents are
    // identical.
    if (overlap.empty()) return {};
    if (stat) {
      cli::printUnifiedDiffStatColor(w, overlap, diff, colour);
    } else if (!diff.empty()) {
      w << cli::ColorUnifiedDiff(fileTextOut(r, diffutil::compactUnifiedDiff(diff, context.Lines())), colour);
    } else {
      w << "overlapping path(s) have identical file contents\n";
    }
    return {};
  }, *cfg);
}

}  // namespace tw::history
