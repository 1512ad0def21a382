// Seeds the commit of the show benchmark (bench/run-show) into a
// tw-testserver: a base commit of FILES text files of LINES lines each,
// then a commit that changes one line in the middle of every file.
//
//   tw-bench-history seed ADDR FILES LINES   prints the second commit's id
//   tw-bench-history bigfile ADDR LINES       commits /acme/big/big.txt
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "server/control.h"

namespace {

using namespace tw;

std::string text(int file, int lines, bool changed) {
  std::string s;
  s.reserve(static_cast<size_t>(lines) * 12);
  for (int i = 0; i < lines; i++) {
    if (changed && i == lines / 2) {
      s += fmt::format("changed {} {}\n", file, i);
    } else {
      s += fmt::format("f{} l{}\n", file, i);
    }
  }
  return s;
}

int seed(const std::string& addr, int files, int lines) {
  testserver::RemoteControl ctl(addr);
  std::string last;
  for (bool changed : {false, true}) {
    // Base commits of about 8 MiB each keep every control call short; the
    // changing commit is one (about 12 MiB for 2,000 files of 500 lines).
    Json doc = Json::object();
    Json& list = doc["files"] = Json::object();
    size_t bytes = 0;
    for (int f = 0; f < files; f++) {
      std::string t = text(f, lines, changed);
      bytes += t.size();
      list[fmt::format("/acme/app/d{}/f{}.txt", f % 20, f)] = Json{{"data", std::move(t)}};
      if (bytes > (8u << 20) && !changed) {
        auto r = ctl.Control("content.commit", doc);
        if (!r) return std::fprintf(stderr, "seed: %s\n", r.error().Text().c_str()), 1;
        list = Json::object();
        bytes = 0;
      }
    }
    if (changed) doc["message"] = "change one line in every file";
    auto r = ctl.Control("content.commit", doc);
    if (!r) return std::fprintf(stderr, "seed: %s\n", r.error().Text().c_str()), 1;
    last = (*r)["commit_id"].get<std::string>();
  }
  std::printf("%s\n", last.c_str());
  return 0;
}

int bigfile(const std::string& addr, int lines, const std::string& path = "/acme/big/big.txt") {
  testserver::RemoteControl ctl(addr);
  std::string t;
  for (int i = 0; i < lines; i++) t += fmt::format("line {} of the big file: the quick brown fox\n", i);
  Json doc = {{"files", {{path, {{"data", t}}}}}};
  auto r = ctl.Control("content.commit", doc);
  if (!r) return std::fprintf(stderr, "bigfile: %s\n", r.error().Text().c_str()), 1;
  std::printf("%s\n", (*r)["commit_id"].get<std::string>().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "seed") return seed(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (argc == 4 && std::string(argv[1]) == "bigfile") return bigfile(argv[2], std::atoi(argv[3]));
  if (argc == 5 && std::string(argv[1]) == "bigfile") return bigfile(argv[2], std::atoi(argv[3]), argv[4]);
  std::fprintf(stderr, "usage: tw-bench-history seed ADDR FILES LINES | bigfile ADDR LINES [PATH]\n");
  return 2;
}
