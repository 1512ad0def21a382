// Hydration: the hydrator's fill steps, materialize, batches and large
// files, and the entry points.
#include "workspace/hydrate.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "base/coded_error.h"
#include "base/ids.h"
#include "base/kernel_copy.h"
#include "base/repo_path.h"
#include "base/shell_word.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "cli/workspace_access.h"
#include "proto/core/v1/repository.pb.h"
#include "store/blob_stream.h"
#include "store/checkout.h"
#include "store/content_hash.h"
#include "store/list_directory.h"
#include "store/path_modes.h"
#include "store/transfer_manager.h"
#include "workspace/operation.h"
#include "workspace/paths.h"
#include "workspace/replace_guard.h"
#include "workspace/scan.h"
#include "workspace/sync_apply.h"
#include "workspace/write_refusal.h"

namespace tw::workspace {
namespace {

// Brings files of the workspace's slice from a commit onto disk and records them in the base
// snapshot. A fill step lists paths, makes their folders at once and queues their files in
// `pending`. guardWrites then compares the queue with the disk, materialize writes it from the
// object cache or the server, and writeHeld adds the files the workspace's changesets change.
// hydrateWithRoot runs these in that order and writes the snapshot last, so a failed step ends
// before a new one is saved. Tasks that write at once share `stats`, `base` and `result` under
// `mu`.
constexpr int kListPageSize = 10000;
// Files above 4 MiB are streamed one by one instead of being read whole into memory. A file of
// exactly 4 MiB still goes the small way, and fills a batch of kBatchBytes by itself.
constexpr int64_t kLargeFile = 4 << 20;
constexpr size_t kBatchContents = 256;
constexpr int64_t kBatchBytes = 4 << 20;
// Batches fetched at once; each runs with a single transfer worker, so this bounds the parallel
// fetching.
constexpr int kBatchTasks = 4;
constexpr uint32_t kDefaultMode = 0100644;

// A listing may leave the mode at 0, which is taken as a plain 0100644 file.
uint32_t modeOf(const v1::TreeEntry& e) { return e.mode() == 0 ? kDefaultMode : e.mode(); }

Err hashMismatch(const std::string& path, const std::string& got, const std::string& want) {
  return Err(store::HashMismatchError(
      "hydrated content hash mismatch for " + path + ": got " + got + ", want " + want, got, want));
}

// Passes a stream through and writes every byte it yields into a new
// file, blocks of zeros as holes; the file gets its length at the end.
class teeReader : public store::Reader {
 public:
  teeReader(store::Reader& in, int fd, std::string path) : in_(in), out_(fd, std::move(path)) {}
  // Lets one pass over the stream feed two places: the caller gets the bytes it asked for while
  // the same bytes go to the file. A failed write is handed back as a read error, so the consumer
  // does not go on to store the content as complete.
  store::ReadResult Read(char* buf, size_t len) override {
    store::ReadResult r = in_.Read(buf, len);
    if (r.n > 0) {
      if (Err e = out_.Write(std::string_view(buf, r.n))) return {r.n, false, e};
    }
    // The length is set only at a clean end of the stream; trailing zeros left as a hole would
    // otherwise be missing from the file's size.
    if (r.eof && !r.err) {
      if (Err e = out_.Finish()) return {r.n, false, e};
    }
    return r;
  }

