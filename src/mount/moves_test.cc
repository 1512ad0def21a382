/*
 * Runs the diff builders against a test server and a temporary object cache, and checks both the
 * entries they return and the requests they send. Content put in the cache can be sized locally,
 * content put on the server has to be asked for, and content that is merely hashed is known to
 * neither. The fixture clears the server's journal once it is set up, so tests can count calls by
 * method name and tell which answers came without the network. The base manifest is handed over
 * directly, with no lazy workspace behind it.
 */
#include "mount/moves.h"

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "base/test_tmpdir.h"
#include "proto/core/v1/blob.pb.h"
#include "server/content_model.h"
#include "server/test_server.h"
#include "store/cache_cmd.h"

namespace tw::mount {
namespace {

namespace v1 = tarnwick::core::v1;
using lazyfs::BaseEntry;
using lazyfs::Kind;

// Gives an empty string for an error without a code, so a test can compare codes without a null
// check.
std::string codeOf(const Err& e) {
  auto c = AsError(e);
  return c ? c->Code : "";
}

class LazyDiffs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.Start());
    testserver::UserSeed alice;
    alice.username = "alice";
    alice.token = "tok-alice";
    server_.model().AddUser(alice);
    r_.Home = home_.path();
    r_.Env = std::map<std::string, std::string>{};
    cfg_.Token = "tok-alice";
    cfg_.ServerAddr = server_.address();
    ws_.Account = "alice";
    ws_.Slice = "home";
    ws_.IncludedPaths = {"/alice"};
    cache_ = *store::objectCache(r_);
    auto conn = cli::Runner{}.dialServer(Context::Background(), server_.address());
    ASSERT_TRUE(conn);
    conn_ = *conn;
    // Both sizes stand in the manifest, but the cache holds the bytes of /alice/a alone. The
    // content of /alice/b is a bare hash, so a test that gets size 5 for it can have it from
    // nothing but this entry.
    base_ = *lazyfs::NewManifest("c1", {
        BaseEntry{"/alice/a", Kind::File, 0100644, 3, cached("aaa"), ""},
        BaseEntry{"/alice/b", Kind::File, 0100644, 5, testserver::ContentModel::ContentHash("bbbbb"), ""},
    });
    server_.journal().Clear();
  }
  std::string cached(const std::string& data) { return cache_.PutBytes(data)->ContentHash; }
  // Leaves the cache without the bytes, which is what forces a size request or a content read.
  std::string onServer(const std::string& data) { return testserver::Content(server_).PutBlob(data); }
  checkpointEdit upsert(const std::string& path, const std::string& hash, uint32_t mode = 0100644) {
    return {"upsert", path, hash, mode};
  }
  // With connected false the builder gets a null connection and has only the cache and the base to
  // answer from.
  Result<lazyDiff> fromCheckpoint(const std::vector<checkpointEdit>& edits, bool connected = true) {
    return lazyCheckpointEditsDiff(r_, Context::Background(), connected ? &conn_ : nullptr, nullptr, base_, edits,
                                   cfg_, ws_);
  }
  size_t calls(const std::string& m) { return server_.journal().Entries(m).size(); }

  testserver::TestServer server_;
  tw::testing::TempDir home_;
  cli::Runner r_;
  cli::UserConfig cfg_;
  workspace::Config ws_;
  store::ObjectCache cache_;
  rpc::Conn conn_;
  std::shared_ptr<const lazyfs::Manifest> base_;
};

