// Image build contexts: resolves (confines and hashes) a build context
// whose inputs are "." and copies the inputs into an empty folder, printing
// the CPU and wall time of each step as one JSON line on standard error.
//
//   tw-bench-context WORKSPACE CONTEXT_DIR DEST
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <iostream>

#include "bench_util.h"
#include "checkexec/build_context.h"

namespace {

using tw::bench::cpuSeconds;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: tw-bench-context WORKSPACE CONTEXT_DIR DEST\n";
    return 2;
  }
  tw::checks::ImageBuild build{argv[2], "Dockerfile", {"."}, {}};
  double c0 = cpuSeconds(), w0 = now();
  auto img = tw::checkexec::resolveBuiltImage(argv[1], "", build);
  double c1 = cpuSeconds(), w1 = now();
  if (!img) {
    std::cerr << "resolve: " << img.error().Text() << "\n";
    return 1;
  }
  tw::Err e = tw::checkexec::copyContext(img->root, argv[3], img->files, &img->digests);
  double c2 = cpuSeconds(), w2 = now();
  if (e) {
    std::cerr << "copy: " << e.Text() << "\n";
    return 1;
  }
  std::fprintf(stderr,
               "{\"files\": %zu, \"tag\": \"%s\", \"resolve_cpu\": %.3f, \"resolve_wall\": %.3f, \"copy_cpu\": %.3f, "
               "\"copy_wall\": %.3f}\n",
               img->files.size(), img->Tag.c_str(), c1 - c0, w1 - w0, c2 - c1, w2 - w1);
  return 0;
}
