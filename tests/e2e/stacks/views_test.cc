// tw deps and tw stack through the real binary over a seeded tree: the text
// and JSON forms, which entry is active, check and approval summaries,
// entries fetched when the tree carries too little, failed per-entry reads
// that leave an entry as the tree showed it, and listings in tree order
// whatever the record's order.
#include "stacks_e2e.h"

namespace tw::e2e {
namespace {

class ViewsE2E : public StacksE2E {
 protected:
  // R (draft, not carried by the tree, one patchset needing a human approval, checks PASSED,
  // timed_out and queued) with children S (blocked on its parent, its
  // entry needing a restack) and L (landed), and an entry U whose changeset
  // the server does not know. The workspace is on S.
  fs::path Seeded() {
    fs::path ws = Checkout();
    Control("changeset.put", Json::parse(R"({"id": "cs_1111aaaa2222", "status": "draft",
      "title": " Fix \"quotes\" ", "authoring_slice": {"account": "acme", "slice": "app"},
      "patchsets": [{"id": "ps_r1", "number": 1, "submit_requirements": {"required_human_approvals": 1}}]})"));
    Control("check.put_runs", Json::parse(R"({"runs": [
      {"changeset_id": "cs_1111aaaa2222", "patchset_id": "ps_r1", "check_name": "build", "status": "PASSED"},
      {"changeset_id": "cs_1111aaaa2222", "patchset_id": "ps_r1", "check_name": "lint", "status": "timed_out"},
      {"changeset_id": "cs_1111aaaa2222", "patchset_id": "ps_r1", "check_name": "test", "status": "queued"}]})"));
    Control("changeset.put_stack", Json::parse(R"({"id": "stk_view", "status": "open",
      "authoring_slice": {"account": "acme", "slice": "app"},
      "active_entry_id": "cs_3333cccc4444", "root_entry_id": "cs_1111aaaa2222", "entries": [
        {"changeset_id": "cs_1111aaaa2222", "depth": 0, "display_order": 1, "state": "open"},
        {"changeset_id": "cs_2222bbbb3333", "parent_changeset_id": "cs_1111aaaa2222", "depth": 1,
         "display_order": 2, "sibling_order": 1, "state": " needs_restack ",
         "changeset": {"id": "cs_2222bbbb3333", "status": "draft", "current_patchset_id": "ps_s1",
           "current_patchset_number": 1, "submit_blocked_reason": "BlockedOnStackParent",
           "patchsets": [{"id": "ps_s1", "number": 1}]}},
        {"changeset_id": "cs_3333cccc4444", "parent_changeset_id": "cs_1111aaaa2222", "depth": 1,
         "display_order": 3, "sibling_order": 2, "state": "open",
         "changeset": {"id": "cs_3333cccc4444", "status": "submitted", "current_patchset_number": 2,
           "title": "Landed"}},
        {"changeset_id": "cs_9999dddd0000", "depth": 0, "display_order": 4, "state": "needs_restack"}]})"));
    Json st = State(ws);
    st["active_stack_id"] = "stk_view";
    st["current_changeset_id"] = "cs_2222bbbb3333";
    WriteText(ws / ".tw/state.json", st.dump(2));
    server().journal().Clear();
    return ws;
  }
};

TEST_F(ViewsE2E, DepsListsTheTreeWithTheWorkspacesActiveEntry) {
  fs::path ws = Seeded();
  RunResult r = TwIn(ws, {"deps"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out,
            "dependencies: stk_view\nstatus: open\nactive: 2222bbbb33\nchangesets:\n"
            "  1111aaaa22 open\n"
            "    2222bbbb33 patchset 1 draft\n"
            "    3333cccc44 patchset 2 submitted\n"
            "  9999dddd00 needs_base_update\n");
  EXPECT_EQ(Calls("ChangesetStackService/GetStack"), 1u);
  EXPECT_EQ(server().journal().Count(), 1u);

  r = TwIn(ws, {"deps", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json j = ParseJSON(r.out).value_or(Json());
  EXPECT_EQ(j["active_changeset_id"], "cs_2222bbbb3333");
  EXPECT_EQ(j["root_changeset_id"], "cs_1111aaaa2222");
  ASSERT_EQ(j["changesets"].size(), 4u);
  EXPECT_EQ(j["changesets"][1]["state"], "needs_base_update");
  EXPECT_EQ(j["changesets"][1]["base_changeset_id"], "cs_1111aaaa2222");
  EXPECT_FALSE(j["changesets"][3].contains("changeset_handle"));

  EXPECT_EQ(TwIn(ws, {"deps", "--quiet"}).out, "");

  // Another tree than the workspace's shows its own active entry.
  Json st = State(ws);
  st["active_stack_id"] = "stk_other";
  WriteText(ws / ".tw/state.json", st.dump(2));
  r = TwIn(ws, {"deps", "stk_view"});
  EXPECT_NE(r.out.find("active: 3333cccc44\n"), std::string::npos) << r.out;
}

TEST_F(ViewsE2E, StackShowsTitlesSummariesAndLinks) {
  fs::path ws = Seeded();
  RunResult r = TwIn(ws, {"stack"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out,
            "stack: stk_view (open)\n"
            "  1111aaaa22  ps1  draft  \"Fix \\\"quotes\\\"\"\n"
            "    checks: 1/3 passed (1 failed)  |  approvals: requires 1 human  |  https://web.test/cs/1111aaaa22\n"
            "  * 2222bbbb33  ps1  draft (needs_base_update)\n"
            "      approvals: blocked: base changeset has not landed  |  https://web.test/cs/2222bbbb33\n"
            "    3333cccc44  ps2  submitted  \"Landed\"\n"
            "      https://web.test/cs/3333cccc44\n"
            "  9999dddd00  needs_base_update\n"
            "    https://web.test/cs/9999dddd00\n");
  // R and U carried no changeset in the tree: one read each; the landed
  // one none.
  EXPECT_EQ(Calls("ChangesetService/GetChangeset"), 2u);
  EXPECT_EQ(Calls("CheckService/ListCheckRuns"), 2u);

  r = TwIn(ws, {"stack", "--json"});
  Json j = ParseJSON(r.out).value_or(Json());
  EXPECT_EQ(j["active_changeset_id"], "cs_2222bbbb3333");
  EXPECT_EQ(j["changesets"][0]["title"], "Fix \"quotes\"");
  EXPECT_EQ(j["changesets"][0]["checks"].size(), 3u);
  EXPECT_EQ(j["changesets"][1]["active"], true);
  EXPECT_FALSE(j["changesets"][2].contains("checks_summary"));
}

TEST_F(ViewsE2E, SummariesOfChecksAndApprovals) {
  fs::path ws = Seeded();
  struct Case {
    std::vector<std::string> statuses;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {{"PASSED", "success"}, "2/2 passed"},
      {{"passed", "running"}, "1/2 passed (1 pending)"},
      {{"error", "queued"}, "0/2 passed (1 failed)"},
  };
  int attempt = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    ++attempt;
    Json runs = Json::array();
    int n = 0;
    for (const auto& s : c.statuses) {
      runs.push_back({{"changeset_id", "cs_2222bbbb3333"}, {"patchset_id", "ps_s1"},
                      {"check_name", "c" + std::to_string(n++)}, {"status", s}, {"attempt", attempt}});
    }
    // Later attempts of the same checks win.
    Control("check.put_runs", {{"runs", runs}});
    Json j = ParseJSON(TwIn(ws, {"stack", "--json"}).out).value_or(Json());
    EXPECT_EQ(j["changesets"][1]["checks_summary"], c.summary);
  }
}

TEST_F(ViewsE2E, FailedEntryReadsAreIgnoredAndNoTreeIsAnError) {
  fs::path ws = Seeded();
  server().faults().Add("ChangesetService/GetChangeset", testserver::Fault{grpc::StatusCode::UNAVAILABLE, "down", 9});
  server().faults().Add("CheckService/ListCheckRuns", testserver::Fault{grpc::StatusCode::UNAVAILABLE, "down", 9});
  RunResult r = TwIn(ws, {"stack"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.out.find("\n  1111aaaa22  open\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("checks:"), std::string::npos) << r.out;

  // A tree that cannot be read is the command's failure.
  server().faults().Add("ChangesetStackService/GetStack", testserver::Fault{grpc::StatusCode::PERMISSION_DENIED, "no", 2});
  for (const char* cmd : {"stack", "deps"}) {
    r = TwIn(ws, {cmd});
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_EQ(r.out, "");
  }

  fs::remove(ws / ".tw/state.json");
  r = TwIn(ws, {"stack"});
  EXPECT_EQ(r.err, "no active dependency stack in workspace\nhint: Run tw create -m <title> first or pass a dependency "
                   "id.\n");
  r = TwIn(ws, {"deps"});
  EXPECT_EQ(r.err, "no active dependency tree in workspace\nhint: Run tw create first or pass a dependency tree id.\n");
  // A tree id does not make a workspace unnecessary.
  r = TwIn(MakeDir("elsewhere"), {"deps", "stk_view", "--json"});
  EXPECT_EQ(Code(r), "not_in_workspace");
}

// R with A on it; N inserted between them comes last in the server's
// record. Every listing shows the tree: R, N below it, A below N.
TEST_F(ViewsE2E, ListingsFollowTheTreeAfterAnInsert) {
  fs::path ws = Checkout();
  WriteText(ws / "acme/app/r.txt", "r\n");
  std::string r0 = Create(ws, {"-m", "R"});
  WriteText(ws / "acme/app/x.txt", "x\n");
  std::string a = Create(ws, {"-m", "A"});
  WriteText(ws / "acme/app/n.txt", "n\n");
  RunResult r = TwIn(ws, {"insert", "--base", Handle(r0), "-m", "N", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  std::string n = ParseOut(r)["changeset_id"];
  std::string tree = State(ws)["active_stack_id"];
  ASSERT_EQ(Tree(tree).entries(2).changeset_id(), n);  // last in the record

  std::string lines = "  " + Handle(r0) + " patchset 1 draft\n    " + Handle(n) + " patchset 1 draft\n      " +
                      Handle(a) + " patchset 2 draft\n";
  r = TwIn(ws, {"deps"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.out.find("changesets:\n" + lines), std::string::npos) << r.out;
  r = TwIn(ws, {"status"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.out.find("changesets:\n" + lines), std::string::npos) << r.out;
  r = TwIn(ws, {"stack"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  size_t at0 = r.out.find(Handle(r0)), atN = r.out.find(Handle(n)), atA = r.out.find(Handle(a));
  EXPECT_LT(at0, atN) << r.out;
  EXPECT_LT(atN, atA) << r.out;
  r = TwIn(ws, {"stack", "--json"});
  Json j = ParseOut(r);
  ASSERT_EQ(j["changesets"].size(), 3u) << r.Describe();
  EXPECT_EQ(j["changesets"][1]["changeset_id"], n);
  EXPECT_EQ(j["changesets"][2]["depth"], 2);
}

}  // namespace
}  // namespace tw::e2e
