// ResolvePlan over a tree on disk: reads the changed paths (one per line),
// resolves the plan with a reader over TREE and prints, as one JSON line,
// the plan's time, the reads (all and distinct), the files found, the plan's
// counts and the peak resident memory. The consulted files that exist are
// written to CONSULTED, one per line, for the anchor to load the same files.
//
// tw-bench-plan --parse FILE NODES: ParsePartial of one file with a copy
// budget of NODES nodes for the whole file (0: none), its time and memory.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "checks/parse_internal.h"
#include "checks/plan.h"

namespace {

class diskReader : public tw::checks::TreeReader {
 public:
  explicit diskReader(std::string root) : root_(std::move(root)) {}
  tw::Result<std::string> ReadFile(const tw::Context&, const std::string&, const std::string& path) override {
    ++reads[path];
    std::string rel = path[0] == '/' ? path.substr(1) : path;
    tw::Result<std::string> data = tw::ReadFile(root_ + "/" + rel);
    if (data.ok()) found.push_back(root_ + "/" + rel);
    return data;
  }
  std::map<std::string, int> reads;
  std::vector<std::string> found;

 private:
  std::string root_;
};

}  // namespace

long peakKiB() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

int parseOne(const char* path, const char* nodes) {
  tw::Result<std::string> data = tw::ReadFile(path);
  if (!data.ok()) {
    std::cerr << data.error().Text() << "\n";
    return 1;
  }
  size_t budget = std::stoull(nodes);
  if (budget == 0) budget = SIZE_MAX;
  auto start = std::chrono::steady_clock::now();
  auto f = tw::checks::parsePartialWithBudget(*data, budget, budget == SIZE_MAX ? SIZE_MAX : size_t{32} << 20);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!f.ok()) {
    std::cerr << f.error().Text() << "\n";
    return 1;
  }
  std::cout << "{\"ms\": " << ms << ", \"checks\": " << f->Checks.size() << ", \"problems\": " << f->Problems.size()
            << ", \"peak_kib\": " << peakKiB() << "}\n";
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--parse") return parseOne(argv[2], argv[3]);
  if (argc != 4) {
    std::cerr << "usage: tw-bench-plan TREE CHANGED CONSULTED\n";
    return 2;
  }
  std::vector<std::string> changed;
  {
    std::ifstream in(argv[2]);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) changed.push_back(line);
    }
  }
  diskReader reader(argv[1]);
  auto start = std::chrono::steady_clock::now();
  tw::Result<tw::checks::Plan> plan =
      tw::checks::ResolvePlan(tw::Context::Background(), &reader, "", changed, {"/"}, {"acct/p00/lint-required"});
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!plan.ok()) {
    std::cerr << plan.error().Text() << "\n";
    return 1;
  }
  size_t total = 0, most = 0;
  for (const auto& [path, n] : reader.reads) {
    total += static_cast<size_t>(n);
    most = std::max(most, static_cast<size_t>(n));
  }
  std::ofstream out(argv[3]);
  for (const std::string& f : reader.found) out << f << "\n";
  std::cout << "{\"ms\": " << ms << ", \"changed\": " << changed.size() << ", \"reads\": " << total
            << ", \"distinct\": " << reader.reads.size() << ", \"max_reads_per_path\": " << most
            << ", \"files\": " << reader.found.size() << ", \"runnable\": " << plan->Runnable.size()
            << ", \"triggered\": " << plan->Triggered.size() << ", \"skipped\": " << plan->Skipped.size()
            << ", \"errored\": " << plan->Errored.size() << ", \"peak_kib\": " << peakKiB() << "}\n";
  return 0;
}
