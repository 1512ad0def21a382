// Writing a check tree: a plan from one streamed Checkout (or, when the
// server cannot stream, a walk of paged listings), folders in depth order,
// missing contents fetched in batches, then the files 32 at a time through
// confined writers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "agentd/check_tree.h"
#include "agentd/check_tree_writer.h"
#include "base/heap.h"
#include "base/coded_error.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "base/text.h"
#include "store/blob_stream.h"
#include "store/content_hash.h"
#include "store/transfer_manager.h"
#include "workspace/confined.h"

namespace tw::agentd {
namespace {

namespace fs = std::filesystem;

constexpr int kCheckTreeJobs = 32;
constexpr int kCheckFetchWorkers = 4;
constexpr int kCheckListPageSize = 1000;
// Tasks storing streamed contents, and the parts (each up to a few MiB)
// that may wait for them.
constexpr int kStreamContentTasks = 4;
constexpr int kStreamQueuedParts = 2;

// The root gives 0 and another path its slashes plus one, so "a" is 1 and "a/b" is 2: a folder's
// depth is smaller than that of what lies in it.
size_t depthOf(const std::string& p) {
  if (p == "/") return 0;
  return static_cast<size_t>(std::count(p.begin(), p.end(), '/')) + 1;
}

// Shallow paths sort first and equal depths by text, so "b" comes before "a/c". Folder creation
// relies on this to meet a parent before its children, and the merging of prefixes to meet a
// covering folder before what it covers.
bool depthLess(const std::string& a, const std::string& b) {
  size_t da = depthOf(a), db = depthOf(b);
  return da != db ? da < db : a < b;
}

// The slash added to outer keeps the match on whole names: "src" covers "src/a" but not "srcgen".
bool covers(const std::string& outer, const std::string& inner) {
  return outer == "/" || inner == outer || HasPrefix(inner, outer + "/");
}

// A value the enum does not know has an empty name; its bare number is shown then, so the error
// still says what the server sent.
std::string kindWord(v1::EntryKind k) {
  if (k == v1::ENTRY_KIND_SYMLINK) return "symlink";
  return v1::EntryKind_Name(k).empty() ? fmt::format("{}", static_cast<int>(k)) : v1::EntryKind_Name(k);
}

Err unsupportedKind(const std::string& path, v1::EntryKind k) {
  return Errorf("unsupported check tree entry kind for {}: {}", path, kindWord(k));
}

// These two codes are read as a server that cannot stream, which leads to the walk of listings.
// Any other code, such as Unavailable, stays an error and ends the checkout.
bool refusedStream(const Err& e) {
  StatusCode c = StatusCodeOf(e);
  return c == StatusCode::InvalidArgument || c == StatusCode::Unimplemented;
}

// Creates each missing folder of rel below the handle, refusing links and
// non-folders on the way.
Err mkdirAllInRoot(const workspace::ConfinedRoot& h, const std::string& relPath) {
  return checkTreeWalkError(workspace::MkdirAllNoSymlinksInRoot(h, relPath));
}

// Works on the text of the path only, so links in it are not resolved. The result counts only when
// ec is clear, which both callers check first.
std::string absRoot(const std::string& root, std::error_code& ec) {
  return fs::absolute(fs::path(root), ec).lexically_normal().string();
}

Err materializeCheckDirectoryWalk(const Context& ctx, TaskGroup& group, std::atomic<int>& running,
                                  const RepoClient& client, const std::string& rootTreeID, const std::string& dir,
                                  CheckMaterializePlan& plan);

// Gives the folder a task of its own or, with all slots in use, walks it on the calling task, so
// that a walk need not wait for a slot held by another walk. Only the inline path sets inlineErr;
// a started task reports through the group.
void startOrWalk(const Context& ctx, TaskGroup& group, std::atomic<int>& running, const RepoClient& client,
                 const std::string& rootTreeID, const std::string& dir, CheckMaterializePlan& plan, Err* inlineErr) {
  // fetch_add answers the count before this one: a former 31 starts the 32nd task, while a former
  // 32 is over the limit and is taken back below.
  if (running.fetch_add(1) < kCheckTreeJobs) {
    // rootTreeID and dir are copied because the caller's strings may be gone before the task runs.
    // The rest are references, which hold because materializeCheckDirectory waits for the group
    // before it returns.
    group.Go([&group, &running, &client, rootTreeID, dir, &plan](const Context& gctx) -> Err {
      Err e = materializeCheckDirectoryWalk(gctx, group, running, client, rootTreeID, dir, plan);
      running.fetch_sub(1);
      return e;
    });
    return;
  }
  running.fetch_sub(1);
  *inlineErr = materializeCheckDirectoryWalk(ctx, group, running, client, rootTreeID, dir, plan);
}

// Plans the folder and its files first and goes down into subfolders after the listing has been
// gone through. Several tasks run this on one plan, which is why the plan's Add methods lock. One
// entry that is neither file nor folder, such as a symlink, fails the whole walk.
Err materializeCheckDirectoryWalk(const Context& ctx, TaskGroup& group, std::atomic<int>& running,
                                  const RepoClient& client, const std::string& rootTreeID, const std::string& dir,
                                  CheckMaterializePlan& plan) {
  if (Err e = ctx.Error()) return e;
  if (Err e = plan.AddDir(dir)) return e;
  v1::ListDirectoryRequest req;
  req.set_path(logicalAbsPath(dir));
  req.set_root_tree_id(rootTreeID);
  req.set_page_size(kCheckListPageSize);
  auto entries = listCheckDirectoryAll(ctx, client, req);
  if (!entries) return entries.error();
  std::vector<std::string> subdirs;
  for (const auto& e : *entries) {
    if (e.kind() == v1::ENTRY_KIND_FILE) {
      if (Err err = plan.AddFile(e)) return err;
    } else if (e.kind() == v1::ENTRY_KIND_DIRECTORY) {
      auto p = entryLogicalPath(&e);
      if (!p) return p.error();
      subdirs.push_back(*p);
    } else {
      return unsupportedKind(e.path(), e.kind());
    }
  }
  for (const auto& sub : subdirs) {
    Err inlineErr;
    startOrWalk(ctx, group, running, client, rootTreeID, sub, plan, &inlineErr);
    if (inlineErr) return inlineErr;
  }
  return {};
}

Err materializeCheckDirectory(const Context& ctx, const RepoClient& client, const std::string& rootTreeID,
                              const std::string& dir, CheckMaterializePlan* plan) {
  if (plan == nullptr) return MakeError("check materialize plan is required");
  auto norm = NormalizeCheckMaterializePath(dir);
  if (!norm) return norm.error();
  TaskGroup group(ctx, kCheckTreeJobs);
  // Starts at 1 for the task started just below, which gives its slot back itself when it ends.
  std::atomic<int> running{1};
  std::string d = *norm;
  group.Go([&group, &running, &client, rootTreeID, d, plan](const Context& gctx) -> Err {
    Err e = materializeCheckDirectoryWalk(gctx, group, running, client, rootTreeID, d, *plan);
    running.fetch_sub(1);
    return e;
  });
  return group.Wait();
}

Err prefetchCheckFiles(const Context& ctx, const RepoClient& client, const store::ObjectCache* cache,
                       const BatchFetcherFunc& fetch, const std::string& rootTreeID,
                       const std::vector<v1::TreeEntry>& files) {
  // Fetching ahead only saves single reads: where it cannot be done the answer is success, and
  // materializeCheckFile reads each file by itself later.
  if (!client.CanReadFiles() || cache == nullptr || !fetch) return {};
  // A view stands in front of another client, so that inner client must be able to read files too.
  if (auto* view = dynamic_cast<const CheckTreeRepoClient*>(&client);
      view != nullptr && (view->Inner == nullptr || !view->Inner->CanReadFiles())) {
    return {};
  }
  std::vector<BatchReadTarget> targets;
  for (const auto& f : files) {
    // A file without a hash has no name to be looked up by in the cache, so it is left to the
    // single read.
    if (f.content_hash().empty() || cache->Exists(f.content_hash())) continue;
    auto p = entryLogicalPath(&f);
    if (!p) return p.error();
    targets.push_back({logicalAbsPath(*p), f.content_hash(), static_cast<int64_t>(f.size())});
  }
  if (targets.empty()) return {};
  return fetch(ctx, client, *cache, rootTreeID, targets, kCheckFetchWorkers);
}

// A content through the blob stream, straight into its file and checked
// against its hash on the way: never held whole.
Err streamCheckFile(const Context& ctx, const store::BlobServiceClient& blob, const CheckTreeWriter& writer,
                    checkTreeDirs* dirs, const std::string& dest, const std::string& path, uint32_t mode,
                    const std::string& hash) {
  auto stream = store::blobStreamReader::Open(ctx, blob, nullptr, hash);
  if (!stream) return stream.error();
  store::VerifyingReader r(**stream, hash, [&](const std::string& got) {
    return Errorf("check materialize content hash mismatch for {}: got {}, want {}", path, got, hash);
  });
  if (dirs != nullptr) return dirs->WriteFrom(path, mode, r);
  auto w = writer.WriteFile(dest, path, mode, r);
  return w ? Err() : w.error();
}

// One file from the cache (or read from the service), through the check
// tree's own writer when there is one, else through the given writer.
Err materializeCheckFile(const Context& ctx, const RepoClient& client, const store::ObjectCache* cache,
                         const CheckTreeWriter& writer, checkTreeDirs* dirs, const std::string& rootTreeID,
                         const std::string& dest, const v1::TreeEntry& entry) {
  auto p = entryLogicalPath(&entry);
  if (!p) return p.error();
  // An entry without a mode is written as a regular file that is not executable.
  uint32_t mode = entry.mode() == 0 ? 0100644 : entry.mode();
  if (dirs != nullptr && cache != nullptr && !entry.content_hash().empty()) {
    // Three outcomes: an error ends the file, true means it is written, and false means the cache
    // did not supply it, so the content is fetched below.
    auto done = dirs->WriteCached(*p, mode, *cache, entry.content_hash());
    if (!done) return done.error();
    if (*done) return {};
  }
  // Above what one read answers: the blob stream (also when a server
  // answers less than that in one read).
  const store::BlobServiceClient* blob = entry.content_hash().empty() ? nullptr : client.Blob();
  if (blob != nullptr && entry.size() > store::kSingleRequestLimit) {
    return streamCheckFile(ctx, *blob, writer, dirs, dest, *p, mode, entry.content_hash());
  }
  auto data = materializeCheckFileBytes(ctx, client, cache, rootTreeID, *p, entry.content_hash());
  if (!data && blob != nullptr && StatusCodeOf(data.error()) == StatusCode::ResourceExhausted) {
    return streamCheckFile(ctx, *blob, writer, dirs, dest, *p, mode, entry.content_hash());
  }
  if (!data) return data.error();
  if (dirs != nullptr) return dirs->Write(*p, mode, *data);
  store::StringReader r(*data);
  auto w = writer.WriteFile(dest, *p, mode, r);
  return w ? Err() : w.error();
}

// Writes every planned file of a content the stream delivers, once.
class streamedFiles {
 public:
  // Keeps a reference to files, so that vector must outlive this object and stay unchanged:
  // indexes into it tie together files_, paths_ and written_. One hash may list several indexes,
  // since equal contents can sit at many paths. Files without a hash are not listed and are never
  // marked as written.
  streamedFiles(const std::vector<v1::TreeEntry>& files, std::vector<std::string> paths)
      : files_(files), paths_(std::move(paths)), written_(files.size()) {
    for (size_t i = 0; i < files.size(); i++) {
      if (!files[i].content_hash().empty()) byHash_[files[i].content_hash()].push_back(i);
    }
  }
  // Set when a write is claimed, not when it is done, so it is worth asking only after the
  // stream's tasks have ended without an error.
  bool Written(size_t i) const { return written_[i].load(); }
  Err Deliver(const std::string& hash, std::string_view data, const CheckTreeWriter& writer, checkTreeDirs* dirs,
              const std::string& dest) {
    // Content that belongs to no planned file is passed over without an error.
    auto it = byHash_.find(hash);
    if (it == byHash_.end()) return {};
    for (size_t i : it->second) {
      // The exchange claims the file before it is written: when the same content arrives twice,
      // even on two tasks at once, only the first one writes it.
      if (written_[i].exchange(true)) continue;
      uint32_t mode = files_[i].mode() == 0 ? 0100644 : files_[i].mode();
      if (dirs != nullptr) {
        if (Err e = dirs->Write(paths_[i], mode, data)) return e;
        continue;
      }
      store::StringReader r(data);
      if (auto w = writer.WriteFile(dest, paths_[i], mode, r); !w) return w.error();
    }
    return {};
  }

