// tw import --local through the binary: git reads a repository made at test
// time, blobs go up, commits are published in batches and the test server
// lands them; resumption after a failed publish, all already imported, the
// first snapshot against the files under the mount, batch bounds, retries,
// clone failures, JSON, and paths that would leave the mount.
#include <unistd.h>

#include "e2e/gitimport/import_e2e.h"
#include "proto/core/v1/repository.pb.h"

namespace tw::e2e {
namespace {

namespace api = tarnwick::core::v1;

// Runs the binary's local import and checks each run from three sides: the text or JSON it prints,
// the requests the server's journal recorded, and the files and commits on the main line. A test
// builds a git repository, runs Local, then finds what was sent for a commit through Input, which
// reads the journal by way of Batches. The journal and the fault list carry over from one run to
// the next within a test, so a test that counts the calls of a later run clears them first.
class LocalImportE2E : public ImportE2E {
 protected:
  // Keeps the journal's order, because tests index into the result: Batches()[0] must be the first
  // batch sent since the journal was last cleared.
  std::vector<api::ImportGitCommitBatchRequest> Batches() {
    std::vector<api::ImportGitCommitBatchRequest> out;
    for (const auto& e : server().journal().Entries("RepositoryService/ImportGitCommitBatch")) {
      out.push_back(e.Request<api::ImportGitCommitBatchRequest>());
    }
    return out;
  }
  std::vector<int> BatchSizes() {
    std::vector<int> out;
    for (const auto& b : Batches()) out.push_back(b.commits_size());
    return out;
  }
  // Returns a copy of the first match, so a commit sent twice shows its earliest sending. A commit
  // that was not sent gives nullopt, and callers that use -> directly rely on having checked that
  // the run succeeded.
  std::optional<api::ImportGitCommitInput> Input(const std::string& gitID) {
    for (const auto& b : Batches()) {
      for (const auto& c : b.commits()) {
        if (c.git_commit_id() == gitID) return c;
      }
    }
    return std::nullopt;
  }
  // Turns each edit into one comparable string and leaves the mode out when it is zero, as for
  // deletions. A file with mode 33188 becomes "upsert /zorn/lib/mod 100644", while a removed one
  // is just "delete /zorn/lib/mod".
  static std::vector<std::string> EditLines(const api::ImportGitCommitInput& in) {
    std::vector<std::string> out;
    for (const auto& e : in.edits()) out.push_back(e.op() + " " + e.path() + (e.mode() ? " " + Octal(e.mode()) : ""));
    return out;
  }
  static std::string Octal(uint32_t m) {
    // The largest 32-bit value takes 11 octal digits, so 16 bytes hold it with its terminator.
    char buf[16];
    snprintf(buf, sizeof buf, "%o", m);
    return buf;
  }
  // The prefix has to go before the cut: "sha256:" is 7 characters long, so cutting first would
  // leave only 5 digits of the hash.
  static std::string Short(const std::string& id) { return (HasPrefix(id, "sha256:") ? id.substr(7) : id).substr(0, 12); }
  RunResult Local(std::vector<std::string> args) {
    // The subcommand and its flag go in front, so callers pass only the source and its options.
    args.insert(args.begin(), {"import", "--local"});
    return Tw(args);
  }
};

TEST_F(LocalImportE2E, ShallowImportDiffsTheFirstSnapshotAgainstTheMount) {
  auto repo = NewRepo("repo");
  // Gives the head a parent that a shallow import must leave out. As old.txt is in neither the
  // head nor the mount, it must not turn up among the edits, not even as a deletion.
  AddCommit(repo, {{{"old.txt", "first\n"}}, "first"});
  std::string head = AddCommit(repo, {{{"same.txt", "same\n"}, {"tool.sh", "#!/bin/sh\n"}, {"old.txt", std::nullopt}},
                                      "second line\n\nbody text",
                                      {{"tool.sh", 0755}}});
  // same.txt has the bytes and mode of the head's file, so it is no obstacle and needs no edit.
  // That is why the refusal below counts 1 file and not 2.
  Commit({{"/zorn/lib/same.txt", "same\n"}, {"/zorn/lib/stale.txt", "stale"}});
  // Both baselines are read after the seeding commit, which itself adds to the main line and the
  // blobs.
  size_t before = Content().MainLine().size();
  const size_t blobs = Content().BlobCount();

  // stale.txt was not put there by this import: refused, nothing lands and
  // nothing is uploaded first.
  RunResult r = Local({repo.string(), "--mount", "/zorn/lib", "--json"});
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  EXPECT_EQ("mount_not_empty", ErrorCode(r)) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("/zorn/lib holds 1 file(s) this import did not put there: /zorn/lib/stale.txt"))
      << r.err;
  EXPECT_EQ(before, Content().MainLine().size());
  EXPECT_EQ("stale", HeadData("/zorn/lib/stale.txt"));
  EXPECT_EQ(0u, Calls("RepositoryService/ImportGitCommitBatch"));
  EXPECT_EQ(blobs, Content().BlobCount());
  EXPECT_EQ(0u, Calls("BlobService/UploadBlobs") + Calls("BlobService/UploadBlobStream") +
                    Calls("BlobService/UploadBlob"));

