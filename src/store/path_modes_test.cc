// Modes of paths at a commit: one resolve per lone path, one listing per
// folder of several, unknown rather than failed when the server will not say.
#include "store/path_modes.h"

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
