// Reads two files and writes their diff, compacted to three lines of context,
// to standard output: the process timed beside diff -u and git diff.
//   tw-bench-diff [--two-step] OLD NEW
// --two-step writes the whole-file hunk first and compacts that text, as is
// done for diff text that comes from elsewhere; the default writes the
// compacted text directly, as the diff commands show a computed diff.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "base/files.h"
#include "diffutil/compact.h"
#include "diffutil/line_diff.h"

int main(int argc, char** argv) {
  bool twoStep = argc == 4 && std::string_view(argv[1]) == "--two-step";
  if (argc != 3 && !twoStep) {
    std::fprintf(stderr, "usage: tw-bench-diff [--two-step] OLD NEW\n");
    return 2;
  }
  const char* oldPath = argv[argc - 2];
  const char* newPath = argv[argc - 1];
  auto oldData = tw::ReadFile(oldPath);
  auto newData = tw::ReadFile(newPath);
  if (!oldData.ok() || !newData.ok()) {
    std::fprintf(stderr, "%s\n", (!oldData.ok() ? oldData.error() : newData.error()).Text().c_str());
    return 2;
  }
  tw::diffutil::File oldFile{oldPath, true, std::move(*oldData)}, newFile{newPath, true, std::move(*newData)};
  std::string diff = twoStep ? tw::diffutil::compactUnifiedDiff(tw::diffutil::UnifiedFileDiff(oldFile, newFile), 3)
                             : tw::diffutil::CompactFileDiff(oldFile, newFile, 3);
  if (tw::WriteAll(STDOUT_FILENO, diff, "standard output")) return 2;
  return diff.empty() ? 0 : 1;
}
