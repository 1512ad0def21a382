// The repository path rule through every fs writer: no .tw or .git
// component (in any form a file system folds to them), no name over 255
// bytes, nothing deleted outside an upload's destination; a bad path that
// exists can still be removed; diff and upload agree on excluded files.
#include "base/strings.h"
#include "e2e/homefs/fs_e2e.h"

namespace tw::e2e {
namespace {

namespace api = tarnwick::core::v1;

// Drives tw fs commands against a test server and checks three things after each refusal: the
// error text or code, that nothing was sent, and that the stored content is unchanged. Each test
// seeds server files with Put, which skips the client's own path checks and so can plant paths tw
// would refuse, then runs Tw and reads the result back with HeadData or Entry. Sent() sums calls
// recorded in the server's journal, so a test clears the journal before the run it measures;
// otherwise calls from earlier runs would count too.
class FsPathsE2E : public FsE2E {
 protected:
  // Needs a run with --json. If stderr is not JSON or has no "error" key it gives an empty object,
  // so value("code", "") yields "" and the caller's comparison fails with a readable mismatch
  // instead of an exception.
  Json ErrorOf(const RunResult& r) {
    auto j = ParseJSON(r.err);
    return j.ok() && j->contains("error") ? (*j)["error"] : Json::object();
  }
  // Covers both blob upload calls as well as the changeset, so zero means that neither file
  // content nor a change reached the server.
  size_t Sent() {
    return Calls("ChangesetService/CreateChangeset") + Calls("BlobService/UploadBlob") +
           Calls("BlobService/UploadBlobs");
  }
};

TEST_F(FsPathsE2E, EveryWriterRefusesPathsACheckoutCannotHold) {
  Put({{"/zorn/a.txt", "a"}});
  const std::string longName(5000, 'n');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string code, message;
  };
  // The message adds the spelling in parentheses only when it differs from the reserved name: .GIT
  // and git~1 are shown, plain .git is not. The last path is 6 + 5000 + 2 = 5008 bytes and is
  // shortened to its first 100 bytes ("/zorn/" and 94 n), "...", and its last 40 (38 n and "/f").
  const Case cases[] = {
      {"write .git/config", {"fs", "write", "/zorn/x/.git/config", "--text", "[core]"}, "reserved_path",
       "path refers to reserved .git metadata: /zorn/x/.git/config"},
      {"write .GIT", {"fs", "write", "/zorn/x/.GIT/config", "--text", "x"}, "reserved_path",
       "path refers to reserved .git metadata (.GIT): /zorn/x/.GIT/config"},
      {"write .git.", {"fs", "write", "/zorn/.git./hooks/post-checkout", "--text", "x"}, "reserved_path",
       "path refers to reserved .git metadata (.git.): /zorn/.git./hooks/post-checkout"},
      {"write .tw", {"fs", "write", "/zorn/app/.tw/slice.json", "--text", "{}"}, "reserved_path",
       "path refers to reserved .tw metadata: /zorn/app/.tw/slice.json"},
      {"touch git~1", {"fs", "touch", "/zorn/git~1/config"}, "reserved_path",
       "path refers to reserved .git metadata (git~1): /zorn/git~1/config"},
      {"mkdir .tw", {"fs", "mkdir", "/zorn/.tw"}, "reserved_path", "path refers to reserved .tw metadata: /zorn/.tw"},
      {"mv onto .git", {"fs", "mv", "/zorn/a.txt", "/zorn/.git/a.txt"}, "reserved_path",
       "path refers to reserved .git metadata: /zorn/.git/a.txt"},
      {"5000-byte name", {"fs", "write", "/zorn/" + longName + "/f", "--text", "x"}, "invalid_path",
       "path has a component of 5000 bytes (at most 255): /zorn/" + std::string(94, 'n') + "..." +
           std::string(38, 'n') + "/f (5008 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case, so a call made by one case cannot be blamed on the next.
    server().journal().Clear();
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    RunResult r = Tw(args);
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    Json e = ErrorOf(r);
    EXPECT_EQ(c.code, e.value("code", "")) << r.err;
    EXPECT_EQ(c.message, e.value("message", "")) << r.err;
    EXPECT_EQ(0u, Sent());
  }
  // Text output: the message and the hint.
  RunResult r = Tw({"fs", "write", "/zorn/x/.git/config", "--text", "x"});
  EXPECT_EQ("path refers to reserved .git metadata: /zorn/x/.git/config\n"
            "hint: Choose a path without a .git component: Git refuses such paths.\n",
            r.err);
  // The refused mv must leave its source in place, not drop it before noticing the bad
  // destination.
  EXPECT_EQ("a", HeadData("/zorn/a.txt"));

  // A bad path already on the server (planted by an older client) can be
  // removed, and moved away from.
  Put({{"/zorn/old/.git/config", "c"}, {"/zorn/old/.tw/x", "x"}});
  // Only the destination of a mv has to be a clean path; the source may hold .tw, or such files
  // could never be rescued.
  r = Tw({"fs", "mv", "/zorn/old/.tw/x", "/zorn/old/x", "--quiet"});
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ("x", HeadData("/zorn/old/x"));
  r = Tw({"fs", "rm", "/zorn/old/.git", "--quiet"});
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_FALSE(Entry("/zorn/old/.git/config"));
}

TEST_F(FsPathsE2E, UploadRefusesAFolderHoldingGitOrTwUnlessExcluded) {
  // Each round has its own source folder (src.git, src.tw), so the second does not trip over the
  // .git left by the first. Those folder names merely end in the reserved word and are not
  // themselves refused.
  for (const char* meta : {".git", ".tw"}) {
    SCOPED_TRACE(meta);
    auto src = MakeDir(std::string("src") + meta);
    WriteText(src / "a.txt", "a");
    WriteText(src / "sub" / meta / "config", "[core]\n\tfsmonitor = \"touch /tmp/pwned\"\n");
    server().journal().Clear();
    RunResult r = Tw({"fs", "upload", src.string(), "/zorn/up", "-r"});
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    EXPECT_EQ("path refers to reserved " + std::string(meta) + " metadata: /zorn/up/sub/" + meta +
                  "/config (local " + (src / "sub" / meta / "config").string() + ")\nhint: Skip it with --exclude '" +
                  meta + "', or rename it.\n",
              r.err);
    EXPECT_EQ(0u, Sent());
    // fs diff plans the same and refuses the same.
    r = Tw({"fs", "diff", src.string(), "/zorn/up"});
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    EXPECT_NE(std::string::npos, r.err.find("reserved " + std::string(meta) + " metadata")) << r.err;

    // The bare name matches at any depth: it drops sub/.git although the pattern has no slash.
    r = Tw({"fs", "upload", src.string(), "/zorn/up", "-r", "--exclude", meta, "--quiet"});
    EXPECT_EQ(0, r.exitCode) << r.Describe();
    // The exclusion skips the reserved folder alone; the rest of the source still goes up.
    EXPECT_EQ("a", HeadData("/zorn/up/a.txt"));
    EXPECT_FALSE(Entry(std::string("/zorn/up/sub/") + meta + "/config"));
  }
}

// What the upload could not do is refused before anything is listed as
// done: a local name the server cannot take (not UTF-8), and an --exclude
// pattern the matcher cannot compile, which would match nothing and let
// --delete remove what it names.
TEST_F(FsPathsE2E, UploadRefusesUnsendableNamesAndBrokenPatternsUpFront) {
  auto src = MakeDir("src");
  WriteText(src / "keep.env", "local");
  // Byte 0xE9 opens a three-byte UTF-8 sequence, but "." follows, so the name is invalid. The
  // error prints the byte as the four characters \xe9.
  WriteText(src / "caf\xe9.txt", "latin-1");
  Put({{"/zorn/up/keep.env", "server secret"}, {"/zorn/up/gone.txt", "g"}});
  for (bool dry : {true, false}) {
    SCOPED_TRACE(dry ? "dry run" : "upload");
    std::vector<std::string> args = {"fs", "upload", src.string(), "/zorn/up", "-r"};
    if (dry) args.push_back("--dry-run");
    RunResult r = Tw(args);
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    EXPECT_EQ("path is not valid UTF-8: /zorn/up/caf\\xe9.txt (local " + (src / "caf\\xe9.txt").string() +
                  ")\nhint: Rename it, or skip it with --exclude.\n",
              r.err);
    // Empty stdout shows that the dry run prints no partial plan ahead of the error.
    EXPECT_EQ("", r.out);
  }
  // With this file left in place, the runs below could fail on the name rather than on the
  // pattern.
  std::filesystem::remove(src / "caf\xe9.txt");

  // Builds {keep.env,x0,...,x1099}: 1 + 1100 = 1101 alternatives, over the limit of 1024. The
  // other bad pattern, "[a-", is an unclosed character class.
  std::string braces = "{keep.env";
  for (int i = 0; i < 1100; i++) braces += ",x" + std::to_string(i);
  braces += "}";
  for (const std::string& bad : {braces, std::string("[a-")}) {
    server().journal().Clear();
    RunResult r = Tw({"fs", "upload", src.string(), "/zorn/up", "-r", "--delete", "--exclude", bad, "--json"});
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    EXPECT_EQ("invalid_exclude", ErrorOf(r).value("code", "")) << r.err;
    // Zero listings as well: the pattern is rejected before the remote side is even read.
    EXPECT_EQ(0u, Sent() + Calls("RepositoryService/ListDirectory"));
    r = Tw({"fs", "diff", src.string(), "/zorn/up", "--exclude", bad});
    EXPECT_EQ(1, r.exitCode) << r.Describe();
  }
  RunResult r = Tw({"fs", "upload", src.string(), "/zorn/up", "-r", "--delete", "--exclude", braces});
  EXPECT_NE(std::string::npos, r.err.find("is not a valid pattern: more than 1024 brace alternatives\nhint: Fix the "
                                          "pattern, or split a long {a,b,...} list into several --exclude flags.\n"))
      << r.err;
  // keep.env also exists locally with other content, so this catches an overwrite as well as a
  // delete. gone.txt has no local counterpart and would be removed by --delete.
  EXPECT_EQ("server secret", HeadData("/zorn/up/keep.env"));
  EXPECT_EQ("g", HeadData("/zorn/up/gone.txt"));
}

TEST_F(FsPathsE2E, UploadDeleteNeverDeletesOutsideTheDestination) {
  // A listing that names a file outside the destination through "..".
  Put({{"/zorn/keep/important.txt", "precious"}, {"/zorn/dest/old.txt", "old"}});
  // Resolved, z/.. is /zorn/dest and the next .. is /zorn, so the path lands on
  // /zorn/keep/important.txt. A delete planned from this listing could hit that file.
  Put({{"/zorn/dest/z/../../keep/important.txt", "planted"}});
  auto src = MakeDir("src1");
  WriteText(src / "new.txt", "new");
  // One run plans only, the other would really delete; both must stop at the same check.
  for (const char* extra : {"--dry-run", "--json"}) {
    SCOPED_TRACE(extra);
    server().journal().Clear();
    RunResult r = Tw({"fs", "upload", src.string(), "/zorn/dest", "-r", "--delete", extra});
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    EXPECT_NE(std::string::npos, r.err.find("the server's listing of /zorn/dest holds the path /zorn/dest/z/.."))
        << r.err;
    EXPECT_NE(std::string::npos, r.err.find(", which is not a clean path below it; nothing was changed")) << r.err;
    EXPECT_EQ(0u, Sent());
  }
  RunResult r = Tw({"fs", "diff", src.string(), "/zorn/dest", "--json"});
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  EXPECT_EQ("invalid_remote_path", ErrorOf(r).value("code", "")) << r.err;
  EXPECT_EQ("precious", HeadData("/zorn/keep/important.txt"));
  // old.txt is a legitimate candidate for --delete, yet it stays: one bad path in the listing
  // stops the whole upload.
  EXPECT_EQ("old", HeadData("/zorn/dest/old.txt"));
}

TEST_F(FsPathsE2E, DeleteRefusalSaysWhenThePatternsLeaveNothing) {
  Put({{"/zorn/proj/a.txt", "a"}, {"/zorn/proj/b.log", "b"}});
  auto src = MakeDir("proj");
  WriteText(src / "a.txt", "a");
  // Everything local excluded: the remote files the patterns match stay, the
  // rest would all go.
  RunResult r = Tw({"fs", "upload", src.string(), "/zorn/proj", "-r", "--delete", "--exclude", "*.txt"});
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  // The count is 1, not 2: *.txt shields the remote a.txt too, leaving only b.log to delete.
  EXPECT_EQ("refusing to delete all 1 remote files under /zorn/proj: the local source " + src.string() +
                " has no files left once the --exclude patterns are applied\n"
                "hint: Check the local path and the --exclude patterns; to remove the remote folder run tw fs rm "
                "/zorn/proj.\n",
            r.err);
  // At the home root the hint names a folder below it: the root itself
  // cannot be removed.
  auto empty = MakeDir("void");
  r = Tw({"fs", "upload", empty.string(), "/zorn", "-r", "--delete"});
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  // Without --exclude both remote files count, which also shows that the refusal above deleted
  // nothing. The text leaves out the patterns, since none were given.
  EXPECT_EQ("refusing to delete all 2 remote files under /zorn: the local source " + empty.string() +
                " has no files\n"
                "hint: Check the local path; to remove what lies under the home root, remove its folders and files "
                "one at a time, such as tw fs rm /zorn/proj.\n",
            r.err);
  // Follows the hint's own advice, proving that the suggested command works on a folder that still
  // has files.
  r = Tw({"fs", "rm", "/zorn/proj", "--quiet"});
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_FALSE(Entry("/zorn/proj/a.txt"));
}

}  // namespace
}  // namespace tw::e2e