 private:
  const std::vector<v1::TreeEntry>& files_;
  std::vector<std::string> paths_;
  std::unordered_map<std::string, std::vector<size_t>> byHash_;
  std::vector<std::atomic<bool>> written_;
};

}  // namespace

// Fills the cache and writes nothing into the tree; materializeCheckFile finds the contents there
// afterwards. The details in result are dropped, only the error is passed on.
Err TransferFetchCheckBatch(const Context& ctx, const store::TransferRepoClient& client,
                            const store::ObjectCache& cache, const std::string& rootTreeID,
                            const std::vector<BatchReadTarget>& targets, int workers) {
  store::TransferManager tm;
  tm.Repo = &client;
  tm.Cache = &cache;
  // A file above what one read or one batch answers comes through the blob
  // stream into the cache.
  if (const auto* repo = dynamic_cast<const RepoClient*>(&client)) tm.Blob = repo->Blob();
  store::TransferFetchRequest req;
  req.RootTreeID = rootTreeID;
  req.Workers = workers;
  // Cached objects are re-hashed: a damaged one is fetched again.
  req.VerifyExistingHashes = true;
  for (const auto& t : targets) req.Targets.push_back({t.Path, t.ContentHash, t.Size});
  store::TransferFetchResult result;
  return tm.FetchFilesToCache(ctx, req, result);
}

// One shared value that callers recognise with Is. MaterializeCheckTree answers it by walking the
// listings when learning the entries, and by carrying on with the other ways to get contents when
// it comes from the second stream.
const Err& errCheckTreeStreamUnsupported() {
  static const Err e = MakeError("the server cannot check out a tree in one call");
  return e;
}

// ---- the plan

Err CheckMaterializePlan::AddDir(const std::string& path) {
  // Normalizing before the insert makes two spellings of one folder a single plan entry.
  auto p = NormalizeCheckMaterializePath(path);
  if (!p) return p.error();
  std::lock_guard<std::mutex> lock(mu_);
  dirs_.insert(*p);
  return {};
}

Err CheckMaterializePlan::AddFile(const v1::TreeEntry& entry) {
  auto p = entryLogicalPath(&entry);
  if (!p) return p.error();
  std::lock_guard<std::mutex> lock(mu_);
  // A path added twice keeps the later entry.
  files_[*p] = entry;
  // The folder is planned along with the file, so it gets made even when no folder entry for it
  // arrives, as with a prefix that names a single file.
  dirs_.insert(checkMaterializeParentDir(*p));
  return {};
}

std::vector<std::string> CheckMaterializePlan::SortedDirs() const {
  std::vector<std::string> out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    out.assign(dirs_.begin(), dirs_.end());
  }
  std::sort(out.begin(), out.end(), depthLess);
  return out;
}

