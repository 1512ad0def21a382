// Tests of exit codes, error bodies, domain overrides and the translation of
// server statuses into coded errors.
#include "cli/errors.h"

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "cli/frame_testing.h"
#include "cli/output.h"
#include "cli/user_config.h"
#include "rpc/retry.h"

namespace tw::cli {
namespace {

using testing::RunnerWithHome;
using testing::ScopedEnv;
using testing::ScopedTempDir;
using testing::WriteTextFile;

// An error of another package that reports a code through UserCodedError.
struct mountError : ErrorNode, UserCodedError {
  // Both texts below read from this one field, so a test picks the code while the message and the
  // hint stay fixed.
  std::string code;
  std::string Text() const override { return "mount daemon: " + code; }
  // The message differs from Text() on purpose of the checks: "mount failed" in a result shows
  // that the fields were used, "mount daemon: ..." that the text was.
  Fields UserError() const override { return {code, "mount failed", "Run tw mount again."}; }
};

// The message is built from the code, so coded("unauthenticated") reads "unauthenticated
// happened", which the expected bodies below spell out. No hint or remediation is set here, so one
// that turns up in a result was filled in by the code under test.
Err coded(const std::string& code, Err cause = {}) {
  Error e(code, code + " happened");
  // The cause has to be in place before the Error moves into the Err. The precedence cases of
  // ExitCodes depend on what lies beneath the code.
  e.Cause = std::move(cause);
  return Err(std::move(e));
}

// An empty msg is a case of its own: it brings out the default message of the status table, while
// any other text takes its place.
Err status(StatusCode c, const std::string& msg) { return Err(StatusError(c, msg)); }

// The Err holds a mountError, which is no Error, so its code can be reached only through the
// UserCodedError interface.
Err mount(const std::string& code) {
  mountError m;
  m.code = code;
  return Err(std::move(m));
}

// The retry layer's answer after giving up on Unavailable.
Err unavailableAfterRetries(bool safe) {
  // The 4 comes back in the expected message as "4 times in a row" and the inner status text as
  // "(connection reset)". With safe true the tests expect a retriable server_unavailable, with
  // false a connection_dropped that is not retriable.
  return Err(rpc::rpcUnavailableError("SliceService/ListSlices", 4, safe,
                                      status(StatusCode::Unavailable, "connection reset")));
}

// GoogleTest builds a new fixture for each test, so these settings are in place before a test body
// runs, and a test may put its own value over them.
class ErrorsTest : public ::testing::Test {
 protected:
  // The claims page comes from the web base setting.
  ScopedEnv web_{"TW_WEB_URL", "http://127.0.0.1:8082"};
  // Given no value, so that the shell that runs the tests cannot bear on the expected claims page
  // through this variable.
  ScopedEnv tarnwickWeb_{"TARNWICK_WEB_URL", std::nullopt};
  // Written out instead of asked from the code under test, so a wrong join of base and path shows
  // up. It must change together with the value of web_.
  const std::string claims_ = "http://127.0.0.1:8082/claims";
};

// Cancellation gives 2 wherever it sits in the chain, even under a code with its own exit status:
// sync_conflicts over a wrapped Canceled() is 2, not 3. A deadline does not count as cancellation
// and gives 1.
TEST_F(ErrorsTest, ExitCodes) {
  struct Case {
    const char* name;
    Err err;
    int want;
  };
  // An Unauthenticated status also counts from below a coded error: invalid_args alone gives 1,
  // but over that status it gives 4. Text is not consulted, so a plain "not logged in" stays at 1,
  // although classifyErrorBody reads a code out of the same words.
  const Case cases[] = {
      {"success", Err(), 0},
      {"cancelled", Canceled(), 2},
      {"wrapped cancellation", Wrap(Canceled(), "syncing"), 2},
      {"cancelled beats another code", coded("sync_conflicts", Wrap(Canceled(), "waiting")), 2},
      {"cancelled beats not_logged_in", coded("not_logged_in", Canceled()), 2},
      {"deadline is no cancellation", Wrap(DeadlineExceeded(), "waiting"), 1},
      {"not_logged_in", coded("not_logged_in"), 4},
      {"unauthenticated", coded("unauthenticated"), 4},
      {"invalid_user_config", coded("invalid_user_config"), 4},
      {"sync_conflicts", coded("sync_conflicts"), 3},
      {"wrapped sync_conflicts", Wrap(coded("sync_conflicts"), "sync"), 3},
      {"invalid_args", coded("invalid_args"), 1},
      {"bare Unauthenticated status", status(StatusCode::Unauthenticated, "bad token"), 4},
      {"wrapped Unauthenticated status", Wrap(status(StatusCode::Unauthenticated, ""), "listing"), 4},
      {"coded error over an Unauthenticated status", coded("invalid_args", status(StatusCode::Unauthenticated, "")),
       4},
      {"NotFound status", status(StatusCode::NotFound, "gone"), 1},
      {"plain not logged in text", MakeError("not logged in"), 1},
      {"UserCodedError sync_conflicts", mount("sync_conflicts"), 3},
      {"UserCodedError not_logged_in", Wrap(mount("not_logged_in"), "mount"), 4},
      {"UserCodedError other", mount("mount_failed"), 1},
  };
  for (const Case& c : cases) {
    // All rows fail at the same expectation, so the trace is what tells which row it was. EXPECT,
    // unlike ASSERT, lets the remaining rows run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, ExitCodeForError(c.err));
  }
}

// Empty strings are left out of the JSON, but retriable is written even when false, so a reader of
// the command form can count on it.
TEST_F(ErrorsTest, ErrorBodyJSONLeavesOutEmptyMembers) {
  // The values go by position in the order ErrorBody declares its members. Five of them are
  // strings, so swapping two in the struct would still compile and quietly shift the values in
  // this file.
  ErrorBody b{"invalid_args", "bad", "", "", "", false};
  // The comparison is with the exact text, which also fixes the two-space indent, the order of the
  // members and the newline at the end; parsed JSON would hide these.
  EXPECT_EQ("{\n  \"error\": {\n    \"code\": \"invalid_args\",\n    \"message\": \"bad\",\n"
            "    \"retriable\": false\n  }\n}\n",
            [&] {
              std::ostringstream out;
              // A result that tests as false means the write went through. ASSERT could not stand
              // here, since it returns without a value and this lambda returns a string.
              EXPECT_FALSE(WriteJSON(out, ErrorResponse(b)));
              return out.str();
            }());
  // No string is empty here, so nothing may be left out and all six keys must appear.
  ErrorBody full{"c", "m", "h", "rc", "ru", true};
  Json j = full.ToJSON();
  std::vector<std::string> keys;
  // The keys are collected in the order the object yields them, so the check covers order as well
  // as presence. Sorted keys would fail it, with hint ahead of message.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ((std::vector<std::string>{"code", "message", "hint", "remediation_command", "remediation_url",
                                      "retriable"}),
            keys);
}

