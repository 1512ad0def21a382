// tw skill print / install.
#include "diagnostics/skill.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/coded_error.h"
#include "base/files.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "cli/schema_meta.h"
#include "cli/validators.h"

namespace tw::diagnostics {
namespace {

// The harness names and their folders under a base, in detection order.
struct harness {
  // Compared with the lower-cased --target, so it must be lower case here or it could never match.
  const char* name;
  const char* folder;
};
// The first entry is also where an automatic install goes when no folder is found or --project is
// set, so moving it changes that default. The help texts in skillCommand list these names and
// folders separately and need the same edits.
constexpr harness kHarnesses[] = {
    {"agents", ".agents"}, {"claude", ".claude"}, {"gemini", ".gemini"}, {"cursor", ".cursor"}, {"codex", ".codex"},
};

// The user's home: the runner's, else the account's entry in the password
// database.
Result<std::string> homeFolder(const cli::Runner& r) {
  std::string home = r.homeDir();
  if (!home.empty()) return home;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  // getpwuid_r returns 0 with found left null when the user has no entry, so both are tested.
  // pw_dir points into buf, which is why the path is copied into a string before returning.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_dir != nullptr &&
      found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir);
  }
  return MakeError("$HOME is not defined");
}

// The runner's folder comes first, so a caller can redirect relative targets and --project without
// changing the process's own directory.
Result<std::string> workingFolder(const cli::Runner& r) {
  std::string dir = r.cwd();
  if (!dir.empty()) return dir;
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return SysError("getwd", ".");
  return std::string(buf);
}

// stat follows links, so a home entry such as .claude that is a link to a folder counts as
// present. writeSkillFile uses lstat instead, because there the link itself matters.
bool isFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes tarnwick/SKILL.md under one skill folder and returns its path.
Result<std::string> writeSkillFile(const std::string& skillDir) {
  // Creates the missing parents as well; the tarnwick folder below it is made separately, after
  // its own check for a link.
  if (Err e = MakeDirAll(skillDir, 0755)) return e;
  const std::string folder = JoinPath(skillDir, std::string(kSkillName));
  struct stat st;
  if (::lstat(folder.c_str(), &st) == 0) {
    // A link here could lead the write anywhere; the skill folder is ours
    // to fill, not a pointer to follow.
    if (S_ISLNK(st.st_mode)) {
      return Err(Error("skill_folder_is_link", folder + " is a symbolic link; tw does not write the skill through it",
                       "Remove the link (or point --target at the folder it leads to), then run tw skill install "
                       "again."));
    }
    // Something other than a folder already has this name; it is reported as ENOTDIR and left
    // untouched.
    if (!S_ISDIR(st.st_mode)) return SysError("mkdir", folder, ENOTDIR);
  } else if (errno != ENOENT) {
    // Only ENOENT, meaning that nothing is there, leads on to mkdir. Another lstat error, such as
    // a denied search permission, ends the install.
    return SysError("lstat", folder);
  } else if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    return SysError("mkdir", folder);
  }
  const std::string file = JoinPath(folder, "SKILL.md");
  // An existing file keeps its permissions; a link there is replaced, not
  // followed.
  mode_t mode = 0644;
  // The mask drops the file type bits and keeps the permissions: a regular file with mode 0100600
  // gives 0600. A link or a missing file leaves the default 0644.
  if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  if (Err e = WriteAtomicFile(file, skillDocument(), mode)) return e;
  return file;
}

}  // namespace

Json skillInstallResult::ToJSON() const {
  JSONObject o;
  o.Add("skill", Skill);
  o.Add("installed", Installed);
  return std::move(o).Build();
}

// Turns one target word into a list of skill folders without creating anything. Only auto can give
// more than one.
Result<std::vector<std::string>> resolveSkillTargetDirs(const cli::Runner& r, const std::string& target,
                                                         bool project) {
  // Lower-casing serves only the name match, so "Claude" picks the harness, while a folder path
  // keeps the case it was typed in. "./claude" equals no name and is taken as a path.
  std::string lower = ToLowerASCII(target);
  bool known = lower.empty() || lower == "auto";
  for (const auto& h : kHarnesses) known = known || lower == h.name;
  if (!known) {
    // A folder path, as typed.
    if (IsAbsPath(target)) return std::vector<std::string>{target};
    auto wd = workingFolder(r);
    if (!wd) return wd.error();
    return std::vector<std::string>{JoinPath(*wd, target)};
  }
  // The base is looked up only for auto and harness names; a folder path returned above never
  // needs a home.
  auto base = project ? workingFolder(r) : homeFolder(r);
  if (!base) return base.error();
  // For base /home/u and the claude entry this gives /home/u/.claude/skills.
  auto skillDir = [&](const harness& h) { return JoinPath(JoinPath(*base, h.folder), "skills"); };
  std::vector<std::string> dirs;
  if (lower.empty() || lower == "auto") {
    // Detection applies to the home only. With project, dirs stays empty here and the first
    // harness is used, whatever folders the project has.
    if (!project) {
      for (const auto& h : kHarnesses) {
        if (isFolder(JoinPath(*base, h.folder))) dirs.push_back(skillDir(h));
      }
    }
    // Keeps the result from being empty, so an automatic install has somewhere to write even on a
    // machine with no agent folder.
    if (dirs.empty()) dirs.push_back(skillDir(kHarnesses[0]));
    return dirs;
  }
  // The names are distinct and lower is known to be one of them, so exactly one folder is added.
  for (const auto& h : kHarnesses) {
    if (lower == h.name) dirs.push_back(skillDir(h));
  }
  return dirs;
}

