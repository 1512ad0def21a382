// Landing a submitted changeset in a full workspace: the new base snapshot
// (the old one plus the patchset's edits) and the three files of the new
// base, with no workspace file read and nothing downloaded.
//   tw-bench-land gen DIR FILES   a workspace's .tw/ with a FILES-file base
//   tw-bench-land land DIR        one landing of a 50-edit patchset
// bench/run-land times both beside jq over the same base_snapshot.json.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "changesets/ops.h"
#include "base/files.h"
#include "cli/workspace_access.h"
#include "proto/core/v1/changeset.pb.h"
#include "workspace/metadata.h"

namespace {

using namespace tw;

std::string fakeHash(int i) { return fmt::format("sha256:{:064x}", static_cast<unsigned long long>(i) * 2654435761ull); }

int gen(const std::string& dir, int files) {
  cli::Runner r;
  r.Dir = dir;
  wsmeta::WorkspaceConfig cfg;
  cfg.Account = "acme";
  cfg.Slice = "app";
  cfg.IncludedPaths = std::vector<std::string>{"/acme/app"};
  cfg.BaseCommitID = "sha256:base";
  workspace::BaseSnapshot snap;
  snap.CommitID = cfg.BaseCommitID;
  for (int i = 0; i < files; ++i) {
    std::string rel = fmt::format("acme/app/src/d{}/file{}.go", i / 100, i);
    snap.Files.emplace("/" + rel, workspace::BaseSnapshotFile{"/" + rel, rel, fakeHash(i), 0100644, 1000 + i % 5000});
  }
  wsmeta::WorkspaceState st;
  st.CurrentChangesetID = "cs_0123456789ab";
  st.CurrentPatchsetID = "ps_1";
  st.BaseCommitID = cfg.BaseCommitID;
  std::string root = dir;
  if (Err e = WriteJSONFile(root + "/.tw/slice.json", cfg.ToJSON(), 0644)) {
    std::fprintf(stderr, "%s\n", e.Text().c_str());
    return 1;
  }
  if (Err e = cli::writeWorkspaceState(r, st)) {
    std::fprintf(stderr, "%s\n", e.Text().c_str());
    return 1;
  }
  if (Err e = workspace::WriteBaseSnapshotAt(root, snap)) {
    std::fprintf(stderr, "%s\n", e.Text().c_str());
    return 1;
  }
  return 0;
}

int land(const std::string& dir) {
  cli::Runner r;
  r.Dir = dir;
  tarnwick::core::v1::Patchset ps;
  for (int i = 0; i < 50; ++i) {
    auto* e = ps.add_file_edits();
    e->set_op("upsert");
    // Half change existing files, half add new ones.
    e->set_path(i % 2 ? fmt::format("/acme/app/src/d{}/file{}.go", i * 7, i * 700) : fmt::format("/acme/app/new/n{}.go", i));
    e->set_content_hash(fakeHash(1000000 + i));
    e->set_mode(0100644);
  }
  auto started = std::chrono::steady_clock::now();
  auto store = workspace::openWorkspaceMetadataStore(r);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().Text().c_str());
    return 1;
  }
  auto snap = changesets::landedBaseSnapshot(std::move(store->base.Files), &ps, "sha256:landed", store->config);
  if (!snap) {
    std::fprintf(stderr, "%s\n", snap.error().Text().c_str());
    return 1;
  }
  workspace::State st = store->state;
  st.BaseCommitID = "sha256:landed";
  workspace::Config cfg = store->config;
  cfg.BaseCommitID = "sha256:landed";
  if (Err e = store->CommitBase(st, cfg, std::move(*snap), nullptr)) {
    std::fprintf(stderr, "%s\n", e.Text().c_str());
    return 1;
  }
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  std::printf("landing (read, apply, write the three files): %.1f ms\n", ms);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "gen") return gen(argv[2], std::atoi(argv[3]));
  if (argc == 3 && std::string(argv[1]) == "land") return land(argv[2]);
  std::fprintf(stderr, "usage: tw-bench-land gen DIR FILES | land DIR\n");
  return 2;
}
