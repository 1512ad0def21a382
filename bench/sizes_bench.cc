// Sizes of contents unknown locally: a checkpoint diff of N files whose
// contents only the server holds, against an in-process test server.
// Prints the wall time and the GetBlobStatus calls with their batch sizes.
#include <chrono>
#include <cstdio>
#include <string>

#include "base/test_tmpdir.h"
#include "mount/moves.h"
#include "proto/core/v1/blob.pb.h"
#include "server/content_model.h"
#include "server/test_server.h"
#include "store/cache_cmd.h"

using namespace tw;

// Puts n distinct blobs straight into the server's content model, pairs each hash with an upsert
// edit, and times one diff of those edits over a dialled connection. The server's journal then
// shows how the size lookups were batched. A failed start, dial or diff exits with 1 and prints no
// record.
int main(int argc, char** argv) {
  int n = argc > 1 ? std::stoi(argv[1]) : 10000;
  testserver::TestServer server;
  if (server.Start()) return 1;
  testserver::UserSeed alice;
  alice.username = "alice";
  alice.token = "tok-alice";
  server.model().AddUser(alice);
  tw::testing::TempDir home;
  cli::Runner r;
  // A temporary home and an explicitly empty environment keep the caller's own out of this runner.
  r.Home = home.path();
  r.Env = std::map<std::string, std::string>{};
  cli::UserConfig cfg;
  cfg.Token = "tok-alice";
  workspace::Config ws;
  ws.Account = "alice";
  ws.Slice = "home";
  ws.IncludedPaths = {"/alice"};
  std::vector<mount::checkpointEdit> edits;
  for (int i = 0; i < n; i++) {
    std::string h = testserver::Content(server).PutBlob("content of file " + std::to_string(i));
    // Paths cycle through 100 folders: i = 205 gives /alice/d5/f205. The octal mode is a regular
    // file with rw-r--r--.
    edits.push_back({"upsert", "/alice/d" + std::to_string(i % 100) + "/f" + std::to_string(i), h, 0100644});
  }
  auto conn = cli::Runner{}.dialServer(Context::Background(), server.address());
  if (!conn) return 1;
  // Cleared after the dial so that the entries read below come from the diff alone.
  server.journal().Clear();
  auto start = std::chrono::steady_clock::now();
  auto diff = mount::lazyCheckpointEditsDiff(r, Context::Background(), &*conn, nullptr, nullptr, edits, cfg, ws);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!diff) {
    std::fprintf(stderr, "%s\n", diff.error().Text().c_str());
    return 1;
  }
  auto calls = server.journal().Entries("BlobService/GetBlobStatus");
  std::string batches;
  bool sorted = true;
  std::string last;
  for (const auto& e : calls) {
    auto req = e.Request<tarnwick::core::v1::GetBlobStatusRequest>();
    batches += (batches.empty() ? "" : ",") + std::to_string(req.content_hashes_size());
    for (const auto& h : req.content_hashes()) {
      // last carries over between requests, so order is checked across batches too: a,c then b
      // gives false. Equal neighbours pass.
      if (h < last) sorted = false;
      last = h;
    }
  }
  std::printf("{\"op\": \"sizes of contents unknown locally\", \"files\": %d, \"seconds\": %.3f, \"get_blob_status_calls\": %zu, "
              "\"batches\": [%s], \"sorted\": %s}\n",
              n, secs, calls.size(), batches.c_str(), sorted ? "true" : "false");
  return 0;
}
