// tw doctor through the real binary against the test server and its release
// site. No run reaches a built-in address: TW_SERVER_ADDR and
// TW_DOWNLOAD_BASE point at loopback in every test.
#include <regex>

#include "auth/credentials.h"
#include "auth/service_token.h"
#include "base/strings.h"
#include "diagnostics/doctor.h"
#include "e2e/diagnostics/diagnostics_e2e.h"
#include "proto/core/v1/auth.pb.h"
#include "proto/core/v1/slice.pb.h"
#include "server/call.h"
#include "server/content_model.h"
#include "server/fault.h"
#include "server/release_site.h"
#include "server/slice_state.h"

namespace tw::e2e {
namespace {

using namespace std::chrono_literals;
using testserver::Fault;

// A three-part token whose middle part carries `exp`.
std::string SessionJWT(int64_t exp) {
  // The payload is the one part that varies, so tokens with different `exp` values are different
  // strings and can be registered separately with AddToken. The first and last parts are fixed
  // text.
  std::string payload = Json{{"exp", exp}, {"sub", "agent_helper"}}.dump();
  return "eyJhbGciOiJFZERTQSJ9." + auth::servicetoken::Base64URLEncode(payload) + ".c2ln";
}

// Unix time `d` from now, cut to whole seconds; a negative `d` gives a past time, so UnixIn(-2h)
// is 7200 seconds ago. Call it once and keep the result where a token and an expected text must
// agree, since two calls can fall in different seconds.
int64_t UnixIn(std::chrono::seconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>((std::chrono::system_clock::now() + d).time_since_epoch())
      .count();
}

// Gives each test a fresh server, a release site and seeded users, then runs the tw binary through
// Doctor. Most expectations are exact text: Head supplies the three opening lines of a healthy
// signed-in run, and Timeless removes the one part of them that changes between runs.
class DoctorE2E : public DiagnosticsE2E {
 protected:
  // The order matters: the release site is reached through the started server, and its base
  // address is read after it has started. A test that needs other addresses calls SetEnv again
  // afterwards.
  void SetUp() override {
    // Expected times are formatted here as tw formats them there.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    auto& s = StartServer();
    site_ = &testserver::ReleaseSiteOf(s);
    // Start and Seed return something that tests true on failure, hence ASSERT_FALSE.
    ASSERT_FALSE(site_->Start());
    // Head repeats this version in its first line, so change the two together.
    site_->SetLatest("v9.9.9");
    SetEnv("TW_DOWNLOAD_BASE", site_->Base());
    // The setenv above changes this test process; this one is for the tw runs. Both need the same
    // zone, or times formatted here would differ from those tw prints.
    SetEnv("TZ", "UTC");
    // This address comes back in expected hints: the one for choosing a username and the one for
    // claiming co-ownership. The tests only compare it as text.
    SetEnv("TW_WEB_URL", "http://127.0.0.1:8082");
    // Each user stands for one kind of access to acme: alice is admin, bob reader, erin
    // contributor, and carol no member at all. user_new has an id but no username, which leads to
    // the "no personal account yet" warning. The slice web names no visibility and is expected to
    // be reported as private.
    Json seed = Json::parse(R"({
      "users": [{"username": "alice", "token": "tok-alice"}, {"username": "bob", "token": "tok-bob"},
                {"username": "carol", "token": "tok-carol"}, {"username": "erin", "token": "tok-erin"},
                {"username": "helper", "kind": "agent", "tokens": ["twk_helperkey", "twsess_helper"]},
                {"id": "user_new", "token": "tok-new"}],
      "accounts": [{"name": "acme", "kind": "organization",
                    "members": [{"username": "alice", "role": "admin"}, {"username": "bob", "role": "reader"},
                                {"username": "erin", "role": "contributor"}]}],
      "slices": [{"account": "acme", "name": "web"}, {"account": "acme", "name": "pub", "visibility": "public"}]
    })");
    ASSERT_FALSE(s.Seed(seed));
  }

  std::string Addr() { return server().address(); }
  // Registers a further token for a user that is already seeded, for tokens that depend on the
  // clock and so cannot stand in the fixed seed. It returns void because the ASSERT macros require
  // that.
  void AddToken(const std::string& token, const std::string& user) {
    ASSERT_FALSE(server().Seed(Json{{"tokens", {{{"token", token}, {"username", user}}}}}));
  }
  // Adds a grant on acme/web straight into the server's state, without a call that would show up
  // in the journal. `subject` is an id such as user_carol, not a username. Grants are appended and
  // none is taken away, so a second call for the same subject leaves the first in place.
  void Share(const std::string& subject, const std::string& role) {
    auto& m = server().model();
    // Held until the function returns, so the slice pointer found below is used under the same
    // lock that it was looked up under.
    auto lock = m.Acquire();
    auto* slice = m.FindSlice("acme", "web");
    ASSERT_NE(nullptr, slice);
    testserver::SliceStateOf(server()).Of(*slice).shares.push_back({.subjectId = subject, .groupId = "", .role = role, .addedBy = "", .createdAt = ""});
  }
  // A workspace of acme/web based on `base`, optionally with conflicts.
  fs::path Workspace(const std::string& base, const std::string& stateBase, bool conflicts = false) {
    fs::path ws = MakeDir("ws");
    // This base commit counts only while there is no state.json; when both files exist, the one in
    // state.json decides.
    WriteFile(ws / ".tw/slice.json",
              Json{{"account", "acme"}, {"slice", "web"}, {"base_commit_id", base}}.dump());
    // An empty `stateBase` means no state.json at all, which makes tw fall back to the base in
    // slice.json.
    if (!stateBase.empty()) WriteFile(ws / ".tw/state.json", Json{{"base_commit_id", stateBase}}.dump());
    // Init writes the base snapshot with the workspace's first commit.
    WriteFile(ws / ".tw/base_snapshot.json",
              Json{{"commit_id", stateBase.empty() ? base : stateBase}, {"files", Json::object()}}.dump());
    if (conflicts) WriteFile(ws / ".tw/conflicts.json", R"({"conflicts": [{"path": "acme/web/a.txt"}]})");
    // A folder below the root, so that a test can start tw there and see whether it finds the .tw
    // folder further up.
    fs::create_directories(ws / "acme/web/deep");
    return ws;
  }

