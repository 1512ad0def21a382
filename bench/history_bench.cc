// Seeds the commit of the show benchmark (bench/run-show) into a
// tw-testserver: a base commit of FILES text files of LINES lines each,
// then a commit that changes one line in the middle of every file.
//
//   tw-bench-history seed ADDR FILES LINES   prints the second commit's id
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "server/control.h"

namespace {

using namespace tw;

std::string text(int file, int lines, bool changed) {
  std::string s;
  s.reserve(static_cast<size_t>(lines) * 40);
  for (int i = 0; i < lines; i++) {
    if (changed && i == lines / 2) {
      s += fmt::format("changed line {} of file {}\n", i, file);
    } else {
      s += fmt::format("file {} line {}: the quick brown fox\n", file, i);
    }
  }
  return s;
}

int seed(const std::string& addr, int files, int lines) {
  testserver::RemoteControl ctl(addr);
  std::string last;
  for (bool changed : {false, true}) {
    // Commits of about 8 MiB each keep every control call short.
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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "seed") return seed(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  std::fprintf(stderr, "usage: tw-bench-history seed ADDR FILES LINES\n");
  return 2;
}