 private:
  store::Reader& in_;
  SparseWriter out_;
};

// Up to five paths, then how many more.
std::string somePaths(const std::vector<std::string>& paths) {
  // Seven paths come out as the first five, then "and 2 more".
  std::string out;
  for (size_t i = 0; i < paths.size() && i < 5; i++) out += (i ? ", " : "") + TerminalSafeLine(paths[i]);
  if (paths.size() > 5) out += fmt::format(" and {} more", paths.size() - 5);
  return out;
}

// Each argument brings its own leading space, so the result can be appended straight to a command,
// and an empty list adds nothing.
std::string quotedArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += " " + TerminalSafeLine(a);
  return out;
}

// Both messages repeat the user's own inputs in the suggested command, so that a forced run covers
// the same paths as the refused one.
Err hydrateWouldOverwrite(const std::vector<std::string>& changed, const hydrateOverwrite& o) {
  if (o.rebuilding) {
    // Without a base snapshot no edit can be told from the base, and tw
    // create or tw modify cannot run until it is rebuilt: --force is the way.
    return UserError("hydrate_overwrites_edits",
                     fmt::format("tw workspace hydrate would overwrite {} file(s) that differ from the base commit, "
                                 "and with the base snapshot missing tw cannot tell which you changed: {}",
                                 changed.size(), somePaths(changed)),
                     "Run tw workspace hydrate --force" + quotedArgs(o.inputs) +
                         " to rebuild it (a copy of each of those files goes to .tw/sync-backup first; put back "
                         "what you want to keep from there).");
  }
  return UserError("hydrate_overwrites_edits",
                   fmt::format("tw workspace hydrate would overwrite {} file(s) changed since {}: {}", changed.size(),
                               o.onChangeset ? "the workspace's changesets" : "the base", somePaths(changed)),
                   std::string(o.onChangeset ? "Run tw modify to keep the changes in the workspace's changeset first"
                                             : "Run tw create to keep the changes in a changeset first") +
                       ", or tw workspace hydrate --force" + quotedArgs(o.inputs) +
                       " to overwrite them (a copy of each goes to .tw/sync-backup first).");
}

// Kept apart from hydrateWouldOverwrite because a pipe, socket or device has no content to back
// up, and the message has to say so.
Err hydrateWouldReplace(const std::vector<std::string>& special, const hydrateOverwrite& o) {
  return UserError("hydrate_overwrites_edits",
                   fmt::format("tw workspace hydrate would replace {} pipe(s), socket(s) or device(s) standing where "
                               "files of the slice go: {}",
                               special.size(), somePaths(special)),
                   "Move them out of the workspace, or run tw workspace hydrate --force" + quotedArgs(o.inputs) +
                       " to replace them (no copy of them can be kept).");
}

// Without a base snapshot, the one written by this hydration is all the base
// tw will know: a hydration of part of the slice would leave every other
// file looking added. Only the whole slice rebuilds it.
Err refusePartialRebuild(const Config& ws, const std::vector<std::string>& globals) {
  std::vector<std::string> left;
  for (const auto& inc : IncludedPaths(ws)) {
    std::string p = CleanGlobalPath(inc);
    // An included path is covered when a named path is the same or lies above it. With /acme/app
    // and /acme/lib in the slice, naming only /acme/app leaves /acme/lib over and is refused, and
    // so does naming just a folder inside /acme/app.
    bool covered = std::any_of(globals.begin(), globals.end(), [&](const std::string& g) { return Contains(g, p); });
    if (!covered) left.push_back(p);
  }
  if (left.empty()) return {};
  std::string whole;
  for (const auto& inc : IncludedPaths(ws)) whole += " " + ShellWord(TerminalSafeLine(CleanGlobalPath(inc)));
  return UserError("base_snapshot_missing",
                   "the base snapshot (.tw/base_snapshot.json) is missing, and tw workspace hydrate rebuilds it only "
                   "from the whole slice; not named: " + somePaths(left),
                   "Run tw workspace hydrate" + whole + " to rebuild it from the base commit; files you changed are "
                   "named before anything is overwritten.");
}

// A path that names nothing because it lies above the slice: "acme" where
// the slice is /acme/app.
Err refuseAboveSlice(const Config& ws, const std::string& input) {
  std::string global = CleanGlobalPath(input);
  std::vector<std::string> below;
  for (const auto& inc : IncludedPaths(ws)) {
    std::string p = CleanGlobalPath(inc);
    // A path equal to an included one is not above it, and the root is left out, so it gets the
    // plain "nothing to hydrate" answer instead.
    if (global != p && global != "/" && Contains(global, p)) below.push_back(p);
  }
  if (below.empty()) return {};
  return UserError("outside_slice",
                   TerminalSafeLine(global) + " is above the workspace's slice, which holds " +
                       TerminalSafeLine(Join(below, ", ")),
                   "Name the slice's own folder or a path under it: tw workspace hydrate" + quotedArgs(below));
}

Err nothingToHydrate(const std::vector<std::string>& paths, const std::string& commit) {
  return UserError("path_not_found",
                   "nothing to hydrate at " + somePaths(paths) + ": not in the slice at the base commit " +
                       TerminalSafeLine(ShortCommitID(commit)),
                   "Check the path; if it was added since, tw sync brings it in.");
}

}  // namespace

Json hydrateResult::ToJSON() const {
  return JSONObject().Add("cache_hits", CacheHits).Add("cache_misses", CacheMisses).Add("file_count", FileCount).Build();
}

struct workspaceHydrator::target {
  std::string rel;
  std::string abs;
  uint32_t mode = 0;
};

// Takes over the base snapshot and the open root handle. `created` may be null, in which case
// noteFile and noteDirs record nothing.
workspaceHydrator::workspaceHydrator(const cli::Runner& r, std::string rootIn,
                                     const store::RepositoryServiceClient& repoIn,
                                     const store::BlobServiceClient& blobIn, const store::ObjectCache& cacheIn,
                                     const Config& wsIn, std::string commit, BaseSnapshot baseIn, ConfinedRoot handle,
                                     hydrateCreated* created)
    : runner(r),
      root(std::move(rootIn)),
      repo(repoIn),
      blob(blobIn),
      cache(cacheIn),
      ws(wsIn),
      commitID(std::move(commit)),
      base(std::move(baseIn)),
      handle_(std::move(handle)),
      created_(created) {}

workspaceHydrator::~workspaceHydrator() = default;

