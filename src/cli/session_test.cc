// Tests of sessions against the in-process test server: opening without a
// dial, default accounts, slice references, changeset targets, and the
// completion hooks over the same connection code.
#include "cli/session.h"

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "cli/completion_hooks.h"
#include "cli/frame_testing.h"
#include "proto/core/v1/slice.pb.h"
#include "server/test_server.h"

namespace tw::cli {
namespace {

using testing::RunnerWithHome;
using testing::ScopedTempDir;
using testing::WriteTextFile;
namespace v1 = tarnwick::core::v1;

// Each test signs a user in by writing config.json into a temporary home, binds a workspace by
// writing .tw files, and then opens a session through the runner. Two records show what traffic a
// result took: the dial counter behind the runner's Dial hook, and the server's journal of calls.
// Sign-in and workspace files are read again for each new session, so a test may rewrite them
// between steps, but they have to be in place before the session opens. Expected failures are
// compared by exact code, message and hint.
void expectCode(const Err& err, const std::string& code, const std::string& message, const std::string& hint) {
  auto e = AsError(err);
  // A fatal assertion leaves only this helper, which protects the dereferences below; the calling
  // test carries on with its next line.
  ASSERT_TRUE(e) << err.Text();
  EXPECT_EQ(code, e->Code);
  EXPECT_EQ(message, e->Message);
  EXPECT_EQ(hint, e->Hint);
}

// The framework builds a new fixture for each test, so the model, the home folder and the dial
// count start fresh. A test begins signed out and outside a workspace until it calls signIn or
// workspace.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& m = server_.model();
    m.AddUser({.username = "alice", .token = "tok-alice"});
    m.PutAccount({.name = "acme", .kind = "organization"});
    // Alice was added without an explicit id, so the membership has to name her as user_alice.
    // This is what lets acme be confirmed as her active account.
    m.SetMembership("acme", "user_alice", "writer");
    m.PutSlice({.account = "acme", .name = "web"});
    // The archived slice gives the completion test something that must not be listed.
    m.PutSlice({.account = "acme", .name = "old", .archived = true});
    // A subject that still has to choose a username: no personal account.
    m.AddUser({.username = "", .id = "user_new", .token = "tok-new"});
    // Start returns an error value that tests false on success. The assertion stops the test
    // before it uses a server that is not running.
    ASSERT_FALSE(server_.Start());
    r_.Dial = [this](const Context& ctx, const std::string& addr) -> Result<rpc::Conn> {
      // Counted before the connection is attempted, so a failed dial counts too.
      dials_++;
      // The real dial goes through a copy of the runner with the hook cleared; with the hook still
      // set, dialServer would come straight back here. The copy is made at call time, so it
      // carries the current Dir.
      Runner plain = r_;
      plain.Dial = nullptr;
      return plain.dialServer(ctx, addr);
    };
  }

  // Replaces the whole sign-in file, so a second call switches user for the next session. The
  // values are pasted into the JSON unescaped and must not hold quotes or backslashes.
  void signIn(const std::string& token, const std::string& active = "") {
    std::string doc = R"({"server_addr":")" + server_.address() + R"(","token":")" + token +
                      R"(","subject_id":"u","active_account":")" + active + R"("})";
    WriteTextFile(home_ / ".tarnwick/config.json", doc);
  }
  // A workspace folder bound to account:slice, with the given state.json
  // (none when empty); the runner works inside its sub folder.
  void workspace(const std::string& account, const std::string& slice, const std::string& state = "") {
    std::string root = home_ / "ws";
    WriteTextFile(root + "/.tw/slice.json",
                  R"({"account":")" + account + R"(","slice":")" + slice + R"(","slice_id":"s1","base_commit_id":"c1"})");
    // With no state given, nothing is written and a state.json from an earlier call in the same
    // test stays in place.
    if (!state.empty()) WriteTextFile(root + "/.tw/state.json", state);
    std::filesystem::create_directories(root + "/sub");
    // Working one level below the root means the workspace is found only by searching upwards for
    // .tw.
    r_.Dir = root + "/sub";
  }
  // Counts since the journal was last cleared, not per session.
  size_t authCalls() { return server_.journal().Count("AuthService/GetAuthStatus"); }

  // Runs fn inside a session and fails the test when the session fails.
  void inSession(const std::function<void(Session&)>& fn) {
    // The callback returns void because the fatal assertions need a void function. One that fails
    // inside it leaves only the callback; the session itself still ends without an error and is
    // closed as usual.
    Err err = withSession(r_, Context::Background(), [&](Session& s) {
      fn(s);
      return Err();
    });
    ASSERT_FALSE(err) << err.Text();
  }

  testserver::TestServer server_;
  ScopedTempDir home_;
  // Initialised from home_, which therefore has to stay declared above it.
  Runner r_ = RunnerWithHome(home_.path());
  int dials_ = 0;
};

