// Small helpers shared by the benchmark programs.
#ifndef TW_BENCH_BENCH_UTIL_H_
#define TW_BENCH_BENCH_UTIL_H_

#include <sys/resource.h>

namespace tw::bench {

// User plus system CPU time of this process so far, in seconds.
inline double cpuSeconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

}  // namespace tw::bench

#endif  // TW_BENCH_BENCH_UTIL_H_
