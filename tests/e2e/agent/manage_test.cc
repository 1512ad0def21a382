// agent status, rename, expose, unexpose and stop against the test server's
// daemon registry.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "harness/tw_fixture.h"

namespace tw::e2e {
namespace {

// The cast that the tests share: alice is admin of acme and also owns the agent helper, bob may
// only read acme, and carol is no member. Each of them has a daemon, so one command run under
// different tokens shows who sees, picks and changes what.
class AgentManageE2E : public TwTest {
 protected:
  // Each step names things made by the ones before it: daemons refer to their owners, the CI pool
  // to a daemon, and the last command to that pool.
  void SetUp() override {
    StartServer();
    Seed(R"({
      "users": [{"username": "alice", "token": "tok-alice"}, {"username": "bob", "token": "tok-bob"},
                {"username": "carol", "token": "tok-carol"}],
      "accounts": [{"name": "acme", "kind": "organization",
                    "members": [{"username": "alice", "role": "admin"}, {"username": "bob", "role": "reader"}]}],
      "slices": [{"account": "acme", "name": "web"}, {"account": "acme", "name": "api"}]
    })");
    // This ownership is what brings agd_h1 into alice's list.
    Control("auth.seed", Json::parse(R"({"agents": [{"username": "helper", "owners": ["alice"]}]})"));
    // Members left out show their defaults in the tests below: runtime automation and status
    // offline. The display name of agd_b1 holds a real escape character once the JSON is parsed,
    // and agd_c1 has the name that agd_a1 displays.
    Seed(R"({"daemons": [
      {"id": "agd_a1", "owner": "alice", "name": "build-1", "display_name": "Builder", "status": "online",
       "last_seen_at": "2026-01-02T03:04:05Z", "exposed_to": ["acme:web"]},
      {"id": "agd_a2", "owner": "alice", "name": "laptop", "runtime": "codex", "last_seen_at": "2026-01-01T00:00:00Z"},
      {"id": "agd_h1", "owner": "helper", "name": "helper-box", "last_seen_at": "2026-01-03T00:00:00Z"},
      {"id": "agd_b1", "owner": "bob", "name": "bobbox", "display_name": "Bob\u001b[31mRed",
       "last_seen_at": "2026-01-04T00:00:00Z", "exposed_to": ["acme:web", "acme:api"]},
      {"id": "agd_c1", "owner": "carol", "name": "Builder", "last_seen_at": "2026-01-05T00:00:00Z"}
    ]})");
    // acme:web names alice's daemon as its CI daemon.
    Control("auth.seed", Json::parse(R"({"ci_pools": [{"account": "acme", "daemon_ids": ["agd_a1"]}]})"));
    RunResult set = Tw({"slice", "set-ci-daemon", "acme:web", "agd_a1"}, As("tok-alice"));
    // A fatal failure in SetUp skips the test body, so no test runs without the CI daemon in
    // place.
    ASSERT_EQ(set.exitCode, 0) << set.Describe();
  }
  // The token applies to a single run, so one test can switch between users.
  static RunOptions As(const std::string& token) { return {.env = {{"TW_TOKEN", token}}}; }
  // Parses without exceptions and gives an empty string for output that is not JSON, so the
  // comparison fails with a readable message instead of the test being thrown out.
  static std::string Code(const RunResult& r) {
    auto doc = Json::parse(r.err, nullptr, false);
    return doc.is_discarded() ? "" : doc["error"].value("code", std::string());
  }
};

TEST_F(AgentManageE2E, StatusListsOwnAndOwnedAgentsDaemonsInAnAlignedTable) {
  RunResult r = Tw({"agent", "status"}, As("tok-alice"));
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // A column is as wide as its longest cell plus two spaces: "Builder (build-1)" has 17
  // characters, so ACCOUNT starts 19 after NAME. Empty cells show "-". Bob's daemon is absent
  // although it is exposed to acme:web, because no slice was asked for.
  EXPECT_EQ(r.out,
            "ID      NAME               ACCOUNT  RUNTIME     STATUS   LAST_SEEN             CI_FOR    EXPOSED_TO\n"
            "agd_a1  Builder (build-1)  alice    automation  online   2026-01-02T03:04:05Z  acme:web  acme:web\n"
            "agd_a2  laptop             alice    codex       offline  2026-01-01T00:00:00Z  -         -\n"
            "agd_h1  helper-box         helper   automation  offline  2026-01-03T00:00:00Z  -         -\n");
}

