// The slice listing and the env filler through the real tw binary against
// an in-process test server on loopback.
//
//   tw-bench-slices list [SLICES]         slice list of an account with SLICES
//                                         slices (default 1000): time and calls
//   tw-bench-slices browse [SLICES]       browse of a path in the last of
//                                         SLICES slices: time and calls
//   tw-bench-slices env [LINES...]        secret env of templates of LINES
//                                         lines (default 25000 50000 100000),
//                                         one placeholder in a hundred lines:
//                                         time, reveal calls, and sed doing the
//                                         same substitutions on the same file
//
// Each line of output is one JSON record. Times are the best of five runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "harness/build_paths.h"
#include "harness/process.h"
#include "server/test_server.h"

namespace {

using namespace tw;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;

std::map<std::string, int> traceCalls(const fs::path& trace) {
  std::map<std::string, int> calls;
  std::ifstream in(trace);
  std::string line;
  while (std::getline(in, line)) {
    auto j = ParseJSON(line);
    if (!j.ok()) continue;
    std::string rpc = j->value("rpc", std::string());
    calls[rpc.substr(rpc.rfind('/') + 1)]++;
  }
  return calls;
}

// Runs the program kRuns times; the best wall time in milliseconds.
double best(const e2e::Command& cmd, e2e::RunResult* last) {
  double bestMs = 1e18;
  for (int i = 0; i < kRuns; i++) {
    auto start = Clock::now();
    auto r = e2e::RunCommand(cmd);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!r.ok() || r->exitCode != 0) {
      std::fprintf(stderr, "%s failed: %s\n", cmd.program.c_str(), r.ok() ? r->Describe().c_str() : "");
      std::exit(1);
    }
    *last = *r;
    bestMs = std::min(bestMs, ms);
  }
  return bestMs;
}

e2e::EnvMap envFor(testserver::TestServer& server, const fs::path& home, const fs::path& trace) {
  return {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
          {"HOME", home.string()},
          {"TW_SERVER_ADDR", server.address()},
          {"TW_TOKEN", "tok-alice"},
          {"TW_TRACE", trace.string()}};
}

// `browse` of a path outside any workspace lists the account's slices to
// find the most specific one (the last, so every page is read).
int benchList(int slices, bool browse) {
  testserver::TestServer server;
  Json seed = Json::parse(R"({"users": [{"username": "alice", "token": "tok-alice"}],
                              "accounts": [{"name": "acme", "members": [{"username": "alice", "role": "owner"}]}]})");
  Json list = Json::array();
  for (int i = 0; i < slices; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "slice-%05d", i);
    list.push_back({{"account", "acme"}, {"name", name}, {"included_paths", {std::string("/acme/") + name}}});
  }
  seed["slices"] = list;
  if (server.Seed(seed) || server.Start()) return 1;
  fs::path work = fs::temp_directory_path() / ("tw-bench-slices-" + std::to_string(::getpid()));
  fs::create_directories(work);
  e2e::Command cmd;
  cmd.program = e2e::TwBinary();
  char last[32];
  std::snprintf(last, sizeof last, "slice-%05d", slices - 1);
  if (browse) {
    cmd.args = {"browse", std::string("/acme/") + last + "/readme.md", "--print", "--quiet"};
  } else {
    cmd.args = {"slice", "list", "acme", "--json"};
  }
  cmd.env = envFor(server, work, work / "list.trace");
  e2e::RunResult r;
  double ms = best(cmd, &r);
  auto calls = traceCalls(work / "list.trace");
  auto out = ParseJSON(r.out);
  Json rec = {{"bench", browse ? "browse" : "slice list"},
              {"slices", slices},
              {"list_calls_per_run", calls["ListSlices"] / kRuns},
              {"ms", ms}};
  if (browse) {
    rec["link_names_last_slice"] = r.out.find(std::string("/slices/acme/") + last + "?") != std::string::npos;
  } else {
    rec["listed"] = out.ok() ? (*out)["slices"].size() : 0;
  }
  std::printf("%s\n", rec.dump().c_str());
  fs::remove_all(work);
  return 0;
}

int benchEnv(const std::vector<int>& sizes) {
  testserver::TestServer server;
  if (server.Seed(Json::parse(R"({"users": [{"username": "alice", "token": "tok-alice"}],
                                  "accounts": [{"name": "acme", "members": [{"username": "alice", "role": "owner"}]}]})")) ||
      server.Start()) {
    return 1;
  }
  constexpr int kSecrets = 1000;
  for (int i = 0; i < kSecrets; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "SECRET_%04d", i);
    auto r = server.Control("secret.put", {{"account", "acme"},
                                           {"name", name},
                                           {"value", "value-" + std::to_string(i) + "/x"},
                                           {"paths", {"/acme"}}});
    if (!r.ok()) return 1;
  }
  fs::path work = fs::temp_directory_path() / ("tw-bench-env-" + std::to_string(::getpid()));
  fs::create_directories(work);
  // The sed script: the same substitutions, one expression a secret.
  {
    std::ofstream script(work / "fill.sed");
    for (int i = 0; i < kSecrets; i++) {
      char line[96];
      std::snprintf(line, sizeof line, "s|=tarnwick-secret:SECRET_%04d$|=value-%d/x|\n", i, i);
      script << line;
    }
  }
  for (int lines : sizes) {
    {
      std::ofstream t(work / "env.template");
      for (int i = 0; i < lines; i++) {
        if (i % 100 == 0) {
          char line[64];
          std::snprintf(line, sizeof line, "KEY_%d=tarnwick-secret:SECRET_%04d\n", i, (i / 100) % kSecrets);
          t << line;
        } else {
          t << "SETTING_" << i << "=plain value " << i << "\n";
        }
      }
    }
    fs::remove(work / "env.trace");
    e2e::Command tw;
    tw.program = e2e::TwBinary();
    tw.args = {"secret", "env", (work / "env.template").string(), "--path", "/acme", "-o",
               (work / "out.env").string(), "--force", "--quiet"};
    tw.env = envFor(server, work, work / "env.trace");
    e2e::RunResult r;
    double twMs = best(tw, &r);
    e2e::Command sed;
    sed.program = "/bin/sh";
    sed.args = {"-c", "sed -f '" + (work / "fill.sed").string() + "' '" + (work / "env.template").string() + "' > '" +
                          (work / "sed.env").string() + "'"};
    sed.env = {{"PATH", "/usr/bin:/bin"}};
    double sedMs = best(sed, &r);
    auto calls = traceCalls(work / "env.trace");
    bool same = fs::file_size(work / "out.env") == fs::file_size(work / "sed.env");
    Json rec = {{"bench", "secret env"},
                {"lines", lines},
                {"placeholders", lines / 100},
                {"reveal_calls_per_run", calls["RevealSecrets"] / kRuns},
                {"tw_ms", twMs},
                {"sed_ms", sedMs},
                {"same_size_as_sed", same}};
    std::printf("%s\n", rec.dump().c_str());
  }
  fs::remove_all(work);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "list" || mode == "browse") return benchList(argc > 2 ? std::atoi(argv[2]) : 1000, mode == "browse");
  if (mode == "env") {
    std::vector<int> sizes;
    for (int i = 2; i < argc; i++) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {25000, 50000, 100000};
    return benchEnv(sizes);
  }
  std::fprintf(stderr, "usage: tw-bench-slices list|browse [SLICES] | env [LINES...]\n");
  return 2;
}
