// The runner's pure rules and its HTTP calls against a local server.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/test_tmpdir.h"
#include "base/text.h"
#include "runner/archive.h"
#include "runner/bridge.h"
#include "runner/job.h"
#include "runner/log_lines.h"
#include "runner/runner.h"
#include "runner/runner_cmd.h"
#include "secretmask/masker.h"
#include "server/tar_gz.h"
#include "server/test_server.h"

namespace tw::runner {
namespace {

using namespace std::chrono_literals;

// Checks the runner's rules for retries, archives, job folders and environment, log splitting,
// claims and base addresses, then its HTTP calls and the job's bridge. Many tests walk a table of
// cases, with SCOPED_TRACE naming the one that fails. The HTTP tests start a TestServer on a local
// port and inject a wait that returns at once, in places recording each duration, so whole retry
// schedules run without delay. The log tests mostly go through splitAll, which feeds pieces to
// LogLines and returns the batches it sent.
TEST(RunnerRetry, StatusesAndWaits) {
  struct {
    int status;
    bool rpc, forward;
  } cases[] = {{200, false, false}, {400, false, false}, {429, true, false}, {500, false, false},
               {502, true, true},   {503, true, true},   {504, true, true},  {505, false, false}};
  // 429 is the one status here on which the two rules differ: a run-service call tries it again, a
  // forwarded request does not. A plain 500 is final for both.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(RPCRetryStatus(c.status), c.rpc);
    EXPECT_EQ(ForwardRetryStatus(c.status), c.forward);
  }
  auto sum = [](const std::vector<Duration>& w) {
    Duration t{0};
    for (auto d : w) t += d;
    return t;
  };
  EXPECT_EQ(RPCRetryWaits(), (std::vector<Duration>{500ms, 1s, 2s, 4s, 8s}));
  // Five waits for attempts 2 to 6: 0.5 + 1 + 2 + 4 + 8 = 15.5 s.
  EXPECT_EQ(sum(RPCRetryWaits()), 15500ms);
  // Half the other schedule in total, as five doubling waits from 250 ms give: 0.25 + 0.5 + 1 + 2
  // + 4 = 7.75 s.
  EXPECT_EQ(sum(ForwardRetryWaits()), 7750ms);
}

// callRunnerRPC against a server answering from a list of statuses.
TEST(RunnerRetry, RunServiceCallsRetryOnlyWhatMayPass) {
  // An empty `err` stands for a call that succeeds in the end.
  struct {
    const char* name;
    std::vector<int> statuses;
    int attempts;
    std::string err;
  } cases[] = {
      {"bad request fails at once", {400}, 1, "SetRunOutput HTTP 400: answer 1"},
      {"unavailable six times", {503, 503, 503, 503, 503, 503}, 6, "SetRunOutput HTTP 503: answer 6"},
      {"throttled then fine", {429, 502, 200}, 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testserver::TestServer server;
    std::atomic<int> calls{0};
    auto statuses = c.statuses;
    server.HandleHTTP("POST", "/tarnwick.core.v1.AutomationRunService/SetRunOutput",
                      [&calls, statuses](testserver::HttpCall&) {
                        // The count before the increment picks the status. An attempt beyond the
                        // list makes at() throw instead of reading past the end.
                        int n = calls++;
                        // The number in the answer tells which attempt's body the error keeps (the
                        // sixth, after six 503s), and the blanks around it show that the body is
                        // trimmed.
                        return testserver::HttpReply{statuses.at(static_cast<size_t>(n)), "text/plain",
                                                     "  answer " + std::to_string(n + 1) + "\n"};
                      });
    ASSERT_FALSE(server.Start());
    HttpClient client(RunnerClientOptions());
    std::vector<Duration> waited;
    RunnerHTTP h{&client, "http://127.0.0.1:" + std::to_string(server.port()),
                 [&](const Context&, Duration d) -> Err {
                   waited.push_back(d);
                   // No error means "go on"; a wait that returned one would stand for an ended
                   // context.
                   return {};
                 }};
    Err e = callRunnerRPC(Context::Background(), h, "SetRunOutput", Json{{"runToken", "t"}});
    EXPECT_EQ(calls.load(), c.attempts);
    EXPECT_EQ(e ? e.Text() : "", c.err);
    // Only the bad request is refused for good.
    EXPECT_EQ(ReportRefusedForGood(e), c.statuses.front() == 400);
    // Waits lie between attempts, so six attempts make five waits and a call refused at once makes
    // none.
    EXPECT_EQ(waited.size(), static_cast<size_t>(c.attempts - 1));
    // Every attempt went on the one kept connection.
    EXPECT_EQ(server.HTTPConnections(), 1);
    // The body goes with its members sorted.
    auto sent = server.journal().Entries("/tarnwick.core.v1.AutomationRunService/SetRunOutput");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].requests.at(0), R"({"runToken":"t"})");
  }
}

