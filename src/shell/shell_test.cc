// Paths, listings, the operations and dispatch of the remote shell, on a
// repository in memory.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "shell/fake_repo_test.h"

namespace tw::shell {
namespace {

// Runs the remote shell against a repository held in memory and compares exact text: paths,
// listings, command output, errors and terminal escapes. ShellFixture ties a Shell to the fake
// repository; Run executes one command line and yields its error text, empty on success, while
// TakeOut hands over the output gathered since it was last called. Tests steer the shell by
// setting its public fields (cwd, projection, mutator, color) and steer the server through the
// repository's failures map and call counts. State carries over inside a test, so the order of its
// lines matters: a cd, a planted failure or an unread output affects what follows.
const Context kCtx = Context::Background();

// An empty err means the path must resolve to want. Otherwise want is ignored and err is the full
// error text, hint included.
struct ResolveCase {
  std::string cwd, typed, want, err;
};

// Sets cwd afresh for every case, so no row depends on the one before. A refusal must also carry
// the code outside_slice, not just the right words. A failed ASSERT leaves this helper at once, so
// the remaining rows of that table are not run, though the calling test goes on.
void runResolve(Shell& sh, const std::vector<ResolveCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd + " | " + c.typed);
    sh.cwd = c.cwd;
    auto got = sh.resolve(c.typed);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(c.want, *got);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(c.err, got.error().Text());
      EXPECT_EQ("outside_slice", AsError(got.error())->Code);
    }
  }
}

// An absolute path is read below the slice root unless it already starts with that root: /x
// becomes /acme/proj/x, while /acme/proj/x stays as it is. Dots and slashes are cleaned lexically,
// so a/../b//c/ typed in docs gives docs/b/c. Blank input means the current directory, yet the
// trailing space in "a. " is kept as part of the name. Going up from the root is refused rather
// than held at the root.
TEST(ShellResolve, ScopedAtAWorkspaceRoot) {
  ShellFixture f("/acme/proj", "acme:proj", true);
  runResolve(f.sh, {
                       {"/acme/proj", "", "/acme/proj", ""},
                       {"/acme/proj/docs", " ", "/acme/proj/docs", ""},
                       {"/acme/proj/docs", "a. ", "/acme/proj/docs/a. ", ""},
                       {"/acme/proj", "/x", "/acme/proj/x", ""},
                       {"/acme/proj", "/acme/proj/x", "/acme/proj/x", ""},
                       {"/acme/proj", "/acme/proj", "/acme/proj", ""},
                       {"/acme/proj", "/acme", "/acme/proj/acme", ""},
                       {"/acme/proj/docs", "a/../b//c/", "/acme/proj/docs/b/c", ""},
                       {"/acme/proj", "docs\\a.md", "/acme/proj/docs\\a.md", ""},  // one name
                       {"/acme/proj/docs", "..", "/acme/proj", ""},
                       {"/acme/proj", "/acme/other/y", "",
                        "path is outside the workspace slice: /acme/other/y\nhint: Use paths under /."},
                       {"/acme/proj", "..", "", "path is outside the workspace slice: /acme\nhint: Use paths under /."},
                       {"/acme/proj", "/acme:proj/x", "",
                        "path is outside the workspace slice: /acme:proj/x\nhint: Use paths under /."},
                   });
}

// With a projection, a path is allowed when it lies in a projection root or on the way down to
// one. So /acme passes as the parent of /acme/docs, but /acme/other, which is neither, is refused.
// The hint names the slice here, since telling the user to stay under / would not help when the
// root is /.
TEST(ShellResolve, ExplicitSliceWithProjection) {
  ShellFixture f("/", "acme:site", true);
  f.sh.projection = {"/acme/docs", "/acme/site/www"};
  runResolve(f.sh, {
                       {"/", "/acme/docs/a", "/acme/docs/a", ""},
                       {"/", "/acme", "/acme", ""},  // an ancestor of a projection root
                       {"/", "acme/site", "/acme/site", ""},
                       {"/acme", "..", "/", ""},
                       {"/", "..", "/", ""},
                       {"/", "/acme/other", "",
                        "path is outside the attached slice: /acme/other\nhint: Use paths included by acme:site."},
                       {"/", "/x", "", "path is outside the attached slice: /x\nhint: Use paths included by acme:site."},
                   });
}