// A listed path must be exactly the global path it names: a server that
// lists "/a/../b", "/a//b" or a NUL byte is refused, not interpreted. A
// backslash is a name character (c\d is one file).
Err workspaceHydrator::checkListedPath(const v1::TreeEntry& e) const {
  const std::string& p = e.path();
  bool odd = p.find('\0') != std::string::npos;
  // Comparing the path with its cleaned form refuses any spelling that cleaning would change, so
  // two spellings can never reach the same file. The NUL byte is looked for separately.
  if (p.empty() || p[0] != '/' || CleanGlobalPath(p) != p || odd) {
    return Errorf("the server listed an invalid path {}", GoQuote(p));
  }
  return checkServerPath(ws, p);
}

// Called before the write starts, so a path whose write then fails is on the list as well. The
// lock is needed because materialize and the batch tasks write files at once.
void workspaceHydrator::noteFile(const std::string& rel) {
  if (!created_) return;
  std::lock_guard<std::mutex> lock(created_->mu);
  created_->files.push_back(rel);
}

// Queues what the commit has at a path and makes its folders; false means the commit has nothing
// there, which the caller turns into its own message. File contents are not touched here, so
// guardWrites can still refuse.
Result<bool> workspaceHydrator::hydratePath(const Context& ctx, const std::string& globalPath) {
  v1::ListDirectoryRequest req;
  req.set_commit_id(commitID);
  req.set_path(globalPath);
  req.set_page_size(kListPageSize);
  req.set_recursive(true);
  auto listed = store::listDirectoryPages(ctx, repo, &req);
  if (!listed) {
    if (StatusCodeOf(listed.error()) == StatusCode::NotFound) return false;
    return listed.error();
  }
  // A listing of one level would pass for the whole tree and leave deeper files out without a
  // word, so it is an error.
  if (!listed->allRecursive) {
    return Errorf("the server listed {} one level only; upgrade the server", globalPath);
  }
  const auto& entries = listed->entries;
  // A file asked for by name is listed as itself. It must not reach makeDirectory below, which
  // would put a folder where the file belongs.
  if (entries.size() == 1 && entries[0].path() == globalPath &&
      entries[0].kind() != v1::ENTRY_KIND_DIRECTORY) {
    // The path names one entry: a file or a link is written.
    if (entries[0].kind() == v1::ENTRY_KIND_FILE || entries[0].kind() == v1::ENTRY_KIND_SYMLINK) {
      if (Err e = addListed(entries)) return e;
      return true;
    }
    // An entry that is neither file, link nor folder has its path checked but writes nothing, and
    // still counts as found.
    if (Err e = checkListedPath(entries[0])) return e;
    return true;
  }
  // An empty listing can mean an empty folder or a path that is no folder, so the entry itself is
  // asked for. Only a real folder goes on and is made on disk.
  if (entries.empty()) {
    v1::ResolvePathRequest rreq;
    rreq.set_commit_id(commitID);
    rreq.set_path(globalPath);
    auto resolved = repo.ResolvePath(ctx, rreq, rpc::CallOptions{});
    if (!resolved) {
      if (StatusCodeOf(resolved.error()) == StatusCode::NotFound) return false;
      return resolved.error();
    }
    if (!resolved->has_entry() || resolved->entry().kind() != v1::ENTRY_KIND_DIRECTORY) return false;
  }
  if (Err e = makeDirectory(globalPath)) return e;
  if (Err e = addListed(entries)) return e;
  return true;
}

// The other overload moves entries into the queue and empties its argument; callers that only lend
// their listing get a copy made here.
Err workspaceHydrator::addListed(const store::Listing& entries) {
  store::Listing copy = entries;
  return addListed(std::move(copy));
}

Err workspaceHydrator::addListed(store::Listing&& entries) {
  for (auto& e : entries) {
    // Checked for each entry before its path is used, since makeDirectory and the later writes
    // take their place on disk from it.
    if (Err err = checkListedPath(e)) return err;
    // Must come before the kind test below, which queues only entries of the file kind.
    if (Err err = store::linkAsFileEntry(e)) return err;
    if (e.kind() == v1::ENTRY_KIND_FILE) {
      // Refused before anything is fetched for it.
      auto rel = workspaceRelPath(ws, e.path());
      if (!rel) return rel.error();
      pending.push_back(std::move(e));
    } else if (e.kind() == v1::ENTRY_KIND_DIRECTORY) {
      if (Err err = makeDirectory(e.path())) return err;
    }
  }
  // Swapping with an empty listing gives the memory back at once, which clear() would not do.
  store::Listing().swap(entries);
  return {};
}

Err workspaceHydrator::makeDirectory(const std::string& globalPathIn) {
  std::string globalPath = TypedPath(globalPathIn);
  // The root of the global tree has no folder of its own to make in the workspace.
  if (globalPath == "/") return {};
  auto rel = workspaceRelPath(ws, globalPath);
  if (!rel) return rel.error();
  auto clean = cleanConfinedRelPath(*rel);
  if (!clean) return clean.error();
  std::vector<std::string> made;
  Err e = translateWorkspaceError(MkdirAllNoSymlinksInRoot(handle_, *clean, &made));
  // Noted before the error is returned, so folders made before a failure halfway down the path are
  // on the list too.
  noteDirs(made);
  return e;
}

