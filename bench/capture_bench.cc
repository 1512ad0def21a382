// An agent's capture in a 10,000-file workspace with 50 files changed,
// against the in-process test server: prints the capture's diagnostics line
// for a first capture (every file hashed, a new tree) and a second one
// (50 more files changed, the stat cache warm).
//   tw-bench-capture [FILES] [CHANGED]
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include <fmt/format.h>

#include "base/files.h"
#include "changesets/capture.h"
#include "cli/output.h"
#include "cli/workspace_access.h"
#include "server/content_model.h"
#include "server/test_server.h"
#include "workspace/metadata.h"

namespace {

namespace fs = std::filesystem;
using namespace tw;

// Measures changeset capture end to end: it commits a generated tree to the server, builds a
// matching workspace on disk by hand, then edits files and captures twice. This text is the common
// source for the commit, the workspace files and the base hashes, so all three agree at round 0.
// Rounds 0 to 2 have one digit each, so an edited file keeps its size and a change cannot be told
// from the length alone.
std::string content(int i, int round) { return fmt::format("package p{}\n// file {} round {}\n{}\n", i % 97, i, round, std::string(200 + i % 400, 'x')); }

int fail(const Err& e) {
  std::fprintf(stderr, "%s\n", e.Text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  int changed = argc > 2 ? std::atoi(argv[2]) : 50;
  testserver::TestServer server;
  // The token seeded here must match the TW_TOKEN given to the runner below.
  if (Err e = server.Seed(Json::parse(R"({
      "users": [{"username": "alice", "token": "tok"}],
      "accounts": [{"name": "acme", "members": [{"username": "alice", "role": "admin"}]}],
      "slices": [{"account": "acme", "name": "app", "included_paths": ["/acme/app"]}]})"))) {
    return fail(e);
  }
  if (Err e = server.Start()) return fail(e);
  std::map<std::string, std::optional<testserver::FileChange>> tree;
  for (int i = 0; i < files; ++i) {
    // A hundred files share a folder, so file 228 is /acme/app/d2/f228.go; the workspace loop
    // below must build the same paths.
    tree[fmt::format("/acme/app/d{}/f{}.go", i / 100, i)] = testserver::FileChange{content(i, 0)};
  }
  std::string base = testserver::Content(server).Commit(tree);

  fs::path root = fs::temp_directory_path() / fmt::format("tw-bench-capture-{}", ::getpid());
  // Clears what an earlier process with the same id may have left behind.
  fs::remove_all(root);
  fs::path ws = root / "ws";
  fs::create_directories(ws / ".tw");
  fs::create_directories(root / "home");
  workspace::BaseSnapshot snap;
  snap.CommitID = base;
  for (int i = 0; i < files; ++i) {
    std::string rel = fmt::format("acme/app/d{}/f{}.go", i / 100, i);
    fs::create_directories((ws / rel).parent_path());
    std::string data = content(i, 0);
    std::ofstream(ws / rel, std::ios::binary) << data;
    // The key is the server's absolute path, while the entry also holds the path relative to the
    // workspace. Hash, mode and size describe the file just written; a mismatch would make an
    // untouched file look changed.
    snap.Files["/" + rel] = workspace::BaseSnapshotFile{"/" + rel, rel, testserver::ContentModel::ContentHash(data),
                                                        0100644, static_cast<int64_t>(data.size())};
  }
  cli::Runner r;
  r.Dir = ws.string();
  r.Env = std::map<std::string, std::string>{
      {"HOME", (root / "home").string()}, {"TW_TOKEN", "tok"}, {"TW_SERVER_ADDR", server.address()}};
  r.Home = (root / "home").string();
  wsmeta::WorkspaceConfig cfg;
  cfg.Account = "acme";
  cfg.Slice = "app";
  cfg.IncludedPaths = std::vector<std::string>{"/acme/app"};
  // The same commit id goes into the snapshot, the config and the state, which together describe
  // one checkout.
  cfg.BaseCommitID = base;
  if (Err e = WriteJSONFile((ws / ".tw/slice.json").string(), cfg.ToJSON(), 0644)) return fail(e);
  wsmeta::WorkspaceState st;
  st.BaseCommitID = base;
  if (Err e = cli::writeWorkspaceState(r, st)) return fail(e);
  if (Err e = workspace::WriteBaseSnapshotAt(ws.string(), snap)) return fail(e);

  cli::Options opts;
  opts.Verbose = true;
  std::ostringstream out;
  r.Stdout = &out;
  for (int round = 1; round <= 2; ++round) {
    for (int k = 0; k < changed; ++k) {
      // The stride spreads the edits over the folders. With the defaults round 1 takes files 31,
      // 228 and so on to 9,684, and round 2 takes 62, 259 and so on to 9,715. No file repeats, so
      // by the second capture 100 files differ from the base.
      int i = (k * 197 + round * 31) % files;
      std::ofstream(ws / fmt::format("acme/app/d{}/f{}.go", i / 100, i), std::ios::binary) << content(i, round);
    }
    std::printf("capture %d: ", round);
    std::fflush(stdout);
    // Sends the diagnostics to standard output, where they follow the "capture N: " prefix; the
    // command's normal output stays in the string stream and is not shown.
    r.Stderr = &std::cout;
    auto res = changesets::captureChangeset(r, Context::Background(), opts, "bench", false);
    if (!res) return fail(res.error());
  }
  fs::remove_all(root);
  return 0;
}