// Without a scope nothing is refused, and going up from / stays at /.
TEST(ShellResolve, UnscopedWholeTree) {
  ShellFixture f("/", "/", false);
  runResolve(f.sh, {
                       {"/", "..", "/", ""},
                       {"/", "/a/b/../c", "/a/c", ""},
                       {"/a", "b", "/a/b", ""},
                       {"/a", "/", "/", ""},
                   });
  EXPECT_EQ("/a/b", f.sh.shellPath("/a//b/"));
  // Without the hook the refusal is the message alone.
  ShellFixture g("/acme/proj", "acme:proj", true);
  g.sh.outsideSliceError = nullptr;
  auto r = g.sh.resolve("..");
  ASSERT_FALSE(r);
  EXPECT_EQ("path is outside the workspace slice: /acme", r.error().Text());
}

// The root is given with a trailing slash on purpose: both spellings of it must still show as /. A
// path outside the root has no short form and is shown whole.
TEST(ShellPaths, ShownFormAndProjectionChild) {
  ShellFixture f("/acme/proj/", "acme:proj", true);
  EXPECT_EQ("/", f.sh.shellPath("/acme/proj/"));
  EXPECT_EQ("/", f.sh.shellPath("/acme/proj"));
  EXPECT_EQ("/x/y", f.sh.shellPath("/acme/proj/x/y"));
  EXPECT_EQ("/acme/other", f.sh.shellPath("/acme/other"));
  // projectionChildPath gives the next step from a directory towards a projection root: from / to
  // /acme/site/www that is /acme, and from /acme it is /acme/site. The result is empty when the
  // directory is the projection root itself or does not lead to it, and so adds nothing to a
  // listing.
  EXPECT_EQ("/acme", projectionChildPath("/", "/acme/site/www"));
  EXPECT_EQ("/acme/site", projectionChildPath("/acme/", "/acme/site/www"));
  EXPECT_EQ("", projectionChildPath("/acme/site/www", "/acme/site/www"));
  EXPECT_EQ("", projectionChildPath("/beta", "/acme/site/www"));
}

// Flattens a listing to one string, with a slash after each directory and the error text on
// failure. One comparison thus covers order, kinds and success together.
std::string names(const Result<DirListing>& r) {
  if (!r) return "error: " + r.error().Text();
  std::vector<std::string> n;
  for (const auto* e : r->entries) {
    n.push_back(std::string(displayName(*e)) + (e->kind() == v1::ENTRY_KIND_DIRECTORY ? "/" : ""));
  }
  return Join(n, " ");
}

// The repository holds more than the projection shows, and one projection root, /acme/site/www,
// has no files at all. Listings must therefore both hide stored entries and invent missing ones.
TEST(ShellListing, ProjectionAndMadeUpDirectories) {
  ShellFixture f("/", "acme:site", true);
  f.repo->File("/acme/docs/a.md", "a");
  f.repo->File("/acme/other/b", "b");
  f.repo->File("/acme/zeta", "z");
  f.repo->File("/beta/c", "c");
  f.sh.projection = {"/acme/docs", "/acme/site/www"};
  // /beta is stored but leads to no projection root, so it stays hidden.
  EXPECT_EQ("acme/", names(f.sh.directoryEntries(kCtx, "/")));
  // site/ exists only on the way to a projection root.
  EXPECT_EQ("docs/ site/", names(f.sh.directoryEntries(kCtx, "/acme")));
  EXPECT_EQ("www/", names(f.sh.directoryEntries(kCtx, "/acme/site")));
  // A projection root the repository does not hold lists as empty instead of failing as not found.
  EXPECT_EQ("", names(f.sh.directoryEntries(kCtx, "/acme/site/www")));
  EXPECT_EQ("a.md", names(f.sh.directoryEntries(kCtx, "/acme/docs")));
  // Resolving must agree with listing: the made-up folder comes back as a directory with its last
  // path element as name, or cd into it would fail.
  auto e = f.sh.resolveEntry(kCtx, "/acme/site");
  ASSERT_TRUE(e);
  EXPECT_EQ(v1::ENTRY_KIND_DIRECTORY, e->kind());
  EXPECT_EQ("site", e->name());
  // Through the commands: cd into a made-up folder, ls there.
  EXPECT_EQ("", f.Run("cd /acme/site"));
  EXPECT_EQ("", f.Run("ls"));
  EXPECT_EQ("www/\n", f.TakeOut());
  EXPECT_EQ("path is outside the attached slice: /acme/other\nhint: Use paths included by acme:site.",
            f.Run("ls /acme/other"));
}