  // The output with the measured time of the health check replaced by "T".
  static std::string Timeless(const std::string& text) {
    // The units are alternatives rather than a character set because µ takes more than one byte in
    // UTF-8 and a set would match single bytes. "answered in 1.25ms" becomes "answered in T".
    static const std::regex answered("answered in [0-9.]+(ms|s|µs)");
    return std::regex_replace(text, answered, "answered in T");
  }
  // Compare this with text that went through Timeless. It fits runs where a config file exists;
  // without one the config line reads "none yet at" instead.
  std::string Head() {
    return "\u2713 tw dev (a source build); the latest release is v9.9.9\n\u2713 config " + configPath().string() +
           "\n\u2713 server " + Addr() + " answered in T\n";
  }
  // Takes `args` by value so that the subcommand can be put in front without changing the caller's
  // list. `opts` sets the working folder or extra environment for this one run.
  RunResult Doctor(std::vector<std::string> args, RunOptions opts = {}) {
    args.insert(args.begin(), "doctor");
    return Tw(args, opts);
  }

  // Points at the release site that belongs to the running server; set in SetUp and not owned
  // here.
  testserver::ReleaseSite* site_ = nullptr;
};

TEST_F(DoctorE2E, NothingSetUpAndNoServer) {
  // Replaces the address of the running test server with a port where nothing listens, so the
  // connection is refused at once instead of timing out.
  SetEnv("TW_SERVER_ADDR", "127.0.0.1:1");
  SetEnv("TW_DOWNLOAD_BASE", "http://127.0.0.1:1/releases");
  RunResult r = Doctor({});
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  auto lines = Split(r.out, "\n");
  // Eight printed lines plus the empty piece that Split leaves after the last newline, which is
  // checked as lines[8] below.
  ASSERT_EQ(9u, lines.size()) << r.out;
  // Only the start is compared, because the rest is the text of the failed lookup.
  EXPECT_TRUE(HasPrefix(lines[0], "! tw dev; could not look up the latest release: ")) << lines[0];
  EXPECT_EQ("    Check your network; tw upgrade --check tries again.", lines[1]);
  EXPECT_EQ("\u2713 config: none yet at " + configPath().string() + "; tw uses 127.0.0.1:1", lines[2]);
  EXPECT_EQ("\u2717 server 127.0.0.1:1 cannot be reached: dial tcp 127.0.0.1:1: connect: connection refused",
            lines[3]);
  EXPECT_EQ("    Check the address (tw auth login --server <addr>) and your network.", lines[4]);
  EXPECT_EQ("! not signed in; public slices work without it", lines[5]);
  EXPECT_EQ("    Sign in with tw auth login, or tw auth register-agent for an agent.", lines[6]);
  EXPECT_EQ("- not in a workspace", lines[7]);
  EXPECT_EQ("", lines[8]);
  // Only the unreachable server counts as a problem. The version and sign-in lines start with "!",
  // which is a warning, and warnings are left out of the count.
  EXPECT_EQ("tw doctor found 1 problem\n", r.err);
}

TEST_F(DoctorE2E, AllWellInAWorkspace) {
  SignIn("tok-alice");
  std::string head = testserver::Content(server()).Commit({{"/acme/web/a.txt", testserver::FileChange{"a"}}});
  fs::path ws = Workspace(head, head);
  // Starts three folders below the workspace root, while the expected output names the root
  // itself.
  RunResult r = Doctor({}, {.cwd = ws / "acme/web/deep"});
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ(Head() + "\u2713 signed in as user_alice (accounts: alice, acme) with token\n\u2713 workspace acme/web at " +
                ws.string() + "\n\u2713 slice acme/web is private; you are admin of acme\nno problems found\n",
            Timeless(r.out));
  // A clean run puts its closing line on standard output and leaves standard error empty; the
  // count of problems goes to standard error.
  EXPECT_EQ("", r.err);
  // One health check, without the token; the other calls with it.
  auto health = server().journal().Entries("/grpc.health.v1.Health/Check");
  ASSERT_EQ(1u, health.size());
  EXPECT_FALSE(health[0].TokenSent());
  EXPECT_EQ("Bearer tok-alice", server().journal().Last("SliceService/ResolveSlice")->Authorization());
}

TEST_F(DoctorE2E, WorkspaceStates) {
  SignIn("tok-alice");
  // Two commits to the same file, so `first` is exactly one behind `head` and the cases can place
  // a workspace on either.
  std::string first = testserver::Content(server()).Commit({{"/acme/web/a.txt", testserver::FileChange{"a"}}});
  std::string head = testserver::Content(server()).Commit({{"/acme/web/a.txt", testserver::FileChange{"b"}}});
  // tw shows twelve characters of a commit id, starting after the first seven. substr throws when
  // an id has fewer than seven characters.
  auto shortId = [](const std::string& id) { return id.substr(7, 12); };
  // `base` goes into slice.json and `stateBase` into state.json. `line` is the expected output,
  // with WS standing for the workspace path, which is not known until the folder has been made.
  struct Case {
    std::string name, base, stateBase;
    bool conflicts;
    std::string line;
  };
  // The first and third cases give the two files opposite commits to show which one wins. With
  // head in slice.json and first in state.json the workspace counts as behind; swapped, it counts
  // as up to date.
  const std::vector<Case> cases = {
      {"behind, from state.json", head, first, false,
       "\u2713 workspace acme/web at WS (based on " + shortId(first) + "; the latest is " + shortId(head) +
           ", tw sync updates it)"},
      {"behind, from slice.json", first, "", false,
       "\u2713 workspace acme/web at WS (based on " + shortId(first) + "; the latest is " + shortId(head) +
           ", tw sync updates it)"},
      {"at the head", first, head, false, "\u2713 workspace acme/web at WS"},
      {"conflicts", first, first, true,
       "! workspace acme/web at WS has unresolved sync conflicts\n    Resolve the conflicted files, then run tw "
       "modify."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path ws = Workspace(c.base, c.stateBase, c.conflicts);
    RunResult r = Doctor({"--no-color"}, {.cwd = ws});
    // Even unresolved conflicts leave the exit code at 0, because they are a warning.
    EXPECT_EQ(0, r.exitCode) << r.Describe();
    std::string want = c.line;
    // Each expected line holds WS once, so replacing the first match is enough.
    want.replace(want.find("WS"), 2, ws.string());
    // The newlines on both sides force a match on whole lines. Without the last one, the "at the
    // head" line would also match the start of a "behind" line, which goes on with "(based on".
    EXPECT_NE(std::string::npos, r.out.find("\n" + want + "\n")) << r.out;
    // Workspace asks for the same folder name each time. A state.json left by the first case would
    // give the second one its base, though that case is there to show slice.json used alone.
    fs::remove_all(ws);
  }

  // A damaged binding fails the check; the argument still names a slice.
  fs::path ws = Workspace(first, "");
  WriteFile(ws / ".tw/slice.json", "{not json");
  // The named slice is not the one in the binding, so its check can succeed while the workspace
  // check fails and sets the exit code.
  RunResult r = Doctor({"acme/pub"}, {.cwd = ws});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_NE(std::string::npos, r.out.find("\u2717 workspace " + ws.string() + " cannot be read: ")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("    Restore " + ws.string() + "/.tw/slice.json, or move the files"));
  EXPECT_NE(std::string::npos, r.out.find("\u2713 slice acme/pub is public; you are admin of acme\n")) << r.out;
}

TEST_F(DoctorE2E, SignInKinds) {
  // Two hours back, so the token has clearly expired whatever rounding or run time adds.
  const int64_t past = UnixIn(-2h);
  const SysTime pastTime{std::chrono::seconds(past)};
  // `status` is the mark that starts the line. An empty `hint` means that no second line is
  // expected.
  struct Case {
    std::string name, token, status, summary, hint;
  };
  // Uses the formatter of the program itself, which works because SetUp gave this process and tw
  // the same time zone.
  auto until = [](int64_t exp) { return diagnostics::shortLocal(SysTime(std::chrono::seconds(exp))); };
  // The point where tw starts to warn lies between these two, so one gives a tick and the other a
  // warning. Being an hour or more away from that point, neither changes sides while the test
  // runs. Each value is computed once and used for both the token and the expected text.
  const int64_t in73 = UnixIn(73h), in71 = UnixIn(71h);
  AddToken(SessionJWT(in73), "helper");
  AddToken(SessionJWT(in71), "helper");
  // The expired token and tok-unknown are not registered with the server. The first is rejected
  // from its own `exp`, before any call; the second is refused by the server.
  const std::vector<Case> cases = {
      {"API key", "twk_helperkey", "\u2713", "signed in as agent_helper (accounts: helper) with agent API key", ""},
      {"CLI session", "twsess_helper", "\u2713", "signed in as agent_helper (accounts: helper) with CLI session token",
       ""},
      {"plain token", "tok-bob", "\u2713", "signed in as user_bob (accounts: bob, acme) with token", ""},
      {"session, 73 hours", SessionJWT(in73), "\u2713",
       "signed in as agent_helper (accounts: helper) with session token, valid until " + until(in73), ""},
      {"session, 71 hours", SessionJWT(in71), "!",
       "signed in as agent_helper (accounts: helper) with session token, valid until " + until(in71),
       "The sign-in expires soon; run tw auth login to renew it."},
      {"expired", SessionJWT(past), "\u2717", "the saved session token expired " + diagnostics::rfc1123Local(pastTime),
       "Sign in again with tw auth login."},
      {"needs a username", "tok-new", "!", "signed in as user_new with token; no personal account yet",
       "Choose a username at http://127.0.0.1:8082/ to create your account."},
      {"refused", "tok-unknown", "\u2717", Addr() + " did not accept the saved token",
       "It may have expired or been revoked, or be for another server. Sign in again with tw auth login (or tw auth "
       "register-agent for an agent)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignIn(c.token);
    // Empties the journal so that the count below covers this case alone.
    server().journal().Clear();
    RunResult r = Doctor({});
    EXPECT_EQ(c.status == "\u2717" ? 1 : 0, r.exitCode) << r.Describe();
    std::string want = c.status + " " + c.summary + "\n" + (c.hint.empty() ? "" : "    " + c.hint + "\n");
    // The whole output is compared, so an extra line fails too. The closing "no problems found" is
    // missing exactly when the sign-in check failed.
    EXPECT_EQ(Head() + want + "- not in a workspace\n" + (c.status == "\u2717" ? "" : "no problems found\n"),
              Timeless(r.out));
    // The expired session is recognised from the token itself, so the server is not asked about
    // it; each other kind takes one call.
    EXPECT_EQ(c.name == "expired" ? 0u : 1u, server().journal().Count("AuthService/GetAuthStatus"));
  }
  // The expected texts above come from the same function that tw uses, so a wrong format would go
  // unnoticed there. This pins it to a literal: five seconds after the epoch.
  EXPECT_EQ("Thu, 01 Jan 1970 00:00:05 UTC", diagnostics::rfc1123Local(SysTime(std::chrono::seconds(5))));

  // An expired session fails even when the server does not answer.
  SetEnv("TW_SERVER_ADDR", "127.0.0.1:1");
  // The saved address equals the variable, so the config check has no mismatch to warn about and
  // the refused connection is what the run meets.
  WriteConfigText(Json{{"server_addr", "127.0.0.1:1"}, {"token", SessionJWT(past)}}.dump());
  RunResult down = Doctor({"--json"});
  Json doc = ParseOut(down.out);
  // Checks are reported in a fixed order: version 0, config 1, server 2, auth 3, workspace 4, and
  // slice 5 when there is one.
  EXPECT_EQ("fail", doc["checks"][3]["status"]);
  EXPECT_EQ("the saved session token expired " + diagnostics::rfc1123Local(pastTime), doc["checks"][3]["summary"]);
  // An API key never expires locally: without a server it is skipped.
  WriteConfigText(Json{{"server_addr", "127.0.0.1:1"}, {"token", "twk_helperkey"}}.dump());
  doc = ParseOut(Doctor({"--json"}).out);
  // Comparing the whole object also shows that a skipped check carries no hint.
  EXPECT_EQ((Json{{"name", "auth"}, {"status", "skip"}, {"summary", "sign-in not checked: the server did not answer"}}),
            doc["checks"][3]);
}

TEST_F(DoctorE2E, SignInCheckFailures) {
  SignIn("tok-alice");
  // Slower than the shortened limit.
  server().faults().Add("AuthService/GetAuthStatus", Fault{.delay = 6s});
  // The answer takes 6 seconds and the limit is 2, so the step gives up about 4 seconds before the
  // server would reply.
  RunResult slow = Doctor({"--json"}, {.env = {{"TW_DOCTOR_STEP_LIMIT", "2s"}}});
  EXPECT_EQ(1, slow.exitCode);
  Json auth = ParseOut(slow.out)["checks"][3];
  EXPECT_EQ("fail", auth["status"]);
  // Only the start is fixed; what follows is the reason for the failed call.
  EXPECT_TRUE(HasPrefix(auth["summary"].get<std::string>(), "could not check the sign-in: ")) << auth;
  EXPECT_EQ("Try again; tw auth status shows the same check.", auth["hint"]);
  // Removes the delay, so that the next run meets the new fault and not the slow answer.
  server().faults().Clear();

  server().faults().Add("AuthService/GetAuthStatus",
                        Fault{.code = grpc::StatusCode::INTERNAL, .message = "auth store down\x1b[2J"});
  RunResult internal = Doctor({});
  // The server's message holds a real escape character, while the output must show it as the four
  // characters \x1b. Text from the server therefore cannot clear or recolour the terminal.
  EXPECT_NE(std::string::npos, internal.out.find("\u2717 could not check the sign-in: auth store down\\x1b[2J\n"))
      << internal.out;
  // Without a sign-in, the slice check goes on without one.
  EXPECT_EQ(1, internal.exitCode);
}

TEST_F(DoctorE2E, SliceAccess) {
  // Carol is no member of acme, so this grant is her only way into acme/web. It has to exist
  // before the "shared reader" case runs.
  Share("user_carol", "reader");
  struct Case {
    // An empty `token` means not signed in. `line` may hold a second line with the hint. `setup`
    // runs just before the command, for cases that need another grant or a fault.
    std::string name, token, arg, line;
    std::function<void()> setup = {};
  };
  const std::string claims = "http://127.0.0.1:8082/claims";
  // The order of carol's cases matters: grants add up, so reader comes first, then contributor,
  // then writer, and each expected line shows the higher role. "acme:web" is read as acme/web, and
  // the bare name "home" is completed with alice's first account to alice/home. Without a sign-in
  // there is no account to complete with, so "web" is not a reference.
  const std::vector<Case> cases = {
      {"admin", "tok-alice", "acme:web", "\u2713 slice acme/web is private; you are admin of acme"},
      {"bare name, first account", "tok-alice", "home", "\u2713 slice alice/home is private; you are owner of alice"},
      {"reader member", "tok-bob", "acme/web",
       "! slice acme/web is private; you are reader of acme, so you can read it but not change it\n    Ask an owner of "
       "acme for the writer role."},
      {"contributor member", "tok-erin", "acme/web",
       "\u2713 slice acme/web is private; you are contributor of acme (can propose changesets; writer needed to "
       "submit)"},
      {"shared reader", "tok-carol", "acme/web",
       "! slice acme/web is private; it is shared with you as reader, so you can read it but not change it\n    Ask an "
       "admin of the slice for the writer role (tw slice share)."},
      {"shared contributor", "tok-carol", "acme/web",
       "\u2713 slice acme/web is private; it is shared with you as contributor (can propose changesets; writer needed "
       "to submit)",
       [&] { Share("user_carol", "contributor"); }},
      {"shared writer", "tok-carol", "acme/web", "\u2713 slice acme/web is private; it is shared with you as writer",
       [&] { Share("user_carol", "writer"); }},
      {"public, not a member", "tok-carol", "acme/pub",
       "\u2713 slice acme/pub is public; you can read it, but changesets from it need write access in acme"},
      {"public, not signed in", "", "acme/pub", "\u2713 slice acme/pub is public; sign in to change it"},
      {"missing", "tok-alice", "acme/nope",
       "\u2717 slice acme/nope does not exist\n    Check the name; tw slice list acme lists the account's slices you "
       "can see."},
      {"private, not signed in", "", "acme/web",
       "\u2717 slice acme/web is private and you are not signed in\n    Sign in with tw auth login (or tw auth "
       "register-agent for an agent) as a member of acme."},
      {"permission denied", "tok-alice", "acme/web",
       "\u2717 slice acme/web is private and user_alice is not a member of acme, and it is not shared with you\n    If "
       "acme is an agent you own, claim co-ownership at " + claims + " (signed in with the email the agent "
       "registered with); otherwise ask its owner to share it with you: tw slice share acme/web <your-username>.",
       [&] { server().faults().Add("SliceService/ResolveSlice", Fault{.code = grpc::StatusCode::PERMISSION_DENIED}); }},
      {"refused sign-in", "tok-alice", "acme/web",
       "\u2717 slice acme/web is private and the saved sign-in was not accepted\n    Sign in again with tw auth login.",
       [&] { server().faults().Add("SliceService/ResolveSlice", Fault{.code = grpc::StatusCode::UNAUTHENTICATED}); }},
      {"other failure", "tok-alice", "acme/web",
       "\u2717 slice acme/web: lookup broke\n    Try again; tw slice info acme/web runs the same lookup.",
       [&] {
         // The message is expected word for word in the output, after the slice name.
         server().faults().Add("SliceService/ResolveSlice",
                               Fault{.code = grpc::StatusCode::INTERNAL, .message = "lookup broke"});
       }},
      {"not a reference", "tok-alice", "Bad Name!",
       "\u2717 slice Bad Name!: not a slice reference\n    Pass account/slice, such as tarnwick/tarnwick."},
      {"bare name without sign-in", "", "web",
       "\u2717 slice web: not a slice reference\n    Pass account/slice, such as tarnwick/tarnwick."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.token.empty()) {
      // Without a config file there is no saved sign-in. Removing a file that is not there is no
      // error, so two such cases may follow each other.
      fs::remove(configPath());
    } else {
      SignIn(c.token);
    }
    if (c.setup) c.setup();
    RunResult r = Doctor({c.arg});
    // A fault left in place could hit the next case's lookup. Grants made by `setup` are not
    // undone here.
    server().faults().Clear();
    // A refusal or a bad reference fails the run; read-only access is a warning and exits with 0.
    EXPECT_EQ(HasPrefix(c.line, "\u2717") ? 1 : 0, r.exitCode) << r.Describe();
    // Starting the match at the workspace line also checks that the slice line comes directly
    // after it.
    EXPECT_NE(std::string::npos, r.out.find("- not in a workspace\n" + c.line + "\n")) << r.out;
  }
}

TEST_F(DoctorE2E, AnswersWithoutSubjectAccountsOrDefinition) {
  namespace api = tarnwick::core::v1;
  SignIn("tok-alice");
  // Reports success but leaves the response empty: no subject id and no accounts.
  server().Handle<api::GetAuthStatusRequest, api::GetAuthStatusResponse>(
      "AuthService/GetAuthStatus",
      [](testserver::CallCtx&, const api::GetAuthStatusRequest&, api::GetAuthStatusResponse*) {
        return grpc::Status::OK;
      });
  // Returns just the reference that was asked for, so visibility, membership and shares are all
  // unset.
  server().Handle<api::ResolveSliceRequest, api::Slice>(
      "SliceService/ResolveSlice", [](testserver::CallCtx&, const api::ResolveSliceRequest& req, api::Slice* out) {
        *out->mutable_ref() = req.ref();
        return grpc::Status::OK;
      });
  // No accounts to complete a bare name with.
  RunResult bare = Doctor({"web"});
  EXPECT_NE(std::string::npos, bare.out.find("\u2717 slice web: not a slice reference\n")) << bare.out;
  // No definition reads as private; no membership and nothing shared.
  RunResult named = Doctor({"acme/web"});
  // An answer with so little in it is still a successful lookup, so nothing fails.
  EXPECT_EQ(0, named.exitCode) << named.Describe();
  EXPECT_NE(std::string::npos,
            named.out.find("\u2713 slice acme/web is private; you can read it, but changesets from it need write "
                           "access in acme\n"))
      << named.out;
  // Without a subject id the refusal speaks to the reader.
  server().faults().Add("SliceService/ResolveSlice", Fault{.code = grpc::StatusCode::PERMISSION_DENIED});
  // The fault takes effect although a handler for the same method is set above. The empty sign-in
  // answer still applies, so there is no user id to put in the sentence.
  RunResult denied = Doctor({"acme/web"});
  EXPECT_NE(std::string::npos,
            denied.out.find("\u2717 slice acme/web is private and you are not a member of acme, and it is not shared "
                            "with you\n"))
      << denied.out;
}

TEST_F(DoctorE2E, ConfigProblems) {
  // Unparsable: fails, counts as not signed in, and a named slice is not
  // checked, for want of the sign-in: the server answered.
  WriteConfigText("{\"server_addr\": ");
  // acme/pub can be read without a sign-in, yet it is skipped here: with an unreadable config tw
  // cannot tell whether there is a sign-in.
  RunResult bad = Doctor({"acme/pub"});
  EXPECT_EQ(1, bad.exitCode);
  auto lines = Split(bad.out, "\n");
  // Stops the test before lines[7] would be read past the end. The order is version, config and
  // its hint, server, sign-in and its hint, workspace, slice.
  ASSERT_GE(lines.size(), 8u) << bad.out;
  EXPECT_TRUE(HasPrefix(lines[1], "\u2717 config " + configPath().string() + " cannot be read: ")) << lines[1];
  EXPECT_EQ("    Fix or delete the file, then sign in again with tw auth login.", lines[2]);
  EXPECT_EQ("! not signed in; public slices work without it", lines[4]);
  EXPECT_EQ("- slice acme/pub not checked: the saved config cannot be read", lines[7]);
  // The reason given for the skip has to be the config, not the server, which did answer.
  EXPECT_EQ(std::string::npos, bad.out.find("did not answer")) << bad.out;
  // The broken config counts once; the missing sign-in and the skipped slice that follow from it
  // add nothing.
  EXPECT_EQ("tw doctor found 1 problem\n", bad.err);

  // A folder where the file should be cannot be read either.
  fs::remove(configPath());
  fs::create_directories(configPath());
  EXPECT_NE(std::string::npos, Doctor({}).out.find("\u2717 config " + configPath().string() + " cannot be read: "));
  // The folder has to go before a config file can be written at the same path. It is empty, so a
  // plain remove is enough.
  fs::remove(configPath());

  // Signed in to one server while TW_SERVER_ADDR names another.
  WriteConfigText(Json{{"server_addr", Addr()}, {"token", "tok-alice"}}.dump());
  // The spaces around the address are deliberate: the expected text has it without them, so the
  // value is trimmed before use.
  RunResult other = Doctor({}, {.env = {{"TW_SERVER_ADDR", " 127.0.0.1:2 "}}});
  // A mismatch is only a warning, because the saved server is used and it answers.
  EXPECT_EQ(0, other.exitCode) << other.Describe();
  EXPECT_NE(std::string::npos,
            other.out.find("! config " + configPath().string() + ": signed in to " + Addr() +
                           ", but TW_SERVER_ADDR is 127.0.0.1:2\n    Commands use the server you signed in to. To use "
                           "127.0.0.1:2, sign in to it: tw auth login --server 127.0.0.1:2.\n"))
      << other.out;
  // The saved server is the one probed.
  EXPECT_NE(std::string::npos, other.out.find("\u2713 server " + Addr() + " answered in"));

}

// TW_TOKEN, the way agents sign in, is the sign-in every command uses: the
// doctor checks with it too, and says so.
TEST_F(DoctorE2E, TheSignInOfTWToken) {
  // `auth` is the expected sign-in text up to its newline. `slice` may be just the start of the
  // slice line, as in the second case.
  struct Case {
    std::string name;
    bool saved;  // alice's sign-in saved as well
    std::string token, arg, auth, slice;
    int exitCode;
  };
  const std::vector<Case> cases = {
      {"env only", false, "tok-bob", "acme/web",
       "\u2713 signed in as user_bob (accounts: bob, acme) with token from TW_TOKEN",
       "! slice acme/web is private; you are reader of acme, so you can read it but not change it", 0},
      {"env over the saved one", true, "tok-bob", "acme/web",
       "\u2713 signed in as user_bob (accounts: bob, acme) with token from TW_TOKEN",
       "! slice acme/web is private; you are reader of acme", 0},
      {"refused", false, "tok-unknown", "acme/web",
       "\u2717 " + Addr() + " did not accept the token in TW_TOKEN\n    It may have expired or been revoked, or be "
       "for another server. Set TW_TOKEN to a valid token, or unset it to use the saved sign-in (tw auth login).",
       "\u2717 slice acme/web is private and the sign-in in TW_TOKEN was not accepted\n    Set TW_TOKEN to a valid "
       "token, or unset it to use the saved sign-in (tw auth login).", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.saved) {
      SignIn("tok-alice");
    } else {
      // Leaves TW_TOKEN as the only possible source of a sign-in.
      fs::remove(configPath());
    }
    // The spaces around the token must be trimmed; the header checked at the end of the test holds
    // it without them.
    RunResult r = Doctor({c.arg}, {.env = {{"TW_TOKEN", " " + c.token + " "}}});
    EXPECT_EQ(c.exitCode, r.exitCode) << r.Describe();
    EXPECT_NE(std::string::npos, r.out.find(c.auth + "\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(c.slice)) << r.out;
  }
  // The journal is not cleared between cases, so its last entry belongs to the "refused" one. That
  // entry shows that the slice lookup is still sent with a token the sign-in check had refused.
  auto calls = server().journal().Entries("SliceService/ResolveSlice");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ("Bearer tok-unknown", calls.back().Metadata("authorization"));
}

TEST_F(DoctorE2E, ServerNotServing) {
  SignIn("tok-alice");
  server().SetServing("", false);
  RunResult r = Doctor({"acme/web"});
  // NOT_SERVING is still an answer, so it gives a warning and the run goes on.
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_NE(std::string::npos,
            Timeless(r.out).find("! server " + Addr() + " answered in T but is NOT_SERVING\n    Try again shortly.\n"))
      << r.out;
  // The connection is still used by the later checks.
  EXPECT_NE(std::string::npos, r.out.find("\u2713 slice acme/web is private; you are admin of acme\n"));

  // A health check that fails outright hands no connection on.
  server().journal().Clear();
  // The fault stays in force for each health check, so trying again would not get past it.
  server().faults().Add("/grpc.health.v1.Health/Check",
                        Fault{.code = grpc::StatusCode::INTERNAL, .message = "no health", .times = Fault::kAlways});
  RunResult broken = Doctor({"acme/web"});
  EXPECT_EQ(1, broken.exitCode);
  // The match runs over several lines to show that sign-in and slice are skipped for the same
  // reason, while the workspace check, which needs no server, keeps its usual line.
  EXPECT_NE(std::string::npos,
            broken.out.find("\u2717 server " + Addr() +
                            " did not answer: no health\n    Check your network and the address. TW_TLS=1 forces TLS "
                            "for addresses not on port 443.\n- sign-in not checked: the server did not answer\n- not "
                            "in a workspace\n- slice acme/web not checked: the server did not answer\n"))
      << broken.out;
  // The journal was cleared after the first run, so this covers the second alone: a skipped check
  // makes no call.
  EXPECT_EQ(0u, server().journal().Count("AuthService/GetAuthStatus"));
}

TEST_F(DoctorE2E, VersionAgainstTheReleaseSite) {
  SignIn("tok-alice");
  // Publishes `latest` on the release site, runs the build that reports itself as v1.5.0 and
  // returns its version check. The ordinary test binary cannot serve here, since it calls itself a
  // dev build.
  auto versioned = [&](const std::string& latest) {
    site_->SetLatest(latest);
    Command cmd = TwCommand({"doctor", "--json"});
    // Only the program is swapped; the rest of the command stays as TwCommand made it.
    cmd.program = BuildDir() / "tests" / "tw-versioned";
    auto r = RunCommand(cmd);
    EXPECT_TRUE(r.ok());
    return ParseOut(r->out)["checks"][0];
  };
  // Whole objects are compared, so the hint has to be there with the warning and absent from the
  // "ok" results below.
  EXPECT_EQ((Json{{"name", "version"}, {"status", "warn"}, {"summary", "tw v1.5.0; v1.6.0 is available"},
                  {"hint", "Run tw upgrade."}}),
            versioned("v1.6.0"));
  EXPECT_EQ((Json{{"name", "version"}, {"status", "ok"}, {"summary", "tw v1.5.0 is the latest release"}}),
            versioned("v1.5.0"));
  // A release older than the running version is not offered: v1.4.9 gives the same text as v1.5.0
  // itself.
  EXPECT_EQ("tw v1.5.0 is the latest release", versioned("v1.4.9")["summary"]);
  // A newer pre-release is nothing to act on: tw upgrade installs it only
  // by name.
  EXPECT_EQ((Json{{"name", "version"}, {"status", "ok"},
                  {"summary", "tw v1.5.0; the latest release v1.6.0-rc.1 is a pre-release"}}),
            versioned("v1.6.0-rc.1"));
}

// Each workspace metadata file the commands read is checked: a damaged one
// fails the workspace check with the message and the one hint the commands
// give (status fails on it, or for conflicts.json warns), and the rest of
// the run goes on.
TEST_F(DoctorE2E, EachDamagedMetadataFile) {
  SignIn("tok-alice");
  std::string head = testserver::Content(server()).Commit({{"/acme/web/a.txt", testserver::FileChange{"a"}}});
  // With `remove` set, the file is deleted and `content` is not used.
  struct Case {
    std::string file, content;
    bool remove = false;
  };
  // base_snapshot.json appears three times, because text that is not JSON, JSON without the needed
  // members and a missing file all have to fail.
  const Case cases[] = {
      {"slice.json", "{\"account\": \"ac"},
      {"state.json", "\xff\xfe\x1b]0;pwn\x07"},
      {"base_snapshot.json", "{not json"},
      {"base_snapshot.json", "{}"},
      {"base_snapshot.json", "", true},
      {"conflicts.json", "[1, 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + (c.remove ? " removed" : ": " + c.content));
    fs::path ws = Workspace(head, head);
    // Replaces the binding that Workspace wrote with one that also has included_paths. This must
    // come before the damage below, or it would repair the slice.json case.
    WriteFile(ws / ".tw/slice.json", Json{{"account", "acme"}, {"slice", "web"}, {"base_commit_id", head},
                                          {"included_paths", {"/acme/web"}}}
                                         .dump());
    if (c.remove) {
      fs::remove(ws / ".tw" / c.file);
    } else {
      WriteFile(ws / ".tw" / c.file, c.content);
    }
    // Runs tw status first and takes its message and hint as the expected text, so the test holds
    // the two commands to the same wording without spelling it out.
    RunResult status = Tw({"status"}, {.cwd = ws});
    std::string said = status.err;
    // Drops the nine characters of "warning: ", which status puts in front when it only warns.
    if (HasPrefix(said, "warning: ")) said = said.substr(9);
    auto at = said.find("\nhint: ");
    ASSERT_NE(std::string::npos, at) << status.Describe();
    std::string message = said.substr(0, at);
    // The marker "\nhint: " is 7 characters long. For "M\nhint: H\n", `at` is 1, the hint starts
    // at 8 and its newline is at 9, so the length is 9 - 1 - 7 = 1, which gives "H".
    std::string hint = said.substr(at + 7, said.find('\n', at + 7) - at - 7);
    // Makes sure that status complained about the damaged file, and not about something else that
    // doctor might happen to repeat.
    EXPECT_NE(std::string::npos, message.find(c.file)) << message;

    RunResult r = Doctor({}, {.cwd = ws});
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    EXPECT_NE(std::string::npos,
              r.out.find("\n\u2717 workspace " + ws.string() + " cannot be read: " + message + "\n    " + hint + "\n"))
        << r.out << "\nstatus said:\n" << status.err;
    // Looks for a backslash followed by "nhint": the hint must be on its own line, not left inside
    // the message with its newline escaped.
    EXPECT_EQ(std::string::npos, r.out.find("\\nhint")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("no problems found")) << r.out;
    EXPECT_EQ("tw doctor found 1 problem\n", r.err);
    // The binding was readable: the slice is still checked.
    EXPECT_EQ(c.file != "slice.json", r.out.find("\u2713 slice acme/web is private") != std::string::npos) << r.out;
    fs::remove_all(ws);
  }
}

// An address no command can dial fails the config check, naming where it
// came from, and the server is not probed: 127.0.0.1:(PORT+65536) would
// reach the test server's port when cut to 16 bits.
TEST_F(DoctorE2E, AnAddressThatCannotBeDialed) {
  const std::string port = Addr().substr(Addr().rfind(':') + 1);
  // For a server on port 50051 this gives 115587, and 115587 - 65536 is 50051 again. The largest
  // possible sum, 131071, fits an int.
  const std::string wrapped = "127.0.0.1:" + std::to_string(std::stoi(port) + 65536);
  const std::string outside = "port " + std::to_string(std::stoi(port) + 65536) + " is outside 1 to 65535";
  // `env` applies to the one run. `saved` is written to the config file as the server address, and
  // when it is empty no config file exists.
  struct Case {
    std::string name;
    EnvMap env;
    std::string saved, line;
  };
  const std::vector<Case> cases = {
      {"variable", {{"TW_SERVER_ADDR", wrapped}}, "",
       "\u2717 server address \"" + wrapped + "\" from TW_SERVER_ADDR is not valid: " + outside +
           "\n    Set TW_SERVER_ADDR to host:port with a port from 1 to 65535, such as grpc.tarnwick.com:443, or unset "
           "it.\n"},
      {"saved", {}, wrapped,
       "\u2717 server address \"" + wrapped + "\" from the saved sign-in (" + configPath().string() +
           ") is not valid: " + outside + "\n    Sign in again with tw auth login --server <host:port>, which replaces "
           "it.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A saved address is used in preference to TW_SERVER_ADDR, so the "variable" case needs the
    // file gone.
    fs::remove(configPath());
    if (!c.saved.empty()) WriteConfigText(Json{{"server_addr", c.saved}, {"token", "tok-alice"}}.dump());
    RunResult r = Doctor({}, {.env = c.env});
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    EXPECT_NE(std::string::npos, r.out.find(c.line)) << r.out;
    // The server check is skipped with the same reason instead of failing as well, which keeps the
    // count at one problem.
    EXPECT_NE(std::string::npos, r.out.find("- server " + wrapped + " not checked: " + outside + "\n")) << r.out;
    EXPECT_EQ("tw doctor found 1 problem\n", r.err);
  }
  // Covers both cases. A port cut to 16 bits would have led to this server and left an entry here.
  EXPECT_EQ(0u, server().journal().Entries().size());
}

TEST_F(DoctorE2E, MachineOutputQuietAndBadInput) {
  SignIn("tok-alice");
  RunResult j = Doctor({"acme/nope", "--json"});
  EXPECT_EQ(1, j.exitCode);
  Json doc = ParseOut(j.out);
  EXPECT_EQ(false, doc["ok"]);
  // Five checks are made in each run, and naming a slice adds the sixth.
  ASSERT_EQ(6u, doc["checks"].size());
  EXPECT_EQ((Json{{"name", "workspace"}, {"status", "skip"}, {"summary", "not in a workspace"}}), doc["checks"][4]);
  EXPECT_EQ("slice", doc["checks"][5]["name"]);
  // With --json the report goes to standard output and the error document to standard error, so a
  // failed run gives two separate JSON documents.
  EXPECT_EQ((Json{{"code", "doctor_found_problems"}, {"message", "tw doctor found 1 problem"}, {"retriable", false}}),
            ErrorDoc(j));
  // The filter runs on the report even though the run fails, and it pins the order that the other
  // tests rely on when they index `checks`.
  EXPECT_EQ((Json{"version", "config", "server", "auth", "workspace", "slice"}),
            ParseOut(Doctor({"acme/nope", "--jq", "[.checks[].name]"}).out));

  // --quiet removes the report but keeps the exit code, so a script can still tell that something
  // is wrong.
  RunResult q = Doctor({"acme/nope", "--quiet"});
  EXPECT_EQ(1, q.exitCode);
  EXPECT_EQ("", q.out);
  RunResult okQuiet = Doctor({"--quiet"});
  EXPECT_EQ(0, okQuiet.exitCode);
  EXPECT_EQ("", okQuiet.out);
  EXPECT_EQ("", okQuiet.err);

  // Too many arguments are refused before any check runs, so no part of a report appears.
  RunResult two = Doctor({"a/b", "c/d"});
  EXPECT_EQ(1, two.exitCode);
  EXPECT_EQ("expected at most 1 argument(s), got 2\nhint: Usage: tw doctor [account/slice]\n", two.err);
  EXPECT_EQ("", two.out);
  RunResult flag = Doctor({"--fix"});
  EXPECT_EQ(1, flag.exitCode);
  // --json is honoured even though the flag before it is unknown, so the error still comes as a
  // document with a code.
  EXPECT_EQ("invalid_flag", ErrorDoc(Doctor({"--fix", "--json"}))["code"]);
}

}  // namespace
}  // namespace tw::e2e