// Two states stop a session before any connection: no configuration file at all, and a file that
// has a token but a blank server address. They give different codes, and in the first case the
// callback is shown not to have run.
TEST_F(SessionTest, NoSignInNeverDials) {
  bool ran = false;
  Err err = withSession(r_, Context::Background(), [&](Session&) {
    ran = true;
    return Err();
  });
  expectCode(err, "not_logged_in", "not logged in", "Run tw auth login.");
  EXPECT_FALSE(ran);
  EXPECT_EQ(0, dials_);
  WriteTextFile(home_ / ".tarnwick/config.json", R"({"server_addr":"","token":"t"})");
  expectCode(withSession(r_, Context::Background(), [](Session&) { return Err(); }), "invalid_user_config",
             "invalid user config", "Run tw auth login again.");
  EXPECT_EQ(0, dials_);
}

TEST_F(SessionTest, CallsCarryTheToken) {
  signIn("tok-alice");
  inSession([&](Session& s) {
    auto account = s.DefaultAccount();
    ASSERT_TRUE(account) << account.error().Text();
    EXPECT_EQ("alice", *account);
  });
  // The whole session shares one connection.
  EXPECT_EQ(1, dials_);
  auto call = server_.journal().Last("AuthService/GetAuthStatus");
  ASSERT_TRUE(call);
  EXPECT_EQ("Bearer tok-alice", call->Authorization());
}