// Turns a listed entry into its place in the workspace. It refuses tw's own reserved paths, so a
// commit that contains such a path cannot write over tw's state.
Result<workspaceHydrator::target> workspaceHydrator::fileTarget(const v1::TreeEntry& e) {
  auto rel = workspaceRelPath(ws, e.path());
  if (!rel) return rel.error();
  if (Err err = ensureNotReservedTwPath(*rel)) return err;
  auto clean = cleanConfinedRelPath(*rel);
  if (!clean) return clean.error();
  // The parent folders are made by the writer's one walk to the file.
  return target{*clean, handle_.Abs(*clean), modeOf(e)};
}

void workspaceHydrator::noteDirs(const std::vector<std::string>& made) {
  if (!created_ || made.empty()) return;
  std::lock_guard<std::mutex> lock(created_->mu);
  created_->dirs.insert(created_->dirs.end(), made.begin(), made.end());
}

// For content already in memory and checked by the caller. Runs in several tasks at once; the
// shared state is touched only through noteFile, noteDirs and recordFile, which take their locks.
Err workspaceHydrator::writeFile(const v1::TreeEntry& e, std::string_view bytes) {
  auto t = fileTarget(e);
  if (!t) return t.error();
  noteFile(t->rel);
  store::StringReader r(bytes);
  std::vector<std::string> made;
  ConfinedWrite w = writeConfinedAt(handle_, t->rel, t->mode, r, &made);
  noteDirs(made);
  if (w.err) return translateWorkspaceError(w.err);
  return recordFile(e, t->rel, t->mode, static_cast<int64_t>(bytes.size()), w.HasStat ? &w.Stat : nullptr);
}

// Copies from the open cache object without reading it whole into memory. The reader is given no
// hash to compare with, so materialize uses this only for contents listed in `fetched`.
Result<bool> workspaceHydrator::writeFetchedFile(const v1::TreeEntry& e) {
  auto fd = cache.Open(e.content_hash());
  // An object that cannot be opened is no error: false sends materialize on to the verified read,
  // and from there to a fetch.
  if (!fd) return false;
  auto t = fileTarget(e);
  if (!t) return t.error();
  noteFile(t->rel);
  store::FdReader r(fd->get(), cache.Root());
  std::vector<std::string> made;
  ConfinedWrite w = writeConfinedAt(handle_, t->rel, t->mode, r, &made);
  noteDirs(made);
  if (w.err) return translateWorkspaceError(w.err);
  if (Err err = recordFile(e, t->rel, t->mode, w.Bytes, w.HasStat ? &w.Stat : nullptr)) return err;
  return true;
}

Err workspaceHydrator::writeLargeFile(const Context& ctx, const v1::TreeEntry& e) {
  auto t = fileTarget(e);
  if (!t) return t.error();
  noteFile(t->rel);
  auto n = hydrateLargeFile(ctx, e, t->rel, t->mode);
  if (!n) return n.error();
  // The large writer hands back no file status, so recordFile looks at the path itself.
  return recordFile(e, t->rel, t->mode, *n, nullptr);
}

Err workspaceHydrator::recordFile(const v1::TreeEntry& e, const std::string& rel, uint32_t mode, int64_t size,
                                  const struct stat* written) {
  // The writer's own status of the file it wrote, else a look at the path.
  struct stat st;
  bool statted = written != nullptr;
  if (written) {
    st = *written;
  } else {
    // A failed look costs only the stat cache entry; the file is still entered in the base
    // snapshot and counted.
    statted = !handle_.Lstat(rel, &st);
  }
  {
    // Held for the maps and the counter together, as small files are recorded from several tasks.
    std::lock_guard<std::mutex> lock(mu);
    if (statted) {
      if (auto entry = StatCacheEntryFor(st, e.content_hash())) stats[rel] = std::move(*entry);
    }
    base.Files[e.path()] = BaseSnapshotFile{e.path(), rel, e.content_hash(), mode, size};
    result.FileCount++;
  }
  if (progress) progress->Add(1);
  return {};
}

