// The App over a Runner.
#include "cli/app.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include "base/terminal.h"
#include "buildinfo/build_info.h"
#include "cli/output.h"
#include "cli/runner.h"
#include "cli/session.h"
#include "cli/workspace_access.h"

namespace tw::cli {
namespace {

// Answers each call from its own copy of the Runner, mostly by passing it on. Being const
// throughout, one instance can be shared through AppPtr; the streams it hands out can still be
// written to.
class runnerApp : public App {
 public:
  explicit runnerApp(Runner r) : r_(std::move(r)) {}

  bool ColorEnabled(const Options& opts) const override { return r_.colorEnabled(opts); }
  std::string Cwd() const override { return r_.cwd(); }
  Result<rpc::Conn> DialServer(const Context& ctx, const std::string& addr) const override {
    return r_.dialServer(ctx, addr);
  }
  std::string Getenv(const std::string& name) const override { return r_.Getenv(name); }
  std::string HomeDir() const override { return r_.homeDir(); }
  Result<UserConfig> ReadPartialUserConfig() const override { return readPartialUserConfig(r_); }
  Result<UserConfig> ReadUserConfig() const override { return readUserConfig(r_); }
  Result<wsmeta::WorkspaceConfig> ReadWorkspaceConfig() const override { return readWorkspaceConfig(r_); }
  std::ostream& Stderr() const override { return r_.errOut(); }
  std::istream& Stdin() const override { return r_.in(); }
  std::ostream& Stdout() const override { return r_.out(); }
  bool StdinIsTerminal() const override { return r_.stdinIsConsole(); }
  bool StdoutIsTerminal() const override { return r_.stdoutIsConsole(); }
  std::string StdoutFilePath() const override {
    // A null stream and std::cout both stand for the process's own output. With any other stream,
    // descriptor 1 says nothing about where the output goes, so the answer is empty.
    if (r_.Stdout != nullptr && r_.Stdout != &std::cout) return {};
    struct stat st;
    if (::fstat(1, &st) != 0 || !S_ISREG(st.st_mode)) return {};
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/fd/1", buf, sizeof buf);
    // readlink adds no terminating NUL and cuts a long path silently. A count equal to the buffer
    // size may mean a cut path, so it is treated as a failure; otherwise the string is built from
    // the count.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
    return std::string(buf, static_cast<size_t>(n));
  }
  uint64_t StdoutFileLinks() const override {
    // The same two conditions as in StdoutFilePath, so the two methods agree on what counts as a
    // regular file on standard output.
    if (r_.Stdout != nullptr && r_.Stdout != &std::cout) return 0;
    struct stat st;
    if (::fstat(1, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<uint64_t>(st.st_nlink);
  }
  Result<std::string> ReadHiddenLine(const std::function<void()>& prompt) const override {
    // Works on descriptor 0 and not on r_.in(), so a replaced input stream is not consulted.
    return ReadPassword(0, prompt);
  }
  Result<std::string> UserConfigPath() const override { return userConfigPath(r_); }
  std::string Version() const override { return cliVersionInfo().version; }
  Err WithSession(const Context& ctx, const std::function<Err(Session&)>& fn) const override {
    return withSession(r_, ctx, fn);
  }
  Err WriteJSONOutput(const Options& opts, const Json& value) const override {
    // The cli:: is required: inside the class the plain name finds the member of the same name,
    // which hides the free function with three parameters.
    return cli::WriteJSONOutput(r_.out(), opts, value);
  }
  Err WriteUserConfig(const UserConfig& cfg) const override { return writeUserConfig(r_, cfg); }

 private:
  Runner r_;
};

}  // namespace

AppPtr NewRunnerApp(const Runner& r) { return std::make_shared<runnerApp>(r); }

std::string colorize(bool enabled, const std::string& code, const std::string& text) {
  // Without colour not even the reset sequence is added, so plain output holds no escape bytes
  // from here.
  if (!enabled) return text;
  return code + text + "\x1b[0m";
}

}  // namespace tw::cli
