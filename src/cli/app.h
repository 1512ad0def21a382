// App: how the separate command packages (account, config, secret, feedback)
// reach the process without depending on Runner itself.
#ifndef TW_CLI_APP_H_
#define TW_CLI_APP_H_

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "cli/user_config.h"
#include "rpc/conn.h"
#include "wsmeta/workspace_meta.h"

namespace tw::cli {

class Session;
struct Options;
struct Runner;

class App {
 public:
  virtual ~App() = default;
  virtual bool ColorEnabled(const Options& opts) const = 0;
  virtual std::string Cwd() const = 0;
  virtual Result<rpc::Conn> DialServer(const Context& ctx, const std::string& addr) const = 0;
  virtual std::string Getenv(const std::string& name) const = 0;
  virtual std::string HomeDir() const = 0;
  virtual Result<UserConfig> ReadPartialUserConfig() const = 0;
  virtual Result<UserConfig> ReadUserConfig() const = 0;
  virtual Result<wsmeta::WorkspaceConfig> ReadWorkspaceConfig() const = 0;
  virtual std::ostream& Stderr() const = 0;
  virtual std::istream& Stdin() const = 0;
  virtual std::ostream& Stdout() const = 0;
  // Whether standard input and output are the process's own and terminals.
  virtual bool StdinIsTerminal() const = 0;
  virtual bool StdoutIsTerminal() const = 0;
  // The regular file the process's own standard output is redirected to
  // (its path as the system names it); empty for anything else.
  virtual std::string StdoutFilePath() const = 0;
  // How many names the regular file on standard output has (0 when it is
  // not a regular file): a file with others may be reached from anywhere.
  virtual uint64_t StdoutFileLinks() const = 0;
  // One line typed on the terminal of standard input, without echo and
  // without its line end. `prompt` runs once echo is off, so it is the one
  // place to print the prompt: a key typed right after it is never echoed.
  virtual Result<std::string> ReadHiddenLine(const std::function<void()>& prompt) const = 0;
  virtual Result<std::string> UserConfigPath() const = 0;
  virtual std::string Version() const = 0;
  // Opens a session, runs `fn` with it and closes it; the session's own
  // failures come back without calling `fn`.
  virtual Err WithSession(const Context& ctx, const std::function<Err(Session&)>& fn) const = 0;
  virtual Err WriteJSONOutput(const Options& opts, const Json& value) const = 0;
  virtual Err WriteUserConfig(const UserConfig& cfg) const = 0;
};

using AppPtr = std::shared_ptr<const App>;

// The App over a copy of the runner; later changes to the caller's runner
// are not seen.
AppPtr NewRunnerApp(const Runner& r);

// The colour code, the text and the reset sequence when enabled; else the
// text alone.
std::string colorize(bool enabled, const std::string& code, const std::string& text);

}  // namespace tw::cli

#endif  // TW_CLI_APP_H_
