// tw shell through the binary with piped input (the plain loop): the scope
// cases, transcripts of output and error lines, each change one submitted
// changeset, read-only shells and the server's faults.
#include "e2e/shell/shell_e2e.h"

namespace tw::e2e {
namespace {

TEST_F(ShellE2E, MachineOutputAndArgumentsRefusedFirst) {
  UnsetEnv("TW_TOKEN");  // nothing is read before the refusal
  // Each list is copied because the loop appends the command to it. The flags thus stand before
  // "shell", as global flags.
  for (std::vector<std::string> flags : std::vector<std::vector<std::string>>{
           {"--json"}, {"--format", "json"}, {"--jq", ".x"}, {"--template", "{{.x}}"}}) {
    SCOPED_TRACE(flags[0]);
    flags.push_back("shell");
    RunResult r = Tw(flags, {.stdinData = "pwd\n"});
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    // The refusal must itself be in the machine format: standard error parses as one JSON document
    // with a code and a message, and standard output stays empty.
    auto doc = ParseJSON(r.err);
    ASSERT_TRUE(doc.ok()) << r.err;
    EXPECT_EQ("unsupported_format", (*doc)["error"]["code"]);
    EXPECT_EQ("tw shell only supports text output", (*doc)["error"]["message"]);
    EXPECT_EQ("", r.out);
  }
  RunResult r = Tw({"shell", "extra", "words"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("unexpected arguments: extra words\n"
            "hint: Usage: tw shell [--slice slice|account:slice] [--commit commit-id]\n",
            r.err);
  EXPECT_EQ(0u, Calls(""));
  // The same token is still unset, but the arguments are now valid, so the run gets as far as the
  // sign-in check and ends with 4 instead of 1.
  r = Tw({"shell"}, {.stdinData = "pwd\n"});
  EXPECT_EQ(4, r.exitCode) << r.Describe();  // not signed in
}

// One session walks through reading, changing and refusing, so later commands rely on earlier
// ones: the mv needs the file from the write, and the relative cat needs the cd.
TEST_F(ShellE2E, HomeSliceTranscriptAndChanges) {
  Commit({{"/zorn/notes/a.md", "alpha\n"}, {"/acme/docs/x", "x"}, {"/other/y", "y"}});
  // Clears the record of the setup so that the counts below cover the shell's calls alone.
  server().journal().Clear();
  RunResult r = Shell(
      "pwd\nls /\nls\ncd zorn/notes\npwd\ncat a.md\nls /other\n"
      "write /zorn/new.txt hello   world\nref\ncat /zorn/new.txt\n"
      "mkdir /zorn/dir\nmv /zorn/new.txt /zorn/dir/moved.txt\nrm /zorn/notes/a.md\ntouch /zorn/empty\n"
      "write /zorn x\nwrite /acme/docs/x y\nHelp\nexit\npwd\n");
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  std::vector<std::string> lines = Split(r.out, "\n");
  // Twelve lines of output are expected, and splitting after the last newline yields one more
  // empty piece, hence 13. Checking this first keeps the indexing below in range.
  ASSERT_GE(lines.size(), 13u) << r.out;
  EXPECT_EQ("/", lines[0]);
  EXPECT_EQ("zorn/", lines[1]);  // only the home slice is shown
  EXPECT_EQ("zorn/", lines[2]);
  EXPECT_EQ("/zorn/notes", lines[3]);
  EXPECT_EQ("alpha", lines[4]);
  EXPECT_TRUE(HasPrefix(lines[5], "ok wrote through changeset ")) << r.out;
  EXPECT_NE(std::string::npos, lines[5].find("/cs/")) << lines[5];
  // The ref is printed after the first write, and the text must be a commit id the server knows.
  EXPECT_TRUE(Content().FindCommit(lines[6]).has_value()) << lines[6];
  // The three blanks typed between the words come out as one: the content is the parsed arguments
  // joined by single blanks, not the raw rest of the line.
  EXPECT_EQ("hello world", lines[7]);
  EXPECT_TRUE(HasPrefix(lines[8], "ok created through changeset ")) << r.out;
  EXPECT_TRUE(HasPrefix(lines[9], "ok moved through changeset ")) << r.out;
  EXPECT_TRUE(HasPrefix(lines[10], "ok removed through changeset ")) << r.out;
  EXPECT_TRUE(HasPrefix(lines[11], "ok wrote through changeset ")) << r.out;
  // The home root is refused with its own message, although it lies inside the slice; paths
  // outside get the slice message. Command names are case-sensitive, so "Help" is unknown.
  EXPECT_EQ("error: path is outside the attached slice: /other\nhint: Use paths included by zorn:home.\n"
            "error: cannot mutate the home root: /zorn\nhint: Choose a path under /zorn.\n"
            "error: path is outside the attached slice: /acme/docs/x\nhint: Use paths included by zorn:home.\n"
            "error: unknown command \"Help\"\n",
            r.err);
  EXPECT_EQ("hello world", HeadData("/zorn/dir/moved.txt"));
  EXPECT_FALSE(Exists("/zorn/new.txt"));
  EXPECT_FALSE(Exists("/zorn/notes/a.md"));
  // An empty string proves that touch created the file, because a missing one would read
  // "<missing>".
  EXPECT_EQ("", HeadData("/zorn/empty"));
  // One submitted changeset per change, titled by the operation.
  EXPECT_EQ((std::vector<std::string>{"file write /zorn/new.txt", "file mkdir /zorn/dir",
                                      "file mv /zorn/dir/moved.txt and 1 more paths", "file rm /zorn/notes/a.md",
                                      "file write /zorn/empty"}),
            Titles());
  // The five are write, mkdir, mv, rm and touch, the last titled as a write. A move is one
  // changeset covering two paths, and the two refused writes add nothing to the count.
  EXPECT_EQ(5u, Calls("ChangesetService/SubmitChangeset"));
}

TEST_F(ShellE2E, WritesRefusePathsACheckoutCannotHold) {
  Commit({{"/zorn/a", "a"}});
  server().journal().Clear();
  // The cases put the reserved name in the middle of a path, below a new folder, in another letter
  // case, and in the destination of a move whose source does exist. The last line is an ordinary
  // write, proving that the refusals don't end the session.
  RunResult r = Shell("write /zorn/app/.tw/x planted\nwrite /zorn/x/.git/config [core]\nmkdir /zorn/.GIT\n"
                      "mv /zorn/a /zorn/.git/a\nwrite /zorn/ok.txt fine\n");
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ("error: path refers to reserved .tw metadata: /zorn/app/.tw/x\nhint: Choose a path outside .tw.\n"
            "error: path refers to reserved .git metadata: /zorn/x/.git/config\n"
            "hint: Choose a path without a .git component: Git refuses such paths.\n"
            "error: path refers to reserved .git metadata (.GIT): /zorn/.GIT\n"
            "hint: Choose a path without a .git component: Git refuses such paths.\n"
            "error: path refers to reserved .git metadata: /zorn/.git/a\n"
            "hint: Choose a path without a .git component: Git refuses such paths.\n",
            r.err);
  // Nothing was uploaded for the refused writes; the good one landed.
  EXPECT_EQ(1u, Calls("BlobService/UploadBlob"));
  EXPECT_EQ((std::vector<std::string>{"file write /zorn/ok.txt"}), Titles());
  // The refused move must leave its source in place.
  EXPECT_EQ("a", HeadData("/zorn/a"));
}

// Moving or removing what is not there is refused before any changeset
// is made, as a coded error with its way out; the shell goes on.
TEST_F(ShellE2E, MissingSourcesAreRefusedBeforeAnything) {
  Commit({{"/zorn/a", "a"}});
  server().journal().Clear();
  // The ls between the refusals and the valid move shows the folder as it stands after them: "a"
  // alone, with no trace of foo.
  RunResult r = Shell("mv /zorn/nonexist /zorn/foo\nrm /zorn/nonexist\nls /zorn\nmv /zorn/a /zorn/b\n");
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ("error: path /zorn/nonexist does not exist\nhint: Check the path: nothing was changed.\n"
            "error: path /zorn/nonexist does not exist\nhint: Check the path: nothing was changed.\n",
            r.err);
  EXPECT_TRUE(HasPrefix(r.out, "a\nok moved through changeset ")) << r.out;
  // The path named in the title is the source here but the destination in the home slice
  // transcript. In both it is the one that sorts first of the two.
  EXPECT_EQ((std::vector<std::string>{"file mv /zorn/a and 1 more paths"}), Titles());
  EXPECT_EQ("a", HeadData("/zorn/b"));
}

// mv as tw fs mv: onto an existing folder into it, refused onto anything
// else that exists and into the folder itself; the shell goes on.
TEST_F(ShellE2E, MovesOntoFoldersAndIntoThemselves) {
  // The layout sets up the collisions: C already holds an A, so moving A into C would land on
  // /zorn/C/A, and B already holds an x for the file move to hit. B has no A, which leaves that
  // move free to succeed.
  Commit({{"/zorn/A/x", "ax"}, {"/zorn/A/y", "ay"}, {"/zorn/B/x", "bx"}, {"/zorn/C/A/z", "cz"}, {"/zorn/f.md", "f"}});
  server().journal().Clear();
  struct refusal {
    std::string line, err;
  };
  // Each line is paired with its exact error. A destination that is a folder is first turned into
  // folder plus source name, so the "exists" error names /zorn/C/A and not the /zorn/C that was
  // typed. A trailing slash on the folder makes no difference.
  const refusal refused[] = {
      {"mv /zorn/B /zorn/B/inner", "error: cannot move /zorn/B into itself\nhint: Pick a destination outside /zorn/B.\n"},
      {"mv /zorn/B /zorn/B", "error: cannot move /zorn/B into itself\nhint: Pick a destination outside /zorn/B.\n"},
      {"mv /zorn/A /zorn/C",
       "error: destination exists: /zorn/C/A\nhint: Move it away or remove it first (rm /zorn/C/A).\n"},
      {"mv /zorn/f.md /zorn/B/x",
       "error: destination exists: /zorn/B/x\nhint: Move it away or remove it first (rm /zorn/B/x).\n"},
      {"mv /zorn/B/x /zorn/B", "error: /zorn/B/x is already there\nhint: Pick a destination other than the folder it is in.\n"},
      {"mv /zorn/C/A /zorn/C/", "error: /zorn/C/A is already there\nhint: Pick a destination other than the folder it is in.\n"},
  };
  std::string lines, errs;
  for (const auto& c : refused) {
    lines += c.line + "\n";
    errs += c.err;
  }
  // Then into folders: A into B, and f.md into C/A.
  RunResult r = Shell(lines + "mv /zorn/A /zorn/B\nmv /zorn/f.md /zorn/C/A\n");
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  // Comparing the joined text checks the order of the errors too, and that the two final moves
  // print none.
  EXPECT_EQ(errs, r.err);
  // Two changesets for eight moves: the six refused ones created none.
  EXPECT_EQ(2u, Calls("ChangesetService/CreateChangeset"));
  EXPECT_EQ("ax", HeadData("/zorn/B/A/x"));
  EXPECT_EQ("ay", HeadData("/zorn/B/A/y"));
  // Moving A into B puts the whole folder beside what B had, so B/x keeps "bx" while B/A/x holds
  // "ax". Nothing is merged.
  EXPECT_EQ("bx", HeadData("/zorn/B/x"));
  EXPECT_EQ("f", HeadData("/zorn/C/A/f.md"));
  EXPECT_EQ("cz", HeadData("/zorn/C/A/z"));
  EXPECT_FALSE(Exists("/zorn/A"));
}

// Names with blanks typed in quotes or with a backslash, as in a shell.
TEST_F(ShellE2E, QuotedNamesWithBlanks) {
  Commit({{"/zorn/we ird/a", "wa"}, {"/zorn/b c", "bc"}});
  // Covers double quotes, a backslash and single quotes, all with names relative to /zorn after
  // the cd. The line with the unclosed quote comes last and is refused as a whole, without a
  // listing.
  RunResult r = Shell("cd /zorn\nls \"we ird\"\nls we\\ ird\ncat 'b c'\nmv \"we ird\" sp2\nls \"unclosed\n");
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_TRUE(HasPrefix(r.out, "a\na\nbc\nok moved through changeset ")) << r.out;
  EXPECT_EQ("error: unterminated double quote\n", r.err);
  // The unquoted destination sp2 was resolved against the current folder as well, and the folder's
  // content moved with it.
  EXPECT_EQ("wa", HeadData("/zorn/sp2/a"));
  EXPECT_FALSE(Exists("/zorn/we ird"));
}

TEST_F(ShellE2E, RefMovesToTheNewHead) {
  std::string before = Commit({{"/zorn/a", "a"}});
  RunResult r = Shell("ref\nwrite /zorn/b b\nref\n");
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  std::vector<std::string> lines = Split(r.out, "\n");
  // Two refs and one write give three lines, plus the empty piece after the last newline.
  ASSERT_EQ(4u, lines.size()) << r.out;
  EXPECT_EQ(before, lines[0]);
  // The second ref must follow the shell's own write. A session that kept the commit it started
  // with would print the first id again.
  EXPECT_EQ(Content().Head(), lines[2]);
  EXPECT_NE(before, lines[2]);
}

TEST_F(ShellE2E, NoHomeSliceIsTheWholeTreeReadOnly) {
  SetEnv("TW_TOKEN", "tok-n");
  std::string head = Commit({{"/acme/docs/x", "x"}, {"/beta/y", "y"}});
  RunOptions o;
  o.stdinData = "ls\nwrite /acme/z z\nmkdir /beta/d\n";
  RunResult r = Tw({"shell"}, o);  // not quiet: header and prompts
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  // The header shows 12 characters of the commit id, starting after its first seven. Input from a
  // pipe is not echoed, so prompts run together: one before each of the three commands, and a
  // fourth where the input ends. The two errors are absent here because they go to standard error.
  EXPECT_EQ("server shell: / @ " + head.substr(7, 12) + "\ncwd: /\ntype help for commands\n"
            "tw /> acme/\nbeta/\ntw /> tw /> tw /> ",
            r.out);
  EXPECT_EQ("error: mutations are unavailable in this shell scope\n"
            "error: mutations are unavailable in this shell scope\n",
            r.err);
  // Adding the counts checks both at once: the refused commands neither uploaded content nor
  // created a changeset.
  EXPECT_EQ(0u, Calls("ChangesetService/CreateChangeset") + Calls("BlobService/UploadBlob"));
}

TEST_F(ShellE2E, ExplicitSliceProjection) {
  Commit({{"/acme/docs/readme.md", "r"}, {"/acme/other/b", "b"}, {"/acme/zz", "z"}});
  RunResult r = Shell(
      "ls /\nls /acme\ncd /acme/site\nls\ncd www\npwd\nls /acme/other\ncat /acme/docs/readme.md\n"
      "write /acme/docs/new.md hi\nwrite /acme/site/x no\nwrite /acme/site no\n",
      {"--slice", "acme:site"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  std::vector<std::string> lines = Split(r.out, "\n");
  ASSERT_GE(lines.size(), 8u) << r.out;
  EXPECT_EQ("acme/", lines[0]);
  EXPECT_EQ("docs/", lines[1]);
  EXPECT_EQ("site/", lines[2]);  // the server has nothing there
  // Neither /acme/site nor www was committed. Both names come from the slice's included paths, and
  // cd works on them all the same.
  EXPECT_EQ("www/", lines[3]);
  EXPECT_EQ("/acme/site/www", lines[4]);
  EXPECT_EQ("r", lines[5]);
  EXPECT_TRUE(HasPrefix(lines[6], "ok wrote through changeset ")) << r.out;
  EXPECT_EQ("hi", HeadData("/acme/docs/new.md"));
  // Writing below /acme/site is plainly outside, while writing to /acme/site itself, a parent of
  // an included path, gives a different message whose hint names the first included path.
  EXPECT_EQ("error: path is outside the attached slice: /acme/other\nhint: Use paths included by acme:site.\n"
            "error: path is outside the attached slice: /acme/site/x\nhint: Use paths included by acme:site.\n"
            "error: path is outside the home slice: /acme/site\nhint: Use a path under /acme/docs.\n",
            r.err);
  EXPECT_EQ((std::vector<std::string>{"file write /acme/docs/new.md"}), Titles());

  // This slice includes "/", which is refused at startup, so the run fails with 1 and the pwd is
  // not carried out.
  r = Shell("pwd\n", {"--slice", "acme:all"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("workspace included path must not be repository root\n", r.err);
  r = Shell("pwd\n", {"--slice", "acme:nope"});
  EXPECT_EQ(1, r.exitCode);
  // An unknown slice also ends the run before any command, as the empty output shows.
  EXPECT_EQ("", r.out);
}

TEST_F(ShellE2E, WorkspaceScope) {
  Commit({{"/acme/app/main.c", "int main;\n"}, {"/acme/lib/l.c", "l"}});
  auto ws = MakeDir("ws");
  std::filesystem::create_directories(ws / ".tw");
  // The stream is a temporary, destroyed at the end of the statement. That flushes and closes the
  // file before the shell starts and reads it.
  std::ofstream(ws / ".tw" / "slice.json")
      << R"({"account": "acme", "slice": "app", "included_paths": ["/acme/app/", "/acme/lib"]})";
  auto sub = ws / "deep";
  std::filesystem::create_directories(sub);
  // The shell starts in a subfolder of the workspace and must find .tw in a parent, yet its
  // current path is "/", not /deep. That root stands for the first included path, so /main.c and
  // /acme/app/main.c name the same file.
  RunResult r = Shell("pwd\nls\ncat /main.c\ncat /acme/app/main.c\nls /acme/lib\ncd ..\nwrite /new.c x\nls\n", {}, sub);
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  std::vector<std::string> lines = Split(r.out, "\n");
  ASSERT_GE(lines.size(), 5u) << r.out;
  EXPECT_EQ("/", lines[0]);
  EXPECT_EQ("main.c", lines[1]);
  EXPECT_EQ("int main;", lines[2]);
  EXPECT_EQ("int main;", lines[3]);
  EXPECT_TRUE(HasPrefix(lines[4], "ok wrote through changeset ")) << r.out;
  EXPECT_EQ("main.c", lines[5]);
  EXPECT_EQ("new.c", lines[6]);
  // The second included path is refused too, since the scope is the first one alone. From the
  // root, "cd .." leads to /acme, which is outside; the shell stays put, and the last ls still
  // lists the root.
  EXPECT_EQ("error: path is outside the workspace slice: /acme/lib\nhint: Use paths under /.\n"
            "error: path is outside the workspace slice: /acme\nhint: Use paths under /.\n",
            r.err);
  // The write to /new.c has to be stored under the first included path. The trailing slash in
  // slice.json must not end up in the stored path.
  EXPECT_EQ("x", HeadData("/acme/app/new.c"));

  // Opening the stream again truncates the file, so the earlier paths are gone. An empty list
  // stops the shell at startup.
  std::ofstream(ws / ".tw" / "slice.json") << R"({"account": "acme", "slice": "app", "included_paths": []})";
  r = Shell("pwd\n", {}, ws);
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("workspace has no included paths\n", r.err);
}

TEST_F(ShellE2E, CommitFlagIsReadOnly) {
  std::string first = Commit({{"/zorn/a", "one"}});
  // Moves the head past the pinned commit, so that reading "one" proves the shell reads the given
  // commit and not the newest.
  Commit({{"/zorn/a", "two"}});
  RunResult r = Shell("ref\ncat /zorn/a\nwrite /zorn/b x\n", {"--commit", first});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ(first + "\none\n", r.out);
  EXPECT_EQ("error: mutations are unavailable in this shell scope\n", r.err);
  // Any text is taken; the server judges it at the first call.
  server().journal().Clear();
  r = Shell("ref\npwd\ncat /zorn/a\npwd\n", {"--commit", "not-a-commit"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  // Both ref and pwd answer without needing the commit to exist. The cat between them fails, and
  // the second pwd shows that the session survived it.
  EXPECT_EQ("not-a-commit\n/\n/\n", r.out);
  EXPECT_TRUE(HasPrefix(r.err, "error: ")) << r.err;
  // With a commit given there is no head to look up.
  EXPECT_EQ(0u, Calls("RepositoryService/GetRef"));
}

TEST_F(ShellE2E, ServerFaultsLeaveTheShellRunning) {
  Commit({{"/zorn/d/a", "a"}, {"/zorn/d/b", "b"}});
  Control("fault", {{"method", "RepositoryService/ResolvePath"}, {"code", "PermissionDenied"}, {"message", "nope"},
                    {"times", 1}});
  // Each fault fires once. The first ls fails on resolving the path and doesn't reach the listing,
  // so this fault is still waiting for the second ls. The third meets neither and succeeds.
  Control("fault", {{"method", "RepositoryService/ListDirectory"}, {"code", "NotFound"}, {"times", 1}});
  RunResult r = Shell("ls /zorn/d\nls /zorn/d\nls /zorn/d\n");
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ("a\nb\n", r.out);
  // The refusal through the frame's one explanation: its coded form and
  // way out, never the raw status.
  EXPECT_TRUE(HasPrefix(r.err, "error: permission denied")) << r.err;
  EXPECT_NE(r.err.find(": nope\nhint: A private slice is open only to members"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("rpc error"), std::string::npos) << r.err;
  // NotFound is reported with the path the user asked for. The leading newline in the suffix
  // checks that this error starts its own line after the first one's hint.
  EXPECT_TRUE(HasSuffix(r.err, "\nerror: path not found: /zorn/d\n")) << r.err;

  // A cursor that leads back to an earlier page.
  std::map<std::string, std::string> many;
  // The loop can appear only when a listing needs more than one page, hence the many names.
  for (int i = 0; i < 2100; i++) many["/zorn/many/f" + std::to_string(i)] = "";
  Commit(many);
  Control("content.behaviour", {{"list_cursor_loop", true}});
  r = Shell("ls /zorn/many\npwd\n");
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  // Just the pwd prints. The names from pages already received are held back, so a failed listing
  // shows no partial result.
  EXPECT_EQ("/\n", r.out);
  EXPECT_EQ("error: directory pagination did not advance for /zorn/many\n", r.err);
}

TEST_F(ShellE2E, PublicationThatNeverComes) {
  Commit({{"/zorn/a", "a"}});
  Control("changeset.behaviour", {{"publish_polls", 1000000}});
  // Replaces the 0 from SetUp for this test, whose wait is meant to run into its timeout.
  SetEnv("TW_TEST_WAIT_SCALE", "0.001");
  RunResult r = Shell("write /zorn/b x\npwd\n");
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ("/\n", r.out);
  EXPECT_TRUE(HasPrefix(r.err, "error: changeset accepted but not published before timeout")) << r.err;
  // Running out of time must not lead to a second changeset: the first was accepted and may still
  // be published.
  EXPECT_EQ(1u, Calls("ChangesetService/CreateChangeset"));
}

TEST_F(ShellE2E, LargeFilesStreamAndNamesAreEscaped) {
  // The size is 4 * 1048576 + 1 = 4194305 bytes, one more than 4 MiB.
  Control("content.commit", {{"files", {{"/zorn/big.bin", {{"size", (4 << 20) + 1}, {"seed", 7}}}}}});
  // Both the name and the content carry terminal control bytes, to tell the two treatments apart.
  // A hex escape in C++ takes in every hex digit that follows, so the character after each one
  // here must not be 0-9 or a-f.
  Commit({{"/zorn/esc\x1b]0;x\x07", "\x1b[31mred\n"}});
  server().journal().Clear();
  RunResult r = Shell("cat /zorn/big.bin\n");
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  auto blob = Content().FindBlob(Content().Entry(Content().Head(), "/zorn/big.bin")->content_hash());
  ASSERT_TRUE(blob);
  ASSERT_EQ(static_cast<size_t>((4 << 20) + 1), blob->data.size());
  // The shell ends content with a newline when it lacks one, and the generated bytes may end
  // either way, so both forms are accepted.
  EXPECT_TRUE(r.out == blob->data + "\n" || r.out == blob->data) << r.out.size();
  EXPECT_EQ(0u, Calls("RepositoryService/ReadFile"));
  // A large file is fetched by a single stream call, with no attempt at ReadFile before it.
  EXPECT_EQ(1u, Calls("BlobService/ReadBlobStream"));

  // The name is typed with its raw bytes, not in the escaped form that ls prints.
  r = Shell("ls /zorn\ncat /zorn/esc\x1b]0;x\x07\n");
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  // Names escaped; the file's bytes go into the pipe as they are.
  EXPECT_EQ("big.bin\nesc\\x1b]0;x\\x07\n\x1b[31mred\n", r.out);
}

// A link, in either form the server lists it, is a name in ls and its
// target text in cat, as fs cat shows it.
TEST_F(ShellE2E, LinksListAndReadAsTheirTarget) {
  // The mode is octal, as the leading 0 says: 0120000 is the Unix file type of a symbolic link.
  // The data of a link is its target text, relative to the folder holding the link.
  Control("content.commit", {{"files",
                              {{"/zorn/l/t.txt", {{"data", "t\n"}}},
                               {"/zorn/l/a", {{"data", "t.txt"}, {"mode", 0120000}}},
                               {"/zorn/l/b", {{"data", "t.txt"}, {"symlink", true}}}}}});
  RunResult r = Shell("ls /zorn/l/a\nls /zorn/l/b\ncat /zorn/l/a\ncat /zorn/l/b\n");
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  // The cat must give "t.txt", the link's own data. Following the link would print "t", the
  // content of the file it points to.
  EXPECT_EQ("a\nb\nt.txt\nt.txt\n", r.out);
}

// cd follows a link to a folder, in either form and through a chain, to
// the folder it shows; a link to a file, one leading out of the tree shown
// and an absolute one are refused by name, and the shell stays put.
TEST_F(ShellE2E, CdFollowsALinkToAFolder) {
  // Targets count from /zorn/l, so "../d" is /zorn/d, and the chain goes to-d and then /zorn/d.
  // For "out", the first two steps up reach the root and the third would leave it.
  Control("content.commit", {{"files",
                              {{"/zorn/d/sub/f.txt", {{"data", "f\n"}}},
                               {"/zorn/l/to-d", {{"data", "../d"}, {"mode", 0120000}}},
                               {"/zorn/l/to-sub", {{"data", "../d/sub"}, {"symlink", true}}},
                               {"/zorn/l/chain", {{"data", "to-d"}, {"mode", 0120000}}},
                               {"/zorn/l/to-file", {{"data", "../d/sub/f.txt"}, {"mode", 0120000}}},
                               {"/zorn/l/out", {{"data", "../../../etc"}, {"mode", 0120000}}},
                               {"/zorn/l/abs", {{"data", "/etc"}, {"mode", 0120000}}}}}});
  // Every command after a cd uses the new folder: ls shows sub/ in /zorn/d, and the relative cat
  // finds f.txt in /zorn/d/sub.
  RunResult r = Shell("cd /zorn/l/to-d\nls\ncd /zorn/l/to-sub\ncat f.txt\ncd /zorn/l/chain\nls\n");
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ("sub/\nf\nsub/\n", r.out) << r.Describe();
  for (const char* bad : {"to-file", "out", "abs"}) {
    SCOPED_TRACE(bad);
    // Entering /zorn/d first makes staying put visible: the final ls prints sub/ only if the
    // refused cd left the current folder as it was.
    r = Shell(std::string("cd /zorn/d\ncd /zorn/l/") + bad + "\nls\n");
    EXPECT_NE(r.err.find(std::string("l/") + bad), std::string::npos) << r.Describe();
    EXPECT_EQ("sub/\n", r.out) << r.Describe();
  }
}

}  // namespace
}  // namespace tw::e2e
