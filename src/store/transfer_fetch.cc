// Fetching files into the cache: planning, batch reads on a bounded pool,
// and the pairing of batch answers with the paths asked for.
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/coded_error.h"
#include "base/tasks.h"
#include "proto/core/v1/repository.pb.h"
#include "store/blob_stream.h"
#include "store/transfer_manager.h"

namespace tw::store {
namespace {

// Brings the wanted files that the cache lacks into it. FetchFilesToCache drops empty, repeated
// and already cached targets, sends hash-only and large hashed ones through streamTargetToCache
// one by one, and cuts the others into batches for fetchBatch. A batch answer is paired with its
// paths before any of its bytes are stored, and some refusals turn the batch into single reads.
// Batch tasks share one result, changed under a mutex by countFetched; the streams finish before
// the first task starts and update it without the lock.
bool fallsBackToSingleReads(const Err& e) {
  StatusCode c = StatusCodeOf(e);
  return c == StatusCode::NotFound || c == StatusCode::ResourceExhausted || c == StatusCode::Unimplemented;
}

void countFetched(std::mutex& mu, TransferFetchResult& result, const remoteReadTarget& t, const std::string& data) {
  std::lock_guard<std::mutex> lock(mu);
  result.FetchedFiles++;
  result.FetchedBytes += static_cast<int64_t>(data.size());
  if (t.ContentHash.empty()) result.UnhashedData[t.Path] = data;
}

// Cuts the batch list: at most 256 targets and 4 MiB by size per batch.
std::vector<std::vector<remoteReadTarget>> cutBatches(std::vector<remoteReadTarget> list) {
  std::vector<std::vector<remoteReadTarget>> batches;
  std::vector<remoteReadTarget> open;
  int64_t openBytes = 0;
  for (auto& t : list) {
    // An unknown size counts as 16 KiB, so 256 such files come to exactly 4 MiB and the byte limit
    // does not cut them before the count limit does.
    int64_t size = t.Size > 0 ? t.Size : kUnknownSizeEstimate;
    // Tested before the push and only on a non-empty batch, so a file over 4 MiB gets a batch of
    // its own. With 3 MiB open, a file of 1 MiB still fits; one byte more starts the next batch.
    if (!open.empty() && (open.size() >= kBatchMaxFiles || openBytes + size > kBatchMaxBytes)) {
      batches.push_back(std::move(open));
      // A moved-from vector has no promised content, so it is emptied before it is filled again.
      open.clear();
      openBytes = 0;
    }
    open.push_back(std::move(t));
    openBytes += size;
  }
  if (!open.empty()) batches.push_back(std::move(open));
  return batches;
}

}  // namespace

// Pairs the entries of a ReadFiles answer with the requested paths. Equal
// counts pair by position only while every entry that names a path names
// the one asked for there; otherwise entries are found by path, so that a
// server that drops or reorders entries can never put one file's bytes under
// another's path. Null: the path has no entry.
std::vector<const v1::ReadFilesEntry*> pairReadFilesEntries(const v1::ReadFilesResponse& resp,
                                                           const std::vector<std::string>& paths) {
  std::vector<const v1::ReadFilesEntry*> out(paths.size(), nullptr);
  bool byPosition = resp.files_size() == static_cast<int>(paths.size());
  for (size_t i = 0; byPosition && i < paths.size(); i++) {
    const auto& p = resp.files(static_cast<int>(i)).path();
    if (!p.empty() && p != paths[i]) byPosition = false;
  }
  if (byPosition) {
    for (size_t i = 0; i < paths.size(); i++) out[i] = &resp.files(static_cast<int>(i));
    return out;
  }
  // Keys and results point into resp, which must outlive them. Of two entries with one path,
  // emplace keeps the first.
  std::map<std::string_view, const v1::ReadFilesEntry*> byPath;
  for (const auto& f : resp.files()) byPath.emplace(f.path(), &f);
  for (size_t i = 0; i < paths.size(); i++) {
    auto it = byPath.find(paths[i]);
    if (it != byPath.end()) out[i] = it->second;
  }
  return out;
}

TransferManager::boundedRead TransferManager::boundRead(const Context& ctx, int64_t bytes) const {
  if (StallLimit <= Clock::duration::zero()) return {ctx, [] {}, {}};
  constexpr int64_t kMiB = 1 << 20;
  // Rounds up to whole MiB, at least one: 0 or 1 byte gives one StallLimit, 1 MiB and a byte gives
  // two.
  const int64_t mibs = std::max<int64_t>(1, (bytes + kMiB - 1) / kMiB);
  const Clock::duration limit = StallLimit * mibs;
  auto [bounded, cancel] = ctx.WithTimeout(limit);
  return {bounded, cancel, limit};
}

Err TransferManager::boundedRead::stalled(Err err, const Context& parent, std::string_view method) const {
  if (!err || limit == Clock::duration::zero() || !ctx.Done() || parent.Done()) return err;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return WrapText(err, fmt::format("the server did not answer {} within {}s", method, double(ms) / 1000));
}

Err TransferManager::FetchFilesToCache(const Context& ctx, const TransferFetchRequest& req,
                                       TransferFetchResult& result) const {
  result = TransferFetchResult{};
  if ((req.CommitID.empty() && req.RootTreeID.empty()) || req.Targets.empty() || (!Repo && !Blob)) return {};

  std::set<std::string> seenHashes, seenPaths;
  std::vector<remoteReadTarget> streamList, batchList;
  for (const auto& t : req.Targets) {
    if (t.Path.empty() && t.ContentHash.empty()) continue;
    if (t.ContentHash.empty()) {
      if (!seenPaths.insert(t.Path).second) continue;
    } else {
      // The first target with a given hash stands for the later ones, whatever their paths.
      if (seenHashes.count(t.ContentHash)) continue;
      bool present = !req.SkipExistingCheck && Cache && Cache->Exists(t.ContentHash);
      if (present && req.VerifyExistingHashes) {
        // A damaged object and one that cannot be read count alike as absent, so both are fetched
        // again.
        auto cached = readVerifiedCachedBytes(Cache, t.ContentHash);
        if (!cached || !*cached) present = false;
      }
      // Noted for present objects too, so a repeated hash is not looked up or hashed a second
      // time.
      seenHashes.insert(t.ContentHash);
      if (present) continue;
    }
    // ReadFiles asks by path, so a target without one must be streamed. A size of 0 is never over
    // the limit, so an unknown size with a path goes into a batch.
    bool stream = !t.ContentHash.empty() && (t.Path.empty() || (t.Size > kSingleRequestLimit && Blob));
    (stream ? streamList : batchList).push_back(t);
  }

  std::mutex mu;
  for (const auto& t : streamList) {
    auto r = streamTargetToCache(ctx, req.CommitID, req.RootTreeID, t.Path, t.ContentHash, t.Size);
    if (!r) return r.error();
    if (r->second) {
      result.FetchedFiles++;
      result.FetchedBytes += r->first;
    }
  }

  auto batches = cutBatches(std::move(batchList));
  if (batches.empty()) return {};
  // A lone batch is read on the caller's thread: a thread started for it
  // costs more than a small read on a busy machine.
  if (batches.size() == 1) return fetchBatch(ctx, req.CommitID, req.RootTreeID, mu, result, batches[0]);
  TaskGroup group(ctx, req.Workers > 0 ? req.Workers : kDefaultFetchWorkers);
  for (auto& batch : batches) {
    // The task owns its batch but borrows req, mu and result, so this function must not return
    // while a task still runs.
    group.Go([&, batch = std::move(batch)](const Context& gctx) -> Err {
      return fetchBatch(gctx, req.CommitID, req.RootTreeID, mu, result, batch);
    });
  }
  return group.Wait();
}

Err TransferManager::fetchBatch(const Context& ctx, const std::string& commitID, const std::string& rootTreeID,
                                std::mutex& mu, TransferFetchResult& result,
                                const std::vector<remoteReadTarget>& batch) const {
  if (Err e = ctx.Error()) return e;
  auto singly = [&]() -> Err {
    for (const auto& t : batch) {
      auto r = fetchSingleTarget(ctx, commitID, rootTreeID, t.Path, t.ContentHash, t.Size);
      if (!r) return r.error();
      if (r->Fetched) countFetched(mu, result, t, r->Data);
    }
    return {};
  };
  if (!Repo) return singly();
  v1::ReadFilesRequest req;
  req.set_commit_id(commitID);
  req.set_root_tree_id(rootTreeID);
  std::vector<std::string> paths;
  for (const auto& t : batch) {
    req.add_paths(t.Path);
    paths.push_back(t.Path);
  }
  if (SliceRef) *req.mutable_slice() = *SliceRef;
  int64_t asked = 0;
  for (const auto& t : batch) asked += t.Size > 0 ? t.Size : kUnknownSizeEstimate;
  boundedRead bound = boundRead(ctx, asked);
  auto resp = Repo->ReadFiles(bound.ctx, req, rpc::CallOptions{.compress = true});
  bound.cancel();
  if (!resp) resp = bound.stalled(resp.error(), ctx, "RepositoryService/ReadFiles");
  if (!resp) {
    // One missing path can refuse the whole batch; read singly, the missing file is skipped and
    // the others still arrive.
    if (fallsBackToSingleReads(resp.error())) return singly();
    return resp.error();
  }
  auto entries = pairReadFilesEntries(*resp, paths);
  // Checked for the whole batch first, so an answer with a gap stores and counts nothing.
  for (size_t i = 0; i < batch.size(); i++) {
    if (!entries[i]) return Errorf("server omitted requested file {} from ReadFiles response", paths[i]);
  }
  for (size_t i = 0; i < batch.size(); i++) {
    // A mismatch here ends the batch, but the files before it stay stored and counted.
    auto data = putVerifiedCachedBytes(Cache, batch[i].Path, batch[i].ContentHash, entries[i]->data());
    if (!data) return data.error();
    countFetched(mu, result, batch[i], *data);
  }
  return {};
}

}  // namespace tw::store