TEST_F(SessionTest, DefaultAccount) {
  struct Case {
    const char* name;
    std::string token, active;
    // The expected account keeps the case of the configured value: "  ACME " is trimmed and
    // matched to acme, yet comes back as "ACME".
    std::string want;  // empty: account_required
    // Expected GetAuthStatus calls. One is enough when no active account is set or the server
    // confirms it; a stale one costs a second call for the personal account. In the last row acme
    // exists, but the new user is not a member, so it is stale as well.
    size_t calls;
  };
  const Case cases[] = {
      {"no active account: the personal one", "tok-alice", "", "alice", 1},
      {"active account confirmed, case and blanks ignored", "tok-alice", "  ACME ", "ACME", 1},
      {"stale active account ignored", "tok-alice", "gone", "alice", 2},
      {"no personal account", "tok-new", "", "", 1},
      {"stale active account and no personal account", "tok-new", "acme", "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    signIn(c.token, c.active);
    // Without this the count would add up over the cases, and the second row would already see 2
    // instead of 1.
    server_.journal().Clear();
    inSession([&](Session& s) {
      auto got = s.DefaultAccount();
      if (c.want.empty()) {
        ASSERT_FALSE(got);
        expectCode(got.error(), "account_required", "account is required", "Run tw slice list <account>.");
      } else {
        ASSERT_TRUE(got) << got.error().Text();
        EXPECT_EQ(c.want, *got);
      }
    });
    EXPECT_EQ(c.calls, authCalls());
  }
}

// A given account is only normalised: "  ACME_Team " loses its blanks, is lower-cased and has its
// underscore turned into a hyphen, giving "acme-team". The server is not asked whether it exists.
TEST_F(SessionTest, ResolveAccountNormalisesWithoutACall) {
  signIn("tok-alice");
  inSession([&](Session& s) {
    auto got = s.ResolveAccount("  ACME_Team ");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ("acme-team", *got);
    // Has to come before the blank input below, which falls back to the default account and does
    // make a call.
    EXPECT_EQ(0u, authCalls());
    auto bad = s.ResolveAccount("-x");
    ASSERT_FALSE(bad);
    EXPECT_EQ("invalid_slug", AsError(bad.error())->Code);
    auto def = s.ResolveAccount(" ");
    ASSERT_TRUE(def);
    EXPECT_EQ("alice", *def);
  });
}

TEST_F(SessionTest, DefaultAccountAfterClose) {
  signIn("tok-alice");
  inSession([&](Session& s) {
    EXPECT_FALSE(s.Close());
    // The second close reports no error, and withSession closes once more after the callback
    // returns.
    EXPECT_FALSE(s.Close());
    auto got = s.DefaultAccount();
    ASSERT_FALSE(got);
    // On a closed session the default account fails with the ordinary account_required code, and
    // the journal shows that no request was sent.
    EXPECT_EQ("account_required", AsError(got.error())->Code);
  });
  EXPECT_EQ(0u, authCalls());
}

TEST_F(SessionTest, SliceReferences) {
  signIn("tok-alice", "acme");
  inSession([&](Session& s) {
    auto ref = s.ResolveSliceRef(" Acme:Web ", false);
    ASSERT_TRUE(ref) << ref.error().Text();
    EXPECT_EQ("acme", ref->account());
    EXPECT_EQ("web", ref->slice());
    // Although acme is the active account, naming the account in the reference makes confirming it
    // unnecessary, so no call is made.
    EXPECT_EQ(0u, authCalls());
    ref = s.ResolveSliceRef("acme/old_one", false);
    ASSERT_TRUE(ref);
    // A slash separates as well as a colon, and the slice half is normalised like an account:
    // old_one becomes old-one.
    EXPECT_EQ("old-one", ref->slice());
    // A bare slug takes the default account.
    ref = s.ResolveSliceRef("Web", false);
    ASSERT_TRUE(ref) << ref.error().Text();
    EXPECT_EQ("acme", ref->account());
    EXPECT_EQ("web", ref->slice());
    // A separator with nothing after it makes the reference itself malformed, which has its own
    // code, unlike the blank input below.
    auto bad = s.ResolveSliceRef("acme:", false);
    ASSERT_FALSE(bad);
    EXPECT_EQ("invalid_slice_ref", AsError(bad.error())->Code);
    // Blank input without fallback: a slice is required.
    bad = s.ResolveSliceRef("  ", false);
    ASSERT_FALSE(bad);
    // The blank text reaches the slug check, so the code is invalid_slug and not the
    // slice_required that the workspace fallback reports.
    expectCode(bad.error(), "invalid_slug", "slice is required", "Use lower-case letters, numbers, '-' or '_'.");
  });
  signIn("tok-new");
  inSession([&](Session& s) {
    // This user has no personal account to complete a bare slug with, so the error names the slug
    // and suggests the full form.
    auto bare = s.ResolveSliceRef("web", false);
    ASSERT_FALSE(bare);
    expectCode(bare.error(), "account_required", "account is required for bare slice ref web",
               "Use account:slice or run tw auth status to check the signed-in account.");
  });
}

TEST_F(SessionTest, ResolveSliceAsksTheServer) {
  signIn("tok-alice");
  inSession([&](Session& s) {
    v1::Slice slice;
    SliceRef ref;
    ASSERT_FALSE(s.ResolveSlice("acme:web", &slice, &ref));
    EXPECT_EQ("web", ref.slice());
    EXPECT_FALSE(slice.id().empty());
    // The reference is well formed, so it is the server that refuses it. Its gRPC status stays
    // readable through StatusOf, which lets callers tell a missing slice from bad input.
    Err missing = s.ResolveSlice("acme:nope", &slice, &ref);
    ASSERT_TRUE(missing);
    ASSERT_TRUE(StatusOf(missing));
    EXPECT_EQ(StatusCode::NotFound, StatusOf(missing)->code);
  });
}

TEST_F(SessionTest, SliceSessionFallsBackToTheWorkspaceFirst) {
  // Outside a workspace: refused before the configuration is read or a dial.
  SliceResolveOptions opts{.FallbackToWorkspace = true};
  auto noop = [](Session&, const SliceRef&) { return Err(); };
  // No sign-in exists yet. Getting slice_required instead of not_logged_in shows that the slice is
  // settled before the configuration is read.
  expectCode(withSliceSessionOpts(r_, Context::Background(), "", noop, opts), "slice_required",
             "--slice is required outside a workspace", "Pass --slice account/slice.");
  SliceResolveOptions custom{.FallbackToWorkspace = true,
                             .MissingCode = "target_required",
                             .MissingMessage = "name a target",
                             .MissingHint = "Pass one."};
  expectCode(withSliceSessionOpts(r_, Context::Background(), " ", noop, custom), "target_required", "name a target",
             "Pass one.");
  EXPECT_EQ(0, dials_);

  // A binding with a blank slice is no reference either.
  workspace("acme", "  ");
  expectCode(withSliceSessionOpts(r_, Context::Background(), "", noop, opts), "slice_required",
             "--slice is required outside a workspace", "Pass --slice account/slice.");
  EXPECT_EQ(0, dials_);

  workspace("acme", "web");
  signIn("tok-alice");
  SliceRef got;
  Err err = withSliceSessionOpts(
      r_, Context::Background(), "",
      [&](Session&, const SliceRef& ref) {
        got = ref;
        return Err();
      },
      opts);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ("acme", got.account());
  EXPECT_EQ("web", got.slice());
  // A given slice wins over the workspace.
  err = withSliceSessionOpts(
      r_, Context::Background(), "acme:other",
      [&](Session&, const SliceRef& ref) {
        got = ref;
        return Err();
      },
      opts);
  ASSERT_FALSE(err) << err.Text();
  // The model has no slice called other, so success here also shows that the reference is passed
  // on without asking the server for the record.
  EXPECT_EQ("other", got.slice());
}

TEST_F(SessionTest, OptionalSliceReference) {
  signIn("tok-alice");
  inSession([&](Session& s) {
    auto none = s.ResolveOptionalSliceRef("  ");
    ASSERT_TRUE(none) << none.error().Text();
    // Two layers are checked: the result holds no error, and the optional inside it is empty.
    EXPECT_FALSE(none->has_value());
  });
  workspace("acme", "web");
  // A session keeps its own copy of the runner, so a new one is needed to see the changed working
  // folder.
  inSession([&](Session& s) {
    auto ws = s.ResolveOptionalSliceRef("");
    ASSERT_TRUE(ws);
    ASSERT_TRUE(ws->has_value());
    EXPECT_EQ("web", (*ws)->slice());
    auto given = s.ResolveOptionalSliceRef("acme:x");
    ASSERT_TRUE(given);
    EXPECT_EQ("x", (*given)->slice());
  });
}

TEST_F(SessionTest, ChangesetTargets) {
  signIn("tok-alice");
  // A selector outside a workspace.
  auto t = resolveChangesetTargetWithConfig(r_, nullptr, "  cs_abcd1234 ");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ("cs_abcd1234", t->ChangesetID);
  EXPECT_FALSE(t->HasWorkspace);
  EXPECT_FALSE(t->UsingWorkspaceCurrent);
  // With a null configuration the sign-in is read from the home folder.
  EXPECT_EQ("tok-alice", t->Config.Token);
  // No selector outside a workspace: the workspace error.
  auto outside = resolveChangesetTargetWithConfig(r_, nullptr, "");
  ASSERT_FALSE(outside);
  EXPECT_EQ("not_in_workspace", AsError(outside.error())->Code);

  workspace("acme", "web", R"({"current_changeset_id":"cs_abcd1234ef","current_patchset_id":"ps_1"})");
  t = resolveChangesetTargetWithConfig(r_, nullptr, "abcd12");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_TRUE(t->HasWorkspace);
  // "abcd12" matches the current cs_abcd1234ef as a prefix even without its "cs_". The target is
  // marked as the current one, but its id stays as typed and is not expanded.
  EXPECT_TRUE(t->UsingWorkspaceCurrent);
  EXPECT_EQ("abcd12", t->ChangesetID);
  EXPECT_EQ("web", t->Workspace.Slice);
  t = resolveChangesetTargetWithConfig(r_, nullptr, "cs_ffff0000");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->HasWorkspace);
  EXPECT_FALSE(t->UsingWorkspaceCurrent);
  t = resolveChangesetTargetWithConfig(r_, nullptr, "");
  ASSERT_TRUE(t);
  EXPECT_EQ("cs_abcd1234ef", t->ChangesetID);
  EXPECT_TRUE(t->UsingWorkspaceCurrent);
  EXPECT_EQ("ps_1", t->State.CurrentPatchsetID);

  // A state file with a blank id counts as having no current changeset.
  workspace("acme", "web", R"({"current_changeset_id":""})");
  expectCode(resolveChangesetTargetWithConfig(r_, nullptr, "").error(), "no_current_changeset",
             "no current changeset in workspace", "Run tw cs create first or pass a changeset id.");
  // Inside a session, the session's configuration is used.
  inSession([&](Session& s) {
    auto target = s.ResolveChangesetTarget("cs_1234");
    ASSERT_TRUE(target) << target.error().Text();
    EXPECT_EQ(server_.address(), target->Config.ServerAddr);
  });
}

