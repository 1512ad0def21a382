// Secret masking over a log: reads the secrets (one a line) and the log,
// masks the log whole and then again in 64 KiB pieces through the streamed
// form, writes the masked text to standard output and prints the CPU time
// of each pass as one JSON line on standard error.
//
//   tw-bench-mask SECRETS LOG > masked
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "secretmask/masker.h"

namespace {

using tw::bench::cpuSeconds;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tw-bench-mask SECRETS LOG > masked\n");
    return 2;
  }
  std::vector<std::string> secrets;
  std::ifstream sf(argv[1]);
  for (std::string line; std::getline(sf, line);) secrets.push_back(line);
  std::ifstream lf(argv[2], std::ios::binary);
  std::stringstream buf;
  buf << lf.rdbuf();
  std::string log = buf.str();

  auto m = tw::secretmask::New(secrets);
  double t0 = cpuSeconds();
  std::string whole = tw::secretmask::Mask(m.get(), log);
  double t1 = cpuSeconds();
  tw::secretmask::StreamMasker s(m);
  std::string streamed;
  streamed.reserve(log.size());
  for (size_t off = 0; off < log.size(); off += 64 << 10) {
    streamed += s.Write(std::string_view(log).substr(off, 64 << 10));
  }
  streamed += s.Finish();
  double t2 = cpuSeconds();
  if (streamed != whole) {
    std::fprintf(stderr, "streamed and whole masking differ\n");
    return 1;
  }
  std::fwrite(whole.data(), 1, whole.size(), stdout);
  std::fprintf(stderr, "{\"bytes\":%zu,\"mask_cpu_s\":%.3f,\"stream_cpu_s\":%.3f}\n", log.size(), t1 - t0, t2 - t1);
  return 0;
}
