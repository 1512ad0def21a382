/*
 * Checks how listDirectoryPages follows cursors, through the fixture's repository client. The
 * tests commit a small tree, build a request on that commit and look at the gathered entries or
 * the error. Where the number of calls matters, they also read back the recorded requests.
 * Switches set through behave change the server's answers from that point of the test on.
 */
#include "store/list_directory.h"

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "store/transfer_fixture.h"

namespace tw::store::testing {
namespace {

class ListDirectoryTest : public TransferTest {
 protected:
  v1::ListDirectoryRequest request(const std::string& commit, const std::string& path, int pageSize) {
    v1::ListDirectoryRequest req;
    req.set_commit_id(commit);
    req.set_path(path);
    req.set_page_size(pageSize);
    req.set_recursive(true);
    return req;
  }
};

TEST_F(ListDirectoryTest, FollowsCursorsToTheLastPage) {
  std::string head = commit({{"/alice/d/a", "1"}, {"/alice/d/b", "2"}, {"/alice/d/s/c", "3"}, {"/alice/d/s/d", "4"}});
  auto req = request(head, "/alice/d", 2);
  auto pages = listDirectoryPages(ctx(), *repo_, &req);
  ASSERT_TRUE(pages.ok()) << pages.error().Text();
  std::vector<std::string> paths;
  for (const auto& e : pages->entries) paths.push_back(e.path());
  EXPECT_EQ((std::vector<std::string>{"/alice/d/a", "/alice/d/b", "/alice/d/s", "/alice/d/s/c", "/alice/d/s/d"}),
            paths);
  EXPECT_TRUE(pages->allRecursive);
  auto sent = calls("RepositoryService/ListDirectory");
  // Five entries, the folder /alice/d/s among them, at two a page make pages of 2, 2 and 1, hence
  // three calls.
  ASSERT_EQ(3u, sent.size());
  EXPECT_EQ("", sent[0].Request<v1::ListDirectoryRequest>().cursor());
  // The commit and page size are still there on the last call, because the loop changes nothing
  // but the cursor of its own copy.
  EXPECT_EQ(head, sent[2].Request<v1::ListDirectoryRequest>().commit_id());
  EXPECT_EQ(2, sent[2].Request<v1::ListDirectoryRequest>().page_size());

  // One level only: the flag says so.
  behave([](testserver::ContentBehaviour& b) { b.listOneLevel = true; });
  // The same request can be used again: the earlier call left its cursor unset.
  pages = listDirectoryPages(ctx(), *repo_, &req);
  ASSERT_TRUE(pages.ok());
  EXPECT_FALSE(pages->allRecursive);
  EXPECT_EQ(3u, pages->entries.size());
}

// A cursor that comes back two pages later ends the listing instead of
// looping for ever.
TEST_F(ListDirectoryTest, ACursorLoopEnds) {
  std::string head = commit({{"/alice/d/a", "1"}, {"/alice/d/b", "2"}, {"/alice/d/c", "3"}, {"/alice/d/e", "4"}});
  behave([](testserver::ContentBehaviour& b) { b.listCursorLoop = true; });
  auto req = request(head, "/alice/d", 1);
  auto pages = listDirectoryPages(ctx(), *repo_, &req);
  ASSERT_FALSE(pages.ok());
  EXPECT_EQ("directory pagination did not advance for /alice/d", pages.error().Text());
  // The third answer repeats a cursor already in the seen set, so the call fails there and the
  // fourth file is not reached.
  EXPECT_EQ(3u, calls("RepositoryService/ListDirectory").size());
}

TEST_F(ListDirectoryTest, FilePathsAndMissingPaths) {
  std::string head = commit({{"/alice/d/a", "1"}});
  auto req = request(head, "/alice/d/a", 10);
  auto pages = listDirectoryPages(ctx(), *repo_, &req);
  ASSERT_TRUE(pages.ok());
  // Listing the path of a file gives that file itself as a single entry, not an error.
  ASSERT_EQ(1u, pages->entries.size());
  EXPECT_EQ(v1::ENTRY_KIND_FILE, pages->entries[0].kind());
  req.set_path("/alice/none");
  pages = listDirectoryPages(ctx(), *repo_, &req);
  ASSERT_FALSE(pages.ok());
  EXPECT_EQ(StatusCode::NotFound, StatusCodeOf(pages.error()));
  // An absent request is an empty one.
  EXPECT_FALSE(listDirectoryPages(ctx(), *repo_, nullptr).ok());
}

}  // namespace
}  // namespace tw::store::testing