// /zed is known only through syntheticDirs. While it is the sole projection root it hides the
// stored folders; once the projection is cleared it is merged with them in name order.
TEST(ShellListing, SyntheticHomeRootAndSorting) {
  ShellFixture f("/", "zed:home", false);
  f.repo->File("/beta/c", "c");
  f.repo->File("/alpha/b", "b");
  f.sh.syntheticDirs["/zed"] = madeUpDirectory("/zed");
  f.sh.projection = {"/zed"};
  EXPECT_EQ("zed/", names(f.sh.directoryEntries(kCtx, "/")));
  EXPECT_EQ("", names(f.sh.directoryEntries(kCtx, "/zed")));
  f.sh.projection.clear();
  EXPECT_EQ("alpha/ beta/ zed/", names(f.sh.directoryEntries(kCtx, "/")));
  // cd has to accept a directory that the repository itself does not have.
  EXPECT_EQ("", f.Run("cd /zed"));
  EXPECT_EQ("", f.Run("pwd"));
  EXPECT_EQ("/zed\n", f.TakeOut());
}

TEST(ShellListing, PagesAndCursorFaults) {
  ShellFixture f("/", "/", false);
  // The names run from f10000 down to f7501 and are stored in falling order. Sorting compares
  // text, not numbers, so f10000 comes first because 1 sorts before 7, and f9999 comes last.
  for (int i = 0; i < 2500; i++) f.repo->File("/big/f" + std::to_string(10000 - i), "");
  auto all = f.sh.directoryEntries(kCtx, "/big");
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(2500u, all->entries.size());
  EXPECT_EQ("f10000", displayName(*all->entries.front()));
  EXPECT_EQ("f9999", displayName(*all->entries.back()));
  // Several calls for one listing show that the shell followed the cursor to the end instead of
  // stopping after the first page.
  EXPECT_EQ(3u, f.repo->Count("ListDirectory"));
  // Both faults have the server hand out cursors that lead nowhere new. The shell must stop with
  // an error that names the directory, neither looping forever nor showing a partial listing as if
  // it were whole.
  for (const char* fault : {"repeat", "cycle"}) {
    SCOPED_TRACE(fault);
    f.repo->cursorFault = fault;
    if (std::string(fault) == "cycle") {
      // Adds g2500 to g4499 for the second fault, which makes 4500 files in the directory.
      for (int i = 2500; i < 4500; i++) f.repo->File("/big/g" + std::to_string(i), "");
    }
    EXPECT_EQ("directory pagination did not advance for /big", f.Run("ls /big"));
  }
}

// A planted failure applies to each call of that method until it is replaced or erased, which is
// why one assignment serves several commands here.
TEST(ShellListing, ServerFaults) {
  ShellFixture f("/", "/", false);
  f.repo->File("/acme/a", "a");
  f.repo->failures["ResolvePath"] = StatusError(StatusCode::PermissionDenied, "no access");
  EXPECT_EQ("rpc error: code = PermissionDenied desc = no access", f.Run("ls /acme"));
  EXPECT_EQ("rpc error: code = PermissionDenied desc = no access", f.Run("cd /acme"));
  // NotFound is reworded with the shown path, while other status codes, such as the one above,
  // reach the user unchanged.
  f.repo->failures["ResolvePath"] = StatusError(StatusCode::NotFound, "gone");
  EXPECT_EQ("path not found: /acme", f.Run("stat /acme"));
  // The root's NotFound is tolerated; its listing's is too.
  f.repo->failures["ListDirectory"] = StatusError(StatusCode::NotFound, "gone");
  EXPECT_EQ("", f.Run("ls /"));
  EXPECT_EQ("", f.TakeOut());
  // With ResolvePath working again, /acme resolves and only its listing fails. NotFound at that
  // later stage must read the same as a path that never resolved.
  f.repo->failures.erase("ResolvePath");
  EXPECT_EQ("path not found: /acme", f.Run("ls /acme"));
  f.repo->failures["ListDirectory"] = StatusError(StatusCode::PermissionDenied, "no");
  EXPECT_EQ("rpc error: code = PermissionDenied desc = no", f.Run("ls /acme"));
  // An answer without an entry.
  f.repo->failures.clear();
  f.repo->noEntry = true;
  EXPECT_EQ("path not found: /acme/a", f.Run("cat /acme/a"));
}

