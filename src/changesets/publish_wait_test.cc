// The publish wait against the in-process test server, with an injected
// sleep: the delays it asks for, landing, failing and running out of time.
#include "changesets/publish_wait.h"

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "cli/runner.h"
#include "proto/core/v1/changeset.pb.h"
#include "server/test_server.h"

namespace tw::changesets {
namespace {

namespace v1 = tarnwick::core::v1;
using std::chrono::milliseconds;

// Each test scripts the answers to GetChangeset, runs the wait with a sleep that only records, and
// checks the delays asked for or the error returned.
class PublishWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.Start());
    // The same token that wait() puts on its context.
    server_.model().AddToken("tok", "user_x");
    auto conn = cli::Runner{}.dialServer(Context::Background(), server_.address());
    ASSERT_TRUE(conn);
    conn_ = *conn;
    // Returns at once, so no test spends the real delays. The delay is recorded before the limit
    // is checked, so a refused sleep is in the list too.
    cfg_.sleep = [this](const Context& ctx, Duration d) -> Err {
      slept_.push_back(std::chrono::duration_cast<milliseconds>(d).count());
      if (slept_.size() > limit_) return DeadlineExceeded();
      return ctx.Error();
    };
  }
  // GetChangeset answers these statuses in turn (the last one from then on).
  void Statuses(std::vector<std::string> statuses) {
    // Shared with the handler, which runs after this function has returned; each call of Statuses
    // starts a new count.
    auto n = std::make_shared<size_t>(0);
    server_.Handle<v1::GetChangesetRequest, v1::Changeset>(
        "ChangesetService/GetChangeset",
        [statuses, n](testserver::CallCtx&, const v1::GetChangesetRequest& req, v1::Changeset* out) {
          // The index is held at the last entry. The list must not be empty, or size() - 1 would
          // wrap around.
          const std::string& s = statuses[std::min(*n, statuses.size() - 1)];
          (*n)++;
          out->set_id(req.changeset_id());
          out->set_status(s);
          if (s == "submitted") out->set_commit_id("sha256:landed");
          return grpc::Status::OK;
        });
  }
  Result<publishedCommits> wait() {
    publishWaitRequest req;
    req.changesetID = "cs_0123456789ab";
    req.timeout = std::chrono::seconds(900);
    req.config = &cfg_;
    return waitForChangesetPublished(Context::Background().WithToken("tok"), conn_, req);
  }
  testserver::TestServer server_;
  rpc::Conn conn_;
  changesetWaitConfig cfg_;
  std::vector<long> slept_;
  // High enough that only a test that lowers it runs out of sleeps.
  size_t limit_ = 1000;
};

TEST_F(PublishWaitTest, PollsWithGrowingDelaysUntilItLands) {
  Statuses({"pending_publish", "pending_publish", "pending_publish", "pending_publish", "pending_publish",
            "pending_publish", "pending_publish", "pending_publish", "submitted"});
  auto got = wait();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ("sha256:landed", got->commitID);
  EXPECT_EQ("", got->mainCommitID);  // an empty repository
  // Eight pending answers give eight sleeps: the six built-in steps, then the last one repeated.
  // The ninth read lands without a sleep.
  EXPECT_EQ((std::vector<long>{50, 100, 250, 500, 1000, 2000, 2000, 2000}), slept_);
  // The main ref is read once after landing, not at each poll.
  EXPECT_EQ(1u, server_.journal().Count("RepositoryService/GetRef"));
}

TEST_F(PublishWaitTest, DraftsWaitLongerAndAStatusChangeStartsOver) {
  Statuses({"draft", "draft", "draft", "draft", "draft", "draft", "draft", "draft", "pending_publish", "submitted"});
  cfg_.draftPublishCap = milliseconds(1500);
  ASSERT_TRUE(wait());
  // The 2000 ms step is cut to the 1500 ms cap, which then repeats; the change to pending_publish
  // goes back to 50.
  EXPECT_EQ((std::vector<long>{50, 100, 250, 500, 1000, 1500, 1500, 1500, 50}), slept_);
}

TEST_F(PublishWaitTest, FailsOnOtherStatusesAndRunsOutOfTime) {
  Statuses({"pending_publish", "conflict"});
  auto failed = wait();
  ASSERT_FALSE(failed);
  EXPECT_EQ("publish_failed", AsError(failed.error())->Code);
  EXPECT_EQ("changeset publish failed with status conflict", AsError(failed.error())->Message);

  Statuses({"submitted_without_commit", "submitted"});
  server_.Handle<v1::GetChangesetRequest, v1::Changeset>(
      "ChangesetService/GetChangeset", [](testserver::CallCtx&, const v1::GetChangesetRequest&, v1::Changeset* out) {
        out->set_status("submitted");  // but no commit id
        return grpc::Status::OK;
      });
  EXPECT_EQ("publish_failed", AsError(wait().error())->Code);

  // The injected clock runs out after three sleeps.
  Statuses({"pending_publish"});
  // The limit counts all recorded sleeps, so the one from the first case has to go.
  slept_.clear();
  limit_ = 3;
  auto late = wait();
  ASSERT_FALSE(late);
  EXPECT_EQ("publish_timeout", AsError(late.error())->Code);
  // Three sleeps pass and the fourth is recorded, then refused.
  EXPECT_EQ(4u, slept_.size());

  // A cancelled caller gets its own error, not a timeout.
  auto [ctx, cancel] = Context::Background().WithToken("tok").WithCancel();
  // Cancelled before the wait begins, so whichever step fails first must report the caller's end
  // and not the time limit.
  cancel();
  publishWaitRequest req;
  req.changesetID = "cs_x";
  req.timeout = std::chrono::seconds(900);
  auto cancelled = waitForChangesetPublished(ctx, conn_, req);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(Canceled())) << cancelled.error().Text();
}

}  // namespace
}  // namespace tw::changesets