std::vector<v1::TreeEntry> CheckMaterializePlan::SortedFiles() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<v1::TreeEntry> out;
  out.reserve(files_.size());
  for (const auto& [p, e] : files_) out.push_back(e);
  return out;
}

// Drops repeated prefixes and those inside another one. For "src/a", "docs", "src" the sorted
// order is "docs", "src", "src/a"; the first two are kept and "src/a" falls away as covered by
// "src". An empty list stays empty, which MaterializeCheckTree reads as the whole tree.
Result<std::vector<std::string>> NormalizeCheckMaterializePrefixes(const std::vector<std::string>& prefixes) {
  std::vector<std::string> norm;
  for (const auto& p : prefixes) {
    auto n = NormalizeCheckMaterializePath(p);
    if (!n) return n.error();
    if (std::find(norm.begin(), norm.end(), *n) == norm.end()) norm.push_back(*n);
  }
  std::sort(norm.begin(), norm.end(), depthLess);
  std::vector<std::string> kept;
  for (const auto& p : norm) {
    // Looking only at the kept prefixes is enough because of the sort: a covering folder is
    // shallower and has been handled already.
    bool covered = std::any_of(kept.begin(), kept.end(), [&](const std::string& k) { return covers(k, p); });
    if (!covered) kept.push_back(p);
  }
  return kept;
}