Result<skillInstallResult> installSkill(const cli::Runner& r, const std::string& target, bool project) {
  // Trimming makes a target of blanks count as auto.
  auto dirs = resolveSkillTargetDirs(r, TrimSpace(target), project);
  if (!dirs) return dirs.error();
  skillInstallResult res;
  res.Skill = std::string(kSkillName);
  for (const auto& dir : *dirs) {
    auto file = writeSkillFile(dir);
    if (!file) return file.error();
    res.Installed.push_back(*file);
  }
  return res;
}

// Builds the group and moves both subcommands into it. The closures copy the runner but keep opts
// as a pointer, which must outlive the commands.
std::unique_ptr<cli::Command> skillCommand(const cli::Runner& r, cli::Options* opts) {
  auto group = std::make_unique<cli::Command>("skill", "Install or print the official Tarnwick Agent Skill (SKILL.md)");
  group->Annotations["schema-group"] = "true";
  group->Run = cli::RequireSubcommand("skill");

  auto print = std::make_unique<cli::Command>("print", "Print the canonical Tarnwick SKILL.md to stdout");
  print->Args = cli::NoArgs("tw skill print");
  print->Run = [r, opts](const Context&, cli::Command&, const std::vector<std::string>&) -> Err {
    if (opts->JSONOutput()) {
      JSONObject o;
      o.Add("content", skillDocument());
      o.Add("name", std::string(kSkillName));
      return cli::WriteJSONOutput(r.out(), *opts, std::move(o).Build());
    }
    // The text form writes the document with nothing added, so redirecting the output gives the
    // same content that install writes.
    r.out() << skillDocument();
    return {};
  };
  group->AddCommand(std::move(print));

  auto install = std::make_unique<cli::Command>(
      "install", "Install the Tarnwick Agent Skill into detected coding agent directories");
  install->Long =
      "Install the canonical Tarnwick SKILL.md so coding agents (Claude Code,\n"
      "Codex, Cursor, Gemini/Antigravity, or any Agent Skills harness) know tw\n"
      "workflows immediately.\n"
      "\n"
      "With --target auto (default), tw detects existing user-level skill roots\n"
      "(~/.agents, ~/.claude, ~/.gemini, ~/.cursor, ~/.codex) and installs into each;\n"
      "if none exist, it installs into ~/.agents/skills/tarnwick/SKILL.md. Pass\n"
      "--project to install into the current directory instead.";
  install->Args = cli::NoArgs("tw skill install [--target auto|agents|claude|gemini|cursor|codex|DIR] [--project]");
  // Shared between the flag bindings, which hold raw pointers, and the Run closure, which keeps
  // both values alive after this function returns.
  auto target = std::make_shared<std::string>();
  auto project = std::make_shared<bool>(false);
  install->Flags().String("target", "", "auto",
                          "harness target: auto, agents, claude, gemini, cursor, codex, or a directory path",
                          target.get());
  install->Flags().Bool("project", "", false, "install into the current project directory instead of user home",
                        project.get());
  install->Run = [r, opts, target, project](const Context&, cli::Command&, const std::vector<std::string>&) -> Err {
    auto res = installSkill(r, *target, *project);
    if (!res) return res.error();
    // Tested before Quiet, so a JSON request still gets its result in quiet mode.
    if (opts->JSONOutput()) return cli::WriteJSONOutput(r.out(), *opts, res->ToJSON());
    if (opts->Quiet) return {};
    for (const auto& path : res->Installed) r.out() << "installed tarnwick skill to " << TerminalSafeLine(path) << "\n";
    return {};
  };
  cli::WithSchemaOutput<skillInstallResult>(install.get());
  group->AddCommand(std::move(install));
  return group;
}

}  // namespace tw::diagnostics
