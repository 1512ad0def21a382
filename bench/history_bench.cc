// Seeds the commit of the show benchmark (bench/run-show) into a
// tw-testserver: a base commit of FILES text files of LINES lines each,
// then a commit that changes one line in the middle of every file.
//
//   tw-bench-history seed ADDR FILES LINES   prints the second commit's id
//   tw-bench-history bigfile ADDR LINES [PATH [CHANGE]]
//       commits /acme/big/big.txt (or PATH) of LINES lines; CHANGE "append"
//       adds one line at its end, "edit" edits 10 lines spread over it
//   tw-bench-history bigcs ADDR LINES PATH CHANGE BASE ID
//       puts an open changeset ID on commit BASE whose one edit is the
//       same file with CHANGE made
#include <chrono>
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

std::string bigText(int lines, const std::string& change) {
  std::string t;
  t.reserve(static_cast<size_t>(lines) * 52);
  const int every = lines / 11;
  for (int i = 0; i < lines; i++) {
    const bool edited = change == "edit" && every > 0 && i % every == 0 && i > 0 && i / every <= 10;
    t += fmt::format("{} {} of the big file: the quick brown fox\n", edited ? "EDITED" : "line", i);
  }
  if (change == "append") t += "one line appended at the end\n";
  return t;
}

bool knownChange(const std::string& change) { return change.empty() || change == "append" || change == "edit"; }

// A control call carrying a huge file takes long on a loaded machine.
constexpr std::chrono::seconds kBigCallTimeout{600};

int bigfile(const std::string& addr, int lines, const std::string& path, const std::string& change) {
  if (!knownChange(change)) return std::fprintf(stderr, "bigfile: unknown change %s\n", change.c_str()), 2;
  testserver::RemoteControl ctl(addr);
  ctl.SetTimeout(kBigCallTimeout);
  Json doc = {{"files", {{path, {{"data", bigText(lines, change)}}}}}};
  auto r = ctl.Control("content.commit", doc);
  if (!r) return std::fprintf(stderr, "bigfile: %s\n", r.error().Text().c_str()), 1;
  std::printf("%s\n", (*r)["commit_id"].get<std::string>().c_str());
  return 0;
}

int bigcs(const std::string& addr, int lines, const std::string& path, const std::string& change,
          const std::string& base, const std::string& id) {
  if (!knownChange(change)) return std::fprintf(stderr, "bigcs: unknown change %s\n", change.c_str()), 2;
  testserver::RemoteControl ctl(addr);
  ctl.SetTimeout(kBigCallTimeout);
  Json edit = {{"op", "upsert"}, {"path", path}, {"data", bigText(lines, change)}};
  Json ps = {{"id", "ps_1"}, {"number", 1}, {"base_commit_id", base}, {"file_edits", Json::array({edit})}};
  Json cs = {{"id", id},
             {"title", "big file " + change},
             {"status", "open"},
             {"authoring_slice", {{"account", "acme"}, {"slice", "big"}}},
             {"patchsets", Json::array({ps})}};
  auto r = ctl.Control("changeset.put", cs);
  if (!r) return std::fprintf(stderr, "bigcs: %s\n", r.error().Text().c_str()), 1;
  std::printf("%s\n", id.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (argc == 5 && cmd == "seed") return seed(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (argc >= 4 && argc <= 6 && cmd == "bigfile") {
    return bigfile(argv[2], std::atoi(argv[3]), argc > 4 ? argv[4] : "/acme/big/big.txt", argc > 5 ? argv[5] : "");
  }
  if (argc == 8 && cmd == "bigcs") return bigcs(argv[2], std::atoi(argv[3]), argv[4], argv[5], argv[6], argv[7]);
  std::fprintf(stderr,
               "usage: tw-bench-history seed ADDR FILES LINES | bigfile ADDR LINES [PATH [CHANGE]] |\n"
               "       bigcs ADDR LINES PATH CHANGE BASE ID\n");
  return 2;
}
