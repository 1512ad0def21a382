// Three-way line merge of three files to standard output; exit 1 when the
// sides do not merge. Timed beside git merge-file -p.
//   tw-bench-merge LOCAL BASE REMOTE   (git merge-file's order)
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/files.h"
#include "diffutil/line_merge.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: tw-bench-merge LOCAL BASE REMOTE\n");
    return 2;
  }
  auto local = tw::ReadFile(argv[1]);
  auto base = tw::ReadFile(argv[2]);
  auto remote = tw::ReadFile(argv[3]);
  for (auto* r : {&local, &base, &remote}) {
    if (!r->ok()) {
      std::fprintf(stderr, "%s\n", r->error().Text().c_str());
      return 2;
    }
  }
  std::optional<std::string> merged = tw::diffutil::MergeTextLines(*base, *local, *remote);
  if (!merged) return 1;
  if (tw::WriteAll(STDOUT_FILENO, *merged, "standard output")) return 2;
  return 0;
}
