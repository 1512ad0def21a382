// Reads two files and writes their diff, compacted to three lines of context,
// to standard output: the process timed beside diff -u and git diff.
//   tw-bench-diff [--two-step] [--loops N] OLD NEW
// --two-step writes the whole-file hunk first and compacts that text, as is
// done for diff text that comes from elsewhere; the default writes the
// compacted text directly, as the diff commands show a computed diff.
// --loops N computes the diff N times after reading the files and prints the
// mean time of one to standard error: the engine without process start-up.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/files.h"
#include "diffutil/compact.h"
#include "diffutil/line_diff.h"

int main(int argc, char** argv) {
  bool twoStep = false;
  long loops = 0;
  int arg = 1;
  for (; arg < argc - 2; ++arg) {
    std::string_view a = argv[arg];
    if (a == "--two-step") {
      twoStep = true;
    } else if (a == "--loops" && arg + 1 < argc - 2) {
      loops = std::strtol(argv[++arg], nullptr, 10);
    } else {
      break;
    }
  }
  if (argc - arg != 2) {
    std::fprintf(stderr, "usage: tw-bench-diff [--two-step] [--loops N] OLD NEW\n");
    return 2;
  }
  const char* oldPath = argv[arg];
  const char* newPath = argv[arg + 1];
  auto oldData = tw::ReadFile(oldPath);
  auto newData = tw::ReadFile(newPath);
  if (!oldData.ok() || !newData.ok()) {
    std::fprintf(stderr, "%s\n", (!oldData.ok() ? oldData.error() : newData.error()).Text().c_str());
    return 2;
  }
  tw::diffutil::File oldFile{oldPath, true, std::move(*oldData)}, newFile{newPath, true, std::move(*newData)};
  auto once = [&] {
    return twoStep ? tw::diffutil::compactUnifiedDiff(tw::diffutil::UnifiedFileDiff(oldFile, newFile), 3)
                   : tw::diffutil::CompactFileDiff(oldFile, newFile, 3);
  };
  if (loops > 0) {
    auto start = std::chrono::steady_clock::now();
    size_t bytes = 0;
    for (long i = 0; i < loops; ++i) bytes += once().size();
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    std::fprintf(stderr, "%.2f ms per diff (%zu bytes)\n", took.count() / static_cast<double>(loops),
                 bytes / static_cast<size_t>(loops));
    return 0;
  }
  std::string diff = once();
  if (tw::WriteAll(STDOUT_FILENO, diff, "standard output")) return 2;
  return diff.empty() ? 0 : 1;
}
