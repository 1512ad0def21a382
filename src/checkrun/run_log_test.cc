// The line tail of a log (whole and in pieces) and the log stream's ways
// out against the in-process test server.
#include "checkrun/run_log.h"

#include <gtest/gtest.h>

#include "server/changeset_model.h"
#include "server/test_server.h"

namespace tw::checkrun {
namespace {

namespace v1 = tarnwick::core::v1;

// Both ends are included, and each line ends with a line feed.
std::string numbered(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

TEST(TailLines, LastLinesOfTextWholeOrInPieces) {
  // In "more blank lines than asked", four empty lines wait between "a" and "b". The tail of 2
  // adds at most two of them, appends "b", then drops lines from the front until an empty line and
  // "b" remain.
  struct {
    const char* name;
    std::string text;
    int n;
    std::string want;
  } cases[] = {
      {"fewer lines than asked", numbered(1, 10), 30, numbered(1, 10)},
      {"the last n", numbered(1, 40), 3, numbered(38, 40)},
      {"no final line feed", "a\nb\nc", 2, "b\nc\n"},
      {"trailing blank lines dropped", "a\nb\n\n\n\n", 2, "a\nb\n"},
      {"blank lines inside kept", "a\n\n\nb\n", 3, "\n\nb\n"},
      {"more blank lines than asked", "a\n\n\n\n\nb", 2, "\nb\n"},
      {"spaces are no line feeds", "a\n  \n", 1, "  \n"},
      {"line feeds alone", "\n\n\n", 5, ""},
      {"empty", "", 5, ""},
      {"zero lines", "a\nb\n", 0, ""},
      {"leading blank line", "\nx", 5, "\nx\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, tailLines(c.text, c.n));
    // The cuts include both ends, so either piece may be empty. A cut inside a line or between
    // line feeds must give the same tail as the whole text, which tests the state kept between
    // calls.
    for (size_t cut = 0; cut <= c.text.size(); ++cut) {
      lineTail t(c.n);
      t.add(std::string_view(c.text).substr(0, cut));
      t.add(std::string_view(c.text).substr(cut));
      EXPECT_EQ(c.want, t.text()) << "cut at " << cut;
    }
  }
  // The flag turns false at the first text that is not white space and never turns back.
  lineTail blank(3);
  blank.add(" \n\t\n");
  EXPECT_TRUE(blank.blank());
  blank.add("x");
  EXPECT_FALSE(blank.blank());
}

// Starts a server holding one running check run with a short log, and a connection to it. An Err
// tests true when it holds an error, so steps returning one are asserted false.
class LogStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.Seed(Json::parse(R"({
      "users": [{"username": "alice", "token": "tok"}],
      "accounts": [{"name": "acme", "members": [{"username": "alice", "role": "admin"}]}],
      "slices": [{"account": "acme", "name": "app", "included_paths": ["/acme/app"]}]})")));
    ASSERT_FALSE(server_.Start());
    ASSERT_TRUE(server_.Control("changeset.put", Json::parse(R"({"id": "cs_aaaa1111bbbb",
        "authoring_slice": {"account": "acme", "slice": "app"}, "patchsets": [{"id": "ps_1", "number": 1}]})")));
    auto conn = cli::Runner{}.dialServer(Context::Background(), server_.address());
    ASSERT_TRUE(conn);
    conn_ = *conn;
    cfg_.Token = "tok";
    ASSERT_TRUE(server_.Control("check.put_runs", Json::parse(R"({"runs": [{"id": "run_live",
        "changeset_id": "cs_aaaa1111bbbb", "patchset_id": "ps_1", "check_name": "build", "status": "running"}]})")));
    ASSERT_TRUE(server_.Control("check.log", Json{{"run_id", "run_live"}, {"text", "one\ntwo"}}));
    // Only the id and the status are set, since streamCheckRunLog reads nothing else of the run.
    run_.set_id("run_live");
    run_.set_status("running");
  }

  testserver::TestServer server_;
  rpc::Conn conn_;
  cli::UserConfig cfg_;
  v1::CheckRun run_;
};

TEST_F(LogStreamTest, AWriteFailureEndsTheFollowedStreamAtOnce) {
  // The run keeps running: only the failed write ends the read, and the
  // receiving task is not left waiting on the stream.
  int pieces = 0;
  // Following waits for entries without a time limit, so the one-second pause has no effect here.
  Err e = streamCheckRunLog(
      Context::Background(), conn_, run_, true,
      [&](std::string_view) -> Err {
        ++pieces;
        return Errorf("writing standard output: broken pipe");
      },
      std::chrono::seconds(1), cfg_);
  ASSERT_TRUE(e);
  EXPECT_EQ("writing standard output: broken pipe", e.Text());
  // The sink is not called again after it returned an error.
  EXPECT_EQ(1, pieces);
}

TEST_F(LogStreamTest, ACancelledCommandEndsAFollowedStream) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::string got;
  Err e = streamCheckRunLog(
      ctx, conn_, run_, true,
      [&](std::string_view piece) -> Err {
        // The log may come in several pieces, so the text is gathered and the cancel waits until
        // all of it is there.
        got += piece;
        if (got == "one\ntwo\n") cancel();
        return {};
      },
      std::chrono::seconds(1), cfg_);
  // The sink itself never fails. The error is the stream's own status after the cancel, which the
  // receiving task queues as the end entry.
  EXPECT_TRUE(e);
  EXPECT_EQ("one\ntwo\n", got);
}

}  // namespace
}  // namespace tw::checkrun