// Writes the queue in three passes: large files one by one, then small files the cache already
// has, then the rest in fetched batches. Each pass begins only when the one before it has
// succeeded.
Err workspaceHydrator::materialize(const Context& ctx) {
  // Large files stream one after another; the rest is looked up in the cache.
  std::vector<size_t> small;
  for (size_t i = 0; i < pending.size(); i++) {
    const auto& e = pending[i];
    // The hash is both the cache key and the check on what is written, so an entry without one
    // cannot be hydrated.
    if (e.content_hash().empty()) return Errorf("file {} has no content hash", e.path());
    if (e.size() > kLargeFile) {
      if (Err err = writeLargeFile(ctx, e)) return err;
      continue;
    }
    small.push_back(i);
  }
  // Files whose content the cache holds (and that verifies) are written by a
  // few tasks at once. Which were written is kept by position, so the counts
  // and the order of the contents left to fetch come out as from one pass in
  // queue order.
  std::vector<char> written(small.size(), 0);
  // Each task sets only its own element of `written`. The elements are chars because vector<bool>
  // packs neighbours into one byte, where parallel writes would race.
  Err err = ParallelFor(ctx, small.size(), defaultHashWorkers(), [&](const Context&, size_t k) -> Err {
    const auto& e = pending[small[k]];
    // The tasks only read `fetched`; its marks change further down, after all of them have ended.
    if (fetched.count(e.content_hash())) {
      auto done = writeFetchedFile(e);
      if (!done) return done.error();
      if (*done) {
        written[k] = 1;
        return {};
      }
    }
    auto cached = store::readVerifiedCachedBytes(&cache, e.content_hash());
    // Absent, unreadable or damaged: fetched again below, and the verified
    // fetch replaces a damaged object.
    if (!cached || !*cached) return {};
    if (Err werr = writeFile(e, **cached)) return werr;
    written[k] = 1;
    return {};
  });
  if (err) return err;

  std::vector<std::string> missing;
  std::map<std::string, std::vector<const v1::TreeEntry*>> byHash;
  for (size_t k = 0; k < small.size(); k++) {
    const auto& e = pending[small[k]];
    if (written[k]) {
      // A content in `fetched` came over the network for this command, so it is a miss and not a
      // hit, counted once. If three files share it, the first adds one miss and clears the mark,
      // and the other two add nothing. A content that was in the cache before adds a hit for each
      // file.
      auto it = fetched.find(e.content_hash());
      if (it == fetched.end()) {
        result.CacheHits++;
      } else if (it->second) {
        result.CacheMisses++;
        it->second = false;
      }
      continue;
    }
    // Grouped by hash so that a content used by several files is fetched once. The pointers lead
    // into `pending`, which must stay unchanged until the batches are done.
    auto& list = byHash[e.content_hash()];
    if (list.empty()) missing.push_back(e.content_hash());
    list.push_back(&e);
  }

  std::vector<std::vector<std::string>> batches;
  int64_t open = 0;
  for (const auto& hash : missing) {
    int64_t size = byHash[hash].front()->size();
    // A batch closes at 256 contents or when the next would take it past 4 MiB. Contents of 3 MiB,
    // 1 MiB and 1 byte give two batches: the first two add up to exactly 4 MiB and stay together,
    // and the last byte opens a new one.
    if (batches.empty() || batches.back().size() >= kBatchContents || open + size > kBatchBytes) {
      batches.emplace_back();
      open = 0;
    }
    batches.back().push_back(hash);
    open += size;
  }
  if (batches.empty()) {
    store::Listing().swap(pending);
    return {};
  }
  TaskGroup group(ctx, kBatchTasks);
  for (const auto& batch : batches) {
    // The tasks hold references to `batches` and `byHash`, so neither may change or go away before
    // Wait returns.
    group.Go([this, &batch, &byHash](const Context& gctx) { return fetchBatch(gctx, batch, byHash); });
  }
  err = group.Wait();
  // Freed only after Wait, since the tasks reach the entries through the pointers in `byHash`, and
  // freed on failure too.
  store::Listing().swap(pending);
  return err;
}

Err workspaceHydrator::fetchBatch(const Context& ctx, const std::vector<std::string>& hashes,
                                  const std::map<std::string, std::vector<const v1::TreeEntry*>>& byHash) {
  store::TransferFetchRequest req;
  req.CommitID = commitID;
  // materialize has already looked for these hashes in the cache and not found them usable, so a
  // second look would be wasted.
  req.SkipExistingCheck = true;
  req.VerifyExistingHashes = false;
  req.Workers = 1;
  for (const auto& hash : hashes) {
    // Files with the same hash have the same content, so the path of the first one is enough to
    // ask for it.
    const v1::TreeEntry* first = byHash.at(hash).front();
    req.Targets.push_back(store::remoteReadTarget{first->path(), hash, first->size()});
  }
  store::TransferManager tm;
  tm.Repo = &repo;
  tm.Cache = &cache;
  store::TransferFetchResult fetchedResult;
  if (Err e = tm.FetchFilesToCache(ctx, req, fetchedResult)) return e;
  for (const auto& hash : hashes) {
    const auto& entries = byHash.at(hash);
    // Read back verified: what reaches the workspace is what the hash names.
    auto data = store::readVerifiedCachedBytes(&cache, hash);
    if (!data) return data.error();
    if (!*data) return Errorf("the server did not send the content of {} ({})", entries.front()->path(), hash);
    {
      std::lock_guard<std::mutex> lock(mu);
      // One miss for each content, while recordFile counts each file: a content at two paths adds
      // one miss and two files.
      result.CacheMisses++;
    }
    for (const v1::TreeEntry* e : entries) {
      if (Err err = writeFile(*e, **data)) return err;
    }
  }
  return {};
}

