// tw browse through the binary, with a stand-in xdg-open on PATH that records
// the argument vector it was given.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/strings.h"
#include "history_e2e.h"
#include "server/fault.h"

namespace tw::e2e {
namespace {

namespace fs = std::filesystem;

// Runs tw browse as a separate process and checks the link it prints or opens, its notes on stderr
// and its exit code. SetUp starts the test server, seeds slices and two files, and puts a fake
// xdg-open first on PATH. A run without --print reaches that script, and Opened waits for the file
// it writes. The server's journal counts requests, so tests clear it before a run they count.
// SetEnv and UnsetEnv act on the later runs of a test, so their order matters.
constexpr const char* kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class BrowseE2E : public HistoryE2E {
 protected:
  void SetUp() override {
    Start();
    // The folders nest: /acme holds /acme/web, which holds /acme/web/pricing. The last two slices
    // cover the same folder, one written with a trailing slash, so choosing between them is a tie.
    ASSERT_FALSE(server().Seed(Json::parse(R"({"slices": [
        {"account": "acme", "name": "home", "included_paths": ["/acme"]},
        {"account": "acme", "name": "web", "included_paths": ["/acme/web"], "visibility": "public"},
        {"account": "acme", "name": "pricing", "included_paths": ["/acme/web/pricing/"]},
        {"account": "acme", "name": "pricing2", "included_paths": ["/acme/web/pricing"]}]})")));
    Commit({{"/acme/app/main.go", File("package main\n")}, {"/acme/web/index.html", File("<p>\n")}});
    bin_ = MakeDir("bin");
    log_ = bin_ / "opener.log";
    fs::path opener = bin_ / "xdg-open";
    // The script writes one argument per line to a .tmp file and renames it last, so a test that
    // polls for the log cannot read half of it. The temporary stream closes at the end of this
    // statement, before tw can run the script.
    std::ofstream(opener) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << log_.string()
                          << ".tmp'\nmv '" << log_.string() << ".tmp' '" << log_.string() << "'\n";
    ::chmod(opener.c_str(), 0755);
    SetEnv("PATH", bin_.string() + ":" + Env()["PATH"]);
  }
  // The argument vector the opener got, one per line; "" when it did not run
  // within a few seconds.
  std::string Opened() {
    // 500 waits of 10 ms make about 5 seconds, since the opener may still be running when tw has
    // exited. Nothing deletes the log, so a second call in one test may return the first launch's
    // arguments.
    for (int i = 0; i < 500 && !fs::exists(log_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  size_t Calls(const char* method) { return server().journal().Count(method); }
  // Reads the code from a --json error on stderr, giving an empty string when stderr is not JSON
  // or holds no error.
  static std::string ErrorCode(const RunResult& r) {
    auto j = ParseJSON(r.err);
    return j.ok() && j->contains("error") ? (*j)["error"].value("code", std::string()) : "";
  }

  fs::path bin_, log_;
};

TEST_F(BrowseE2E, OpensSliceLinksWithTheirNotes) {
  RunResult r = Tw({"browse", "acme:app", "--path", "/acme/app/missing.txt"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  const std::string link = "https://web.test/slices/acme/app?path=%2Facme%2Fapp%2Fmissing.txt";
  // A missing path is a warning, not a failure: the link is opened all the same. Without --print,
  // stdout stays empty.
  EXPECT_EQ(
      "warning: /acme/app/missing.txt does not exist in acme/app at the latest published commit (unsubmitted or "
      "still-publishing changes are not visible yet).\n"
      "note: acme/app is private: the link only works for signed-in members of acme; others see a sign-in prompt.\n"
      "      To share it with anyone: tw slice update acme:app --visibility public\n"
      "opened " + link + "\n",
      r.err);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(link + "\n", Opened());

  // A public slice and a path that exists: nothing to say.
  RunResult web = Tw({"browse", "acme:web", "--path", "/acme/web/index.html", "--print"});
  ASSERT_EQ(0, web.exitCode) << web.Describe();
  EXPECT_EQ("", web.err);
  EXPECT_EQ("https://web.test/slices/acme/web?path=%2Facme%2Fweb%2Findex.html\n", web.out);

  RunResult missing = Tw({"browse", "acme:nope", "--print", "--web-url", "http://127.0.0.1:8082/app"});
  ASSERT_EQ(0, missing.exitCode) << missing.Describe();
  EXPECT_EQ("http://127.0.0.1:8082/app/slices/acme/nope\n", missing.out);
  EXPECT_EQ("warning: slice acme/nope does not exist or is not visible to you; the link will not work. Check the "
            "name with tw slice list acme.\n",
            missing.err);

  RunResult quiet = Tw({"browse", "acme:nope", "--print", "--quiet"});
  EXPECT_EQ("", quiet.err);
  EXPECT_EQ("https://web.test/slices/acme/nope\n", quiet.out);

  UnsetEnv("TW_TOKEN");
  server().journal().Clear();
  RunResult out = Tw({"browse", "acme:app", "--print"});
  ASSERT_EQ(0, out.exitCode) << out.Describe();
  EXPECT_EQ("note: not signed in, so acme/app was not checked. If it is private, the link only works for signed-in "
            "members of acme.\n",
            out.err);
  EXPECT_EQ(0u, Calls(""));
}

TEST_F(BrowseE2E, RepositoryPathsPickTheMostSpecificSlice) {
  struct Case {
    const char* path;
    const char* slice;
  };
  // /acme/webshop begins with the text /acme/web but is not below that folder, so matching must go
  // by whole path components and ends at /acme. No seeded slice covers /globex/x, and the answer
  // is then the slice name home under the path's own first component.
  const Case cases[] = {
      {"/acme/web/pricing/plans.md", "pricing"},  // equal lengths: the slice listed first
      {"/acme/web/index.html", "web"},
      {"/acme/webshop", "home"},
      {"/globex/x", "home"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    server().journal().Clear();
    RunResult r = Tw({"browse", c.path, "--print", "--quiet"});
    ASSERT_EQ(0, r.exitCode) << r.Describe();
    // Split keeps the empty piece before the leading slash: /acme/webshop gives "", acme, webshop.
    // So index 1 is the account, and Join puts %2F in front as well, giving %2Facme%2Fwebshop.
    std::string account = Split(c.path, "/")[1];
    EXPECT_EQ("https://web.test/slices/" + account + "/" + c.slice + "?path=" + Join(Split(c.path, "/"), "%2F") + "\n",
              r.out);
    EXPECT_EQ(1u, Calls("SliceService/ListSlices"));
  }
  UnsetEnv("TW_TOKEN");
  RunResult out = Tw({"browse", "/acme/web/index.html", "--print", "--quiet"});
  EXPECT_EQ("https://web.test/slices/acme/home?path=%2Facme%2Fweb%2Findex.html\n", out.out);
}

TEST_F(BrowseE2E, ChangesetPages) {
  // The id is cs_ and 16 hex digits; the handle in links and messages is the first 10, aaaa000011.
  // kHex starts differently, so the run by commit can only succeed through commit_id.
  std::string landed = std::string("sha256:") + kHex;
  auto put = server().Control("changeset.put", Json::parse(R"({"id": "cs_aaaa000011112222", "status": "landed",
      "commit_id": ")" + landed + R"(", "authoring_slice": {"account": "acme", "slice": "app"}})"));
  ASSERT_TRUE(put.ok()) << put.error().Text();

  RunResult byCommit = Tw({"browse", std::string("cs/") + kHex, "--print", "--quiet"});
  ASSERT_EQ(0, byCommit.exitCode) << byCommit.Describe();
  EXPECT_EQ("https://web.test/cs/aaaa000011\n", byCommit.out);
  EXPECT_EQ(std::string(kHex) + " is the commit changeset aaaa000011 landed as; linking the changeset.\n",
            byCommit.err);

  RunResult byHandle = Tw({"browse", "/cs/aaaa000011?tab=files", "--print"});
  ASSERT_EQ(0, byHandle.exitCode) << byHandle.Describe();
  EXPECT_EQ("https://web.test/cs/aaaa000011?tab=files\n", byHandle.out);
  EXPECT_EQ("", byHandle.err);

  RunResult unknown = Tw({"browse", "cs/ffff000011"});
  EXPECT_EQ(1, unknown.exitCode);
  EXPECT_EQ("no changeset or landed commit ffff000011\nhint: Check the id with tw cs list; tw prints changesets as 10 "
            "hex characters.\n",
            unknown.err);
  EXPECT_FALSE(fs::exists(log_));

  // The fault fires once. A second attempt would succeed and print no warning, so the expected
  // text also shows that this error is not retried.
  server().faults().Add("ChangesetService/GetChangeset",
                        testserver::Fault{.code = grpc::StatusCode::INTERNAL, .message = "boom", .times = 1});
  RunResult flaky = Tw({"browse", "cs/aaaa000011", "--print", "--quiet"});
  ASSERT_EQ(0, flaky.exitCode) << flaky.Describe();
  EXPECT_EQ("https://web.test/cs/aaaa000011\n", flaky.out);
  EXPECT_EQ("warning: could not check changeset aaaa000011: rpc error: code = Internal desc = boom\n", flaky.err);

  SetEnv("TW_TOKEN", "tok-unknown");
  RunResult stranger = Tw({"browse", "cs/aaaa000011", "--json"});
  EXPECT_EQ(1, stranger.exitCode);
  EXPECT_EQ("changeset_not_visible", ErrorCode(stranger)) << stranger.err;
}

TEST_F(BrowseE2E, UnreachableServerStillGivesTheLink) {
  SetEnv("TW_SERVER_ADDR", "127.0.0.1:1");
  SetEnv("TW_OFFLINE_LIMIT", "300ms");
  RunResult r = Tw({"browse", "acme:app", "--print"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ("https://web.test/slices/acme/app\n", r.out);
  EXPECT_TRUE(HasPrefix(r.err, "note: could not reach 127.0.0.1:1 to check acme/app: ")) << r.err;

  RunResult path = Tw({"browse", "/acme/web/index.html", "--print", "--quiet"});
  ASSERT_EQ(0, path.exitCode) << path.Describe();
  // With no slice listing to search, the path falls back to home, as it does when signed out.
  EXPECT_EQ("https://web.test/slices/acme/home?path=%2Facme%2Fweb%2Findex.html\n", path.out);

  RunResult cs = Tw({"browse", "cs/aaaa000011", "--print", "--quiet"});
  ASSERT_EQ(0, cs.exitCode) << cs.Describe();
  EXPECT_EQ("https://web.test/cs/aaaa000011\n", cs.out);
  EXPECT_TRUE(HasPrefix(cs.err, "warning: could not check changeset aaaa000011: ")) << cs.err;
}

// The browser is started with the caller's environment but none of tw's
// secrets.
TEST_F(BrowseE2E, OpenerGetsNoneOfTwsSecrets) {
  fs::path envLog = bin_ / "opener.env";
  // Rewriting the file truncates it but keeps the mode SetUp gave it, so it stays executable.
  std::ofstream(bin_ / "xdg-open") << "#!/bin/sh\nenv > '" << envLog.string() << ".tmp'\nmv '" << envLog.string()
                                   << ".tmp' '" << envLog.string() << "'\n";
  SetEnv("TARNWICK_TOKEN", "tok-old-name");
  SetEnv("TW_SERVICE_PRIVATE_KEY", "service-key");
  SetEnv("BROWSER_MARK", "kept");
  RunResult r = Tw({"browse", "acme:app"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  for (int i = 0; i < 500 && !fs::exists(envLog); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(envLog);
  std::stringstream ss;
  ss << in.rdbuf();
  // The added newline lets the first variable match too, and searching for newline plus name finds
  // names only at the start of a line.
  std::string env = "\n" + ss.str();
  // This must hold for the checks below to mean anything: in an empty log no secret would be found
  // either.
  EXPECT_NE(env.find("\nBROWSER_MARK=kept\n"), std::string::npos) << env;
  for (const char* secret : {"TW_TOKEN=", "TARNWICK_TOKEN=", "TW_SERVICE_PRIVATE_KEY="}) {
    EXPECT_EQ(env.find(std::string("\n") + secret), std::string::npos) << secret << env;
  }
}

TEST_F(BrowseE2E, OpenerThatCannotStartAndQuietOpening) {
  RunResult quiet = Tw({"browse", "claims", "--quiet"});
  ASSERT_EQ(0, quiet.exitCode) << quiet.Describe();
  EXPECT_EQ("", quiet.err);
  EXPECT_EQ("https://web.test/claims\n", Opened());

  SetEnv("PATH", MakeDir("empty").string());
  // The hint repeats the argument as typed, spaces included, hence the double spaces around
  // acme:app in the expected text.
  RunResult failed = Tw({"browse", " acme:app ", "--quiet"});
  EXPECT_EQ(1, failed.exitCode);
  EXPECT_EQ("could not open browser: exec: \"xdg-open\": executable file not found in $PATH\n"
            "hint: Run tw browse --print  acme:app  to print the URL.\n",
            failed.err);
  RunResult home = Tw({"browse"});
  EXPECT_EQ(1, home.exitCode);
  EXPECT_TRUE(HasSuffix(home.err, "\nhint: Run tw browse --print to print the URL.\n")) << home.err;

  RunResult two = Tw({"browse", "a:b", "c:d"});
  EXPECT_EQ(1, two.exitCode);
  EXPECT_TRUE(HasPrefix(two.err, "expected at most 1 argument(s), got 2\n")) << two.err;
}

}  // namespace
}  // namespace tw::e2e