TEST_F(SessionTest, ChangesetSessionSettlesTheTargetBeforeDialing) {
  // No state.json is written, so there is no current changeset. The sign-in is valid, which leaves
  // the missing changeset as the only reason to stop.
  workspace("acme", "web");
  signIn("tok-alice");
  bool ran = false;
  Err err = withChangesetSession(r_, Context::Background(), "", [&](Session&, const ChangesetTarget&) {
    ran = true;
    return Err();
  });
  ASSERT_TRUE(err);
  EXPECT_EQ("no_current_changeset", AsError(err)->Code);
  EXPECT_FALSE(ran);
  EXPECT_EQ(0, dials_);
}

TEST_F(SessionTest, CompletionHooksListSlices) {
  signIn("tok-alice");
  auto hooks = serverCompletionHooks(r_);
  auto src = hooks.OpenSliceSource(Context::Background());
  ASSERT_TRUE(src) << src.error().Text();
  // The order matters: the personal account comes before the organization.
  EXPECT_EQ((std::vector<std::string>{"alice", "acme"}), src->Accounts);
  auto slices = src->ListSlices(Context::Background(), "acme");
  ASSERT_TRUE(slices) << slices.error().Text();
  // The archived slice of acme is left out, and entries use the slash form of a reference.
  EXPECT_EQ((std::vector<std::string>{"acme/web"}), *slices);
  for (const auto& call : server_.journal().Entries("SliceService/ListSlices")) {
    EXPECT_EQ("Bearer tok-alice", call.Authorization());
  }
}

