// Starting repository code: `true` run contained only, as repository code
// with the owner's home left writable, as repository code with the home
// read-only (its working folder below the home bound back), and as a check
// starts it (a run folder of its own made and removed, its environment, the
// private temporary folders kept there), and that check start again with
// other agent daemons' folders listed in the home (each one's state and
// workspaces hidden as well), and as an agent daemon starts a
// conversation's runtime (in daemon 1's conversations/c1 with its run home
// run-homes/c1: each folder covered, only the run's own shown in it),
// interleaved.
// Prints the median wall milliseconds per run of each, and the CPU
// milliseconds per run its processes used (less swayed by the machine's
// load), as one JSON line.
//
//   tw-bench-isolate RUNS WORKDIR DAEMONSHOME DAEMON
// DAEMONSHOME: a home whose .tarnwick/agent-daemons lists the daemons;
// DAEMON: one of them, with conversations/c1 and run-homes/c1.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/repo_code.h"

namespace {

double childCpuMs() {
  struct rusage ru;
  getrusage(RUSAGE_CHILDREN, &ru);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: tw-bench-isolate RUNS WORKDIR DAEMONSHOME DAEMON\n";
    return 2;
  }
  int runs = std::stoi(argv[1]);
  if (!tw::IsolationAvailable()) {
    std::cerr << "unprivileged user and mount namespaces do not work here\n";
    return 1;
  }
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  const std::string daemon = argv[4];
  std::vector<double> times[6];
  double cpu[6] = {0, 0, 0, 0, 0, 0};
  for (int i = 0; i < runs; ++i) {
    for (int mode = 0; mode < 6; ++mode) {
      ::setenv("HOME", mode >= 4 ? argv[3] : home.c_str(), 1);
      // The check's start is timed with its folder made and removed; the
      // others from the start of the process, as before.
      double c0 = childCpuMs();
      auto start = std::chrono::steady_clock::now();
      tw::ProcessOptions po;
      po.argv = {"/bin/true"};
      po.dir = mode == 5 ? daemon + "/conversations/c1" : argv[2];
      po.out = po.err = tw::Stdio::Null;
      std::optional<tw::RunDirs> dirs;
      if (mode == 0) {
        po.contain = true;
      } else if (mode == 5) {
        tw::RunAsRepoCode(po, {daemon + "/run-homes/c1"});
        po.readOnlyInside.push_back(po.dir + "/.tw");
      } else {
        if (mode >= 3) {
          auto made = tw::RunDirs::Make("tw-bench-isolate-");
          if (!made) {
            std::cerr << made.error().Text() << "\n";
            return 1;
          }
          dirs.emplace(std::move(*made));
          po.env = tw::RepoCodeEnv(tw::Environ(), dirs->home(), dirs->tmp());
        }
        tw::RunAsRepoCode(po);
        if (mode == 1) po.readOnly.clear();
      }
      if (mode < 3 || mode == 5) {
        c0 = childCpuMs();
        start = std::chrono::steady_clock::now();
      }
      auto r = tw::RunProcess(po);
      dirs.reset();
      cpu[mode] += childCpuMs() - c0;
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (!r || !r->status.Success()) {
        std::cerr << "run failed: " << (r ? r->status.String() : r.error().Text()) << "\n";
        return 1;
      }
      times[mode].push_back(ms);
    }
  }
  std::printf(
      "{\"contained_ms\": %.2f, \"isolated_home_writable_ms\": %.2f, \"isolated_home_read_only_ms\": %.2f, "
      "\"check_start_ms\": %.2f, \"check_start_daemons_listed_ms\": %.2f, \"contained_cpu_ms\": %.2f, "
      "\"isolated_home_writable_cpu_ms\": %.2f, \"isolated_home_read_only_cpu_ms\": %.2f, \"check_start_cpu_ms\": %.2f, "
      "\"check_start_daemons_listed_cpu_ms\": %.2f, \"runtime_start_ms\": %.2f, \"runtime_start_cpu_ms\": %.2f, "
      "\"pid_namespace\": %s}\n",
      median(times[0]), median(times[1]), median(times[2]), median(times[3]), median(times[4]), cpu[0] / runs,
      cpu[1] / runs, cpu[2] / runs, cpu[3] / runs, cpu[4] / runs, median(times[5]), cpu[5] / runs,
      tw::PidIsolationAvailable() ? "true" : "false");
  return 0;
}
