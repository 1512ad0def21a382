// Modes of paths at a commit: one resolve per lone path, one listing per
// folder of several, unknown rather than failed when the server will not say.
#include "store/path_modes.h"

#include "base/coded_error.h"
#include "proto/core/v1/repository.pb.h"
#include "store/transfer_fixture.h"

namespace tw::store {
namespace {

using testing::TransferTest;

class PathModesTest : public TransferTest {
 protected:
  std::string commitModes() {
    std::map<std::string, std::optional<testserver::FileChange>> changes;
    changes["/alice/d/run.sh"] = testserver::FileChange{"#!/bin/sh\n", 0100755};
    changes["/alice/d/plain"] = testserver::FileChange{"p\n"};
    changes["/alice/d/imported-link"] = testserver::FileChange{"plain", 0120000};
    testserver::FileChange link{"plain"};
    link.symlink = true;
    changes["/alice/e/link"] = link;
    changes["/alice/e/odd"] = testserver::FileChange{"o\n", 0100664};
    return content().Commit(changes);
  }
};

TEST_F(PathModesTest, ByFolder) {
  const std::string id = commitModes();
  auto got = readCommitPathModes(ctx(), *repo_, id,
                                 {"/alice/d/run.sh", "/alice/d/plain", "/alice/d/imported-link", "/alice/d/missing",
                                  "/alice/e/link", "/alice/gone/x"});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, (std::map<std::string, uint32_t>{{"/alice/d/imported-link", 0120000},
                                                   {"/alice/d/plain", 0100644},
                                                   {"/alice/d/run.sh", 0100755},
                                                   {"/alice/e/link", 0120000}}));
  // Folder d has four asked paths: one listing. e and gone have one each: a
  // resolve each (gone is not there: NotFound, a missing path).
  EXPECT_EQ(calls("RepositoryService/ListDirectory").size(), 1u);
  EXPECT_EQ(calls("RepositoryService/ResolvePath").size(), 2u);

  // A mode that is neither: executable or not, by its execute bits.
  got = readCommitPathModes(ctx(), *repo_, id, {"/alice/e/odd"});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->at("/alice/e/odd"), 0100644u);
}

TEST_F(PathModesTest, UnknownWhenTheServerWillNotSayFailedOtherwise) {
  const std::string id = commitModes();
  for (auto code : {grpc::StatusCode::PERMISSION_DENIED, grpc::StatusCode::UNIMPLEMENTED, grpc::StatusCode::NOT_FOUND}) {
    fault("RepositoryService/ListDirectory", code);
    auto got = readCommitPathModes(ctx(), *repo_, id, {"/alice/d/run.sh", "/alice/d/plain"});
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_TRUE(got->empty());
  }
  fault("RepositoryService/ResolvePath", grpc::StatusCode::INVALID_ARGUMENT);
  auto got = readCommitPathModes(ctx(), *repo_, id, {"/alice/e/link"});
  EXPECT_FALSE(got.ok());
}

}  // namespace
}  // namespace tw::store

namespace tw::store {
namespace {

namespace v1 = tarnwick::core::v1;

// Every reader makes a link from one form: the server's own SYMLINK entry
// becomes a file with the link mode, keeping its content; one without
// content fails by name instead of being passed over.
TEST(LinkAsFileEntryTest, OneFormOrANamedFailure) {
  auto entry = [](v1::EntryKind kind, uint32_t mode, std::string hash) {
    v1::TreeEntry e;
    e.set_path("/alice/l");
    e.set_kind(kind);
    e.set_mode(mode);
    e.set_content_hash(std::move(hash));
    return e;
  };
  struct row {
    const char* name;
    v1::TreeEntry in;
    v1::EntryKind kind;
    uint32_t mode;
  };
  const row rows[] = {
      {"a file stays", entry(v1::ENTRY_KIND_FILE, 0100755, "sha256:aa"), v1::ENTRY_KIND_FILE, 0100755},
      {"a file-mode link stays", entry(v1::ENTRY_KIND_FILE, 0120000, "sha256:aa"), v1::ENTRY_KIND_FILE, 0120000},
      {"a folder stays", entry(v1::ENTRY_KIND_DIRECTORY, 040000, ""), v1::ENTRY_KIND_DIRECTORY, 040000},
      {"a SYMLINK entry", entry(v1::ENTRY_KIND_SYMLINK, 0, "sha256:aa"), v1::ENTRY_KIND_FILE, 0120000},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    v1::TreeEntry e = r.in;
    ASSERT_FALSE(linkAsFileEntry(e));
    EXPECT_EQ(e.kind(), r.kind);
    EXPECT_EQ(e.mode(), r.mode);
    EXPECT_EQ(e.content_hash(), r.in.content_hash());
    EXPECT_TRUE(isLinkEntry(e) == ((r.mode & 0170000) == 0120000));
  }
  v1::TreeEntry bare = entry(v1::ENTRY_KIND_SYMLINK, 0120000, "");
  bare.set_symlink_target("x");
  Err err = linkAsFileEntry(bare);
  ASSERT_TRUE(err);
  EXPECT_EQ(AsError(err)->Code, "link_unreadable");
  EXPECT_NE(err.Text().find("/alice/l"), std::string::npos) << err.Text();
  EXPECT_EQ(bare.kind(), v1::ENTRY_KIND_SYMLINK);
}

}  // namespace
}  // namespace tw::store