TEST_F(AgentManageE2E, StatusForASliceAddsDaemonsExposedToItWithTheirNamesEscaped) {
  RunResult r = Tw({"agent", "status", "--slice", "acme:web"}, As("tok-alice"));
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // The raw escape character must not reach the terminal; the next check wants it spelled out as
  // the four characters \x1b.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("agd_b1  Bob\\x1b[31mRed (bobbox)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  (exposed to you)\n"), std::string::npos) << r.out;

  // Someone who cannot read the slice gets the server's refusal.
  RunResult denied = Tw({"agent", "status", "--slice", "acme:web", "--json"}, As("tok-carol"));
  EXPECT_EQ(denied.exitCode, 1) << denied.Describe();
  // Carol is not a member of acme, and the refusal reads as if the slice did not exist.
  EXPECT_EQ(Code(denied), "not_found") << denied.err;
}

TEST_F(AgentManageE2E, StatusJSONKeepsKeyOrderAndLeavesOutEmptyMembers) {
  // agd_b1 is bob's own daemon and the only one exposed to acme:api, so a single entry is
  // expected, with mine set.
  RunResult r = Tw({"agent", "status", "--slice", "acme:api", "--json"}, As("tok-bob"));
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, R"({
  "daemons": [
    {
      "id": "agd_b1",
      "name": "bobbox",
      "runtime": "automation",
      "status": "offline",
      "last_seen_at": "2026-01-04T00:00:00Z",
      "display_name": "Bob\u001b[31mRed",
      "account": "bob",
      "mine": true,
      "manageable": true,
      "exposed_to": [
        "acme:web",
        "acme:api"
      ]
    }
  ]
}
)");
}

TEST_F(AgentManageE2E, StatusWithoutDaemons) {
  // A user of their own, since everyone from SetUp who can sign in has a daemon.
  Seed(R"({"users": [{"username": "dave", "token": "tok-dave"}]})");
  RunResult text = Tw({"agent", "status"}, As("tok-dave"));
  EXPECT_EQ(text.exitCode, 0) << text.Describe();
  EXPECT_EQ(text.out, "no agent daemons\n");
  RunResult json = Tw({"agent", "status", "--json"}, As("tok-dave"));
  // The list itself is written even when empty, unlike the empty members of a daemon.
  EXPECT_EQ(json.out, "{\n  \"daemons\": []\n}\n");
  // Runs as alice, who has daemons, so the empty output comes from --quiet and not from an empty
  // list.
  RunResult quiet = Tw({"agent", "status", "--quiet"}, As("tok-alice"));
  EXPECT_EQ(quiet.exitCode, 0) << quiet.Describe();
  EXPECT_EQ(quiet.out, "");
}

TEST_F(AgentManageE2E, RenamePicksByIdOrNameAndKeepsNamesUniqueInTheAccount) {
  // A name in another letter case finds the daemon.
  RunResult r = Tw({"agent", "rename", "LAPTOP", "desk"}, As("tok-alice"));
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // Renaming changes only the name shown; the daemon keeps the one it registers with, which is
  // also what --clear goes back to.
  EXPECT_EQ(r.out, "agd_a2 is now shown as desk (it still registers as laptop)\n");

  // The name another daemon of the account shows is taken.
  RunResult taken = Tw({"agent", "rename", "agd_a2", "builder", "--json"}, As("tok-alice"));
  // "builder" collides with the "Builder" of agd_a1, so uniqueness ignores letter case. The
  // message repeats the name as it was typed.
  EXPECT_EQ(taken.exitCode, 1) << taken.Describe();
  Json err = Json::parse(taken.err)["error"];
  EXPECT_EQ(err["code"], "name_taken");
  EXPECT_EQ(err["message"], "display name \"builder\" is already used by daemon agd_a1");
  EXPECT_EQ(err["hint"], "Pick another name; tw agent status lists the account's daemons.");

  // Finds the daemon by the name given in the first step, so the steps of this test have to stay
  // in this order.
  RunResult cleared = Tw({"agent", "rename", "desk", "--clear"}, As("tok-alice"));
  ASSERT_EQ(cleared.exitCode, 0) << cleared.Describe();
  EXPECT_EQ(cleared.out, "agd_a2 is shown as laptop again\n");

  RunResult json = Tw({"agent", "rename", "agd_a2", "Desk 2", "--json"}, As("tok-alice"));
  ASSERT_EQ(json.exitCode, 0) << json.Describe();
  EXPECT_EQ(Json::parse(json.out)["display_name"], "Desk 2");
  RunResult quiet = Tw({"agent", "rename", "agd_a2", "--clear", "--quiet"}, As("tok-alice"));
  EXPECT_EQ(quiet.exitCode, 0) << quiet.Describe();
  EXPECT_EQ(quiet.out, "");

  // A name that breaks the line or would move the cursor shows escaped, on
  // one line; JSON keeps it as it is.
  RunResult odd = Tw({"agent", "rename", "agd_a2", "two\nlines\x1b[2J"}, As("tok-alice"));
  ASSERT_EQ(odd.exitCode, 0) << odd.Describe();
  // The backslashes are doubled in the source: the output holds a backslash and an n, not a line
  // break.
  EXPECT_EQ(odd.out, "agd_a2 is now shown as two\\nlines\\x1b[2J (it still registers as laptop)\n");
}

