// Retry and trace through the binary against scripted tw-testserver faults:
// Unavailable is retried three times for read-like methods only, an unsafe
// method fails after one attempt with connection_dropped, every attempt is
// one JSON line in the TW_TRACE file, and the trace never holds the token or
// an API key, even when the server echoes them.
#include <chrono>
#include <regex>

#include "transport_e2e.h"

namespace tw::e2e {
namespace {

using std::chrono::milliseconds;
using testserver::Fault;

// Both hints are compared as whole strings, in the JSON document and after "hint: " in the text
// form, so any rewording in tw must be repeated here exactly.
const char* kSafeHint =
    "This is a network or server hiccup and nothing was changed. Run the command again; tw doctor checks the "
    "connection and the server.";
const char* kUnsafeHint =
    "tw did not retry, so it cannot create the change twice. Check what exists first (tw status, tw cs list), then "
    "run the command again if the change is not there. tw doctor checks the connection and the server.";

// The times value is the number of calls that fail before the server answers normally: 2 lets a
// third attempt succeed, while Fault::kAlways never runs out.
Fault failure(grpc::StatusCode code, const std::string& message, int times) {
  Fault f;
  f.code = code;
  f.message = message;
  f.times = times;
  return f;
}

Fault unavailable(const std::string& message, int times) {
  return failure(grpc::StatusCode::UNAVAILABLE, message, times);
}

// Keys come out in the object's iteration order and are compared with lists written
// alphabetically, so the check depends on order as well as on membership.
std::vector<std::string> keysOf(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

class RetryTraceE2E : public TransportE2E {
 protected:
  // Runs tw and reports how long it took.
  RunResult TimedCall(const std::string& method, std::vector<std::string> args, EnvMap env, milliseconds* took) {
    // A steady clock keeps system time changes out of the result. The span covers the whole run of
    // tw, not just its waits, so callers put only a lower bound on it.
    auto start = std::chrono::steady_clock::now();
    RunResult r = Call(method, std::move(args), std::move(env));
    *took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    return r;
  }
  // The path is the same for every call in a test, so trace lines add up across runs and later
  // counts must include the earlier ones.
  EnvMap traced() { return {{"TW_TRACE", tracePath().string()}}; }

  // Checks one trace line: its keys, method, code and error.
  static void ExpectTraceLine(const Json& line, const std::string& method, const std::string& code,
                              const std::string& error) {
    // The fraction is optional, has at most nine digits and may not end in zero: "05Z" and
    // "05.25Z" match as seconds, "05.250Z" does not.
    static const std::regex kTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z)");
    // TraceLines yields null for a line that does not parse; stopping here avoids indexing it. The
    // ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(line.is_object()) << line;
    // The whole key list must match, so an unexpected extra key fails too. Stream lines carry a
    // "stream" key and therefore cannot be checked with this helper.
    std::vector<std::string> keys = {"code", "duration_ms", "rpc", "time"};
    // An empty error argument means the key must be absent, not present with an empty value.
    if (!error.empty()) keys = {"code", "duration_ms", "error", "rpc", "time"};
    EXPECT_EQ(keys, keysOf(line)) << line;
    EXPECT_EQ("/tarnwick.core.v1." + method, line["rpc"]) << line;
    EXPECT_EQ(code, line["code"]) << line;
    if (!error.empty()) {
      EXPECT_EQ(error, line["error"]) << line;
    }
    // The type is tested first because get would throw on a value that is not a number. Zero is
    // allowed, as a call can take less than a millisecond.
    EXPECT_TRUE(line["duration_ms"].is_number_integer() && line["duration_ms"].get<int64_t>() >= 0) << line;
    EXPECT_TRUE(line["time"].is_string() && std::regex_match(line["time"].get<std::string>(), kTime)) << line;
  }
};

TEST_F(RetryTraceE2E, SafeMethodRecoversAfterTwoUnavailable) {
  ServerProcess* s = StartPlain();
  ASSERT_NE(nullptr, s);
  ASSERT_FALSE(s->ScriptFault("AuthService/GetAuthStatus", unavailable("backend restarting", 2)));
  milliseconds took{};
  RunResult r = TimedCall("AuthService/GetAuthStatus", {}, traced(), &took);
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  // A retry that recovers is silent for the user; only the journal and the trace show it.
  EXPECT_EQ("", r.err);
  EXPECT_EQ("user_alice", ParseJSON(r.out).value_or(Json())["subject_id"]) << r.out;
  // 250 ms after the first failure, 500 ms after the second.
  EXPECT_GE(took.count(), 700);

  auto calls = Calls(*s, "AuthService/GetAuthStatus");
  ASSERT_EQ(3u, calls.size());
  // With times set to 2, entries 0 and 1 are the scripted failures and entry 2 is the real answer.
  for (size_t i = 0; i < calls.size(); i++) {
    EXPECT_EQ(i < 2, calls[i].faulted);
    EXPECT_EQ(i < 2 ? grpc::StatusCode::UNAVAILABLE : grpc::StatusCode::OK, calls[i].code);
    EXPECT_EQ(std::string("Bearer ") + kToken, calls[i].Authorization()) << "every attempt carries the token";
  }

  // Mode keeps the special bits as well as the permissions and gives -1 if the file is missing, so
  // this also proves that the file exists.
  EXPECT_EQ(0600, Mode(tracePath()));
  auto lines = TraceLines();
  ASSERT_EQ(3u, lines.size()) << ReadFile(tracePath());
  ExpectTraceLine(lines[0], "AuthService/GetAuthStatus", "Unavailable", "backend restarting");
  ExpectTraceLine(lines[1], "AuthService/GetAuthStatus", "Unavailable", "backend restarting");
  ExpectTraceLine(lines[2], "AuthService/GetAuthStatus", "OK", "");

  // The file is appended to, never replaced.
  r = Call("AuthService/GetAuthStatus", {}, traced());
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  // The fault was used up by the first run, so this one needs a single attempt: 3 + 1 lines.
  EXPECT_EQ(4u, TraceLines().size());
}

TEST_F(RetryTraceE2E, PersistentUnavailableOnASafeMethodGivesUpAfterThreeAttempts) {
  ServerProcess* s = StartPlain();
  ASSERT_NE(nullptr, s);
  // The fault must outlast both runs of this test, six attempts in all.
  ASSERT_FALSE(s->ScriptFault("SliceService/ListSlices", unavailable("overloaded", Fault::kAlways)));
  const std::string message =
      "could not reach the server: the connection dropped on SliceService/ListSlices, 3 times in a row (overloaded)";

  milliseconds took{};
  RunResult r = TimedCall("SliceService/ListSlices", {R"({"account":"alice"})", "--json"}, traced(), &took);
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  EXPECT_EQ("", r.out);
  // Three attempts have two waits between them, 250 + 500 = 750 ms, which leaves 50 ms of slack.
  // The waits must stay at full length even though the fixture sets TW_TEST_WAIT_SCALE to 0.
  EXPECT_GE(took.count(), 700);
  // ErrorDoc parses all of standard error, so any stray output beside the document fails here.
  Json e = ErrorDoc(r);
  EXPECT_EQ("server_unavailable", e["code"]);
  EXPECT_EQ(message, e["message"]);
  EXPECT_EQ(kSafeHint, e["hint"]);
  EXPECT_EQ(true, e["retriable"]);
  EXPECT_EQ(3u, Calls(*s, "SliceService/ListSlices").size());
  auto lines = TraceLines();
  ASSERT_EQ(3u, lines.size());
  for (const Json& line : lines) ExpectTraceLine(line, "SliceService/ListSlices", "Unavailable", "overloaded");

  // The text form: message, then the hint.
  r = Call("SliceService/ListSlices", {R"({"account":"alice"})"});
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  EXPECT_EQ(message + "\nhint: " + kSafeHint + "\n", r.err);
  // The journal keeps the first run's entries: 3 + 3.
  EXPECT_EQ(6u, Calls(*s, "SliceService/ListSlices").size());
}

TEST_F(RetryTraceE2E, UnsafeMethodsFailAfterOneAttempt) {
  ServerProcess* s = StartPlain();
  ASSERT_NE(nullptr, s);
  struct Case {
    std::string method, request;
  };
  const Case cases[] = {
      {"AuthService/CreateApiKey", R"({"name":"ci"})"},
      // Begins with "Resolve" but changes state.
      {"FeedbackService/ResolveFeedback", R"({"id":"fb_1","resolution":"done"})"},
      {"SliceService/CreateSlice", R"({"ref":{"account":"alice","slice":"app"}})"},
  };
  // The trace file is shared by all the cases and grows by one line for each, whereas the journal
  // is filtered by method and stays at one entry per case.
  size_t traced_lines = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // This fault stays in force after the loop, and the auth keys command below relies on that for
    // CreateApiKey.
    ASSERT_FALSE(s->ScriptFault(c.method, unavailable("link reset", Fault::kAlways)));
    milliseconds took{};
    RunResult r = TimedCall(c.method, {c.request, "--json"}, traced(), &took);
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    EXPECT_EQ("", r.out);
    Json e = ErrorDoc(r);
    EXPECT_EQ("connection_dropped", e["code"]);
    EXPECT_EQ("the connection dropped while " + c.method +
                  " was in flight (link reset), so tw cannot tell whether the server applied it",
              e["message"]);
    EXPECT_EQ(kUnsafeHint, e["hint"]);
    // The member may be false or left out; only true fails.
    EXPECT_FALSE(e.value("retriable", false));
    EXPECT_EQ(1u, Calls(*s, c.method).size()) << "never repeated";
    auto lines = TraceLines();
    ASSERT_EQ(++traced_lines, lines.size());
    ExpectTraceLine(lines.back(), c.method, "Unavailable", "link reset");
  }