// Messages use the shown form of a path, /empty and not /acme/proj/empty, because that is what the
// user can type back.
TEST(ShellOps, CdLsCat) {
  ShellFixture f("/acme/proj", "acme:proj", true);
  f.repo->File("/acme/proj/docs/readme.md", "hello");
  f.repo->File("/acme/proj/docs/nl.txt", "line\n");
  f.repo->File("/acme/proj/empty", "");
  // Both the name and the content hold terminal escapes, and the content also holds a two-byte
  // UTF-8 character. The later checks need all of them to tell escaping from plain copying.
  f.repo->File("/acme/proj/esc\x1b[2J", "\x1b]0;title\x07ok\xc3\xa9\n");
  f.repo->Dir("/acme/proj/docs/sub");
  f.sh.color = true;
  EXPECT_EQ("", f.Run("ls"));
  // Only the directory is coloured. The escape byte in the third name is written out as text, so a
  // stored name cannot steer the terminal.
  EXPECT_EQ("\033[34mdocs/\033[0m\nempty\nesc\\x1b[2J\n", f.TakeOut());
  f.sh.color = false;
  // ls on a file prints its bare name, not the path that was typed.
  EXPECT_EQ("", f.Run("ls docs/readme.md"));
  EXPECT_EQ("readme.md\n", f.TakeOut());
  EXPECT_EQ("/empty is not a directory", f.Run("cd empty"));
  EXPECT_EQ("path not found: /nope", f.Run("cd nope"));
  EXPECT_EQ("", f.Run("cd docs"));
  // cd without an argument leaves the current directory alone, as the pwd below confirms.
  EXPECT_EQ("", f.Run("cd"));
  EXPECT_EQ("", f.Run("pwd"));
  EXPECT_EQ("/docs\n", f.TakeOut());
  struct Cat {
    std::string path, out, err;
  };
  // cat adds a line feed only where the content does not end in one: hello gains one, "line\n"
  // does not, and an empty file prints as a single line feed.
  for (const Cat& c : std::vector<Cat>{
           {"readme.md", "hello\n", ""},
           {"nl.txt", "line\n", ""},
           {"/empty", "\n", ""},
           {"sub", "", "/docs/sub is not a file"},
           {"missing", "", "path not found: /docs/missing"},
       }) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.err, f.Run("cat " + c.path));
    EXPECT_EQ(c.out, f.TakeOut());
  }
  // File bytes: as they are into a pipe, escaped on a terminal.
  std::string escName = "/esc\x1b[2J";
  EXPECT_EQ("", f.Run("cat " + escName));
  EXPECT_EQ("\x1b]0;title\x07ok\xc3\xa9\n", f.TakeOut());
  // Only control bytes are escaped on a terminal. The two bytes of the accented letter and the
  // final line feed pass through.
  f.sh.consoleOut = true;
  EXPECT_EQ("", f.Run("cat " + escName));
  EXPECT_EQ("\\x1b]0;title\\x07ok\xc3\xa9\n", f.TakeOut());
}

