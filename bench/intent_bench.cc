// Path intents: the overlap search and the adversarial inputs.
//
//   tw-bench-intents match PATTERNS PATHS
//     FindPathOverlaps of the patterns (one a line, each an intent) against
//     the paths (one a line); prints one JSON line: the time, the warnings
//     and the matched paths, and every matched path on standard error (for
//     the comparison with git).
//   tw-bench-intents adversarial
//     PatternsOverlap and MatchesPath on hostile inputs at growing sizes;
//     one line per input and size with the time of one call.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "pathintent/glob_overlap.h"
#include "pathintent/search.h"

namespace {

// Blank lines are dropped, so a pattern's number in match counts only the lines that hold text. A
// file that cannot be opened yields an empty list, the same as an empty file.
std::vector<std::string> readLines(const char* path) {
  std::vector<std::string> out;
  std::ifstream f(path);
  for (std::string line; std::getline(f, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

double msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

int match(const char* patternsFile, const char* pathsFile) {
  std::vector<tw::intents::ActiveIntent> intents;
  for (const auto& p : readLines(patternsFile)) {
    // The size is read before the push, so the first pattern gets int_0 and IDs follow the order
    // of the file. All intents share one creator.
    intents.push_back({.ID = "int_" + std::to_string(intents.size()), .Pattern = p, .CreatorSubjectID = "u"});
  }
  auto paths = readLines(pathsFile);
  double best = 1e18;
  std::vector<tw::intents::OverlapWarning> got;
  // The fastest of three runs is reported, while got holds the result of the last one. Assigning
  // it also frees the previous run's warnings inside the timed span.
  for (int run = 0; run < 3; run++) {
    auto t = std::chrono::steady_clock::now();
    got = tw::intents::FindPathOverlaps(paths, intents, {}, {}, std::nullopt);
    best = std::min(best, msSince(t));
  }
  size_t matched = 0;
  for (const auto& w : got) {
    // This sums over the warnings, so a path listed by two of them is counted and printed twice.
    matched += w.MatchedPaths.size();
    for (const auto& p : w.MatchedPaths) std::cerr << p << "\n";
  }
  std::printf("{\"ms\": %.1f, \"warnings\": %zu, \"matched\": %zu}\n", best, got.size(), matched);
  return 0;
}

// With n of 0 the result is empty, so a pattern built from it keeps only its fixed parts.
std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

// Milliseconds of one call, the best of a few runs of enough calls.
double timeCall(const std::function<bool()>& f) {
  double best = 1e18;
  f();  // warm up
  for (int run = 0; run < 3; run++) {
    int calls = 0;
    auto t = std::chrono::steady_clock::now();
    // The body runs at least once: a call slower than 20 ms is timed alone, while one of 2 us is
    // averaged over about 10000 calls. Reading the clock after each call is part of the measured
    // time.
    do {
      // The volatile store keeps the compiler from discarding the result as unused.
      volatile bool r = f();
      (void)r;
      calls++;
    } while (msSince(t) < 20);
    best = std::min(best, msSince(t) / calls);
  }
  return best;
}

int adversarial() {
  using tw::intents::MatchesPath;
  using tw::intents::PatternsOverlap;
  // base is the smallest size tried. call builds its pattern and path strings itself, so their
  // construction is included in the time.
  struct input {
    const char* name;
    size_t base;
    std::function<bool(size_t)> call;
  };
  const input inputs[] = {
      {"overlap: n stars in one segment vs n stars", 24,
       [](size_t n) { return PatternsOverlap("/r/" + repeat("*a", n) + "*c", "/r/" + repeat("a*", n) + "b"); }},
      {"overlap: n ** segments vs a long plain-ish path", 24,
       [](size_t n) {
         return PatternsOverlap("/r/" + repeat("**/a/", n) + "c", "/r/" + repeat("*/", 4 * n) + "b");
       }},
      {"overlap: n ** segments on both sides", 24,
       [](size_t n) { return PatternsOverlap("/r/" + repeat("**/a/", n) + "c", "/r/" + repeat("**/b/", n) + "d"); }},
      {"overlap: n one-alternative brace groups", 1000,
       [](size_t n) { return PatternsOverlap("/r/x" + repeat("{a}", n) + "*", "/r/x" + repeat("a", n) + "b"); }},
      {"overlap: n empty brace groups", 1000,
       [](size_t n) { return PatternsOverlap("/r/x" + repeat("{}", n) + "*", "/r/y*"); }},
      {"overlap: n two-alternative brace groups (capped)", 1000,
       [](size_t n) { return PatternsOverlap("/r/" + repeat("{a,b}", n) + "*", "/r/" + repeat("c", n)); }},
      {"match: n stars in one segment", 24,
       [](size_t n) { return MatchesPath("/r/" + repeat("*a", n) + "*c", "/r/" + repeat("a", 8 * n) + "b"); }},
      {"match: n ** segments, path of 8n segments", 24,
       [](size_t n) { return MatchesPath("/r/" + repeat("**/a/", n) + "c", "/r/" + repeat("a/", 8 * n) + "b"); }},
      {"match: path of n segments", 200,
       [](size_t n) { return MatchesPath("/r/**/a/**/b/**/c", "/r/" + repeat("a/b/", n / 2) + "d"); }},
      {"match: n one-alternative brace groups", 1000,
       [](size_t n) { return MatchesPath("/r/x" + repeat("{a}", n) + "*", "/r/x" + repeat("a", n) + "b"); }},
      {"match: n nested brace groups", 1000,
       [](size_t n) { return MatchesPath("/r/" + repeat("{a,", n) + "b" + repeat("}", n), "/r/b"); }},
  };
  for (const auto& in : inputs) {
    double prev = 0;
    for (size_t k = 0; k < 3; k++) {
      // The size doubles at each step: a base of 24 gives 24, 48 and 96.
      size_t n = in.base << k;
      double ms = timeCall([&] { return in.call(n); });
      // The factor compares a row with the one before it, at half the size: about x2 means linear
      // growth, x4 quadratic, x8 cubic. The first row has nothing to compare with. Four characters
      // are kept, so 2.013400 prints as 2.01. The temporary string lives until printf returns,
      // which keeps its c_str() valid.
      std::printf("%-50s n=%6zu  %9.3f ms%s\n", in.name, n, ms,
                  k == 0 ? "" : (" (x" + std::to_string(ms / prev).substr(0, 4) + ")").c_str());
      prev = ms;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "match") return match(argv[2], argv[3]);
  if (argc == 2 && std::string(argv[1]) == "adversarial") return adversarial();
  std::fprintf(stderr, "usage: tw-bench-intents match PATTERNS PATHS | adversarial\n");
  return 2;
}
