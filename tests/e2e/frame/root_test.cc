// The root command through the real binary: bare tw, unknown flags, output
// format errors, the JSON error document and exit codes.
#include "frame_e2e.h"

#include <algorithm>
#include <functional>

#include "server/fault.h"

namespace tw::e2e {
namespace {

using V = std::vector<std::string>;

// Adds nothing to FrameE2E and only gives these tests their own suite name. gtest builds a new
// fixture object for each test, so the base constructor sets the web base and the wait scale again
// each time, and no test here may count on state left by another.
class RootE2E : public FrameE2E {};

TEST_F(RootE2E, BareTwPrintsHelpAndFails) {
  RunResult r = Tw({});
  // ExpectTextError compares the whole of standard error, so the help text has to go to standard
  // output: a single line of it on standard error would fail this check.
  ExpectTextError(r, 1, "missing command", "Run tw --help to list available commands.");
  // rfind with position 0 can match only at index 0, so a result of 0 means "starts with". The
  // same idiom is used for prefixes throughout these tests.
  EXPECT_EQ(0u, r.out.rfind("Tarnwick native CLI\n", 0)) << r.Describe();
  EXPECT_NE(std::string::npos, r.out.find("Configuration & Diagnostics:")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\nExamples:\n  tw shell\n")) << r.out;

  r = Tw({"--json"});
  EXPECT_EQ(1, r.exitCode);
  // ErrorDoc fails unless standard error is one JSON object whose sole member is error, so this
  // also shows that no text message is printed beside the document.
  Json e = ErrorDoc(r);
  EXPECT_EQ("missing_command", e["code"]);
  EXPECT_EQ("Run tw --help to list available commands.", e["hint"]);
}

TEST_F(RootE2E, UnknownFlags) {
  struct Case {
    V args;
    std::string message, hint;
  };
  // The suggestion depends on the command as well as on the spelling: --requst leads to --request
  // under rpc call, which has that flag, and to no suggestion under rpc list. A value is cut from
  // the reported name (--jsn=a gives --jsn), and the hint names the command itself rather than the
  // alias typed, so alias rm points to alias delete.
  const Case cases[] = {
      {{"version", "--jsn"}, "unknown flag: --jsn", "Did you mean --json? Run tw version --help to list supported flags."},
      {{"--jsn"}, "unknown flag: --jsn", "Did you mean --json? Run tw --help to list supported flags."},
      {{"version", "--jsn=a"}, "unknown flag: --jsn", "Did you mean --json? Run tw version --help to list supported flags."},
      {{"version", "--zzzzzzzz"}, "unknown flag: --zzzzzzzz", "Run tw version --help to list supported flags."},
      {{"rpc", "call", "--requst", "x"}, "unknown flag: --requst",
       "Did you mean --request? Run tw rpc call --help to list supported flags."},
      {{"rpc", "list", "--requst"}, "unknown flag: --requst", "Run tw rpc list --help to list supported flags."},
      {{"alias", "set", "-q"}, "unknown shorthand flag: 'q' in -q",
       "Did you mean --quiet? Run tw alias set --help to list supported flags."},
      {{"alias", "rm", "-v", "x"}, "unknown shorthand flag: 'v' in -v",
       "Did you mean --verbose? Run tw alias delete --help to list supported flags."},
      {{"version", "-n"}, "unknown shorthand flag: 'n' in -n", "Run tw version --help to list supported flags."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = Tw(c.args);
    ExpectTextError(r, 1, c.message, c.hint);
    // A flag error prints no help on standard output, unlike bare tw.
    EXPECT_EQ("", r.out);
  }
  // The misspelled flag comes before --json, and the error still has to be a document: failing on
  // the first flag must not hide the request for JSON that follows it.
  RunResult r = Tw({"version", "--jsn", "--json"});
  EXPECT_EQ(1, r.exitCode);
  Json e = ErrorDoc(r);
  EXPECT_EQ("invalid_flag", e["code"]);
  EXPECT_EQ("unknown flag: --jsn", e["message"]);
}

TEST_F(RootE2E, OutputFormatErrors) {
  struct Case {
    V args;
    std::string code, message, hint;
  };
  // The code column is compared only for rows that ask for machine output, since the text form
  // does not carry the code. The two rows with surplus arguments also hold a format mistake, which
  // fixes the order of the two checks.
  const Case cases[] = {
      {{"version", "--format", "yaml"}, "invalid_format", "invalid output format yaml",
       "Use --format text, --format json, --format medium where supported, or --json."},
      {{"version", "--jq", ".version", "--template", "{{.version}}"}, "invalid_format",
       "cannot use --jq and --template together", "Use --jq to filter JSON or --template to format output."},
      {{"version", "--json=version,a.b"}, "invalid_json_fields", "invalid JSON field selector a.b",
       "Use field names from tw schema."},
      {{"version", "--json=version,,dirty"}, "invalid_json_fields", "empty JSON field selector",
       "Use --json=field or --json=field,field."},
      {{"version", "--json=nope"}, "unknown_json_field", "unknown JSON field nope",
       "Run the command with --json to inspect available fields or use tw schema."},
      // An argument error wins over a format error.
      {{"version", "extra", "--jq", ".x", "--template", "y"}, "unexpected_args", "unexpected arguments: extra",
       "Usage: tw version [--format text|json] [--json]"},
      {{"version", "--format", "yaml", "a", "b"}, "unexpected_args", "unexpected arguments: a b",
       "Usage: tw version [--format text|json] [--json]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = Tw(c.args);
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    EXPECT_EQ("", r.out) << r.Describe();
    bool machine = false;
    // Works out from the row which form of the error to expect. The prefix test covers --json and
    // --json=fields, so --json=nope gives a document, while --format yaml leaves machine false and
    // gives text. A new row that asks for JSON solely through --template or --format=json needs
    // its own condition here, because those forms select the document too.
    for (const auto& a : c.args) machine = machine || a.rfind("--json", 0) == 0 || a == "--jq";
    if (machine) {
      Json e = ErrorDoc(r);
      EXPECT_EQ(c.code, e["code"]);
      EXPECT_EQ(c.message, e["message"]);
      EXPECT_EQ(c.hint, e["hint"]);
    } else {
      ExpectTextError(r, 1, c.message, c.hint);
    }
  }
  // medium is accepted on every command.
  RunResult r = Tw({"version", "--format", "medium"});
  // Only the exit code is checked, so this pins that the value is accepted and not how the output
  // looks.
  EXPECT_EQ(0, r.exitCode) << r.Describe();
}

TEST_F(RootE2E, JSONErrorDocumentOnlyWhenTheRawArgumentsAskForIt) {
  RunResult r = Tw({"version", "extra", "--json"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("", r.out);
  // Compared byte for byte to pin what lookups through ErrorDoc cannot see: the order of the
  // members, the two-space indent and the final newline.
  EXPECT_EQ(
      "{\n  \"error\": {\n    \"code\": \"unexpected_args\",\n    \"message\": \"unexpected arguments: extra\",\n"
      "    \"hint\": \"Usage: tw version [--format text|json] [--json]\",\n    \"retriable\": false\n  }\n}\n",
      r.err);

  // No hint: the member is left out.
  r = Tw({"rpc", "call", "AuthService/GetAuthStatus", "{}", "--request", "{}", "--format", "json"});
  // The test has no sign-in, yet the exit code is 1 and not 4: passing the request twice is
  // refused before the missing sign-in is reported.
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ(
      "{\n  \"error\": {\n    \"code\": \"invalid_args\",\n"
      "    \"message\": \"pass the request either as an argument or with --request, not both\",\n"
      "    \"retriable\": false\n  }\n}\n",
      r.err);

  // Four further ways to ask for machine output, the last one placed before the command word. The
  // V on each element is needed because the loop cannot deduce a type from nested bare braces.
  for (const V& args : {V{"version", "x", "--json=version"}, V{"version", "x", "--jq", ".version"},
                        V{"version", "x", "--template={{.version}}"}, V{"--format=json", "version", "x"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    r = Tw(args);
    EXPECT_EQ("unexpected_args", ErrorDoc(r)["code"]);
  }

  // Without machine output: the message and the hint line.
  r = Tw({"version", "extra"});
  ExpectTextError(r, 1, "unexpected arguments: extra", "Usage: tw version [--format text|json] [--json]");
}

TEST_F(RootE2E, ExitCodesOfSignInFailures) {
  // Not signed in: 4, also with machine output.
  RunResult r = Tw({"rpc", "call", "AuthService/GetAuthStatus"});
  // Nothing has been written to the configuration yet, so this is the case of no file at all. The
  // steps below write one, which is why this one has to come first.
  ExpectTextError(r, 4, "not logged in", "Run tw auth login.");
  r = Tw({"rpc", "call", "AuthService/GetAuthStatus", "--json"});
  EXPECT_EQ(4, r.exitCode);
  Json e = ErrorDoc(r);
  EXPECT_EQ("not_logged_in", e["code"]);
  EXPECT_EQ("tw onboard --email <owner-email> --json", e["remediation_command"]);
  // The remediation here is a command alone. The URL member is left out rather than sent empty, so
  // a reader of the document has to test for it.
  EXPECT_FALSE(e.contains("remediation_url"));

  // A file without a token: 4.
  WriteConfigText(R"({"server_addr":"127.0.0.1:1","token":"","subject_id":""})");
  r = Tw({"rpc", "call", "AuthService/GetAuthStatus"});
  // The file parses but holds no token. It shares exit code 4 with a missing file, while the
  // message and the hint tell the two apart.
  ExpectTextError(r, 4, "invalid user config", "Run tw auth login again.");

  // A broken file: the read error, 1.
  WriteConfigText("{broken");
  r = Tw({"rpc", "call", "AuthService/GetAuthStatus"});
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  // Looks just for the file name, so the rest of the read error may change. Exit code 1 separates
  // an unreadable file from a missing sign-in.
  EXPECT_NE(std::string::npos, r.err.find("config.json")) << r.Describe();
}

TEST_F(RootE2E, ServerStatusesBecomeCodedErrors) {
  // One server serves the whole test and the steps build on each other: the saved sign-in, the
  // faults and the removed handler all carry over to what follows, so steps cannot be reordered
  // freely.
  auto& s = StartServer();
  s.model().AddUser({.username = "alice", .token = "tok-alice"});

  // A token the server does not accept: the unauthenticated form, 4.
  SignIn("tok-wrong");
  RunResult r = Tw({"rpc", "call", "AuthService/GetAuthStatus"});
  ExpectTextError(r, 4,
                  "authentication failed: " + s.address() + " did not accept the saved token (invalid or expired token)",
                  "The token may have expired or been revoked, or be for another server. Run tw auth status to "
                  "inspect the saved token; if it is invalid, run tw auth login (or tw auth register-agent for an "
                  "agent). tw doctor checks the whole setup.");

  // TW_TOKEN the server does not accept, over a valid saved sign-in: the
  // refusal names TW_TOKEN, never "not signed in"; the doctor the hint
  // names says the same.
  SignIn("tok-alice");
  // The saved token is valid at this point, so a refusal can come only from the variable, which
  // shows that TW_TOKEN takes precedence over the file.
  SetEnv("TW_TOKEN", "tok-wrong");
  r = Tw({"rpc", "call", "AuthService/GetAuthStatus"});
  ExpectTextError(r, 4,
                  "authentication failed: " + s.address() +
                      " did not accept the token in TW_TOKEN (invalid or expired token)",
                  "The token may have expired or been revoked, or be for another server. Set TW_TOKEN to a valid "
                  "token, or unset it to use the saved sign-in (tw auth login). tw doctor checks the whole setup.");
  r = Tw({"rpc", "call", "AuthService/GetAuthStatus", "--json"});
  EXPECT_EQ("tw doctor", ErrorDoc(r)["remediation_command"]);
  r = Tw({"doctor"});
  EXPECT_NE(r.exitCode, 0) << r.Describe();
  // The doctor's report goes to standard output and is matched in two pieces, which leaves the
  // words between the address and the variable's name open.
  EXPECT_NE(r.out.find(s.address() + " did not accept the "), std::string::npos) << r.Describe();
  EXPECT_NE(r.out.find("in TW_TOKEN"), std::string::npos) << r.Describe();
  // Unset, the saved sign-in works again.
  UnsetEnv("TW_TOKEN");
  // Success without another SignIn shows that the runs with the bad TW_TOKEN left the saved
  // configuration usable.
  r = Tw({"rpc", "call", "AuthService/GetAuthStatus"});
  EXPECT_EQ(0, r.exitCode) << r.Describe();

  // NotFound: its own message, 1.
  r = Tw({"rpc", "call", "SliceService/ResolveSlice", R"({"ref":{"account":"alice","slice":"nope"}})", "--json"});
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  Json e = ErrorDoc(r);
  EXPECT_EQ("not_found", e["code"]);
  // The account exists and the slice does not, so the lookup itself fails. The message names the
  // pair as account:slice, here alice:nope.
  EXPECT_EQ("slice alice:nope not found", e["message"]);
  EXPECT_EQ(false, e["retriable"]);

  // PermissionDenied: names the subject and points at the claims page.
  s.faults().Add("AuthService/GetAuthStatus",
                 testserver::Fault{.code = grpc::StatusCode::PERMISSION_DENIED, .message = "unauthorized"});
  r = Tw({"rpc", "call", "AuthService/GetAuthStatus", "--json"});
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  e = ErrorDoc(r);
  EXPECT_EQ("permission_denied", e["code"]);
  // The server's bare "unauthorized" is not repeated in the message. Other text is appended after
  // a colon, as the permission denied row of ServerTextInAnErrorIsShownEscaped expects.
  EXPECT_EQ("permission denied for user_alice", e["message"]);
  EXPECT_EQ("tw doctor", e["remediation_command"]);
  // The address is TW_WEB_URL, set in the FrameE2E constructor, followed by /claims.
  EXPECT_EQ("http://127.0.0.1:8082/claims", e["remediation_url"]);

  // Internal: the status text unchanged, 1, command_failed.
  s.faults().Add("AuthService/GetAuthStatus",
                 testserver::Fault{.code = grpc::StatusCode::INTERNAL, .message = "boom"});
  r = Tw({"rpc", "call", "AuthService/GetAuthStatus"});
  // An empty hint makes ExpectTextError demand that standard error is the message and one line
  // break, with no hint line.
  ExpectTextError(r, 1, "rpc error: code = Internal desc = boom", "");
  s.faults().Add("AuthService/GetAuthStatus",
                 testserver::Fault{.code = grpc::StatusCode::INTERNAL, .message = "boom"});
  r = Tw({"rpc", "call", "AuthService/GetAuthStatus", "--json"});
  EXPECT_EQ("command_failed", ErrorDoc(r)["code"]);

  // Unavailable after the retry layer gave up: its explanation, retriable.
  s.faults().Add("AuthService/GetAuthStatus", testserver::Fault{.code = grpc::StatusCode::UNAVAILABLE,
                                                               .message = "going away",
                                                               .times = testserver::Fault::kAlways});
  r = Tw({"rpc", "call", "AuthService/GetAuthStatus", "--json"});
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  e = ErrorDoc(r);
  EXPECT_EQ("server_unavailable", e["code"]);
  EXPECT_EQ(true, e["retriable"]);
  EXPECT_GT(s.journal().Count("AuthService/GetAuthStatus"), 1u) << "a read is retried";
  // The fault above was added with kAlways and would still be in place for the next step, where
  // the answer has to come from the absent handler.
  s.faults().Clear();

  // Unimplemented: unsupported with its hint.
  s.RemoveHandler("AuthService/GetAuthStatus");
  // The handler is gone from here on, so this step has to stay the last one that calls the method.
  r = Tw({"rpc", "call", "AuthService/GetAuthStatus", "--json"});
  EXPECT_EQ(1, r.exitCode);
  e = ErrorDoc(r);
  EXPECT_EQ("unsupported", e["code"]);
  EXPECT_EQ("Upgrade the server.", e["hint"]);
}

// What the server says in an error reaches the terminal escaped, its line
// breaks too, so it cannot start a line that looks like tw's own; whether
// the status stays uncoded or becomes one of the frame's coded errors, the
// hint tw writes still starts a line of its own. The JSON error document
// keeps the server's text as it is.
TEST_F(RootE2E, ServerTextInAnErrorIsShownEscaped) {
  auto& s = StartServer();
  s.model().AddUser({.username = "alice", .token = "tok-alice"});
  SignIn("tok-alice");
  // Holds escape sequences, a control character encoded as two bytes, a line break and a tab. The
  // literal is split before 1m because a hex escape takes in every hex digit that follows:
  // unsplit, \x9b1 would be read as one value too large for a char.
  const std::string said = "boom\x1b]0;owned\x07\x1b[2J\xc2\x9b" "1m\nerror: second\tline";
  const std::string shown = "boom\\x1b]0;owned\\x07\\x1b[2J\\u009b1m\\nerror: second\\tline";
  struct Case {
    const char* name;
    grpc::StatusCode code;
    int exitCode;
    // The message around the server's text, and whether a hint follows.
    std::function<std::string(const std::string&)> message;
    // Says whether a hint line follows. Its wording differs by status and is not compared here.
    bool hint;
  };
  // Declared before the table because one of the lambdas captures it by reference, so it has to
  // outlive the cases.
  const std::string addr = s.address();
  const Case cases[] = {
      {"uncoded", grpc::StatusCode::INTERNAL, 1,
       [](const std::string& t) { return "rpc error: code = Internal desc = " + t; }, false},
      {"status table", grpc::StatusCode::NOT_FOUND, 1, [](const std::string& t) { return t; }, false},
      {"permission denied", grpc::StatusCode::PERMISSION_DENIED, 1,
       [](const std::string& t) { return "permission denied for user_alice: " + t; }, true},
      {"unauthenticated", grpc::StatusCode::UNAUTHENTICATED, 4,
       [&](const std::string& t) { return "authentication failed: " + addr + " did not accept the saved token (" + t + ")"; },
       true},
      {"unavailable", grpc::StatusCode::UNAVAILABLE, 1,
       [](const std::string& t) {
         // The number of attempts is part of the expected text, so a change to the retry limit for
         // this call shows up in this row.
         return "could not reach the server: the connection dropped on AuthService/GetAuthStatus, 3 times in a row (" + t +
                ")";
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row's fault is added with kAlways, so without this the fault of the row before would
    // still be set when the next status is tested.
    s.faults().Clear();
    s.faults().Add("AuthService/GetAuthStatus",
                   testserver::Fault{.code = c.code, .message = said, .times = testserver::Fault::kAlways});
    RunResult r = Tw({"rpc", "call", "AuthService/GetAuthStatus"});
    EXPECT_EQ(c.exitCode, r.exitCode) << r.Describe();
    EXPECT_EQ("", r.out);
    std::string line = c.message(shown) + "\n";
    if (c.hint) {
      // The 6 is the length of "hint: ", so the comparison covers the message line and the start
      // of the hint line and stops before the hint's wording.
      EXPECT_EQ(line + "hint: ", r.err.substr(0, line.size() + 6)) << r.Describe();
      // One line break ends the message and one ends the hint. The server's text contains a raw
      // one, so printing it unescaped would make three.
      EXPECT_EQ(2, std::count(r.err.begin(), r.err.end(), '\n')) << r.Describe();
    } else {
      EXPECT_EQ(line, r.err);
    }

    r = Tw({"rpc", "call", "AuthService/GetAuthStatus", "--json"});
    EXPECT_EQ(c.exitCode, r.exitCode) << r.Describe();
    // ErrorDoc parses the document, which undoes the JSON escaping, so the result is compared with
    // the raw text and not with the terminal form.
    EXPECT_EQ(c.message(said), ErrorDoc(r)["message"]);
  }
}

}  // namespace
}  // namespace tw::e2e