Result<int64_t> workspaceHydrator::copyCachedFileToWorkspace(const std::string& hash, const std::string& rel,
                                                             uint32_t mode) {
  auto fd = cache.Open(hash);
  if (!fd) return fd.error();
  // Given the hash so that the object is checked while it is copied. A damaged one is reported as
  // a hash mismatch, the one failure hydrateLargeFile recovers from by streaming the content
  // again.
  store::CachedObjectReader verified(fd->get(), hash);
  std::vector<std::string> made;
  ConfinedWrite w = writeConfinedAt(handle_, rel, mode, verified, &made);
  noteDirs(made);
  if (w.err) return translateWorkspaceError(w.err);
  return w.Bytes;
}

// Tries the cache first and the server's stream second, and returns the size written. Called for
// one file at a time, before the parallel passes begin, so the counters need no lock here.
Result<int64_t> workspaceHydrator::hydrateLargeFile(const Context& ctx, const v1::TreeEntry& e, const std::string& rel,
                                                    uint32_t mode) {
  const std::string& hash = e.content_hash();
  if (cache.Exists(hash)) {
    auto n = copyCachedFileToWorkspace(hash, rel, mode);
    if (n) {
      result.CacheHits++;
      return n;
    }
    // A damaged object gives way to the stream below, whose verified store
    // replaces it; other failures end the hydration.
    if (!n.error().Has<store::HashMismatchError>()) return n.error();
  }
  v1::SliceRef ref;
  ref.set_account(ws.Account);
  ref.set_slice(ws.Slice);
  auto stream = store::blobStreamReader::Open(ctx, blob, &ref, hash);
  if (!stream) return stream.error();

  // A link's content is its target, not file data, so it cannot go through the replacement file
  // below. It is stored in the cache first and made from there.
  if (IsSymlinkMode(mode)) {
    auto obj = cache.PutReader(**stream, store::Existing::Verify);
    if (!obj) return obj.error();
    if (obj->ContentHash != hash) return hashMismatch(e.path(), obj->ContentHash, hash);
    result.CacheMisses++;
    return copyCachedFileToWorkspace(hash, rel, mode);
  }

  std::string dir, leaf = rel;
  // "a/b/c.bin" gives the folder "a/b" and the leaf "c.bin"; "c.bin" alone leaves the folder
  // empty, meaning the root.
  if (auto slash = rel.rfind('/'); slash != std::string::npos) {
    dir = rel.substr(0, slash);
    leaf = rel.substr(slash + 1);
  }
  std::vector<std::string> made;
  auto dirFd = mkdirAllNoSymlinksFd(handle_, dir, &made);
  noteDirs(made);
  if (!dirFd) return translateWorkspaceError(dirFd.error());
  std::string abs = handle_.Abs(rel);
  // Written whole under a hidden name and renamed into place once its hash
  // is checked: a failed or wrong stream leaves the old file as it was.
  std::unique_ptr<fileGuard> guard = fileGuard::For(handle_, rel);
  if (guard) {
    if (Err err = guard->Begin(dirFd->get(), leaf)) return err;
  }
  auto out = ConfinedReplacement::Create(dirFd->get(), leaf, FilePerm(mode), rel, abs, std::move(guard));
  if (!out) return out.error();
  // The cache pulls the stream through the tee, so the content is downloaded once and lands in the
  // cache and in the hidden file together.
  teeReader tee(**stream, out->fd(), abs);
  auto obj = cache.PutReader(tee, store::Existing::Verify);
  if (!obj) return obj.error();
  // Returning before Commit is what keeps wrong content out of the workspace: the file's real name
  // still leads to the old content.
  if (obj->ContentHash != hash) return hashMismatch(e.path(), obj->ContentHash, hash);
  if (Err err = out->Commit(nullptr)) return err;
  noteConfinedChange();
  result.CacheMisses++;
  return obj->Size;
}