// One leading slash, "." and empty segments are dropped, and ".." is resolved as long as it stays
// inside: "a/b/../c" gives "a/c". A name that climbs out or leaves nothing gives nullopt.
// "//etc/passwd" is refused too, although "/x.txt" is taken.
TEST(RunnerArchive, EntryNames) {
  struct {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {{"/x.txt", "x.txt"},     {"./x.txt", "x.txt"},  {"a//b/./c", "a/b/c"}, {"../x", std::nullopt},
               {"a/../../x", std::nullopt}, {".", std::nullopt}, {"..", std::nullopt},  {"//etc/passwd", std::nullopt},
               {"a/b/../c", "a/c"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ArchiveEntryPath(c.in), c.want);
  }
}

// Names that climb out and entries that are no regular files are skipped without an error, so one
// odd entry does not fail the whole archive.
TEST(RunnerArchive, ExtractsFilesOnlyAndStaysInside) {
  testing::TempDir tmp;
  std::string work = tmp / "work";
  ASSERT_FALSE(MakeDirAll(work, 0755));
  testserver::TarGzWriter tar;
  tar.File("/x.txt", "slash");
  tar.File("./y.txt", "dot", 0755);
  tar.File("../escape", "no");
  tar.File("a/../../escape2", "no");
  // In a tar header type '2' is a symbolic link and '5' a directory.
  tar.Entry("link", '2', "/etc/passwd");
  tar.Entry("dir", '5');
  // An entry with no permission bits must still come out readable; the mode is checked as 0644
  // below.
  tar.File("zero-mode", "z", 0);
  // 129 bytes, longer than the 100-byte name field of a tar header, so the reader must put the
  // full name together from more than that field.
  std::string longName = std::string(120, 'n') + "/deep.txt";
  tar.File(longName, "long");
  std::string bytes = tar.Finish();
  ArchiveExtractor x(work);
  // Pieces of any size, as a download delivers them.
  for (size_t i = 0; i < bytes.size(); i += 7) ASSERT_FALSE(x.Write(std::string_view(bytes).substr(i, 7)));
  ASSERT_FALSE(x.Finish());
  EXPECT_EQ(*ReadFile(work + "/x.txt"), "slash");
  EXPECT_EQ(*ReadFile(work + "/y.txt"), "dot");
  EXPECT_EQ(*ReadFile(work + "/" + longName), "long");
  EXPECT_FALSE(std::filesystem::exists(tmp / "escape"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "escape2"));
  // symlink_status looks at the link itself. A plain exists() would follow it and so judge the
  // target instead.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(work + "/link")));
  struct stat st {};
  ASSERT_EQ(::stat((work + "/zero-mode").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // x.txt, y.txt, zero-mode and deep.txt count; the two climbing names, the link and the directory
  // do not.
  EXPECT_EQ(x.filesWritten(), 4);
}

TEST(RunnerArchive, CutOffOrNotGzipFails) {
  testing::TempDir tmp;
  testserver::TarGzWriter tar;
  tar.File("a.txt", std::string(100000, 'a'));
  std::string bytes = tar.Finish();
  {
    ArchiveExtractor x(tmp.path());
    // Half an archive is no error yet, since more bytes could follow; only Finish knows that the
    // stream ended too early.
    EXPECT_FALSE(x.Write(std::string_view(bytes).substr(0, bytes.size() / 2)));
    Err e = x.Finish();
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), "gzip: unexpected EOF");
  }
  ArchiveExtractor y(tmp.path());
  // Bytes that are no gzip stream fail at the first Write, without waiting for Finish.
  Err e = y.Write("<html>not an archive</html>");
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("gzip:"), std::string::npos) << e.Text();
}

