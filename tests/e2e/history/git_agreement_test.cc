// tw's commit diffs and line merges against Git's on small fixtures: the
// text of `tw show -p` against `git diff`, `git apply` and GNU `patch -p1`
// rebuilding the new tree from tw's text, diffs between two commits against
// `git diff X Z`, and `tw sync`'s line merges against `git merge-file`.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "api/plain_json.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/text.h"
#include "history_e2e.h"

namespace tw::e2e {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kLink = 0120000;

// One file of a tree: its bytes (a link's target) and mode.
struct treeFile {
  std::string data;
  uint32_t mode = 0100644;
  bool operator==(const treeFile&) const = default;
};
// Paths relative to the repository root, as Git and tw's diff show them.
using tree = std::map<std::string, treeFile>;

std::string describe(const tree& t) {
  std::string out;
  for (const auto& [p, f] : t) out += fmt::format("  {} {:o} {}\n", p, f.mode, GoQuote(f.data));
  return out;
}

class GitAgreementE2E : public HistoryE2E {
 protected:
  void SetUp() override {
    for (const char* tool : {"git", "patch"}) {
      if (!LookPath(tool).ok()) GTEST_SKIP() << tool << " is not installed";
    }
  }

  // Runs a program in `dir`; its standard output. Fails the test when the
  // program cannot run or exits with another code than `wantCode` (-1:
  // any).
  std::string Run(const fs::path& dir, std::vector<std::string> argv, int wantCode = 0, std::string input = "") {
    ProcessOptions o;
    o.argv = std::move(argv);
    o.dir = dir.string();
    if (!input.empty()) {
      o.in = Stdio::Pipe;
      o.input = std::move(input);
    }
    auto r = RunProcess(o);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Text());
    if (!r.ok()) return "";
    if (wantCode >= 0) {
      EXPECT_EQ(wantCode, r->status.code) << Join(o.argv, " ") << "\n" << r->out << r->err;
    }
    lastCode_ = r->status.code;
    return r->out;
  }
  std::vector<std::string> Git(std::vector<std::string> args) {
    std::vector<std::string> argv = {"git", "-c", "user.name=t", "-c", "user.email=t@example.com", "-c",
                                     "core.autocrlf=false", "-c", "core.quotePath=false"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // Makes `dir` hold exactly the tree (links as links, modes set).
  static void WriteTree(const fs::path& dir, const tree& t) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().filename() != ".git") fs::remove_all(entry.path());
    }
    for (const auto& [p, f] : t) {
      fs::path abs = dir / p;
      fs::create_directories(abs.parent_path());
      if (f.mode == kLink) {
        fs::create_symlink(f.data, abs);
        continue;
      }
      std::ofstream(abs, std::ios::binary) << f.data;
      ::chmod(abs.c_str(), f.mode == 0100755 ? 0755 : 0644);
    }
  }
  // What `dir` holds, .git and patch's leftovers aside.
  static tree ReadTree(const fs::path& dir) {
    tree t;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".git") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_symlink()) {
        it.disable_recursion_pending();
      } else if (it->is_directory()) {
        continue;
      }
      std::string rel = it->path().lexically_relative(dir).string();
      if (it->is_symlink()) {
        t[rel] = {fs::read_symlink(it->path()).string(), kLink};
        continue;
      }
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      struct stat st{};
      ::lstat(it->path().c_str(), &st);
      t[rel] = {ss.str(), (st.st_mode & 0100) ? 0100755u : 0100644u};
    }
    return t;
  }

  // The tree as a commit on the test server's main line, from the last
  // tree committed there.
  std::string CommitTree(const tree& t) {
    Changes changes;
    for (const auto& [p, f] : onServer_) {
      if (!t.count(p)) changes["/" + p] = std::nullopt;
    }
    for (const auto& [p, f] : t) {
      auto old = onServer_.find(p);
      if (old == onServer_.end() || !(old->second == f)) changes["/" + p] = FileChange{f.data, f.mode};
    }
    onServer_ = t;
    return Commit(changes, Info("alice", "tree"));
  }

  // A Git repository in a new folder with one commit per tree; their ids.
  std::vector<std::string> GitHistory(const fs::path& dir, const std::vector<tree>& trees) {
    Run(dir, Git({"init", "-q"}));
    std::vector<std::string> ids;
    for (const tree& t : trees) {
      WriteTree(dir, t);
      Run(dir, Git({"add", "-A"}));
      Run(dir, Git({"commit", "-q", "--allow-empty", "-m", "tree"}));
      ids.push_back(TrimSpace(Run(dir, Git({"rev-parse", "HEAD"}))));
    }
    return ids;
  }

  // git apply rebuilds the new tree from the diff, modes and links
  // included; GNU patch rebuilds its bytes.
  void CheckRebuilds(const std::string& name, const tree& oldTree, const tree& newTree, const std::string& diff,
                     bool patchable) {
    fs::path applied = MakeDir("apply-" + name);
    GitHistory(applied, {oldTree});
    Run(applied, Git({"apply", "--whitespace=nowarn", "-"}), 0, diff);
    EXPECT_EQ(describe(newTree), describe(ReadTree(applied))) << diff;
    if (!patchable) return;
    fs::path patched = MakeDir("patch-" + name);
    WriteTree(patched, oldTree);
    Run(patched, {"patch", "-p1", "--quiet", "--batch", "--no-backup-if-mismatch"}, 0, diff);
    tree got = ReadTree(patched), want = newTree;
    for (auto& [p, f] : got) f.mode = 0;
    for (auto& [p, f] : want) f.mode = 0;
    EXPECT_EQ(describe(want), describe(got)) << diff;
  }

  int lastCode_ = 0;
  tree onServer_;
};