TEST_F(AgentManageE2E, PickingADaemon) {
  // Carol's "Builder" is not in alice's list; alice's own daemon and the
  // helper's show that name in two letter cases.
  Seed(R"({"daemons": [{"id": "builder", "owner": "helper", "name": "other"},
                       {"id": "agd_h2", "owner": "helper", "name": "BUILDER"}]})");
  // An empty code stands for a run that succeeds, and an empty message for one whose text is not
  // checked.
  struct Case {
    std::vector<std::string> args;
    std::string code, message;
  };
  // The cases run in order against the same server. "builder" is exactly an id and wins, while "
  // Builder " is trimmed, matches that id only in another letter case and so goes by name: agd_a1
  // displays it and agd_h2 is called BUILDER, which makes it ambiguous.
  const Case cases[] = {
      // An id wins over another daemon's name.
      {{"agent", "rename", "builder", "x1"}, "", ""},
      {{"agent", "rename", " Builder ", "x2"}, "ambiguous_daemon",
       "Builder names more than one daemon: agd_a1 (alice), agd_h2 (helper)"},
      {{"agent", "rename", "nothing", "x3"}, "daemon_not_found", "no agent daemon nothing"},
      {{"agent", "expose", "nothing", "acme:web"}, "daemon_not_found", "no agent daemon nothing"},
      {{"agent", "rename", "agd_a1"}, "invalid_args", "give a new name, or --clear to drop the name"},
      {{"agent", "rename", "agd_a1", "x", "--clear"}, "invalid_args", "give a new name, or --clear to drop the name"},
      {{"agent", "rename"}, "invalid_args", "expected 1 to 2 argument(s), got 0"},
      {{"agent", "expose", "agd_a1"}, "invalid_args", "expected 2 argument(s), got 1"},
      {{"agent", "status", "extra"}, "unexpected_args", "unexpected arguments: extra"},
      {{"agent", "expose", "agd_a1", "acme:bad slug"}, "invalid_slug", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.args, " "));
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    RunResult r = Tw(args, As("tok-alice"));
    // A successful run has no error document to parse.
    if (c.code.empty()) {
      EXPECT_EQ(r.exitCode, 0) << r.Describe();
      continue;
    }
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    Json err = Json::parse(r.err, nullptr, false);
    ASSERT_FALSE(err.is_discarded()) << r.Describe();
    EXPECT_EQ(err["error"]["code"], c.code) << r.Describe();
    if (!c.message.empty()) {
      EXPECT_EQ(err["error"]["message"], c.message) << r.Describe();
    }
  }
  // Afterwards the one accepted rename has taken effect and the refused ones have left agd_a1 as
  // it was. For the other daemons the wanted value is their own, so this loop says nothing about
  // them.
  for (const auto& d : Control("agent.daemons")) {
    std::string want = d["id"] == "builder" ? "x1" : d["id"] == "agd_a1" ? "Builder" : d["display_name"];
    EXPECT_EQ(d["display_name"], want) << d.dump();
  }
}

