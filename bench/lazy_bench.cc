// Lazy workspace benchmarks, one JSON line per measurement:
//
//   tw-bench-lazy manifest-gen FILE N      write a manifest file of N entries
//   tw-bench-lazy manifest-read FILE       ReadManifest: time and peak memory
//   tw-bench-lazy manifest-delta FILE N    the manifest moved by N changed
//                                          entries, against reading it again
//   tw-bench-lazy layer-gen DIR N BYTES    a layer of N changed local files
//   tw-bench-lazy edits DIR MODE           Edits twice (MODE: hash, cache:PATH)
//   tw-bench-lazy journal-gen DIR R P      a journal of R records of P paths
//   tw-bench-lazy journal-open DIR         Open: time and peak memory
//   tw-bench-lazy churn DIR N              N files made and removed in the
//                                          layer at DIR, opened as the mount
//                                          server opens it: time per change
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include <fmt/format.h>

#include "base/files.h"
#include "lazyfs/layer.h"
#include "mountd/cache_content.h"
#include "mountd/manifest_file.h"
#include "store/content_hash.h"

namespace {

using namespace tw;

// Seconds on the steady clock. Its starting point is arbitrary, so only the difference of two
// readings means anything.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Linux gives ru_maxrss in KiB. It is the high-water mark of the whole process and does not fall
// when memory is freed, so a figure covers everything done before the call.
long peakRSSKiB() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Returns the exit status as well as printing, so that a command can end with return fail(e).
int fail(const Err& e) {
  std::fprintf(stderr, "%s\n", e.Text().c_str());
  return 1;
}

// Hashes only, as sha256sum does: no copy into a cache.
class HashOnly : public lazyfs::Content {
 public:
  Result<std::string> HashBytes(std::string_view data) override { return store::RawContentHash(data); }
  // Reads the file in pieces of up to 1 MiB, so memory use does not grow with its size. The file
  // is counted before it is opened, so failed attempts count too.
  Result<std::string> HashFile(const std::string& path) override {
    ++files;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return SysError("open", path);
    store::Sha256 h;
    // One buffer per worker, not one cleared megabyte per file.
    thread_local std::string buf(1 << 20, '\0');
    for (;;) {
      ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n < 0) return SysError("read", path);
      if (n == 0) break;
      h.Write(buf.data(), static_cast<size_t>(n));
    }
    return h.ContentHash();
  }
  // No content is kept, so each hash asked for is reported as not existing.
  Result<UniqueFd> Open(const Context&, const std::string& hash) override { return SysError("open", hash, ENOENT); }
  // Atomic because HashFile may run on several worker threads at once; edits reads it to see how
  // many files were hashed.
  std::atomic<int> files{0};
};

// Each draw adds 16 zero-padded digits, so a 64-digit hash takes four draws; any surplus is cut
// off.
std::string hexOf(std::mt19937_64& rng, int digits) {
  std::string s;
  while (static_cast<int>(s.size()) < digits) s += fmt::format("{:016x}", rng());
  return s.substr(0, digits);
}

int manifestGen(const std::string& file, long n) {
  // The fixed seed makes the same N give the same file. The draws must also keep their order, size
  // before hash, for that to hold.
  std::mt19937_64 rng(42);
  std::vector<lazyfs::BaseEntry> entries;
  entries.reserve(static_cast<size_t>(n));
  for (long i = 0; i < n; ++i) {
    lazyfs::BaseEntry e;
    // Entry 1000 becomes /acme/s003/m21/f0001000. The number in the last part keeps paths unique,
    // and the remainders spread neighbours over different folders, so entries are not generated in
    // path order.
    e.Path = fmt::format("/acme/s{:03}/m{:02}/f{:07}", i % 997, i % 89, i);
    e.Kind = lazyfs::Kind::File;
    e.Mode = (i % 17 == 0) ? 0100755 : 0100644;
    e.Size = static_cast<int64_t>(rng() % 100000);
    e.ContentHash = "sha256:" + hexOf(rng, 64);
    entries.push_back(std::move(e));
  }
  if (Err e = mountd::WriteManifest(file, entries)) return fail(e);
  return 0;
}

int manifestRead(const std::string& file) {
  double t0 = now();
  auto m = mountd::ReadManifest(file, "sha256:bench");
  if (!m) return fail(m.error());
  double t = now() - t0;
  std::printf("{\"entries\": %zu, \"wall_s\": %.3f, \"peak_rss_kib\": %ld}\n", (*m)->Size(), t, peakRSSKiB());
  return 0;
}

