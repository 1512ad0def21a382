// Review of new files before a changeset is created: grouping N additions in
// new folders against a base of M files, timed beside sorting the same new
// paths in the same run. Prints median times and the ratio to the sort.
//   tw-bench-review
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "changesets/review.h"

namespace {

using Clock = std::chrono::steady_clock;

double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

tw::workspace::FileMap makeBase(int files) {
  tw::workspace::FileMap m;
  // 100 files per folder, folders spread over two levels.
  for (int i = 0; i < files; ++i) {
    std::string p = "/acme/web/src/m" + std::to_string(i / 10000) + "/d" + std::to_string(i / 100) + "/file" +
                    std::to_string(i) + ".go";
    m.emplace_hint(m.end(), p, tw::workspace::BaseSnapshotFile{p, "", "", 0, 0});
  }
  return m;
}

tw::workspace::FileEdits makeAdditions(int files, int folders) {
  tw::workspace::FileEdits edits;
  edits.reserve(files);
  for (int i = 0; i < files; ++i) {
    tarnwick::core::v1::FileEdit e;
    e.set_op("upsert");
    int f = i % folders;
    e.set_path("/acme/web/gen" + std::to_string(f) + "/pkg/sub" + std::to_string(i / folders % 7) + "/out" +
               std::to_string(i) + ".js");
    edits.push_back(std::move(e));
  }
  return edits;
}

}  // namespace

int main() {
  const std::vector<std::string> included = {"/acme/web"};
  std::printf("%-10s %-10s %-9s %12s %12s %8s\n", "base", "additions", "folders", "review ms", "sort ms", "ratio");
  for (int baseFiles : {100000, 1000000}) {
    tw::workspace::FileMap base = makeBase(baseFiles);
    for (int additions : {50000, 100000}) {
      tw::workspace::FileEdits edits = makeAdditions(additions, additions / 100);
      std::vector<double> review, sort;
      size_t groups = 0;
      for (int run = 0; run < 5; ++run) {
        auto t0 = Clock::now();
        auto inBase = [&](const std::string& p) { return base.count(p) > 0; };
        if (tw::changesets::hasReviewableAdditions(edits, inBase, included))
          groups = tw::changesets::newDirAdditions(edits, base, included).size();
        auto t1 = Clock::now();
        std::vector<std::string> paths;
        paths.reserve(edits.size());
        for (const auto& e : edits) paths.push_back(e.path());
        std::sort(paths.begin(), paths.end());
        auto t2 = Clock::now();
        review.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        sort.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
      }
      double r = medianMs(review), s = medianMs(sort);
      std::printf("%-10d %-10d %-9zu %12.1f %12.1f %7.2fx\n", baseFiles, additions, groups, r, s, r / s);
    }
  }
  return 0;
}