  // A same-named file with other bytes or another mode is refused as well,
  // still before any upload.
  for (const auto& [mount, file] : std::vector<std::pair<std::string, testserver::FileChange>>{
           {"/zorn/lib2", testserver::FileChange{.data = "other\n"}}, {"/zorn/lib3", testserver::FileChange{.data = "same\n", .mode = 0100755}}}) {
    SCOPED_TRACE(mount);
    // Only same.txt is put under each mount. The first case differs from the head's file in bytes
    // alone, the second in mode alone (100755 against 100644), so each difference has to be enough
    // for a refusal.
    Content().Commit({{mount + "/same.txt", file}});
    const size_t blobsNow = Content().BlobCount();
    r = Local({repo.string(), "--mount", mount});
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    EXPECT_NE(std::string::npos, r.err.find(mount + " holds 1 file(s) this import did not put there: " + mount +
                                            "/same.txt"))
        << r.err;
    EXPECT_EQ(blobsNow, Content().BlobCount());
    EXPECT_EQ(0u, Calls("BlobService/UploadBlobs") + Calls("BlobService/UploadBlobStream"));
  }
  // The two seeding commits in the loop moved the main line, so the earlier baseline no longer
  // holds.
  before = Content().MainLine().size();

  // Asked for, the replacement lands and the summary counts it.
  r = Local({repo.string(), "--mount", "/zorn/lib", "--replace"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  std::string native = Content().Head();
  EXPECT_EQ(before + 1, Content().MainLine().size());
  // Standard error is checked at its start and its end only, since the part between holds a
  // measured rate that differs from run to run.
  EXPECT_TRUE(HasPrefix(r.err, "listing commits...\nfound 1 commit(s)\npublished 1/1 " + head.substr(0, 12) + " -> " +
                                   Short(native) + " (1 commit(s), "))
      << r.err;
  EXPECT_TRUE(HasSuffix(r.err, " commits/s)\nfinalizing import and draining indexes...\nimport complete\n")) << r.err;
  EXPECT_EQ("imported 1 commit(s) from " + repo.string() +
                "\nmount: /zorn/lib\nreplaced: removed 1 and overwrote 0 file(s) already under the mount"
                "\nmode: shallow\nfinal commit: " + native +
                "\n  " + head.substr(0, 12) + " -> " + native + " second line\n",
            r.out);
  auto in = Input(head);
  // Stops the test here if the commit was never sent, as the lines below dereference the optional.
  ASSERT_TRUE(in);
  // same.txt matches what the mount holds; stale.txt is not in the tree.
  EXPECT_EQ((std::vector<std::string>{"delete /zorn/lib/stale.txt", "upsert /zorn/lib/tool.sh 100755"}), EditLines(*in));
  // The commit message is split at its blank line: the subject becomes the message and the rest
  // the description.
  EXPECT_EQ("second line", in->message());
  EXPECT_EQ("body text", in->description());
  EXPECT_EQ("Ada Lovelace", in->author_name());
  EXPECT_EQ("2024-05-01T08:00:00Z", in->authored_at());
  EXPECT_EQ(1, in->position());
  auto begin = server().journal().Last("RepositoryService/BeginGitImport")->Request<api::BeginGitImportRequest>();
  EXPECT_EQ(repo.string(), begin.source());
  EXPECT_EQ(1, begin.total_commits());
  EXPECT_EQ("#!/bin/sh\n", HeadData("/zorn/lib/tool.sh"));
  EXPECT_EQ("<missing>", HeadData("/zorn/lib/stale.txt"));
  auto done = server().journal().Last("RepositoryService/CompleteGitImport")->Request<api::CompleteGitImportRequest>();
  EXPECT_EQ(native, done.final_commit_id());

  // A later shallow import of the same source takes its new head, again
  // the first (position 1) of its own selection, as the change from what
  // the mount holds.
  std::string next = AddCommit(repo, {{{"same.txt", "changed\n"}}, "third"});
  // No --replace this time: what the mount holds now was put there by the import itself, so it
  // does not count as foreign.
  r = Local({repo.string(), "--mount", "/zorn/lib"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ(before + 2, Content().MainLine().size());
  in = Input(next);
  ASSERT_TRUE(in);
  EXPECT_EQ(1, in->position());
  EXPECT_EQ((std::vector<std::string>{"upsert /zorn/lib/same.txt 100644"}), EditLines(*in));
  EXPECT_EQ("changed\n", HeadData("/zorn/lib/same.txt"));
  EXPECT_EQ("#!/bin/sh\n", HeadData("/zorn/lib/tool.sh"));
}

// Builds nine commits that each stress one part of the tree comparison: a base, one commit on each
// of two branches, their merge, an empty commit, a file turned submodule and back, a move with a
// new link, and a commit with a zoned date.
TEST_F(LocalImportE2E, DeepHistoryWithMergesLinksSubmodulesAndMoves) {
  auto repo = NewRepo("repo");
  // mod has to start as an ordinary file, so that its later turn into a submodule shows as a
  // change to something already imported.
  AddCommit(repo, {{{"a.txt", "a\n"}, {"mod", "was a file\n"}}, "base"});
  Git(repo, {"checkout", "-q", "-b", "side"});
  AddCommit(repo, {{{"side.txt", "side\n"}}, "on side"});
  Git(repo, {"checkout", "-q", "main"});
  AddCommit(repo, {{{"b.txt", "b\n"}}, "on main"});
  Git(repo, {"merge", "-q", "--no-ff", "-m", "merge side", "side"});
  std::string empty = AddCommit(repo, {{}, ""});
  // The file becomes a submodule entry, then a file again.
  Git(repo, {"rm", "-q", "mod"});
  // Mode 160000 marks a submodule entry. Git does not look for the commit it names in this
  // repository, so a made-up ID of forty ones will do.
  Git(repo, {"update-index", "--add", "--cacheinfo", "160000," + std::string(40, '1') + ",mod"});
  Git(repo, {"commit", "-q", "-m", "mod becomes a submodule"});
  std::string toSub = Git(repo, {"rev-parse", "HEAD"});
  // --cached drops the index entry alone. The submodule was never checked out, so there is nothing
  // in the working tree to remove.
  Git(repo, {"rm", "-q", "--cached", "mod"});
  std::string toFile = AddCommit(repo, {{{"mod", "a file again\n"}}, "mod is a file again"});
  std::filesystem::create_symlink("a.txt", repo / "link");
  // git mv does not make the target directory, so it has to exist first.
  std::filesystem::create_directories(repo / "moved");
  Git(repo, {"mv", "b.txt", "moved/b.txt"});
  std::string moved = AddCommit(repo, {{}, "move and link"});
  // The commit changes no file, so git needs --allow-empty. Its author date carries an offset to
  // show that times are sent in UTC: 03:04:05 at -07:00 is 10:04:05Z.
  Git(repo, {"commit", "-q", "--allow-empty", "-m", "zoned"}, {{"GIT_AUTHOR_DATE", "2024-01-02T03:04:05-07:00"}});
  std::string zoned = Git(repo, {"rev-parse", "HEAD"});

  RunResult r = Local({repo.string(), "--mount", "/zorn/lib", "--deep", "--batch-size", "3"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ((std::vector<int>{3, 3, 3}), BatchSizes());
  // Positions count from 1 along git's own topological order, oldest first, so the commit at index
  // 0 has position 1 and the merge comes after both of its parents.
  std::string order = Git(repo, {"rev-list", "--topo-order", "--reverse", "HEAD"});
  std::vector<std::string> ids = Split(order, "\n");
  ASSERT_EQ(9u, ids.size());
  for (size_t i = 0; i < ids.size(); i++) EXPECT_EQ(static_cast<int>(i) + 1, Input(ids[i])->position());
  EXPECT_TRUE(Input(empty)->edits().empty());
  // The commit has no message of its own, so the import makes one from the first 12 digits of its
  // ID.
  EXPECT_EQ("Import git commit " + empty.substr(0, 12), Input(empty)->message());
  // A submodule entry has no file contents to land, so all that remains of the change is the
  // removal of the old file. When mod is a file again, it comes back as a plain upsert.
  EXPECT_EQ((std::vector<std::string>{"delete /zorn/lib/mod"}), EditLines(*Input(toSub)));
  EXPECT_EQ((std::vector<std::string>{"upsert /zorn/lib/mod 100644"}), EditLines(*Input(toFile)));
  // The comparison is sensitive to order: edits are expected sorted by path with deletions and
  // upserts mixed. The move appears as a deletion and an upsert, and the link keeps its mode
  // 120000.
  EXPECT_EQ((std::vector<std::string>{"delete /zorn/lib/b.txt", "upsert /zorn/lib/link 120000",
                                      "upsert /zorn/lib/moved/b.txt 100644"}),
            EditLines(*Input(moved)));
  EXPECT_EQ("2024-01-02T10:04:05Z", Input(zoned)->authored_at());
  EXPECT_EQ("a file again\n", HeadData("/zorn/lib/mod"));
  EXPECT_EQ("b\n", HeadData("/zorn/lib/moved/b.txt"));
  EXPECT_EQ("side\n", HeadData("/zorn/lib/side.txt"));
  // Contents go up once: a.txt's blob is not sent again for the link.
  EXPECT_NE(std::string::npos, r.out.find("imported 9 commit(s)")) << r.out;
}

TEST_F(LocalImportE2E, DeepOverURLClonesWithDepth) {
  auto repo = LinearRepo("repo", 7);
  // The run gets an empty temporary directory of its own, so any part of a clone left behind shows
  // up in the is_empty checks.
  std::string tmp = MakeDir("tmp").string();
  RunResult r = Tw({"import", "--local", "file://" + repo.string(), "--mount", "/zorn/lib", "--deep", "--max-commits",
                    "5"},
                   RunOptions{.env = {{"TMPDIR", tmp}}});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_TRUE(HasPrefix(r.err, "cloning repository locally...\nlisting commits...\nfound 5 commit(s)\n")) << r.err;
  // The oldest of the five is the first snapshot: every file it has.
  auto first = Batches().at(0).commits(0);
  // Of seven commits the newest five are 3 to 7, so commit 3 comes first. Its tree holds f1, f2
  // and f3, hence three edits although the commit itself added one file.
  EXPECT_EQ("commit 3", first.message());
  EXPECT_EQ(3, first.edits_size());
  EXPECT_EQ("v7\n", HeadData("/zorn/lib/f7.txt"));
  EXPECT_TRUE(std::filesystem::is_empty(tmp));  // the clone is gone

  // A clone that fails leaves nothing behind either.
  r = Tw({"import", "--local", "file:///nonexistent/repo", "--mount", "/zorn/lib"}, RunOptions{.env = {{"TMPDIR", tmp}}});
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  // Only the start of the message is compared, because the reason after the colon is in git's
  // words.
  EXPECT_NE(std::string::npos, r.err.find("git clone file:///nonexistent/repo: ")) << r.err;
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

TEST_F(LocalImportE2E, PublishFailureThenResume) {
  auto repo = LinearRepo("repo", 5);
  size_t before = Content().MainLine().size();
  // The first batch lands, the second fails for good.
  server().faults().Add("RepositoryService/ImportGitCommitBatch", testserver::Fault{grpc::StatusCode::OK, "", 1});
  // Entries are used up in the order they were added. The OK entry above is spent on letting the
  // first batch through, and this one then answers each later call.
  server().faults().Add("RepositoryService/ImportGitCommitBatch",
                        testserver::Fault{grpc::StatusCode::UNAVAILABLE, "gone", testserver::Fault::kAlways});
  RunResult r = Local({repo.string(), "--mount", "/zorn/lib", "--deep", "--batch-size", "2", "--retries", "1"});
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  // Five commits in twos make batches 1-2, 3-4 and 5. The second is tried again once, as --retries
  // 1 allows, and then the run gives up.
  EXPECT_NE(std::string::npos, r.err.find("publish commits 3-4 failed (gone); retrying in 0s (1/1)...")) << r.err;
  // The import must not be marked complete while commits 3 to 5 are missing.
  EXPECT_EQ(0u, Calls("RepositoryService/CompleteGitImport"));
  EXPECT_EQ(before + 2, Content().MainLine().size());

  // The fault would otherwise go on failing each batch, and the old journal entries would mix with
  // those of the resumed run in BatchSizes and Batches.
  server().faults().Clear();
  server().journal().Clear();
  r = Local({repo.string(), "--mount", "/zorn/lib", "--deep", "--batch-size", "2"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_NE(std::string::npos, r.err.find("resumed: skipped 2 already-imported commit(s)\n")) << r.err;
  // Commits 1 and 2 are skipped, so the remaining three go out as 3-4 and 5.
  EXPECT_EQ((std::vector<int>{2, 1}), BatchSizes());
  EXPECT_EQ(3, Batches()[0].commits(0).position());  // the change from commit 2, no new snapshot
  EXPECT_EQ(1, Batches()[0].commits(0).edits_size());
  // Two commits came from the first run and three from this one. A higher count would mean that
  // something landed twice.
  EXPECT_EQ(before + 5, Content().MainLine().size());
  EXPECT_NE(std::string::npos, r.out.find("imported 5 commit(s)")) << r.out;

  server().journal().Clear();
  r = Local({repo.string(), "--mount", "/zorn/lib", "--deep", "--json"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0u, Calls("RepositoryService/ImportGitCommitBatch"));
  // With nothing left to publish the import is still completed, and the JSON still lists all five
  // commits although none was sent in this run.
  EXPECT_EQ(1u, Calls("RepositoryService/CompleteGitImport"));
  Json j = ParseOut(r.out);
  EXPECT_EQ(5u, j["commits"].size());
  EXPECT_EQ(Content().Head(), j["final_commit_id"]);
  EXPECT_EQ("deep", j["mode"]);

  r = Local({repo.string(), "--mount", "/zorn/lib", "--deep"});
  EXPECT_NE(std::string::npos, r.err.find("all 5 commit(s) were already imported\n")) << r.err;
}

TEST_F(LocalImportE2E, BatchBounds) {
  auto repo = NewRepo("repo");
  AddCommit(repo, {{{"a.txt", "a"}}, "small"});
  // 20001 paths of one blob: heavier than a batch may be.
  std::string blob = Git(repo, {"hash-object", "-w", "--stdin"});
  std::string index;
  // Each line has the form git expects on --index-info: mode, space, object ID, tab, path,
  // newline.
  for (int i = 0; i < 20001; i++) index += "100644 " + blob + "\tmany/f" + std::to_string(i) + "\n";
  ProcessOptions o;
  o.argv = {"git", "-C", repo.string(), "update-index", "--index-info"};
  o.in = Stdio::Pipe;
  o.input = index;
  ASSERT_TRUE(RunProcess(o).ok());
  Git(repo, {"commit", "-q", "-m", "heavy"});
  std::string heavy = Git(repo, {"rev-parse", "HEAD"});
  // Later commits add single files (the many files exist in the index only).
  for (std::string name : {"b.txt", "c.txt"}) {
    std::ofstream(repo / name) << name;
    // Adds the one file by name. Staging everything would record the 20001 indexed paths as
    // deleted, since they are absent from the working tree.
    Git(repo, {"add", name});
    Git(repo, {"commit", "-q", "-m", "add " + name});
  }
  RunResult r = Local({repo.string(), "--mount", "/zorn/lib", "--deep", "--batch-size", "0"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  // The heavy commit fits beside neither neighbour, so the small one before it is sent alone, it
  // goes alone itself, and the two light ones after it share a batch.
  EXPECT_EQ((std::vector<int>{1, 1, 2}), BatchSizes());
  // A commit over the bound is still sent whole in one batch, not split over several.
  EXPECT_EQ(20001, Input(heavy)->edits_size());
}

TEST_F(LocalImportE2E, RetriesOfEachCall) {
  auto repo = LinearRepo("repo", 1);
  // Two failures use up two of the eight retries allowed when --retries is not given, and the
  // third attempt gets through.
  server().faults().Add("RepositoryService/BeginGitImport",
                        testserver::Fault{grpc::StatusCode::UNAVAILABLE, "busy", 2});
  RunResult r = Local({repo.string(), "--mount", "/zorn/lib"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_NE(std::string::npos, r.err.find("begin import failed (busy); retrying in 0s (1/8)...\n"
                                          "begin import failed (busy); retrying in 0s (2/8)...\n"))
      << r.err;

  server().faults().Add("RepositoryService/CompleteGitImport",
                        testserver::Fault{grpc::StatusCode::DEADLINE_EXCEEDED, "slow", 1});
  // The commit has already landed, so this run has nothing to publish before it completes. With no
  // retries allowed, the single failure ends it even though a second attempt would succeed.
  r = Local({repo.string(), "--mount", "/zorn/lib", "--retries", "0"});
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  EXPECT_EQ(0u, CountOf(r.err, "retrying"));
}

TEST_F(LocalImportE2E, RefusalsBeforeAndDuringTheRun) {
  auto plain = MakeDir("plain");
  auto repo = LinearRepo("repo", 1);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string code;
  };
  // The last limit is one more than the largest signed 32-bit value, 2147483647.
  const std::vector<Case> cases = {
      {"mode", {repo.string(), "--mount", "/zorn/lib", "--mode", "sideways"}, "invalid_mode"},
      {"single segment mount", {repo.string(), "--mount", "/zorn"}, "invalid_mount"},
      {"huge limit", {repo.string(), "--mount", "/zorn/lib", "--max-commits", "2147483648"}, "invalid_max_commits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = c.args;
    args.push_back("--json");
    RunResult r = Local(args);
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    EXPECT_EQ(c.code, ErrorCode(r)) << r.err;
  }
  RunResult r = Local({plain.string(), "--mount", "/zorn/lib"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_NE(std::string::npos, r.err.find(plain.string() + " is not a git repository: git rev-parse --git-dir: ")) << r.err;
  // Counts calls of any kind, so the refusals above, including the one that needed git to look at
  // the directory, were made before the server was contacted.
  EXPECT_EQ(0u, Calls());

  // A repository without any commit: said so, with a hint, not git's words.
  auto empty = NewRepo("empty");
  for (const char* mode : {"shallow", "deep"}) {
    SCOPED_TRACE(mode);
    // Both modes are tried, as each has to turn git's failure on an empty history into the same
    // message and hint.
    RunResult e = Local({empty.string(), "--mount", "/zorn/lib", "--mode", mode});
    EXPECT_EQ(1, e.exitCode) << e.Describe();
    EXPECT_NE(std::string::npos, e.err.find("git repository has no commits\nhint: Point tw import at a repository "
                                            "with at least one commit.\n"))
        << e.err;
    EXPECT_EQ(std::string::npos, e.err.find("fatal")) << e.err;
  }
  EXPECT_EQ(0u, Calls());

  // A file name whose backslashes climb out of the mount: refused, nothing lands.
  auto bad = NewRepo("bad");
  // To git on Unix a backslash is an ordinary character, so this is one file in the top directory.
  // Read as separators, the three ".." steps climb out of the mount. ok.txt is there to show that
  // one bad name stops the whole commit.
  AddCommit(bad, {{{"ok.txt", "ok"}, {"a\\..\\..\\..\\x", "escape"}}, "escape"});
  size_t before = Content().MainLine().size();
  r = Local({bad.string(), "--mount", "/zorn/lib", "--json"});
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  EXPECT_EQ("invalid_import_path", ErrorCode(r)) << r.err;
  EXPECT_EQ(before, Content().MainLine().size());
  EXPECT_EQ("<missing>", HeadData("/zorn/x"));
}

TEST_F(LocalImportE2E, RelativeSourceIgnoresDirectoryFlagAndLongSummariesElide) {
  auto parent = MakeDir("work");
  auto repo = parent / "repo";
  std::filesystem::create_directories(repo);
  Git(repo, {"init", "-q", "-b", "main"});
  // Each commit writes its own number, so none of the 22 is without a change.
  for (int i = 1; i <= 22; i++) AddCommit(repo, {{{"f.txt", std::to_string(i)}}, "c" + std::to_string(i)});
  RunOptions o;
  o.cwd = parent;
  // The source is given relative to the working directory, while -C names a different one. If -C
  // were applied to it, "repo" would not be found. The summary prints the resolved absolute path.
  RunResult r = Tw({"-C", home().string(), "import", "--local", "repo", "--mount", "/zorn/lib", "--deep"}, o);
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  auto lines = Split(r.out, "\n");
  ASSERT_EQ(16u, lines.size()) << r.out;  // 4 header lines, 5, the elision, 5, and the final empty piece
  EXPECT_EQ("  ... (12 more commits)", lines[9]);
  EXPECT_TRUE(HasSuffix(lines[4], " c1")) << lines[4];
  EXPECT_TRUE(HasSuffix(lines[14], " c22")) << lines[14];
  EXPECT_EQ("imported 22 commit(s) from " + repo.string(), lines[0]);
}

}  // namespace
}  // namespace tw::e2e