// Covers the three ways a read can go: streamed because of its size, read at once and checked
// against the hash, and streamed after the server refuses a single read.
TEST(ShellOps, CatStreamsLargeFilesAndChecksThem) {
  ShellFixture f("/", "/", false);
  // One byte over the limit, the smallest size that must be streamed. The two assignments below
  // need an index of 1 MiB to exist, so this test relies on kSingleReadLimit being at least 1 MiB.
  std::string big(kSingleReadLimit + 1, 'x');
  big[(1 << 20) - 1] = '\xc3';  // a character cut between the first two pieces
  big[1 << 20] = '\xa9';
  f.repo->File("/big.bin", big);
  EXPECT_EQ("", f.Run("cat /big.bin"));
  EXPECT_EQ(big + "\n", f.TakeOut());
  EXPECT_EQ(0u, f.repo->Count("ReadFile"));
  EXPECT_EQ(1u, f.repo->Count("ReadContent"));
  // On a terminal the split character must still come out whole. Judging each piece by itself
  // would see two broken halves and escape them.
  f.sh.consoleOut = true;
  EXPECT_EQ("", f.Run("cat /big.bin"));
  EXPECT_EQ(big + "\n", f.TakeOut());
  // A small file whose bytes miss its hash is not printed.
  f.repo->File("/small", "right");
  // Swaps the bytes but keeps the recorded hash. Both words are five bytes long, so a size check
  // would not notice; the hash has to.
  f.repo->data["/small"] = "wrong";
  std::string want = f.repo->entries["/small"].content_hash();
  EXPECT_TRUE(HasPrefix(f.Run("cat /small"), "content of /small is damaged: got ")) << want;
  EXPECT_EQ("", f.TakeOut());
  // Refused as too large for one read: streamed instead.
  f.repo->File("/refused", "abc");
  f.repo->failures["ReadFile"] = StatusError(StatusCode::ResourceExhausted, "too big");
  EXPECT_EQ("", f.Run("cat /refused"));
  EXPECT_EQ("abc\n", f.TakeOut());
}

// stat leaves out lines for which the entry has no value: the bare entry prints neither mode, size
// nor hash.
TEST(ShellOps, StatLines) {
  ShellFixture f("/acme/proj", "acme:proj", true);
  f.repo->File("/acme/proj/a.txt", "hello");
  v1::TreeEntry bare;
  bare.set_path("/acme/proj/bare");
  // 9 is a kind the shell has no word for, so it has to print as unspecified.
  bare.set_kind(static_cast<v1::EntryKind>(9));
  f.repo->entries["/acme/proj/bare"] = bare;
  EXPECT_EQ("", f.Run("stat a.txt"));
  EXPECT_EQ("path: /acme/proj/a.txt\nshell_path: /a.txt\nkind: file\nmode: 100644\nsize: 5\ncontent_hash: " +
                f.repo->entries["/acme/proj/a.txt"].content_hash() + "\nblob_id: blob-/acme/proj/a.txt\n",
            f.TakeOut());
  EXPECT_EQ("", f.Run("stat /bare"));
  EXPECT_EQ("path: /acme/proj/bare\nshell_path: /bare\nkind: unspecified\n", f.TakeOut());
  EXPECT_EQ("", f.Run("stat /"));
  EXPECT_EQ("path: /acme/proj\nshell_path: /\nkind: directory\n", f.TakeOut());
  // The root is forgiven a NotFound, as ServerFaults shows, but no other failure.
  f.repo->failures["ResolvePath"] = StatusError(StatusCode::Unavailable, "down");
  EXPECT_EQ("rpc error: code = Unavailable desc = down", f.Run("stat /"));
}

