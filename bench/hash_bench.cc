// Hashing files into the object cache, one thread: reads NUL-separated
// paths on standard input, stores each with PutFile, and prints the bytes
// stored and the wall and CPU time as one JSON line.
//
//   tw-bench-hash CACHE_DIR < paths
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "bench_util.h"
#include "store/object_cache.h"

namespace {

using tw::bench::cpuSeconds;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tw-bench-hash CACHE_DIR < NUL-separated paths\n");
    return 2;
  }
  auto cache = tw::store::ObjectCache::New(argv[1]);
  if (!cache) {
    std::fprintf(stderr, "%s\n", cache.error().Text().c_str());
    return 1;
  }
  std::string path;
  int64_t files = 0, bytes = 0;
  double cpu0 = cpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  while (std::getline(std::cin, path, '\0')) {
    if (path.empty()) continue;
    auto obj = cache->PutFile(path);
    if (!obj) {
      std::fprintf(stderr, "%s\n", obj.error().Text().c_str());
      return 1;
    }
    files++;
    bytes += obj->Size;
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = cpuSeconds() - cpu0;
  std::printf("{\"files\": %lld, \"bytes\": %lld, \"wall_s\": %.4f, \"cpu_s\": %.4f}\n", static_cast<long long>(files),
              static_cast<long long>(bytes), wall, cpu);
  return 0;
}