// ---- learning the tree

Err StreamTree(const Context& ctx, const CheckTreeRepoClient& view, const std::string& rootTreeID,
               const std::vector<std::string>& prefixes, CheckMaterializePlan& plan, const store::ObjectCache* cache,
               const CheckTreeContentSink* contents) {
  // Also answered without a cache, since streamed contents are stored there before they are handed
  // on.
  if (view.Inner == nullptr || !view.Inner->CanCheckout() || cache == nullptr) return errCheckTreeStreamUnsupported();
  v1::CheckoutRequest req;
  req.set_root_tree_id(rootTreeID);
  // Without a sink only the entries are asked for; this is how the first pass learns the tree
  // cheaply.
  req.set_include_content(contents != nullptr);
  // The request carries storage paths and the answer is turned back with LogicalPath, so the plan
  // holds logical paths only.
  for (const auto& p : prefixes) req.add_paths(view.StoragePath(p));
  auto stream = view.Inner->Checkout(ctx, req, rpc::CallOptions{.compress = true});
  if (!stream) return refusedStream(stream.error()) ? errCheckTreeStreamUnsupported() : stream.error();
  // Contents are stored and handed on by a few tasks while the stream goes
  // on; a bounded number of parts waits for them.
  TaskGroup workers(ctx, kStreamContentTasks);
  // The tasks use mu, room and queued by reference, and these are destroyed before the group is.
  // Each return from here on therefore comes after a Wait; a new early return must go through fail
  // or wait as well.
  std::mutex mu;
  std::condition_variable room;
  int queued = 0;
  // Runs on several tasks at once, so the sink must bear being called in parallel.
  auto storeContents = [&, contents](const v1::CheckoutResponse& part) -> Err {
    for (const auto& c : part.contents().contents()) {
      auto put = cache->PutBytes(c.data(), store::Existing::Verify);
      if (!put) return put.error();
      // PutBytes works out the hash from the bytes, so this compares what arrived with what the
      // server claimed. The sink comes after it and sees only content that matched.
      if (put->ContentHash != c.content_hash()) {
        return Errorf("check tree content hash mismatch: got {}, want {}", put->ContentHash, c.content_hash());
      }
      if (contents != nullptr && *contents) {
        if (Err e = (*contents)(put->ContentHash, c.data())) return e;
      }
    }
    return {};
  };
  // Paths that arrived as files, kept so that a prefix naming a file is not planned as a folder at
  // the end.
  std::set<std::string> delivered;
  bool first = true;
  // The rest of the stream is not wanted: end the call and let the tasks
  // finish before leaving.
  auto fail = [&](Err e) {
    (*stream)->Cancel();
    (void)workers.Wait();
    return e;
  };
  for (;;) {
    // Each part gets a message of its own, shared with its task: the loop reads the next part
    // while the task is still storing this one.
    auto msg = std::make_shared<v1::CheckoutResponse>();
    if (!(*stream)->Read(msg.get())) break;
    first = false;
    if (msg->has_entries()) {
      for (const auto& e : msg->entries().entries()) {
        std::string logical = view.LogicalPath(e.path());
        if (e.kind() == v1::ENTRY_KIND_FILE) {
          v1::TreeEntry f;
          f.set_path(logical);
          f.set_name(e.name());
          f.set_kind(e.kind());
          f.set_mode(e.mode());
          f.set_blob_id(e.blob_id());
          f.set_size(e.size());
          f.set_content_hash(e.content_hash());
          if (Err err = plan.AddFile(f)) return fail(err);
          if (auto n = entryLogicalPath(&f)) delivered.insert(*n);
        } else if (e.kind() == v1::ENTRY_KIND_DIRECTORY) {
          if (Err err = plan.AddDir(logical)) return fail(err);
        } else {
          return fail(unsupportedKind(logical, e.kind()));
        }
      }
    } else if (msg->has_contents()) {
      {
        std::unique_lock<std::mutex> lock(mu);
        // A failure drops the parts still queued without a word: look at the
        // group's context now and then, not only when a part is done.
        while (queued >= kStreamQueuedParts && !workers.context().Done()) {
          room.wait_for(lock, std::chrono::milliseconds(20));
        }
        // Leaves the reading loop, not just the wait; the code after the loop finds out why the
        // group stopped.
        if (workers.context().Done()) break;
        // Taken back only when the part has been stored, so the count covers parts being stored as
        // well as those waiting.
        queued++;
      }
      workers.Go([&, msg](const Context&) -> Err {
        Err e = storeContents(*msg);
        std::lock_guard<std::mutex> lock(mu);
        queued--;
        room.notify_all();
        return e;
      });
    }
  }
  // Either a task failed or the caller's context ended. The task's error is looked at before the
  // stream's, because a cancelled call would only report its own cancellation and hide the cause.
  if (workers.context().Done()) {
    (*stream)->Cancel();
    Err e = workers.Wait();
    if (e) return e;
    if (Err c = ctx.Error()) return c;
  }
  // Read answers false both at a proper end and on a broken stream; only Finish tells them apart.
  // Without it a tree cut short would pass for a whole one.
  if (Err e = (*stream)->Finish()) {
    (void)workers.Wait();
    // A refusal can also show up only here, after the call was opened. It counts as a server that
    // cannot stream only if no message came; after that it is a real failure.
    if (first && refusedStream(e)) return errCheckTreeStreamUnsupported();
    return e;
  }
  if (Err e = workers.Wait()) return e;
  for (const auto& p : prefixes) {
    auto n = NormalizeCheckMaterializePath(p);
    if (!n) return n.error();
    // A prefix that came as a file is skipped; any other is planned as a folder, so that an empty
    // one is made too. With the prefix "src/main.cc" delivered as a file, no folder of that name
    // is planned.
    if (!delivered.count(*n)) {
      if (Err e = plan.AddDir(*n)) return e;
    }
  }
  return {};
}

