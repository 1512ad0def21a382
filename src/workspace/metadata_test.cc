/*
 * These tests write, read and damage the metadata files of a temporary workspace and check the
 * exact bytes, the error texts and what the store holds afterwards. The fixture lays down
 * slice.json alone, so a test that opens a store first writes a base snapshot, without which the
 * open fails. Files are reached both through a runner, which finds the root by itself, and through
 * a root path given directly. The store tests then commit new bases and compare the files on disk
 * with the store's copies, also after a commit that fails partway.
 */
#include "workspace/metadata.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "cli/workspace_access.h"
#include "lazyfs/manifest.h"
#include "workspace/lazy_detect.h"
#include "workspace/snapshot_files.h"
#include "store/test_tmpdir.h"

namespace tw::workspace {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary that closes at the end of its statement, so the bytes are in the file
// before the caller goes on. Binary mode keeps them exact, which matters for cases such as a lone
// 0xff byte.
void put(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// A file that can't be opened reads as an empty string and fails nothing here, so a missing file
// shows up as a mismatch in the caller's comparison.
std::string get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class MetadataTest : public ::testing::Test {
 protected:
  // Creates the binding but neither state.json, base_snapshot.json nor conflicts.json;
  // MissingAndDamagedFiles relies on their absence.
  void SetUp() override {
    root_ = tmp_ / "ws";
    fs::create_directories(root_ + "/.tw");
    put(root_ + "/.tw/slice.json", "{\"account\":\"acme\",\"slice\":\"app\",\"included_paths\":[\"/acme/app\"]}");
    // Dir is where the search for the root starts. Home is moved under the temporary folder too,
    // because writing conflicts pins contents in a cache below it.
    r_.Dir = root_;
    r_.Home = tmp_ / "home";
  }
  std::string tw(const std::string& name) const { return root_ + "/.tw/" + name; }

  store::testing::TempDir tmp_;
  std::string root_;
  cli::Runner r_;
};

// Nests odd folders inside a good workspace to show where the upward search stops. A subfolder
// resolves to root_, while a .tw folder without slice.json ends the search with an error, even
// though root_ further up would match.
TEST_F(MetadataTest, RootDiscovery) {
  fs::create_directories(root_ + "/acme/app/src");
  fs::create_directories(root_ + "/acme/damaged/.tw");
  fs::create_directories(root_ + "/acme/filetw");
  // A plain file named .tw is no workspace marker, so the search passes it and ends at root_.
  put(root_ + "/acme/filetw/.tw", "not a folder");
  // This folder is a sibling of ws, not inside it, so the search going up never meets root_/.tw.
  fs::create_directories(tmp_ / "elsewhere");
  struct Case {
    std::string dir;
    std::string want;  // the root, or the coded error's code and message
  } cases[] = {
      {root_ + "/acme/app/src", root_},
      {root_, root_},
      {root_ + "/acme/filetw", root_},
      {root_ + "/acme/damaged", "workspace_damaged: found " + root_ +
                                    "/acme/damaged/.tw without slice.json, so this workspace has lost its slice binding"},
      {tmp_ / "elsewhere", "not_in_workspace: not in a tarnwick workspace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    auto root = wsmeta::workspaceRootFrom(c.dir);
    if (root) {
      EXPECT_EQ(c.want, *root);
      continue;
    }
    auto coded = AsError(root.error());
    // Must be an ASSERT, since the next lines dereference the coded error.
    ASSERT_TRUE(coded);
    EXPECT_EQ(c.want, coded->Code + ": " + coded->Message);
    if (coded->Code == "workspace_damaged") {
      EXPECT_EQ("Restore .tw/slice.json, or move the files you want to keep out and run tw init "
                "<slice|account:slice> in a new empty directory.",
                coded->Hint);
      // The same error carries both the code shown to the user and the kind that callers test for,
      // so neither may be lost when one wraps the other.
      EXPECT_TRUE(root.error().Is(ErrWorkspaceDamaged()));
    }
  }
  // The library form reports the typed kinds.
  EXPECT_TRUE(wsmeta::FindRoot(tmp_ / "elsewhere").error().Is(ErrNotInWorkspace()));
  EXPECT_NE(nullptr, wsmeta::FindRoot(root_ + "/acme/damaged").error().As<DamagedError>());
}

// Pins the on-disk format: key order, indentation, escaping, which empty fields are dropped and
// the final newline. A change in the serializer that still round-trips would fail here.
TEST_F(MetadataTest, FilesByteForByte) {
  Config cfg;
  cfg.Account = "acme";
  cfg.Slice = "app";
  cfg.SliceID = "sl_1";
  cfg.DefinitionHash = "dh<1>";
  cfg.IncludedPaths = std::vector<std::string>{"/acme/app", "/acme/lib"};
  cfg.BaseCommitID = "sha256:c1";
  // An Err is true when it holds an error, so ASSERT_FALSE around a writer means that the write
  // succeeded.
  ASSERT_FALSE(cli::writeWorkspaceConfig(r_, cfg));
  EXPECT_EQ("{\n  \"account\": \"acme\",\n  \"slice\": \"app\",\n  \"slice_id\": \"sl_1\",\n"
            "  \"definition_hash\": \"dh\\u003c1\\u003e\",\n  \"included_paths\": [\n    \"/acme/app\",\n"
            "    \"/acme/lib\"\n  ],\n  \"base_commit_id\": \"sha256:c1\"\n}\n",
            get(tw("slice.json")));
  // An absent list is written as null and keeps its key, unlike the empty conversation ID, which
  // was left out above.
  cfg.IncludedPaths.reset();
  cfg.ConversationID = "conv_1";
  ASSERT_FALSE(cli::writeWorkspaceConfig(r_, cfg));
  EXPECT_NE(std::string::npos, get(tw("slice.json")).find("\"included_paths\": null,"));
  EXPECT_NE(std::string::npos, get(tw("slice.json")).find("\"conversation_id\": \"conv_1\"\n}\n"));

  State st;
  st.BaseCommitID = "sha256:c1";
  ASSERT_FALSE(cli::writeWorkspaceState(r_, st));
  // Here empty IDs are kept as empty strings, in contrast to slice.json and conflicts.json.
  EXPECT_EQ("{\n  \"current_changeset_id\": \"\",\n  \"current_patchset_id\": \"\",\n"
            "  \"base_commit_id\": \"sha256:c1\"\n}\n",
            get(tw("state.json")));

  BaseSnapshot snap;
  snap.CommitID = "sha256:c1";
  // Inserted before /acme/a to show that the output follows the map's key order. Modes are octal
  // here and decimal in the file: 0100755 is 32768 + 493 = 33261, and 0100644 is 32768 + 420 =
  // 33188.
  snap.Files["/acme/b&c"] = BaseSnapshotFile{"/acme/b&c", "acme/b&c", "sha256:h2", 0100755, 7};
  snap.Files["/acme/a"] = BaseSnapshotFile{"/acme/a", "acme/a", "sha256:h1", 0100644, 3};
  ASSERT_FALSE(writeBaseSnapshot(r_, snap));
  // The snapshot is compact, on one line, while the other files are indented. The ampersand is
  // escaped in the map key as well as in the values.
  EXPECT_EQ("{\"commit_id\":\"sha256:c1\",\"files\":{\"/acme/a\":{\"path\":\"/acme/a\",\"rel_path\":\"acme/a\","
            "\"content_hash\":\"sha256:h1\",\"mode\":33188,\"size\":3},\"/acme/b\\u0026c\":{\"path\":\"/acme/b\\u0026c\","
            "\"rel_path\":\"acme/b\\u0026c\",\"content_hash\":\"sha256:h2\",\"mode\":33261,\"size\":7}}}\n",
            get(tw("base_snapshot.json")));
  // The writer accepts a snapshot without a commit; the refusal comes on reading. The end of this
  // test depends on this file staying in place.
  ASSERT_FALSE(writeBaseSnapshot(r_, BaseSnapshot{}));
  EXPECT_EQ("{\"commit_id\":\"\",\"files\":{}}\n", get(tw("base_snapshot.json")));

  ConflictState cs;
  cs.OldBaseCommitID = "o";
  cs.NewBaseCommitID = "n";
  // The values follow the field order of Conflict: after the two commits come the base, local and
  // remote fingerprints, then the three content hashes. Just "bf" and "sha256:b" are set, so the
  // other four keys are missing from the expected text.
  cs.Conflicts = std::vector<Conflict>{{"/acme/a", "both_modified", "o", "n", "bf", "", "", "sha256:b", "", ""}};
  ASSERT_FALSE(writeWorkspaceConflictState(r_, cs));
  EXPECT_EQ("{\n  \"old_base_commit_id\": \"o\",\n  \"new_base_commit_id\": \"n\",\n  \"conflicts\": [\n    {\n"
            "      \"path\": \"/acme/a\",\n      \"conflict_class\": \"both_modified\",\n"
            "      \"old_base_commit_id\": \"o\",\n      \"new_base_commit_id\": \"n\",\n"
            "      \"base_fingerprint\": \"bf\",\n      \"base_content_hash\": \"sha256:b\"\n    }\n  ]\n}\n",
            get(tw("conflicts.json")));
  struct stat s;
  ASSERT_EQ(0, ::stat(tw("conflicts.json").c_str(), &s));
  EXPECT_EQ(0644u, s.st_mode & 0777);
  // Written conflicts pin what they name.
  EXPECT_TRUE(fs::exists(tmp_ / "home/.cache/tarnwick/pins"));

  // Read back as written.
  auto back = readWorkspaceConflictState(r_);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->second);
  EXPECT_EQ(cs.Conflicts, back->first.Conflicts);
  // A snapshot that names no base commit is damage, not an empty base.
  auto snapBack = readBaseSnapshot(r_);
  ASSERT_FALSE(snapBack.ok());
  ASSERT_TRUE(AsError(snapBack.error()));
  EXPECT_EQ("metadata_damaged", AsError(snapBack.error())->Code);
  EXPECT_NE(std::string::npos, snapBack.error().Text().find("names no base commit")) << snapBack.error().Text();
}

TEST_F(MetadataTest, MissingAndDamagedFiles) {
  // A missing state.json is an ordinary empty state, unlike a missing base snapshot below.
  auto st = cli::readWorkspaceState(r_);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ("", st->BaseCommitID);
  // Every workspace has a base snapshot: a missing one is damage, and
  // only the rebuild of the base reads it as empty.
  auto snap = readBaseSnapshot(r_);
  ASSERT_FALSE(snap.ok());
  ASSERT_TRUE(AsError(snap.error()));
  EXPECT_EQ("metadata_damaged", AsError(snap.error())->Code);
  EXPECT_NE(std::string::npos, snap.error().Text().find("base_snapshot.json is missing")) << snap.error().Text();
  auto rebuild = ReadBaseSnapshotForRebuildAt(root_);
  ASSERT_TRUE(rebuild.ok()) << rebuild.error().Text();
  EXPECT_TRUE(rebuild->Files.empty());
  auto cs = readWorkspaceConflictState(r_);
  ASSERT_TRUE(cs.ok());
  EXPECT_FALSE(cs->second);
  EXPECT_FALSE(clearWorkspaceConflictState(r_));

  // Each expected text starts at /.tw/, so it holds wherever the temporary folder lies. The
  // slice.json case checks the file name alone and leaves the parser's wording open. The snapshot
  // case names no commit either, yet the bad mode is what gets reported, so decoding errors come
  // before the check for a commit.
  struct Case {
    const char* file;
    const char* bytes;
    std::function<Err()> read;
    const char* want;
  } cases[] = {
      {"state.json", "{\"base_commit_id\": 7}", [&] { return cli::readWorkspaceState(r_).error(); },
       "/.tw/state.json: base_commit_id must be a string"},
      {"base_snapshot.json", "{\"files\": {\"/a\": {\"mode\": -1}}}", [&] { return readBaseSnapshot(r_).error(); },
       "/.tw/base_snapshot.json: files[/a]: mode must be an unsigned 32-bit number"},
      {"conflicts.json", "[1,2]", [&] { return readWorkspaceConflictState(r_).error(); },
       "/.tw/conflicts.json: expected a JSON object"},
      {"slice.json", "{\"account\": ", [&] { return cli::readWorkspaceConfig(r_).error(); }, "/.tw/slice.json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Broken files from earlier rounds stay in place, so conflicts.json, for example, is read
    // while state.json and base_snapshot.json are still damaged. Each reader must still name its
    // own file.
    put(tw(c.file), c.bytes);
    Err e = c.read();
    ASSERT_TRUE(e);
    EXPECT_NE(std::string::npos, e.Text().find(c.want)) << e.Text();
    EXPECT_EQ(c.bytes, get(tw(c.file)));  // nothing rewritten
  }
}

// The base snapshot is read without a document tree in its usual form and
// through the general decoder otherwise: both give what the decoder gives.
TEST_F(MetadataTest, BaseSnapshotReadersAgree) {
  const char* file = R"({"path":"/a/x","rel_path":"a/x","content_hash":"sha256:1","mode":33188,"size":4})";
  // No outcome is listed per case, because the decoder supplies it below. The inputs cover
  // reordered and unknown keys, nulls, repeated keys, wrong types, an invalid UTF-8 byte and
  // trailing text. The mode 4294967296 is 2^32, one more than a uint32_t can hold.
  const std::string cases[] = {
      std::string(R"({"commit_id":"c1","files":{"/a/x":)") + file + R"(,"/a/y":{"mode":33261}}})",
      std::string(R"({ "files" : { "/a/x" : )") + file + R"( } , "commit_id" : "cé", "extra": [1, {"n": null}] })",
      R"({"commit_id":"c1","files":{}})",
      R"({"commit_id":null,"files":{"/a/x":{"path":null,"size":-3,"future":null}}})",
      R"({"commit_id":"c1","files":{"/a/x":{"size":1},"/a/x":{"size":2}}})",
      R"({"commit_id":"c1","files":{"/a/x":{"size":1,"size":2}}})",
      R"({"commit_id":"c1","files":{"/a/x":{"mode":1.0}}})",
      R"({"commit_id":"c1","files":{"/a/x":{"mode":4294967296}}})",
      R"({"commit_id":"c1","files":{"/a/x":{"size":"4"}}})",
      R"({"commit_id":"c1","files":{"/a/x":null}})",
      R"({"commit_id":"c1","files":[]})",
      "{\"commit_id\":\"c\xff\",\"files\":{}}",
      R"({"commit_id":"c1"} trailing)",
      R"([])",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    put(tw("base_snapshot.json"), text);
    auto got = ReadBaseSnapshotAt(root_);
    auto doc = ParseSortedJSON(text);
    Result<BaseSnapshot> want = doc ? BaseSnapshot::FromJSON(*doc) : Result<BaseSnapshot>(doc.error());
    // Decoding accepts an empty commit but ReadBaseSnapshotAt refuses it, so this case is settled
    // before the two results are compared for success.
    if (want.ok() && want->CommitID.empty()) {
      // Decodes, but names no base commit: damage.
      ASSERT_FALSE(got.ok());
      EXPECT_NE(std::string::npos, got.error().Text().find("names no base commit")) << got.error().Text();
      continue;
    }
    // Both must succeed or both must fail. The error texts may differ and are printed for
    // diagnosis.
    ASSERT_EQ(got.ok(), want.ok()) << (got.ok() ? want.error().Text() : got.error().Text());
    if (!got.ok()) continue;
    EXPECT_EQ(got->CommitID, want->CommitID);
    EXPECT_EQ(got->Files, want->Files);
  }
}

TEST_F(MetadataTest, CommitBase) {
  // Opening a store reads base_snapshot.json, and the fixture has none, so one is written first.
  BaseSnapshot before;
  before.CommitID = "sha256:before";
  ASSERT_FALSE(WriteBaseSnapshotAt(root_, before));
  auto store = openWorkspaceMetadataStore(r_);
  ASSERT_TRUE(store.ok()) << store.error().Text();
  EXPECT_EQ("acme", store->config.Account);

  // The commit comes from the snapshot, else the state, else the binding.
  State st;
  st.BaseCommitID = "sha256:state";
  Config cfg = store->config;
  cfg.BaseCommitID = "sha256:cfg";
  // The snapshot names no commit, so the state's wins over the binding's, and the chosen ID is
  // then written into all three files.
  ASSERT_FALSE(store->CommitBase(st, cfg, BaseSnapshot{}, nullptr));
  EXPECT_EQ("sha256:state", store->base.CommitID);
  EXPECT_EQ("sha256:state", cli::readWorkspaceConfig(r_)->BaseCommitID);
  EXPECT_EQ("sha256:state", readBaseSnapshot(r_)->CommitID);
  // CommitBase took cfg by value, so this copy still says sha256:cfg although the first commit
  // stored sha256:state. With snapshot and state both empty, the binding decides.
  ASSERT_FALSE(store->CommitBase(State{}, cfg, BaseSnapshot{}, nullptr));
  EXPECT_EQ("sha256:cfg", cli::readWorkspaceState(r_)->BaseCommitID);

  // Conflicts: written, left alone without a state, removed by an empty list.
  ConflictState cs;
  cs.Conflicts = std::vector<Conflict>{{"/acme/app/x", "both_modified", "a", "b", "", "", "", "", "", ""}};
  ASSERT_FALSE(store->CommitBase(State{}, cfg, BaseSnapshot{}, &cs));
  EXPECT_TRUE(fs::exists(tw("conflicts.json")));
  ASSERT_FALSE(store->CommitBase(State{}, cfg, BaseSnapshot{}, nullptr));
  EXPECT_TRUE(fs::exists(tw("conflicts.json")));
  ConflictState none;
  // The emplace makes the list present but empty, which asks for removal; a null pointer, as in
  // the commit before, leaves the file alone.
  none.Conflicts.emplace();
  ASSERT_FALSE(store->CommitBase(State{}, cfg, BaseSnapshot{}, &none));
  EXPECT_FALSE(fs::exists(tw("conflicts.json")));

  // Failing midway: slice.json and base_snapshot.json are replaced, state.json
  // is not, and the store keeps its old values.
  std::string stateBefore = get(tw("state.json"));
  // A folder with something in it takes the place of state.json. A file can't replace it, so the
  // third write of the commit fails, and this works even when the tests run as root, where
  // permission bits would not help.
  fs::remove(tw("state.json"));
  fs::create_directories(tw("state.json/blocker"));
  BaseSnapshot snap;
  snap.CommitID = "sha256:new";
  Err e = store->CommitBase(State{}, cfg, snap, nullptr);
  ASSERT_TRUE(e);
  EXPECT_EQ("sha256:new", cli::readWorkspaceConfig(r_)->BaseCommitID);
  EXPECT_EQ("sha256:new", readBaseSnapshot(r_)->CommitID);
  // These are the values of the last commit that succeeded. The files are already ahead of the
  // store at this point.
  EXPECT_EQ("sha256:cfg", store->config.BaseCommitID);
  EXPECT_EQ("sha256:cfg", store->base.CommitID);
  // Neither the finished writes nor the failed one may leave a temporary file behind.
  for (const auto& entry : fs::directory_iterator(root_ + "/.tw")) {
    EXPECT_EQ(std::string::npos, entry.path().filename().string().find(".tmp-")) << entry.path();
  }
}

// Committing the base the store holds leaves base_snapshot.json and its
// binary form as they are; a file some other writer replaced since the
// store read it is not taken for the store's copy, and a changed snapshot
// is written.
TEST_F(MetadataTest, CommitBaseLeavesAnUnchangedSnapshotAsItFoundIt) {
  BaseSnapshot base;
  base.CommitID = "sha256:b";
  base.Files["/acme/app/a"] = BaseSnapshotFile{"/acme/app/a", "acme/app/a", "sha256:aa", 0100644, 1};
  ASSERT_FALSE(WriteBaseSnapshotAt(root_, base));
  auto store = openWorkspaceMetadataStore(r_);
  ASSERT_TRUE(store.ok()) << store.error().Text();
  // Pairs the inode with the modification time in nanoseconds. A file replaced by a new one is
  // then noticed even if both were written within one tick of the clock.
  auto stamp = [&](const std::string& name) {
    struct stat st {};
    EXPECT_EQ(0, ::stat(tw(name).c_str(), &st)) << name;
    return std::make_pair(st.st_ino, st.st_mtim.tv_nsec + st.st_mtim.tv_sec * 1000000000L);
  };
  auto json = stamp("base_snapshot.json"), bin = stamp("base_snapshot.bin");
  Config cfg = store->config;
  // The snapshot files must stay untouched while the rest of the commit still happens: state.json
  // receives the commit ID, as checked below.
  ASSERT_FALSE(store->CommitBase(State{}, cfg, base, nullptr));
  EXPECT_EQ(stamp("base_snapshot.json"), json);
  EXPECT_EQ(stamp("base_snapshot.bin"), bin);
  EXPECT_EQ("sha256:b", cli::readWorkspaceState(r_)->BaseCommitID);

  // Another writer puts an empty file list under the same commit ID. The store's copy in memory
  // still equals base, so comparing with that alone would skip the write and leave the empty list
  // on disk.
  ASSERT_FALSE(WriteBaseSnapshotAt(root_, BaseSnapshot{"sha256:b", {}}));
  ASSERT_FALSE(store->CommitBase(State{}, cfg, base, nullptr));
  EXPECT_EQ(readBaseSnapshot(r_)->Files, base.Files);

  // The size changes while the commit ID stays the same, so equality has to cover the file entries
  // and not just the commit.
  base.Files["/acme/app/a"].Size = 2;
  // Taken again because the commit before this one rewrote the file.
  json = stamp("base_snapshot.json");
  ASSERT_FALSE(store->CommitBase(State{}, cfg, base, nullptr));
  EXPECT_NE(stamp("base_snapshot.json"), json);
  EXPECT_EQ(readBaseSnapshot(r_)->Files, base.Files);
}


// A base written straight from a lazy workspace's manifest reads back, byte
// for byte, as the snapshot gathered from it would have been written; a
// walk that fails leaves base_snapshot.json and state.json as they were.
TEST_F(MetadataTest, CommitBaseFilesWritesAManifestAsItsSnapshot) {
  // The store needs an existing base to open, and its ID differs from the manifest's so that the
  // switch can be seen.
  BaseSnapshot before;
  before.CommitID = "sha256:before";
  ASSERT_FALSE(WriteBaseSnapshotAt(root_, before));
  auto store = openWorkspaceMetadataStore(r_);
  ASSERT_TRUE(store.ok()) << store.error().Text();
  // Listed out of byte order, with a folder, a link and an executable.
  auto m = lazyfs::NewManifest(
      "sha256:m", {{"/acme/app/b", lazyfs::Kind::File, 0100644, 3, "sha256:b", ""},
                   {"/acme/app/a/x", lazyfs::Kind::File, 0100755, 5, "sha256:x", ""},
                   {"/acme/app/Z", lazyfs::Kind::Symlink, 0120000, 1, "sha256:z", "b"},
                   {"/acme/app/d", lazyfs::Kind::Directory, 040000, 0, "", ""},
                   {"/acme/app/a\"q", lazyfs::Kind::File, 0, 0, "sha256:q", ""}});
  ASSERT_TRUE(m.ok()) << m.error().Text();
  const lazyfs::Manifest& man = **m;

  Config cfg = store->config;
  // The files are handed over by a function that passes them on one by one, with the commit ID
  // given separately.
  ASSERT_FALSE(CommitBaseFiles(*store, State{}, cfg, "sha256:m", manifestSnapshotFiles(man), nullptr));
  // A second root receives the same manifest as a gathered snapshot, which gives reference bytes
  // made by the ordinary writer.
  std::string other = tmp_ / "other";
  ASSERT_FALSE(WriteBaseSnapshotAt(other, manifestSnapshot(man)));
  EXPECT_EQ(get(other + "/.tw/base_snapshot.json"), get(tw("base_snapshot.json")));
  auto back = readBaseSnapshot(r_);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->Files, manifestSnapshot(man).Files);
  // Of the five entries the folder is left out; the two plain files, the executable and the link
  // remain.
  EXPECT_EQ(4u, back->Files.size());
  EXPECT_EQ("sha256:m", cli::readWorkspaceState(r_)->BaseCommitID);
  EXPECT_EQ("sha256:m", cli::readWorkspaceConfig(r_)->BaseCommitID);
  EXPECT_EQ("sha256:m", store->base.CommitID);

  std::string snapBefore = get(tw("base_snapshot.json")), stateBefore = get(tw("state.json"));
  // Delivers one good file before it fails, so the error arrives when output may already have
  // begun. The parameter put hides the helper of that name, and an error it returns has to be
  // passed on.
  BaseSnapshotFiles failing = [](const std::function<Err(const BaseSnapshotFile&)>& put) -> Err {
    if (Err e = put(BaseSnapshotFile{"/acme/app/b", "acme/app/b", "sha256:b", 0100644, 3})) return e;
    return MakeError("listing broke");
  };
  Err e = CommitBaseFiles(*store, State{}, cfg, "sha256:later", failing, nullptr);
  ASSERT_TRUE(e);
  // The walk's own error comes back unchanged, with no text added around it.
  EXPECT_EQ("listing broke", e.Text());
  EXPECT_EQ(snapBefore, get(tw("base_snapshot.json")));
  EXPECT_EQ(stateBefore, get(tw("state.json")));
  // The store, too, keeps the last committed base.
  EXPECT_EQ("sha256:m", store->state.BaseCommitID);
  // The abandoned snapshot must not remain as a temporary file.
  for (const auto& entry : fs::directory_iterator(root_ + "/.tw")) {
    EXPECT_EQ(std::string::npos, entry.path().filename().string().find(".tmp-")) << entry.path();
  }
}

}  // namespace
}  // namespace tw::workspace