int manifestDelta(const std::string& file, size_t n) {
  auto base = mountd::ReadManifest(file, "sha256:bench");
  if (!base) return fail(base.error());
  std::vector<lazyfs::BaseEntry> changed;
  (*base)->Files([&](const lazyfs::BaseEntry& e) {
    if (changed.size() < n && e.Path.size() % 3 == 0) {
      changed.push_back(e);
      // Only the hash differs from the base entry; path, mode and size stay as they were.
      changed.back().ContentHash = "sha256:" + std::string(64, 'c');
    }
  });
  double t0 = now();
  // The timed span covers both applying the delta and building the new manifest from it. The base
  // was read before the clock started and stays in memory throughout.
  auto moved = lazyfs::NewManifest("sha256:next", mountd::ApplyManifestDelta(**base, {}, changed));
  if (!moved) return fail(moved.error());
  double t1 = now();
  auto again = mountd::ReadManifest(file, "sha256:next");
  if (!again) return fail(again.error());
  double t2 = now();
  std::printf("{\"entries\": %zu, \"changed\": %zu, \"delta_s\": %.3f, \"read_s\": %.3f}\n", (*moved)->Size(),
              changed.size(), t1 - t0, t2 - t1);
  return 0;
}

// With no base entries, whatever a layer holds comes from its own changes. The ID is the one
// journalGen writes into its first line.
std::shared_ptr<const lazyfs::Manifest> emptyBase() { return lazyfs::NewManifest("sha256:bench", {}).value(); }

int layerGen(const std::string& dir, long n, long bytes) {
  lazyfs::Options opts;
  opts.NoSync = true;
  auto fs = lazyfs::Open(dir, emptyBase(), std::make_shared<HashOnly>(), opts);
  if (!fs) return fail(fs.error());
  std::mt19937_64 rng(7);
  std::string block(static_cast<size_t>(bytes), '\0');
  for (auto& c : block) c = static_cast<char>(rng());
  if (Err e = (*fs)->Mkdir("/acme")) return fail(e);
  for (long d = 0; d < 100; ++d) {
    if (Err e = (*fs)->Mkdir(fmt::format("/acme/d{:03}", d))) return fail(e);
  }
  for (long i = 0; i < n; ++i) {
    // The leading number makes files differ though they share one random block. With 8 bytes, file
    // 12 holds "12", a newline and the first five bytes of the block. The block alone is already
    // the full size, so resize only ever cuts; a size too small for the number can make files
    // equal.
    std::string data = fmt::format("{}\n", i) + block;
    data.resize(static_cast<size_t>(bytes));
    if (Err e = (*fs)->WriteFile(fmt::format("/acme/d{:03}/f{:06}", i % 100, i), data, 0644)) return fail(e);
  }
  return 0;
}

int edits(const std::string& dir, const std::string& mode) {
  std::shared_ptr<lazyfs::Content> content;
  std::atomic<int>* counter = nullptr;
  // rfind from position 0 tests for the prefix, and substr(6) drops it to leave the path. Any
  // other mode hashes without a cache.
  if (mode.rfind("cache:", 0) == 0) {
    auto cache = store::ObjectCache::New(mode.substr(6));
    if (!cache) return fail(cache.error());
    content = std::make_shared<mountd::CacheContent>(std::move(*cache));
  } else {
    auto h = std::make_shared<HashOnly>();
    // The pointer reaches into the HashOnly object, which content keeps alive after h goes out of
    // scope. In cache mode it stays null and both hash counts print as -1.
    counter = &h->files;
    content = h;
  }
  lazyfs::Options opts;
  opts.NoSync = true;
  auto fs = lazyfs::Open(dir, emptyBase(), content, opts);
  if (!fs) return fail(fs.error());
  double t0 = now();
  auto first = (*fs)->Edits();
  if (!first) return fail(first.error());
  double t1 = now();
  // A daemon answers and drops each listing; so does this.
  const size_t listed = first->size();
  // The listing is freed after t1 was taken, so the cost of freeing it falls into second_s.
  first = std::vector<lazyfs::Edit>();
  int hashedFirst = counter ? counter->load() : -1;
  auto second = (*fs)->Edits();
  if (!second) return fail(second.error());
  double t2 = now();
  // The counter runs on across both calls, so the first count is subtracted to get the files
  // hashed by the second alone.
  std::printf(
      "{\"edits\": %zu, \"first_s\": %.3f, \"second_s\": %.4f, \"hashed_first\": %d, \"hashed_second\": %d}\n",
      listed, t1 - t0, t2 - t1, hashedFirst, counter ? counter->load() - hashedFirst : -1);
  return 0;
}