// Fills the same plan as StreamTree, but with a lookup per prefix and a listing per folder. The
// root needs no lookup, and a prefix that names a file is planned without listing anything.
Err walkCheckTree(const Context& ctx, const RepoClient& client, const std::string& rootTreeID,
                  const std::vector<std::string>& prefixes, CheckMaterializePlan& plan) {
  for (const auto& prefix : prefixes) {
    if (prefix == "/") {
      if (Err e = materializeCheckDirectory(ctx, client, rootTreeID, "/", &plan)) return e;
      continue;
    }
    auto entry = lookupCheckTreeEntry(ctx, client, rootTreeID, prefix);
    if (!entry) return entry.error();
    if (entry->kind() == v1::ENTRY_KIND_FILE) {
      if (Err e = plan.AddFile(*entry)) return e;
    } else if (entry->kind() == v1::ENTRY_KIND_DIRECTORY) {
      auto p = entryLogicalPath(&*entry);
      if (!p) return p.error();
      if (Err e = materializeCheckDirectory(ctx, client, rootTreeID, *p, &plan)) return e;
    } else {
      return unsupportedKind(prefix, entry->kind());
    }
  }
  return {};
}

// ---- writing

Result<std::string> materializeCheckFileBytes(const Context& ctx, const RepoClient& client,
                                              const store::ObjectCache* cache, const std::string& rootTreeID,
                                              const std::string& logicalPath, const std::string& contentHash) {
  // Checking needs both a hash to compare with and a cache whose PutBytes works one out. Without
  // either, the bytes go back as the service answered them.
  bool verified = !contentHash.empty() && cache != nullptr;
  if (verified) {
    // A damaged object would otherwise reach every later tree holding it:
    // only bytes that hash to their name are taken, else they are read again.
    auto cached = store::readVerifiedCachedBytes(cache, contentHash);
    // A failed cache read is treated like an absent object: both fall through to the service,
    // which can still supply the content.
    if (cached && *cached) return std::move(**cached);
  }
  v1::ReadFileRequest req;
  req.set_root_tree_id(rootTreeID);
  req.set_path(logicalAbsPath(logicalPath));
  auto resp = client.ReadFile(ctx, req, {});
  if (!resp) return resp.error();
  if (!verified) return std::move(*resp->mutable_data());
  auto stored = cache->PutBytes(resp->data(), store::Existing::Verify);
  if (!stored) return stored.error();
  if (stored->ContentHash != contentHash) {
    return Errorf("check materialize content hash mismatch for {}: got {}, want {}", logicalPath,
                  stored->ContentHash, contentHash);
  }
  return std::move(*resp->mutable_data());
}