// The hint gets a line of its own after the message, and without a hint there is no second line.
TEST_F(ErrorsTest, ErrorText) {
  EXPECT_EQ("bad thing", Err(Error("x", "bad thing")).Text());
  EXPECT_EQ("bad thing\nhint: do this", Err(Error("x", "bad thing", "do this")).Text());
}

// The rows follow the sources of a body: the fields of a coded error, the server status, and last
// the wording of a plain error. The form decides the fallback code, command_failed or error, and
// how a status is named.
TEST_F(ErrorsTest, ClassifyErrorBody) {
  struct Case {
    const char* name;
    Err err;
    ErrorForm form;
    // Filled by position: code, message, hint, remediation command, remediation address,
    // retriable.
    ErrorBody want;
  };
  // The part in angle brackets is literal: the body carries it as a placeholder for the user to
  // fill in. The hint of the plain "not logged in" row names the same command without --json, so
  // it is spelled out there.
  const std::string onboard = "tw onboard --email <owner-email> --json";
  // Three rows share this error, so only the form and the overrides can explain their different
  // codes: not_found for a command, notfound for a tool, and not_found again for a tool once
  // overrides are attached.
  const Err notFound = status(StatusCode::NotFound, "slice acme:x not found");
  // Internal has no row in the status table. The command form therefore falls back to the text
  // rules on the whole "rpc error: ..." text, where "write conflict" becomes the code conflict,
  // while the tool form takes the status name and the bare message. Unknown goes by the text rules
  // even in the tool form. The rules ignore case, as "Merge CONFLICT" shows.
  const Case cases[] = {
      {"no error, command form", Err(), ErrorForm::kCommand, {"command_failed", "", "", "", "", false}},
      {"no error, tool form", Err(), ErrorForm::kTool, {"error", "", "", "", "", false}},
      {"coded keeps its fields", Err(Error("invalid_args", "bad", "Use this.")), ErrorForm::kCommand,
       {"invalid_args", "bad", "Use this.", "", "", false}},
      {"coded permission_denied gets the claims page", coded("permission_denied"), ErrorForm::kCommand,
       {"permission_denied", "permission_denied happened", "", "tw doctor", claims_, false}},
      {"coded unauthenticated", coded("unauthenticated"), ErrorForm::kCommand,
       {"unauthenticated", "unauthenticated happened", "", onboard, claims_, false}},
      {"coded sync_conflicts", coded("sync_conflicts"), ErrorForm::kCommand,
       {"sync_conflicts", "sync_conflicts happened", "", "tw sync", "", false}},
      {"plain not logged in", Wrap(MakeError("not logged in"), "reading config"), ErrorForm::kCommand,
       {"not_logged_in", "reading config: not logged in", "Run tw auth login or tw onboard --email <owner-email>.",
        onboard, "", false}},
      {"plain not in workspace", MakeError("not in a tarnwick workspace"), ErrorForm::kCommand,
       {"not_in_workspace", "not in a tarnwick workspace", "Run tw init <slice|account:slice>.",
        "tw init <account/slice>", "", false}},
      {"plain outside slice", MakeError("path /b/x is outside slice a:main"), ErrorForm::kCommand,
       {"outside_slice", "path /b/x is outside slice a:main", "", "", "", false}},
      {"plain conflict", MakeError("Merge CONFLICT in a.txt"), ErrorForm::kCommand,
       {"conflict", "Merge CONFLICT in a.txt", "", "", "", false}},
      {"plain connection refused", MakeError("dial: connection refused"), ErrorForm::kTool,
       {"server_unavailable", "dial: connection refused", "", "", "", true}},
      {"plain other", MakeError("boom"), ErrorForm::kCommand, {"command_failed", "boom", "", "", "", false}},
      {"NotFound, command form", notFound, ErrorForm::kCommand,
       {"not_found", "slice acme:x not found", "", "", "", false}},
      {"NotFound, tool form", notFound, ErrorForm::kTool, {"notfound", "slice acme:x not found", "", "", "", false}},
      {"NotFound with overrides, tool form",
       WithDomainErrorHints(notFound, {{StatusCode::NotFound, {"", "", "Check the handle.", nullptr}}}),
       ErrorForm::kTool, {"not_found", "slice acme:x not found", "Check the handle.", "", "", false}},
      {"PermissionDenied, tool form", status(StatusCode::PermissionDenied, ""), ErrorForm::kTool,
       {"permissiondenied", "permission denied", "", "", "", false}},
      {"DeadlineExceeded, tool form", status(StatusCode::DeadlineExceeded, ""), ErrorForm::kTool,
       {"deadlineexceeded", "request timed out", "", "", "", true}},
      {"DeadlineExceeded, command form", status(StatusCode::DeadlineExceeded, ""), ErrorForm::kCommand,
       {"deadline_exceeded", "request timed out", "", "", "", true}},
      {"Internal, command form", status(StatusCode::Internal, "boom"), ErrorForm::kCommand,
       {"command_failed", "rpc error: code = Internal desc = boom", "", "", "", false}},
      {"Internal, tool form", status(StatusCode::Internal, "boom"), ErrorForm::kTool,
       {"internal", "boom", "", "", "", false}},
      {"Internal mentioning a conflict", status(StatusCode::Internal, "write conflict"), ErrorForm::kCommand,
       {"conflict", "rpc error: code = Internal desc = write conflict", "", "", "", false}},
      {"Unknown status uses the text rules", status(StatusCode::Unknown, "x"), ErrorForm::kTool,
       {"error", "rpc error: code = Unknown desc = x", "", "", "", false}},
      {"Unavailable after retries", unavailableAfterRetries(true), ErrorForm::kCommand,
       {"server_unavailable",
        "could not reach the server: the connection dropped on SliceService/ListSlices, 4 times in a row "
        "(connection reset)",
        "This is a network or server hiccup and nothing was changed. Run the command again; tw doctor checks the "
        "connection and the server.",
        "", "", true}},
      {"UserCodedError", mount("mount_failed"), ErrorForm::kCommand,
       {"mount_failed", "mount failed", "Run tw mount again.", "", "", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorBody got = classifyErrorBody(c.err, c.form);
    // Compared member by member, so that a failure names the member that differs.
    EXPECT_EQ(c.want.code, got.code);
    EXPECT_EQ(c.want.message, got.message);
    EXPECT_EQ(c.want.hint, got.hint);
    EXPECT_EQ(c.want.remediation_command, got.remediation_command);
    EXPECT_EQ(c.want.remediation_url, got.remediation_url);
    EXPECT_EQ(c.want.retriable, got.retriable);
  }
}

TEST_F(ErrorsTest, ClaimsPageFallsBackToBuiltInAddress) {
  // This covers the fixture's value for the length of the test. An ftp address is not taken as a
  // web base, so the result is the built-in page and not claims_.
  ScopedEnv bad("TW_WEB_URL", "ftp://files.example");
  EXPECT_EQ("https://app.tarnwick.com/claims", classifyErrorBody(coded("permission_denied"), ErrorForm::kCommand)
                                                   .remediation_url);
}

// This differs from ErrorBody::ToJSON, which writes retriable in either case: in the tool form its
// absence stands for false.
TEST_F(ErrorsTest, McpToolErrorWritesRetriableOnlyWhenTrue) {
  Json j = mcpToolError(status(StatusCode::NotFound, "gone"));
  // The whole object is compared, so an empty hint or a "retriable": false slipping in would fail
  // the check.
  EXPECT_EQ(Json::parse(R"({"code":"notfound","message":"gone"})"), j);
  // The status has no text, so "operation aborted" is the default message of the table, and
  // Aborted is one of the statuses marked retriable.
  j = mcpToolError(status(StatusCode::Aborted, ""));
  EXPECT_EQ(Json::parse(R"({"code":"aborted","message":"operation aborted","retriable":true})"), j);
}

TEST_F(ErrorsTest, WithDomainErrorHintsLeavesCodedErrorsAlone) {
  DomainErrorOverrides o = {{StatusCode::NotFound, {"gone", "replaced", "hint", nullptr}}};
  // No error has to stay no error: a wrapper around an empty Err would turn success into failure.
  EXPECT_FALSE(WithDomainErrorHints(Err(), o));
  // The NotFound status at the bottom matches an override, but the coded error above it decides,
  // even though it is itself wrapped.
  Err c = Wrap(coded("invalid_args", status(StatusCode::NotFound, "x")), "ctx");
  Err w = WithDomainErrorHints(c, o);
  // Comparing nodes shows that the very same error came back; equal text could also come from a
  // new wrapper.
  EXPECT_EQ(c.node(), w.node());
  Err plain = status(StatusCode::NotFound, "x");
  Err hinted = WithDomainErrorHints(plain, o);
  // ASSERT, because the checks below only mean something if the wrapper is there.
  ASSERT_TRUE(hinted.Has<domainHintedError>());
  // Wrapping only attaches the overrides. The text is still that of the status and not "replaced";
  // they take effect later, when the error is classified or enhanced.
  EXPECT_EQ(plain.Text(), hinted.Text());
  EXPECT_EQ(plain.node(), hinted.Unwrap().node());
}

// An override replaces only the parts it fills in, and the members it has no say over, the
// remediation and the retriable flag, must come through from the base error.
TEST_F(ErrorsTest, ApplyDomainErrorOverride) {
  // All parts of the base have a value, so each one that survives or changes can be seen.
  Error base("not_found", "gone", "old hint");
  base.RemediationCommand = "tw doctor";
  base.Retriable = true;
  // Each entry lists code, message, hint and hint function in that order. The last four fill every
  // plain part, so a single one wrongly applied would show as x, y or z.
  DomainErrorOverrides o = {
      {StatusCode::NotFound, {"group_not_found", "", "", [](const std::string& m) { return "hint for " + m; }}},
      {StatusCode::AlreadyExists, {"", "", "", [](const std::string&) { return std::string(); }}},
      {StatusCode::Unavailable, {"x", "y", "z", nullptr}},
      {StatusCode::Unauthenticated, {"x", "y", "z", nullptr}},
      {StatusCode::Canceled, {"x", "y", "z", nullptr}},
      {StatusCode::DeadlineExceeded, {"x", "y", "z", nullptr}},
  };
  // Traced: the code becomes group_not_found, the empty message leaves "gone", and the function
  // receives the status text, not the error's message, which gives "hint for status text".
  Error got = ApplyDomainErrorOverride(StatusCode::NotFound, "status text", o, base);
  EXPECT_EQ("group_not_found", got.Code);
  EXPECT_EQ("gone", got.Message);
  EXPECT_EQ("hint for status text", got.Hint);
  EXPECT_EQ("tw doctor", got.RemediationCommand);
  EXPECT_TRUE(got.Retriable);
  // An empty hint from the function keeps the old one.
  EXPECT_EQ("old hint", ApplyDomainErrorOverride(StatusCode::AlreadyExists, "", o, base).Hint);
  // Entries for these four statuses are ignored: their codes and messages have a fixed meaning
  // whichever command meets them.
  for (StatusCode c : {StatusCode::Unavailable, StatusCode::Unauthenticated, StatusCode::Canceled,
                       StatusCode::DeadlineExceeded}) {
    SCOPED_TRACE(StatusCodeName(c));
    // The base is passed by value, so each round starts from the same unchanged error.
    Error same = ApplyDomainErrorOverride(c, "m", o, base);
    EXPECT_EQ("not_found", same.Code);
    EXPECT_EQ("gone", same.Message);
    EXPECT_EQ("old hint", same.Hint);
  }
  // Without an entry for the status the error comes back as it was.
  EXPECT_EQ("not_found", ApplyDomainErrorOverride(StatusCode::NotFound, "m", {}, base).Code);
}

TEST_F(ErrorsTest, StatusTable) {
  struct Case {
    StatusCode code;
    // The trailing underscore only keeps the expected code apart from the status above. The
    // message is the default used when the server sends no text.
    std::string code_, message;
    std::string hint;
    bool retriable;
  };
  // These twelve statuses and the five in the loop at the end make up the seventeen gRPC codes.
  // Deadline, Aborted and Unavailable are the retriable ones.
  const Case cases[] = {
      {StatusCode::Canceled, "canceled", "request canceled", "", false},
      {StatusCode::InvalidArgument, "invalid_argument", "invalid argument", "", false},
      {StatusCode::DeadlineExceeded, "deadline_exceeded", "request timed out", "", true},
      {StatusCode::NotFound, "not_found", "not found", "", false},
      {StatusCode::AlreadyExists, "already_exists", "already exists", "", false},
      {StatusCode::PermissionDenied, "permission_denied", "permission denied", "", false},
      {StatusCode::ResourceExhausted, "resource_exhausted", "resource exhausted", "", false},
      {StatusCode::FailedPrecondition, "failed_precondition", "failed precondition", "", false},
      {StatusCode::Aborted, "aborted", "operation aborted", "", true},
      {StatusCode::Unimplemented, "unsupported", "this server does not support this operation",
       "Upgrade the server.", false},
      {StatusCode::Unavailable, "server_unavailable", "server unavailable", "", true},
      {StatusCode::Unauthenticated, "unauthenticated", "unauthenticated", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StatusCodeName(c.code));
    Err err = status(c.code, "");
    auto e = grpcStatusCommandError(err, *StatusOf(err));
    // ASSERT ends the test here if the table gives nothing, since reading through an empty
    // optional below would be undefined.
    ASSERT_TRUE(e);
    EXPECT_EQ(c.code_, e->Code);
    EXPECT_EQ(c.message, e->Message);
    EXPECT_EQ(c.hint, e->Hint);
    EXPECT_EQ(c.retriable, e->Retriable);
    // The original error stays on as the cause, as the same node, so code that walks the chain can
    // still reach the status.
    EXPECT_EQ(err.node(), e->Cause.node());
    Err withMessage = status(c.code, "server says");
    // Text from the server wins over the default in each row.
    EXPECT_EQ("server says", grpcStatusCommandError(withMessage, *StatusOf(withMessage))->Message);
  }
  // These have no row, and the empty result leaves it to the caller to go on with the error as it
  // is.
  for (StatusCode c : {StatusCode::OK, StatusCode::Unknown, StatusCode::OutOfRange, StatusCode::Internal,
                       StatusCode::DataLoss}) {
    SCOPED_TRACE(StatusCodeName(c));
    Err err = status(c, "x");
    EXPECT_FALSE(grpcStatusCommandError(err, *StatusOf(err)));
  }
}

// Adds a Runner with its own home folder, because the permission and sign-in errors depend on what
// the user's config file holds.
class EnhanceTest : public ErrorsTest {
 protected:
  // Has to be declared before r_: members are initialized in order of declaration, and r_ is built
  // from this path.
  ScopedTempDir home_;
  Runner r_ = RunnerWithHome(home_.path());

  // The Runner exists by the time this is called, so the tests rely on the config being read when
  // an error is enhanced. A second call in one test replaces the first file.
  void saveConfig(const std::string& json) { WriteTextFile(home_ / ".tarnwick/config.json", json); }
  // Returns the result as an Error value, so tests can read its members directly.
  Error enhance(const Err& err) {
    Err out = enhanceCommandError(r_, err);
    auto e = AsError(out);
    EXPECT_TRUE(e) << out.Text();
    // AsError alone does not tell whether the outermost node is the Error. The cast does, so a
    // result still wrapped in something else fails here.
    EXPECT_TRUE(out.node() && dynamic_cast<const Error*>(out.node())) << "not an Error value: " << out.Text();
    // The function returns a value, which rules out ASSERT. After a failed check a blank Error
    // lets the caller's expectations fail in turn without reading through nothing.
    return e ? *e : Error();
  }
};

// An error with neither a code nor a status that has a table row keeps its node, so its text and
// its wrapping reach the user unchanged.
TEST_F(EnhanceTest, PassesThroughWhatIsNoStatus) {
  EXPECT_FALSE(enhanceCommandError(r_, Err()));
  Err plain = MakeError("disk full");
  EXPECT_EQ(plain.node(), enhanceCommandError(r_, plain).node());
  // The domain wrapper is dropped; the text stays.
  Err hinted = WithDomainErrorHints(plain, {{StatusCode::NotFound, {"x", "", "", nullptr}}});
  Err out = enhanceCommandError(r_, hinted);
  EXPECT_EQ(plain.node(), out.node());
  // Internal is a status, but one without a row, so even the "listing" wrapper stays and the exit
  // code is the general 1.
  Err internal = Wrap(status(StatusCode::Internal, "boom"), "listing");
  EXPECT_EQ(internal.node(), enhanceCommandError(r_, internal).node());
  EXPECT_EQ(1, ExitCodeForError(enhanceCommandError(r_, internal)));
}

TEST_F(EnhanceTest, CodedErrorsBecomeErrorValues) {
  // The code sits one level down, under "outer", and must come out on top.
  Error e = enhance(Wrap(coded("invalid_args"), "outer"));
  EXPECT_EQ("invalid_args", e.Code);
  // A mountError is not an Error, so its three fields have to be carried over into a new one.
  e = enhance(mount("mount_failed"));
  EXPECT_EQ("mount_failed", e.Code);
  EXPECT_EQ("mount failed", e.Message);
  EXPECT_EQ("Run tw mount again.", e.Hint);
}

TEST_F(EnhanceTest, StatusRowsAndOverrides) {
  Error e = enhance(status(StatusCode::NotFound, "slice acme:x not found"));
  EXPECT_EQ("not_found", e.Code);
  EXPECT_EQ("slice acme:x not found", e.Message);
  EXPECT_EQ("not found", enhance(status(StatusCode::NotFound, "")).Message);

  e = enhance(status(StatusCode::Unimplemented, ""));
  EXPECT_EQ("unsupported", e.Code);
  EXPECT_EQ("Upgrade the server.", e.Hint);
  // The code is left empty, so "unsupported" from the status table stays while the message is
  // replaced.
  DomainErrorOverrides automation = {
      {StatusCode::Unimplemented, {"", "this server does not run automations", "Upgrade the server.", nullptr}}};
  // The status lies two levels down, under the overrides and the "listing" wrapper, and is still
  // found. The override's message also beats the server's "unknown method".
  e = enhance(WithDomainErrorHints(Wrap(status(StatusCode::Unimplemented, "unknown method"), "listing"),
                                   automation));
  EXPECT_EQ("unsupported", e.Code);
  EXPECT_EQ("this server does not run automations", e.Message);

  EXPECT_TRUE(enhance(status(StatusCode::DeadlineExceeded, "")).Retriable);
  EXPECT_TRUE(enhance(status(StatusCode::Aborted, "")).Retriable);
  // A complete override that must have no effect, because DeadlineExceeded is one of the statuses
  // overrides do not touch.
  DomainErrorOverrides deadline = {{StatusCode::DeadlineExceeded, {"slow", "too slow", "wait", nullptr}}};
  e = enhance(WithDomainErrorHints(status(StatusCode::DeadlineExceeded, ""), deadline));
  EXPECT_EQ("deadline_exceeded", e.Code);
  EXPECT_EQ("request timed out", e.Message);

  // The opposite mix: code and hint are replaced, and the empty message keeps the server's own
  // "tag v1 exists".
  DomainErrorOverrides tag = {{StatusCode::AlreadyExists, {"tag_exists", "", "Tags are immutable; pick a new name.", nullptr}}};
  e = enhance(WithDomainErrorHints(status(StatusCode::AlreadyExists, "tag v1 exists"), tag));
  EXPECT_EQ("tag_exists", e.Code);
  EXPECT_EQ("tag v1 exists", e.Message);
  EXPECT_EQ("Tags are immutable; pick a new name.", e.Hint);
}

TEST_F(EnhanceTest, UnavailableUsesTheRetryExplanationWithoutOverrides) {
  DomainErrorOverrides o = {{StatusCode::Unavailable, {"x", "y", "z", nullptr}}};
  // With safe false the explanation from the retry layer carries its own code and is not
  // retriable, and the override for Unavailable changes neither.
  Error e = enhance(WithDomainErrorHints(unavailableAfterRetries(false), o));
  EXPECT_EQ("connection_dropped", e.Code);
  EXPECT_FALSE(e.Retriable);
  // A bare status has no explanation from the retry layer, so the row of the status table is used,
  // again without the override.
  e = enhance(WithDomainErrorHints(status(StatusCode::Unavailable, ""), o));
  EXPECT_EQ("server_unavailable", e.Code);
  EXPECT_EQ("server unavailable", e.Message);
  EXPECT_TRUE(e.Retriable);
}

TEST_F(EnhanceTest, PermissionDeniedForm) {
  // Spelled out in full because it is text the user reads; only the claims page varies with the
  // setting.
  const std::string hint =
      "A private slice is open only to members of the account that owns it, and changing a slice needs write "
      "access. If the slice belongs to an agent you own, claim co-ownership at " +
      claims_ +
      " (signed in with the email the agent registered with); otherwise ask an owner of the account to share the "
      "slice with you (tw slice share <slice> <username>). tw doctor <account/slice> checks your access.";
  // No configuration: no subject in the message.
  Error e = enhance(status(StatusCode::PermissionDenied, "unauthorized"));
  EXPECT_EQ("permission_denied", e.Code);
  // "unauthorized" adds nothing to the message, so it is dropped and not appended after a colon.
  EXPECT_EQ("permission denied", e.Message);
  EXPECT_EQ(hint, e.Hint);
  EXPECT_EQ("tw doctor", e.RemediationCommand);
  EXPECT_EQ(claims_, e.RemediationURL);
  EXPECT_FALSE(e.Retriable);

  // The spaces around the subject check that it is trimmed before it goes into the message.
  saveConfig(R"({"server_addr":"s:1","token":"t","subject_id":"  user_alice  "})");
  EXPECT_EQ("permission denied for user_alice", enhance(status(StatusCode::PermissionDenied, "unauthorized")).Message);
  // Server text that only repeats the message is dropped as well, which avoids "permission denied
  // for user_alice: permission denied".
  EXPECT_EQ("permission denied for user_alice",
            enhance(status(StatusCode::PermissionDenied, "permission denied")).Message);
  // Text that says something specific is kept, after the subject and a colon.
  EXPECT_EQ("permission denied for user_alice: cannot write acme:main",
            enhance(status(StatusCode::PermissionDenied, "cannot write acme:main")).Message);

  // Only the hint is given, so the code, the remediation command and the claims page of the
  // permission form must remain.
  DomainErrorOverrides group = {
      {StatusCode::PermissionDenied, {"", "", "Account groups are managed by account owners and admins.", nullptr}}};
  e = enhance(WithDomainErrorHints(status(StatusCode::PermissionDenied, ""), group));
  EXPECT_EQ("permission_denied", e.Code);
  EXPECT_EQ("Account groups are managed by account owners and admins.", e.Hint);
  EXPECT_EQ("tw doctor", e.RemediationCommand);
  EXPECT_EQ(claims_, e.RemediationURL);
}

// A config that cannot be parsed must not hide the server's refusal: the message just goes without
// a subject.
TEST_F(EnhanceTest, PermissionDeniedIgnoresAnUnreadableConfig) {
  saveConfig("{not json");
  EXPECT_EQ("permission denied", enhance(status(StatusCode::PermissionDenied, "")).Message);
}

TEST_F(EnhanceTest, UnauthenticatedWithSavedToken) {
  saveConfig(R"({"server_addr":"grpc.example:443","token":"tok","subject_id":"u"})");
  Err err = status(StatusCode::Unauthenticated, "token expired");
  Error e = enhance(err);
  EXPECT_EQ("unauthenticated", e.Code);
  // The address comes from the config and the part in parentheses from the status, so the user
  // sees which server refused and why.
  EXPECT_EQ("authentication failed: grpc.example:443 did not accept the saved token (token expired)", e.Message);
  EXPECT_EQ("The token may have expired or been revoked, or be for another server. Run tw auth status to inspect "
            "the saved token; if it is invalid, run tw auth login (or tw auth register-agent for an agent). tw "
            "doctor checks the whole setup.",
            e.Hint);
  EXPECT_EQ("tw auth status", e.RemediationCommand);
  // With a saved token the step to take is inspecting it, so no claims page is given, unlike the
  // form without a token.
  EXPECT_EQ("", e.RemediationURL);
  EXPECT_EQ(4, ExitCodeForError(enhanceCommandError(r_, err)));

  // Both fallbacks at once: an empty address reads "the server", and an empty status text reads
  // "unauthenticated".
  saveConfig(R"({"server_addr":"","token":"tok","subject_id":"u"})");
  EXPECT_EQ("authentication failed: the server did not accept the saved token (unauthenticated)",
            enhance(status(StatusCode::Unauthenticated, "")).Message);
  // Overrides never apply to Unauthenticated.
  DomainErrorOverrides o = {{StatusCode::Unauthenticated, {"x", "y", "z", nullptr}}};
  EXPECT_EQ("unauthenticated", enhance(WithDomainErrorHints(err, o)).Code);
}

// The form depends on which token was there to send: none at all, or one from TW_TOKEN, which gets
// a message of its own.
TEST_F(EnhanceTest, UnauthenticatedWithoutSavedToken) {
  const std::string message =
      "not signed in: this needs a signed-in account (a private slice is open only to members of the account that "
      "owns it)";
  // The variable is set in the Runner's own environment. at() throws for an unknown key, so this
  // relies on RunnerWithHome having put TW_TOKEN there.
  r_.Env->at("TW_TOKEN") = "";
  Err err = status(StatusCode::Unauthenticated, "bad token");
  // The empty string stands for no config file, the other for a file whose token is only spaces,
  // which counts as none. The order matters, since a file once written stays in home_ for the rest
  // of the test.
  for (const char* file : {"", R"({"server_addr":"s:1","token":"   ","subject_id":""})"}) {
    SCOPED_TRACE(file);
    if (*file) saveConfig(file);
    Error e = enhance(err);
    EXPECT_EQ("unauthenticated", e.Code);
    // The server's "bad token" does not appear: with no token to speak of, it would mislead the
    // user.
    EXPECT_EQ(message, e.Message);
    EXPECT_EQ("Sign in with tw auth login, or tw onboard --email <owner-email> (or tw auth join <token>) for an "
              "agent, then try again. If the slice belongs to an agent you own, claim co-ownership at " +
                  claims_ + ". tw doctor checks the setup.",
              e.Hint);
    EXPECT_EQ("tw onboard --email <owner-email> --json", e.RemediationCommand);
    EXPECT_EQ(claims_, e.RemediationURL);
    EXPECT_FALSE(e.Retriable);
    EXPECT_EQ(4, ExitCodeForError(enhanceCommandError(r_, err)));
  }
  // A token in TW_TOKEN is what every command sends: its refusal names it,
  // whatever the file holds.
  r_.Env->at("TW_TOKEN") = "env-token";
  // The config with the blank token from the last round is still in place here.
  Error e = enhance(err);
  EXPECT_EQ("unauthenticated", e.Code);
  // Only the part that names the source of the token and the server's reason is checked; the
  // wording around it is left open.
  EXPECT_NE(std::string::npos, e.Message.find("did not accept the token in TW_TOKEN (bad token)")) << e.Message;
  EXPECT_NE(std::string::npos, e.Hint.find("Set TW_TOKEN to a valid token")) << e.Hint;
  // Not tw auth status, which the saved-token form suggests: that inspects the saved token, and
  // here the one from the environment was refused.
  EXPECT_EQ("tw doctor", e.RemediationCommand);
  EXPECT_EQ(4, ExitCodeForError(enhanceCommandError(r_, err)));
}

}  // namespace
}  // namespace tw::cli