// Diff text with what only one writer has taken out: Git's index lines, and
// hunk headers written the same way (counts always, no function context).
std::string comparable(const std::string& diff) {
  std::string out;
  for (const std::string& line : Split(diff, "\n")) {
    if (HasPrefix(line, "index ")) continue;
    if (HasPrefix(line, "@@ -")) {
      size_t end = line.find(" @@", 4);
      std::string ranges = line.substr(4, end - 4);  // "a[,b] +c[,d]"
      std::vector<std::string> sides = Split(ranges, " +");
      auto full = [](const std::string& r) { return r.find(',') == std::string::npos ? r + ",1" : r; };
      out += "@@ -" + full(sides[0]) + " +" + full(sides.size() > 1 ? sides[1] : "") + " @@\n";
      continue;
    }
    out += line + "\n";
  }
  return out;
}

struct diffCase {
  const char* name;
  tree oldTree, newTree;
  // Whether GNU patch rebuilds the new tree from tw's text too.
  bool patchable = true;
};

TEST_F(GitAgreementE2E, CommitDiffsMatchGitAndRebuildTheNewTree) {
  Start();
  std::string fiveLines = Lines(5), twenty = Lines(20), twentyEdited = Lines(20);
  twentyEdited.replace(twentyEdited.find("line 3\n"), 7, "LINE 3\n");
  twentyEdited.replace(twentyEdited.find("line 17\n"), 8, "LINE 17\n");
  const std::string d = "acme/app/";
  const diffCase cases[] = {
      {"a new executable", {}, {{d + "run.sh", {"#!/bin/sh\necho hi\n", 0100755}}}},
      {"a new symbolic link", {{d + "target.txt", {"t\n"}}}, {{d + "target.txt", {"t\n"}}, {d + "ln", {"target.txt", kLink}}}},
      {"a link's target changes", {{d + "ln", {"one", kLink}}}, {{d + "ln", {"two/three", kLink}}}},
      {"only the execute bit", {{d + "b.txt", {"b\n"}}}, {{d + "b.txt", {"b\n", 0100755}}}},
      {"the execute bit and the content", {{d + "b.txt", {"b\n", 0100755}}}, {{d + "b.txt", {"B\n"}}}},
      {"a file becomes a link", {{d + "x", {"y\n"}}}, {{d + "x", {"y", kLink}}}},
      {"a deleted executable", {{d + "run.sh", {"#!/bin/sh\n", 0100755}}, {d + "k", {"k\n"}}}, {{d + "k", {"k\n"}}}},
      {"no final newline, last line edited", {{d + "f", {"a\nb"}}}, {{d + "f", {"a\nc"}}}},
      {"a final newline added", {{d + "f", {"a\nb"}}}, {{d + "f", {"a\nb\n"}}}},
      {"a final newline removed", {{d + "f", {fiveLines}}}, {{d + "f", {fiveLines.substr(0, fiveLines.size() - 1)}}}},
      {"a new file without final newline", {}, {{d + "RelNotes", {"Documentation/RelNotes/2.0.txt"}}}},
      {"Latin-1 bytes", {{d + "ISO8859-1.txt", {"caf\xe9\nna\xefve\nend\n"}}},
       {{d + "ISO8859-1.txt", {"caf\xe9\nNA\xcfVE\nend\n"}}}},
      {"Shift-JIS bytes", {{d + "sjis.txt", {"\x83\x5c\x83\x74\x83\x67\n\x95\x5c\n"}}},
       {{d + "sjis.txt", {"\x83\x5c\x83\x74\x83\x67\n\x94\x5c\x92\x6d\n"}}}},
      {"a name with spaces", {{d + "add-with spaces.diff", {"one\n"}}},
       {{d + "add-with spaces.diff", {"two\n"}}, {d + "new with spaces.txt", {"n\n"}}}},
      {"edits far apart make two hunks", {{d + "long", {twenty}}}, {{d + "long", {twentyEdited}}}},
      {"an empty new file", {}, {{d + "empty", {""}}}},
      // GNU patch deletes an empty file only with Git's index line (without
      // it, it keeps the file and exits 0).
      {"an empty file deleted", {{d + "empty", {""}}, {d + "k", {"k\n"}}}, {{d + "k", {"k\n"}}}},
      {"a new empty executable", {}, {{d + "run", {"", 0100755}}}},
      {"names with a TAB, a newline, quotes and a backslash", {{d + "t\tz", {"1\n"}}, {d + "n\nl", {"1\n"}}},
       {{d + "t\tz", {"2\n"}}, {d + "n\nl", {"2\n"}}, {d + "\"q\" b\\s", {"new\n"}}}},
      {"a name holding \" b/\"", {{d + "x b/y", {"1\n"}}}, {{d + "x b/y", {"2\n"}}}},
      // GNU patch drops a name's last blank, from Git's text too.
      {"a name ending with a blank", {{d + "a ", {"1\n"}}}, {{d + "a ", {"2\n"}}}, false},
      {"a block added below the line it repeats", {{d + "c", {"f {\n  a;\n}\nend\n"}}},
       {{d + "c", {"F {\n  a;\n}\ng {\n}\nend\n"}}}},
  };
  for (size_t k = 0; k < std::size(cases); ++k) {
    const diffCase& c = cases[k];
    SCOPED_TRACE(c.name);
    // Each case starts from its old tree on both sides.
    CommitTree(c.oldTree);
    const std::string newID = CommitTree(c.newTree);
    fs::path repo = MakeDir("git-" + std::to_string(k));
    std::vector<std::string> ids = GitHistory(repo, {c.oldTree, c.newTree});

    RunResult r = Tw({"show", "-p", Short(newID)});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    const std::string gitDiff = Run(repo, Git({"diff", "--no-renames", "--no-color", ids[0], ids[1]}));
    EXPECT_EQ(comparable(gitDiff), comparable(r.out));
    // tw diff <commit> prints the same.
    EXPECT_EQ(r.out, Tw({"diff", Short(newID)}).out);

    CheckRebuilds("c" + std::to_string(k), c.oldTree, c.newTree, r.out, c.patchable);
  }
}

