// Runner accessors, the environment lookup and the -C extraction.
#include "cli/runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "base/coded_error.h"
#include "base/filepath.h"
#include "base/repo_code.h"
#include "base/strings.h"
#include "cli/colour.h"
#include "cli/output.h"
#include "wsmeta/metadata_commit.h"
#include "wsmeta/workspace_meta.h"

namespace tw::cli {
namespace {

bool isTerminalFd(int fd) { return ::isatty(fd) == 1; }

// An unset variable and an empty one both come back as an empty string.
std::string processEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

Err needsDirectory(const std::string& flag) {
  return UserError("invalid_args", flag + " needs a directory", "Use tw -C <dir> <command>.");
}

bool isDirectory(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a directory counts as one.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::ostream& Runner::out() const { return Stdout ? *Stdout : std::cout; }
std::ostream& Runner::errOut() const { return Stderr ? *Stderr : std::cerr; }
std::istream& Runner::in() const { return Stdin ? *Stdin : std::cin; }

// A stream set to something else is no console even if descriptor 1 is a terminal, because the
// output does not go there. The two accessors below follow the same rule.
bool Runner::stdoutIsConsole() const { return (Stdout == nullptr || Stdout == &std::cout) && isTerminalFd(1); }
bool Runner::stderrIsConsole() const { return (Stderr == nullptr || Stderr == &std::cerr) && isTerminalFd(2); }
bool Runner::stdinIsConsole() const { return (Stdin == nullptr || Stdin == &std::cin) && isTerminalFd(0); }

// Returns an empty string when the current directory cannot be read, for example because it was
// removed.
std::string Runner::cwd() const {
  if (!Dir.empty()) return Dir;
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

std::string Runner::homeDir() const {
  if (!Home.empty()) return Home;
  return processEnv("HOME");
}

bool IsSensitiveHostEnvKey(const std::string& key, bool allowToken) { return IsTwSecretEnvName(key, allowToken); }

// A name found in Env wins even with an empty value. A sensitive name missing from Env reads as
// empty instead of falling back to the process, so the host's secrets do not slip into a run that
// has its own environment. Other names do fall back.
std::string Runner::Getenv(const std::string& name) const {
  if (Env) {
    auto it = Env->find(name);
    if (it != Env->end()) return it->second;
    if (IsSensitiveHostEnvKey(name, false)) return "";
  }
  return processEnv(name);
}

rpc::GetenvFunc Runner::envLookup() const {
  // The lookup captures a copy, so it stays valid after this Runner is gone.
  Runner copy = *this;
  return [copy](const std::string& name) { return copy.Getenv(name); };
}

Result<rpc::Conn> Runner::dialServer(const Context& ctx, const std::string& addr) const {
  // A Dial function replaces the whole connection step, so neither Insecure nor the environment
  // lookup is applied here.
  if (Dial) return Dial(ctx, addr);
  rpc::DialOptions opts;
  opts.getenv = envLookup();
  Context c = Insecure ? ctx.WithInsecure(true) : ctx;
  return rpc::dial(c, addr, opts);
}

Result<rpc::Conn> Runner::dialServerLazy(const Context& ctx, const std::string& addr) const {
  if (Dial) return Dial(ctx, addr);
  rpc::DialOptions opts;
  opts.getenv = envLookup();
  return rpc::dialLazy(addr, Insecure || ctx.Insecure(), opts);
}

// Makes dir ready for a checkout and returns its cleaned absolute path. The directory must be
// empty, apart from what an interrupted init left. The directories this call had to make are
// appended to created.
Result<std::string> Runner::prepareInitDir(const std::string& dir, std::vector<std::string>* created) const {
  std::string path = IsAbsPath(dir) ? dir : JoinPath(cwd(), dir);
  path = CleanPath(path);
  std::error_code ec;
  std::vector<std::string> missing;
  // Collects the missing directories from the bottom up, inserting at the front so that parents
  // come first: if only /a exists, /a/b/c gives /a/b, then /a/b/c. symlink_status does not follow
  // links, so a dangling link counts as present.
  for (std::filesystem::path p = path; !p.empty() && !std::filesystem::exists(std::filesystem::symlink_status(p, ec));
       p = p.parent_path()) {
    missing.insert(missing.begin(), p.string());
    // The root is its own parent, so the walk must stop there.
    if (p == p.parent_path()) break;
  }
  std::filesystem::create_directories(path, ec);
  if (created != nullptr && !ec) created->insert(created->end(), missing.begin(), missing.end());
  if (ec || !isDirectory(path)) {
    std::string reason = ec ? ec.message() : "not a directory";
    return Err(Error("invalid_args", "cannot create " + path + ": " + reason));
  }
  ::chmod(path.c_str(), 0755);
  std::filesystem::directory_iterator it(path, ec);
  if (ec) return Errorf("open {}: {}", path, ec.message());
  if (it != std::filesystem::directory_iterator()) {
    // What a killed tw init left (its record, no slice.json) is cleared by
    // the init that starts over there, named from where the first one was.
    struct stat st;
    auto rec = wsmeta::readOperationRecord(path);
    // Needs both signs: a readable record of an "init" operation and no slice.json. With
    // slice.json in place the directory is refused as not empty.
    bool unfinishedInit = rec && *rec && (*rec)->Operation == "init" &&
                          ::stat(wsmeta::twFileOf(path, "slice.json").c_str(), &st) != 0;
    if (!unfinishedInit) {
      return Err(Error("invalid_args", path + " is not empty", "tw init checks a slice out into an empty directory."));
    }
  }
  return path;
}

// Takes the directory flags out of args and passes the other words on in order. Each relative path
// is resolved against the one before it: from /w, "-C a -C b" gives /w/a/b, and each step must
// exist.
Result<DirectoryFlagResult> extractDirectoryFlag(const std::vector<std::string>& args, const std::string& base,
                                                 const std::string& home) {
  DirectoryFlagResult res;
  std::string current = base;
  // The attached form -C<dir> counts only before the command word: after it,
  // a word such as "-Cleanup" is far more likely the value of a command's
  // own flag (tw create -m "-Cleanup …") than a directory.
  bool afterCommandWord = false;
  bool skipValue = false;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (skipValue) {
      skipValue = false;
      res.args.push_back(a);
      continue;
    }
    // The word after one of these flags is passed on unread, so it is neither taken for a
    // directory flag nor for the command word.
    if (!afterCommandWord && (a == "--format" || a == "--jq" || a == "--template")) {
      skipValue = true;
      res.args.push_back(a);
      continue;
    }
    if (a == "--") {
      // Everything from "--" on is copied as it stands, the marker included.
      res.args.insert(res.args.end(), args.begin() + static_cast<long>(i), args.end());
      break;
    }
    std::string value;
    bool matched = false;
    if (a == "-C" || a == "--directory") {
      if (i + 1 >= args.size()) return needsDirectory(a);
      value = args[++i];
      matched = true;
    } else if (HasPrefix(a, "--directory=")) {
      value = a.substr(12);
      matched = true;
    } else if (HasPrefix(a, "-C=")) {
      value = a.substr(3);
      matched = true;
    } else if (HasPrefix(a, "-C") && a.size() > 2 && !afterCommandWord) {
      value = a.substr(2);
      matched = true;
    }
    if (!matched) {
      // The first word that is empty or has no leading dash is the command word; flags before it,
      // and the value of -C, do not count.
      if (a.empty() || a[0] != '-') afterCommandWord = true;
      res.args.push_back(a);
      continue;
    }
    if (value.empty()) return needsDirectory("-C");
    std::string path = value;
    // The shell leaves the tilde alone in forms such as -C=~/src, so it is expanded here. With
    // home /h that gives /h/src; "~name" is treated as an ordinary relative path.
    if ((value == "~" || HasPrefix(value, "~/")) && !home.empty()) {
      path = value == "~" ? home : JoinPath(home, value.substr(2));
    }
    if (!IsAbsPath(path)) path = JoinPath(current, path);
    if (!isDirectory(path)) {
      return Err(Error("invalid_args", "-C " + path + ": no such directory", "Pass an existing directory."));
    }
    current = CleanPath(path);
    res.dir = current;
  }
  return res;
}

// Gives a location only for a single included path: "/docs/api/" becomes "./docs/api". No path,
// several paths or one made only of slashes give an empty string.
std::string workspaceFilesLocation(const std::vector<std::string>& includedPaths) {
  if (includedPaths.size() != 1) return "";
  std::string p = includedPaths[0];
  size_t b = p.find_first_not_of('/');
  if (b == std::string::npos) return "";
  size_t e = p.find_last_not_of('/');
  return "./" + p.substr(b, e - b + 1);
}

bool containsFold(const std::vector<std::string>& list, const std::string& value) {
  // Only the searched value is trimmed, not the list items; a blank value matches nothing, not
  // even an empty item.
  std::string v = TrimSpace(value);
  if (v.empty()) return false;
  for (const auto& item : list) {
    if (EqualFold(item, v)) return true;
  }
  return false;
}

std::string firstNonEmpty(std::initializer_list<std::string> values) {
  for (const auto& v : values) {
    if (!v.empty()) return v;
  }
  return "";
}

}  // namespace tw::cli

namespace tw::cli {

bool Runner::colorEnabled(const Options& opts) const {
  // Reads the process environment directly, so values in Env do not affect colour.
  return ColorAllowed(opts.NoColor, processEnv("NO_COLOR"), processEnv("TERM"), stdoutIsConsole());
}

bool Runner::stickyShellHeaderEnabled(const Options& opts) const {
  if (opts.NoColor || opts.Quiet || !processEnv("NO_COLOR").empty() || processEnv("TERM") == "dumb") return false;
  return stdoutIsConsole() && stdinIsConsole();
}

// Unlike the sticky header, the editor ignores the colour settings but is off for non-interactive
// runs. It needs a terminal on both input and output.
bool Runner::shellLineEditorEnabled(const Options& opts) const {
  if (opts.Quiet || opts.NonInteractive || processEnv("TERM") == "dumb") return false;
  bool processStreams = (Stdin == nullptr || Stdin == &std::cin) && (Stdout == nullptr || Stdout == &std::cout);
  return processStreams && isTerminalFd(0) && isTerminalFd(1);
}

}  // namespace tw::cli