int journalGen(const std::string& dir, long records, long paths) {
  if (Err e = MakeDirAll(dir + "/files", 0700)) return fail(e);
  std::mt19937_64 rng(3);
  // The snapshot line is the first of the R records, which is why the loop below starts at 1.
  std::string text = "{\"snapshot\":true,\"base\":\"sha256:bench\"}\n";
  for (long r = 1; r < records; ++r) {
    lazyfs::record rec;
    for (long p = 0; p < paths; ++p) {
      lazyfs::localEntry e;
      e.Kind = "ref";
      e.Mode = 0100644;
      e.Hash = "sha256:" + hexOf(rng, 64);
      e.Size = 1000;
      // File numbers wrap at 60000, so a long journal sets the same paths again. With 100 paths a
      // record, record 601 starts at 60100 % 60000 = 100 and names the same files as record 1,
      // with new hashes.
      rec.Set[fmt::format("/acme/monorepo/src/pkg{:03}/file_{:05}.go", p % 50, (r * paths + p) % 60000)] = e;
    }
    lazyfs::appendRecordJSON(text, rec);
    text += '\n';
  }
  if (Err e = WriteAtomicFile(dir + "/index", text, 0600)) return fail(e);
  return 0;
}

int journalOpen(const std::string& dir) {
  lazyfs::Options opts;
  opts.NoSync = true;
  double t0 = now();
  auto fs = lazyfs::Open(dir, emptyBase(), std::make_shared<HashOnly>(), opts);
  if (!fs) return fail(fs.error());
  double t = now() - t0;
  // records_after is the count once the layer is open, to set beside the R given to journal-gen.
  std::printf("{\"records_after\": %zu, \"wall_s\": %.3f, \"peak_rss_kib\": %ld}\n", (*fs)->Records(), t, peakRSSKiB());
  return 0;
}

int churn(const std::string& dir, long n) {
  lazyfs::Options opts;
  opts.DeferRemovals = true;
  auto fs = lazyfs::Open(dir, emptyBase(), std::make_shared<HashOnly>(), opts);
  if (!fs) return fail(fs.error());
  // The folder may remain from an earlier run over the same DIR, so it is made only when absent.
  if (!(*fs)->Lookup("/acme")) {
    if (Err e = (*fs)->Mkdir("/acme")) return fail(e);
  }
  double t0 = now();
  for (long i = 0; i < n; ++i) {
    std::string p = fmt::format("/acme/churn{:07}", i);
    auto f = (*fs)->CreateFile(p, 0100644, true);
    if (!f) return fail(f.error());
    if (Err e = WriteAll(f->Fd.get(), "churn\n", p)) return fail(e);
    // Assigning an empty UniqueFd closes the file, so that it is no longer open here when Unlink
    // runs.
    f->Fd = UniqueFd();
    if (Err e = (*fs)->Unlink(p)) return fail(e);
    (*fs)->RemoveUnnamed();
  }
  double t = now() - t0;
  // Each round counts as two changes, the creation and the removal; the write is timed but not
  // counted. With N of 1000 and 0.5 s, that is 2000 changes at 250 us each.
  std::printf("{\"changes\": %ld, \"wall_s\": %.3f, \"us_per_change\": %.1f, \"records_after\": %zu}\n", 2 * n, t,
              t / double(2 * n) * 1e6, (*fs)->Records());
  return 0;
}

}  // namespace

// One command runs per process, so a peak memory figure is not raised by another measurement. A
// wrong number of arguments falls through to the usage line and status 2, while a failed command
// returns 1.
int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "manifest-gen" && argc == 4) return manifestGen(argv[2], std::stol(argv[3]));
  if (cmd == "manifest-read" && argc == 3) return manifestRead(argv[2]);
  if (cmd == "manifest-delta" && argc == 4) return manifestDelta(argv[2], std::stoul(argv[3]));
  if (cmd == "layer-gen" && argc == 5) return layerGen(argv[2], std::stol(argv[3]), std::stol(argv[4]));
  if (cmd == "edits" && argc == 4) return edits(argv[2], argv[3]);
  if (cmd == "journal-gen" && argc == 5) return journalGen(argv[2], std::stol(argv[3]), std::stol(argv[4]));
  if (cmd == "journal-open" && argc == 3) return journalOpen(argv[2]);
  if (cmd == "churn" && argc == 4) return churn(argv[2], std::stol(argv[3]));
  std::fprintf(stderr, "usage: see the comment at the top of bench/lazy_bench.cc\n");
  return 2;
}
