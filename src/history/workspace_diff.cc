// The workspace form of tw diff: the local edits against the workspace's
// base, both sides read here (base contents from the object cache, else the
// server; working files from disk).
#include "base/coded_error.h"
#include "base/strings.h"
#include "cli/change_list.h"
#include "cli/colour.h"
#include "cli/workspace_access.h"
#include "diffutil/line_diff.h"
#include "history/history.h"
#include "store/blob_stream.h"
#include "store/cache_cmd.h"
#include "store/remote_read.h"
#include "workspace/edit_source.h"
#include "workspace/snapshot.h"
#include "workspace/status.h"

namespace tw::history {

// Diffs the workspace's local edits against its base commit. runWorkspaceDiff loads the edits,
// settles the base commit and picks one output form; workspaceDiffText turns the changed paths
// into diff text, and workspaceBaseDiffFile supplies the base side of one path. The changed paths
// and the base and working maps all come from the same load, so they belong together. Missing base
// contents are prefetched into the object cache before the loop over the paths, which then reads
// each base side cache first. The JSON and plain text forms share the text builder; the name-only
// and stat forms do not call it.
Result<diffutil::File> workspaceBaseDiffFile(const Context& ctx, const store::RepositoryServiceClient* repo,
                                             const store::BlobServiceClient* blob, const v1::SliceRef* ref,
                                             const store::ObjectCache* cache, const workspace::FileMap& baseFiles,
                                             const std::string& baseCommit, const std::string& path) {
  auto it = baseFiles.find(path);
  // An empty hash covers both a path the base lacks and an entry with no hash recorded. Either way
  // the cache and the blob stream are skipped, and the fetch by commit and path at the end decides
  // whether the file exists.
  std::string hash = it == baseFiles.end() ? std::string() : it->second.ContentHash;
  int64_t size = it == baseFiles.end() ? 0 : it->second.Size;
  if (!hash.empty()) {
    // From the cache a binary file is read only in its first bytes.
    if (cache) {
      auto cached = workspace::readCachedDiffSide(*cache, hash, path);
      if (cached) return cached;
      // Only a cache miss falls through to the server; another cache error ends the read.
      if (!IsNotExist(cached.error())) return cached.error();
    }
    if (blob && ref) {
      auto data = store::readBlobStreamBytes(ctx, *blob, ref, hash, 0, 0);
      if (data) {
        // The bytes are moved into the cache call, so what is shown is what it hands back, not
        // `data`. If it fails, the read fails too, although the bytes had arrived.
        auto kept = store::putVerifiedCachedBytes(cache, path, hash, std::move(*data));
        if (!kept) return kept.error();
        return diffutil::File{path, true, std::move(*kept)};
      }
      StatusCode code = StatusCodeOf(data.error());
      // NotFound and Unimplemented leave the fetch by commit and path still to try. Another
      // status, such as Unavailable, is returned at once.
      if (code != StatusCode::NotFound && code != StatusCode::Unimplemented) return data.error();
    }
  }
  auto fetched = store::fetchSingleRemoteTarget(ctx, repo, blob, ref, cache, baseCommit, path, hash, size);
  if (!fetched) return fetched.error();
  // A fetch that succeeds with Fetched unset means the base has no such file. That gives the side
  // with Exists false below, so an added file is compared with nothing instead of failing.
  if (fetched->Fetched) return diffutil::File{path, true, std::move(fetched->Data)};
  return diffutil::File{path, false, {}};
}

Result<std::string> workspaceDiffText(const cli::Runner& r, const Context& ctx, const rpc::Conn& conn,
                                      const cli::LocalState& st, const workspace::FileMap& baseFiles,
                                      const std::string& baseCommit, const workspace::WorkingFiles& files,
                                      const std::vector<std::string>& paths, int contextLines) {
  // With no changed paths the cache is not opened and no clients are made.
  if (paths.empty()) return std::string();
  auto cache = store::objectCache(r);
  if (!cache) return cache.error();
  Context callCtx = ctx.WithToken(st.config.Token);
  v1::SliceRef ref;
  ref.set_account(st.workspace.Account);
  ref.set_slice(st.workspace.Slice);
  store::RepositoryServiceClient repo(conn);
  store::BlobServiceClient blob(conn);
  std::vector<store::remoteReadTarget> targets;
  for (const auto& p : paths) {
    auto it = baseFiles.find(p);
    // Left out are added files, entries without a hash and contents already cached. Of three
    // changed paths, one new, one cached and one not cached, a single target is left to prefetch.
    if (it == baseFiles.end() || it->second.ContentHash.empty() || cache->Exists(it->second.ContentHash)) continue;
    targets.push_back({p, it->second.ContentHash, it->second.Size});
  }
  if (!targets.empty()) {
    auto got = store::prefetchRemoteFilesToCache(callCtx, &repo, &blob, &ref, &*cache, baseCommit, targets);
    // A failed prefetch fails the whole diff; the reads one path at a time below are not tried in
    // its place.
    if (!got) return got.error();
  }
  // Files' and links' modes, so that a flipped execute bit shows.
  auto shown = [](uint32_t mode) -> uint32_t {
    // A mode of 0 counts as a plain 0644 file, so an entry with no mode recorded shows no mode
    // change against 0100644.
    uint32_t m = mode == 0 ? 0100644 : mode;
    // Links drop their permission bits: 0120777 and 0120000 both give 0120000.
    if ((m & 0170000) == 0120000) return 0120000;
    // Regular files keep all their bits, so 0100644 and 0100755 stay different. Other types give
    // 0: 0040755 masks to 0040000.
    return (m & 0170000) == 0100000 ? m : 0;
  };
  std::string out;
  for (const auto& p : paths) {
    auto a = workspaceBaseDiffFile(callCtx, &repo, &blob, &ref, &*cache, baseFiles, baseCommit, p);
    if (!a) return a.error();
    if (auto it = baseFiles.find(p); it != baseFiles.end() && a->Exists) a->Mode = shown(it->second.Mode);
    // A path with no working file keeps this absent side, and so shows as deleted.
    diffutil::File b{p, false, {}};
    if (auto w = files.find(p); w != files.end()) {
      auto side = workspace::readWorkingDiffSide(&*cache, w->second, p);
      if (!side) return side.error();
      b = std::move(*side);
      // What the workspace holds, as create records it: a base link held as
      // a plain file and edited is a plain file now.
      b.Mode = shown(w->second.Mode);
    }
    // A negative count selects the unified form, which is how the JSON branch asks for it with -1;
    // 0 still takes the compact form.
    out += contextLines >= 0 ? diffutil::CompactFileDiff(*a, b, contextLines) : diffutil::UnifiedFileDiff(*a, b);
  }
  return out;
}

Err runWorkspaceDiff(const cli::Runner& r, const Context& ctx, const cli::Options& opts, bool nameOnly, bool stat,
                     cli::DiffContext context) {
  auto st = cli::loadLocalState(r);
  if (!st) return st.error();
  auto conn = r.dialServerLazy(ctx, st->config.ServerAddr);
  if (!conn) return conn.error();
  // Only the changed files are read below: the scan keeps none of the
  // others (keeping every file cost a clean workspace of 10,000 files 43 ms).
  auto loaded = workspace::loadWorkspaceEditsMode(r, ctx, &*conn, false, *st, false);
  if (!loaded) return loaded.error();
  // The order is the rule here: the commit in the local state wins, then the one found by the
  // load, then the one in the workspace record.
  std::string base = cli::firstNonEmpty({st->state.BaseCommitID, loaded->baseCommit, st->workspace.BaseCommitID});
  if (base.empty()) {
    return Error("invalid_workspace_state", "workspace has no base commit", "Run tw init <slice|account:slice> again.");
  }
  std::vector<std::string> paths = workspace::changedPathsFromEdits(loaded->edits);
  if (opts.JSONOutput()) {
    auto text = workspaceDiffText(r, ctx, *conn, *st, loaded->baseFiles, base, loaded->files, paths, -1);
    if (!text) return text.error();
    JSONObject o;
    o.Add("workspace", st->workspace.Account + ":" + st->workspace.Slice);
    o.Add("base_commit_id", base);
    o.Add("changed_path_count", paths.size());
    o.Add("changed_paths", paths);
    addDiffJSON(o, *text, true);
    return cli::WriteJSONOutput(r.out(), opts, std::move(o).Build());
  }
  // JSON has already returned above, so quiet silences only the text forms. The load and the base
  // check have run by now, and their errors are still reported.
  if (opts.Quiet) return {};
  bool colour = r.colorEnabled(opts);
  if (nameOnly) {
    cli::printPathListColor(r.out(), paths, colour);
    return {};
  }
  if (stat) {
    auto cache = store::objectCache(r);
    // A cache that cannot be opened is no error here: the summary gets a null pointer instead,
    // whereas workspaceDiffText returns the error.
    auto changes = workspace::summarizeWorkspaceChanges(loaded->edits, loaded->baseFiles, loaded->files,
                                                        cache ? &*cache : nullptr);
    r.out() << cli::changeHeadline(changes) << "\n";
    cli::printChangeSummary(r.out(), changes, "  ", colour);
    return {};
  }
  auto text = workspaceDiffText(r, ctx, *conn, *st, loaded->baseFiles, base, loaded->files, paths, context.Lines());
  if (!text) return text.error();
  // Colour is added last, so the colour codes do not pass through fileTextOut.
  r.out() << cli::ColorUnifiedDiff(fileTextOut(r, *text), colour);
  return {};
}

}  // namespace tw::history