// Follows each changing verb from the typed line to the call the mutator receives. The fake
// records its calls in order, so m->calls[i] belongs to row i of the table. The mutator gets full
// server paths, never the shown form.
TEST(ShellOps, VerbsThroughTheMutator) {
  ShellFixture f("/acme/proj", "acme:proj", true);
  auto m = std::make_shared<FakeMutator>();
  f.sh.mutator = m;
  struct Case {
    std::string line, out;
  };
  const std::string tail = " through changeset abc123 https://web.example/cs/abc123\n";
  for (const Case& c : std::vector<Case>{
           {"mkdir d", "ok created" + tail},
           {"write /a.txt hello   world", "ok wrote" + tail},
           {"touch a.txt", "ok wrote" + tail},
           {"mv a.txt b/c.txt", "ok moved" + tail},
           {"rm b", "ok removed" + tail},
       }) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ("", f.Run(c.line));
    EXPECT_EQ(c.out, f.TakeOut());
  }
  ASSERT_EQ(5u, m->calls.size());
  EXPECT_EQ("mkdir", m->calls[0].op);
  EXPECT_EQ("mkdir", m->calls[0].edits[0].op());
  EXPECT_EQ("/acme/proj/d", m->calls[0].edits[0].path());
  EXPECT_EQ("/acme/proj/a.txt", m->calls[1].path);
  EXPECT_EQ("hello world", m->calls[1].data);
  // touch is a write with empty content and takes the same route as write, hence the same "ok
  // wrote" reply.
  EXPECT_EQ("", m->calls[2].data);
  EXPECT_EQ("rename", m->calls[3].edits[0].op());
  EXPECT_EQ("/acme/proj/a.txt", m->calls[3].edits[0].old_path());
  EXPECT_EQ("/acme/proj/b/c.txt", m->calls[3].edits[0].path());
  EXPECT_EQ("delete", m->calls[4].edits[0].op());
  // After a change the shell moves to the new head that the mutator reported.
  EXPECT_EQ("sha256:feedfacefeedface", f.sh.commitID);

  // No new head in the answer: the main line is read.
  m->result.NewRefCommitID.clear();
  // Without a URL the line ends at the changeset id, with no trailing space.
  m->result.ChangesetURL.clear();
  f.sh.color = true;
  EXPECT_EQ("", f.Run("rm x"));
  EXPECT_EQ("\033[32mok\033[0m removed through changeset abc123\n", f.TakeOut());
  EXPECT_EQ(f.repo->head, f.sh.commitID);
  // The mutator has accepted the change by now, but the new head cannot be read. The command
  // reports that error and prints no ok line.
  f.repo->failures["GetRef"] = StatusError(StatusCode::Unavailable, "down");
  EXPECT_EQ("rpc error: code = Unavailable desc = down", f.Run("rm x"));
  EXPECT_EQ("", f.TakeOut());

  // A refused change is printed by the loop; nothing moves.
  m->fail = UserError("outside_home", "path is outside the home slice: /x", "Use a path under /zed.");
  // A known value, so that the check below can tell an untouched commit from one that was set
  // again.
  f.sh.commitID = "c1";
  EXPECT_EQ("path is outside the home slice: /x\nhint: Use a path under /zed.", f.Run("touch q"));
  EXPECT_EQ("c1", f.sh.commitID);

  // Read-only: the path is judged first.
  f.sh.mutator.reset();
  EXPECT_EQ("mutations are unavailable in this shell scope", f.Run("write a x"));
  EXPECT_EQ("mutations are unavailable in this shell scope", f.Run("mv a b"));
  // From the root, ../x lands on /acme/x. The answer is the path error even though the shell is
  // read-only.
  EXPECT_EQ("path is outside the workspace slice: /acme/x\nhint: Use paths under /.", f.Run("write ../x y"));
  EXPECT_EQ("path is outside the workspace slice: /acme\nhint: Use paths under /.", f.Run("rm .."));
}

