// tw skill through the real binary, under a temporary home and working
// folder.
#include <unistd.h>

#include "base/strings.h"
#include "diagnostics/skill.h"
#include "e2e/diagnostics/diagnostics_e2e.h"

namespace tw::e2e {
namespace {

// Runs the installed binary's skill commands and compares what they print and write with the
// document that the test itself gets from diagnostics::skillDocument(). Install tests check three
// things together: the reported paths, the bytes on disk and the permission bits. Expected paths
// are turned into expected output by Lines, so the order of reporting is checked along with the
// paths. The print test covers the document's own content, and the last test covers runs that must
// fail without touching what is already on disk.
class SkillE2E : public DiagnosticsE2E {
 protected:
  std::string Doc() const { return diagnostics::skillDocument(); }
  // Builds the whole expected standard output, one line per file in the order given, so a
  // comparison fails on a missing, extra or reordered path.
  static std::string Lines(const std::vector<fs::path>& files) {
    std::string out;
    for (const auto& f : files) out += "installed tarnwick skill to " + f.string() + "\n";
    return out;
  }
};

// Gives every case its own home and working folder, so an agent folder made for one case cannot be
// detected in the next.
TEST_F(SkillE2E, TargetsResolveToTheirFolders) {
  struct Case {
    std::string name;
    std::vector<std::string> homeFolders;  // agent folders made under the home
    std::vector<std::string> workFolders;  // and under the working folder
    std::vector<std::string> args;
    std::vector<std::string> want;  // relative to home ("~/") or the working folder ("./")
  };
  // The second case creates .codex before .claude and still wants .claude first: the order belongs
  // to the command, not to the folders. Its " auto " also shows that blanks around the value are
  // ignored. The last case has agent folders in both places, yet --project falls back to .agents
  // in the working folder.
  const std::vector<Case> cases = {
      {"no agent folders", {}, {}, {}, {"~/.agents/skills/tarnwick/SKILL.md"}},
      {"detected in order",
       {".codex", ".claude"},
       {},
       {"--target", " auto "},
       {"~/.claude/skills/tarnwick/SKILL.md", "~/.codex/skills/tarnwick/SKILL.md"}},
      {"every harness", {".agents", ".claude", ".gemini", ".cursor", ".codex"}, {}, {},
       {"~/.agents/skills/tarnwick/SKILL.md", "~/.claude/skills/tarnwick/SKILL.md",
        "~/.gemini/skills/tarnwick/SKILL.md", "~/.cursor/skills/tarnwick/SKILL.md",
        "~/.codex/skills/tarnwick/SKILL.md"}},
      {"a name in any case", {".codex"}, {}, {"--target", "CLAUDE"}, {"~/.claude/skills/tarnwick/SKILL.md"}},
      {"a name with --project", {}, {}, {"--target", "gemini", "--project"}, {"./.gemini/skills/tarnwick/SKILL.md"}},
      {"a relative folder", {".claude"}, {}, {"--target", "./Skills"}, {"./Skills/tarnwick/SKILL.md"}},
      {"auto with --project detects nothing", {".claude"}, {".claude", ".codex"}, {"--project"},
       {"./.agents/skills/tarnwick/SKILL.md"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index, from its address in the vector: home-0, home-1 and so on. This needs c to
    // be a reference; for a copy the subtraction would be meaningless.
    fs::path h = MakeDir("home-" + std::to_string(&c - cases.data()));
    fs::path w = MakeDir("work-" + std::to_string(&c - cases.data()));
    fs::create_directories(h);
    fs::create_directories(w);
    for (const auto& f : c.homeFolders) fs::create_directories(h / f);
    for (const auto& f : c.workFolders) fs::create_directories(w / f);
    // -C makes w the working folder, so a relative target such as ./Skills ends up at
    // w/Skills/tarnwick/SKILL.md.
    std::vector<std::string> args = {"-C", w.string(), "skill", "install"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Tw(args, {.env = {{"HOME", h.string()}}});
    ASSERT_EQ(0, r.exitCode) << r.Describe();
    std::vector<fs::path> want;
    // Both prefixes are two characters long, so substr(2) leaves a path relative to the chosen
    // root: "~/.codex/skills" becomes h/.codex/skills. A path without "~/" is taken as one under
    // w, so it must begin with "./".
    for (const auto& p : c.want) want.push_back((HasPrefix(p, "~/") ? h : w) / p.substr(2));
    EXPECT_EQ(Lines(want), r.out);
    EXPECT_EQ("", r.err);
    for (const auto& f : want) {
      EXPECT_EQ(Doc(), ReadFile(f)) << f;
      EXPECT_EQ(0644, Mode(f)) << f;
      EXPECT_EQ(0755, Mode(f.parent_path())) << f;
    }
    // No other skill file was written.
    size_t files = 0;
    // Each wanted file was read above, so an equal count leaves no room for another SKILL.md
    // anywhere under either root. The comparison adds 1 for a match and 0 otherwise.
    for (const auto& root : {h, w}) {
      for (const auto& e : fs::recursive_directory_iterator(root)) files += e.path().filename() == "SKILL.md";
    }
    EXPECT_EQ(want.size(), files);
  }
}

// Installs twice into the same folder and spoils the file in between, to show that a repeat run
// restores the content.
TEST_F(SkillE2E, AnAbsoluteTargetAndASecondRunReplaceTheFile) {
  fs::path dir = MakeDir("custom");
  fs::path file = dir / "tarnwick" / "SKILL.md";
  RunResult first = Tw({"skill", "install", "--target", dir.string()});
  ASSERT_EQ(0, first.exitCode) << first.Describe();
  WriteFile(file, "stale");
  // 0600 differs from the 0644 a new file gets, so the check below can tell a kept mode from a
  // fresh one.
  fs::permissions(file, fs::perms(0600));
  RunResult second = Tw({"skill", "install", "--target", dir.string()});
  ASSERT_EQ(0, second.exitCode) << second.Describe();
  // Replacing a file is reported in the same words as creating it.
  EXPECT_EQ(first.out, second.out);
  EXPECT_EQ(Lines({file}), second.out);
  EXPECT_EQ(Doc(), ReadFile(file));
  EXPECT_EQ(0600, Mode(file));  // an existing file keeps its permissions
  // Only the document is left in the folder: no temporary file.
  EXPECT_EQ(1, std::distance(fs::directory_iterator(dir / "tarnwick"), fs::directory_iterator()));
}

TEST_F(SkillE2E, JSONAndQuiet) {
  // With this one folder present, detection picks .cursor alone, and the expected list holds a
  // single path.
  fs::create_directories(home() / ".cursor");
  RunResult j = Tw({"skill", "install", "--json"});
  ASSERT_EQ(0, j.exitCode) << j.Describe();
  // The inner braces around one string make a one-element array, so installed is a list even for a
  // single file.
  Json want = {{"skill", "tarnwick"},
               {"installed", {(home() / ".cursor/skills/tarnwick/SKILL.md").string()}}};
  EXPECT_EQ(want, ParseOut(j.out));
  EXPECT_EQ("", j.err);
  // A filter's array comes out compact on one line, unlike the indented form of --json.
  EXPECT_EQ("[\"" + (home() / ".cursor/skills/tarnwick/SKILL.md").string() + "\"]\n",
            Tw({"skill", "install", "--jq", ".installed"}).out);

  RunResult q = Tw({"skill", "install", "--quiet"});
  EXPECT_EQ(0, q.exitCode) << q.Describe();
  EXPECT_EQ("", q.out);
  EXPECT_EQ("", q.err);
}

TEST_F(SkillE2E, PrintWritesTheDocumentAndItsJSONForm) {
  RunResult text = Tw({"skill", "print"});
  ASSERT_EQ(0, text.exitCode) << text.Describe();
  EXPECT_EQ(Doc(), text.out);
  EXPECT_TRUE(HasPrefix(text.out, "---\nname: tarnwick\ndescription: ")) << text.out;
  EXPECT_EQ('\n', text.out.back());
  RunResult j = Tw({"skill", "print", "--json"});
  ASSERT_EQ(0, j.exitCode) << j.Describe();
  // The first quote in the output opens the first key, so equal offsets mean that key is content.
  // The lookups by name below would pass in any order.
  EXPECT_EQ(j.out.find("\"content\""), j.out.find('"'));  // content comes first
  Json doc = ParseOut(j.out);
  EXPECT_EQ(text.out, doc["content"]);
  EXPECT_EQ("tarnwick", doc["name"]);
  // With content and name matched above, a size of two rules out further members.
  EXPECT_EQ(2u, doc.size());
  // What the document must tell an agent.
  for (const char* must : {"~/.local/bin", "TW_JOIN_TOKEN", "tw onboard --join -", "tw onboard --email", "tw auth register-agent",
                           "--request-slice", "claim_instructions", "human_handoff_message", "twk_", "twj_",
                           "tw doctor", "tw init", "AGENTS.md", "--if-changed", "remediation_command", "tw schema",
                           "--root", "--sibling", "restack --continue", "browse --print", "tw cs link",
                           "auth web-login", "/mcp", "submit_changeset", "slice share", "feedback --category"}) {
    // Plain substring search: it shows that the words occur, not where or in what context.
    EXPECT_NE(std::string::npos, text.out.find(must)) << must;
  }
}

TEST_F(SkillE2E, RefusalsAndFailures) {
  // Without a subcommand the help goes to standard output and the error to standard error, so both
  // streams are checked.
  RunResult bare = Tw({"skill"});
  EXPECT_EQ(1, bare.exitCode);
  EXPECT_NE(std::string::npos, bare.out.find("Available Commands:")) << bare.Describe();
  EXPECT_EQ("missing skill subcommand\nhint: Run tw skill --help to list available subcommands.\n", bare.err);

  RunResult args = Tw({"skill", "print", "extra", "words"});
  EXPECT_EQ(1, args.exitCode);
  EXPECT_EQ("unexpected arguments: extra words\nhint: Usage: tw skill print\n", args.err);
  Json doc = ErrorDoc(Tw({"skill", "install", "x", "--json"}));
  EXPECT_EQ("unexpected_args", doc["code"]);
  EXPECT_EQ("Usage: tw skill install [--target auto|agents|claude|gemini|cursor|codex|DIR] [--project]", doc["hint"]);

  // A folder that cannot be made: a file stands in the way.
  WriteFile(home() / "blocked", "x");
  // The target is a regular file, so no tarnwick folder can be made beneath it. Only the path is
  // looked for in the message, which leaves the rest of the wording free.
  RunResult blocked = Tw({"skill", "install", "--target", (home() / "blocked").string()});
  EXPECT_EQ(1, blocked.exitCode);
  EXPECT_EQ("", blocked.out);
  EXPECT_NE(std::string::npos, blocked.err.find((home() / "blocked").string())) << blocked.err;
  EXPECT_EQ("x", ReadFile(home() / "blocked"));

  // A link at the skill's own folder is not written through.
  fs::path outside = MakeDir("outside");
  fs::create_directories(outside);
  fs::create_directories(home() / ".claude" / "skills");
  // Only the last folder is a link; .claude/skills itself is real. The refusal therefore concerns
  // the folder that the skill would own.
  fs::create_directory_symlink(outside, home() / ".claude" / "skills" / "tarnwick");
  RunResult link = Tw({"skill", "install", "--target", "claude"});
  EXPECT_EQ(1, link.exitCode);
  EXPECT_EQ((home() / ".claude/skills/tarnwick").string() +
                " is a symbolic link; tw does not write the skill through it\nhint: Remove the link (or point "
                "--target at the folder it leads to), then run tw skill install again.\n",
            link.err);
  // A write through the link would have landed here, so an empty folder shows that the command
  // stopped first.
  EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
}  // namespace tw::e2e
