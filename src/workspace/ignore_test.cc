/*
 * Checks the parser and the Skip answers at three levels: parsed patterns compared as text,
 * hand-written rule sets fed through Read, and real .gitignore files in a temporary folder. The
 * last test builds random trees and rules, puts the same paths to git check-ignore and to Skip,
 * and expects the same answer for each. Rule sets get an Ignore of their own, because it remembers
 * rules and folder verdicts between questions. Without git on the machine that comparison is
 * skipped and the others still run.
 */
#include "workspace/ignore.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "store/test_tmpdir.h"

namespace tw::workspace {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, since an ofstream does not. Binary mode keeps line endings
// exactly as given.
void put(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Under this binding the global path "/acct/p/out/kept.txt" is the workspace path
// "acct/p/out/kept.txt", which the tracked-files test relies on.
Config binding() {
  Config c;
  c.IncludedPaths = std::vector<std::string>{"/acct/p"};
  return c;
}

// Rules given per folder, read through Read instead of the disk.
Ignore withRules(std::map<std::string, std::string> files, const FileMap* tracked = nullptr) {
  // The root need not exist, as Read answers for every folder. A null tracked is passed on as a
  // null map and skipped; one that is given must outlive the result.
  Ignore ig = NewIgnore("/nonexistent", {tracked}, binding());
  // Set before the first question, because rules once loaded are not asked for again. The map
  // moves into the closure, so the returned Ignore owns its rule texts.
  ig.Read = [files = std::move(files)](const std::string& dir) -> std::optional<std::string> {
    auto it = files.find(dir);
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
  return ig;
}

TEST(ParseGitignoreTest, Lines) {
  // Nineteen lines go in and fifteen rules come out: the comment, the blank line, the unclosed
  // "[abc" and the lone "/" give none.
  auto rules = ParseGitignore(
      "# comment\n"
      "\n"
      "build/\n"
      "/top\n"
      "doc/*.txt\n"
      "!keep.log\n"
      "\\#notes\n"
      "\\!bang\n"
      " lead\n"
      "trail  \t\n"
      "esc\\ \n"
      "a{b,c}\n"
      "x\\{y\n"
      "[abc\n"
      "dir///\n"
      "/\n"
      "crlf\r\n"
      "two\r\r\n"
      "last\r");
  std::vector<std::string> got;
  for (const auto& r : rules) {
    got.push_back(std::string(r.Negate ? "!" : "") + r.Pattern + (r.DirOnly ? " (dir)" : ""));
  }
  EXPECT_EQ((std::vector<std::string>{
                "**/build (dir)", "top", "doc/*.txt", "!**/keep.log", "**/#notes", "**/!bang", "**/ lead",
                "**/trail", "**/esc\\ ", "**/a\\{b,c\\}", "**/x\\{y", "**/dir (dir)", "**/crlf", "**/two",
                "**/last"}),
            got);
  // CRLF and LF give the same rules.
  EXPECT_EQ(ParseGitignore("a\nb/\n").size(), ParseGitignore("a\r\nb/\r\n").size());
  // A line over 64 KiB ends the file; the rules before it stay.
  EXPECT_EQ(1u, ParseGitignore("a\n" + std::string(70000, 'x') + "\nb\n").size());
}

// Files are keyed by the folder whose .gitignore they stand for, "" being the root. Where a rule
// is for folders only, the same name appears on both sides: "x/build" is skipped as a folder and
// kept as a file.
TEST(IgnoreTest, Cases) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    // The bool is the isDir argument of Skip.
    std::vector<std::pair<std::string, bool>> skipped, kept;
  } cases[] = {
      {"dir-only rule at any depth", {{"", "build/\n"}}, {{"build", true}, {"x/build", true}, {"build/a.o", false}},
       {{"x/build", false}, {"buildx", true}}},
      {"anchored rule", {{"", "/build\ndoc/*.txt\n"}}, {{"build", false}, {"doc/a.txt", false}},
       {{"x/build", false}, {"doc/sub/a.txt", false}, {"x/doc/a.txt", false}}},
      {"negation and a deeper file", {{"", "*.log\n!keep.log\n"}, {"sub", "*.log\n"}},
       {{"a.log", false}, {"sub/keep.log", false}}, {{"keep.log", false}, {"x/keep.log", false}}},
      {"no re-include inside an ignored folder", {{"", "out/\n!out/keep\n!out/d/\n"}},
       {{"out/keep", false}, {"out/d", true}, {"out/d/f", false}}, {}},
      {"escapes and spaces", {{"", "\\#notes\n#other\n lead\nend\\ \n"}},
       {{"#notes", false}, {" lead", false}, {"end ", false}}, {{"#other", false}, {"lead", false}, {"end", false}}},
      {"braces are literal", {{"", "a{b,c}\n"}}, {{"a{b,c}", false}}, {{"ab", false}}},
      {"trailing blanks ignored", {{"", "x.tmp   \n"}}, {{"x.tmp", false}}, {}},
      {"a malformed line keeps the others", {{"", "[abc\n*.o\n"}}, {{"a.o", false}}, {{"[abc", false}}},
      {"CRLF", {{"", "*.o\r\nbin/\r\n"}}, {{"a.o", false}, {"bin", true}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ignore ig = withRules(c.files);
    for (const auto& [p, dir] : c.skipped) EXPECT_TRUE(ig.Skip(p, dir)) << p;
    for (const auto& [p, dir] : c.kept) EXPECT_FALSE(ig.Skip(p, dir)) << p;
  }
}

TEST(IgnoreTest, TrackedFilesAreNeverIgnored) {
  // The first entry has no relative path and is mapped through the binding; the second brings its
  // own, which is used as it is. The third lies outside the included path.
  FileMap tracked = {
      {"/acct/p/out/kept.txt", BaseSnapshotFile{"/acct/p/out/kept.txt", "", "sha256:x", 0100644, 1}},
      {"/acct/p/gen/a.log", BaseSnapshotFile{"/acct/p/gen/a.log", "acct/p/gen/a.log", "sha256:y", 0100644, 1}},
      {"/elsewhere/x", BaseSnapshotFile{"/elsewhere/x", "", "sha256:z", 0100644, 1}},
  };
  Ignore ig = withRules({{"", "out/\n*.log\n"}}, &tracked);
  // No rule matches this one; the next folder does match "out/" and is kept just for the tracked
  // file below it.
  EXPECT_FALSE(ig.Skip("acct", true));
  EXPECT_FALSE(ig.Skip("acct/p/out", true));
  EXPECT_FALSE(ig.Skip("acct/p/out/kept.txt", false));
  // A tracked neighbour protects only itself and the folders leading to it. The folder "out" is
  // walked, yet its other files are still ignored through it, and so is "out/sub", which leads to
  // nothing tracked.
  EXPECT_TRUE(ig.Skip("acct/p/out/new.txt", false));
  EXPECT_TRUE(ig.Skip("acct/p/out/sub", true));
  EXPECT_FALSE(ig.Skip("acct/p/gen/a.log", false));
  EXPECT_TRUE(ig.Skip("acct/p/gen/b.log", false));
}

TEST(IgnoreTest, ReadsGitignoreFilesFromTheWorkspace) {
  store::testing::TempDir tmp;
  put(fs::path(tmp.path()) / ".gitignore", "*.o\n");
  put(fs::path(tmp.path()) / "a/.gitignore", "!keep.o\n");
  fs::create_directories(fs::path(tmp.path()) / "b");
  // The target is relative to b, so it resolves to a/.gitignore within the same workspace.
  fs::create_symlink("../a/.gitignore", fs::path(tmp.path()) / "b/.gitignore");
  // Read stays unset here, which sends rulesFor to the files on disk.
  Ignore ig = NewIgnore(tmp.path(), {}, binding());
  EXPECT_TRUE(ig.Skip("x.o", false));
  // The root's "*.o" matches first, then "!keep.o" from the deeper folder overrides it;
  // "a/other.o" meets only the first.
  EXPECT_FALSE(ig.Skip("a/keep.o", false));
  EXPECT_TRUE(ig.Skip("a/other.o", false));
  EXPECT_FALSE(ig.Skip("b/keep.o", false));  // a safe link is read through
}

// ---- Differential test against git check-ignore over generated corpora.
//
// Deliberate differences, kept out of the generated rules:
// - tracked files and their folders are never ignored here (git reports
//   them with --no-index); the corpus tracks nothing;
// - a carriage return ends a line here (CRLF files give the rules of LF
//   files), where git keeps it in the pattern;
// - trailing tabs are trimmed here like spaces; git trims spaces only.

bool haveGit() { return std::system("git --version >/dev/null 2>&1") == 0; }

// Returns output and error text together and leaves the exit status unread. The directory is
// placed in single quotes, so its path must not contain one.
std::string runGit(const std::string& dir, const std::string& args, const std::string& input) {
  // The input file sits beside the repository, not in it, so dir has to be a subfolder of the
  // temporary folder.
  std::string in = dir + "/../stdin.txt";
  std::ofstream(in) << input;
  // System settings, the user's home and the global excludes file are all shut out; otherwise a
  // personal ignore rule could change git's answers.
  std::string cmd = "cd '" + dir + "' && GIT_CONFIG_NOSYSTEM=1 HOME=/nonexistent git -c core.excludesFile=/dev/null " +
                    args + " < '" + in + "' 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(IgnoreTest, AgreesWithGitCheckIgnore) {
  if (!haveGit()) GTEST_SKIP() << "git is not installed";
  // "#h", "!b" and "a b" exercise the escapes. No name holds a character that git would quote in
  // its output, so lines can be compared as they are.
  const std::vector<std::string> names = {"a", "b", "build", "doc", "x.log", "keep.log", "#h", "!b", "f.txt",
                                          "sub", "out", "a b", "tmp1", "tmp2", "c.o"};
  const std::vector<std::string> ruleWords = {
      "*.log", "!keep.log", "build/", "/build", "doc/*.txt", "**/tmp?", "sub/**", "a/**/b", "out/",
      "!out/", "[ab]", "[!a-c]*", "\\#h", "\\!b", "*", "!*/", "!*.txt", "f.*", "**/sub", "x?log",
      "a\\ b", "/a/b/", "!sub/b", "c.o", "tmp[12]", "d*/", "!a", "b/**", "**/a/**"};
  for (unsigned seed = 1; seed <= 12; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    store::testing::TempDir tmp;
    std::string root = tmp / "repo";
    fs::create_directories(root);
    // The generator's sequence is fixed by the C++ standard and reduced with a plain modulo, so a
    // failing seed gives the same tree again anywhere.
    std::mt19937 rng(seed);
    auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
    std::set<std::string> files, dirs;
    // Sixty attempts, not sixty files: clashes are dropped and duplicates merge in the set. Each
    // path has zero to three folders above its name.
    for (int i = 0; i < 60; i++) {
      int depth = static_cast<int>(rng() % 4);
      std::string path;
      for (int d = 0; d < depth; d++) path += pick(names) + "/";
      path += pick(names);
      // A name used as a folder above cannot be a file too.
      bool clash = false;
      // Both directions matter: with "a" already a file "a/b" cannot be made, and with "a/b"
      // present "a" must be a folder.
      for (const auto& f : files) clash = clash || path.rfind(f + "/", 0) == 0 || f.rfind(path + "/", 0) == 0;
      for (const auto& d : dirs) clash = clash || d == path;
      if (clash) continue;
      files.insert(path);
      // Records each folder on the way: "a/b/c.o" adds "a" and "a/b".
      for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        dirs.insert(path.substr(0, slash));
      }
    }
    for (const auto& f : files) put(fs::path(root) / f, "x");
    // The root has rules in every run; other folders get them about one time in three.
    std::vector<std::string> gitignoreDirs = {""};
    for (const auto& d : dirs) {
      if (rng() % 3 == 0) gitignoreDirs.push_back(d);
    }
    for (const auto& d : gitignoreDirs) {
      std::string text;
      // One to five rules, drawn with repeats; their order counts, since a later match overrides
      // an earlier one.
      int lines = 1 + static_cast<int>(rng() % 5);
      for (int l = 0; l < lines; l++) text += pick(ruleWords) + "\n";
      put(fs::path(root) / d / ".gitignore", text);
    }
    // Error text is part of the output, so an empty string means that init printed no complaint
    // either.
    ASSERT_EQ("", runGit(root, "init -q .", ""));

    std::string query;
    std::vector<std::pair<std::string, bool>> paths;
    // Folders are asked about without a trailing slash. They exist on disk, where git can see what
    // they are, while Skip is told through the flag.
    for (const auto& d : dirs) paths.emplace_back(d, true);
    for (const auto& f : files) paths.emplace_back(f, false);
    for (const auto& [p, isDir] : paths) query += p + "\n";
    // Only ignored paths are printed, one per line, so absence from the set below means kept.
    std::string out = runGit(root, "check-ignore --no-index --stdin", query);
    std::set<std::string> gitIgnored;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) gitIgnored.insert(line);

    // One instance answers for the whole tree, folders before files, so its remembered verdicts
    // are tested along with the matching.
    Ignore ig = NewIgnore(root, {}, binding());
    for (const auto& [p, isDir] : paths) {
      // Serves the failure message alone: the text of each .gitignore from the root down to the
      // path, labelled with its folder.
      std::string rules;
      for (const auto& d : gitignoreDirs) {
        if (d.empty() || p.rfind(d + "/", 0) == 0) {
          std::ifstream in(fs::path(root) / d / ".gitignore");
          rules += "[" + d + "] " + std::string(std::istreambuf_iterator<char>(in), {});
        }
      }
      EXPECT_EQ(gitIgnored.count(p) > 0, ig.Skip(p, isDir)) << p << (isDir ? " (dir)" : "") << "\n" << rules;
    }
  }
}

}  // namespace
}  // namespace tw::workspace