TEST_F(LazyDiffs, SnapshotDiffs) {
  std::string a = base_->Lookup("/alice/a")->ContentHash;
  std::string b = base_->Lookup("/alice/b")->ContentHash;
  // Files carry size 0 here, so a right size in the diff must have been looked up and not copied
  // from the target.
  auto snapshot = [](std::vector<std::pair<std::string, std::pair<std::string, uint32_t>>> files) {
    workspace::BaseSnapshot s;
    for (auto& [p, f] : files) s.Files[p] = {p, p.substr(1), f.first, f.second, 0};
    return s;
  };
  // A path missing from want must be missing from the diff too. In the last case mode 0 counts as
  // a plain file: /alice/a and /alice/b equal their 0100644 entries and drop out, while /alice/c
  // gets 100644 and, sharing the hash of /alice/b, size 5.
  struct Case {
    std::string name;
    workspace::BaseSnapshot target;
    std::map<std::string, std::string> want;  // path -> "size mode" or "gone"
  } cases[] = {
      {"the base itself", snapshot({{"/alice/a", {a, 0100644}}, {"/alice/b", {b, 0100644}}}), {}},
      {"a base file missing", snapshot({{"/alice/a", {a, 0100644}}}), {{"/alice/b", "gone"}}},
      {"a mode change only", snapshot({{"/alice/a", {a, 0100755}}, {"/alice/b", {b, 0100644}}}),
       {{"/alice/a", "3 100755"}}},
      {"content of another base file", snapshot({{"/alice/a", {a, 0}}, {"/alice/b", {b, 0}}, {"/alice/c", {b, 0}}}),
       {{"/alice/c", "5 100644"}}},
  };
  for (const auto& c : cases) {
    auto diff = lazySnapshotDiff(r_, Context::Background(), nullptr, *base_, c.target, cfg_, ws_);
    ASSERT_TRUE(diff) << c.name << ": " << diff.error().Text();
    std::map<std::string, std::string> got;
    for (const auto& [p, e] : *diff) got[p] = e ? fmt::format("{} {:o}", e->Size, e->Mode) : "gone";
    EXPECT_EQ(got, c.want) << c.name;
  }
  EXPECT_EQ(calls("BlobService/GetBlobStatus"), 0u);
}

TEST_F(LazyDiffs, CheckpointEditsAndSizes) {
  // No edits: nothing to ask, even without a connection.
  auto empty = fromCheckpoint({}, false);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  std::string local = cached("local bytes");
  std::string remote = onServer("remote!");
  // Four edits on three paths: /alice/x comes first as 0100755 and then with the default 0100644.
  // Its 11 bytes can be measured in the cache, the 7 bytes of /alice/y are known to the server
  // alone, and the delete has no hash to size.
  auto diff = fromCheckpoint({upsert("/alice/x", local, 0100755), upsert("/alice/y", remote),
                              {"delete", "/alice/b", "", 0}, upsert("/alice/x", local)});
  ASSERT_TRUE(diff) << diff.error().Text();
  EXPECT_EQ((*diff)["/alice/x"]->Size, 11);
  EXPECT_EQ((*diff)["/alice/x"]->Mode, 0100644u);  // the later edit of a path wins
  EXPECT_EQ((*diff)["/alice/y"]->Size, 7);
  EXPECT_FALSE((*diff)["/alice/b"]);
  EXPECT_EQ(calls("BlobService/GetBlobStatus"), 1u);

  // Neither cached nor on the server, so sizing fails in two ways: without a connection there is
  // nothing to ask, and with one the error names both the hash and the path that needs it.
  std::string unknown = testserver::ContentModel::ContentHash("nobody has it");
  auto noConn = fromCheckpoint({upsert("/alice/z", unknown)}, false);
  ASSERT_FALSE(noConn);
  EXPECT_EQ(noConn.error().Text(), "connection is required to resolve file sizes");
  auto lacking = fromCheckpoint({upsert("/alice/z", unknown)});
  ASSERT_FALSE(lacking);
  EXPECT_EQ(codeOf(lacking.error()), "content_unavailable");
  EXPECT_EQ(AsError(lacking.error())->Message, "the server has no content " + unknown + " for /alice/z");
}

