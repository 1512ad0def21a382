// tw intent, intent list and intent clear through the binary.
#include "base/strings.h"
#include "e2e/intents/intents_e2e.h"

namespace tw::e2e {
namespace {

using testserver::Fault;

// No token is set and every case must still fail with its own code. A check that moved behind the
// sign-in would come out as a different code, so a new argument rule belongs in this table only if
// it needs neither the token nor the server.
TEST_F(IntentsE2E, ArgumentAndLifetimeErrorsComeBeforeAnySignInOrDial) {
  UnsetEnv("TW_TOKEN");  // a sign-in read would fail with not_logged_in
  struct refusal {
    std::vector<std::string> args;
    std::string code, message;
  };
  // The lifetime cases mark out the accepted range: 0s is not positive, 500ms is under one second,
  // 8d is over seven days, and 1.5d does not parse at all. Messages are compared whole, so
  // rewording one in the command means changing it here too.
  const refusal cases[] = {
      {{"intent"}, "intent_pattern_required", "path or glob pattern is required"},
      {{"intent", "a/b/x", "a/b/y"}, "unexpected_arguments", "tw intent takes 1 pattern argument, got 2"},
      {{"intent", "acme/app/x", "--for", "0s"}, "invalid_duration", "intent duration \"0s\" must be positive"},
      {{"intent", "acme/app/x", "--for", "8d"}, "invalid_duration", "intent duration \"8d\" exceeds maximum 7d"},
      {{"intent", "acme/app/x", "--for", "1.5d"}, "invalid_duration", "invalid duration \"1.5d\""},
      // The server counts whole seconds: half a second would go out as 0.
      {{"intent", "acme/app/x", "--for", "500ms"}, "invalid_duration", "intent duration \"500ms\" must be at least 1s"},
      {{"intent", "clear"}, "intent_target_required", "pass an intent ID, a glob pattern, or --all"},
      {{"intent", "clear", "int_1", "--all"}, "conflicting_flags", "cannot combine a target with --all"},
      {{"intent", "list"}, "slice_required", "slice is required outside a workspace"},
      {{"intent", "ls", "a/b", "c/d"}, "invalid_args", "expected at most 1 argument(s), got 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.args, " "));
    // The table is const, so --json is added to a copy. It makes the failure come out as JSON,
    // which the code and message are then read from.
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    RunResult r = Tw(args);
    EXPECT_NE(0, r.exitCode) << r.Describe();
    Json err = ErrorOf(r);
    EXPECT_EQ(c.code, err.value("code", std::string())) << r.Describe();
    EXPECT_EQ(c.message, err.value("message", std::string())) << r.Describe();
  }
  EXPECT_EQ(0u, Calls(""));
}

TEST_F(IntentsE2E, DeclareSendsTheCanonicalPatternAndWarnsBeforeTheIntentExists) {
  // The one intent that must draw a warning: it belongs to someone else and lies below the
  // declared src folder. No ttl_seconds is given, and the warning is expected to say 2h left.
  PutIntent("bob", "/acme/app/src/billing/**", {{"message", "refactor billing"}});
  PutIntent("alice", "/acme/app/src/**");  // the caller's own: no warning
  PutIntent("bob", "/acme/app/docs/**");   // elsewhere

  RunResult r = Tw({"intent", "acme/app/src/", "--for", "90m", "-m", "  split \"ledger\"  "});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  auto req = LastRequest<api::CreatePathIntentRequest>("ChangesetService/CreatePathIntent");
  EXPECT_EQ("acme", req.slice().account());
  EXPECT_EQ("app", req.slice().slice());
  EXPECT_EQ("/acme/app/src/**", req.pattern());
  // 90 minutes times 60 is 5400 seconds; the text output shows the same lifetime as 1h30m.
  EXPECT_EQ(5400, req.ttl_seconds());
  EXPECT_EQ("split \"ledger\"", req.message());
  auto lines = Split(r.out, "\n");
  // Two printed lines make three pieces, because the text after the last newline counts as an
  // empty one. A second warning would make it four.
  ASSERT_EQ(3u, lines.size()) << r.out;
  EXPECT_TRUE(HasPrefix(lines[0], "declared intent int_")) << lines[0];
  // The request carries the inner quotes as typed, while the printed line escapes them inside its
  // own pair.
  EXPECT_TRUE(HasSuffix(lines[0], " on /acme/app/src/** (acme:app, 1h30m left): \"split \\\"ledger\\\"\""))
      << lines[0];
  EXPECT_TRUE(HasPrefix(lines[1], "warning: pattern /acme/app/src/** overlap active intent int_")) << lines[1];
  EXPECT_TRUE(HasSuffix(lines[1], " by bob (2h left, /acme/app/src/billing/**): \"refactor billing\"")) << lines[1];

  // The lookup came first, so the new intent is not among the warnings.
  auto entries = server().journal().Entries();
  // Journal sequence numbers give the order of the two calls; the listing must have the smaller
  // one.
  size_t listed = 0, created = 0;
  for (const auto& e : entries) {
    if (HasSuffix(e.method, "/ListPathIntents")) listed = e.seq;
    if (HasSuffix(e.method, "/CreatePathIntent")) created = e.seq;
  }
  EXPECT_LT(listed, created);

  // One day is 24 * 3600 = 86400 seconds. This path falls under bob's docs intent and under none
  // of the src ones, hence exactly one warning.
  RunResult day = Tw({"intent", "/acme/app/docs/x", "--for", "1d", "--json"});
  ASSERT_EQ(0, day.exitCode) << day.Describe();
  EXPECT_EQ(86400, LastRequest<api::CreatePathIntentRequest>("ChangesetService/CreatePathIntent").ttl_seconds());
  Json rec = ParseOut(day);
  EXPECT_EQ("acme:app", rec["slice"]);
  EXPECT_EQ("user_alice", rec["subject_id"]);
  EXPECT_EQ("alice", rec["username"]);
  // No -m was passed, so the key is left out of the record instead of holding an empty text.
  EXPECT_FALSE(rec.contains("message"));
  ASSERT_EQ(1u, rec["overlap_warnings"].size());
  EXPECT_EQ("intent", rec["overlap_warnings"][0]["kind"]);
  EXPECT_EQ("/acme/app/docs/**", rec["overlap_warnings"][0]["pattern"]);

  // A blank --for is two hours.
  ASSERT_EQ(0, Tw({"intent", "acme/app/z", "--for", " "}).exitCode);
  EXPECT_EQ(7200, LastRequest<api::CreatePathIntentRequest>("ChangesetService/CreatePathIntent").ttl_seconds());
}

TEST_F(IntentsE2E, TheWorkspaceChangesetOrTheLinkedOneIsTheCallersOwnWork) {
  std::string mine = Control("changeset.create", {{"authoring_slice", "acme:app"}, {"title", "mine"}})["id"];
  std::string other = Control("changeset.create", {{"authoring_slice", "acme:app"}, {"title", "other"}})["id"];
  // Both intents are bob's and have the same pattern, so neither owner nor path can tell them
  // apart. Only the changeset id decides which one is left out of the warnings.
  PutIntent("bob", "/acme/app/**", {{"changeset_id", mine}});
  PutIntent("bob", "/acme/app/**", {{"changeset_id", other}});
  fs::path ws = Workspace();
  // This makes the first changeset the workspace's current one. The stream is a temporary, so it
  // is closed and the file written out by the end of this statement, before the binary reads it.
  std::ofstream(ws / ".tw" / "state.json") << R"({"current_changeset_id":")" + mine + R"("})";

  RunResult inWs = TwIn(ws, {"intent", "src/**", "--json"});
  ASSERT_EQ(0, inWs.exitCode) << inWs.Describe();
  Json warned = ParseOut(inWs)["overlap_warnings"];
  ASSERT_EQ(1u, warned.size()) << inWs.out;

  // With --changeset only that one is left out.
  RunResult linked = TwIn(ws, {"intent", "src/**", "--changeset", other, "--json"});
  ASSERT_EQ(0, linked.exitCode) << linked.Describe();
  EXPECT_EQ(other, LastRequest<api::CreatePathIntentRequest>("ChangesetService/CreatePathIntent").changeset_id());
  warned = ParseOut(linked)["overlap_warnings"];
  ASSERT_EQ(1u, warned.size()) << linked.out;
  // Each run warns about one of the two intents. Differing ids show that --changeset replaces the
  // workspace's changeset as the caller's own work; if it were added to it, the second run would
  // warn about nothing.
  EXPECT_NE(warned[0]["id"], ParseOut(inWs)["overlap_warnings"][0]["id"]);
}

TEST_F(IntentsE2E, ListTextAndJSON) {
  RunResult empty = Tw({"intent", "list", "acme/app"});
  ASSERT_EQ(0, empty.exitCode) << empty.Describe();
  EXPECT_EQ("no active path intents on acme:app\n", empty.out);
  RunResult emptyJSON = Tw({"intent", "ls", "--slice", "acme:app", "--json"});
  EXPECT_EQ("{\n  \"intents\": [],\n  \"slice\": \"acme:app\"\n}\n", emptyJSON.out);

  std::string cs = Control("changeset.create", {{"authoring_slice", "acme:app"}, {"title", "t"}})["id"];
  // The message holds a real tab. Tabs separate the columns of the text list, so the output must
  // show it as an escape.
  std::string a = PutIntent("bob", "/acme/app/src/**", {{"changeset_id", cs}, {"message", "tab\there"}});
  std::string b = PutIntent("helper", "/acme/app/docs/**", {{"ttl_seconds", 600}});
  // An intent on another slice, which must stay out of both lists below.
  PutIntent("bob", "/acme/multi/a/**", {{"slice", "acme:multi"}});

  fs::path ws = Workspace();
  RunResult text = TwIn(ws, {"intent", "list"});
  ASSERT_EQ(0, text.exitCode) << text.Describe();
  // The changeset and message columns appear only when set: the second intent has neither, and its
  // line ends after the time left. Its 600 seconds read as 10m, and an agent's name is followed by
  // its controller's.
  EXPECT_EQ(a + "\t/acme/app/src/**\tbob\t2h left\t[" + cs + "]\t\"tab\\there\"\n" + b +
                "\t/acme/app/docs/**\thelper (for bob)\t10m left\n",
            text.out);

  RunResult json = TwIn(ws, {"intent", "list", "--json"});
  ASSERT_EQ(0, json.exitCode) << json.Describe();
  Json doc = ParseOut(json);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ((std::vector<std::string>{"intents", "slice"}), keys);
  ASSERT_EQ(2u, doc["intents"].size());
  Json first = doc["intents"][0];
  keys.clear();
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  // This order is not alphabetical, so the check relies on Json keeping keys in document order.
  EXPECT_EQ((std::vector<std::string>{"id", "slice", "slice_id", "subject_id", "username", "pattern", "message",
                                      "changeset_id", "expires_at", "created_at"}),
            keys);
  EXPECT_EQ("bob", doc["intents"][1]["controller_username"]);

  // Past its expiry an intent is gone; so is one whose changeset was abandoned.
  Control("changeset.set_status", {{"id", cs}, {"status", "abandoned"}});
  // 601 seconds is one past the docs intent's 600. The src intent still has most of its two hours,
  // so it can only vanish through its abandoned changeset.
  Control("clock.advance", {{"seconds", 601}});
  EXPECT_EQ("no active path intents on acme:app\n", TwIn(ws, {"intent", "list", "--quiet=false"}).out);
  EXPECT_EQ("", TwIn(ws, {"intent", "list", "--quiet"}).out);
}

// The steps use up one shared set of five intents, so their order matters: the id takes docs, the
// pattern takes src and wide, and bob's run takes the last two. Between them they also cover the
// rm, clear and delete spellings.
TEST_F(IntentsE2E, ClearByIDByPatternAndAll) {
  std::string src = PutIntent("alice", "/acme/app/src/x");
  std::string wide = PutIntent("alice", "/acme/app/**");
  std::string docs = PutIntent("alice", "/acme/app/docs/*.md");
  std::string bobs = PutIntent("bob", "/acme/app/src/**");
  std::string byHelper = PutIntent("helper", "/acme/app/src/y");

  // An id is deleted as it is, with no listing.
  server().journal().Clear();
  RunResult byID = Tw({"intent", "rm", docs});
  ASSERT_EQ(0, byID.exitCode) << byID.Describe();
  EXPECT_EQ("cleared intent " + docs + "\n", byID.out);
  EXPECT_EQ(0u, Calls("ChangesetService/ListPathIntents"));

  // By pattern: the caller's overlapping intents only.
  RunResult byPattern = Tw({"intent", "clear", "acme/app/src/**", "--json"});
  ASSERT_EQ(0, byPattern.exitCode) << byPattern.Describe();
  EXPECT_EQ((Json{{"deleted", 2}, {"deleted_ids", {src, wide}}, {"slice", "acme:app"}}), ParseOut(byPattern));

  // An agent's controller clears what the agent declared.
  RunResult asBob = TwAs("tok-bob", {"intent", "delete", "--all", "--slice", "acme/app"});
  ASSERT_EQ(0, asBob.exitCode) << asBob.Describe();
  EXPECT_EQ("cleared 2 intent(s): " + bobs + ", " + byHelper + "\n", asBob.out);

  // Alice's three intents went in the first two steps, so nothing of hers is left to match.
  RunResult none = Tw({"intent", "clear", "--all", "--slice", "acme/app"});
  EXPECT_EQ("no matching intents to clear on acme:app\n", none.out);
  // "int_…/x" is a pattern, not an id.
  server().journal().Clear();
  RunResult pattern = Tw({"intent", "clear", "int_abc/x", "--slice", "acme/app", "--quiet"});
  EXPECT_EQ(0, pattern.exitCode) << pattern.Describe();
  EXPECT_EQ("", pattern.out);
  // One listing and no deletion show that the argument was matched as a pattern; an id would have
  // gone straight to deletion.
  EXPECT_EQ(1u, Calls("ChangesetService/ListPathIntents"));
  EXPECT_EQ(0u, Calls("ChangesetService/DeletePathIntent"));
}

TEST_F(IntentsE2E, AClearThatFailsMidwaySaysWhatItDeleted) {
  std::string one = PutIntent("alice", "/acme/app/a");
  PutIntent("alice", "/acme/app/b");
  // The faults apply in the order added: the first lets one deletion through, the second refuses
  // the next. Swapped, the command would fail with nothing cleared.
  server().faults().Add("ChangesetService/DeletePathIntent", Fault{.code = grpc::StatusCode::OK, .times = 1});
  server().faults().Add("ChangesetService/DeletePathIntent",
                        Fault{.code = grpc::StatusCode::PERMISSION_DENIED, .message = "no"});
  RunResult r = Tw({"intent", "clear", "--all", "--slice", "acme:app"});
  EXPECT_NE(0, r.exitCode);
  EXPECT_NE(std::string::npos, r.err.find("cleared 1 intent(s) before the failure: " + one + "\n")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("no")) << r.err;
  // A fresh listing checks the report against the server: of the two intents, one must still be
  // there.
  RunResult left = Tw({"intent", "list", "acme:app", "--json"});
  EXPECT_EQ(1u, ParseOut(left)["intents"].size());
}

TEST_F(IntentsE2E, ServerRefusalsPassTheIntentOverrides) {
  struct override_ {
    grpc::StatusCode status;
    std::string code, hint;
  };
  const std::string conflictHint = "Ensure the target slice and linked changeset are open and writable.";
  const override_ cases[] = {
      {grpc::StatusCode::INVALID_ARGUMENT, "invalid_intent",
       "Check pattern syntax, slice bounds, and --for duration (max 7d)."},
      {grpc::StatusCode::PERMISSION_DENIED, "permission_denied",
       "Creating intents requires contributor access; clearing requires owning the intent or slice admin."},
      {grpc::StatusCode::NOT_FOUND, "not_found", "Check the slice reference or intent ID."},
      {grpc::StatusCode::FAILED_PRECONDITION, "conflict", conflictHint},
      {grpc::StatusCode::ABORTED, "conflict", conflictHint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Each fault must be used up by its own run. One left over would answer the next round, or the
    // server's own refusals after the loop, with the wrong status.
    server().faults().Add("ChangesetService/CreatePathIntent", Fault{.code = c.status, .message = "refused"});
    RunResult r = Tw({"intent", "acme/app/x", "--json"});
    EXPECT_NE(0, r.exitCode);
    EXPECT_EQ(c.code, ErrorOf(r).value("code", std::string())) << r.err;
    EXPECT_EQ(c.hint, ErrorOf(r).value("hint", std::string())) << r.err;
  }
  // The same from the server's own rules: a reader may not declare, a linked
  // changeset must be open.
  RunResult reader = TwAs("tok-rita", {"intent", "acme/app/x", "--json"});
  EXPECT_EQ("permission_denied", Code(reader)) << reader.err;
  std::string cs = Control("changeset.create", {{"authoring_slice", "acme:app"}, {"title", "t"}})["id"];
  Control("changeset.set_status", {{"id", cs}, {"status", "submitted"}});
  RunResult landed = Tw({"intent", "acme/app/x", "--changeset", cs, "--json"});
  EXPECT_EQ("conflict", Code(landed)) << landed.err;
  // This has the form of an id, so it is sent for deletion without a lookup, and the server's
  // refusal gives the code.
  RunResult unknown = Tw({"intent", "clear", "int_nope", "--json"});
  EXPECT_EQ("not_found", Code(unknown)) << unknown.err;
}

}  // namespace
}  // namespace tw::e2e
