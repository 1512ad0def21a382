// feedback, feedback send, list and resolve through the binary.
#include "base/strings.h"
#include "e2e/slices/slices_e2e.h"
#include "proto/core/v1/feedback.pb.h"
#include "server/fault.h"

namespace tw::e2e {
namespace {

namespace api = tarnwick::core::v1;

// Runs the feedback commands through the binary against a test server and checks both ends: the
// printed text or JSON with the exit code, and the request the server received. SetUp starts the
// server and adds one staff user; tests begin as alice, who is not staff, and call SignInAs before
// the staff paths. Seeded feedback gets its ids in list order, so a test can name fb_1 without
// asking for it. Refusals made by the client itself are proved by a count of zero calls.
class FeedbackE2E : public SlicesE2E {
 protected:
  void SetUp() override {
    Start();
    Seed(R"({"users": [{"username": "sam", "token": "tok-sam", "staff": true}]})");
  }
  // Copies the context of the last SubmitFeedback request into a std::map, which compares with a
  // literal. Call it before the next send, which becomes the last request.
  std::map<std::string, std::string> SentContext() {
    auto req = LastRequest<api::SubmitFeedbackRequest>("FeedbackService/SubmitFeedback");
    return {req.context().begin(), req.context().end()};
  }
};

TEST_F(FeedbackE2E, SendFromArgumentsWithTheContextMap) {
  auto ws = Workspace("ws", R"({"account":"acme","slice":"app","included_paths":["/acme/app"]})");
  // The words are joined with a blank and trimmed at the ends, giving "sync was silent". A context
  // key is trimmed too, so " os =plan9" replaces the os the client would fill in. The split is at
  // the first equals sign, so k=a=b has the value a=b, and empty= is kept with an empty value.
  RunResult sent = TwAt({"feedback", " sync was", "silent ", "--category", "idea", "--context", "command=tw sync",
                         "--context", " os =plan9", "--context", "k=a=b", "--context", "empty="},
                        ws);
  ASSERT_EQ(0, sent.exitCode) << sent.Describe();
  EXPECT_EQ(
      "sent feedback fb_1 (idea). Thank you.\nThe Tarnwick team reads every piece; tw feedback list --mine shows "
      "their answer.\n",
      sent.out);
  auto req = LastRequest<api::SubmitFeedbackRequest>("FeedbackService/SubmitFeedback");
  EXPECT_EQ("sync was silent", req.body());
  EXPECT_EQ("idea", req.category());
  auto ctx = SentContext();
  std::string version = ParseOut(Tw({"version", "--json"}).out)["version"];
  // Comparing the whole map makes an unexpected key fail too. The arch depends on the machine, so
  // it is taken from the sent map; ctx["arch"] inserts an empty entry when the key is missing, so
  // the check after this one is what proves it was sent.
  EXPECT_EQ((std::map<std::string, std::string>{{"os", "plan9"},
                                                {"arch", ctx["arch"]},
                                                {"tw_version", version},
                                                {"workspace", "acme/app"},
                                                {"command", "tw sync"},
                                                {"k", "a=b"},
                                                {"empty", ""}}),
            ctx);
  EXPECT_FALSE(ctx["arch"].empty());

  // `send` is the same command; the server's default category comes back.
  RunResult viaSend = Tw({"feedback", "send", "plain", "--json"});
  ASSERT_EQ(0, viaSend.exitCode) << viaSend.Describe();
  Json rec = ParseOut(viaSend.out);
  EXPECT_EQ("other", rec["category"]);
  EXPECT_EQ("alice", rec["account"]);
  EXPECT_EQ(0u, SentContext().count("workspace"));  // outside a workspace
}

TEST_F(FeedbackE2E, StdinAndTheLocalRefusals) {
  // The outer blank lines and the first line's indent go; the indent of the inner line stays.
  RunResult piped = TwIn({"feedback", "--stdin", "--category", "bug"}, "\n\n  it broke\n  here \n\n");
  ASSERT_EQ(0, piped.exitCode) << piped.Describe();
  EXPECT_EQ("it broke\n  here", LastRequest<api::SubmitFeedbackRequest>("FeedbackService/SubmitFeedback").body());

  // Drops the send above, so the zero count at the end covers just the table's runs.
  server().journal().Clear();
  // An empty err means the text is not compared; the exit code and the JSON error code still are.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string code, err;
  };
  // Arguments or input made of blanks count as no message. The last input is 1048586 bytes, ten
  // more than 1 MiB.
  const Case cases[] = {
      {{"feedback", "words", "--stdin"}, "ignored", "invalid_args",
       "pass the feedback as an argument or with --stdin, not both\n"},
      {{"feedback", "  ", " "}, "", "message_required",
       "feedback message required\nhint: Run tw feedback \"what went wrong or what would help\", or pipe it in with "
       "--stdin.\n"},
      {{"feedback", "send", "--stdin"}, " \n\n", "message_required", ""},
      {{"feedback", "x", "--context", "=v"}, "", "invalid_args",
       "--context takes key=value, got =v\nhint: Pass --context command=\"tw sync\".\n"},
      {{"feedback", "x", "--context", "novalue"}, "", "invalid_args", ""},
      {{"feedback", "--stdin"}, std::string((1 << 20) + 10, 'x'), "message_too_large", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.args, " "));
    RunResult r = TwIn(c.args, c.input);
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    if (!c.err.empty()) {
      EXPECT_EQ(c.err, r.err);
    }
    // A second run with --json gives the error code, as the plain run shows the text; it needs the
    // input again because the first run had its own stdin.
    auto json = c.args;
    json.push_back("--json");
    EXPECT_EQ(c.code, ErrorCode(TwIn(json, c.input)));
  }
  EXPECT_EQ(0u, Calls());
}