// Finds out what the hydration would destroy before any file content is written, and sorts it into
// user edits, special files and folders. Without `overwrite` it checks and plans nothing. With
// force it lets edits and special files go and reports them back through `overwrite`.
Err workspaceHydrator::guardWrites(hydrateOverwrite* overwrite) {
  if (overwrite == nullptr) return {};
  StatCache sc = ReadStatCache(root);
  std::vector<wsmeta::OperationFile> changes;
  std::vector<std::string> changed;
  std::vector<std::string> special;
  std::vector<std::string> folders;
  if (!overwrite->held.empty()) {
    store::Listing kept;
    for (auto& e : pending) {
      if (!overwrite->held.count(e.path())) {
        kept.push_back(std::move(e));
        continue;
      }
      auto t = fileTarget(e);
      if (!t) return t.error();
      // The base's version of a file the changesets change is not written to disk, but it still
      // belongs in the snapshot, which describes the base commit and not what the workspace holds.
      base.Files[e.path()] = BaseSnapshotFile{e.path(), t->rel, e.content_hash(), t->mode, e.size()};
    }
    pending = std::move(kept);
    for (const auto& [path, f] : overwrite->held) {
      // `held` covers all the changesets, while the user may have named only part of the slice;
      // paths outside the named ones are left alone.
      bool asked = std::any_of(overwrite->globals.begin(), overwrite->globals.end(),
                               [&p = path](const std::string& g) { return Contains(g, p); });
      // A file the changesets remove stays as the user left it.
      if (!asked || !f || f->ContentHash.empty()) continue;
      auto rel = workspaceRelPath(ws, path);
      if (!rel) return rel.error();
      if (Err err = ensureNotReservedTwPath(*rel)) return err;
      auto clean = cleanConfinedRelPath(*rel);
      if (!clean) return clean.error();
      auto now = workspaceDiskState(handle_, *clean, &sc);
      if (!now) return now.error();
      if (now->special) special.push_back(*clean);
      if (now->folder) folders.push_back(*clean);
      wsmeta::FileState to{f->ContentHash, f->Mode == 0 ? 0100644u : f->Mode};
      // The file already is what the changesets make it, so it is neither written nor reported.
      if (now->file && sameFileState(now->file, to)) continue;
      // Any other content counts as changed here, that of the base included, as the comparison is
      // only with the held version.
      if (now->file) changed.push_back(*clean);
      if (!now->other) changes.push_back(wsmeta::OperationFile{*clean, now->file, to});
      heldWrites_.push_back(*f);
    }
  }
  for (const auto& e : pending) {
    auto t = fileTarget(e);
    if (!t) return t.error();
    auto now = workspaceDiskState(handle_, t->rel, &sc);
    if (!now) return now.error();
    // A pipe, socket or device in the way is the user's, as an edit is: the
    // write would replace it.
    if (now->special) special.push_back(t->rel);
    // A folder in the way is the user's too, and never removed for a file.
    if (now->folder) folders.push_back(t->rel);
    if (now->other) continue;
    wsmeta::FileState to{e.content_hash(), t->mode};
    auto was = base.Files.find(e.path());
    // An edit is a file that matches neither the new content nor the recorded base. If the
    // snapshot has A and the commit has B, a file with A or B on disk is written without asking,
    // and one with C is an edit. With no snapshot entry, anything but B is an edit.
    bool edited = now->file && !sameFileState(now->file, to) &&
                  !(was != base.Files.end() &&
                    sameFileState(now->file, wsmeta::FileState{was->second.ContentHash, was->second.Mode}));
    if (edited) changed.push_back(t->rel);
    changes.push_back(wsmeta::OperationFile{t->rel, now->file, to});
  }
  // Checked first and without regard to force, so --force never removes a folder to make room for
  // a file.
  if (!folders.empty()) {
    return UntrackedInTheWay(folders, "tw workspace hydrate" + quotedArgs(overwrite->inputs), true, root);
  }
  if (!special.empty()) {
    if (!overwrite->force) return hydrateWouldReplace(special, *overwrite);
    overwrite->special = special;
  }
  if (!changed.empty()) {
    if (!overwrite->force) return hydrateWouldOverwrite(changed, *overwrite);
    // The copies are made before anything is planned or written, and a failed backup ends the
    // hydration with the edits still in place.
    auto dir = BackupUncommittedEdits(root, changed);
    if (!dir) return dir.error();
    overwrite->paths = changed;
    overwrite->backupDir = *dir;
  }
  // Hands over the state before and after of each path about to be written; a path with no file
  // yet has no state before.
  return planWorkspaceChanges(root, &cache, std::move(changes), "base " + commitID);
}

// Writes the files guardWrites picked out, with the content the changesets give them. `base` is
// left alone, so the snapshot keeps the base's version and these files go on differing from it.
// They add to the file count but not to the cache hits or misses.
Err workspaceHydrator::writeHeld(const Context& ctx) {
  for (const auto& f : heldWrites_) {
    if (Err e = writeSnapshotFile(ctx, blob, cache, root, ws, f)) return e;
    result.FileCount++;
    if (progress) progress->Add(1);
  }
  heldWrites_.clear();
  return {};
}

Result<hydrateResult> hydrateWithRoot(const cli::Runner& r, const Context& ctx, const rpc::Conn& conn,
                                      const std::string& root, const Config& ws, const std::string& commitID,
                                      const store::ObjectCache& cache, const hydrateFill& fill,
                                      hydrateCreated* created, hydrateOverwrite* overwrite) {
  auto base = ReadBaseSnapshotForRebuildAt(root);
  if (!base) return base.error();
  // No commit id means the snapshot is missing. The mark has to be set before the fill runs, as
  // hydrateWorkspacePaths reads it there to refuse a partial rebuild.
  if (base->CommitID.empty()) {
    if (overwrite != nullptr) overwrite->rebuilding = true;
    base->CommitID = commitID;
  }
  store::RepositoryServiceClient repo(conn);
  store::BlobServiceClient blob(conn);
  cli::ProgressReporter progress = cli::StartProgress(ctx, "hydrating", "files", 0);
  auto handle = ConfinedRoot::Open(root);
  if (!handle) return handle.error();
  workspaceHydrator h(r, root, repo, blob, cache, ws, commitID, std::move(*base), std::move(*handle), created);
  h.progress = &progress;
  if (Err e = fill(h)) return e;
  // Must stand between the fill, which makes the queue, and materialize, which overwrites files.
  if (Err e = h.guardWrites(overwrite)) return e;
  if (Err e = h.materialize(ctx)) return e;
  if (Err e = h.writeHeld(ctx)) return e;
  if (!h.stats.empty()) {
    // Read again and merged, so entries for files this run did not write stay, and those for
    // written files are replaced.
    StatCache sc = ReadStatCache(root);
    for (auto& [rel, entry] : h.stats) sc.Files[rel] = std::move(entry);
    WriteStatCache(root, sc.Files);
  }
  if (Err e = MakeDirAll(wsmeta::twDirOf(root), 0755)) return e;
  // Saved only when each write has succeeded, so the new snapshot does not list files that were
  // never put on disk.
  if (Err e = WriteBaseSnapshotAt(root, h.base)) return e;
  progress.Finish();
  return h.result;
}

