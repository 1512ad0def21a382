// fs mkdir, write, touch, mv and rm through the binary: each change one
// changeset that lands (or stays open with --no-submit), no changeset when
// the head is already as asked, and the failures around the changeset.
#include <sys/mount.h>

#include "base/strings.h"
#include "e2e/homefs/fs_e2e.h"
#include "server/changeset_model.h"

namespace tw::e2e {
namespace {

namespace api = tarnwick::core::v1;

class FsMutateE2E : public FsE2E {
 protected:
  std::string LastTitle() {
    auto e = server().journal().Last("ChangesetService/CreateChangeset");
    return e ? e->Request<api::CreateChangesetRequest>().title() : "<none>";
  }
  std::string ErrorCode(const RunResult& r) {
    auto j = ParseJSON(r.err);
    return j.ok() && j->contains("error") ? (*j)["error"].value("code", std::string()) : "";
  }
};

TEST_F(FsMutateE2E, WriteLandsAndIsThenUpToDate) {
  RunResult r = Tw({"fs", "write", " /zorn/notes/../a.md", "--text", "hello"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_TRUE(HasPrefix(r.out, "wrote /zorn/a.md in zorn:home through changeset ")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\nview: ")) << r.out;
  EXPECT_TRUE(HasSuffix(r.out, "\nlanded as commit " + Content().Head() +
                                   " (a commit id, not a changeset id; share the view link)\n"))
      << r.out;
  EXPECT_EQ("hello", HeadData("/zorn/a.md"));
  EXPECT_EQ("file write /zorn/a.md", LastTitle());
  // The submit answered with the landed commit: no polling.
  EXPECT_EQ(0u, Calls("ChangesetService/GetChangeset"));

  // The same bytes again: no upload, no changeset, with --no-submit too.
  server().journal().Clear();
  for (const char* flag : {"--quiet", "--no-submit"}) {
    r = Tw({"fs", "write", "/zorn/a.md", "--text", "hello", flag});
    EXPECT_EQ(0, r.exitCode) << r.Describe();
    EXPECT_EQ(std::string(flag) == "--quiet" ? "" : "already up to date in zorn:home (no changes to write)\n", r.out);
  }
  r = Tw({"fs", "write", "/zorn/a.md", "--text", "hello", "--json"});
  Json j = ParseOut(r.out);
  EXPECT_EQ(true, j["up_to_date"]);
  EXPECT_EQ(false, j["submitted"]);
  EXPECT_EQ("", j["changeset"]);
  EXPECT_EQ("", j["changeset_id"]);
  EXPECT_EQ("[]", j["changed_paths"].dump());
  EXPECT_EQ(0u, Calls("ChangesetService/CreateChangeset") + Calls("BlobService/UploadBlob"));

  // Same bytes, other mode: rewritten as 0644.
  Put({{"/zorn/x.sh", "hello"}}, 0100755);
  r = Tw({"fs", "write", "/zorn/x.sh", "--text", "hello", "--json"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ(true, ParseOut(r.out)["submitted"]);
  EXPECT_EQ(0100644u, Entry("/zorn/x.sh")->mode());
}

TEST_F(FsMutateE2E, WriteContentRules) {
  UnsetEnv("TW_TOKEN");  // checked before the sign-in is read
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"fs", "write", "/zorn/a"}, "file content is required\nhint: Pass --text text or --stdin.\n"},
      {{"fs", "write", "/zorn/a", "--text", ""}, "file content is required\nhint: Pass --text text or --stdin.\n"},
      {{"fs", "write", "/zorn/a", "--text", "x", "--stdin"},
       "use --text or --stdin, not both\nhint: Run tw fs write /account/path --text text.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.args, " "));
    RunResult r = Tw(c.args);
    EXPECT_EQ(1, r.exitCode);
    EXPECT_EQ(c.err, r.err);
  }
  SetEnv("TW_TOKEN", "tok-z");

  // Standard input: empty makes an empty file; above 4 MiB it is streamed.
  RunResult r = TwIn({"fs", "write", "/zorn/empty", "--stdin", "--quiet"}, "");
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ("", HeadData("/zorn/empty"));
  const std::string big = testserver::ContentModel::GeneratedData((5 << 20) + 3, 7);
  r = TwIn({"fs", "write", "/zorn/big", "--stdin", "--quiet"}, big);
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_TRUE(HeadData("/zorn/big") == big);
  EXPECT_EQ(1u, Calls("BlobService/UploadBlobStream"));
}

// Standard input is bounded as an import bounds a blob, refused as soon as
// it passes the bound; a full temporary folder is named, not ".".
TEST_F(FsMutateE2E, StandardInputIsBoundedAndAFullDiskIsNamed) {
  const std::string atBound(104857600, 'x');
  RunResult r = TwIn({"fs", "write", "/zorn/huge", "--stdin", "--json"}, atBound + "y");
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  EXPECT_EQ("content_too_large", ErrorCode(r)) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("more than 104857600 bytes")) << r.err;
  EXPECT_EQ(0u, Calls("ChangesetService/CreateChangeset") + Calls("BlobService/UploadBlobStream"));
  EXPECT_FALSE(Entry("/zorn/huge"));

  std::filesystem::path disk = MakeDir("disk");
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  SetEnv("TMPDIR", disk.string());
  r = TwIn({"fs", "write", "/zorn/big", "--stdin", "--json"}, std::string(8 << 20, 'b'));
  (void)::umount2(disk.c_str(), MNT_DETACH);
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  EXPECT_EQ("disk_full", ErrorCode(r)) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("the file system that holds " + disk.string() + " is full")) << r.err;
  // The hint names the temporary folder; the object cache is not there.
  EXPECT_NE(std::string::npos, r.err.find("Free space in " + disk.string() + ", or set TMPDIR")) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find("cache prune")) << r.err;
  EXPECT_FALSE(Entry("/zorn/big"));
}

TEST_F(FsMutateE2E, TouchNeverEmptiesAFile) {
  Put({{"/zorn/full", "content"}});
  RunResult r = Tw({"fs", "touch", "/zorn/full"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ("already up to date in zorn:home (no changes to write)\n", r.out);
  EXPECT_EQ("content", HeadData("/zorn/full"));
  EXPECT_EQ(0u, Calls("ChangesetService/CreateChangeset"));

  r = Tw({"fs", "touch", "/zorn/new"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_TRUE(HasPrefix(r.out, "wrote /zorn/new in zorn:home through changeset ")) << r.out;
  EXPECT_EQ("", HeadData("/zorn/new"));
}

TEST_F(FsMutateE2E, MkdirKeepsAnEmptyFolder) {
  RunResult r = Tw({"fs", "mkdir", "/zorn/docs"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_TRUE(HasPrefix(r.out, "created /zorn/docs in zorn:home through changeset ")) << r.out;
  Put({{"/other/x", "later commit"}});
  EXPECT_EQ("docs/\n", Tw({"fs", "ls"}).out);
  r = Tw({"fs", "mkdir", "/zorn/docs/"});
  EXPECT_EQ("already up to date in zorn:home (no changes to mkdir)\n", r.out);
  EXPECT_EQ(1u, Calls("ChangesetService/CreateChangeset"));
  // Something put in it, then removed: the folder stays a folder.
  ASSERT_EQ(0, Tw({"fs", "write", "/zorn/docs/a", "--text", "a", "--quiet"}).exitCode);
  ASSERT_EQ(0, Tw({"fs", "rm", "/zorn/docs/a", "--quiet"}).exitCode);
  EXPECT_EQ("docs/\n", Tw({"fs", "ls"}).out);
}

TEST_F(FsMutateE2E, MoveAndRemove) {
  Put({{"/zorn/a.md", "a"}, {"/zorn/dir/x", "x"}, {"/zorn/dir/y", "y"}});
  RunResult r = Tw({"fs", "mv", "/zorn/a.md", "/zorn/b.md"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_TRUE(HasPrefix(r.out, "moved /zorn/a.md, /zorn/b.md in zorn:home through changeset ")) << r.out;
  EXPECT_EQ("file mv /zorn/a.md and 1 more paths", LastTitle());
  EXPECT_EQ("a", HeadData("/zorn/b.md"));
  EXPECT_FALSE(Entry("/zorn/a.md"));

  r = Tw({"fs", "rm", "/zorn/dir", "--json"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  Json j = ParseOut(r.out);
  EXPECT_EQ("rm", j["operation"]);
  EXPECT_EQ(R"(["/zorn/dir"])", j["changed_paths"].dump());
  EXPECT_EQ(Content().Head(), j["new_ref_commit_id"]);
  EXPECT_FALSE(Entry("/zorn/dir/x"));

  // The home root: refused after the home slice is known, before any
  // changeset.
  server().journal().Clear();
  r = Tw({"fs", "rm", "/zorn/"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("cannot mutate the home root: /zorn\nhint: Choose a path under /zorn.\n", r.err);
  EXPECT_EQ(1u, Calls("SliceService/ResolveSlice"));
  EXPECT_EQ(0u, Calls("ChangesetService/CreateChangeset"));
  r = Tw({"fs", "mv", "/zorn/b.md", ""});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ(0u, r.err.find("tw fs paths must be absolute: ")) << r.err;
  EXPECT_EQ(0u, Calls("ChangesetService/CreateChangeset"));

  // A missing source is refused as a delete of it is: before any
  // changeset, so none is left to abandon.
  r = Tw({"fs", "mv", "/zorn/nope", "/zorn/other"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("path /zorn/nope does not exist\nhint: Check the path: nothing was changed.\n", r.err);
  EXPECT_EQ(0u, Calls("ChangesetService/CreateChangeset"));
}

// Moves as mv and git mv make them: onto an existing folder into it (B/A),
// refused onto anything that exists or into the folder itself, with no
// changeset and nothing touched.
TEST_F(FsMutateE2E, MovesOntoFoldersAndIntoThemselves) {
  Put({{"/zorn/A/x", "ax"}, {"/zorn/A/y", "ay"}, {"/zorn/B/x", "bx"}, {"/zorn/C/A/z", "cz"}, {"/zorn/f.md", "f"}});
  struct refusal {
    std::string from, to, code, message;
  };
  const refusal refused[] = {
      {"/zorn/B", "/zorn/B/inner", "invalid_move", "cannot move /zorn/B into itself"},
      {"/zorn/B/", "/zorn/B", "invalid_move", "cannot move /zorn/B into itself"},
      {"/zorn/A", "/zorn/C", "destination_exists", "destination exists: /zorn/C/A"},
      {"/zorn/f.md", "/zorn/B/x", "destination_exists", "destination exists: /zorn/B/x"},
      // Onto the folder it is already in: the target is the source itself,
      // refused with no hint to remove it.
      {"/zorn/B/x", "/zorn/B", "invalid_move", "/zorn/B/x is already there"},
      {"/zorn/B/x", "/zorn/B/", "invalid_move", "/zorn/B/x is already there"},
      {"/zorn/C/A", "/zorn/C", "invalid_move", "/zorn/C/A is already there"},
      // A trailing slash names a folder.
      {"/zorn/f.md/", "/zorn/g.md", "not_a_directory", "not a folder: /zorn/f.md/"},
  };
  const std::string head = Content().Head();
  for (const auto& c : refused) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    RunResult r = Tw({"fs", "mv", c.from, c.to, "--json"});
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    EXPECT_EQ(c.code, ErrorCode(r)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
    if (c.code == "invalid_move") {
      EXPECT_EQ(std::string::npos, r.err.find("fs rm")) << r.err;
    }
  }
  EXPECT_EQ(0u, Calls("ChangesetService/CreateChangeset"));
  EXPECT_EQ(head, Content().Head());

  // Onto an existing folder: into it, the folder's own files kept.
  RunResult r = Tw({"fs", "mv", "/zorn/A", "/zorn/B"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_TRUE(HasPrefix(r.out, "moved /zorn/A, /zorn/B/A in zorn:home")) << r.out;
  EXPECT_EQ("ax", HeadData("/zorn/B/A/x"));
  EXPECT_EQ("ay", HeadData("/zorn/B/A/y"));
  EXPECT_EQ("bx", HeadData("/zorn/B/x"));
  EXPECT_FALSE(Entry("/zorn/A"));
  // A file onto a folder: into it too.
  r = Tw({"fs", "mv", "/zorn/f.md", "/zorn/C/A", "--quiet"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ("f", HeadData("/zorn/C/A/f.md"));
  EXPECT_EQ("cz", HeadData("/zorn/C/A/z"));
}

// Two moves of one folder at once: the one held before its landing finds
// the folder gone and is refused with a code and a hint that works; the
// other's move stands and nothing is copied twice.
TEST_F(FsMutateE2E, TwoMovesOfOneFolderAtOnce) {
  Put({{"/zorn/A/x", "ax"}, {"/zorn/A/sub/y", "ay"}});
  auto held = TwPaused({"fs", "mv", "/zorn/A", "/zorn/B"}, "submit:1");
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->WaitPaused()) << held->Err();
  RunResult other = Tw({"fs", "mv", "/zorn/A", "/zorn/C"});
  ASSERT_EQ(0, other.exitCode) << other.Describe();
  const std::string afterOther = Content().Head();
  held->Resume();
  RunResult r = held->Wait();
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  EXPECT_NE(std::string::npos, r.err.find("merge conflict with the main line in /zorn/A; nothing was changed"))
      << r.err;
  // The hint names the changeset left open; dropping it works.
  const std::string marker = "tw cs abandon ";
  const size_t hint = r.err.find("hint: ");
  ASSERT_NE(std::string::npos, hint) << r.err;
  const size_t at = r.err.find(marker, hint);
  ASSERT_NE(std::string::npos, at) << r.err;
  const std::string handle = r.err.substr(at + marker.size(), r.err.find(' ', at + marker.size()) - at - marker.size());
  RunResult dropped = Tw({"cs", "abandon", handle});
  EXPECT_EQ(0, dropped.exitCode) << dropped.Describe();
  // Exactly one landed: the tree is the other move's.
  EXPECT_EQ(afterOther, Content().Head());
  EXPECT_EQ("ax", HeadData("/zorn/C/x"));
  EXPECT_EQ("ay", HeadData("/zorn/C/sub/y"));
  EXPECT_FALSE(Entry("/zorn/A"));
  EXPECT_FALSE(Entry("/zorn/B"));
  EXPECT_FALSE(Entry("/zorn/B/x"));
  // The same refusal in JSON carries its code.
  auto again = TwPaused({"fs", "mv", "/zorn/C", "/zorn/D", "--json"}, "submit:1");
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->WaitPaused()) << again->Err();
  ASSERT_EQ(0, Tw({"fs", "mv", "/zorn/C", "/zorn/E", "--quiet"}).exitCode);
  again->Resume();
  r = again->Wait();
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  // Standard error starts with the pause hook's line.
  r.err = r.err.substr(r.err.find('\n') + 1);
  EXPECT_EQ("main_line_conflict", ErrorCode(r)) << r.err;
  EXPECT_FALSE(Entry("/zorn/D"));
  EXPECT_EQ("ax", HeadData("/zorn/E/x"));
}

TEST_F(FsMutateE2E, LeftOpenForReview) {
  RunResult r = Tw({"fs", "mkdir", "/zorn/d", "--no-submit"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  auto created = server().journal().Last("ChangesetService/CreateChangeset");
  ASSERT_TRUE(created);
  std::string handle = Split(Split(r.out, "changeset ")[1], " ")[0];
  EXPECT_EQ("created /zorn/d in zorn:home: changeset " + handle + " is open for review, not submitted\n",
            Split(r.out, "view: ")[0]);
  EXPECT_TRUE(HasSuffix(r.out, "\nsubmit it with: tw cs submit " + handle + "\n")) << r.out;
  EXPECT_EQ(0u, Calls("ChangesetService/SubmitChangeset"));
  EXPECT_FALSE(Entry("/zorn/d"));

  r = Tw({"fs", "mkdir", "/zorn/e", "--no-submit", "--json"});
  Json j = ParseOut(r.out);
  EXPECT_EQ(false, j["submitted"]);
  EXPECT_FALSE(j.contains("commit_id"));
  EXPECT_FALSE(j.contains("new_ref_commit_id"));
  EXPECT_EQ(0u, Calls("ChangesetService/SubmitChangeset"));
}

TEST_F(FsMutateE2E, PublishWaitAndSubmitFailures) {
  // Landing after two polls: the wait's commits are reported.
  Control("changeset.behaviour", {{"publish_polls", 2}});
  RunResult r = Tw({"fs", "mkdir", "/zorn/a", "--json"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  Json j = ParseOut(r.out);
  EXPECT_EQ(Content().Head(), j["new_ref_commit_id"]);
  EXPECT_EQ(Content().Head(), j["commit_id"]);
  EXPECT_GE(Calls("ChangesetService/GetChangeset"), 2u);

  // Never landing: the wait's limit, shortened by the test scale.
  Control("changeset.behaviour", {{"publish_polls", 1000000}});
  RunOptions slowScale;
  slowScale.env = {{"TW_TEST_WAIT_SCALE", "0.001"}};
  r = Tw({"fs", "mkdir", "/zorn/b", "--json"}, slowScale);
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("publish_timeout", ErrorCode(r)) << r.err;
  r = Tw({"fs", "mkdir", "/zorn/b"}, slowScale);
  EXPECT_EQ(1, r.exitCode);
  EXPECT_NE(std::string::npos, r.err.find("note: changeset ")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("changeset accepted but not published before timeout")) << r.err;

  Control("changeset.behaviour", {{"publish_polls", 0}});
  server().faults().Add("ChangesetService/SubmitChangeset",
                        testserver::Fault{.code = grpc::StatusCode::UNAVAILABLE, .times = testserver::Fault::kAlways});
  r = Tw({"fs", "mkdir", "/zorn/c"});
  EXPECT_NE(0, r.exitCode);
  EXPECT_EQ("", r.out);
  EXPECT_NE(std::string::npos, r.err.find("note: changeset ")) << r.err;
  EXPECT_FALSE(Entry("/zorn/c"));
}

// A move stopped half-way (killed once its changeset exists, killed before
// its submission, or cut off while it waits to land): the same command
// again finishes that changeset instead of making a second, and the file
// lands moved once.
TEST_F(FsMutateE2E, AStoppedMoveIsFinishedByItsRetry) {
  struct step {
    const char* name;
    const char* pause;  // empty: a publish wait that runs out
  };
  int n = 0;
  for (const step& c : {step{"killed before its patchset", "mutation-created:1"},
                        step{"killed before its submission", "submit:1"}, step{"cut off while it lands", ""}}) {
    SCOPED_TRACE(c.name);
    const std::string from = "/zorn/k" + std::to_string(n) + ".md";
    const std::string to = "/zorn/m" + std::to_string(n++) + ".md";
    Put({{from, "kept"}});
    const size_t made = Calls("ChangesetService/CreateChangeset");
    if (*c.pause != 0) {
      auto run = TwPaused({"fs", "mv", from, to}, c.pause);
      ASSERT_TRUE(run);
      run->Kill();
    } else {
      Control("changeset.behaviour", {{"publish_polls", 1000000}});
      RunOptions shortWait;
      shortWait.env = {{"TW_TEST_WAIT_SCALE", "0.001"}};
      RunResult r = Tw({"fs", "mv", from, to}, shortWait);
      ASSERT_EQ(1, r.exitCode) << r.Describe();
      EXPECT_NE(std::string::npos, r.err.find("not published before timeout")) << r.err;
      Control("changeset.behaviour", {{"publish_polls", 0}});
      // It lands at the second look from now: the retry's own, then its wait's.
      auto lock = server().model().Acquire();
      for (auto& [id, polls] : testserver::ChangesetsOf(server()).pending()) polls = 2;
    }
    ASSERT_EQ(made + 1, Calls("ChangesetService/CreateChangeset"));
    EXPECT_EQ("kept", HeadData(from));

    RunResult r = Tw({"fs", "mv", from, to, "--json"});
    ASSERT_EQ(0, r.exitCode) << r.Describe();
    EXPECT_EQ(made + 1, Calls("ChangesetService/CreateChangeset")) << "the retry made a second changeset";
    Json j = ParseOut(r.out);
    EXPECT_EQ(true, j["submitted"]);
    EXPECT_EQ(Json::array({from, to}), j["changed_paths"]);
    EXPECT_EQ("kept", HeadData(to));
    EXPECT_FALSE(Entry(from));
    // Nothing of the first run stays open.
    r = Tw({"cs", "show", j["changeset_id"].get<std::string>(), "--json"});
    ASSERT_EQ(0, r.exitCode) << r.Describe();
    EXPECT_EQ("submitted", ParseOut(r.out)["status"]) << r.out;
  }
  // A different change with the same title (another destination) is a
  // changeset of its own.
  Put({{"/zorn/k9.md", "nine"}});
  auto held = TwPaused({"fs", "mv", "/zorn/k9.md", "/zorn/x9.md"}, "submit:1");
  ASSERT_TRUE(held);
  held->Kill();
  const size_t made = Calls("ChangesetService/CreateChangeset");
  RunResult r = Tw({"fs", "mv", "/zorn/k9.md", "/zorn/m9.md"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ(made + 1, Calls("ChangesetService/CreateChangeset"));
  EXPECT_EQ("nine", HeadData("/zorn/m9.md"));
}

// A move killed before its submission, whose file is then changed on the
// main line: the retry records the move again on the head as it is now
// (never submitting the stale patchset into a conflict at every retry),
// and the changed file lands moved, through the one changeset. A retry
// killed in turn is finished by the next one the same way.
TEST_F(FsMutateE2E, AStoppedMoveWhoseFileChangedIsFinishedOnTheFilesAsTheyAre) {
  int n = 0;
  for (int retriesKilled : {0, 1}) {
    SCOPED_TRACE(retriesKilled);
    const std::string from = "/zorn/s" + std::to_string(n) + ".md";
    const std::string to = "/zorn/t" + std::to_string(n++) + ".md";
    Put({{from, "first"}});
    auto run = TwPaused({"fs", "mv", from, to}, "submit:1");
    ASSERT_TRUE(run);
    run->Kill();
    const size_t made = Calls("ChangesetService/CreateChangeset");
    for (int k = 0; k <= retriesKilled; k++) {
      Put({{from, "changed " + std::to_string(k)}});
      if (k == retriesKilled) break;
      auto retry = TwPaused({"fs", "mv", from, to}, "submit:1");
      ASSERT_TRUE(retry);
      retry->Kill();
    }
    RunResult r = Tw({"fs", "mv", from, to, "--json"});
    ASSERT_EQ(0, r.exitCode) << r.Describe();
    EXPECT_EQ(made, Calls("ChangesetService/CreateChangeset")) << "the retry made a second changeset";
    EXPECT_EQ("changed " + std::to_string(retriesKilled), HeadData(to));
    EXPECT_FALSE(Entry(from));
    r = Tw({"cs", "show", ParseOut(r.out)["changeset_id"].get<std::string>(), "--json"});
    ASSERT_EQ(0, r.exitCode) << r.Describe();
    EXPECT_EQ("submitted", ParseOut(r.out)["status"]) << r.out;
    // Done: run again, it has nothing left to move.
    r = Tw({"fs", "mv", from, to});
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    EXPECT_EQ(made, Calls("ChangesetService/CreateChangeset"));
  }
}

}  // namespace
}  // namespace tw::e2e
