// tw import --local and the paths it brings in: trees crafted to hold a
// .git folder (in the forms file systems fold to it) or a name longer than a
// file system holds are refused before anything lands; a folder inside a
// repository is not imported as the whole repository; Ctrl-C and SIGTERM
// release the temporary clone; imported links check out as links.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <thread>

#include "e2e/gitimport/import_e2e.h"
#include "harness/process.h"
#include "server/fault.h"

namespace tw::e2e {
namespace {

namespace fs = std::filesystem;

// Builds Git repositories, many with trees that ordinary git commands would not write, runs tw
// import on them and checks what the user is told and what reaches the server. GitIn feeds git's
// low-level commands and CraftedRepo chains them into a commit; the tests with stranger trees
// write the tree bytes themselves. A refusal is judged by its exit code, its message and hint, and
// a main line that has not grown. The journal is cleared before a run whose calls are counted,
// since it otherwise still holds those of earlier runs.
class ImportPathsE2E : public ImportE2E {
 protected:
  // git with `input` on its standard input; its trimmed output.
  std::string GitIn(const fs::path& dir, std::vector<std::string> args, const std::string& input) {
    // Unlike Git, this sets no author or committer, so it serves commands that need none, such as
    // hash-object and mktree; commits go through Git.
    ProcessOptions o;
    o.argv = {"git"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.dir = dir.string();
    o.in = Stdio::Pipe;
    o.input = input;
    auto r = RunProcess(o);
    EXPECT_TRUE(r.ok() && r->status.Success()) << "git " << Join(args, " ") << ": " << (r ? r->err : "");
    // Trimming drops the newline after a printed object id, so callers can splice the id straight
    // into the next tree entry.
    return r ? TrimSpace(r->out) : "";
  }
  // A repository whose one commit holds ok.txt and `path`/config, the tree
  // written entry by entry (git add would refuse such names).
  fs::path CraftedRepo(const std::string& name, const std::string& path) {
    fs::path repo = NewRepo(name);
    std::string blob = GitIn(repo, {"hash-object", "-w", "--stdin"}, "[core]\n\tfsmonitor = \"touch pwned\"\n");
    // Each mktree line is mode, type and id, then a tab and the name. This innermost tree holds
    // just config.
    std::string tree = GitIn(repo, {"mktree"}, "100644 blob " + blob + "\tconfig\n");
    std::vector<std::string> parts = Split(path, "/");
    // Wraps the tree from the last segment outwards. For "sub/.GIT" the first round puts config's
    // tree under .GIT, the second puts that under sub and adds ok.txt beside it. The decrement
    // sits in the condition because i is unsigned and could never be seen below zero.
    for (size_t i = parts.size(); i-- > 0;) {
      std::string entries = "040000 tree " + tree + "\t" + parts[i] + "\n";
      if (i == 0) entries += "100644 blob " + blob + "\tok.txt\n";
      tree = GitIn(repo, {"mktree"}, entries);
    }
    std::string commit = Git(repo, {"commit-tree", tree, "-m", "crafted"});
    // NewRepo made main the current branch, so moving this ref is enough for HEAD to find the
    // commit; the index and the work tree stay empty.
    Git(repo, {"update-ref", "refs/heads/main", commit});
    return repo;
  }
};

TEST_F(ImportPathsE2E, CraftedTreesAreRefusedBeforeAnythingLands) {
  const std::string longName(5000, 'n');
  struct Case {
    const char* name;
    std::string path;
    std::string shown;  // how the message names the Git path
  };
  // The last path has 2 + 5000 + 7 = 5009 bytes. Its shortened form keeps the first 100 ("d/" and
  // 98 n) and the last 40 (33 n and "/config"), with three dots between them.
  const Case cases[] = {
      {".git at the top", ".git", "\".git/config\", which holds a segment Git takes for its own .git folder"},
      {".GIT below", "sub/.GIT", "\"sub/.GIT/config\", which holds a segment Git takes for its own .git folder"},
      {"git~1", "git~1", "\"git~1/config\", which holds a segment Git takes for its own .git folder"},
      {".git. (trailing period)", "a/.git.", "\"a/.git./config\", which holds a segment Git takes for its own .git folder"},
      {".tw", ".tw", "\".tw/config\", which holds the reserved .tw segment"},
      {"a 5000-byte name", "d/" + longName,
       "d/" + std::string(98, 'n') + "..." + std::string(33, 'n') + "/config (5009 bytes), which has a segment longer "
       "than 255 bytes"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path repo = CraftedRepo("crafted" + std::to_string(i++), c.path);
    size_t before = Content().MainLine().size();
    // Crafting the repository makes no server calls that matter here; clearing keeps the count
    // below to this case's own import.
    server().journal().Clear();
    RunResult r = Tw({"import", repo.string(), "--local", "--mount", "/zorn/lib"});
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    EXPECT_NE(std::string::npos, r.err.find("has the path " + c.shown)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("\nhint: Rename or remove that path in the Git history")) << r.err;
    EXPECT_EQ(before, Content().MainLine().size());
    // No batch may be sent at all: the path has to be found before the upload starts, not on the
    // way through it.
    EXPECT_EQ(0u, Calls("RepositoryService/ImportGitCommitBatch"));
    EXPECT_EQ("<missing>", HeadData("/zorn/lib/ok.txt"));
  }
  // The server's import refuses the same paths, and tw names them as the
  // local road does.
  i = 0;
  // One path with Git's folder and one with the reserved .tw segment stand for both kinds of
  // refusal. The other name prefix keeps these repositories apart from those above, as i starts
  // again at 0.
  for (const Case& c : {cases[0], cases[4]}) {
    SCOPED_TRACE(std::string(c.name) + ", imported by the server");
    fs::path repo = CraftedRepo("server-crafted" + std::to_string(i++), c.path);
    size_t before = Content().MainLine().size();
    RunResult r = Tw({"import", repo.string(), "--mount", "/zorn/lib"});
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    EXPECT_NE(std::string::npos, r.err.find("has the path " + c.shown)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("\nhint: Rename or remove that path in the Git history")) << r.err;
    // The first run checks the text for people, this one the code for scripts; neither may land
    // anything, so the size is compared after both.
    r = Tw({"import", repo.string(), "--mount", "/zorn/lib", "--json"});
    EXPECT_EQ("invalid_import_path", ErrorCode(r)) << r.err;
    EXPECT_EQ(before, Content().MainLine().size());
    EXPECT_EQ("<missing>", HeadData("/zorn/lib/ok.txt"));
  }
  // The mount itself passes the same rule, on both roads.
  server().journal().Clear();
  for (bool local : {true, false}) {
    // The host cannot be resolved, so getting reserved_path shows that the mount is judged before
    // the repository is fetched.
    std::vector<std::string> args = {"import", "https://example.invalid/x.git", "--mount", "/zorn/.git/lib", "--json"};
    if (local) args.push_back("--local");
    RunResult r = Tw(args);
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    EXPECT_EQ("reserved_path", ErrorCode(r)) << r.err;
  }
  // The counts are unsigned, so a sum of zero means that neither road began an import in either
  // round.
  EXPECT_EQ(0u, Calls("RepositoryService/BeginGitImport") + Calls("RepositoryService/ImportGitRepositoryStream"));
}

// A tree entry whose own name holds "/" would be read as a deeper path:
// refused on the first commit's whole tree and on a later commit's changes,
// also where a real folder of the same name holds the rest; so is a file
// and a folder of one name.
TEST_F(ImportPathsE2E, EntryNamesHoldingASlashAreRefused) {
  // A tree written byte by byte: mktree refuses such names.
  auto rawTree = [&](const fs::path& repo, const std::vector<std::array<std::string, 3>>& entries) {
    // Git's binary tree format: mode, space, name, a zero byte, then the id as raw bytes and not
    // as hex digits. The zero byte is appended as a one-character string because the literal "\0"
    // would add nothing.
    std::string raw;
    for (const auto& [mode, name, id] : entries) {
      raw += mode + " " + name + std::string(1, '\0');
      // Two hex digits make one byte, so "a1" becomes 0xa1 and a 40-digit id becomes 20 bytes.
      for (size_t i = 0; i + 1 < id.size(); i += 2) raw += static_cast<char>(std::stoi(id.substr(i, 2), nullptr, 16));
    }
    // With --literally git stores the bytes without checking that they form a valid tree. Nothing
    // sorts the entries either, so callers pass them in the order they want stored.
    return GitIn(repo, {"hash-object", "-w", "-t", "tree", "--literally", "--stdin"}, raw);
  };
  // An empty parent makes a root commit. The returned id lets the caller chain a second commit
  // onto the first, and main always ends at the newest one.
  auto commit = [&](const fs::path& repo, const std::string& tree, const std::string& parent) {
    std::vector<std::string> args = {"commit-tree", tree, "-m", "c"};
    if (!parent.empty()) args.insert(args.end(), {"-p", parent});
    std::string id = Git(repo, args);
    Git(repo, {"update-ref", "refs/heads/main", id});
    return id;
  };
  struct Case {
    const char* name;
    // Set for the cases with two commits, which are imported with --deep.
    bool deep;
    std::string want;
  };
  const Case cases[] = {
      {"at the top", false, "has an entry named \"a/b\" at the top of the tree"},
      {"beside a real folder of that name", false, "has an entry named \"a/b\" at the top of the tree"},
      {"in a later commit", true, "has an entry named \"e/f\" in the folder d"},
      {"in a later commit, beside a real folder of that name", true,
       "has an entry named \"a/b\" at the top of the tree"},
      {"a file and a folder of one name", false, "has two entries named \"a\" at the top of the tree"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path repo = NewRepo("slashed" + std::to_string(i));
    std::string blob = GitIn(repo, {"hash-object", "-w", "--stdin"}, "text\n");
    std::string inner = GitIn(repo, {"mktree"}, "100644 blob " + blob + "\tx\n");
    // The branches go by the case's position in the table: 0 and 1 are slashed names in a first
    // commit, 2 and 3 in a second one, and 4 is the file and folder of one name. Inserting or
    // moving a case means changing these numbers too.
    if (c.deep && i == 2) {
      std::string first = commit(repo, GitIn(repo, {"mktree"}, "100644 blob " + blob + "\tok.txt\n"), "");
      std::string d = rawTree(repo, {{{"100644", "e/f", blob}}});
      // The mode is 40000 without a leading zero, which is how Git stores it in the tree itself;
      // the text that mktree reads has 040000.
      commit(repo, rawTree(repo, {{{"40000", "d", d}, {"100644", "ok.txt", blob}}}), first);
    } else if (c.deep) {
      // The real folder a changes in the same commit that brings "a/b".
      std::string first = commit(repo, rawTree(repo, {{{"40000", "a", inner}, {"100644", "ok.txt", blob}}}), "");
      // The added y gives the real folder a change of its own, so the second commit has both a/y
      // and the entry named "a/b".
      std::string changed = GitIn(repo, {"mktree"}, "100644 blob " + blob + "\tx\n100644 blob " + blob + "\ty\n");
      commit(repo, rawTree(repo, {{{"40000", "a", changed}, {"100644", "a/b", blob}, {"100644", "ok.txt", blob}}}),
             first);
    } else if (i == 0) {
      commit(repo, rawTree(repo, {{{"100644", "a/b", blob}, {"100644", "ok.txt", blob}}}), "");
    } else if (i == 4) {
      commit(repo, rawTree(repo, {{{"100644", "a", blob}, {"40000", "a", inner}}}), "");
    } else {
      // The real folder holds only x, so the slashed entry clashes with no file; it is refused for
      // its name alone.
      commit(repo, rawTree(repo, {{{"40000", "a", inner}, {"100644", "a/b", blob}, {"100644", "ok.txt", blob}}}), "");
    }
    // Moves on only after the repository is built, because both its name and its shape depend on
    // i.
    i++;
    size_t before = Content().MainLine().size();
    server().journal().Clear();
    std::vector<std::string> args = {"import", repo.string(), "--local", "--mount", "/zorn/lib"};
    if (c.deep) args.push_back("--deep");
    RunResult r = Tw(args);
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    EXPECT_NE(std::string::npos, r.err.find(c.want)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("\nhint: Rename or remove that path in the Git history")) << r.err;
    EXPECT_EQ(before, Content().MainLine().size());
    EXPECT_EQ(0u, Calls("RepositoryService/ImportGitCommitBatch"));
  }
}

TEST_F(ImportPathsE2E, AFolderInsideARepositoryIsNotImportedAsTheWholeRepository) {
  fs::path repo = NewRepo("outer");
  AddCommit(repo, {{{"secret.txt", "outside the folder\n"}, {"sub/a.txt", "a\n"}}, "two folders"});
  RunResult r = Tw({"import", (repo / "sub").string(), "--local", "--mount", "/zorn/sub"});
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  // Compares the whole of stderr, so the message and the hint have to be complete and nothing else
  // may be printed.
  EXPECT_EQ((repo / "sub").string() + " is the folder sub inside the Git repository at " + repo.string() +
                ": the import reads the whole repository, not one folder of it\n"
                "hint: Import the repository itself (tw import " + repo.string() +
                " --local --mount <path>), or make the folder a repository of its own.\n",
            r.err);
  EXPECT_EQ(0u, Calls());
  // Its top imports.
  r = Tw({"import", repo.string(), "--local", "--mount", "/zorn/outer", "--quiet"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ("a\n", HeadData("/zorn/outer/sub/a.txt"));
}

TEST_F(ImportPathsE2E, InterruptsReleaseTheTemporaryClone) {
  fs::path repo = LinearRepo("remote", 2);
  fs::path tmp = MakeDir("tmp");
  // Sends the clone into a folder that belongs to this test, so that it can be counted while the
  // import runs and its removal seen afterwards.
  SetEnv("TMPDIR", tmp.string());
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    // Without this the second round's wait would be met at once by the first round's
    // BeginGitImport, and the signal could come before the clone exists.
    server().journal().Clear();
    // The import waits in its first server call, its clone made.
    server().faults().Add("RepositoryService/BeginGitImport",
                          testserver::Fault{.code = grpc::StatusCode::OK, .delay = std::chrono::seconds(3)});
    // The process is started by hand because the test needs its pid while it is still running.
    Command cmd = TwCommand({"import", "file://" + repo.string(), "--local", "--mount", "/zorn/lib"});
    int errPipe[2];
    // Close-on-exec keeps the child from inheriting the pipe's own descriptors. The parent also
    // closes its write end after the start, since the read loop below would otherwise never reach
    // the end of the stream.
    ASSERT_EQ(0, ::pipe2(errPipe, O_CLOEXEC));
    internal::ChildStreams streams;
    streams.err = errPipe[1];
    auto pid = internal::Spawn(cmd.program, cmd.args, cmd.env, cmd.cwd, streams);
    ::close(errPipe[1]);
    ASSERT_TRUE(pid.ok()) << pid.error().Text();
    // The result is only kept here. An ASSERT leaves the test at once, which at this point would
    // leave the child running, so the check waits until the child has been collected.
    bool waiting = server().journal().WaitFor("RepositoryService/BeginGitImport", 1, std::chrono::seconds(30));
    // Has to be counted before the signal, as the clone is meant to be gone afterwards.
    size_t clones = 0;
    for (const auto& e : fs::directory_iterator(tmp)) clones += HasPrefix(e.path().filename().string(), "tw-local-import-");
    ::kill(*pid, sig);
    auto status = internal::WaitUntil(*pid, std::chrono::steady_clock::now() + std::chrono::seconds(20));
    // A child that outlasts the 20 seconds is killed and collected, so the test cannot hang on the
    // read below.
    if (!status) internal::KillAndReap(*pid);
    std::string err;
    char buf[4096];
    for (ssize_t n; (n = ::read(errPipe[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
    ::close(errPipe[0]);
    // Only the end is compared, which leaves room for progress lines printed earlier.
    EXPECT_TRUE(HasSuffix(err, "import interrupted\nhint: Run the same tw import again: it skips what the server "
                               "already has.\n"))
        << err;
    ASSERT_TRUE(waiting);
    EXPECT_EQ(1u, clones);
    ASSERT_TRUE(status.has_value());
    // The import has to catch the signal and exit by itself; death by the signal would make this
    // false and the exit status below meaningless.
    EXPECT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(2, WEXITSTATUS(*status));  // cancelled
    EXPECT_TRUE(fs::is_empty(tmp)) << "the temporary clone is left behind";
    // The delay is added anew in each round, so the old one is taken away first.
    server().faults().Clear();
  }
}

TEST_F(ImportPathsE2E, ImportedLinksCheckOutAsLinks) {
  fs::path repo = NewRepo("links");
  AddCommit(repo, {{{"docs/guide.md", "guide\n"}}, "guide"});
  // A relative target is read from the link's own folder, so docs/link.md names guide.md while
  // up.md at the top names docs/guide.md.
  fs::create_symlink("guide.md", repo / "docs" / "link.md");
  fs::create_symlink("docs/guide.md", repo / "up.md");
  // No files are listed because the links are already in the work tree; AddCommit stages
  // everything it finds there.
  AddCommit(repo, {{}, "links"});
  RunResult r = Tw({"import", repo.string(), "--local", "--mount", "/zorn/links", "--quiet"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();

  fs::path ws = MakeDir("ws");
  RunOptions at{.cwd = ws};
  r = Tw({"init", "zorn:home"}, at);
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  // read_symlink fails on a regular file, so this shows both that a link was made and that its
  // target text is unchanged.
  EXPECT_EQ("guide.md", fs::read_symlink(ws / "zorn/links/docs/link.md").string());
  EXPECT_EQ("docs/guide.md", fs::read_symlink(ws / "zorn/links/up.md").string());
  // Opening follows the link, so reading "guide" proves that the target resolves inside the
  // workspace.
  std::ifstream in(ws / "zorn/links/up.md");
  EXPECT_EQ("guide", std::string(std::istreambuf_iterator<char>(in), {}).substr(0, 5));
  r = Tw({"status"}, at);
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  // The mount /zorn/links itself contains the word, so a change reported with its full path would
  // be caught for up.md too.
  EXPECT_EQ(std::string::npos, r.out.find("link")) << r.out;
}

// The refusals of a mount or a tree no import can take: each names what is
// wrong in the user's terms (never the server's or git's raw words) and
// what to do, and nothing lands.
TEST_F(ImportPathsE2E, RefusalsNameTheMountOrTheEntryAndTheWayOut) {
  // A file of the user's own under /zorn, read again at the end to show that no refused import
  // touched it.
  Content().Commit({{"/zorn/notes.txt", testserver::FileChange{"mine\n"}}});
  auto rawTree = [&](const fs::path& repo, const std::vector<std::array<std::string, 3>>& entries) {
    std::string raw;
    for (const auto& [mode, name, id] : entries) {
      raw += mode + " " + name + std::string(1, '\0');
      for (size_t i = 0; i + 1 < id.size(); i += 2) raw += static_cast<char>(std::stoi(id.substr(i, 2), nullptr, 16));
    }
    return GitIn(repo, {"hash-object", "-w", "-t", "tree", "--literally", "--stdin"}, raw);
  };
  // A repository whose one commit is the tree of `entries` (name -> blob).
  auto crafted = [&](const std::string& name, const std::vector<std::string>& names) {
    fs::path repo = NewRepo(name);
    std::string blob = GitIn(repo, {"hash-object", "-w", "--stdin"}, "text\n");
    std::vector<std::array<std::string, 3>> entries;
    // A list and not a map, so a name can appear twice and the order is kept.
    for (const auto& n : names) entries.push_back({"100644", n, blob});
    std::string id = Git(repo, {"commit-tree", rawTree(repo, entries), "-m", "c"});
    Git(repo, {"update-ref", "refs/heads/main", id});
    // The commit id is returned because the messages name the commit by its first 12 digits.
    return std::make_pair(repo, id);
  };
  fs::path plain = LinearRepo("plain", 1);
  auto [twice, twiceID] = crafted("twice", {"a.txt", "a.txt"});
  auto [empty, emptyID] = crafted("empty", {"", "ok.txt"});
  // A later commit with an empty name a folder down: git's diff stops there.
  fs::path later = LinearRepo("later", 1);
  std::string blob = GitIn(later, {"hash-object", "-w", "--stdin"}, "text\n");
  // The same bytes LinearRepo wrote to f1.txt, hence the same blob id. The file is then unchanged
  // in the later commit, and the folder sub is the only difference.
  std::string v1 = GitIn(later, {"hash-object", "-w", "--stdin"}, "v1\n");
  std::string sub = rawTree(later, {{"100644", "", blob}, {"100644", "ok.txt", blob}});
  std::string laterID = Git(later, {"commit-tree", rawTree(later, {{"100644", "f1.txt", v1}, {"40000", "sub", sub}}),
                                    "-p", "HEAD", "-m", "c"});
  Git(later, {"update-ref", "refs/heads/main", laterID});
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string code;
    std::vector<std::string> want;  // in stderr, hint included
    // Texts that must not appear, such as git's own "fatal:" or, for two files of one name, the
    // wording meant for a file and a folder.
    std::vector<std::string> never;
  };
  const Case cases[] = {
      {"a mount outside the slice",
       {"import", plain.string(), "--local", "--slice", "zorn:home", "--mount", "/alice/xx"},
       "invalid_mount",
       {"/alice/xx is outside the slice zorn:home", "\nhint: "},
       {"claim"}},
      {"two entries of one name",
       {"import", twice.string(), "--local", "--mount", "/zorn/lib"},
       "invalid_import_path",
       {"git commit " + twiceID.substr(0, 12) + " has two entries named \"a.txt\" at the top of the tree",
        "\nhint: Rename or remove that path in the Git history"},
       {"a file and a folder"}},
      {"an empty name",
       {"import", empty.string(), "--local", "--mount", "/zorn/lib"},
       "invalid_import_path",
       {"git commit " + emptyID.substr(0, 12) + " has an entry with an empty name",
        "\nhint: Rename or remove that path in the Git history"},
       {"fatal:"}},
      {"an empty name in a folder of a later commit",
       {"import", later.string(), "--local", "--mode", "deep", "--mount", "/zorn/lib"},
       "invalid_import_path",
       {"git commit " + laterID.substr(0, 12) + " has an entry with an empty name in the folder",
        "\nhint: Rename or remove that path in the Git history"},
       {"fatal:"}},
      {"an empty name, imported by the server",
       {"import", empty.string(), "--mount", "/zorn/lib"},
       "invalid_import_path",
       {"git commit " + emptyID.substr(0, 12) + " has an entry with an empty name",
        "\nhint: Rename or remove that path in the Git history"},
       {"fatal:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = Content().MainLine().size();
    server().journal().Clear();
    RunResult r = Tw(c.args);
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    for (const auto& w : c.want) EXPECT_NE(std::string::npos, r.err.find(w)) << w << "\n" << r.err;
    for (const auto& w : c.never) EXPECT_EQ(std::string::npos, r.err.find(w)) << w << "\n" << r.err;
    // The case is const, so --json is added to a copy.
    auto args = c.args;
    args.push_back("--json");
    r = Tw(args);
    EXPECT_EQ(c.code, ErrorCode(r)) << r.err;
    EXPECT_EQ(before, Content().MainLine().size());
    // The journal was cleared once before both runs, so this covers the text run and the JSON run.
    EXPECT_EQ(0u, Calls("RepositoryService/ImportGitCommitBatch"));
  }
  EXPECT_EQ("mine\n", HeadData("/zorn/notes.txt"));
}

// A file at the mount is a file this import did not put there, on both
// roads: refused naming it, and replaced by the import's folder once the
// printed hint's --replace is given.
TEST_F(ImportPathsE2E, AMountAtAFileIsReplacedOnlyWhenAskedOnEitherRoad) {
  fs::path repo = NewRepo("repo");
  AddCommit(repo, {{{"README.md", "hello\n"}}, "first"});
  const struct {
    const char* road;
    std::vector<std::string> extra;
  } roads[] = {{"local", {"--local"}}, {"server", {}}};
  for (const auto& road : roads) {
    SCOPED_TRACE(road.road);
    // Each road has a mount of its own, /zorn/local.txt and /zorn/server.txt, so the second does
    // not meet what the first replaced.
    const std::string mount = std::string("/zorn/") + road.road + ".txt";
    Content().Commit({{mount, testserver::FileChange{"mine\n"}}});
    // Taken after the user's file is committed, so that commit is not counted as the import's.
    const size_t before = Content().MainLine().size();
    std::vector<std::string> args = {"import", repo.string(), "--mount", mount};
    args.insert(args.end(), road.extra.begin(), road.extra.end());
    RunResult r = Tw(args);
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    // The mount appears twice because it is both the place asked for and the one file found there.
    EXPECT_NE(std::string::npos, r.err.find(mount + " holds 1 file(s) this import did not put there: " + mount))
        << r.err;
    const std::string hint = "\nhint: Pass --replace to remove or overwrite them, or import under another --mount.\n";
    ASSERT_NE(std::string::npos, r.err.find(hint)) << r.err;
    EXPECT_EQ(before, Content().MainLine().size());
    EXPECT_EQ("mine\n", HeadData(mount));
    // A copy, so that the --replace run below still prints text, which is searched for "replaced".
    auto json = args;
    json.push_back("--json");
    EXPECT_EQ("mount_not_empty", ErrorCode(Tw(json)));

    // The hint as printed: the same command with --replace.
    args.push_back("--replace");
    r = Tw(args);
    ASSERT_EQ(0, r.exitCode) << r.Describe();
    EXPECT_NE(std::string::npos, r.out.find("replaced")) << r.out;
    // Removing the file and bringing in the folder has to be a single commit, leaving no state on
    // the main line where the mount is empty.
    EXPECT_EQ(before + 1, Content().MainLine().size());
    // The path that was a file is now a folder, with the repository's README.md in it.
    EXPECT_EQ("hello\n", HeadData(mount + "/README.md"));
  }
}

}  // namespace
}  // namespace tw::e2e
