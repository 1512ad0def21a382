// Runner: the value every command is built from and runs on.
//
// A plain value handed on by copy: streams, working and home directory
// overrides, the insecure flag and a child runner's environment map. Its map
// and pointer members are only read through a copy.
#ifndef TW_CLI_RUNNER_H_
#define TW_CLI_RUNNER_H_

#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "base/result.h"
#include "rpc/conn.h"

namespace tw::cli {

struct Options;

struct Runner {
  // Unset (null) means the process's own stream.
  std::ostream* Stdout = nullptr;
  std::ostream* Stderr = nullptr;
  std::istream* Stdin = nullptr;
  // Working-directory override (-C, a conversation folder); empty: the
  // process's working directory.
  std::string Dir;
  // Home-directory override (child runners); empty: the user's home.
  std::string Home;
  // Plaintext connections to non-loopback servers allowed.
  bool Insecure = false;
  // Environment override map of a child runner; absent in the entry's runner.
  std::optional<std::map<std::string, std::string>> Env;
  // Replaces the server dialer when set (tests, the agent daemon).
  rpc::DialFunc Dial;

  std::ostream& out() const;
  std::ostream& errOut() const;
  std::istream& in() const;
  // Whether each stream is the process's own and a terminal.
  bool stdoutIsConsole() const;
  bool stderrIsConsole() const;
  bool stdinIsConsole() const;

  // Dir, else the process's working directory ("" when unreadable).
  std::string cwd() const;
  // Home, else $HOME ("" when unknown).
  std::string homeDir() const;

  // The override map first; with a map, a secret-bearing host variable it
  // lacks reads as empty; otherwise the process environment.
  std::string Getenv(const std::string& name) const;

  // Getenv as a lookup function, for code that takes one.
  rpc::GetenvFunc envLookup() const;

  // The injected dialer, else a blocking dial (10 s) with the frame's TLS
  // policy; insecure when the runner or the context says so.
  Result<rpc::Conn> dialServer(const Context& ctx, const std::string& addr) const;
  // As dialServer without waiting for the connection.
  Result<rpc::Conn> dialServerLazy(const Context& ctx, const std::string& addr) const;

  bool colorEnabled(const Options& opts) const;
  bool stickyShellHeaderEnabled(const Options& opts) const;
  bool shellLineEditorEnabled(const Options& opts) const;

  // For `init`: joins a relative directory to cwd, cleans it, creates it
  // (0755) and requires it to be empty. The folders it created are added to
  // `created` (when given), outermost first.
  Result<std::string> prepareInitDir(const std::string& dir, std::vector<std::string>* created = nullptr) const;
};

// Whether a host variable is one of tw's own service secrets (TW_TOKEN only
// when the token is not allowed): IsTwSecretEnvName of base/repo_code.h.
bool IsSensitiveHostEnvKey(const std::string& key, bool allowToken);

struct DirectoryFlagResult {
  std::vector<std::string> args;
  std::string dir;  // the last chosen directory, or empty
};
// Takes every -C/--directory out of the arguments (before "--"), each value
// relative to the previous one.
Result<DirectoryFlagResult> extractDirectoryFlag(const std::vector<std::string>& args, const std::string& base,
                                                 const std::string& home);

// "./<path>" for exactly one included path, else "".
std::string workspaceFilesLocation(const std::vector<std::string>& includedPaths);
// Whether the list holds the trimmed value, compared case-insensitively.
bool containsFold(const std::vector<std::string>& list, const std::string& value);
std::string firstNonEmpty(std::initializer_list<std::string> values);

}  // namespace tw::cli

#endif  // TW_CLI_RUNNER_H_