// The account is cut from the front of the folder only as a whole segment, so "/acme-x/tools"
// keeps its first part under account "acme". The working dir is then applied below the folder and
// may climb, but not above the root: "../lib" from /w/tools/ci gives /w/tools/lib, while
// "../../.." from /w/tools is refused. An absolute working dir counts as relative to the job's
// folder.
TEST(RunnerJob, WorkingFolders) {
  struct {
    const char* name;
    std::string folder, account, workingDir;
    std::string want;  // "!" for a refusal
  } cases[] = {
      {"account root", "/acme", "acme", "", "/w"},
      {"folder below", "/acme/tools/ci", "acme", "", "/w/tools/ci"},
      {"single dot", "/acme/tools", "acme", " . ", "/w/tools"},
      {"working dir", "/acme/tools", "acme", "sub/dir", "/w/tools/sub/dir"},
      {"working dir climbs inside", "/acme/tools/ci", "acme", "../lib", "/w/tools/lib"},
      {"trailing slash", "/acme/tools/", "acme", "", "/w/tools"},
      {"account prefix is a whole segment", "/acme-x/tools", "acme", "", "/w/acme-x/tools"},
      {"folder climbs out", "/acme/../../etc", "acme", "", "!"},
      {"account prefix cut mid-segment would climb", "/acme../x", "acme", "", "/w/acme../x"},
      {"working dir climbs out", "/acme/tools", "acme", "../../..", "!"},
      {"absolute working dir stays inside", "/acme", "acme", "/etc", "/w/etc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runnerClaimJob j;
    j.folder = c.folder;
    j.account = c.account;
    j.working_dir = c.workingDir;
    auto got = JobWorkingDir("/w", j);
    if (c.want == "!") {
      EXPECT_FALSE(got.ok());
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// CheckRunID returns an error for a bad ID, so false means accepted. Dots are fine within an ID,
// but "." and ".." alone are refused, as are separators of either kind, blanks and the empty ID.
TEST(RunnerJob, RunIDs) {
  for (const char* ok : {"run_1", "run-2.a"}) EXPECT_FALSE(CheckRunID(ok)) << ok;
  for (const char* bad : {"", ".", "..", "a/b", "../x", "a b", "a\\b"}) EXPECT_TRUE(CheckRunID(bad)) << bad;
}

// Later sources win in the order host, runner's own variables, env, inputs, secrets. A name set
// twice keeps its first place and takes the last value, which is why HOME stays at the front with
// the job's value.
TEST(RunnerJob, EnvironmentOrderAndWinners) {
  runnerClaimJob j;
  j.run_id = "run_1";
  j.account = "acme";
  j.automation_id = "tools/ci";
  j.folder = "/acme/tools";
  j.event_kind = "manual";
  j.target_ref = "refs/global/main";
  j.env = {{"SHARED", "env"}, {"HOME", "/job-home"}};
  // An input's name is trimmed, put in upper case, its "-" turned to "_" and prefixed: "
  // build-mode " becomes INPUT_BUILD_MODE.
  j.inputs = {{" build-mode ", "fast"}, {"shared", "input"}};
  // INPUT_SHARED collides with the input "shared" on purpose. The secret's value wins but sits in
  // the input's place, ahead of API_KEY.
  j.secrets = {{"INPUT_SHARED", "secret"}, {"API_KEY", "k"}};
  // Of these only HOME and PATH reach the job; the tokens and the cloud key are left out.
  std::vector<std::string> host = {"HOME=/home/u", "TW_TOKEN=user-token", "TARNWICK_RUNNER_TOKEN=x", "PATH=/bin",
                                   "GH_TOKEN=gh", "AWS_SECRET_ACCESS_KEY=aws"};
  auto env = JobEnvironment(host, j, "http://127.0.0.1:1", "/j/event.json", "/j/secrets");
  std::vector<std::string> want = {
      "HOME=/job-home",  // env wins over the runner's
      "PATH=/bin",
      "TARNWICK_BRIDGE_URL=http://127.0.0.1:1",
      "TARNWICK_EVENT_FILE=/j/event.json",
      "TARNWICK_SECRETS_DIR=/j/secrets",
      "TARNWICK_RUN_ID=run_1",
      "TARNWICK_ACCOUNT=acme",
      "TARNWICK_AUTOMATION_ID=tools/ci",
      "TARNWICK_FOLDER=/acme/tools",
      "TARNWICK_EVENT=manual",
      "TARNWICK_REF=refs/global/main",
      "SHARED=env",
      "INPUT_BUILD_MODE=fast",
      "INPUT_SHARED=secret",  // secrets win over inputs
      "API_KEY=k",
  };
  // Comparing the whole list checks the order and the absence of the host's credentials at once.
  EXPECT_EQ(env, want);
}

// A timeout decides the outcome even when the script ended with zero, as the last case shows. The
// exit text passed in is used only for a failure without a timeout, and a success carries no
// error.
TEST(RunnerJob, OutcomeTexts) {
  struct {
    bool zero, timedOut;
    std::chrono::milliseconds limit;
    std::string outcome, error;
  } cases[] = {
      {true, false, 5min, "succeeded", ""},
      {false, false, 5min, "failed", "exit status 3"},
      {false, true, 5min, "failed", "bash runner timed out after 5m0s"},
      {false, true, 90min, "failed", "bash runner timed out after 1h30m0s"},
      {true, true, 500ms, "failed", "bash runner timed out after 500ms"},
  };
  for (const auto& c : cases) {
    auto o = ScriptOutcome(c.zero, c.timedOut, c.limit, "exit status 3");
    EXPECT_EQ(o.outcome, c.outcome);
    EXPECT_EQ(o.error, c.error);
  }
  // Zero and negative limits both mean the default; a positive one is taken as milliseconds.
  EXPECT_EQ(JobTimeout(0), kDefaultJobTimeout);
  EXPECT_EQ(JobTimeout(-5), kDefaultJobTimeout);
  EXPECT_EQ(JobTimeout(1500), 1500ms);
}

// Returns the batches in the order LogLines sent them. Finish is called here, so an unfinished
// last line is included; a test of what leaves earlier must use LogLines directly.
std::vector<std::vector<std::string>> splitAll(const std::vector<std::string>& pieces,
                                               std::shared_ptr<const secretmask::Masker> m = nullptr,
                                               size_t maxLine = kMaxLogLineBytes) {
  std::vector<std::vector<std::string>> batches;
  LogLines l(std::move(m), [&](std::vector<std::string> b) { batches.push_back(std::move(b)); }, kLogBatchLines,
             maxLine);
  for (const auto& p : pieces) l.Write(p);
  l.Finish();
  return batches;
}

// A batch holds up to 100 lines, so 250 lines leave as 100, 100 and 50. Exactly 100 lines leave no
// empty batch behind, and no output sends nothing at all.
TEST(RunnerLog, LinesAndBatches) {
  std::string lines250;
  for (int i = 0; i < 250; ++i) lines250 += "line " + std::to_string(i) + "\n";
  std::string lines100;
  for (int i = 0; i < 100; ++i) lines100 += "x\n";
  struct {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<size_t> batchSizes;
  } cases[] = {
      {"250 lines", {lines250}, {100, 100, 50}},
      {"exactly 100", {lines100}, {100}},
      {"no output", {}, {}},
      {"last line without end", {"a\nb"}, {2}},
      {"empty lines count", {"\n\n"}, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = splitAll(c.pieces);
    std::vector<size_t> sizes;
    for (const auto& x : b) sizes.push_back(x.size());
    EXPECT_EQ(sizes, c.batchSizes);
  }
  // Pieces break in the middle of lines, and the line end may be "\r\n"; lines are joined across
  // pieces and lose both characters.
  auto b = splitAll({"one\r\ntw", "o\r\n", "thr", "ee"});
  EXPECT_EQ(b, (std::vector<std::vector<std::string>>{{"one", "two", "three"}}));
}

// Finish is not called before the check, so the one batch must have left from Write itself, at the
// hundredth line.
TEST(RunnerLog, FullBatchesLeaveBeforeTheEnd) {
  int sent = 0;
  LogLines l(nullptr, [&](std::vector<std::string>) { ++sent; });
  for (int i = 0; i < 100; ++i) l.Write("x\n");
  EXPECT_EQ(sent, 1);
}

// A sign-in problem, a timeout, throttling or a server error may pass later, so the run's report
// must stay open to another try.
TEST(RunnerLog, ForbiddenOrBusyAnswersAreNoRefusalForGood) {
  for (int st : {401, 403, 408, 429, 500, 503}) {
    SCOPED_TRACE(st);
    EXPECT_FALSE(ReportRefusedForGood(Err(RunnerRPCError("FinishRun", st, "x"))));
  }
  // The status is found through the wrapping as well, so callers may add context to the error
  // without changing the verdict.
  EXPECT_TRUE(ReportRefusedForGood(Wrap(Err(RunnerRPCError("FinishRun", 422, "x")), "finishing")));
  // An error that carries no HTTP status says nothing about the server's decision and is no
  // refusal.
  EXPECT_FALSE(ReportRefusedForGood(MakeError("connection refused")));
}

// The pieces of one long line fill batches by bytes, not by lines: what
// waits to be sent follows the bytes, never the line's length.
TEST(RunnerLog, BatchesOfALongLineAreBoundedInBytes) {
  std::vector<size_t> bytes;
  // Pieces of at most 10 bytes and batches of at most 40, beside the usual limit on lines.
  LogLines l(
      nullptr,
      [&](std::vector<std::string> b) {
        size_t n = 0;
        for (const auto& x : b) n += x.size();
        bytes.push_back(n);
      },
      kLogBatchLines, 10, 40);
  l.Write(std::string(1000, 'y'));
  // Ends a line that was already cut exactly at the limit; the count below shows that this adds no
  // further batch.
  l.Write("\n");
  l.Finish();
  size_t total = 0;
  for (size_t n : bytes) {
    EXPECT_LE(n, 40u);
    total += n;
  }
  EXPECT_EQ(total, 1000u);
  // 1000 bytes make 100 pieces of 10, and four of those fill a batch: 25 batches. Counted by lines
  // alone, the 100 pieces would have fitted in a single one.
  EXPECT_EQ(bytes.size(), 25u);
}

TEST(RunnerLog, LongLinesAreCutOnCharacterBoundariesAndStillMasked) {
  // A small limit shows the rule: pieces fit, no character is split, and a
  // secret that straddles a cut is masked whole.
  auto m = secretmask::New({"SECRETVALUE"});
  // A cut of the raw line at 16 bytes would fall two characters into the secret, which starts at
  // byte 14. The two-byte characters further on check that a cut does not split one.
  std::string line = std::string(14, 'a') + "SECRETVALUE" + std::string(5, 'b') + "\xC3\xA9\xC3\xA9" + "tail\n";
  auto b = splitAll({line}, m, 16);
  ASSERT_EQ(b.size(), 1u);
  std::string joined;
  for (const auto& piece : b[0]) {
    EXPECT_LE(piece.size(), 16u) << piece;
    joined += piece;
  }
  // Joined again, the pieces must give the masked line with nothing lost or doubled, wherever the
  // cuts fell.
  EXPECT_EQ(joined, std::string(14, 'a') + "***" + std::string(5, 'b') + "\xC3\xA9\xC3\xA9" + "tail");
  for (const auto& piece : b[0]) EXPECT_TRUE(ValidUTF8(piece)) << piece;
  // Nothing after a long line is lost.
  auto c = splitAll({std::string(40, 'z') + "\nnext\n"}, nullptr, 16);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].back(), "next");
  // 40 bytes are cut into 16, 16 and 8, and "next" makes the fourth piece.
  EXPECT_EQ(c[0].size(), 4u);
}

TEST(RunnerLog, InvalidUTF8BecomesReplacement) {
  auto b = splitAll({"ok \xFF\xFE end\n"});
  ASSERT_EQ(b.size(), 1u);
  // Each bad byte gets a replacement character of its own, so two bytes give two of them.
  EXPECT_EQ(b[0][0], "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
}

TEST(RunnerLog, SecretsMaskedPerLine) {
  auto m = secretmask::New({"hunter22", "abc"});
  auto b = splitAll({"pw=hunter22 abc\n"}, m);
  // The three-letter secret is left as it stands, while the longer one is masked.
  EXPECT_EQ(b, (std::vector<std::vector<std::string>>{{"pw=*** abc"}}));
}

// A 64-bit number may come as a string, as in protobuf's JSON form, so "1500" is read as 1500.
// Members the record does not know are skipped, and absent ones are no failure.
TEST(RunnerClaim, ParsesTheJobRecord) {
  auto j = ParseClaimJob(R"({"run_id":"run_1","run_token":"t","secrets":{"A":"v"},"timeout_ms":"1500",
                            "inputs":{"x":"1"},"unknown":{"ignored":true}})");
  ASSERT_TRUE(j.ok()) << j.error().Text();
  EXPECT_EQ(j->run_id, "run_1");
  EXPECT_EQ(j->secrets.at("A"), "v");
  EXPECT_EQ(j->timeout_ms, 1500);
  // Text that is no JSON, an array, wrong types at the top and inside a map, and a string that is
  // no number: each fails the whole record, and no value is converted or dropped quietly.
  for (const char* bad : {"<html>", "[]", R"({"run_id":5})", R"({"secrets":{"A":1}})", R"({"timeout_ms":"x"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseClaimJob(bad).ok());
  }
}

// A loopback address gets http even without `insecure`, while the named host stays on https even
// with it. Port 443 is left out of an https address and other ports are kept. The flag wins over
// the address and keeps its port, 80 included.
TEST(RunnerBase, Addresses) {
  struct {
    std::string flag, addr;
    bool insecure;
    std::string want;
  } cases[] = {
      {"", "[::1]:9000", false, "http://[::1]:9000"},
      {"", "api.example.test:443", false, "https://api.example.test"},
      {"", "api.example.test:8443", false, "https://api.example.test:8443"},
      {"", "api.example.test", true, "https://api.example.test"},
      {"", "https://api.example.test//", false, "https://api.example.test"},
      {" http://10.0.0.1:80/ ", "ignored:1", false, "http://10.0.0.1:80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr + c.flag);
    EXPECT_EQ(runnerBaseURL(c.flag, c.addr, c.insecure), c.want);
  }
}

}  // namespace
}  // namespace tw::runner

namespace tw::runner {
namespace {

// The bridge in process, against a server whose artifact route answers
// from a list of statuses.
TEST(RunnerBridge, ForwardsWithRetriesAndRelaysHeaders) {
  testserver::TestServer server;
  std::atomic<int> calls{0};
  server.HandleHTTP("PUT", "/automation-artifacts/*", [&calls](testserver::HttpCall& c) {
    // The first two calls get 503 and the third gets through, which makes two waits.
    if (calls++ < 2) return testserver::HttpReply{503, "text/plain", "down"};
    // The answer repeats the path and query as they arrived, so the test can see what the bridge
    // sent on.
    testserver::HttpReply r{201, "application/json", "{\"stored\":\"" + c.path + "?" + c.query + "\"}"};
    r.headers.emplace_back("X-Artifact-SHA256", "abc");
    r.headers.emplace_back("X-Other", "dropped");
    return r;
  });
  ASSERT_FALSE(server.Start());
  HttpClient client(RunnerClientOptions());
  std::vector<Duration> waited;
  RunnerHTTP h{&client, "http://127.0.0.1:" + std::to_string(server.port()), [&](const Context&, Duration d) -> Err {
                 waited.push_back(d);
                 return {};
               }};
  auto bridge = startRunnerBridge(h, "rtok", nullptr);
  ASSERT_TRUE(bridge.ok()) << bridge.error().Text();
  // Plays the job's side: a client of its own that knows just the bridge's address.
  HttpClient job;
  HttpRequest req;
  req.method = "PUT";
  // "%3F" must stay encoded on its way through; decoded, it would be a "?" and start the query too
  // early.
  req.url = (*bridge)->URL() + "/artifacts/a%3Fb/c.txt?x=1";
  req.body = "bytes";
  req.headers.Set("X-Digest", "d");
  auto resp = job.Do(Context::Background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "{\"stored\":\"/automation-artifacts/a%3Fb/c.txt?x=1\"}");
  EXPECT_EQ(resp->headers.Get("X-Artifact-SHA256"), "abc");
  // Answer headers are relayed by choice: the checksum comes through, an unknown one does not.
  EXPECT_EQ(resp->headers.Get("X-Other"), "");
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(waited, (std::vector<Duration>{250ms, 500ms}));
  auto sent = server.journal().Entries("/automation-artifacts/a%3Fb/c.txt");
  // The journal holds one entry for each attempt, so the two failed ones count too.
  ASSERT_EQ(sent.size(), 3u);
  // The job sent no Authorization header; the bridge adds the run token itself, so the job need
  // not hold it.
  EXPECT_EQ(sent[2].Authorization(), "Bearer rtok");
  // Request headers are not passed on wholesale either: the job's X-Digest does not reach the
  // server.
  EXPECT_EQ(sent[2].Metadata("x-digest"), "");
  (*bridge)->Close();
}

// Only a caller that has the job's bridge address with its secret gets
// through: the bare port, another secret or a secret's prefix are refused
// (403) before the service is asked.
TEST(RunnerBridge, ACallWithoutTheJobsSecretIsRefused) {
  // The secret must be the whole first segment, in the same case. What remains starts with "/"
  // even if nothing followed, so "/s3cr3t?x=1" becomes "/?x=1".
  const struct {
    const char* target;
    bool ok;
    const char* rest;
  } cases[] = {
      {"/s3cr3t/tw/output/set", true, "/tw/output/set"}, {"/s3cr3t", true, "/"},
      {"/s3cr3t?x=1", true, "/?x=1"},                    {"/s3cr3t/", true, "/"},
      {"/tw/output/set", false, ""},                     {"/s3cr3", false, ""},
      {"/s3cr3tX/tw", false, ""},                        {"/S3CR3T/tw", false, ""},
      {"", false, ""},                                   {"s3cr3t/tw", false, ""},
  };
  for (const auto& c : cases) {
    // A copy, because StripBridgeSecret cuts the secret from the string it is given.
    std::string t = c.target;
    EXPECT_EQ(StripBridgeSecret("s3cr3t", &t), c.ok) << c.target;
    if (c.ok) {
      EXPECT_EQ(t, c.rest) << c.target;
    }
  }
  std::string t = "/x";
  // An empty secret lets no target through, rather than matching every one.
  EXPECT_FALSE(StripBridgeSecret("", &t));

  testserver::TestServer server;
  ASSERT_FALSE(server.Start());
  HttpClient client(RunnerClientOptions());
  RunnerHTTP h{&client, "http://127.0.0.1:" + std::to_string(server.port()),
               [](const Context&, Duration) -> Err { return {}; }};
  // With the check of the calling user off, the refusals below can come only from the secret.
  auto a = startRunnerBridge(h, "rtok-a", nullptr, BridgeOptions{.spoolDir = "", .checkPeerUser = false});
  auto b = startRunnerBridge(h, "rtok-b", nullptr, BridgeOptions{.spoolDir = "", .checkPeerUser = false});
  ASSERT_TRUE(a.ok() && b.ok());
  const std::string& url = (*a)->URL();
  size_t slash = url.find('/', 7);
  ASSERT_NE(slash, std::string::npos) << url;
  const std::string bare = url.substr(0, slash);
  // Each bridge has a secret of its own, so one job's address does not open another's bridge.
  EXPECT_NE((*a)->URL().substr(slash), (*b)->URL().substr((*b)->URL().find('/', 7)));
  HttpClient job;
  // Two calls to the first bridge's port: one with no secret, one with the second bridge's.
  for (const std::string& u :
       {bare + "/tw/output/set", bare + (*b)->URL().substr((*b)->URL().find('/', 7)) + "/tw/output/set"}) {
    HttpRequest req;
    req.method = "POST";
    req.url = u;
    req.body = R"({"key":"k","value":"v"})";
    auto resp = job.Do(Context::Background(), req);
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    EXPECT_EQ(resp->status, 403) << u;
    EXPECT_NE(resp->body.find("lacks its secret"), std::string::npos) << resp->body;
  }
  // The redirects of the router keep the secret.
  HttpRequest req;
  req.method = "GET";
  req.url = url + "/tw";
  auto resp = job.Do(Context::Background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  // The client followed the redirect, so this is the final address. Had the router answered with
  // "/tw/" alone, the secret would be gone and the call would end in 403 instead of 404.
  EXPECT_EQ(resp->url, url + "/tw/");
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(resp->body, "unknown bridge endpoint\n");
  // The refused calls must have stopped at the bridge, so the service has no record of them.
  EXPECT_TRUE(server.journal().Entries("/tarnwick.core.v1.AutomationRunService/SetRunOutput").empty());
  (*a)->Close();
  (*b)->Close();
}

}  // namespace
}  // namespace tw::runner