// The lines of one file's part of a diff, from its "diff --git" line up to
// the next file's.
std::string filePart(const std::string& diff, const std::string& path) {
  size_t at = diff.find("diff --git a/" + path + " ");
  if (at == std::string::npos) return "<no part for " + path + ">";
  size_t end = diff.find("diff --git ", at + 1);
  return diff.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// A binary change between two text changes: its header is Git's (index
// line included), so git apply leaving the binary file out and GNU patch
// apply the text changes around it.
TEST_F(GitAgreementE2E, ABinaryChangeBetweenTextChangesLeavesThemApplicable) {
  Start();
  const std::string d = "acme/app/";
  const tree text = {{d + "a.txt", {"a\n"}}, {d + "z.txt", {"z\n"}}};
  const tree textEdited = {{d + "a.txt", {"A\n"}}, {d + "z.txt", {"Z\n"}}};
  auto with = [](tree t, const std::string& path, std::optional<treeFile> f) {
    if (f) t[path] = *f;
    return t;
  };
  const std::string bin = d + "m.bin";
  struct binaryCase {
    const char* name;
    std::optional<treeFile> before, after;
  };
  const binaryCase cases[] = {
      {"changed", treeFile{std::string("x\0y", 3)}, treeFile{std::string("x\0z", 3)}},
      {"changed and made executable", treeFile{std::string("x\0y", 3)}, treeFile{std::string("x\0z", 3), 0100755}},
      {"added", std::nullopt, treeFile{std::string("\0\1", 2)}},
      {"deleted", treeFile{std::string("\0\1", 2)}, std::nullopt},
      {"text becomes binary", treeFile{"plain\n"}, treeFile{std::string("pl\0in\n", 7)}},
  };
  for (size_t k = 0; k < std::size(cases); ++k) {
    const binaryCase& c = cases[k];
    SCOPED_TRACE(c.name);
    const tree oldTree = with(text, bin, c.before), newTree = with(textEdited, bin, c.after);
    CommitTree(oldTree);
    const std::string newID = CommitTree(newTree);
    fs::path repo = MakeDir("bin-git-" + std::to_string(k));
    std::vector<std::string> ids = GitHistory(repo, {oldTree, newTree});
    RunResult r = Tw({"show", "-p", Short(newID)});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    const std::string gitDiff = Run(repo, Git({"diff", "--no-renames", "--no-color", ids[0], ids[1]}));
    EXPECT_EQ(filePart(gitDiff, bin), filePart(r.out, bin));
    EXPECT_EQ(comparable(gitDiff), comparable(r.out));

    // The text files change; the binary one stays as it was.
    tree want = with(textEdited, bin, c.before);
    fs::path applied = MakeDir("bin-apply-" + std::to_string(k));
    GitHistory(applied, {oldTree});
    Run(applied, Git({"apply", "--exclude=" + bin, "-"}), 0, r.out);
    EXPECT_EQ(describe(want), describe(ReadTree(applied))) << r.out;

    // GNU patch applies the text changes whatever it makes of the binary
    // one (as it does with Git's own text).
    fs::path patched = MakeDir("bin-patch-" + std::to_string(k));
    WriteTree(patched, oldTree);
    Run(patched, {"patch", "-p1", "--quiet", "--batch", "--no-backup-if-mismatch"}, -1, r.out);
    tree got = ReadTree(patched);
    for (const auto& [p, f] : textEdited) EXPECT_EQ(f.data, got[p].data) << p << "\n" << r.out;
  }
}

TEST_F(GitAgreementE2E, ADiffBetweenTwoCommitsIsTheDifferenceOfTheirTrees) {
  Start();
  const std::string d = "acme/app/";
  // X; Y adds y.txt and changes a.txt; Z changes a.txt back, adds z.txt and
  // makes run.sh executable.
  const tree x = {{d + "a.txt", {"1\n"}}, {d + "run.sh", {"echo\n"}}, {d + "gone.txt", {"g\n"}}};
  const tree y = {{d + "a.txt", {"2\n"}}, {d + "run.sh", {"echo\n"}}, {d + "gone.txt", {"g\n"}}, {d + "y.txt", {"y\n"}}};
  const tree z = {{d + "a.txt", {"1\n"}}, {d + "run.sh", {"echo\n", 0100755}}, {d + "y.txt", {"y\n"}}, {d + "z.txt", {"z\n"}}};
  const std::string X = CommitTree(x), Y = CommitTree(y), Z = CommitTree(z);
  fs::path repo = MakeDir("git");
  std::vector<std::string> ids = GitHistory(repo, {x, y, z});

  struct between {
    std::string from, to, gitFrom, gitTo;
  };
  for (const between& b : {between{X, Z, ids[0], ids[2]}, between{Z, X, ids[2], ids[0]}, between{Y, Z, ids[1], ids[2]}}) {
    SCOPED_TRACE(b.gitFrom + ".." + b.gitTo);
    RunResult r = Tw({"diff", Short(b.from), Short(b.to)});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(comparable(Run(repo, Git({"diff", "--no-renames", "--no-color", b.gitFrom, b.gitTo}))), comparable(r.out));
    const tree& fromTree = b.from == X ? x : b.from == Y ? y : z;
    const tree& toTree = b.to == X ? x : b.to == Y ? y : z;
    CheckRebuilds(b.gitFrom.substr(0, 7) + "-" + b.gitTo.substr(0, 7), fromTree, toTree, r.out, true);
    r = Tw({"diff", Short(b.from), Short(b.to), "--name-only"});
    std::string names;
    for (const std::string& p : Split(TrimSpace(Run(repo, Git({"diff", "--no-renames", "--name-only", b.gitFrom, b.gitTo}))), "\n")) {
      names += "/" + p + "\n";
    }
    EXPECT_EQ(names, r.out);
  }
  // X to Z: y.txt, added between, is there; a.txt, changed and changed
  // back, is not; run.sh only changed its mode.
  RunResult r = Tw({"diff", Short(X), Short(Z), "--stat"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "4 changed path(s), +2 -1\n  deleted   /acme/app/gone.txt  -1\n"
                   "  modified  /acme/app/run.sh    mode 100644 -> 100755\n  added     /acme/app/y.txt     +1\n"
                   "  added     /acme/app/z.txt     +1\n");
  // A commit against itself: nothing.
  r = Tw({"diff", Short(Y), Short(Y), "--name-only"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Tw({"diff", Short(Y), Short(Y)}).out, "");
}

// The --stat counts of a commit diff are git diff --numstat's, for names
// with a blank at the end, " b/", a TAB or a quote, and for lines that look
// like file headers once their marker is written.
TEST_F(GitAgreementE2E, StatCountsMatchGitNumstat) {
  Start();
  const std::string d = "acme/app/";
  const tree oldTree = {{d + "x b/y", {"1\n"}}, {d + "a ", {"x\n"}}, {d + "t\tz", {"1\n"}}, {d + "q\"q", {"1\n"}},
                        {d + "dash", {"a\n-- old\n"}}};
  const tree newTree = {{d + "x b/y", {"2\n"}}, {d + "a ", {"y\n"}},  {d + "t\tz", {"2\n"}}, {d + "q\"q", {"2\n"}},
                        {d + "dash", {"a\n++ new\n+++ x\n"}}, {d + "e", {""}}};
  CommitTree(oldTree);
  const std::string newID = CommitTree(newTree);
  fs::path repo = MakeDir("git");
  std::vector<std::string> ids = GitHistory(repo, {oldTree, newTree});

  // Git's counts, which the summary below must show.
  std::map<std::string, std::string> numstat;
  for (const std::string& rec : Split(Run(repo, Git({"diff", "--numstat", "-z", ids[0], ids[1]})), std::string(1, '\0'))) {
    // "added TAB removed TAB path"; the path may hold a TAB.
    const size_t t1 = rec.find('\t'), t2 = t1 == std::string::npos ? t1 : rec.find('\t', t1 + 1);
    if (t2 != std::string::npos) numstat[rec.substr(t2 + 1)] = rec.substr(0, t1) + " " + rec.substr(t1 + 1, t2 - t1 - 1);
  }
  EXPECT_EQ((std::map<std::string, std::string>{{d + "a ", "1 1"},
                                                {d + "dash", "2 1"},
                                                {d + "e", "0 0"},
                                                {d + "q\"q", "1 1"},
                                                {d + "t\tz", "1 1"},
                                                {d + "x b/y", "1 1"}}),
            numstat);
  RunResult r = Tw({"diff", Short(newID), "--stat"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out,
            "6 changed path(s), +6 -5\n"
            "  modified  /acme/app/a      +1 -1\n"
            "  modified  /acme/app/dash   +2 -1\n"
            "  added     /acme/app/e\n"
            "  modified  /acme/app/q\"q    +1 -1\n"
            "  modified  /acme/app/t\\tz   +1 -1\n"
            "  modified  /acme/app/x b/y  +1 -1\n");
  EXPECT_EQ(r.out, Tw({"show", "--stat", Short(newID)}).out);
}

// A changeset's patchset as changeset.put takes it: each path of the tree
// that differs from `from` upserted (bytes as base64, with the mode), each
// path it lacks deleted.
Json patchsetJSON(const std::string& id, int number, const std::string& baseCommit, const tree& from, const tree& to) {
  Json edits = Json::array();
  for (const auto& [p, f] : from) {
    if (!to.count(p)) edits.push_back({{"op", "delete"}, {"path", "/" + p}});
  }
  for (const auto& [p, f] : to) {
    auto old = from.find(p);
    if (old != from.end() && old->second == f) continue;
    edits.push_back({{"op", "upsert"}, {"path", "/" + p}, {"data_b64", api::Base64(f.data)}, {"mode", f.mode}});
  }
  return {{"id", id}, {"number", number}, {"base_commit_id", baseCommit}, {"file_edits", edits}};
}

// Contents that are not UTF-8 (and U+FFFD itself) in a changeset diff, which
// the server sends as a UTF-8 text: the text tw prints to a pipe is Git's,
// byte for byte, and git apply and GNU patch rebuild the patchset's files
// from it; --json carries the exact bytes in diff_base64 beside the UTF-8
// "diff". Between two patchsets too.
TEST_F(GitAgreementE2E, ChangesetDiffsOfBytesThatAreNotUTF8MatchGitAndRebuildThePatchset) {
  Start();
  const std::string d = "acme/app/";
  struct content {
    const char* name;
    std::string base, first, second;  // the file at the base commit, in patchset 1 and 2
  };
  const content contents[] = {
      {"latin1.txt", "caf\xe9\nna\xefve\nend\n", "CAF\xc9\nna\xefve\nend\n", "CAF\xc9\nna\xefve\nEND \xa9\n"},
      {"sjis.txt", "\x83\x5c\x83\x74\x83\x67\n\x95\x5c\n", "\x83\x5c\x83\x74\x83\x67\n\x94\x5c\x92\x6d\n",
       "\x83\x5c\n\x94\x5c\x92\x6d\n"},
      // A lone continuation byte, a cut sequence, an encoded surrogate, an
      // overlong slash.
      {"invalid.txt", "ok\n\x80\n", "ok\n\xe2\x82\n\xed\xa0\x80\n", "ok\n\xe2\x82\n\xc0\xaf\n"},
      // Valid UTF-8 holding U+FFFD and bytes >= 0x80: already exact.
      {"replacement.txt", "\xef\xbf\xbd\n\xc3\xa9\n", "\xef\xbf\xbd\xef\xbf\xbd\n\xc3\xa9\n", "\xc3\xa9\n"},
      {"no-newline.txt", "a\n\xff", "a\n\xfe", "a\n\xfe\n"},
  };
  tree t0, t1, t2;
  for (const content& c : contents) {
    t0[d + c.name] = {c.base};
    t1[d + c.name] = {c.first};
    t2[d + c.name] = {c.second};
  }
  // The execute bit changes with Latin-1 content; a new file and a deleted
  // one that are not UTF-8.
  t0[d + "run.sh"] = {"echo \xe9t\xe9\n"};
  t1[d + "run.sh"] = {"echo \xc9T\xc9\n", 0100755};
  t2[d + "run.sh"] = t1[d + "run.sh"];
  t1[d + "new.txt"] = {"n\xe9w\n"};
  t2[d + "new.txt"] = t1[d + "new.txt"];
  t0[d + "gone.txt"] = {"g\xf6ne\n"};
  t2[d + "latin1.txt"] = {"caf\xe9\n"};
  const std::string base = CommitTree(t0);
  Json cs = {{"id", "cs_eeee000011112222"},
             {"title", "bytes"},
             {"status", "open"},
             {"authoring_slice", {{"account", "acme"}, {"slice", "app"}}},
             {"patchsets", {patchsetJSON("ps_1", 1, base, t0, t1), patchsetJSON("ps_2", 2, base, t0, t2)}}};
  auto put = server().Control("changeset.put", cs);
  ASSERT_TRUE(put) << put.error().Text();
  fs::path repo = MakeDir("git");
  std::vector<std::string> ids = GitHistory(repo, {t0, t1, t2});

  struct form {
    std::vector<std::string> args;
    int from, to;  // the trees compared
  };
  const form forms[] = {
      {{"diff", "cs_eeee000011112222"}, 0, 2},
      {{"cs", "diff", "cs_eeee000011112222", "-U", "3"}, 0, 2},
      {{"show", "-p", "cs_eeee000011112222"}, 0, 2},
      {{"diff", "cs_eeee000011112222", "--from", "1", "--to", "2"}, 1, 2},
      {{"cs", "diff", "cs_eeee000011112222", "--patchset", "1"}, 0, 1},
  };
  const tree* trees[] = {&t0, &t1, &t2};
  for (const form& f : forms) {
    SCOPED_TRACE(Join(f.args, " "));
    RunResult r = Tw(f.args);
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(r.err, "");
    const std::string gitDiff =
        Run(repo, Git({"diff", "--no-renames", "--no-color", ids[static_cast<size_t>(f.from)], ids[static_cast<size_t>(f.to)]}));
    EXPECT_EQ(GoQuote(comparable(gitDiff)), GoQuote(comparable(r.out)));
    const std::string name = std::to_string(f.from) + std::to_string(f.to) + f.args[0];
    CheckRebuilds("t" + name, *trees[f.from], *trees[f.to], r.out, true);

    // JSON: "diff" is UTF-8, diff_base64 the whole-file text's bytes, which
    // apply as well.
    std::vector<std::string> json = f.args;
    if (json[0] == "show") json = {"diff", "cs_eeee000011112222"};
    json.push_back("--json");
    r = Tw(json);
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    Json doc = Json::parse(r.out);
    ASSERT_TRUE(doc.contains("diff_base64")) << r.out;
    auto exact = api::Base64Decode(doc["diff_base64"].get<std::string>());
    ASSERT_TRUE(exact);
    EXPECT_EQ(doc["diff"].get<std::string>(), ToValidUTF8(*exact));
    CheckRebuilds("j" + name, *trees[f.from], *trees[f.to], *exact, true);

    // --stat counts as git diff --numstat does.
    r = Tw([&] {
      std::vector<std::string> a = json;
      a.back() = "--stat";
      return a;
    }());
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_NE(r.out.find("/acme/app/sjis.txt"), std::string::npos) << r.out;
  }
}

// When the server's text holds U+FFFD and the bytes cannot be read again,
// the text says so on standard error rather than pass for the files.
TEST_F(GitAgreementE2E, AChangesetDiffWhoseBytesCannotBeReadAgainSaysSo) {
  Start();
  const std::string base = CommitTree({{"acme/app/a.txt", {"caf\xe9\n"}}});
  Json cs = {{"id", "cs_ffff000011112222"},
             {"authoring_slice", {{"account", "acme"}, {"slice", "app"}}},
             {"patchsets", {patchsetJSON("ps_1", 1, base, {{"acme/app/a.txt", {"caf\xe9\n"}}},
                                         {{"acme/app/a.txt", {"CAF\xc9\n"}}})}}};
  auto put = server().Control("changeset.put", cs);
  ASSERT_TRUE(put) << put.error().Text();
  const std::string hash = content().FindCommit(base)->files.find("/acme/app/a.txt")->second.hash;
  ASSERT_TRUE(server().Control("content.behaviour", Json{{"lost_contents", {hash}}}));
  for (const std::vector<std::string>& args : {std::vector<std::string>{"diff", "cs_ffff000011112222"},
                                               std::vector<std::string>{"diff", "cs_ffff000011112222", "--json"}}) {
    RunResult r = Tw(args);
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(r.err.find("warning: the server's diff has U+FFFD where the files' bytes are not UTF-8"), 0u) << r.err;
    EXPECT_NE(r.out.find("\xef\xbf\xbd"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("diff_base64"), std::string::npos) << r.out;
  }
}

// Files a changeset diff read come from the object cache the next time, as
// a commit diff's do: with the base content lost on the server since, the
// second diff still shows the exact bytes.
TEST_F(GitAgreementE2E, AChangesetDiffReadsItsFilesAgainFromTheCache) {
  Start();
  const std::string base = CommitTree({{"acme/app/a.txt", {"caf\xe9\n"}}});
  Json cs = {{"id", "cs_ffff000011113333"},
             {"authoring_slice", {{"account", "acme"}, {"slice", "app"}}},
             {"patchsets", {patchsetJSON("ps_1", 1, base, {{"acme/app/a.txt", {"caf\xe9\n"}}},
                                         {{"acme/app/a.txt", {"CAF\xc9\n"}}})}}};
  auto put = server().Control("changeset.put", cs);
  ASSERT_TRUE(put) << put.error().Text();
  RunResult first = Tw({"diff", "cs_ffff000011113333"});
  ASSERT_EQ(first.exitCode, 0) << first.Describe();
  EXPECT_EQ(first.err, "");
  EXPECT_NE(first.out.find("-caf\xe9\n+CAF\xc9\n"), std::string::npos) << first.out;
  const std::string hash = content().FindCommit(base)->files.find("/acme/app/a.txt")->second.hash;
  ASSERT_TRUE(server().Control("content.behaviour", Json{{"lost_contents", {hash}}}));
  RunResult again = Tw({"diff", "cs_ffff000011113333"});
  ASSERT_EQ(again.exitCode, 0) << again.Describe();
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(GoQuote(again.out), GoQuote(first.out));
}

struct mergeCase {
  const char* name;
  std::string base, local, remote;
  bool gitMerges;  // what git merge-file does, checked too
};

// Each case is one file edited in the workspace and on the main line; tw
// sync's line merge must merge exactly what git merge-file merges, to the
// same bytes, and leave the rest as conflicts.
TEST_F(GitAgreementE2E, SyncLineMergesMatchGitMergeFile) {
  Start();
  const std::string five = Lines(5);
  auto edit = [](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const mergeCase cases[] = {
      {"edits two lines apart", five, edit(five, "line 2\n", "two\n"), edit(five, "line 4\n", "four\n"), true},
      {"the same edit on both sides, one more on one side", five, edit(edit(five, "line 2\n", "two\n"), "line 5\n", "5\n"),
       edit(five, "line 2\n", "two\n"), true},
      {"the same lines appended on both sides", five, five + "six\nseven\n", edit(five, "line 1\n", "1\n") + "six\nseven\n",
       true},
      {"Latin-1 text, edits apart", "caf\xe9\nb\nc\nd\n", "CAF\xc9\nb\nc\nd\n", "caf\xe9\nb\nc\nna\xefve\n", true},
      {"Shift-JIS text, edits apart", "\x83\x5c\nb\nc\nd\n", "\x83\x5c\x83\x74\nb\nc\nd\n", "\x83\x5c\nb\nc\n\x95\x5c\n",
       true},
      {"no final newline, edits apart", "a\nb\nc\nd", "A\nb\nc\nd", "a\nb\nc\nD", true},
      {"a replacement and an insertion right below it", "#define U\n\nint x;\n", "#define D\n\nint x;\n",
       "#define U\n#define D\n\nint x;\n", false},
      {"edits of adjacent lines", five, edit(five, "line 2\n", "two\n"), edit(five, "line 3\n", "three\n"), false},
      {"an insertion right after the other side's replacement", five, edit(five, "line 3\n", "line 3\nnew\n"),
       edit(five, "line 3\n", "three\n"), false},
      {"different lines appended", five, five + "mine\n", five + "theirs\n", false},
      {"Latin-1 text, the same line edited differently", "caf\xe9\nb\n", "CAF\xc9\nb\n", "caf\xc9\nb\n", false},
      {"a zero byte past the first 8000 bytes, edits apart", Lines(1000) + std::string("\0\n", 2),
       edit(Lines(1000), "line 2\n", "two\n") + std::string("\0\n", 2),
       edit(Lines(1000), "line 999\n", "nine\n") + std::string("\0\n", 2), true},
      {"a repeated line removed, an edit two lines below", "x\n}\n}\ny\nz\n", "x\n}\ny\nz\n", "x\n}\n}\ny\nZ\n", true},
      // Local's block could sit before or after the "}" it repeats; Git
      // puts it after, where remote adds its own.
      {"blocks added by both sides at a place a repeated line hides", "f {\n  a;\n}\nend\n",
       "F {\n  a;\n}\ng {\n}\nend\n", "f {\n  a;\n}\nh {\n}\nend\n", false},
      // Git's script keeps remote's second "}", a shortest one its first.
      {"changes that collide in Git's script only", "//\n\n\n}\n}\n\n.p {\n  @media print {\n  }\n}\n",
       "//\n\n.v {\n  @include v;\n}\n\n.p {\n  @media print {\n  }\n}\n", "//\n//\n\n.v {\n  @include v;\n}\n}\n",
       false},
  };
  Changes bases;
  for (size_t k = 0; k < std::size(cases); ++k) bases["/acme/app/m/" + std::to_string(k) + ".txt"] = File(cases[k].base);
  Commit(bases, Info("alice", "bases"));
  fs::path ws = MakeDir("ws");
  ASSERT_EQ(Tw({"init", "acme:app"}, In(ws)).exitCode, 0);

  auto gitMerge = [&](size_t k, const mergeCase& c) {
    fs::path dir = MakeDir("merge-" + std::to_string(k));
    std::ofstream(dir / "base", std::ios::binary) << c.base;
    std::ofstream(dir / "local", std::ios::binary) << c.local;
    std::ofstream(dir / "remote", std::ios::binary) << c.remote;
    std::string out = Run(dir, {"git", "merge-file", "-p", "local", "base", "remote"}, -1);
    return std::make_pair(lastCode_ == 0, out);
  };

  // The cases Git merges: all in one sync.
  Changes remote;
  std::map<size_t, std::string> merged;
  for (size_t k = 0; k < std::size(cases); ++k) {
    const mergeCase& c = cases[k];
    auto [clean, out] = gitMerge(k, c);
    EXPECT_EQ(c.gitMerges, clean) << c.name;
    if (!clean) continue;
    merged[k] = out;
    const std::string rel = "acme/app/m/" + std::to_string(k) + ".txt";
    std::ofstream(ws / rel, std::ios::binary | std::ios::trunc) << c.local;
    remote["/" + rel] = File(c.remote);
  }
  Commit(remote, Info("alice", "remote edits"));
  RunResult r = Tw({"sync"}, In(ws));
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.out.find("merged " + std::to_string(merged.size()) + " path(s) with line strategy\n"), std::string::npos)
      << r.out;
  for (const auto& [k, want] : merged) {
    SCOPED_TRACE(cases[k].name);
    std::ifstream in(ws / ("acme/app/m/" + std::to_string(k) + ".txt"), std::ios::binary);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(GoQuote(want), GoQuote(got.str()));
  }

  // The cases Git leaves as conflicts: each refused, nothing changed.
  for (size_t k = 0; k < std::size(cases); ++k) {
    const mergeCase& c = cases[k];
    if (merged.count(k)) continue;
    SCOPED_TRACE(c.name);
    const std::string rel = "acme/app/m/" + std::to_string(k) + ".txt";
    std::ofstream(ws / rel, std::ios::binary | std::ios::trunc) << c.local;
    Commit({{"/" + rel, File(c.remote)}}, Info("alice", "remote edit"));
    r = Tw({"sync"}, In(ws));
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_EQ(0u, r.err.find("the latest commit conflicts with 1 of your uncommitted edits (/" + rel +
                             "); nothing was changed\n"))
        << r.err;
    std::ifstream in(ws / rel, std::ios::binary);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(GoQuote(c.local), GoQuote(got.str()));
    // Take the main line's version and go on with the next case.
    ASSERT_EQ(Tw({"sync", "--merge", "theirs"}, In(ws)).exitCode, 0);
  }
}

}  // namespace
}  // namespace tw::e2e