TEST_F(FeedbackE2E, ListingForTheSenderAndForStaffWithPaging) {
  // These become fb_1 to fb_4. Between them they cover a time with an offset, a terminal escape in
  // the body, a resolved item with an answer of two lines, a time that does not parse, and a
  // missing category.
  Seed(R"({"feedback": [
      {"username": "bob", "body": "first", "category": "bug", "created_at": "2025-03-04T07:06:07+02:00"},
      {"username": "alice", "body": "line one\nline \u001b[2Jtwo", "category": "idea",
       "context": {"os": "linux", "arch": "amd64"}, "created_at": "2025-03-04T05:06:07Z",
       "status": "resolved", "resolution": "shipped\nin v2", "resolved_at": "2025-03-05T10:00:00Z"},
      {"username": "bob", "body": "third", "created_at": "not a time"},
      {"username": "carol", "body": "fourth", "created_at": "2025-03-06T00:00:00Z"}]})");

  RunResult refused = Tw({"feedback", "list"});
  EXPECT_EQ(1, refused.exitCode);
  EXPECT_EQ(
      "only the Tarnwick team lists everyone's feedback\nhint: Run tw feedback list --mine for your own feedback and "
      "the team's answers.\n",
      refused.err);
  EXPECT_EQ("feedback_team_only", ErrorCode(Tw({"feedback", "list", "--json"})));
  // The refused listing did reach the server, with the default filter "open".
  EXPECT_TRUE(LastRequest<api::ListFeedbackRequest>("FeedbackService/ListFeedback").status() == "open");

  RunResult mine = Tw({"feedback", "list", "--mine"});
  ASSERT_EQ(0, mine.exitCode) << mine.Describe();
  // With --mine the default filter widens to "all"; with "open" the resolved item and its answer
  // would be left out.
  EXPECT_EQ("all", LastRequest<api::ListFeedbackRequest>("FeedbackService/ListFeedback").status());
  // The escape byte is printed as the text \x1b, so a stored body cannot drive the reader's
  // terminal. Context keys come out sorted, and the lines of the answer are indented below its
  // heading.
  EXPECT_EQ(
      "fb_2  resolved  idea  2025-03-04 05:06 UTC  from alice\n"
      "  line one\n"
      "  line \\x1b[2Jtwo\n"
      "  context: arch=amd64 os=linux\n"
      "  answer from the team, 2025-03-05 10:00 UTC:\n"
      "    shipped\n"
      "    in v2\n",
      mine.out);

  SignInAs("tok-sam");
  RunResult page1 = Tw({"feedback", "list", "--limit", "2"});
  ASSERT_EQ(0, page1.exitCode) << page1.Describe();
  auto req = LastRequest<api::ListFeedbackRequest>("FeedbackService/ListFeedback");
  EXPECT_EQ("open", req.status());
  EXPECT_FALSE(req.mine());
  // Newest first: fb_4 and fb_3 fill the page of two, and the cursor names the last one shown. A
  // missing category reads "other", and the time that does not parse is printed as stored.
  EXPECT_EQ(
      "fb_4  open  other  2025-03-06 00:00 UTC  from carol\n"
      "  fourth\n"
      "\n"
      "fb_3  open  other  not a time  from bob\n"
      "  third\n"
      "\n"
      "more: tw feedback list --cursor fb-after:fb_3\n",
      page1.out);
  // After fb_3 the "open" filter skips the resolved fb_2, which leaves fb_1 and no further page.
  RunResult page2 = Tw({"feedback", "list", "--limit", "2", "--cursor", "fb-after:fb_3", "--json"});
  ASSERT_EQ(0, page2.exitCode) << page2.Describe();
  Json doc = ParseOut(page2.out);
  ASSERT_EQ(1u, doc["feedback"].size());
  EXPECT_EQ("fb_1", doc["feedback"][0]["id"]);
  EXPECT_EQ("2025-03-04T07:06:07+02:00", doc["feedback"][0]["created_at"]);  // JSON as sent
  EXPECT_FALSE(doc.contains("next_cursor"));
  // The time shown is UTC, whatever offset the server used.
  EXPECT_TRUE(HasPrefix(Tw({"feedback", "list", "--cursor", "fb-after:fb_3"}).out,
                        "fb_1  open  bug  2025-03-04 05:06 UTC  from bob\n"));

  // A status given as empty is sent as empty, not replaced by the default "open".
  ASSERT_EQ(0, Tw({"feedback", "list", "--status", "", "--limit", "500"}).exitCode);
  req = LastRequest<api::ListFeedbackRequest>("FeedbackService/ListFeedback");
  EXPECT_EQ("", req.status());
  EXPECT_EQ(500, req.limit());
  RunResult none = Tw({"feedback", "list", "--mine"});
  EXPECT_EQ("no feedback\n", none.out);

  // With --mine a refusal is no staff matter: the general mapping applies.
  server().faults().Add("FeedbackService/ListFeedback",
                        testserver::Fault{.code = grpc::StatusCode::PERMISSION_DENIED, .times = 1});
  EXPECT_EQ("permission_denied", ErrorCode(Tw({"feedback", "list", "--mine", "--json"})));
}