TEST_F(AgentManageE2E, ExposeAndUnexpose) {
  RunResult r = Tw({"agent", "expose", "laptop", "acme:api"}, As("tok-alice"));
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "laptop (agd_a2) is exposed to acme:api: its owners and admins can choose it with tw slice "
                   "set-ci-daemon\n");
  RunResult list = Tw({"agent", "status", "--json"}, As("tok-alice"));
  // Index 1 is agd_a2, as the list comes in the order agd_a1, agd_a2, agd_h1.
  EXPECT_EQ(Json::parse(list.out)["daemons"][1]["exposed_to"], Json::array({"acme:api"})) << list.out;

  // A bare slug takes the default account; the slice no longer offered.
  RunResult un = Tw({"agent", "unexpose", "agd_a2", "acme/api"}, As("tok-alice"));
  ASSERT_EQ(un.exitCode, 0) << un.Describe();
  // The slash form is accepted on input, and the output goes back to acme:api. No slice uses
  // laptop for its checks, so no second line follows.
  EXPECT_EQ(un.out, "laptop (agd_a2) is no longer exposed to acme:api\n");

  // The slice still names the daemon as its CI daemon: one more line.
  RunResult still = Tw({"agent", "unexpose", "Builder", "acme:web"}, As("tok-alice"));
  ASSERT_EQ(still.exitCode, 0) << still.Describe();
  // Withdrawing the offer does not undo the choice made in SetUp, which is why the second line
  // appears.
  EXPECT_EQ(still.out,
            "Builder (agd_a1) is no longer exposed to acme:web\n"
            "that slice still names it, so its checks are refused until it names another daemon\n");

  RunResult json = Tw({"agent", "expose", "agd_a1", "acme:web", "--json"}, As("tok-alice"));
  ASSERT_EQ(json.exitCode, 0) << json.Describe();
  // The slice kept its choice while the daemon was not exposed, so it is listed again right away.
  EXPECT_EQ(Json::parse(json.out)["ci_slices"], Json::array({"acme:web"}));
  RunResult quiet = Tw({"agent", "unexpose", "agd_a1", "acme:web", "--quiet"}, As("tok-alice"));
  EXPECT_EQ(quiet.exitCode, 0) << quiet.Describe();
  // Even the line about the slice that still names the daemon is dropped.
  EXPECT_EQ(quiet.out, "");

  // Bob lists alice's daemon nowhere, so it is not his to expose; a slice he
  // cannot read is refused by the server.
  RunResult notHis = Tw({"agent", "expose", "agd_a1", "acme:web", "--json"}, As("tok-bob"));
  EXPECT_EQ(Code(notHis), "daemon_not_found") << notHis.Describe();
  // bobbox is his own, so picking the daemon succeeds and the refusal is about the slice.
  RunResult unreadable = Tw({"agent", "expose", "bobbox", "carol:home", "--json"}, As("tok-bob"));
  EXPECT_EQ(unreadable.exitCode, 1) << unreadable.Describe();
  EXPECT_EQ(Code(unreadable), "not_found") << unreadable.Describe();
}

TEST_F(AgentManageE2E, StopExplainsWithoutAskingTheServer) {
  UnsetEnv("TW_SERVER_ADDR");
  // Points the command at an address where no server is expected to answer, so its exit status of
  // 0 shows that it did not need one.
  SetEnv("TW_SERVER_ADDR", "127.0.0.1:1");
  RunResult text = Tw({"agent", "stop"});
  EXPECT_EQ(text.exitCode, 0) << text.Describe();
  EXPECT_EQ(text.out, "agent daemons stop when their tw agent start process receives Ctrl-C; installed daemons stop "
                      "with tw agent uninstall <name>\n");
  RunResult json = Tw({"agent", "stop", "--json"});
  EXPECT_EQ(json.out, "{\n  \"hint\": \"agent daemons stop when their tw agent start process receives Ctrl-C; "
                      "installed daemons stop with tw agent uninstall <name>\",\n  \"status\": \"manual\"\n}\n");
  // Only stdout is checked here, and --quiet leaves even the explanation out.
  EXPECT_EQ(Tw({"agent", "stop", "--quiet"}).out, "");
}

}  // namespace
}  // namespace tw::e2e
