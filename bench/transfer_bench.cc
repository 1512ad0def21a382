// Fetch and upload through a tw-testserver on loopback.
//
//   tw-bench-transfer seed ADDR FILES     commit FILES generated files (~1 GiB
//                                         for 10,000) as alice's home slice
//   tw-bench-transfer fetch ADDR CACHE    check the slice out and fetch every
//                                         file into an empty cache
//   tw-bench-transfer upload ADDR CACHE   upload every object of the cache
//
// fetch and upload print one JSON line: files, bytes, seconds, MB/s and the
// process's peak resident memory. Calls are counted from TW_TRACE.
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/files.h"
#include "proto/core/v1/changeset.pb.h"
#include "rpc/conn.h"
#include "server/control.h"
#include "store/blob_upload.h"
#include "store/checkout.h"
#include "store/transfer_manager.h"

namespace {

using namespace tw;
namespace v1 = ::tarnwick::core::v1;

constexpr const char* kToken = "tok-alice";

long maxRSSMiB() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

// Many small files and a few large ones: sizes from 1 to 100 KiB, and every
// hundredth file 2 to 10 MiB (large enough to be streamed).
int64_t sizeOf(int i) {
  uint64_t x = static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull + 12345;
  x ^= x >> 29;
  if (i % 100 == 0) return (2 << 20) + static_cast<int64_t>(x % (8 << 20));
  return 1024 + static_cast<int64_t>(x % (99 << 10));
}

// Seeds in commits of about 32 MiB each: one commit of everything can take
// longer than a control call may on a loaded machine.
int seed(const std::string& addr, int files) {
  testserver::RemoteControl ctl(addr);
  constexpr int64_t kCommitBytes = 32 << 20;
  int i = 0;
  while (i < files) {
    Json doc = Json::object();
    Json& list = doc["files"] = Json::object();
    for (int64_t bytes = 0; i < files && bytes < kCommitBytes; i++) {
      list["/alice/bench/d" + std::to_string(i % 64) + "/f" + std::to_string(i)] = Json{{"size", sizeOf(i)}, {"seed", i}};
      bytes += sizeOf(i);
    }
    auto r = ctl.Control("content.commit", doc);
    if (!r) {
      std::fprintf(stderr, "seed: %s\n", r.error().Text().c_str());
      return 1;
    }
  }
  return 0;
}

void report(const char* what, int64_t files, int64_t bytes, double seconds) {
  std::printf("{\"op\": \"%s\", \"files\": %lld, \"bytes\": %lld, \"seconds\": %.3f, \"mb_s\": %.1f, \"maxrss_mib\": %ld}\n",
              what, static_cast<long long>(files), static_cast<long long>(bytes), seconds,
              static_cast<double>(bytes) / 1e6 / seconds, maxRSSMiB());
}

int fetch(const Context& ctx, const rpc::Conn& conn, const std::string& cacheDir) {
  auto cache = store::ObjectCache::New(cacheDir);
  if (!cache) return std::fprintf(stderr, "%s\n", cache.error().Text().c_str()), 1;
  store::RepositoryServiceClient repo(conn);
  store::BlobServiceClient blob(conn);
  v1::SliceRef ref;
  ref.set_account("alice");
  ref.set_slice("home");
  auto t0 = std::chrono::steady_clock::now();
  auto co = store::receiveCheckoutListing(ctx, repo, ref, &*cache);
  if (!co) return std::fprintf(stderr, "checkout: %s\n", co.error().Text().c_str()), 1;
  store::TransferFetchRequest req;
  req.CommitID = co->commitID;
  for (const auto& e : co->entries) {
    if (e.kind() == v1::ENTRY_KIND_FILE) req.Targets.push_back({e.path(), e.content_hash(), e.size()});
  }
  store::TransferManager tm;
  tm.Repo = &repo;
  tm.Blob = &blob;
  tm.SliceRef = &ref;
  tm.Cache = &*cache;
  store::TransferFetchResult res;
  if (Err e = tm.FetchFilesToCache(ctx, req, res)) return std::fprintf(stderr, "fetch: %s\n", e.Text().c_str()), 1;
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  report("fetch", res.FetchedFiles, res.FetchedBytes, s);
  return 0;
}

// Every object of the cache as an upsert edit.
std::vector<v1::FileEdit> cachedEdits(const store::ObjectCache& cache) {
  std::vector<v1::FileEdit> edits;
  std::string base = cache.objectsDir();
  // Shard folders and objects; hidden names and unreadable folders are skipped.
  auto names = [](const std::string& dir) {
    std::vector<std::string> out;
    if (auto all = ReadDirNames(dir)) {
      for (auto& n : *all) {
        if (n[0] != '.') out.push_back(std::move(n));
      }
    }
    return out;
  };
  for (const auto& a : names(base)) {
    for (const auto& b : names(base + "/" + a)) {
      for (const auto& h : names(base + "/" + a + "/" + b)) {
        v1::FileEdit e;
        e.set_op("upsert");
        e.set_path("/alice/up/" + h);
        e.set_content_hash("sha256:" + h);
        edits.push_back(std::move(e));
      }
    }
  }
  return edits;
}

int upload(const Context& ctx, const rpc::Conn& conn, const std::string& cacheDir) {
  auto cache = store::ObjectCache::New(cacheDir);
  if (!cache) return std::fprintf(stderr, "%s\n", cache.error().Text().c_str()), 1;
  store::BlobServiceClient blob(conn);
  v1::SliceRef ref;
  ref.set_account("alice");
  ref.set_slice("home");
  auto edits = cachedEdits(*cache);
  std::vector<v1::FileEdit*> ptrs;
  for (auto& e : edits) ptrs.push_back(&e);
  store::blobUploadStats stats;
  auto t0 = std::chrono::steady_clock::now();
  if (Err e = store::attachBlobIDsFromFilesWithStats(ctx, blob, &ref, &*cache, ptrs, nullptr, 0, stats)) {
    return std::fprintf(stderr, "upload: %s\n", e.Text().c_str()), 1;
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  report("upload", stats.UploadedBlobs, stats.UploadedBytes, s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: tw-bench-transfer seed|fetch|upload ADDR FILES|CACHE\n");
    return 2;
  }
  std::string mode = argv[1], addr = argv[2], arg = argv[3];
  if (mode == "seed") return seed(addr, std::stoi(arg));
  Context ctx = Context::Background().WithToken(kToken);
  auto conn = rpc::dial(ctx, addr);
  if (!conn) return std::fprintf(stderr, "dial: %s\n", conn.error().Text().c_str()), 1;
  if (mode == "fetch") return fetch(ctx, *conn, arg);
  if (mode == "upload") return upload(ctx, *conn, arg);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