  // Through a command of its own: the key may or may not exist now, and tw
  // says so instead of creating a second one.
  RunResult r = Tw({"auth", "keys", "create", "--name", "ci"}, Opts({{"TW_TOKEN", kToken}}));
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  EXPECT_EQ("", r.out);
  EXPECT_EQ(
      "the connection dropped while AuthService/CreateApiKey was in flight (link reset), so tw cannot tell whether "
      "the server applied it\nhint: " +
          std::string(kUnsafeHint) + "\n",
      r.err);
  // One call from the loop and one from the command.
  EXPECT_EQ(2u, Calls(*s, "AuthService/CreateApiKey").size());
}

TEST_F(RetryTraceE2E, OtherFailuresAreNotRetried) {
  ServerProcess* s = StartPlain();
  ASSERT_NE(nullptr, s);
  // The fault covers one call only, so a retry would succeed and the exit code of 1 would be lost.
  ASSERT_FALSE(s->ScriptFault("AuthService/GetAuthStatus",
                              failure(grpc::StatusCode::INTERNAL, "disk on fire", 1)));
  RunResult r = Call("AuthService/GetAuthStatus", {}, traced());
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  // A status without a coded form reaches the user as it is.
  EXPECT_EQ("rpc error: code = Internal desc = disk on fire\n", r.err);
  EXPECT_EQ(1u, Calls(*s, "AuthService/GetAuthStatus").size());
  auto lines = TraceLines();
  ASSERT_EQ(1u, lines.size());
  ExpectTraceLine(lines[0], "AuthService/GetAuthStatus", "Internal", "disk on fire");
}

TEST_F(RetryTraceE2E, StreamOpeningIsTracedOnce) {
  ServerProcess* s = StartPlain();
  ASSERT_NE(nullptr, s);
  // Here a true result means success, the reverse of the ScriptFault checks.
  ASSERT_TRUE(s->Control("content.commit", Json{{"files", {{"/alice/a.txt", {{"data", "hello"}}}}}}));
  RunResult r = Call("RepositoryService/Checkout", {R"({"slice":{"account":"alice","slice":"home"}})"}, traced());
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  auto lines = TraceLines();
  ASSERT_EQ(1u, lines.size()) << ReadFile(tracePath());
  EXPECT_EQ("/tarnwick.core.v1.RepositoryService/Checkout", lines[0]["rpc"]);
  EXPECT_EQ(true, lines[0]["stream"]);
  EXPECT_EQ("OK", lines[0]["code"]);
}

TEST_F(RetryTraceE2E, UnwritableTraceIsIgnored) {
  ServerProcess* s = StartPlain();
  ASSERT_NE(nullptr, s);
  // Only the folder "t" is created; the two levels below it are left out so that the file cannot
  // be opened.
  std::filesystem::path missing = MakeDir("t") / "no" / "such" / "trace.jsonl";
  for (const std::string& value : {missing.string(), std::string("   ")}) {
    RunResult r = Call("AuthService/GetAuthStatus", {}, {{"TW_TRACE", value}});
    EXPECT_EQ(0, r.exitCode) << r.Describe();
    EXPECT_EQ("", r.err);
  }
  // tw must not create the missing folders to make room for its trace.
  EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));
  EXPECT_EQ(2u, Calls(*s, "AuthService/GetAuthStatus").size());
}

