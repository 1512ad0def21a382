// Snapshot functions and snapshot arithmetic.
#include "workspace/snapshot.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "base/coded_error.h"
#include "base/link_rule.h"
#include "base/repo_path.h"
#include "base/shell_word.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "cli/workspace_access.h"
#include "store/cache_cmd.h"
#include "workspace/changeset_fetch.h"
#include "workspace/confined.h"
#include "workspace/paths.h"
#include "workspace/scan.h"

namespace tw::workspace {
namespace {

// Octal, in the POSIX layout: a regular file that its owner may write and everyone may read.
constexpr uint32_t kDefaultMode = 0100644;

// A mode of 0 stands for one that was not given. Stored and compared modes both pass through here,
// so an edit without a mode equals one that says 0100644.
uint32_t normalMode(uint32_t mode) { return mode == 0 ? kDefaultMode : mode; }

// Stops at one character, so "/" survives while "/a//" becomes "/a".
std::string trimSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// The files of a snapshot as the arithmetic below changes them: a map of
// every file, or a tree entry's changes over the base index.
struct mapFiles {
  // A reference, as in treeFiles below: the templates take these adapters by value, yet every copy
  // changes the same underlying snapshot.
  FileMap& m;
  bool has(const std::string& k) const { return m.count(k) > 0; }
  std::vector<std::string> keysWithPrefix(const std::string& prefix) const {
    std::vector<std::string> keys;
    // Keys are ordered, so those sharing a prefix stand together: the loop starts at the first key
    // not below the prefix and stops at the first one without it, leaving the rest of the map
    // unread.
    for (auto it = m.lower_bound(prefix); it != m.end() && HasPrefix(it->first, prefix); ++it) keys.push_back(it->first);
    return keys;
  }
  void erase(const std::string& k) { m.erase(k); }
  // The key must be present, since extracting an absent one gives an empty node with no value to
  // move. The node leaves the map, so the file is moved out and not copied.
  BaseSnapshotFile take(const std::string& k) { return std::move(m.extract(k).mapped()); }
  BaseSnapshotFile at(const std::string& k) const { return m.at(k); }
  void put(const std::string& k, BaseSnapshotFile f) { m[k] = std::move(f); }
};
struct treeFiles {
  treeSnapshot& s;
  bool has(const std::string& k) const { return s.Contains(k); }
  std::vector<std::string> keysWithPrefix(const std::string& prefix) const { return s.KeysWithPrefix(prefix); }
  void erase(const std::string& k) { s.Erase(k); }
  BaseSnapshotFile take(const std::string& k) {
    // The file is copied out first, because the entry can no longer be looked up after the erase.
    BaseSnapshotFile f = at(k);
    s.Erase(k);
    return f;
  }
  // The result of Find is used unchecked, so the key must be present. The functions below pass
  // keys that keysAtOrBelow has just listed.
  BaseSnapshotFile at(const std::string& k) const { return s.Find(k)->File(); }
  void put(const std::string& k, BaseSnapshotFile f) { s.Put(k, std::move(f)); }
};

// The entries at P and below it, in key order.
template <class Files>
std::vector<std::string> keysAtOrBelow(const Files& files, const std::string& path) {
  std::string p = trimSlashes(path);
  std::vector<std::string> keys;
  if (files.has(path)) keys.push_back(path);
  // The slash ends the prefix at a folder boundary: for "/a" it is "/a/", which matches "/a/x" but
  // not "/ab". The root already ends in one and gets no second.
  std::string prefix = p == "/" ? "/" : p + "/";
  for (auto& k : files.keysWithPrefix(prefix)) {
    // A path given with a trailing slash can match its own prefix, and it was already added above.
    // Skipping it keeps every key single, which renamePath relies on when it takes each one out.
    if (k != path) keys.push_back(std::move(k));
  }
  return keys;
}

// The key an entry moves to when P becomes Q.
std::string movedKey(const std::string& key, const std::string& from, const std::string& to) {
  // The entry itself takes the destination exactly as given. Only entries below it need the part
  // after the source carried over.
  if (key == from) return to;
  std::string p = trimSlashes(from);
  std::string q = trimSlashes(to);
  // The rest of the key keeps its leading slash, since the trimmed source has none at its end:
  // moving "/a" to "/b" turns "/a/x/y" into "/b" plus "/x/y".
  return q + key.substr(p.size());
}

// Adds the file or replaces what stands at its path. Everything is checked before the put, so a
// refused edit leaves the snapshot as it was.
template <class Files>
Err upsertSnapshotPath(Files files, const v1::FileEdit& e, const Config& ws) {
  // A snapshot entry is known by its content hash, so an edit without one cannot be recorded.
  // applyEdits therefore calls this after a rename only when the rename names new content.
  if (e.content_hash().empty()) {
    return UserError("invalid_patchset", "patchset file edit has no content hash",
                     "Run tw update-dependents before switching or modifying it.");
  }
  if (Err bad = checkServerPath(ws, e.path())) return bad;
  auto rel = workspaceRelPath(ws, e.path());
  if (!rel) return rel.error();
  files.put(e.path(), BaseSnapshotFile{e.path(), *rel, e.content_hash(), normalMode(e.mode()), 0});
  return {};
}

template <class Files>
void deletePath(Files files, const std::string& path) {
  // The keys are gathered into a list of their own first, so erasing does not disturb the search
  // that finds them. A path that matches nothing is no error.
  for (const auto& k : keysAtOrBelow(files, path)) files.erase(k);
}

// Moves a file or a whole folder, rewriting the key, Path and RelPath of each entry together. An
// existing entry at a destination key is overwritten; a source that matches nothing changes
// nothing.
template <class Files>
Err renamePath(Files files, const std::string& from, const std::string& to, const Config& ws) {
  // Every entry is taken out before any is put back, so a destination below
  // the source (P to P/x) moves each entry once and overwrites none of the
  // entries still to move.
  std::vector<std::pair<std::string, BaseSnapshotFile>> moving;
  for (const auto& k : keysAtOrBelow(files, from)) {
    BaseSnapshotFile f = files.take(k);
    moving.emplace_back(k, std::move(f));
  }
  for (size_t i = 0; i < moving.size(); ++i) {
    // For P to P/x, the entry "P/f" becomes "P/x/f".
    std::string key = movedKey(moving[i].first, from, to);
    auto rel = workspaceRelPath(ws, key);
    if (!rel) {
      // The failing entry stays removed; those after it stay where they were.
      for (size_t j = i + 1; j < moving.size(); ++j) files.put(moving[j].first, std::move(moving[j].second));
      return rel.error();
    }
    BaseSnapshotFile f = std::move(moving[i].second);
    f.Path = key;
    f.RelPath = *rel;
    files.put(key, std::move(f));
  }
  return {};
}

// Every copy is prepared before the first is put. A path that cannot be mapped into the workspace
// thus leaves the snapshot unchanged, and a copy into the source's own folder does not copy its
// own results.
template <class Files>
Err copyPath(Files files, const std::string& from, const std::string& to, const Config& ws) {
  std::vector<BaseSnapshotFile> copies;
  for (const auto& k : keysAtOrBelow(files, from)) {
    // Reads without removing, unlike the take in renamePath, so the source entry stays in place.
    BaseSnapshotFile f = files.at(k);
    f.Path = movedKey(k, from, to);
    auto rel = workspaceRelPath(ws, f.Path);
    if (!rel) return rel.error();
    f.RelPath = *rel;
    copies.push_back(std::move(f));
  }
  for (auto& f : copies) {
    std::string key = f.Path;
    files.put(key, std::move(f));
  }
  return {};
}

// Replays edits in their given order, each seeing the result of those before it: a rename of a to
// b followed by a delete of b leaves neither. The first failure stops the replay, and edits
// already applied stay applied, so a caller that gets an error holds a partly changed snapshot.
template <class Files, class Edits>
Err applyEdits(Files files, const Edits& edits, const Config& ws) {
  for (const auto& e : edits) {
    const std::string& op = e.op();
    // A snapshot holds files only, so a new folder leaves no trace in it.
    if (op == "mkdir") continue;
    if (op == "delete") {
      deletePath(files, e.path());
    } else if (op == "rename") {
      if (Err err = renamePath(files, e.old_path(), e.path(), ws)) return err;
      // A rename may also change the file. The move comes first, then the new content and mode
      // replace the moved entry; without a hash the old content is kept.
      if (!e.content_hash().empty()) {
        if (Err err = upsertSnapshotPath(files, e, ws)) return err;
      }
    } else if (op == "copy") {
      if (Err err = copyPath(files, e.old_path(), e.path(), ws)) return err;
    } else {
      // Every other operation name lands here and is treated as writing a file, so it must carry a
      // content hash.
      if (Err err = upsertSnapshotPath(files, e, ws)) return err;
    }
  }
  return {};
}

Result<v1::Changeset> fetchChangeset(const snapshotEnv& env, const Context& ctx, const rpc::Conn* conn,
                                     const std::string& id) {
  // Callers may pass no connection as long as the changesets they need are already in the stack.
  // One is required only once something has to be fetched.
  if (conn == nullptr || !conn->IsOpen()) return MakeError("connection is required to read changeset " + id);
  return getChangeset(ctx.WithToken(env.user.Token), *conn, id);
}

// Built apart because a loop has no first changeset to start from: the id named is the one the
// climb met for the second time.
Err treeLoop(const std::string& id) {
  return UserError("dependency_tree_loop",
                   "the dependency tree's parent links form a loop at changeset " + id,
                   "Run tw deps to inspect the tree; the server's copy of it needs repair.");
}

// Edits that go to the server name only paths every checkout can hold: a
// file in the workspace whose path the repository path rule refuses (a
// nested .git folder, a name over 255 bytes) stops the upload, named. A
// delete may name any path, so that a bad one can be removed.
Err checkEditPaths(const FileEdits& edits) {
  for (const auto& e : edits) {
    if (e.op() == "delete") continue;
    Err bad = CheckRepoPath(e.path());
    if (!bad) continue;
    auto coded = AsError(bad);
    // The code and message of the path rule are kept and only the advice is replaced by one that
    // fits a workspace file. The first error stays reachable as the cause.
    Error out(coded->Code, coded->Message,
              "Rename or remove it, or leave it out with a .gitignore rule; tw status lists what would be sent.");
    out.Cause = bad;
    return Err(std::move(out));
  }
  return {};
}

// A link goes to the server only when every workspace can make it: one
// whose target leaves the workspace (or its .tw) is held everywhere else as
// a plain file of its target text, so sending it would leave this
// workspace showing what no other does. Named before anything is sent.
Err checkEditLinks(const FileEdits& edits, const WorkingFiles& files, const store::ObjectCache& cache) {
  for (const auto& e : edits) {
    // A delete sends no target, and for other files the content is no path, so only links that are
    // added or changed are read.
    if (e.op() == "delete" || !IsSymlinkMode(e.mode())) continue;
    // Starting from an error lets one test below cover both cases, a target absent from the cache
    // and one that could not be read from it.
    Result<std::string> target = MakeError("no content");
    if (cache.Exists(e.content_hash())) target = cache.Read(e.content_hash());
    if (!target) {
      // The cache may lack the content, so the link in the workspace is the second source. If the
      // path is not among the working files either, the earlier error is reported.
      auto w = files.find(e.path());
      if (w == files.end()) return Wrap(target.error(), "read the target of the link " + e.path());
      target = readWorkingFile(&cache, w->second);
      if (!target) return Wrap(target.error(), "read the target of the link " + e.path());
    }
    if (LinkStaysInside(e.path(), *target)) continue;
    return UserError("link_leaves_workspace",
                     "the link " + GoQuote(e.path()) + " points to " + GoQuote(*target) +
                         ", outside the workspace: every other workspace would hold it as a plain file of that text",
                     "Point the link at a path inside the workspace, replace it with a copy of what it points to, "
                     "or leave it out with a .gitignore rule; tw status lists what would be sent.");
  }
  return {};
}

// A pipe, socket or device in the workspace: no changeset can hold it, and
// sending the rest would record the file it replaced as deleted.
Err refuseSpecialFiles(const snapshotEnv& env, const std::vector<std::string>& special) {
  if (special.empty()) return {};
  auto root = cli::workspaceRoot(env.runner);
  // If the root cannot be found the refusal still stands, and the advice shows the path without
  // it.
  std::string shown = root ? *root + special.front() : special.front();
  // Only the first file is named and the others are counted: three files give the first name and "
  // (and 2 more)".
  std::string more = special.size() > 1 ? fmt::format(" (and {} more)", special.size() - 1) : "";
  return UserError("not_a_regular_file",
                   TerminalSafeLine(special.front()) + more +
                       " is a pipe, socket or device, which no changeset can hold; nothing was sent",
                   "Move " + TerminalSafeLine(ShellWord(shown)) +
                       " out of the workspace (or leave it out with a .gitignore rule), then run the command "
                       "again; tw status lists every such file.");
}

}  // namespace

// ---- Snapshot functions.

Result<workspaceEdits> snapshotEditsFromSourceWithStats(const snapshotEnv& env, const Context& ctx,
                                                        const rpc::Conn* conn, editSource& source,
                                                        const std::string& baseCommit, const FileMap& baseFiles,
                                                        bool upload, int hashWorkers,
                                                        int uploadWorkers, const sourceReview& review,
                                                        snapshotStats& stats) {
  // Below 1 the scan sizes its pool to the machine.
  if (uploadWorkers < 1) uploadWorkers = store::defaultUploadWorkers();
  // Edits, files and scan figures come from one answer, so the checks, the review and the upload
  // below all work on the same view of the workspace.
  auto answer = source.edits(ctx, baseCommit, baseFiles, hashWorkers);
  if (!answer) return answer.error();
  stats.scan = answer->scan;
  stats.diffDuration = answer->diffDuration;
  // Filled only for an upload. It is declared out here because the link check and the upload, in
  // separate blocks, share it.
  std::optional<store::ObjectCache> cache;
  // These refusals come before the review, so nobody is asked to approve edits that could not be
  // sent, and before the first blob goes out.
  if (upload) {
    if (Err e = refuseSpecialFiles(env, answer->scan.SpecialFiles)) return e;
    if (Err e = checkEditPaths(answer->edits)) return e;
    auto opened = store::objectCache(env.runner);
    if (!opened) return opened.error();
    cache.emplace(std::move(*opened));
    if (Err e = checkEditLinks(answer->edits, answer->files, *cache)) return e;
  }
  // An error from the review ends the call with nothing uploaded. The review also runs when no
  // upload was asked for.
  if (review) {
    if (Err e = review(*answer)) return e;
  }
  if (!upload) return answer;
  // Checked this late on purpose of order: a bad path or a refused review is reported even when
  // there is no connection.
  if (conn == nullptr || !conn->IsOpen()) return MakeError("connection is required for blob upload");
  store::BlobServiceClient blob(*conn);
  v1::SliceRef ref;
  ref.set_account(env.ws.Account);
  ref.set_slice(env.ws.Slice);
  // Pointers into the answer's own edits, so what the upload sets on them is in the returned
  // result. The list of edits must not grow or shrink while they are in use.
  std::vector<v1::FileEdit*> ptrs;
  for (auto& e : answer->edits) ptrs.push_back(&e);
  if (Err e = store::attachBlobIDsFromFilesWithStats(ctx.WithToken(env.user.Token), blob, &ref, &*cache, ptrs,
                                                     &answer->files, uploadWorkers, stats.upload)) {
    return e;
  }
  return answer;
}

Result<workspaceEdits> snapshotEditsAgainstBaseWithStats(const snapshotEnv& env, const Context& ctx,
                                                         const rpc::Conn* conn, const std::string& baseCommit,
                                                         const FileMap& baseFiles, bool upload, int hashWorkers,
                                                         int uploadWorkers, const editsReview& review,
                                                         snapshotStats& stats) {
  // Callers read the files of the edits only (uploads, reviews, lists).
  auto source = editSourceFor(env.runner, env.ws, false);
  if (!source) return source.error();
  sourceReview inner;
  // The wrapper stays empty when there is no review, because the callee tests it before calling.
  // Capturing by reference holds, since it is used only during the call below.
  if (review) inner = [&](const workspaceEdits& a) { return review(a.edits); };
  return snapshotEditsFromSourceWithStats(env, ctx, conn, **source, baseCommit, baseFiles, upload, hashWorkers,
                                          uploadWorkers, inner, stats);
}

Result<workspaceEdits> snapshotEditsAgainstBase(const snapshotEnv& env, const Context& ctx, const rpc::Conn* conn,
                                                const std::string& baseCommit, const FileMap& baseFiles, bool upload) {
  snapshotStats stats;
  // Zero for both worker counts leaves the pool sizes to the defaults, and the figures gathered in
  // stats are dropped.
  return snapshotEditsAgainstBaseWithStats(env, ctx, conn, baseCommit, baseFiles, upload, 0, 0, nullptr, stats);
}

Result<workspaceEdits> snapshotEditsReviewed(const snapshotEnv& env, const Context& ctx, const rpc::Conn* conn,
                                             const std::string& baseCommit, const FileMap& baseFiles,
                                             const editsReview& review) {
  snapshotStats stats;
  // Always uploads, so the review is the last point at which a caller can stop the edits from
  // being sent.
  return snapshotEditsAgainstBaseWithStats(env, ctx, conn, baseCommit, baseFiles, true, 0, 0, review, stats);
}

Result<workspaceEdits> snapshotEditsWithStats(const snapshotEnv& env, const Context& ctx, const rpc::Conn* conn,
                                              bool upload, int hashWorkers, int uploadWorkers, snapshotStats& stats) {
  // A lazy workspace answers against its layer's own base.
  auto lazy = lazyLayerEditSourceFor(env.runner, env.ws);
  if (!lazy) return lazy.error();
  // A null source means the workspace is not lazy. For a lazy one the commit and the files are
  // passed empty, and the base snapshot is not read at all.
  if (*lazy) {
    return snapshotEditsFromSourceWithStats(env, ctx, conn, **lazy, "", FileMap{}, upload, hashWorkers, uploadWorkers,
                                            nullptr, stats);
  }
  auto base = readBaseSnapshot(env.runner);
  if (!base) return base.error();
  return snapshotEditsAgainstBaseWithStats(env, ctx, conn, base->CommitID, base->Files, upload, hashWorkers,
                                           uploadWorkers, nullptr, stats);
}

Result<workspaceEdits> snapshotEdits(const snapshotEnv& env, const Context& ctx, const rpc::Conn* conn, bool upload) {
  snapshotStats stats;
  return snapshotEditsWithStats(env, ctx, conn, upload, 0, 0, stats);
}

// ---- Arithmetic.

const v1::Patchset* currentPatchset(const v1::Changeset* cs) {
  // Null means there is nothing to apply, and callers treat it that way. Otherwise the pointer
  // leads into cs and is good only while cs lives unchanged.
  if (cs == nullptr || cs->patchsets().empty()) return nullptr;
  for (const auto& p : cs->patchsets()) {
    if (p.id() == cs->current_patchset_id()) return &p;
  }
  // When the current id matches none of the patchsets, the last one listed counts: of three, the
  // one at index 2.
  return &cs->patchsets(cs->patchsets_size() - 1);
}

// Lists the changesets from the bottom of the tree up to the one asked for, the order in which
// their edits have to be replayed. No stack or a blank id gives an empty list and no error.
Result<std::vector<v1::Changeset>> resolveStackPathChangesets(const snapshotEnv& env, const Context& ctx,
                                                              const rpc::Conn* conn, const std::string& baseCommit,
                                                              v1::ChangesetStack* stack,
                                                              const std::string& changesetID) {
  std::string id = TrimSpace(changesetID);
  if (stack == nullptr || id.empty()) return std::vector<v1::Changeset>();
  // Edits of a stack built on another commit would be replayed over the wrong files. The two are
  // compared only when both are known.
  if (!baseCommit.empty() && !stack->base_commit_id().empty() && baseCommit != stack->base_commit_id()) {
    return Err(UserError("workspace_base_mismatch", "workspace base does not match the active dependency tree base",
                         "Run tw sync before editing these dependencies, or initialize a fresh workspace."));
  }
  // Of two entries with one id, the later one counts.
  std::unordered_map<std::string, v1::ChangesetStackEntry*> byID;
  for (auto& e : *stack->mutable_entries()) {
    if (!e.changeset_id().empty()) byID[e.changeset_id()] = &e;
  }
  auto it = byID.find(id);
  if (it == byID.end()) {
    return Err(UserError("stack_entry_not_found", "changeset not found", "Run tw deps to inspect available changesets."));
  }
  std::vector<v1::ChangesetStackEntry*> path;
  std::set<std::string> seen;
  for (v1::ChangesetStackEntry* e = it->second; e != nullptr;) {
    // Without this test, parent links that form a loop would keep the climb going for ever: with A
    // under B and B under A, the second visit to A stops it.
    if (!seen.insert(e->changeset_id()).second) return treeLoop(e->changeset_id());
    path.push_back(e);
    if (e->parent_changeset_id().empty()) break;
    auto parent = byID.find(e->parent_changeset_id());
    // A parent that is not listed in the stack ends the climb, and the entry below it becomes the
    // bottom of the path.
    e = parent == byID.end() ? nullptr : parent->second;
  }
  // The climb went from child to parent. For C on B on A it gathered C, B, A, and the replay needs
  // A, B, C.
  std::reverse(path.begin(), path.end());
  std::vector<v1::Changeset> out;
  for (auto* e : path) {
    // A fetched changeset is stored in the caller's stack, so a later call with the same stack
    // does not fetch it again.
    if (!e->has_changeset()) {
      auto cs = fetchChangeset(env, ctx, conn, e->changeset_id());
      if (!cs) return cs.error();
      *e->mutable_changeset() = std::move(*cs);
    }
    out.push_back(e->changeset());
  }
  return out;
}

Result<FileEdits> resolveStackAncestorEdits(const snapshotEnv& env, const Context& ctx, const rpc::Conn* conn,
                                            const std::string& baseCommit, v1::ChangesetStack* stack,
                                            const std::string& changesetID) {
  auto path = resolveStackPathChangesets(env, ctx, conn, baseCommit, stack, changesetID);
  if (!path) return path.error();
  FileEdits out;
  for (const auto& cs : *path) {
    // Edits are joined in path order without being merged, so one file can appear several times
    // and the later edit counts when they are replayed. A changeset without patchsets adds
    // nothing.
    if (const v1::Patchset* p = currentPatchset(&cs)) out.insert(out.end(), p->file_edits().begin(), p->file_edits().end());
  }
  return out;
}

Result<std::pair<std::string, FileMap>> stackSnapshotThroughChangesetFromBase(
    const snapshotEnv& env, const Context& ctx, const rpc::Conn* conn, v1::ChangesetStack* stack,
    const std::string& changesetID, const std::string& startCommit, const FileMap& startFiles) {
  if (stack == nullptr || TrimSpace(changesetID).empty()) return std::make_pair(startCommit, startFiles);
  // The explicit copy is a temporary, which selects the overload below that takes its files by
  // move. Passing startFiles itself would call this same function again without end.
  return stackSnapshotThroughChangesetFromBase(env, ctx, conn, stack, changesetID, startCommit, FileMap(startFiles));
}

Result<std::pair<std::string, FileMap>> stackSnapshotThroughChangesetFromBase(
    const snapshotEnv& env, const Context& ctx, const rpc::Conn* conn, v1::ChangesetStack* stack,
    const std::string& changesetID, const std::string& startCommit, FileMap&& startFiles) {
  // The caller's map is taken over even when a later step fails, so it must not be used after the
  // call. The commit is returned unchanged, since the stack's edits lie on top of it.
  FileMap files = std::move(startFiles);
  if (stack == nullptr || TrimSpace(changesetID).empty()) return std::make_pair(startCommit, std::move(files));
  auto path = resolveStackPathChangesets(env, ctx, conn, startCommit, stack, changesetID);
  if (!path) return path.error();
  for (const auto& cs : *path) {
    if (Err e = applyCurrentPatchsetToSnapshot(files, &cs, env.ws)) return e;
  }
  return std::make_pair(startCommit, std::move(files));
}

Result<treeSnapshot> stackTreeSnapshot(const snapshotEnv& env, const Context& ctx, const rpc::Conn* conn,
                                       v1::ChangesetStack* stack, const std::string& changesetID,
                                       const BaseSnapshotIndex& base) {
  // Starts with no changes over the base, so only paths touched by the stack are recorded and the
  // full file list is not copied into a map.
  treeSnapshot files(base);
  if (stack == nullptr || TrimSpace(changesetID).empty()) return files;
  auto path = resolveStackPathChangesets(env, ctx, conn, std::string(base.CommitID()), stack, changesetID);
  if (!path) return path.error();
  for (const auto& cs : *path) {
    if (Err e = applyCurrentPatchsetToSnapshot(files, &cs, env.ws)) return e;
  }
  return files;
}

Result<std::pair<std::string, FileMap>> stackBaseSnapshotThroughChangeset(const snapshotEnv& env, const Context& ctx,
                                                                          const rpc::Conn* conn,
                                                                          v1::ChangesetStack* stack,
                                                                          const std::string& changesetID) {
  // Read before the stack is looked at, so a base that cannot be read is an error even when there
  // is no stack to apply.
  auto base = readBaseSnapshot(env.runner);
  if (!base) return base.error();
  // The snapshot as read carries the edits itself: at 100,000 files a copy
  // costs as much as the reading.
  if (stack == nullptr || TrimSpace(changesetID).empty()) return std::make_pair(base->CommitID, std::move(base->Files));
  auto path = resolveStackPathChangesets(env, ctx, conn, base->CommitID, stack, changesetID);
  if (!path) return path.error();
  for (const auto& cs : *path) {
    if (Err e = applyCurrentPatchsetToSnapshot(base->Files, &cs, env.ws)) return e;
  }
  return std::make_pair(base->CommitID, std::move(base->Files));
}

Err applyFileEditsToSnapshot(FileMap& files, const FileEdits& edits, const Config& ws) {
  return applyEdits(mapFiles{files}, edits, ws);
}

Err applyFileEditsToSnapshot(treeSnapshot& files, const FileEdits& edits, const Config& ws) {
  return applyEdits(treeFiles{files}, edits, ws);
}

Err applyCurrentPatchsetToSnapshot(FileMap& files, const v1::Changeset* cs, const Config& ws) {
  const v1::Patchset* p = currentPatchset(cs);
  // A changeset without patchsets changes no files, so the snapshot stays as it is and this counts
  // as success.
  if (p == nullptr) return {};
  return applyEdits(mapFiles{files}, p->file_edits(), ws);
}

Err applyCurrentPatchsetToSnapshot(treeSnapshot& files, const v1::Changeset* cs, const Config& ws) {
  const v1::Patchset* p = currentPatchset(cs);
  if (p == nullptr) return {};
  return applyEdits(treeFiles{files}, p->file_edits(), ws);
}

void deleteSnapshotPath(FileMap& files, const std::string& path) { deletePath(mapFiles{files}, path); }

Err renameSnapshotPath(FileMap& files, const std::string& from, const std::string& to, const Config& ws) {
  return renamePath(mapFiles{files}, from, to, ws);
}

Err copySnapshotPath(FileMap& files, const std::string& from, const std::string& to, const Config& ws) {
  return copyPath(mapFiles{files}, from, to, ws);
}

// Lists paths that were changed, removed or added, by comparing in both directions. Removed files
// turn up in the first loop, added ones in the second.
std::vector<std::string> changedPathsFromSnapshot(const FileMap& base, const WorkingFiles& working) {
  std::vector<std::string> out;
  for (const auto& [path, b] : base) {
    auto it = working.find(path);
    // The same rule as status: a link held as a plain file of its target
    // is no edit.
    if (it == working.end() || it->second.ContentHash != b.ContentHash || !workingModeAgrees(b.Mode, it->second.Mode)) {
      out.push_back(path);
    }
  }
  for (const auto& [path, w] : working) {
    // Paths held by both sides were settled above, so only those absent from the base are added.
    // No path can appear twice, and the sort needs no removal of repeats after it.
    if (!base.count(path)) out.push_back(path);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Compares what two lists of edits lead to, not the edits themselves, and returns the paths where
// the outcomes differ, sorted and single. A rename therefore equals a delete plus an add with the
// same result.
std::vector<std::string> uncapturedPaths(const FileEdits& workspaceEdits, const WorkingFiles& working,
                                         const FileEdits& changesetEdits) {
  // What an edit leaves at a path: absent, or a content and mode (an empty
  // content: a move whose bytes the edit does not name, taken as equal).
  struct result {
    bool present = false;
    std::string hash;
    uint32_t mode = 0;
  };
  auto results = [](const FileEdits& edits) {
    std::map<std::string, result> out;
    for (const auto& e : edits) {
      if (e.op() == "mkdir" || e.path().empty()) continue;
      if (e.op() == "delete") {
        // Later edits overwrite earlier ones at the same path, so only the final state counts: an
        // add followed by a delete ends as absent.
        out[e.path()] = result{};
        continue;
      }
      // A move touches two paths. Renaming a to b records a as absent and b as present; leaving
      // out a would hide a changeset that still keeps the old file.
      if (e.op() == "rename" && !e.old_path().empty()) out[e.old_path()] = result{};
      out[e.path()] = result{true, e.content_hash(), normalMode(e.mode())};
    }
    return out;
  };
  std::map<std::string, result> mine = results(workspaceEdits);
  for (auto& [path, r] : mine) {
    // What the workspace holds replaces what the edit says, which also fills in the content of a
    // move that names none. Deleted paths are left alone, even if a working file stands there.
    if (auto w = working.find(path); r.present && w != working.end()) {
      r.hash = w->second.ContentHash;
      r.mode = normalMode(w->second.Mode);
    }
  }
  const std::map<std::string, result> held = results(changesetEdits);
  std::set<std::string> out;
  for (const auto& [path, r] : mine) {
    auto h = held.find(path);
    // The changeset does not touch the path, or one side keeps the file while the other removes
    // it.
    if (h == held.end() || h->second.present != r.present) {
      out.insert(path);
    } else if (r.present && !h->second.hash.empty() && !r.hash.empty() &&
               (h->second.hash != r.hash || h->second.mode != r.mode)) {
      out.insert(path);
    }
  }
  // What the changeset changes and the workspace holds as the base had it.
  for (const auto& [path, r] : held) {
    // For example, the changeset edits a file and the workspace has since put it back: there is no
    // workspace edit for it, yet the two differ.
    if (!mine.count(path)) out.insert(path);
  }
  return {out.begin(), out.end()};
}

// The set makes each path appear once, in sorted order, however many edits touch it.
std::vector<std::string> changedPathsFromEdits(const FileEdits& edits) {
  std::set<std::string> paths;
  for (const auto& e : edits) {
    if (!e.path().empty()) paths.insert(e.path());
    // The source of a rename disappears and so counts as changed. The source of a copy stays as it
    // was and is left out.
    if (e.op() == "rename" && !e.old_path().empty()) paths.insert(e.old_path());
  }
  return {paths.begin(), paths.end()};
}

}  // namespace tw::workspace
