// Slice arguments, slice list, info, paths and history through the binary.
#include "base/strings.h"
#include "e2e/slices/slices_e2e.h"
#include "proto/core/v1/slice.pb.h"

namespace tw::e2e {
namespace {

namespace api = tarnwick::core::v1;

// Checks how slice and account arguments become references, and how list, info, paths and history
// print as text, as JSON and with --quiet. The tests seed slices on a test server, sign in as one
// user or another, run the binary and compare the output, using the server's journal where the
// requests matter. Seeded data and the current sign-in carry over from step to step, so who is
// signed in at a given line decides which slices a command shows.
class SliceListE2E : public SlicesE2E {
 protected:
  void SetUp() override { Start(); }
};

// A reference that names its account can be resolved without asking the server who is signed in.
TEST_F(SliceListE2E, QualifiedReferencesNeedNoAccountLookup) {
  // An empty message leaves the text unchecked, so such a row compares only the error code.
  struct Case {
    const char* arg;
    const char* wantRef;  // empty: an error
    const char* code;
    const char* message;
  };
  // Arguments are trimmed and lowercased, "_" becomes "-", and "/" may stand in for ":". In
  // acme:team/app the colon already separates the parts, so the slash stays in the slug and is
  // refused as a bad character. Blank input has no separator at all and is reported as a missing
  // slice, not as a malformed reference.
  const Case cases[] = {
      {" Acme:App ", "acme:app", "", ""},
      {"acme/app", "acme:app", "", ""},
      {"ACME:App_Old", "", "not_found", ""},  // resolves to acme:app-old, which does not exist
      {"acme:team/app", "", "invalid_slug", "slice may contain only letters, numbers, '-' or '_'"},
      {"acme/", "", "invalid_slice_ref", "slice must be account:slice"},
      {":app", "", "invalid_slice_ref", "slice must be account:slice"},
      {"  ", "", "invalid_slug", "slice is required"},
      {"acme:-app", "", "invalid_slug", "slice must not start or end with '-'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    server().journal().Clear();
    RunResult r = Tw({"slice", "info", c.arg, "--json"});
    // The journal is cleared for each row, so this holds for accepted and refused arguments alike.
    EXPECT_EQ(0u, Calls("AuthService/GetAuthStatus"));
    if (*c.wantRef) {
      ASSERT_EQ(0, r.exitCode) << r.Describe();
      EXPECT_EQ(c.wantRef, ParseOut(r.out)["ref"]);
      continue;
    }
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    EXPECT_EQ(c.code, ErrorCode(r)) << r.err;
    if (*c.message) {
      EXPECT_EQ(c.message, ParseOut(r.err)["error"]["message"]);
    }
  }
  // 63 characters pass the grammar (and reach the server); 64 do not.
  server().journal().Clear();
  // The limit applies to the slug alone: with "acme:" in front the whole argument is 68 characters
  // long and still passes. not_found serves as the proof, since it takes a server lookup to get
  // it.
  EXPECT_EQ("not_found", ErrorCode(Tw({"slice", "info", "acme:" + std::string(63, 'a'), "--json"})));
  EXPECT_EQ(1u, Calls("SliceService/ResolveSlice"));
  RunResult tooLong = Tw({"slice", "info", "acme:" + std::string(64, 'a')});
  EXPECT_EQ("slice must be 63 characters or fewer\nhint: Use a shorter slice.\n", tooLong.err);
}

TEST_F(SliceListE2E, BareSlugsTakeTheDefaultAccount) {
  SignOut();  // the active account lives in config.json
  // The active account counts only while the server lists it.
  WriteText(home() / ".tarnwick" / "config.json",
            Json{{"server_addr", server().address()}, {"token", "tok-alice"}, {"active_account", "ACME"}}.dump());
  // "ACME" in the config matches the account acme in spite of its case, so app becomes acme:app.
  RunResult viaActive = Tw({"slice", "paths", "app"});
  ASSERT_EQ(0, viaActive.exitCode) << viaActive.Describe();
  EXPECT_EQ("/acme/app\n", viaActive.out);
  WriteText(home() / ".tarnwick" / "config.json",
            Json{{"server_addr", server().address()}, {"token", "tok-alice"}, {"active_account", "gone"}}.dump());
  // The server does not list "gone", so it is passed over and home resolves in alice's own account
  // instead of failing.
  RunResult fallback = Tw({"slice", "paths", "home", "--json"});
  ASSERT_EQ(0, fallback.exitCode) << fallback.Describe();
  EXPECT_EQ("alice:home", ParseOut(fallback.out)["ref"]);

  SignInAs("tok-new");
  // This user has no account to fall back on. The message shows the slug as my-app, in the form a
  // qualified reference would need.
  RunResult none = Tw({"slice", "info", "My_App"});
  EXPECT_EQ(1, none.exitCode);
  EXPECT_EQ("account is required for bare slice ref my-app\nhint: Use account:slice or run tw auth status to check the "
            "signed-in account.\n",
            none.err);
}

TEST_F(SliceListE2E, ListAccountSharedAndArchived) {
  // The archived slice must stay hidden until asked for, and globex gives alice a slice outside
  // her own accounts.
  Seed(R"({"accounts": [{"name": "globex", "members": [{"username": "bob", "role": "owner"}]}],
           "slices": [{"account": "acme", "name": "old", "archived": true},
                      {"account": "globex", "name": "tools", "included_paths": ["/globex/tools", "/globex/bin"]}]})");
  Commit({{"/globex/tools/a", "a"}});
  SignInAs("tok-bob");
  // bob owns globex in the seed, so he is the one who grants alice the reader role. The sign-in
  // then returns to alice, whose view the next steps check.
  ASSERT_EQ(0, Tw({"slice", "share", "globex:tools", "alice", "--role", "reader"}).exitCode);
  SignInAs("tok-alice");

  RunResult acme = Tw({"slice", "list", "acme"});
  ASSERT_EQ(0, acme.exitCode) << acme.Describe();
  // The whole listing is compared, which also shows that acme:old is left out. The required checks
  // line appears only for acme:web, the one slice here that has any.
  EXPECT_EQ("slices for account acme:\n"
            "  acme:app\n    visibility: private\n    included paths: /acme/app\n    required approvals: 0\n"
            "  acme:home\n    visibility: private\n    included paths: /acme\n    required approvals: 0\n"
            "  acme:web\n    visibility: private\n    included paths: /acme/web\n    required approvals: 0\n"
            "    required checks: lint\n",
            acme.out);
  Json j = ParseOut(Tw({"slice", "list", "acme", "--json"}).out);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // With an account named, the record has no "shared" key at all, not even an empty one.
  EXPECT_EQ((std::vector<std::string>{"account", "slices"}), keys);
  RunResult archived = Tw({"slice", "list", "acme", "--archived"});
  EXPECT_NE(std::string::npos, archived.out.find("  acme:old (archived)\n")) << archived.out;
  // Looks at the earlier output, taken without --archived, to show that the flag is what brings
  // the slice in.
  EXPECT_EQ(std::string::npos, acme.out.find("acme:old"));

  // No account: the default account's slices, then the shared ones.
  RunResult mine = Tw({"slice", "list"});
  ASSERT_EQ(0, mine.exitCode) << mine.Describe();
  // alice has no active account set here, so the listing falls back to the account with her own
  // name.
  EXPECT_TRUE(HasPrefix(mine.out, "slices for account alice:\n  alice:home\n")) << mine.out;
  EXPECT_TRUE(HasSuffix(mine.out, "shared with you:\n  globex:tools (reader)\n    included paths: /globex/tools, "
                                  "/globex/bin\n"))
      << mine.out;
  Json all = ParseOut(Tw({"slice", "list", "--json"}).out);
  EXPECT_EQ("alice", all["account"]);
  EXPECT_EQ("reader", all["shared"][0]["role"]);
  EXPECT_EQ("globex:tools", all["shared"][0]["ref"]);

  // With --shared the account argument is not looked up, so a name that does not exist causes no
  // error. The first size counts the keys of the record, the second the shared slices.
  Json shared = ParseOut(Tw({"slice", "list", "ignored", "--shared", "--json"}).out);
  EXPECT_EQ(1u, shared.size());
  EXPECT_EQ(1u, shared["shared"].size());
  SignInAs("tok-carol");
  // Text output states the empty result in a sentence, while JSON keeps the key with an empty
  // array so that scripts can read it the same way each time.
  EXPECT_EQ("no slices are shared with you\n", Tw({"slice", "list", "--shared"}).out);
  EXPECT_EQ("{\n  \"shared\": []\n}\n", Tw({"slice", "list", "--shared", "--json"}).out);
  // Seeds an account that carol owns and that has no slices, so the empty listing is not a
  // refusal.
  Seed(R"({"accounts": [{"name": "empty", "members": [{"username": "carol", "role": "owner"}]}]})");
  EXPECT_EQ("no slices found for account empty\n", Tw({"slice", "list", "empty"}).out);
  EXPECT_EQ("[]", ParseOut(Tw({"slice", "list", "empty", "--json"}).out)["slices"].dump());

  // A server without shared slices has none: the listing still works.
  server().RemoveHandler("SliceService/ListSharedSlices");
  // The shared part is fetched by a separate call. When the server does not offer that call, the
  // command still succeeds and reports the shared list as empty.
  RunResult old = Tw({"slice", "list", "--json"});
  ASSERT_EQ(0, old.exitCode) << old.Describe();
  EXPECT_EQ("[]", ParseOut(old.out)["shared"].dump());
  EXPECT_EQ("", Tw({"slice", "list", "--quiet"}).out);
  // A normalised account argument.
  RunResult team = Tw({"slice", "list", "ACME_Team", "--json"});
  // The request carries acme-team, so the account argument is normalised before it is sent.
  // not_found follows because there is no such account.
  EXPECT_EQ("acme-team", LastRequest<api::ListSlicesRequest>("SliceService/ListSlices").account());
  EXPECT_EQ("not_found", ErrorCode(team));
}

TEST_F(SliceListE2E, PagingWalksEveryPageAndStopsOnARepeatedCursor) {
  Json slices = Json::array();
  for (int i = 0; i < 205; i++) {
    char name[16];
    // Zero padding gives s000 to s204, all of one length and well within the buffer.
    std::snprintf(name, sizeof name, "s%03d", i);
    slices.push_back({{"account", "acme"}, {"name", name}, {"included_paths", {"/acme"}}});
  }
  // Seed returns a value that tests true on failure, so false means the slices are in place.
  ASSERT_FALSE(server().Seed(Json{{"slices", slices}}));
  server().journal().Clear();
  Json j = ParseOut(Tw({"slice", "list", "acme", "--json"}).out);
  // The 205 seeded slices join app, home and web, which makes 208. At 100 a page that takes three
  // requests, returning 100, 100 and 8.
  EXPECT_EQ(208u, j["slices"].size());
  auto calls = server().journal().Entries("SliceService/ListSlices");
  ASSERT_EQ(3u, calls.size());
  EXPECT_EQ(100, calls[0].Request<api::ListSlicesRequest>().page_size());
  // An empty cursor asks for the first page; later requests pass on the cursor the server handed
  // back.
  EXPECT_EQ("", calls[0].Request<api::ListSlicesRequest>().cursor());
  EXPECT_NE("", calls[2].Request<api::ListSlicesRequest>().cursor());

  // Makes the server return the same cursor again. A client that simply followed it would ask for
  // pages without end.
  Control("slice.behaviour", {{"list_repeat_cursor", true}});
  server().journal().Clear();
  RunResult loop = Tw({"slice", "list", "acme"});
  EXPECT_EQ(1, loop.exitCode) << loop.Describe();
  EXPECT_TRUE(HasPrefix(loop.err, "the server repeated the slice listing cursor")) << loop.err;
  EXPECT_LE(Calls("SliceService/ListSlices"), 3u);
  // Pages are gathered before anything is printed, so a listing that breaks off leaves no partial
  // output that could be taken for a full one.
  EXPECT_EQ("", loop.out);
}

TEST_F(SliceListE2E, InfoTextAndRecord) {
  // The daemon names cover three cases: a real name, an empty one, and one equal to its id. The
  // line break in the description and the two former names test how longer values are laid out.
  Seed(R"({"slices": [{"account": "acme", "name": "pay", "included_paths": ["/acme/app", "/acme/web"],
                       "description": "payments\nand refunds", "former_names": ["billing", "money"],
                       "ci_daemon_ids": ["d1", "d2", "d3"], "ci_daemon_names": ["runner-a", "", "d3"],
                       "required_approvals": 2, "approvers": "@acme/leads", "archived": true,
                       "merge_on_submit": true, "version": 4}]})");
  Json rec = ParseOut(Tw({"slice", "info", "acme:pay", "--json"}).out);
  std::vector<std::string> keys;
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  // The keys are compared as a list, so their order in the output is checked along with their
  // presence. A new field has to be added here at its place.
  EXPECT_EQ((std::vector<std::string>{"id", "ref", "account", "slice", "version", "visibility", "ci_daemon_id",
                                      "ci_daemon_name", "ci_daemon_ids", "ci_daemon_names", "included_paths",
                                      "required_approvals", "required_human_approvals", "approvers",
                                      "required_checks", "definition_hash", "archived", "description",
                                      "merge_on_submit", "former_names", "web_url"}),
            keys);
  // An empty list of checks is still written out, unlike approvers, whose key is dropped when
  // there are none.
  EXPECT_EQ("[]", rec["required_checks"].dump());
  EXPECT_TRUE(HasSuffix(rec["web_url"].get<std::string>(), "/slices/acme/pay")) << rec["web_url"];

  RunResult text = Tw({"slice", "info", "acme:pay"});
  ASSERT_EQ(0, text.exitCode) << text.Describe();
  // The second line of the description is indented, so it cannot be mistaken for a field of its
  // own. The single daemon lines show the first of the pool. In the pool line d1 appears as
  // "runner-a (d1)", while d2 and d3 print as bare ids because their names are empty or add
  // nothing. The id and hash come from the JSON record, since the server makes them.
  EXPECT_EQ("ref: acme:pay\nid: " + rec["id"].get<std::string>() +
                "\nversion: 4\nvisibility: private\ndescription: payments\n  and refunds\n"
                "archived: yes (read-only; tw slice unarchive restores it)\nformer_names: billing, money\n"
                "ci_daemon_id: d1\nci_daemon: runner-a\nci_daemons: runner-a (d1), d2, d3\n"
                "required_approvals: 2\nrequired_human_approvals: 0\napprovers: @acme/leads\n"
                "merge_on_submit: on (a stale changeset is merged onto the latest base at submit)\n"
                "required_checks: none\ndefinition_hash: " +
                rec["definition_hash"].get<std::string>() + "\nincluded_paths:\n  /acme/app\n  /acme/web\n",
            text.out);

  // A plain slice: no pool line, no daemon, lean record.
  Json app = ParseOut(Tw({"slice", "info", "acme:app", "--json"}).out);
  for (const char* absent : {"ci_daemon_id", "ci_daemon_ids", "archived", "former_names", "approvers"}) {
    EXPECT_FALSE(app.contains(absent)) << absent;
  }
  RunResult plain = Tw({"slice", "info", "acme:app"});
  // Text and JSON differ for a slice without a daemon: the text says none, and the record leaves
  // the key out.
  EXPECT_NE(std::string::npos, plain.out.find("ci_daemon_id: none\n"));
  EXPECT_EQ(std::string::npos, plain.out.find("ci_daemons:"));
  EXPECT_EQ("", Tw({"slice", "info", "acme:app", "--quiet"}).out);
  EXPECT_EQ("", Tw({"slice", "paths", "acme:app", "--quiet"}).out);

  // Prints one path per line with no heading, in the order the slice defines them.
  EXPECT_EQ("/acme/app\n/acme/web\n", Tw({"slice", "paths", "acme:pay"}).out);
  EXPECT_EQ("{\n  \"included_paths\": [\n    \"/acme/app\",\n    \"/acme/web\"\n  ],\n  \"ref\": \"acme:pay\"\n}\n",
            Tw({"slice", "paths", "acme:pay", "--json"}).out);
}