TEST_F(FeedbackE2E, ResolveAndReopen) {
  Seed(R"({"feedback": [{"username": "alice", "body": "slow"}]})");
  struct Case {
    std::vector<std::string> args;
    std::string code, err;
  };
  // Both are refused before a call is made; a note of blanks counts as none.
  const Case local[] = {
      {{"feedback", "resolve", "fb_1", "--note", "x", "--reopen"}, "invalid_args", "use --note or --reopen, not both\n"},
      {{"feedback", "resolve", "fb_1", "--note", "  "}, "note_required",
       "resolving feedback needs --note\nhint: Say what changed and where (for example \"progress lines ship in "
       "v0.4.4\"), or why nothing will.\n"},
  };
  for (const Case& c : local) {
    RunResult r = Tw(c.args);
    EXPECT_EQ(1, r.exitCode);
    EXPECT_EQ(c.err, r.err);
  }
  EXPECT_EQ(0u, Calls());

  // Alice wrote fb_1, but being its sender does not let her resolve it.
  RunResult notStaff = Tw({"feedback", "resolve", "fb_1", "--note", "done"});
  EXPECT_EQ(1, notStaff.exitCode);
  EXPECT_EQ("only the Tarnwick team resolves feedback\n", notStaff.err);

  SignInAs("tok-sam");
  RunResult resolved = Tw({"feedback", "resolve", "fb_1", "--note", "faster in v2"});
  ASSERT_EQ(0, resolved.exitCode) << resolved.Describe();
  EXPECT_EQ("resolved fb_1; alice sees the answer in tw feedback list --mine\n", resolved.out);
  RunResult reopened = Tw({"feedback", "resolve", "fb_1", "--reopen", "--json"});
  ASSERT_EQ(0, reopened.exitCode) << reopened.Describe();
  EXPECT_EQ("open", ParseOut(reopened.out)["status"]);
  EXPECT_FALSE(ParseOut(reopened.out).contains("resolution"));
  // Reopening an item that is already open succeeds as well.
  EXPECT_EQ("reopened fb_1\n", Tw({"feedback", "resolve", "fb_1", "--reopen"}).out);
  EXPECT_EQ("feedback_rejected", ErrorCode(Tw({"feedback", "resolve", "fb_9", "--note", "x", "--json"})));

  // Resolving changes state: an Unavailable answer is never retried.
  server().journal().Clear();
  // The fault fires once, so a retry would succeed: the exit code would be 0 and the count 2.
  server().faults().Add("FeedbackService/ResolveFeedback",
                        testserver::Fault{.code = grpc::StatusCode::UNAVAILABLE, .times = 1});
  RunResult down = Tw({"feedback", "resolve", "fb_1", "--note", "x"});
  EXPECT_EQ(1, down.exitCode);
  EXPECT_EQ(1u, Calls("FeedbackService/ResolveFeedback"));
}

TEST_F(FeedbackE2E, AServerWithoutTheService) {
  // With the handlers gone, sending, listing with or without --mine, and resolving report the same
  // feedback_unavailable, not a staff or permission error.
  for (const char* m : {"FeedbackService/SubmitFeedback", "FeedbackService/ListFeedback",
                        "FeedbackService/ResolveFeedback"}) {
    server().RemoveHandler(m);
  }
  RunResult send = Tw({"feedback", "hello"});
  EXPECT_EQ(1, send.exitCode);
  EXPECT_EQ(
      "this server does not take feedback yet\nhint: Upgrade the server, or send feedback to the Tarnwick team "
      "another way.\n",
      send.err);
  EXPECT_EQ("feedback_unavailable", ErrorCode(Tw({"feedback", "list", "--json"})));
  EXPECT_EQ("feedback_unavailable", ErrorCode(Tw({"feedback", "list", "--mine", "--json"})));
  EXPECT_EQ("feedback_unavailable", ErrorCode(Tw({"feedback", "resolve", "x", "--reopen", "--json"})));
}

}  // namespace
}  // namespace tw::e2e
