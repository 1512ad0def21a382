// The round trip of one ReadFiles call of one file through a tw-testserver
// on loopback, for the paths on standard input (one per line), each asked
// once on one connection made before the first call:
//
//   tw-bench-readfiles ADDR COMMIT [--gzip] < paths
//
// With --gzip the calls ask for gzip, as the client's file reads do.
// Prints one JSON line: calls, median and 95th percentile in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "proto/core/v1/repository.pb.h"
#include "rpc/conn.h"
#include "store/clients.h"

int main(int argc, char** argv) {
  using namespace tw;
  namespace v1 = ::tarnwick::core::v1;
  if (argc != 3 && !(argc == 4 && std::string(argv[3]) == "--gzip")) {
    std::fprintf(stderr, "usage: tw-bench-readfiles ADDR COMMIT [--gzip] < paths\n");
    return 2;
  }
  Context ctx = Context::Background().WithToken("tok-alice");
  auto conn = rpc::dial(ctx, argv[1]);
  if (!conn) return std::fprintf(stderr, "dial: %s\n", conn.error().Text().c_str()), 1;
  store::RepositoryServiceClient repo(*conn);
  std::vector<double> ms;
  bool gzip = argc == 4 && std::string(argv[3]) == "--gzip";
  std::string path;
  while (std::getline(std::cin, path)) {
    if (path.empty()) continue;
    v1::ReadFilesRequest req;
    req.set_commit_id(argv[2]);
    req.mutable_slice()->set_account("alice");
    req.mutable_slice()->set_slice("home");
    req.add_paths(path);
    auto t0 = std::chrono::steady_clock::now();
    auto got = repo.ReadFiles(ctx, req, rpc::CallOptions{.compress = gzip});
    auto t1 = std::chrono::steady_clock::now();
    if (!got) return std::fprintf(stderr, "ReadFiles %s: %s\n", path.c_str(), got.error().Text().c_str()), 1;
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  if (ms.empty()) return std::fprintf(stderr, "no paths\n"), 2;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))]; };
  std::printf("{\"op\": \"ReadFiles round trip, one file%s\", \"calls\": %zu, \"median_ms\": %.2f, \"p95_ms\": %.2f}\n",
              gzip ? ", gzip" : "", ms.size(), at(0.5), at(0.95));
  return 0;
}