// Words are counted before anything is asked of the server, which the empty call list after the
// loop confirms. Command names are case-sensitive, and an unknown one is escaped before it is
// echoed.
TEST(ShellDispatch, UsageAndUnknownWords) {
  ShellFixture f("/", "/", false);
  struct Case {
    std::string line, err;
  };
  for (const Case& c : std::vector<Case>{
           {"pwd x", "usage: pwd"},
           {"ref x", "usage: ref"},
           {"ls a b", "usage: ls [path]"},
           {"cd a b", "usage: cd [path]"},
           {"cat", "usage: cat <file>"},
           {"cat a b", "usage: cat <file>"},
           {"stat", "usage: stat <path>"},
           {"mkdir", "usage: mkdir <path>"},
           {"touch", "usage: touch <file>"},
           {"write a", "usage: write <file> <text>"},
           {"mv a", "usage: mv <old-path> <new-path>"},
           {"mv a b c", "usage: mv <old-path> <new-path>"},
           {"rm", "usage: rm <path>"},
           {"Help", "unknown command \"Help\""},
           {"ls\x1b", "unknown command \"ls\\x1b\""},
       }) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.err, f.Run(c.line));
  }
  EXPECT_EQ(0u, f.repo->calls.size());
  // The result of Exec says whether the loop should end: false for a blank line, true for exit and
  // quit. Words after exit are ignored.
  auto r = f.sh.Exec(kCtx, "   \t ");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  r = f.sh.Exec(kCtx, "exit now");
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  r = f.sh.Exec(kCtx, "quit");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ("", f.Run("help me"));
  std::string help = f.TakeOut();
  EXPECT_TRUE(HasPrefix(help, "commands:\n  pwd              print current server path\n")) << help;
  EXPECT_TRUE(HasSuffix(help, "  <tab>            complete commands and server paths\n")) << help;
  // Counts the lines of the help text, so adding or removing a help line means changing this
  // number too.
  EXPECT_EQ(16u, std::count(help.begin(), help.end(), '\n'));
  EXPECT_EQ("", f.Run("?"));
  EXPECT_EQ(help, f.TakeOut());
  EXPECT_EQ("", f.Run("ref"));
  EXPECT_EQ(f.repo->head + "\n", f.TakeOut());
}

// A failing command is reported on the error stream and the loop goes on. Only exit, the end of
// input or a read error ends it.
TEST(ShellLoop, PlainLoopLinesAndErrors) {
  ShellFixture f("/", "/", false);
  f.repo->File("/a", "x");
  // The carriage return is dropped along with the line feed, and blank lines do nothing. The pwd
  // after exit must not run, so a single / appears in the output.
  std::istringstream in("pwd\r\nnope\n\n   \nls\nexit\npwd\n");
  EXPECT_FALSE(f.sh.RunScanner(kCtx, in, true));
  EXPECT_EQ("/\na\n", f.out.str());
  EXPECT_EQ("error: unknown command \"nope\"\n", f.err.str());

  ShellFixture g("/acme/proj", "acme:proj", true);
  std::istringstream last("pwd");  // no line feed at the end
  g.sh.color = true;
  EXPECT_FALSE(g.sh.RunScanner(kCtx, last, false));
  // The prompt appears twice: once before pwd, and once more before the loop finds that the input
  // has ended.
  EXPECT_EQ("\033[2mtw\033[0m \033[32macme:proj\033[0m:\033[36m/\033[0m> /\n"
            "\033[2mtw\033[0m \033[32macme:proj\033[0m:\033[36m/\033[0m> ",
            g.out.str());
  g.sh.color = false;
  EXPECT_EQ("tw acme:proj:/> ", g.sh.prompt());
  ShellFixture h("/", "/", false);
  // For the whole tree the scope label is left out of the prompt, which then shows just the path.
  EXPECT_EQ("tw /> ", h.sh.plainPrompt());

  // 70000 bytes is over the limit of 65536. Unlike a failed command, this ends the loop and comes
  // back as its error.
  std::istringstream longLine(std::string(70000, 'a') + "\npwd\n");
  Err e = h.sh.RunScanner(kCtx, longLine, true);
  ASSERT_TRUE(e);
  EXPECT_EQ("reading input: line too long (more than 64 KiB)", e.Text());

  // Errors from the server are shown escaped.
  h.repo->failures["ResolvePath"] = StatusError(StatusCode::Internal, "bad\x1b[2Jthing");
  h.sh.color = true;
  std::istringstream one("ls /x\n");
  EXPECT_FALSE(h.sh.RunScanner(kCtx, one, true));
  EXPECT_EQ("\033[31merror\033[0m: rpc error: code = Internal desc = bad\\x1b[2Jthing\n", h.err.str());
}

