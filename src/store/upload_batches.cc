// Sending pending blobs: groups of up to 1000 blobs or 4 MiB in one
// UploadBlobs, blobs above 4 MiB alone by stream, on a bounded pool.
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/coded_error.h"
#include "base/tasks.h"
#include "cli/progress.h"
#include "proto/core/v1/blob.pb.h"
#include "store/blob_stream.h"
#include "store/blob_upload.h"
#include "store/upload_wire.h"

namespace tw::store {
namespace {

std::vector<std::vector<const pendingBlobUpload*>> groupPending(const std::vector<pendingBlobUpload>& pending) {
  std::vector<std::vector<const pendingBlobUpload*>> groups;
  std::vector<const pendingBlobUpload*> open;
  int64_t openBytes = 0;
  for (const auto& p : pending) {
    if (p.size > kSingleRequestLimit) {
      groups.push_back({&p});
      continue;
    }
    if (!open.empty() && (open.size() >= kUploadGroupMaxBlobs || openBytes + p.size > kUploadGroupMaxBytes)) {
      groups.push_back(std::move(open));
      open.clear();
      openBytes = 0;
    }
    open.push_back(&p);
    openBytes += p.size;
  }
  if (!open.empty()) groups.push_back(std::move(open));
  return groups;
}

// Whether gzip pays for a group: a sample of up to 64 KiB (the first 16 KiB
// of each content) is deflated at the fastest level, and the group is sent
// compressed when that saves a tenth. Compressed or random contents would
// cost the sender and the server a deflate and an inflate of every byte for
// nothing. Groups too small to judge are compressed, as they cost little.
bool worthCompressing(const std::vector<std::string>& contents) {
  constexpr size_t kSample = 64 << 10, kPerBlob = 16 << 10, kTooSmall = 4 << 10;
  std::string sample;
  for (const auto& data : contents) {
    if (sample.size() >= kSample) break;
    sample.append(data, 0, std::min({kPerBlob, kSample - sample.size(), data.size()}));
  }
  if (sample.size() < kTooSmall) return true;
  uLongf outLen = compressBound(static_cast<uLong>(sample.size()));
  std::string out(outLen, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &outLen, reinterpret_cast<const Bytef*>(sample.data()),
                static_cast<uLong>(sample.size()), Z_BEST_SPEED) != Z_OK) {
    return true;
  }
  return outLen * 10 < sample.size() * 9;
}

// The responses of one UploadBlobs by the hash sent. They come in request
// order; a server that names another content at a position is paired by
// the hashes it names instead, so that no blob id lands on another content.
Err pairUploadResponses(const std::vector<const pendingBlobUpload*>& group, const v1::UploadBlobsResponse& resp,
                        std::vector<std::pair<std::string, v1::UploadBlobResponse>>& out) {
  size_t sent = group.size();
  if (static_cast<size_t>(resp.blobs_size()) != sent) {
    return Errorf("server recorded {} of {} blobs", resp.blobs_size(), sent);
  }
  bool byPosition = true;
  for (size_t i = 0; i < sent && byPosition; i++) {
    const auto& h = resp.blobs(static_cast<int>(i)).content_hash();
    if (!h.empty() && h != group[i]->hash) byPosition = false;
  }
  std::map<std::string, const v1::UploadBlobResponse*> byHash;
  if (!byPosition) {
    for (const auto& b : resp.blobs()) byHash.emplace(b.content_hash(), &b);
  }
  size_t found = 0;
  for (size_t i = 0; i < sent; i++) {
    const v1::UploadBlobResponse* r = &resp.blobs(static_cast<int>(i));
    if (!byPosition) {
      auto it = byHash.find(group[i]->hash);
      r = it == byHash.end() ? nullptr : it->second;
    }
    if (!r) continue;
    out.emplace_back(group[i]->hash, *r);
    found++;
  }
  if (found != sent) return Errorf("server recorded {} of {} blobs", found, sent);
  return {};
}

// Bounds the bytes that batches hold at once. A batch keeps its contents
// once, or twice while gRPC compresses them, so the workers'
// memory grows with their number times the group size; with the budget,
// large batches take turns while batches of small files still run side by
// side. A batch larger than the whole budget runs alone.
class byteBudget {
 public:
  explicit byteBudget(int64_t limit) : free_(limit), limit_(limit) {}
  // Waits for room; false when the context ended first.
  bool Acquire(const Context& ctx, int64_t n) {
    n = std::min(n, limit_);
    std::unique_lock<std::mutex> lock(mu_);
    while (free_ < n) {
      if (ctx.Done()) return false;
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
    free_ -= n;
    return true;
  }
  void Release(int64_t n) {
    n = std::min(n, limit_);
    {
      std::lock_guard<std::mutex> lock(mu_);
      free_ += n;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t free_;
  const int64_t limit_;
};

}  // namespace

Err uploadBlobsInBatches(const Context& ctx, const BlobServiceClient& blob, const v1::SliceRef* ref,
                         const std::vector<pendingBlobUpload>& pending, int workers,
                         std::map<std::string, v1::UploadBlobResponse>& out) {
  if (pending.empty()) return {};
  auto groups = groupPending(pending);
  cli::ProgressReporter progress =
      cli::StartProgress(ctx, "uploading", "files", static_cast<int64_t>(pending.size()));
  struct finishOnExit {
    cli::ProgressReporter& p;
    ~finishOnExit() { p.Finish(); }
  } finish{progress};
  std::mutex mu;
  auto record = [&](const std::string& hash, const v1::UploadBlobResponse& r) {
    {
      std::lock_guard<std::mutex> lock(mu);
      out[hash] = r;
    }
    progress.Add(1);
  };
  int limit = workers > 0 ? workers : defaultUploadWorkers();
  limit = std::min<int>(limit, static_cast<int>(groups.size()));
  TaskGroup group(ctx, limit);
  byteBudget budget(kUploadBytesInFlight);
  for (const auto& g : groups) {
    group.Go([&, g](const Context& gctx) -> Err {
      if (Err e = gctx.Error()) return e;
      int64_t bytes = 0;
      for (const auto* p : g) bytes += p->size;
      if (!budget.Acquire(gctx, bytes)) return gctx.Error();
      struct releaseOnExit {
        byteBudget& b;
        int64_t n;
        ~releaseOnExit() { b.Release(n); }
      } release{budget, bytes};
      auto one = [&](const pendingBlobUpload& p) -> Err {
        auto r = p.uploadOne();
        if (!r) return r.error();
        record(p.hash, *r);
        return {};
      };
      if (g.size() == 1 && g[0]->size > kSingleRequestLimit) return one(*g[0]);
      std::vector<std::string> contents;
      contents.reserve(g.size());
      for (const auto* p : g) {
        auto data = p->read();
        if (!data) return data.error();
        contents.push_back(std::move(*data));
      }
      bool compress = worthCompressing(contents);
      // The contents move into the request's own slices: gRPC sends them
      // from there, and frees them when the call is done with them.
      uploadBlobsWire wire(ref);
      for (size_t i = 0; i < g.size(); i++) wire.Add(g[i]->hash, std::move(contents[i]));
      contents.clear();
      auto resp = uploadBlobsSerialized(gctx, blob, wire.Take(), rpc::CallOptions{.compress = compress});
      if (!resp) {
        if (StatusCodeOf(resp.error()) != StatusCode::Unimplemented) return resp.error();
        for (const auto* p : g) {
          if (Err e = one(*p)) return e;
        }
        return {};
      }
      std::vector<std::pair<std::string, v1::UploadBlobResponse>> paired;
      Err perr = pairUploadResponses(g, *resp, paired);
      for (const auto& [h, r] : paired) record(h, r);
      return perr;
    });
  }
  return group.Wait();
}

}  // namespace tw::store