// For a workspace that already exists: the root comes from the runner, and no list of created
// paths is kept.
Result<hydrateResult> hydrateWith(const cli::Runner& r, const Context& ctx, const rpc::Conn& conn, const Config& ws,
                                  const std::string& commitID, const store::ObjectCache& cache,
                                  const hydrateFill& fill, hydrateOverwrite* overwrite) {
  auto root = cli::workspaceRoot(r);
  if (!root) return root.error();
  return hydrateWithRoot(r, ctx, conn, *root, ws, commitID, cache, fill, nullptr, overwrite);
}

// Fills a workspace from a checkout that already brought its listing and part of its contents, so
// nothing is listed again. It empties `co.fetched` and `co.entries`, and the caller must not count
// on them afterwards.
Result<hydrateResult> hydrateListing(const cli::Runner& r, const Context& ctx, const rpc::Conn& conn,
                                     const std::string& root, const Config& ws, store::receivedCheckout& co,
                                     const store::ObjectCache& cache, hydrateCreated* created) {
  return hydrateWithRoot(
      r, ctx, conn, root, ws, co.commitID, cache,
      [&](workspaceHydrator& h) -> Err {
        // The checkout's set and listing are taken over, not copied: for a
        // large slice they are a good part of the command's memory.
        while (!co.fetched.empty()) h.fetched.emplace(std::move(co.fetched.extract(co.fetched.begin()).value()), true);
        for (const auto& inc : IncludedPaths(ws)) {
          std::string prefix = inc;
          if (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
          // The closing slash keeps /acme/app from matching /acme/apple. An included path that is
          // a single file has nothing under it, so no folder is made in its place.
          prefix += "/";
          bool any = std::any_of(co.entries.begin(), co.entries.end(),
                                 [&](const v1::TreeEntry& e) { return HasPrefix(e.path(), prefix); });
          if (any) {
            if (Err e = h.makeDirectory(inc)) return e;
          }
        }
        return h.addListed(std::move(co.entries));
      },
      created);
}

// Turns the user's inputs into global paths, queues each one, and gathers the paths the commit
// does not have into a single error. As the fill fails before materialize, one unknown path stops
// the command before any file is written.
Result<hydrateResult> hydrateWorkspacePaths(const cli::Runner& r, const Context& ctx, const rpc::Conn& conn,
                                            const Config& ws, const std::string& commitID,
                                            const std::vector<std::string>& inputs, const store::ObjectCache& cache,
                                            hydrateOverwrite* overwrite) {
  return hydrateWith(
      r, ctx, conn, ws, commitID, cache,
      [&](workspaceHydrator& h) -> Err {
        std::vector<std::string> globals;
        // All inputs are translated before the first listing, because the rebuild check needs the
        // whole set and a bad input should fail early.
        for (const auto& input : inputs) {
          auto global = workspaceInputToGlobalPath(ws, input);
          if (!global) return global.error();
          globals.push_back(*global);
        }
        if (overwrite != nullptr && overwrite->rebuilding) {
          if (Err e = refusePartialRebuild(ws, globals)) return e;
        }
        std::vector<std::string> nothing;
        for (size_t i = 0; i < inputs.size(); i++) {
          const std::string& input = inputs[i];
          const std::string* global = &globals[i];
          // Kept for guardWrites, which uses these to tell which of the changesets' files were
          // asked for.
          if (overwrite != nullptr) overwrite->globals.push_back(*global);
          auto found = h.hydratePath(ctx, *global);
          if (!found) return found.error();
          if (*found) continue;
          // A file the workspace's changesets added is there to hydrate.
          if (overwrite != nullptr && std::any_of(overwrite->held.begin(), overwrite->held.end(), [&](const auto& f) {
                return f.second && Contains(*global, f.first);
              })) {
            continue;
          }
          // Tried before the plain "not found", since a path above the slice can be answered with
          // the folders the user probably meant.
          if (Err e = refuseAboveSlice(ws, input)) return e;
          nothing.push_back(*global);
        }
        if (!nothing.empty()) return nothingToHydrate(nothing, commitID);
        return {};
      },
      overwrite);
}

}  // namespace tw::workspace