// Makes the root itself with plain create_directories, then each folder below it through the
// confined handle. The answer is the absolute path of the folder.
Result<std::string> defaultEnsureConfinedDir(const std::string& root, const std::string& dir) {
  std::error_code ec;
  std::string abs = absRoot(root, ec);
  if (ec) return Errorf("{}: {}", root, ec.message());
  fs::create_directories(abs, ec);
  if (ec) return Errorf("create {}: {}", abs, ec.message());
  std::string d = TrimSpace(dir);
  // Brings dir to a relative path with forward slashes: "/src\lib/" becomes "src/lib". What is
  // left empty or "." means the root, which already exists by now.
  for (auto& c : d) {
    if (c == '\\') c = '/';
  }
  while (!d.empty() && d.front() == '/') d.erase(d.begin());
  while (!d.empty() && d.back() == '/') d.pop_back();
  if (d.empty() || d == ".") return abs;
  auto target = CheckTreeLocalPath(abs, d);
  if (!target) return target.error();
  auto h = workspace::ConfinedRoot::Open(abs);
  if (!h) return h.error();
  // The handle takes paths below its root, so the checked absolute target is cut back to a
  // relative one.
  std::string rel = fs::path(*target).lexically_relative(abs).generic_string();
  if (Err e = mkdirAllInRoot(*h, rel)) return e;
  return *target;
}