// Checks the header byte for byte. The commit is shown without its sha256: prefix and cut to 12
// digits.
TEST(ShellHeader, PlainAndStickyBytes) {
  ShellFixture f("/", "acme:home", false);
  f.sh.cwd = "/acme";
  f.sh.commitID = "sha256:0123456789abcdef";
  f.sh.PrintHeader();
  EXPECT_EQ("server shell: acme:home @ 0123456789ab\ncwd: /acme\ntype help for commands\n", f.TakeOut());
  f.sh.color = true;
  f.sh.PrintHeader();
  EXPECT_EQ("\033[32mserver shell\033[0m: acme:home @ 0123456789ab\n\033[2mcwd\033[0m: /acme\n"
            "\033[2mtype help for commands\033[0m\n",
            f.TakeOut());
  f.sh.RestoreHeader();  // nothing for the plain header
  EXPECT_EQ("", f.TakeOut());

  f.sh.stickyHeader = true;
  f.sh.color = false;
  std::string restoreText = "unset";
  // The hook receives the bytes that would undo the header, so that its holder can restore the
  // terminal by itself. The value "unset" above proves that the hook was called at all.
  f.sh.onHeaderState = [&](std::string_view t) { restoreText = std::string(t); };
  f.sh.PrintHeader();
  // Saves the cursor, lifts the scroll region, redraws rows 1 to 3 and then limits scrolling to
  // row 4 and below, so command output never pushes the header away. Restoring the cursor last
  // lets a redraw happen while the user is typing.
  const std::string plainBody =
      "\033[s\033[r\033[1;1H\033[2K"
      "Tarnwick shell  slice: acme:home  commit: 0123456789ab  mode: read-only\n"
      "\033[2Kcwd: /acme  root: /  help: type help, exit to quit\n"
      "\033[2K" + std::string(72, '-') + "\n\033[4;r\033[u";
  // The first print also clears the screen and leaves the cursor on row 4, just below the header.
  // A later refresh sends the body alone, so earlier output stays on screen.
  EXPECT_EQ("\033[2J\033[H" + plainBody + "\033[4;r\033[4;1H", f.TakeOut());
  EXPECT_TRUE(f.sh.headerActive);
  EXPECT_EQ("\033[s\033[r\033[u\n", restoreText);
  f.sh.refreshHeader();
  EXPECT_EQ(plainBody, f.TakeOut());

  f.sh.color = true;
  // The label / is spelled out as global root, and having a mutator is what turns the mode to
  // mutable.
  f.sh.scope = "/";
  f.sh.mutator = std::make_shared<FakeMutator>();
  f.sh.refreshHeader();
  EXPECT_EQ("\033[s\033[r\033[1;1H\033[2K"
            "\033[32mTarnwick shell\033[0m  \033[2mslice:\033[0m global root  \033[2mcommit:\033[0m 0123456789ab  "
            "\033[2mmode:\033[0m mutable\n"
            "\033[2K\033[2mcwd:\033[0m /acme  \033[2mroot:\033[0m /  \033[2mhelp: type help, exit to quit\033[0m\n"
            "\033[2K\033[2m" + std::string(72, '-') + "\033[0m\n\033[4;r\033[u",
            f.TakeOut());
  // Narrower than the header: drawn with wrapping off.
  f.sh.color = false;
  // The rule alone is 72 columns wide, so at 60 it would wrap onto further rows and break the
  // fixed height of three. Wrapping must be switched on again before the cursor goes back, or the
  // user's own lines would be cut off.
  f.sh.terminalWidth = [] { return 60; };
  f.sh.refreshHeader();
  std::string narrow = f.TakeOut();
  EXPECT_TRUE(HasPrefix(narrow, "\033[s\033[r\033[1;1H\033[2K\033[?7lTarnwick shell")) << narrow;
  EXPECT_TRUE(HasSuffix(narrow, std::string(72, '-') + "\n\033[?7h\033[4;r\033[u")) << narrow;
  f.sh.terminalWidth = [] { return 200; };
  f.sh.refreshHeader();
  EXPECT_EQ(std::string::npos, f.TakeOut().find("\033[?7l"));
  // Restoring resets the scroll region, marks the header inactive and passes the hook an empty
  // text, which means that nothing is left to undo.
  f.sh.RestoreHeader();
  EXPECT_EQ("\033[s\033[r\033[u\n", f.TakeOut());
  EXPECT_FALSE(f.sh.headerActive);
  EXPECT_EQ("", restoreText);
  f.sh.refreshHeader();  // inactive: nothing
  f.sh.RestoreHeader();
  EXPECT_EQ("", f.TakeOut());
}

}  // namespace
}  // namespace tw::shell