TEST_F(LazyDiffs, UnknownSizesAreAskedInSortedBatches) {
  std::vector<checkpointEdit> edits;
  std::vector<std::string> hashes;
  // 1025 is two full batches of kBlobStatusBatch and one more, so the split must come out as 512,
  // 512 and 1.
  for (int i = 0; i < 1025; i++) {
    std::string h = onServer("content " + std::to_string(i));
    hashes.push_back(h);
    edits.push_back(upsert("/alice/f" + std::to_string(i), h));
  }
  server_.journal().Clear();
  auto diff = fromCheckpoint(edits);
  ASSERT_TRUE(diff) << diff.error().Text();
  auto asked = server_.journal().Entries("BlobService/GetBlobStatus");
  ASSERT_EQ(asked.size(), 3u);
  std::vector<std::string> sent;
  std::vector<int> sizes;
  for (const auto& e : asked) {
    auto req = e.Request<v1::GetBlobStatusRequest>();
    sizes.push_back(req.content_hashes_size());
    EXPECT_EQ(req.slice().account(), "alice");
    sent.insert(sent.end(), req.content_hashes().begin(), req.content_hashes().end());
  }
  EXPECT_EQ(sizes, (std::vector<int>{512, 512, 1}));
  // The requests joined in the order sent must equal the sorted hashes, so sorting covers the
  // whole set before it is cut into batches.
  std::sort(hashes.begin(), hashes.end());
  EXPECT_EQ(sent, hashes);
  EXPECT_EQ((*diff)["/alice/f10"]->Size, 10);
}

TEST_F(LazyDiffs, LinkContents) {
  std::string cachedTarget = cached("a");
  std::string serverTarget = onServer("b");
  // The second mode has permission bits, which the entry must drop: 0120777 becomes 0120000.
  auto diff = fromCheckpoint({upsert("/alice/l1", cachedTarget, 0120000), upsert("/alice/l2", serverTarget, 0120777)});
  ASSERT_TRUE(diff) << diff.error().Text();
  EXPECT_EQ((*diff)["/alice/l1"]->Target, "a");
  EXPECT_EQ((*diff)["/alice/l1"]->Kind, Kind::Symlink);
  EXPECT_EQ((*diff)["/alice/l2"]->Target, "b");
  EXPECT_EQ((*diff)["/alice/l2"]->Mode, 0120000u);
  EXPECT_EQ((*diff)["/alice/l2"]->Size, 1);
  // The cached target needs no stream, and the streamed one is kept in the cache afterwards.
  EXPECT_EQ(calls("BlobService/ReadBlobStream"), 1u);
  EXPECT_TRUE(cache_.Exists(serverTarget));

  std::string missing = testserver::ContentModel::ContentHash("c");
  // A link needs its target text and not just a size, so lacking content fails the diff as a link
  // error naming the path, with or without a connection.
  auto noConn = fromCheckpoint({upsert("/alice/l3", missing, 0120000)}, false);
  ASSERT_FALSE(noConn);
  EXPECT_TRUE(noConn.error().Text().starts_with("symlink /alice/l3: content " + missing)) << noConn.error().Text();
  auto unknown = fromCheckpoint({upsert("/alice/l3", missing, 0120000)});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Text().starts_with("symlink /alice/l3: ")) << unknown.error().Text();

  // Bytes that miss their hash.
  std::string corrupt = onServer("d");
  testserver::Content(server_).CorruptBlob(corrupt);
  auto bad = fromCheckpoint({upsert("/alice/l4", corrupt, 0120000)});
  ASSERT_FALSE(bad);
  EXPECT_EQ(codeOf(bad.error()), "content_hash_mismatch");
  EXPECT_NE(bad.error().Text().find(", want " + corrupt), std::string::npos) << bad.error().Text();
}

TEST_F(LazyDiffs, PathsOutsideTheSliceOrUnderTwAreRefusedBeforeAnyRequest) {
  std::string unknown = testserver::ContentModel::ContentHash("x");
  for (std::string path : {"/alice/.tw/state.json", "/bob/x", "/alice/d/.tw"}) {
    // The valid path comes first with an unknown size, so a builder that asked for sizes while
    // still checking paths would leave a request in the journal.
    auto diff = fromCheckpoint({upsert("/alice/a2", unknown), upsert(path, unknown)});
    ASSERT_FALSE(diff) << path;
    EXPECT_FALSE(codeOf(diff.error()).empty()) << diff.error().Text();
    workspace::FileEdits edits;
    v1::FileEdit e;
    e.set_op("upsert");
    e.set_path(path);
    e.set_content_hash(unknown);
    edits.push_back(e);
    auto fromChangeset = lazyFileEditsDiff(r_, Context::Background(), &conn_, nullptr, base_, edits, cfg_, ws_);
    ASSERT_FALSE(fromChangeset) << path;
  }
  EXPECT_EQ(server_.journal().Entries().size(), 0u);
}

}  // namespace
}  // namespace tw::mount