// Writes content to a file below root, making its parent folders first, and answers the number of
// bytes written. The existing file is cut to nothing at opening, so an error midway leaves a
// partial file behind.
Result<int64_t> defaultWriteConfinedFile(const std::string& root, const std::string& path, uint32_t mode,
                                         store::Reader& content) {
  auto target = CheckTreeTarget(root, path);
  if (!target) return target.error();
  std::error_code ec;
  std::string abs = absRoot(root, ec);
  if (ec) return Errorf("{}: {}", root, ec.message());
  auto h = workspace::ConfinedRoot::Open(abs);
  if (!h) return h.error();
  std::string rel = fs::path(*target).lexically_relative(abs).generic_string();
  std::string parent = fs::path(rel).parent_path().generic_string();
  if (!parent.empty() && parent != ".") {
    if (Err e = mkdirAllInRoot(*h, parent)) return e;
  }
  // Only whether some execute bit is set survives: 0100755 gives 0755 and 0100644 gives 0644. The
  // mode passed at opening is subject to the umask and does not touch a file that already exists,
  // hence the fchmod after the copy.
  mode_t perm = (mode & 0111) ? 0755 : 0644;
  auto fd = h->OpenFile(rel, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (!fd) return fd.error();
  int64_t written = 0;
  Err copyErr;
  char buf[64 << 10];
  for (;;) {
    // A read may bring bytes together with an error or the end, so the bytes are written before
    // either is looked at.
    store::ReadResult r = content.Read(buf, sizeof buf);
    size_t off = 0;
    // write may take fewer bytes than offered; off moves on by what was taken until the whole
    // block is out.
    while (off < r.n) {
      ssize_t n = ::write(fd->get(), buf + off, r.n - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        copyErr = Errorf("write {}: {}", *target, std::strerror(errno));
        break;
      }
      off += static_cast<size_t>(n);
      written += n;
    }
    // The break above leaves only the inner loop, so a write error has to end the outer one here.
    if (copyErr) break;
    if (r.err) {
      copyErr = r.err;
      break;
    }
    if (r.eof) break;
  }
  (void)::fchmod(fd->get(), perm);
  // Closed on the error path too. A failed close fails the write, since some file systems report
  // lost data only then, but the copy's own error comes first.
  Err closeErr = fd->Close(*target);
  if (copyErr) return copyErr;
  if (closeErr) return closeErr;
  return written;
}

// Whether the contents the cache lacks are better taken from a second
// stream than fetched in batches: the stream also sends what the cache
// holds, so it pays only when most is missing (or there is no batch fetch).
bool streamMissingContents(const RepoClient& client, const store::ObjectCache* cache, const BatchFetcherFunc& fetch,
                           const std::vector<v1::TreeEntry>& files) {
  const auto* view = dynamic_cast<const CheckTreeRepoClient*>(&client);
  const RepoClient* inner = view != nullptr ? view->Inner : &client;
  if (cache == nullptr || inner == nullptr || !inner->CanCheckout()) return false;
  int64_t total = 0, missing = 0;
  std::set<std::string> seen;
  for (const auto& f : files) {
    // Each content counts once however many files share it, because it is stored once.
    if (f.content_hash().empty() || !seen.insert(f.content_hash()).second) continue;
    // An empty file counts as one byte, so that a missing one still shows up in the sum.
    int64_t size = std::max<int64_t>(f.size(), 1);
    total += size;
    if (!cache->Exists(f.content_hash())) missing += size;
  }
  if (missing == 0) return false;
  bool batches = fetch && inner->CanReadFiles();
  // At half or more missing the stream wins: of 100 bytes, 50 missing gives 100 >= 100 and
  // streams, while 49 gives 98 and goes to the batches.
  return !batches || 2 * missing >= total;
}

// Each step rests on the one before: the plan must be complete before folders are made, and
// folders exist before files are written. The first error ends the work, and what has been written
// by then stays in place.
Err MaterializeCheckTree(const Context& ctx, const RepoClient* client, const store::ObjectCache* cache,
                         const BatchFetcherFunc& fetch, CheckTreeWriter writer, const std::string& rootTreeID,
                         const std::vector<std::string>& prefixes, const std::string& dest) {
  if (client == nullptr) return MakeError("repository client is required");
  if (TrimSpace(rootTreeID).empty()) return MakeError("root tree id is required");
  if (TrimSpace(dest).empty()) return MakeError("destination root is required");
  // Without writers of the host's, the tree is written through one handle
  // on the destination and a descriptor per folder.
  bool own = !writer.EnsureDir && !writer.WriteFile;
  // The defaults are filled in after own is worked out, which would otherwise be false at all
  // times. They serve a host that supplies only one of the two writers.
  if (!writer.EnsureDir) writer.EnsureDir = defaultEnsureConfinedDir;
  if (!writer.WriteFile) writer.WriteFile = defaultWriteConfinedFile;
  auto norm = NormalizeCheckMaterializePrefixes(prefixes);
  if (!norm) return norm.error();
  std::vector<std::string> want = norm->empty() ? std::vector<std::string>{"/"} : *norm;
  // Streamed parts of a few MiB come and go: keep the freed heap rather
  // than handing it back to the system after each.
  RetainFreedHeap(32 << 20);

  // The tree's entries first: the protocol cannot ask for only the contents
  // the cache lacks, so they are asked for once the entries say which.
  auto plan = std::make_unique<CheckMaterializePlan>();
  const auto* view = dynamic_cast<const CheckTreeRepoClient*>(client);
  // StreamTree takes a view, so a plain client is wrapped in one.
  CheckTreeRepoClient blank(client, "");
  const CheckTreeRepoClient& streamer = view != nullptr ? *view : blank;
  Err streamErr = StreamTree(ctx, streamer, rootTreeID, want, *plan, cache);
  if (streamErr.Is(errCheckTreeStreamUnsupported())) {
    // The walk starts from a fresh plan, so nothing from the stream attempt can mix with it.
    plan = std::make_unique<CheckMaterializePlan>();
    streamErr = walkCheckTree(ctx, *client, rootTreeID, want, *plan);
  }
  if (streamErr) return streamErr;

  std::unique_ptr<checkTreeDirs> dirs;
  // The root has depth 0, so if planned it comes first and opens the handle; otherwise the first
  // other folder does.
  for (const auto& dir : plan->SortedDirs()) {
    if (Err e = ctx.Error()) return e;
    if (dir == "/") {
      if (own) {
        auto d = checkTreeDirs::Open(dest);
        if (!d) return d.error();
        dirs = std::move(*d);
      } else if (auto r = writer.EnsureDir(dest, "."); !r) {
        return r.error();
      }
      continue;
    }
    // Checked for a host's writer as well, before it is asked to make the folder.
    if (auto l = CheckTreeLocalPath(dest, dir); !l) return l.error();
    if (own) {
      if (!dirs) {
        auto d = checkTreeDirs::Open(dest);
        if (!d) return d.error();
        dirs = std::move(*d);
      }
      if (Err e = dirs->Ensure(dir)) return e;
    } else if (auto r = writer.EnsureDir(dest, dir); !r) {
      return r.error();
    }
  }
  std::vector<v1::TreeEntry> files = plan->SortedFiles();
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const auto& f : files) {
    auto p = entryLogicalPath(&f);
    if (!p) return p.error();
    // All targets are checked before the first file is written, so one bad path stops the checkout
    // before any content lands.
    if (auto t = CheckTreeTarget(dest, *p); !t) return t.error();
    paths.push_back(std::move(*p));
  }
  if (own && !dirs && !files.empty()) {
    auto d = checkTreeDirs::Open(dest);
    if (!d) return d.error();
    dirs = std::move(*d);
  }

  // Mostly missing: a second stream brings the contents, each written to its
  // files as it arrives (checked against its hash first).
  streamedFiles streamed(files, paths);
  if (streamMissingContents(*client, cache, fetch, files)) {
    CheckTreeContentSink sink = [&](const std::string& hash, std::string_view data) {
      return streamed.Deliver(hash, data, writer, dirs.get(), dest);
    };
    // StreamTree needs a plan to fill, but the entries are known already, so this one is dropped.
    CheckMaterializePlan again;
    Err e = StreamTree(ctx, streamer, rootTreeID, want, again, cache, &sink);
    // A server that refuses this second stream does no harm: the files it would have brought end
    // up in rest.
    if (e && !e.Is(errCheckTreeStreamUnsupported())) return e;
  }
  std::vector<v1::TreeEntry> rest;
  // StreamTree has waited for its tasks, so the marks no longer change. Files without a hash
  // always land here, as do those whose content did not arrive.
  for (size_t i = 0; i < files.size(); i++) {
    if (!streamed.Written(i)) rest.push_back(files[i]);
  }
  // Runs before the parallel writes so that these find their contents in the cache instead of
  // reading them one by one.
  if (Err e = prefetchCheckFiles(ctx, *client, cache, fetch, rootTreeID, rest)) return e;
  return ParallelFor(ctx, rest.size(), kCheckTreeJobs, [&](const Context& gctx, size_t i) {
    return materializeCheckFile(gctx, *client, cache, writer, dirs.get(), rootTreeID, dest, rest[i]);
  });
}

}  // namespace tw::agentd
