// cs list, versions, conversation and diff through the real binary against
// the test server's changesets, conversations and diffs.
#include "changesets_e2e.h"

namespace tw::e2e {
namespace {

// The tests store changesets and a conversation directly on the test server through Control, then
// run the read commands and compare their text or JSON output, often together with the request
// that was sent. Most start from SeededWorkspace, which points the workspace at
// cs_aaaa000011112222, so commands without an id act on that one; commands run with Tw name their
// changeset or slice themselves.
class ViewsE2E : public ChangesetsE2E {
 protected:
  // cs_aaaa000011112222 (handle aaaa000011): patchset 1 edits a.txt from
  // conversation conv_1 at sequence 2, patchset 2 edits it again and adds
  // c.txt at sequence 4; cs_bbbb000022223333 a submitted one with an
  // escape in its title.
  void Seed() {
    Control("changeset.put", Json::parse(R"({"id": "cs_aaaa000011112222", "title": "First", "status": "draft",
        "authoring_slice": {"account": "acme", "slice": "app"},
        "patchsets": [
          {"id": "ps_1", "number": 1, "handle": "p1", "base_commit_id": ")" + base_ + R"(",
           "authoring_conversation_id": "conv_1", "authoring_conversation_seq": 2,
           "attribution": {"acting_username": "alice"},
           "file_edits": [{"op": "upsert", "path": "/acme/app/a.txt", "data": "1\n2\n3\n4\n5\n6\n7\n8\n9\n"}]},
          {"id": "ps_2", "number": 2, "base_commit_id": ")" + base_ + R"(",
           "authoring_conversation_id": "conv_1", "authoring_conversation_seq": 4,
           "file_edits": [{"op": "upsert", "path": "/acme/app/a.txt", "data": "1\n2\n3\n4\nFIVE\n6\n7\n8\n9\n"},
                          {"op": "upsert", "path": "/acme/app/c.txt", "data": "c\n"}]}]})"));
    Control("changeset.put", Json::parse(R"({"id": "cs_bbbb000022223333", "title": "Done \u001b[2J", "status": "submitted",
        "authoring_slice": {"account": "acme", "slice": "app"}, "current_patchset_number": 3})"));
    // The events carry no sequence numbers; they count from 1 in this order, so "now five" is 3.
    // The user messages sit at 1 and 3, the agent's at 2 and 4, the very numbers the two patchsets
    // were made at.
    Control("conversation.events", Json::parse(R"({"conversation_id": "conv_1", "events": [
        {"role": "user", "type": "message", "text": "make a.txt"},
        {"role": "agent", "type": "message", "text": "done"},
        {"role": "user", "type": "message", "text": "now five"},
        {"role": "agent", "type": "message", "text": "changed"}]})"));
  }
  fs::path SeededWorkspace() {
    fs::path ws = Checkout();
    Seed();
    Json st = ReadJSON(ws / ".tw/state.json");
    // Set by hand because the changeset was put on the server without cs create, which would have
    // recorded it here.
    st["current_changeset_id"] = "cs_aaaa000011112222";
    WriteText(ws / ".tw/state.json", st.dump(2));
    server().journal().Clear();
    return ws;
  }
};

TEST_F(ViewsE2E, ListInTextAndJSON) {
  fs::path ws = SeededWorkspace();
  RunResult r = TwIn(ws, {"cs", "list"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // Text output spells the escape byte out as \x1b, so a title can't send control sequences to the
  // terminal.
  EXPECT_EQ(r.out,
            "changesets for acme:app:\n"
            "  bbbb000022 submitted patchset=3 Done \\x1b[2J\n"
            "  aaaa000011 draft patchset=2 First\n");
  auto req = LastRequest<api::ListChangesetsRequest>("ChangesetService/ListChangesets");
  // The text view asks for summaries and, without -n, for at most 20 changesets.
  EXPECT_TRUE(req.summary());
  EXPECT_EQ(req.limit(), 20);
  EXPECT_EQ(req.authoring_slice().account() + ":" + req.authoring_slice().slice(), "acme:app");

  // Blanks around the filter are sent trimmed, shown as given.
  r = TwIn(ws, {"cs", "list", "--status", " draft ", "-n", "5"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "changesets for acme:app status= draft :\n  aaaa000011 draft patchset=2 First\n");
  req = LastRequest<api::ListChangesetsRequest>("ChangesetService/ListChangesets");
  EXPECT_EQ(req.status(), "draft");
  EXPECT_EQ(req.limit(), 5);

  r = TwIn(ws, {"cs", "list", "--status", "abandoned"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // An empty result is no error: exit code 0 and the word "none".
  EXPECT_EQ(r.out, "changesets for acme:app status=abandoned:\n  none\n");

  // Machine output: the whole message, never the summary; raw text kept.
  r = Tw({"cs", "list", "--slice", "acme:app", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_FALSE(LastRequest<api::ListChangesetsRequest>("ChangesetService/ListChangesets").summary());
  Json doc = ParseJSON(r.out).value();
  ASSERT_EQ(doc["changesets"].size(), 2u);
  // The title holds the real escape byte here, unlike the text view, so a reader of the JSON gets
  // the stored value.
  EXPECT_EQ(doc["changesets"][0]["title"], "Done \x1b[2J");
  EXPECT_EQ(doc["changesets"][1]["patchsets"][0]["file_edits"][0]["path"], "/acme/app/a.txt");
  r = Tw({"cs", "list", "--slice", "acme:app", "--status", "abandoned", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // An empty list leaves the key out altogether; scripts can't count on "changesets" being there.
  EXPECT_EQ(r.out, "{}\n");
}

TEST_F(ViewsE2E, ListOutsideAWorkspaceNeedsASlice) {
  // Starts the server without making a checkout, so there is no workspace to take a slice from.
  Start();
  RunResult r = Tw({"cs", "list"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "changeset list needs a slice outside a workspace\nhint: Run tw cs list --slice <slice|account:slice>.\n");
  EXPECT_EQ(server().journal().Count(), 0u);
}

TEST_F(ViewsE2E, VersionsOfTheCurrentOrANamedChangeset) {
  fs::path ws = SeededWorkspace();
  RunResult r = TwIn(ws, {"cs", "versions"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // "by" appears only for patchset 1, the one with an acting username, and "current" marks
  // patchset 2.
  EXPECT_EQ(r.out,
            "changeset: aaaa000011\npatchsets:\n"
            "  1 changed=1 by alice\n    /acme/app/a.txt\n"
            "  2 current changed=2\n    /acme/app/a.txt\n    /acme/app/c.txt\n");
  // "patchsets" is accepted as another name for versions, and eight characters of the handle are
  // enough while they fit one changeset.
  r = Tw({"cs", "patchsets", "aaaa0000", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json doc = ParseJSON(r.out).value();
  EXPECT_EQ(doc["changeset_id"], "cs_aaaa000011112222");
  EXPECT_EQ(doc["patchsets"].size(), 2u);
  EXPECT_EQ(doc["patchsets"][1]["number"], 2);
  // Without patchsets: null.
  r = Tw({"cs", "versions", "cs_bbbb000022223333", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "{\n  \"changeset_id\": \"cs_bbbb000022223333\",\n  \"patchsets\": null\n}\n");
}

TEST_F(ViewsE2E, AnAmbiguousPrefixIsRefusedByTheServer) {
  SeededWorkspace();
  // Shares aaaa0000 with the seeded changeset; the ninth character, 9 against 1, is the first to
  // differ. So aaaa0000 is refused below and aaaa00001 finds the seeded one.
  Control("changeset.put", Json::parse(R"({"id": "cs_aaaa000099990000", "authoring_slice": {"account": "acme", "slice": "app"}})"));
  RunResult r = Tw({"cs", "versions", "aaaa0000"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_NE(r.err.find("names several changesets"), std::string::npos) << r.err;
  r = Tw({"cs", "versions", "aaaa00001"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
}

TEST_F(ViewsE2E, ConversationOfEachPatchset) {
  fs::path ws = SeededWorkspace();
  RunResult r = TwIn(ws, {"cs", "conversation"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // Patchset 1 is titled by its handle p1; patchset 2 has none and falls back to its number.
  EXPECT_EQ(r.out,
            "p1  conversation conv_1\n  [user/message] make a.txt\n\n"
            "patchset 2  conversation conv_1\n  [user/message] now five\n\n");
  auto calls = server().journal().Entries("AgentService/GetConversationEvents");
  ASSERT_EQ(calls.size(), 2u);
  auto first = calls[0].Request<api::GetConversationEventsRequest>();
  auto second = calls[1].Request<api::GetConversationEventsRequest>();
  // Each patchset gets the events between the previous patchset's sequence and its own, both ends
  // excluded: 0 to 2 leaves event 1, and 2 to 4 leaves event 3. The agent's replies at 2 and 4
  // fall outside both ranges.
  EXPECT_EQ(first.after_seq(), 0);
  EXPECT_EQ(first.before_seq(), 2);
  EXPECT_EQ(second.after_seq(), 2);
  EXPECT_EQ(second.before_seq(), 4);

  // The filter still counts the skipped patchsets' sequence numbers.
  server().journal().Clear();
  r = TwIn(ws, {"cs", "conversation", "--patchset", "2", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json doc = ParseJSON(r.out).value();
  ASSERT_EQ(doc["patchsets"].size(), 1u);
  EXPECT_EQ(doc["patchsets"][0]["patchset"], 2);
  EXPECT_FALSE(doc["patchsets"][0].contains("patchset_handle"));
  ASSERT_EQ(doc["patchsets"][0]["events"].size(), 1u);
  EXPECT_EQ(doc["patchsets"][0]["events"][0]["seq"], 3);
  EXPECT_EQ(doc["patchsets"][0]["events"][0]["text"], "now five");
  // Starting from 0 because patchset 1 is filtered out would wrongly bring in "make a.txt".
  EXPECT_EQ(server().journal().Last("AgentService/GetConversationEvents")->Request<api::GetConversationEventsRequest>().after_seq(), 2);

  // "02" doesn't match patchset 2, so the filter isn't read as a number; like the absent 7 it
  // gives an empty result, not a failure.
  for (const char* filter : {"02", "7"}) {
    r = TwIn(ws, {"cs", "conversation", "--patchset", filter});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(r.out, "no patchsets\n");
  }
  // A patchset without a conversation.
  Control("changeset.put", Json::parse(R"({"id": "cs_cccc000011112222", "authoring_slice": {"account": "acme", "slice": "app"},
      "patchsets": [{"id": "ps_c", "number": 1}]})"));
  r = Tw({"cs", "conversation", "cs_cccc000011112222"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "patchset 1: (no agent conversation)\n");
}

TEST_F(ViewsE2E, DiffForms) {
  fs::path ws = SeededWorkspace();
  // Whole-file hunks from the server, cut to 3 lines of context by default.
  RunResult r = TwIn(ws, {"cs", "diff", "--patchset", "1"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(LastRequest<api::DiffChangesetRequest>("ChangesetService/DiffChangeset").patchset(), "1");
  // Patchset 1 is compared with the base, where a.txt is the single line "one". A count of 1 is
  // written out, as in -1,1.
  EXPECT_EQ(r.out, "diff --git a/acme/app/a.txt b/acme/app/a.txt\n--- a/acme/app/a.txt\n+++ b/acme/app/a.txt\n"
                   "@@ -1,1 +1,9 @@\n-one\n+1\n+2\n+3\n+4\n+5\n+6\n+7\n+8\n+9\n");
  r = TwIn(ws, {"cs", "diff", "--from", " 1 ", "--to", "2", "-U", "1"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  auto req = LastRequest<api::DiffChangesetRequest>("ChangesetService/DiffChangeset");
  EXPECT_EQ(req.from_patchset(), "1");
  EXPECT_EQ(req.to_patchset(), "2");
  EXPECT_EQ(r.out,
            "diff --git a/acme/app/a.txt b/acme/app/a.txt\n--- a/acme/app/a.txt\n+++ b/acme/app/a.txt\n"
            "@@ -4,3 +4,3 @@\n 4\n-5\n+FIVE\n 6\n"
            "diff --git a/acme/app/c.txt b/acme/app/c.txt\nnew file mode 100644\n--- /dev/null\n+++ b/acme/app/c.txt\n"
            "@@ -0,0 +1,1 @@\n+c\n");
  // A negative -U means no cut: the hunk keeps all nine lines.
  r = TwIn(ws, {"cs", "diff", "--from", "1", "--to", "2", "-U", "-1"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.out.find("@@ -1,9 +1,9 @@\n 1\n 2\n 3\n 4\n-5\n+FIVE\n 6\n 7\n 8\n 9\n"), std::string::npos) << r.out;
  // Name-only wins over stat; no colour without a console.
  r = TwIn(ws, {"cs", "diff", "--name-only", "--stat"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "/acme/app/a.txt\n/acme/app/c.txt\n");
  r = TwIn(ws, {"cs", "diff", "--stat"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.starts_with("2 changed path(s)")) << r.out;
  r = TwIn(ws, {"cs", "diff", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // With no patchset named, the diff runs up to the current one.
  EXPECT_EQ(ParseJSON(r.out).value()["to_patchset_id"], "ps_2");
}

TEST_F(ViewsE2E, ColourOnlyOnAConsole) {
  fs::path ws = SeededWorkspace();
  RunOptions o;
  o.cwd = ws;
  // Runs the command on a pseudo-terminal, so it sees a console; the plain TwIn runs above don't
  // give it one.
  auto pty = TwPty({"cs", "versions"}, o);
  ASSERT_TRUE(pty);
  RunResult r = pty->Wait();
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // The label is dim and the handle green; below, the patchset number is yellow.
  EXPECT_NE(r.out.find("\x1b[2mchangeset:\x1b[0m \x1b[32maaaa000011\x1b[0m"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\x1b[33m2\x1b[0m\x1b[32m current\x1b[0m changed=2"), std::string::npos) << r.out;
  // Same console and directory as before; only NO_COLOR is added, and it must remove every escape
  // byte.
  o.env = {{"NO_COLOR", "1"}};
  pty = TwPty({"cs", "versions"}, o);
  ASSERT_TRUE(pty);
  r = pty->Wait();
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tw::e2e