TEST_F(SessionTest, CompletionHooksReadTheActiveTree) {
  signIn("tok-alice");
  // No active tree: nothing is dialed.
  workspace("acme", "web", R"({"current_changeset_id":"cs_1"})");
  // Made after the runner's folder was set. Later workspace calls rewrite files under the same
  // path, so these hooks see each new state without being made again.
  auto hooks = serverCompletionHooks(r_);
  auto none = hooks.ActiveTreeEntries(Context::Background());
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(0, dials_);

  // The second entry has no changeset record, only an id, to check that its title comes back empty
  // and the entry is still listed.
  auto put = server_.Control("changeset.put_stack", Json::parse(R"({
      "id": "stk_1", "authoringSlice": {"account": "acme", "slice": "web"},
      "entries": [
        {"changesetId": "cs_aaaa1111", "changeset": {"title": "First change"}},
        {"changesetId": "cs_bbbb2222"}]})"));
  ASSERT_TRUE(put) << put.error().Text();
  workspace("acme", "web", R"({"current_changeset_id":"cs_aaaa1111","active_stack_id":"stk_1"})");
  auto entries = hooks.ActiveTreeEntries(Context::Background());
  ASSERT_TRUE(entries) << entries.error().Text();
  ASSERT_EQ(2u, entries->size());
  EXPECT_EQ("cs_aaaa1111", (*entries)[0].ChangesetID);
  EXPECT_EQ("First change", (*entries)[0].Title);
  EXPECT_EQ("cs_bbbb2222", (*entries)[1].ChangesetID);
  EXPECT_EQ("", (*entries)[1].Title);
  auto call = server_.journal().Last("ChangesetStackService/GetStack");
  ASSERT_TRUE(call);
  EXPECT_EQ("Bearer tok-alice", call->Authorization());

  // A tree the server does not know is an error the completer swallows.
  workspace("acme", "web", R"({"active_stack_id":"stk_gone"})");
  auto gone = hooks.ActiveTreeEntries(Context::Background());
  ASSERT_FALSE(gone);
  EXPECT_EQ(StatusCode::NotFound, StatusCodeOf(gone.error()));
}

}  // namespace
}  // namespace tw::cli
