// Reads two files and writes their diff, compacted to three lines of context,
// to standard output: the process timed beside diff -u and git diff.
//   tw-bench-diff OLD NEW
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/files.h"
#include "diffutil/compact.h"
#include "diffutil/line_diff.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tw-bench-diff OLD NEW\n");
    return 2;
  }
  auto oldData = tw::ReadFile(argv[1]);
  auto newData = tw::ReadFile(argv[2]);
  if (!oldData.ok() || !newData.ok()) {
    std::fprintf(stderr, "%s\n", (!oldData.ok() ? oldData.error() : newData.error()).Text().c_str());
    return 2;
  }
  std::string diff = tw::diffutil::compactUnifiedDiff(
      tw::diffutil::UnifiedFileDiff({argv[1], true, std::move(*oldData)}, {argv[2], true, std::move(*newData)}), 3);
  if (tw::WriteAll(STDOUT_FILENO, diff, "standard output")) return 2;
  return diff.empty() ? 0 : 1;
}
