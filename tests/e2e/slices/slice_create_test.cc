// slice create (with --mkdir), update and delete through the binary.
#include "base/strings.h"
#include "e2e/slices/slices_e2e.h"
#include "proto/core/v1/changeset.pb.h"
#include "proto/core/v1/slice.pb.h"

namespace tw::e2e {
namespace {

namespace api = tarnwick::core::v1;

// Runs the tw binary against a test server and checks create, update and delete from both ends:
// exit code and printed text on one side, recorded requests on the other. Calls and LastRequest
// read the server's journal, which keeps growing within a test, so a step that counts calls clears
// it first or relies on the running total. Control and Handle change how the server answers for
// the steps that follow. Slices, folders and versions made early in a test are used by later
// steps, so the order of the steps matters.
class SliceCreateE2E : public SlicesE2E {
 protected:
  void SetUp() override { Start(); }
  // Copies the repeated field into a vector so that one EXPECT_EQ compares length, content and
  // order together.
  std::vector<std::string> Paths(const api::CreateSliceRequest& req) {
    return {req.included_paths().begin(), req.included_paths().end()};
  }
};

// Signing out first means a command that looked for credentials before checking its arguments
// would stop with a different message.
TEST_F(SliceCreateE2E, RefusalsComeBeforeTheSignInIsRead) {
  SignOut();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Rows with two faults fix the order of the checks: with -1 approvals and -2 human approvals,
  // the approvals message wins. "/acme/a," splits into "/acme/a" and an empty piece, and the empty
  // piece is refused rather than dropped. A blank --include is refused even beside a valid one.
  // The delete hint repeats " Acme:X " as typed, which is why its expected text has two spaces on
  // each side.
  const Case cases[] = {
      {{"slice", "create", "acme:x", "--include", "/acme/a,"},
       "included path is required\nhint: Pass each included path as --include /account/path, or separate multiple "
       "paths with commas.\n"},
      {{"slice", "create", "acme:x", "--include", "/acme/a", "--include", " "},
       "included path is required\nhint: Pass each included path as --include /account/path, or separate multiple "
       "paths with commas.\n"},
      {{"slice", "create", "acme:x", "--required-approvals", "-1", "--required-human-approvals", "-2"},
       "required approvals must be zero or greater\nhint: Pass --required-approvals 0 or higher.\n"},
      {{"slice", "create", "acme:x", "--required-human-approvals", "-2"},
       "required human approvals must be zero or greater\nhint: Pass --required-human-approvals 0 or higher.\n"},
      {{"slice", "update", "acme:x"},
       "no slice updates requested\nhint: Pass --include, --visibility, --required-approvals, "
       "--required-human-approvals, --required-check, --clear-required-checks, --approvers, --description, or "
       "--merge-on-submit.\n"},
      {{"slice", "update", "acme:x", "--visibility", "public", "--merge-on-submit", "maybe"},
       "--merge-on-submit takes on or off\nhint: Use --merge-on-submit on to merge stale changesets at submit, or off "
       "to refuse them.\n"},
      {{"slice", "update", "acme:x", "--required-check", "a", "--clear-required-checks"},
       "required checks can be replaced or cleared, not both\nhint: Use --required-check or "
       "--clear-required-checks.\n"},
      {{"slice", "update", "acme:x", "--required-approvals", "-3"},
       "required approvals must be zero or greater\nhint: Pass --required-approvals 0 or higher.\n"},
      {{"slice", "delete", " Acme:X "}, "slice deletion requires --yes\nhint: Run tw slice delete  Acme:X  --yes to "
                                        "confirm.\n"},
  };
  for (const Case& c : cases) {
    // The joined arguments name the failing row, since the same expectations run for all of them.
    SCOPED_TRACE(Join(c.args, " "));
    RunResult r = Tw(c.args);
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    // The whole of stderr is compared, so a changed hint fails the row just as a changed message
    // does.
    EXPECT_EQ(c.err, r.err);
  }
  // The journal is not cleared inside the loop, so this one zero covers all the rows.
  EXPECT_EQ(0u, Calls());
}

TEST_F(SliceCreateE2E, CreateDefaultsAndIncludes) {
  // Create is refused for an included path that does not exist on the main line, so the folders
  // are committed before any slice names them.
  Commit({{"/acme/payments/README", "p"}, {"/acme/a/x", "1"}, {"/acme/b/x", "2"}, {"/acme/c/x", "3"}});
  // Makes alice an owner of a second account, so that a home slice can be created there.
  Seed(R"({"accounts": [{"name": "initech", "members": [{"username": "alice", "role": "owner"}]}]})");
  RunResult created = Tw({"slice", "create", "acme:payments"});
  ASSERT_EQ(0, created.exitCode) << created.Describe();
  auto req = LastRequest<api::CreateSliceRequest>("SliceService/CreateSlice");
  // Without --include the path is built from the reference: acme:payments gives /acme/payments.
  EXPECT_EQ((std::vector<std::string>{"/acme/payments"}), Paths(req));
  EXPECT_EQ("private", req.visibility());
  EXPECT_EQ(0, req.required_approvals());
  EXPECT_TRUE(HasPrefix(created.out, "created slice acme:payments\nview: ")) << created.out;
  // The start of the view URL is not compared; the text is matched from "/slices/" onward, then
  // the ref line that must follow it.
  EXPECT_NE(std::string::npos, created.out.find("/slices/acme/payments\nref: acme:payments\n")) << created.out;
  EXPECT_TRUE(HasSuffix(created.out, "included_paths:\n  /acme/payments\n")) << created.out;

  // home covers the account's root.
  ASSERT_EQ(0, Tw({"slice", "create", "initech:home", "--quiet"}).exitCode);
  // The usual rule would turn initech:home into /initech/home; the slug home is the exception and
  // maps to /initech.
  EXPECT_EQ((std::vector<std::string>{"/initech"}),
            Paths(LastRequest<api::CreateSliceRequest>("SliceService/CreateSlice")));

  // Each flag treats spaces and commas in its own way. --include splits at commas, trims the
  // pieces and adds up over repeated flags, so two flags give three paths in the order typed.
  // --required-check does neither, so " a,b " stays one check with its spaces. --approvers is
  // trimmed, and --description is sent exactly as given.
  RunResult three = Tw({"slice", "create", "acme:abc", "--include", "/acme/a, /acme/b", "--include", "/acme/c",
                        "--required-check", " a,b ", "--approvers", " @acme/leads ", "--description", " d ", "--json"});
  ASSERT_EQ(0, three.exitCode) << three.Describe();
  req = LastRequest<api::CreateSliceRequest>("SliceService/CreateSlice");
  EXPECT_EQ((std::vector<std::string>{"/acme/a", "/acme/b", "/acme/c"}), Paths(req));
  EXPECT_EQ(" a,b ", req.required_checks(0));
  EXPECT_EQ("@acme/leads", req.approvers());
  EXPECT_EQ(" d ", req.description());
  Json rec = ParseOut(three.out);
  EXPECT_EQ("acme:abc", rec["ref"]);
  EXPECT_EQ(3u, rec["included_paths"].size());

  // The server refuses what it refuses: the frame names the status.
  RunResult bob = Tw({"slice", "create", "acme:nope", "--include", "/acme/a"}, [] {
    // TW_TOKEN is set for this single run, which makes it act as bob while the other commands of
    // the test keep their own sign-in.
    RunOptions o;
    o.env = {{"TW_TOKEN", "tok-bob"}};
    return o;
  }());
  EXPECT_EQ(1, bob.exitCode);
}

TEST_F(SliceCreateE2E, MissingIncludedPathWithAndWithoutMkdir) {
  // Two of the three paths are missing, /acme/svc/api and /acme/svc/web, and the error names the
  // first in the order given.
  RunResult missing = Tw({"slice", "create", "acme:svc", "--include", "/acme/app,/acme/svc/api,/acme/svc/web"});
  EXPECT_EQ(1, missing.exitCode);
  EXPECT_EQ("included path does not exist on refs/global/main: /acme/svc/api\nhint: Pass --mkdir to create missing "
            "directories in acme/home automatically, or add files there first (tw init acme/home).\n",
            missing.err);
  // One request was sent, so it is the server that finds the path missing. Without --mkdir the
  // command stops there and makes no changeset.
  EXPECT_EQ(1u, Calls("SliceService/CreateSlice"));
  EXPECT_EQ(0u, Calls("ChangesetService/CreateChangeset"));

  // A path no folder can have is not offered --mkdir, with or without it.
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--mkdir"}}) {
    // The two rounds differ only in the trailing --mkdir and must print the same error. A hint to
    // pass --mkdir would mislead here, because the flag could not make this path valid.
    std::vector<std::string> args = {"slice", "create", "acme:evil3", "--include", "/acme/app/.tw/x"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult reserved = Tw(args);
    EXPECT_EQ(1, reserved.exitCode) << reserved.Describe();
    EXPECT_EQ("path refers to reserved .tw metadata: /acme/app/.tw/x\nhint: Choose a path outside .tw.\n",
              reserved.err);
  }
  // Nothing has cleared the journal since the test began, so this covers the first run as well as
  // both rounds of the loop.
  EXPECT_EQ(0u, Calls("ChangesetService/CreateChangeset"));

  // The folders land in one changeset of the home slice, waited for, then
  // the create is sent again.
  Control("changeset.behaviour", {{"publish_polls", 2}});
  // The exact counts below belong to the next command alone; the creates sent above would
  // otherwise be added to them.
  server().journal().Clear();
  RunResult made =
      Tw({"slice", "create", "acme:svc", "--include", "/acme/app,/acme/svc/api,/acme/svc/web", "--mkdir", "--json"});
  ASSERT_EQ(0, made.exitCode) << made.Describe();
  EXPECT_EQ("acme:svc", ParseOut(made.out)["ref"]);
  // The first create is refused for the missing folders, and the second follows once they are
  // published.
  EXPECT_EQ(2u, Calls("SliceService/CreateSlice"));
  EXPECT_EQ(1u, Calls("ChangesetService/CreateChangeset"));
  EXPECT_EQ(1u, Calls("ChangesetService/SubmitChangeset"));
  // Matches publish_polls set to 2: the command asks for the changeset's state until it is
  // published, then stops asking.
  EXPECT_EQ(2u, Calls("ChangesetService/GetChangeset"));
  auto cs = LastRequest<api::CreateChangesetRequest>("ChangesetService/CreateChangeset");
  EXPECT_EQ("acme", cs.authoring_slice().account());
  EXPECT_EQ("home", cs.authoring_slice().slice());
  // The title names the first new folder and counts the others. Two folders are made, so it says
  // "1 more"; /acme/app is not counted because it already exists.
  EXPECT_EQ("file mkdir /acme/svc/api and 1 more paths", cs.title());
  auto ps = LastRequest<api::UpdateChangesetRequest>("ChangesetService/UpdateChangeset");
  ASSERT_EQ(2, ps.file_edits_size());  // /acme/app existed and is left alone
  EXPECT_EQ("mkdir", ps.file_edits(0).op());
  EXPECT_EQ("/acme/svc/api", ps.file_edits(0).path());
  EXPECT_EQ("/acme/svc/web", ps.file_edits(1).path());
  // The folders are on the main line now.
  server().journal().Clear();
  // With the folder present the first create succeeds, so --mkdir adds neither a second create nor
  // a changeset.
  ASSERT_EQ(0, Tw({"slice", "create", "acme:svc2", "--include", "/acme/svc/web", "--mkdir", "--quiet"}).exitCode);
  EXPECT_EQ(1u, Calls("SliceService/CreateSlice"));
  EXPECT_EQ(0u, Calls("ChangesetService/CreateChangeset"));

  // A publication that fails leaves the slice uncreated.
  Control("changeset.behaviour", {{"publish_polls", 1}, {"publish_fail_status", "publish_failed"}});
  // /acme/svc/docs is a new path, so this run has to go through a changeset, and the server is now
  // set to fail its publication.
  RunResult failed = Tw({"slice", "create", "acme:svc3", "--include", "/acme/svc/docs", "--mkdir"});
  EXPECT_EQ(1, failed.exitCode);
  EXPECT_EQ("changeset publish failed with status publish_failed\nhint: Run tw cs status for details.\n", failed.err);
  // Asks the server itself, since the error text alone would not show that no slice was left
  // behind.
  EXPECT_EQ("not_found", ErrorCode(Tw({"slice", "info", "acme:svc3", "--json"})));
}

// --mkdir makes folders in another account's home slice: one a checkout
// cannot hold (.tw, .git) would break every checkout of that slice, and its
// author could not remove it. Refused, nothing made.
TEST_F(SliceCreateE2E, MkdirRefusesFoldersNoCheckoutCanHold) {
  // The reserved name stands in the middle of one path and at the end of the other, and .GIT shows
  // that letter case does not get round the rule.
  for (std::string include : {"/acme/svc/.tw/x", "/acme/svc/.GIT"}) {
    SCOPED_TRACE(include);
    server().journal().Clear();
    RunResult r = Tw({"slice", "create", "acme:bad", "--include", include, "--mkdir", "--json"});
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    EXPECT_EQ("reserved_path", ErrorCode(r)) << r.err;
    EXPECT_EQ(0u, Calls("ChangesetService/CreateChangeset"));
  }
  // Both rounds use the name acme:bad, so one lookup after the loop shows that neither created it.
  EXPECT_EQ("not_found", ErrorCode(Tw({"slice", "info", "acme:bad", "--json"})));
}

// An update reads the slice, changes the fields that were passed and sends the whole definition
// back with the hash it read. A field lost on the way would reach the server as a change nobody
// asked for.
TEST_F(SliceCreateE2E, UpdateKeepsWhatIsNotPassedAndSendsTheHashItRead) {
  Commit({{"/acme/app2/x", "x"}});
  // Must be read before the update, because the hash to compare is the one that was current when
  // the command started.
  Json before = ParseOut(Tw({"slice", "info", "acme:web", "--json"}).out);
  RunResult two = Tw({"slice", "update", "acme:web", "--required-approvals", "2"});
  ASSERT_EQ(0, two.exitCode) << two.Describe();
  EXPECT_TRUE(HasPrefix(two.out, "updated slice acme:web\nview: ")) << two.out;
  auto up = LastRequest<api::UpdateSliceDefinitionRequest>("SliceService/UpdateSliceDefinition");
  EXPECT_EQ(before["definition_hash"], up.expected_definition_hash());
  EXPECT_EQ(2, up.definition().required_approvals());
  // None of these three fields was passed, so their values can only come from the definition that
  // was read.
  EXPECT_EQ("/acme/web", up.definition().included_paths(0));
  EXPECT_EQ("lint", up.definition().required_checks(0));
  EXPECT_EQ("private", up.definition().visibility());

  // Description alone: no definition update; empty clears it.
  server().journal().Clear();
  // An empty value still counts as passed. If it were treated as absent, the command would end
  // with "no slice updates requested".
  ASSERT_EQ(0, Tw({"slice", "update", "acme:app", "--description", ""}).exitCode);
  EXPECT_EQ(0u, Calls("SliceService/UpdateSliceDefinition"));
  EXPECT_FALSE(ParseOut(Tw({"slice", "info", "acme:app", "--json"}).out).contains("description"));
  // Approvers cleared through a definition update; checks cleared.
  ASSERT_EQ(0, Tw({"slice", "update", "acme:web", "--approvers", "@acme/x"}).exitCode);
  // The update before this one set approvers so that there is something to clear. " ON " is
  // accepted for on, with its spaces and capitals. The three flags travel in one update and so add
  // one version, not three.
  ASSERT_EQ(0, Tw({"slice", "update", "acme:web", "--approvers", "", "--clear-required-checks", "--merge-on-submit",
                   " ON "})
                   .exitCode);
  Json after = ParseOut(Tw({"slice", "info", "acme:web", "--json"}).out);
  EXPECT_FALSE(after.contains("approvers"));
  EXPECT_EQ("[]", after["required_checks"].dump());
  EXPECT_EQ(true, after["merge_on_submit"]);
  // The slice starts at version 1, and three updates have run by now: approvals, approvers set,
  // then approvers and checks cleared. 1 + 3 = 4.
  EXPECT_EQ(4, after["version"]);
  // --include replaces the list instead of adding to it, so /acme/web has to be repeated to stay.
  // The new list keeps the order typed.
  ASSERT_EQ(0, Tw({"slice", "update", "acme:web", "--include", "/acme/web,/acme/app2", "--visibility", "public"})
                   .exitCode);
  EXPECT_EQ("/acme/web\n/acme/app2\n", Tw({"slice", "paths", "acme:web"}).out);

  // A definition that changed in between is refused by the server.
  std::string current = ParseOut(Tw({"slice", "info", "acme:web", "--json"}).out)["definition_hash"];
  // Replaces only the read, so the command picks up an outdated hash while the server's own update
  // handler still compares it with the real one.
  server().Handle<api::ResolveSliceRequest, api::Slice>(
      "SliceService/ResolveSlice", [](testserver::CallCtx&, const api::ResolveSliceRequest& req, api::Slice* out) {
        out->set_id("slc_stale");
        *out->mutable_ref() = req.ref();
        out->set_definition_hash("sdh_old");
        out->mutable_definition()->add_included_paths("/acme/web");
        out->mutable_definition()->set_visibility("private");
        return grpc::Status::OK;
      });
  RunResult stale = Tw({"slice", "update", "acme:web", "--required-approvals", "1", "--json"});
  EXPECT_EQ(1, stale.exitCode);
  // The outdated hash went out unchanged, so the refusal is the server's and does not come from a
  // check in the client.
  EXPECT_EQ("sdh_old",
            LastRequest<api::UpdateSliceDefinitionRequest>("SliceService/UpdateSliceDefinition").expected_definition_hash());

  // A slice sent without its definition is not redefined from nothing.
  server().Handle<api::ResolveSliceRequest, api::Slice>(
      "SliceService/ResolveSlice", [](testserver::CallCtx&, const api::ResolveSliceRequest& req, api::Slice* out) {
        // The definition is never touched, so the message arrives with that field unset. Filling
        // in defaults and sending them would wipe the slice's paths and checks.
        out->set_id("slc_bare");
        *out->mutable_ref() = req.ref();
        return grpc::Status::OK;
      });
  // The outdated update above did reach the server, so without this the zero below would fail.
  server().journal().Clear();
  RunResult bare = Tw({"slice", "update", "acme:web", "--required-approvals", "1"});
  EXPECT_EQ(1, bare.exitCode);
  EXPECT_TRUE(HasPrefix(bare.err, "the server sent slice acme:web without its definition")) << bare.err;
  EXPECT_EQ(0u, Calls("SliceService/UpdateSliceDefinition"));
}

TEST_F(SliceCreateE2E, DeleteKeepsHistoryAndTheName) {
  // The slices below are created without --include and take their paths from their names, so these
  // folders must exist first.
  Commit({{"/acme/tmp/x", "x"}, {"/acme/kept/x", "x"}});
  ASSERT_EQ(0, Tw({"slice", "create", "acme:tmp", "--quiet"}).exitCode);
  // The id is needed for the expected output and has to be read now, since a deleted slice can no
  // longer be looked up.
  std::string id = ParseOut(Tw({"slice", "info", "acme:tmp", "--json"}).out)["id"];
  EXPECT_EQ("{\n  \"history_kept\": false,\n  \"ref\": \"acme:tmp\",\n  \"slice_id\": \"" + id + "\"\n}\n",
            Tw({"slice", "delete", "acme:tmp", "--yes", "--json"}).out);
  // Free again: no history kept it.
  ASSERT_EQ(0, Tw({"slice", "create", "acme:tmp", "--quiet"}).exitCode);

  ASSERT_EQ(0, Tw({"slice", "create", "acme:kept", "--quiet"}).exitCode);
  // Puts an open changeset on the slice directly in the server. --yes confirms the deletion but
  // does not override this refusal.
  std::string open = Control("changeset.create", {{"authoring_slice", "acme:kept"}})["id"];
  RunResult busy = Tw({"slice", "delete", "acme:kept", "--yes"});
  EXPECT_EQ(1, busy.exitCode);
  EXPECT_NE(std::string::npos, busy.err.find("has open changesets")) << busy.err;

  // A slice whose changesets all landed goes, and its history and name stay.
  Commit({{"/acme/done/x", "x"}});
  ASSERT_EQ(0, Tw({"slice", "create", "acme:done", "--quiet"}).exitCode);
  // A submitted changeset does not block the deletion, but it is history, and that is what keeps
  // the name reserved.
  Control("changeset.create", {{"authoring_slice", "acme:done"}, {"status", "submitted"}});
  RunResult kept = Tw({"slice", "delete", "acme:done", "--yes"});
  ASSERT_EQ(0, kept.exitCode) << kept.Describe();
  EXPECT_EQ("deleted slice acme:done\nits changesets remain, so its history stays readable on the paths it covered; "
            "the name stays reserved\n",
            kept.out);
  // The folder is still there and the slice is gone, so the reserved name is the reason for the
  // refusal. acme:tmp, which had no changesets, could be created again.
  RunResult again = Tw({"slice", "create", "acme:done", "--json"});
  EXPECT_EQ(1, again.exitCode);
  EXPECT_EQ("already_exists", ErrorCode(again)) << again.err;
  // Lookup and naming disagree on purpose: the deleted slice is not found, yet its name is still
  // taken.
  EXPECT_EQ("not_found", ErrorCode(Tw({"slice", "delete", "acme:done", "--yes", "--json"})));
}

}  // namespace
}  // namespace tw::e2e