TEST_F(SliceListE2E, History) {
  SignOut();
  // Run while signed out, so both the message and the zero calls show that the page size is
  // checked before anything else is needed.
  RunResult negative = Tw({"slice", "history", "acme:app", "--page-size", "-1"});
  EXPECT_EQ("page size must be zero or greater\nhint: Pass --page-size 0 or higher.\n", negative.err);
  EXPECT_EQ(0u, Calls());
  SignInAs("tok-alice");

  // A seeded slice has a single version, so one update is made to give the history a second entry.
  ASSERT_EQ(0, Tw({"slice", "update", "acme:app", "--required-check", "unit"}).exitCode);
  RunResult h = Tw({"slice", "history", "acme:app"});
  ASSERT_EQ(0, h.exitCode) << h.Describe();
  Json j = ParseOut(Tw({"slice", "history", "acme:app", "--json"}).out);
  ASSERT_EQ(2u, j["versions"].size());
  EXPECT_EQ("acme:app", j["ref"]);
  // Versions come newest first: index 0 is the update just made and index 1 the seeded definition.
  EXPECT_EQ(2, j["versions"][0]["version"]);
  EXPECT_EQ("alice", j["versions"][0]["created_by"]);
  // The seeded version has no author. JSON passes on the empty string, while the text prints
  // "unknown".
  EXPECT_EQ("", j["versions"][1]["created_by"]);
  EXPECT_TRUE(HasPrefix(h.out, "history for acme:app:\n  version: 2\n")) << h.out;
  EXPECT_NE(std::string::npos, h.out.find("    required_checks: unit\n    created_by: alice\n"));
  EXPECT_NE(std::string::npos, h.out.find("    required_checks: none\n    created_by: unknown\n"));

  // Zero is the lowest value accepted and is sent as it is, which leaves the choice of page size
  // to the server.
  ASSERT_EQ(0, Tw({"slice", "history", "acme:app", "--page-size", "0"}).exitCode);
  EXPECT_EQ(0, LastRequest<api::ListSliceDefinitionVersionsRequest>("SliceService/ListSliceDefinitionVersions")
                   .page_size());
  EXPECT_EQ("", Tw({"slice", "history", "acme:app", "--quiet"}).out);
}

TEST_F(SliceListE2E, GroupsWithoutSubcommand) {
  // Covers a top-level group and a nested one. The full group name must appear in both the error
  // and the hint, as in "missing slice secret subcommand".
  for (std::vector<std::string> args : {std::vector<std::string>{"slice"}, {"slice", "secret"}}) {
    RunResult r = Tw(args);
    EXPECT_EQ(1, r.exitCode);
    std::string name = Join(args, " ");
    EXPECT_EQ("missing " + name + " subcommand\nhint: Run tw " + name + " --help to list available subcommands.\n",
              r.err);
    // The usage text goes to stdout while the error and its hint go to stderr, so the exact
    // comparison above is not disturbed by it.
    EXPECT_NE(std::string::npos, r.out.find("Usage:")) << r.out;
  }
}

}  // namespace
}  // namespace tw::e2e