TEST_F(RetryTraceE2E, TraceNeverHoldsTheTokenOrAnAPIKey) {
  ServerProcess* s = StartPlain();
  ASSERT_NE(nullptr, s);
  // Servers that quote the credential back in their status messages.
  ASSERT_FALSE(s->ScriptFault("AuthService/GetAuthStatus",
                              unavailable(std::string("upstream refused Bearer ") + kToken + " (retrying)", 1)));
  RunResult r = Call("AuthService/GetAuthStatus", {}, traced());
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  ASSERT_FALSE(s->ScriptFault("SliceService/ListSlices",
                              failure(grpc::StatusCode::PERMISSION_DENIED,
                                      std::string("token ") + kToken + " lacks the slices scope", 1)));
  r = Call("SliceService/ListSlices", {R"({"account":"alice"})"}, traced());
  EXPECT_EQ(1, r.exitCode) << r.Describe();

  // An API key made and then used as the token.
  r = Tw({"auth", "keys", "create", "--name", "ci"}, Opts({{"TW_TOKEN", kToken}, {"TW_TRACE", tracePath().string()}}));
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  std::string key = r.out.substr(0, r.out.find('\n'));
  // An empty key would be found in every string and make the searches below meaningless.
  ASSERT_GE(key.size(), 8u) << r.Describe();
  ASSERT_FALSE(s->ScriptFault("AuthService/GetAuthStatus",
                              failure(grpc::StatusCode::UNAUTHENTICATED, "key " + key + " is not allowed here", 1)));
  r = Tw({"rpc", "call", "AuthService/GetAuthStatus"}, Opts({{"TW_TOKEN", key}, {"TW_TRACE", tracePath().string()}}));
  EXPECT_EQ(4, r.exitCode) << r.Describe();
  r = Tw({"auth", "status"}, Opts({{"TW_TOKEN", key}, {"TW_TRACE", tracePath().string()}}));
  EXPECT_EQ(0, r.exitCode) << r.Describe();

  std::string text = ReadFile(tracePath());
  auto lines = TraceLines();
  // The first call gives two lines, the failure and its retry; the other four commands give at
  // least one each, hence 6.
  ASSERT_GE(lines.size(), 6u) << text;
  int redacted = 0;
  for (const Json& line : lines) {
    std::string dumped = line.dump();
    EXPECT_EQ(std::string::npos, dumped.find(kToken)) << dumped;
    EXPECT_EQ(std::string::npos, dumped.find(key)) << dumped;
    // This counts lines, not occurrences.
    if (dumped.find("[redacted]") != std::string::npos) redacted++;
  }
  // One line for each of the three faults that quote a credential. Without this count, a trace
  // that simply dropped the error text would pass the searches above.
  EXPECT_EQ(3, redacted) << text;
  // The raw text is searched as well, because a line that does not parse becomes null in
  // TraceLines and would hide what it holds.
  EXPECT_EQ(std::string::npos, text.find(kToken));
  EXPECT_EQ(std::string::npos, text.find(key));
}

}  // namespace
}  // namespace tw::e2e
