// The slice of the workspace benchmarks (bench/run-workspace): the same tree
// committed into a tw-testserver and written to disk for git.
//
//   tw-bench-workspace seed ADDR FILES [BIG_MIB]   commit the tree into /acme/app
//   tw-bench-workspace tree DIR FILES [BIG_MIB]    write it under DIR/acme/app
//   tw-bench-workspace touch ADDR FILES N ROUND [BIG_MIB]
//   tw-bench-workspace touchtree DIR FILES N ROUND [BIG_MIB]
//       round ROUND of a remote change (bench/run-sync): N files spread over
//       the tree get new contents of the same size, and with BIG_MIB the big
//       file a new content; committed, or written over the tree in DIR
//
// FILES files in five top folders (d0 … d4) of ten subfolders each: every
// thousandth file 6 MiB, the rest 1 to 27 KiB, about 200 MiB for 10,000.
// With TW_BENCH_SMALL=1 in the environment every file is small instead,
// 200 B to 4 KiB. BIG_MIB adds one file of that size (acme/app/big/huge.bin).
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/files.h"
#include "server/content_model.h"
#include "server/control.h"

namespace {

using namespace tw;

struct benchFile {
  std::string path;  // below /acme/app
  int64_t size;
  uint64_t seed;
};

std::vector<benchFile> tree(int files, int64_t bigMiB) {
  const char* smallEnv = std::getenv("TW_BENCH_SMALL");
  const bool small = smallEnv != nullptr && std::string(smallEnv) == "1";
  std::vector<benchFile> out;
  for (int i = 0; i < files; i++) {
    uint64_t x = static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull + 7;
    x ^= x >> 31;
    int64_t size = small               ? 200 + static_cast<int64_t>(x % 3897)
                   : i % 1000 == 7 ? (6 << 20)
                                   : 1024 + static_cast<int64_t>(x % (26 << 10));
    out.push_back({fmt::format("d{}/s{}/f{}.dat", i / (files / 5 > 0 ? files / 5 : 1), i % 10, i), size,
                   static_cast<uint64_t>(i + 1)});
  }
  if (bigMiB > 0) out.push_back({"big/huge.bin", bigMiB << 20, 999999});
  return out;
}

int seed(const std::string& addr, const std::vector<benchFile>& files) {
  Json doc = Json::object();
  Json& list = doc["files"] = Json::object();
  for (const auto& f : files) list["/acme/app/" + f.path] = Json{{"size", f.size}, {"seed", f.seed}};
  testserver::RemoteControl ctl(addr);
  ctl.SetTimeout(std::chrono::minutes(10));  // a 1 GiB file takes a while on a loaded machine
  auto r = ctl.Control("content.commit", doc);
  if (!r) {
    std::fprintf(stderr, "seed: %s\n", r.error().Text().c_str());
    return 1;
  }
  std::printf("%s\n", (*r)["commit_id"].get<std::string>().c_str());
  return 0;
}

int writeTree(const std::string& dir, const std::vector<benchFile>& files) {
  for (const auto& f : files) {
    std::string path = dir + "/acme/app/" + f.path;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::string data = testserver::ContentModel::GeneratedData(f.size, f.seed);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (!fd.valid() || WriteAll(fd.get(), data, path) || fd.Close(path)) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}

// The files of round `round` of remote changes: n of the tree's files, spread
// evenly, each with a new content of its size.
std::vector<benchFile> touched(int files, int n, int round, int64_t bigMiB) {
  std::vector<benchFile> all = tree(files, 0), out;
  int step = n > 0 && files / n > 0 ? files / n : 1;
  for (int k = 0; k < n && k * step < files; k++) {
    benchFile f = all[static_cast<size_t>(k * step)];
    f.seed += static_cast<uint64_t>(round) * 1000003u;
    out.push_back(f);
  }
  if (bigMiB > 0) out.push_back({"big/huge.bin", bigMiB << 20, 999999u + static_cast<uint64_t>(round)});
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: tw-bench-workspace seed ADDR FILES [BIG_MIB] | tree DIR FILES [BIG_MIB]\n");
    return 2;
  }
  std::string mode = argv[1], target = argv[2];
  if ((mode == "touch" || mode == "touchtree") && argc > 5) {
    auto changed = touched(std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), argc > 6 ? std::atoll(argv[6]) : 0);
    return mode == "touch" ? seed(target, changed) : writeTree(target, changed);
  }
  auto files = tree(std::atoi(argv[3]), argc > 4 ? std::atoll(argv[4]) : 0);
  if (mode == "seed") return seed(target, files);
  if (mode == "tree") return writeTree(target, files);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
