// tw import through the binary against the test server's own import: the
// phase lines, the summary and the files landed, reconnects after a drop,
// a fault or silence (numbering restarted by progress), --resume=false,
// --retries 0, a stream without result, the unary call for JSON and the
// checks made before anything is sent.
#include "e2e/gitimport/import_e2e.h"
#include "proto/core/v1/repository.pb.h"
#include "server/git_import.h"

namespace tw::e2e {
namespace {

namespace api = tarnwick::core::v1;

// Runs the import that the server carries out itself and checks the printed progress and summary,
// the requests sent and the tree that lands. A test bends the server in two ways: the fault list
// fails a call with a given status, and Control changes how an import behaves once it has started,
// such as dropping the stream after a commit. Plain runs use the streaming call and --json the
// unary one, so faults and call counts must name the call that the flags lead to. Progress made
// before a failure decides how the binary numbers its retries and whether it may retry at all.
class ServerImportE2E : public ImportE2E {};

TEST_F(ServerImportE2E, ShallowImportPrintsEachPhaseAndLandsTheTree) {
  auto repo = NewRepo("repo");
  AddCommit(repo, {{{"README.md", "hello\n"}, {"old.txt", "old\n"}}, "first"});
  // The subject holds a terminal escape sequence that would set the window title. Both output
  // streams must show its control bytes as the visible text \x1b and \x07.
  std::string head = AddCommit(repo, {{{"src/main.c", "int main;\n"}, {"old.txt", std::nullopt}},
                                      "second \x1b]0;title\x07"});
  // keep.txt lies beside the mount, not under it, and has to survive --replace.
  Commit({{"/zorn/lib/stale.txt", "stale"}, {"/zorn/lib/diary.md", "mine"}, {"/zorn/keep.txt", "keep"}});
  const std::string before = Content().Head();
  std::string id = head.substr(0, 12);

  // Files this import did not put there: refused, nothing lands.
  RunResult r = Tw({"import", repo.string(), "--mount", "/zorn/lib"});
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  EXPECT_NE(std::string::npos,
            r.err.find("/zorn/lib holds 2 file(s) this import did not put there: /zorn/lib/diary.md, /zorn/lib/stale.txt"))
      << r.err;
  // The same refusal and hint as the local road.
  EXPECT_NE(std::string::npos,
            r.err.find("\nhint: Pass --replace to remove or overwrite them, or import under another --mount.\n"))
      << r.err;
  // Standard error is parsed as a whole, so under --json it must hold one JSON document and no
  // progress lines.
  r = Tw({"import", repo.string(), "--mount", "/zorn/lib", "--json"});
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  EXPECT_EQ(Json::parse(r.err)["error"]["code"], "mount_not_empty") << r.err;
  EXPECT_EQ(before, Content().Head());
  EXPECT_EQ("mine", HeadData("/zorn/lib/diary.md"));

  // Asked for, they go, and both the progress and the summary count them.
  r = Tw({"import", repo.string(), "--mount", "/zorn/lib", "--replace"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  std::string native = Content().Head();
  // The four changed paths are the upserts of README.md and src/main.c and the deletions of
  // stale.txt and diary.md. old.txt is not among them, because the snapshot is compared with the
  // mount and not with the first commit.
  EXPECT_EQ("listing commits...\n"
            "found 1 commit(s)\n"
            "reading 1/1 " + id + " second \\x1b]0;title\\x07\n"
            "replacing 2 file(s) already under the mount\n"
            "uploading 1/1 " + id + " (4 changed path(s))\n"
            "publishing 1/1 " + id + "\n"
            "published 1/1 " + id + " -> " + native + " (4 changed path(s))\n"
            "import complete\n",
            r.err);
  EXPECT_EQ("imported 1 commit(s) from " + repo.string() + "\n"
            "mount: /zorn/lib\n"
            "replaced: 2 file(s) already under the mount\n"
            "mode: shallow\n"
            "final commit: " + native + "\n"
            "  " + id + " -> " + native + " second \\x1b]0;title\\x07\n",
            r.out);
  EXPECT_EQ("hello\n", HeadData("/zorn/lib/README.md"));
  EXPECT_EQ("int main;\n", HeadData("/zorn/lib/src/main.c"));
  EXPECT_EQ("<missing>", HeadData("/zorn/lib/stale.txt"));  // the mount now mirrors the tree
  EXPECT_EQ("<missing>", HeadData("/zorn/lib/diary.md"));
  EXPECT_EQ("keep", HeadData("/zorn/keep.txt"));
  // The refused runs may have left requests too. Last picks the one made with --replace.
  auto req = server().journal().Last("RepositoryService/ImportGitRepositoryStream")
                 ->Request<api::ImportGitRepositoryRequest>();
  EXPECT_EQ("zorn", req.authoring_slice().account());
  EXPECT_EQ("home", req.authoring_slice().slice());
  EXPECT_EQ("refs/global/main", req.target_ref());
  // No resume flag was passed, so resuming is the default.
  EXPECT_TRUE(req.resume());
  EXPECT_TRUE(req.replace());
}

TEST_F(ServerImportE2E, DeepOverURLClonesAndSendsTheModeAsTyped) {
  auto repo = LinearRepo("repo", 3);
  // --mode and --deep contradict each other on purpose: --deep wins, and the request below must
  // say "deep".
  RunResult r = Tw({"import", "file://" + repo.string(), "--mount", "/zorn/lib", "--mode", "shallow", "--deep",
                    "--max-commits", "2"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_TRUE(HasPrefix(r.err, "cloning repository...\nlisting commits...\nfound 2 commit(s)\n")) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("imported 2 commit(s) from file://")) << r.out;
  // A limit of 2 keeps the newest two of three commits, so the list holds commit 2 and commit 3.
  EXPECT_NE(std::string::npos, r.out.find(" commit 2\n")) << r.out;
  EXPECT_EQ("v3\n", HeadData("/zorn/lib/f3.txt"));
  auto req = server().journal().Last("RepositoryService/ImportGitRepositoryStream")
                 ->Request<api::ImportGitRepositoryRequest>();
  EXPECT_EQ("deep", req.mode());
  EXPECT_EQ(2, req.max_commits());

  // --mode alone goes as typed; the server refuses what it does not know.
  r = Tw({"import", repo.string(), "--mount", "/zorn/lib", "--mode", "sideways"});
  // The local import refuses the same word itself with invalid_mode. Here the request has to reach
  // the server with the word unchanged.
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  EXPECT_EQ("sideways", server().journal().Last("RepositoryService/ImportGitRepositoryStream")
                            ->Request<api::ImportGitRepositoryRequest>().mode());
}

TEST_F(ServerImportE2E, ReconnectsAndResumesWithoutLandingTwice) {
  auto repo = LinearRepo("repo", 4);
  size_t before = Content().MainLine().size();
  // Two attempts fail before any progress, then two drops each after new
  // progress: the numbering restarts at 1 after progress.
  server().faults().Add("RepositoryService/ImportGitRepositoryStream",
                        testserver::Fault{grpc::StatusCode::UNAVAILABLE, "upstream\nbusy", 2});
  Control("import.behaviour", Json{{"drop_after_commits", 1}, {"drop_times", 2}});
  RunResult r = Tw({"import", repo.string(), "--mount", "/zorn/lib", "--deep"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  // The line break in the server's message is printed as a space, so that each retry stays on one
  // line.
  EXPECT_NE(std::string::npos,
            r.err.find("connection lost (upstream busy); reconnecting in 0s (retry 1 of 8)...\n"
                       "connection lost (upstream busy); reconnecting in 0s (retry 2 of 8)...\n"))
      << r.err;
  EXPECT_NE(std::string::npos,
            r.err.find("published 1/4 ")) << r.err;
  // After a reconnect the server lists the commits afresh and reports the landed one as skipped,
  // which is how the run resumes without publishing it again.
  EXPECT_NE(std::string::npos,
            r.err.find("connection lost at commit 1 (connection reset by peer); reconnecting in 0s (retry 1 of 8)...\n"
                       "listing commits...\nfound 4 commit(s)\nskipped 1/4 "))
      << r.err;
  // The position counts skipped commits too: commit 1 was skipped and commit 2 published before
  // this drop. As that was new progress, the line says retry 1 and not retry 2.
  EXPECT_NE(std::string::npos,
            r.err.find("connection lost at commit 2 (connection reset by peer); reconnecting in 0s (retry 1 of 8)...\n"))
      << r.err;
  // Two attempts meet the fault, two are dropped and the fifth finishes.
  EXPECT_EQ(5u, Calls("RepositoryService/ImportGitRepositoryStream"));
  EXPECT_EQ(before + 4, Content().MainLine().size());  // each Git commit landed once
  EXPECT_NE(std::string::npos, r.out.find("imported 4 commit(s)")) << r.out;
}

TEST_F(ServerImportE2E, RetriesRunOutOrAreNotAllowed) {
  auto repo = LinearRepo("repo", 2);
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    int retryLines;
  };
  // A negative count means no retries, just like zero.
  for (const auto& c : std::vector<Case>{{"zero", {"--retries", "0"}, 0},
                                         {"negative", {"--retries=-3"}, 0},
                                         {"two", {"--retries", "2"}, 2}}) {
    SCOPED_TRACE(c.name);
    // The fault of the previous case never runs out by itself, and the call counts below are for
    // one case alone.
    server().faults().Clear();
    server().journal().Clear();
    server().faults().Add("RepositoryService/ImportGitRepositoryStream",
                          testserver::Fault{grpc::StatusCode::DEADLINE_EXCEEDED, "slow", testserver::Fault::kAlways});
    std::vector<std::string> args = {"import", repo.string(), "--mount", "/zorn/lib"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult r = Tw(args);
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    EXPECT_EQ(static_cast<size_t>(c.retryLines), CountOf(r.err, "connection lost")) << r.err;
    // The first attempt is not a retry, so --retries 2 makes three calls and prints two lines.
    EXPECT_EQ(static_cast<size_t>(c.retryLines + 1), Calls("RepositoryService/ImportGitRepositoryStream"));
    if (c.retryLines == 2) {
      EXPECT_NE(std::string::npos, r.err.find("(retry 2 of 2)")) << r.err;
    }
  }
  // A refusal is final at once.
  server().faults().Clear();
  server().journal().Clear();
  // The fault is there for one call only, so a retry would succeed. The exit code and the single
  // call together show that none was made.
  server().faults().Add("RepositoryService/ImportGitRepositoryStream",
                        testserver::Fault{grpc::StatusCode::PERMISSION_DENIED, "no", 1});
  RunResult r = Tw({"import", repo.string(), "--mount", "/zorn/lib"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ(1u, Calls("RepositoryService/ImportGitRepositoryStream"));
}

TEST_F(ServerImportE2E, ResumeOffAfterProgressStops) {
  auto repo = LinearRepo("repo", 3);
  Control("import.behaviour", Json{{"drop_after_commits", 1}, {"drop_times", 1}});
  RunResult r = Tw({"import", repo.string(), "--mount", "/zorn/lib", "--deep", "--resume=false"});
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  // Without resuming, a new attempt would not skip the published commit, so the run stops and
  // names the flag that continues it.
  EXPECT_NE(std::string::npos,
            r.err.find("the connection dropped after 1 commit(s) were published: rpc error: code = Unavailable desc = "
                       "connection reset by peer\nhint: Run the same tw import with --resume to continue where it "
                       "stopped."))
      << r.err;
  EXPECT_EQ(0u, CountOf(r.err, "reconnecting"));
  // Before anything is published a plain restart is still allowed.
  server().faults().Add("RepositoryService/ImportGitRepositoryStream",
                        testserver::Fault{grpc::StatusCode::ABORTED, "try again", 1});
  // The one drop asked for has been used up, so only the ABORTED fault is in the way. It comes
  // before this run has published anything, so a retry is allowed even with resuming off.
  r = Tw({"import", repo.string(), "--mount", "/zorn/lib", "--deep", "--resume=false"});
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_NE(std::string::npos, r.err.find("connection lost (try again); reconnecting in 0s (retry 1 of 8)...")) << r.err;
}

TEST_F(ServerImportE2E, SilenceAfterWorkingReconnects) {
  auto repo = LinearRepo("repo", 3);
  SetEnv("TW_TEST_WAIT_SCALE", "0.001");  // silence limit at its floor, delays of milliseconds
  // The stream stays open but nothing more arrives, so no error status ends the wait. The binary
  // has to notice the silence against its own limit.
  Control("import.behaviour", Json{{"silent_after_commits", 1}, {"silent_times", 1}});
  RunResult r = Tw({"import", repo.string(), "--mount", "/zorn/lib", "--deep"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  // The delay shows as 2ms because this test sets its own wait scale, whereas the other retry
  // lines in these tests print 0s.
  EXPECT_NE(std::string::npos,
            r.err.find("connection lost at commit 1 (the server went silent); reconnecting in 2ms (retry 1 of 8)...\n"))
      << r.err;
  EXPECT_NE(std::string::npos, r.out.find("imported 3 commit(s)")) << r.out;
}

TEST_F(ServerImportE2E, WaitingNoResultAndQuiet) {
  auto repo = LinearRepo("repo", 1);
  Control("import.behaviour", Json{{"waiting", true}});
  RunResult r = Tw({"import", repo.string(), "--mount", "/zorn/lib"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_TRUE(HasPrefix(r.err, "waiting for the previous connection of this import to finish its commit...\n")) << r.err;

  // The server still sends its waiting notice in this run, so --quiet has something to hold back.
  r = Tw({"import", repo.string(), "--mount", "/zorn/lib", "--quiet"});
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ("", r.out + r.err);

  // Switches the waiting notice off in the same step, so that only the missing result is tested.
  Control("import.behaviour", Json{{"waiting", false}, {"no_result", true}});
  server().journal().Clear();
  r = Tw({"import", repo.string(), "--mount", "/zorn/lib"});
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  EXPECT_NE(std::string::npos, r.err.find("import completed without a final result")) << r.err;
  // A stream that ends normally without a result is an error, not a lost connection, so it must
  // not be retried. The journal was cleared above because the two earlier runs made calls of their
  // own.
  EXPECT_EQ(1u, Calls("RepositoryService/ImportGitRepositoryStream"));  // not retried
}

TEST_F(ServerImportE2E, JSONUsesTheUnaryCall) {
  auto repo = LinearRepo("repo", 2);
  // Faults are tied to a method name, so this one has to name the unary call and not the stream.
  server().faults().Add("RepositoryService/ImportGitRepository",
                        testserver::Fault{grpc::StatusCode::UNAVAILABLE, "busy", 1});
  RunResult r = Tw({"import", repo.string(), "--mount", "/zorn/lib", "--deep", "--json"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  Json j = ParseOut(r.out);
  EXPECT_EQ(repo.string(), j["source"]);
  EXPECT_EQ("/zorn/lib", j["mount_path"]);
  EXPECT_EQ("deep", j["mode"]);
  EXPECT_EQ("refs/global/main", j["target_ref"]);
  EXPECT_EQ(Content().Head(), j["final_commit_id"]);
  ASSERT_EQ(2u, j["commits"].size());
  // Commits are listed oldest first.
  EXPECT_EQ("commit 1", j["commits"][0]["message"]);
  // No phase lines; the retry line still goes to standard error.
  EXPECT_EQ("connection lost (busy); reconnecting in 0s (retry 1 of 8)...\n", r.err);
  EXPECT_EQ(0u, Calls("RepositoryService/ImportGitRepositoryStream"));
  EXPECT_EQ(2u, Calls("RepositoryService/ImportGitRepository"));
}

TEST_F(ServerImportE2E, ChecksBeforeSending) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string code;
  };
  // The limit 4294967297 is 2^32 + 1. Cut down to 32 bits it would become 1 and look valid, so the
  // range has to be checked on the full number.
  const std::vector<Case> cases = {
      {"no mount", {"import", "src"}, "missing_mount"},
      {"single segment", {"import", "src", "--mount", "/zorn"}, "invalid_mount"},
      {"negative limit", {"import", "src", "--mount", "/zorn/x", "--max-commits", "-1"}, "invalid_max_commits"},
      {"limit beyond 32 bits", {"import", "src", "--mount", "/zorn/x", "--max-commits", "4294967297"},
       "invalid_max_commits"},
      {"two sources", {"import", "a", "b", "--mount", "/zorn/x"}, "invalid_args"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = c.args;
    args.push_back("--json");
    RunResult r = Tw(args);
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    EXPECT_EQ(c.code, ErrorCode(r)) << r.err;
  }
  // Each case adds --json, so the unary call is the one that would have been made.
  EXPECT_EQ(0u, Calls("RepositoryService/ImportGitRepository"));
  // With --slice the mount goes to the server unchecked.
  RunResult r = Tw({"import", "src", "--mount", "zorn", "--slice", "zorn:home", "--json"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ(1u, Calls("RepositoryService/ImportGitRepository"));
  EXPECT_EQ("zorn", server().journal().Last("RepositoryService/ImportGitRepository")
                        ->Request<api::ImportGitRepositoryRequest>().mount_path());
}

TEST_F(ServerImportE2E, LargeImportsThrottleCommitLines) {
  auto repo = LinearRepo("repo", 24);
  // With waits scaled down the throttle could let each commit's line through, and the bound below
  // would then fail.
  UnsetEnv("TW_TEST_WAIT_SCALE");  // the real 2 s throttle
  RunResult r = Tw({"import", repo.string(), "--mount", "/zorn/lib", "--deep"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_NE(std::string::npos, r.err.find("published 1/24 ")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("reading 24/24 ")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("published 24/24 ")) << r.err;
  // The first and last commits must each have their line. Those in between may be left out, so
  // fewer than 24 lines shows that the throttle held some back, while the summary still counts all
  // 24 commits.
  EXPECT_LT(CountOf(r.err, "published "), 24u) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("imported 24 commit(s)")) << r.out;
}

}  // namespace
}  // namespace tw::e2e
