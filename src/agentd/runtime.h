// The agent runtime that drives conversations (`codex app-server`, a child
// speaking JSON-RPC on its standard streams): the Runtime and Session
// interfaces, the events of a turn, and the environment rules for children
// of the daemon. No generated headers here.
#ifndef TW_AGENTD_RUNTIME_H_
#define TW_AGENTD_RUNTIME_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agentd/clock.h"
#include "base/context.h"
#include "base/err.h"
#include "base/result.h"

namespace tw::agentd {

// One event of a turn. Role is "agent", "tool" or "system"; Type one of
// "message", "message_delta", "reasoning", "reasoning_delta", "tool_call",
// "delta", "error". The runtime side never sets Final (the turn code does).
struct RuntimeEvent {
  std::string Role;
  std::string Type;
  std::string Text;
  std::string Data;    // raw JSON of the runtime item or error; may be empty
  std::string ItemID;  // the runtime's item id; may be empty
  bool Ephemeral = false;  // a streaming update that is not kept
  bool Final = false;
};

// Receives a turn's events, on the session's reader task, in the order the
// runtime sent them. A slow emit holds up the reading of later lines.
// Takes the event over: a streamed text can be many megabytes.
using RuntimeEmitFunc = std::function<void(RuntimeEvent&&)>;
// Renders the conversation so far for a new thread; called only when a new
// thread has to be started.
using TranscriptFunc = std::function<Result<std::string>(const Context&)>;

// One conversation's session on the runtime (one child process and one
// runtime thread).
class Session {
 public:
  virtual ~Session() = default;
  // False once the child's output has ended (it exited, closed its output or
  // sent an over-long line); non-blocking.
  virtual bool Alive() = 0;
  // Ends the child and what it started, and waits for its exit. Idempotent,
  // from any task.
  virtual void Close() = 0;
  // Runs one turn with the user's text; one caller at a time. Returns when
  // the runtime completes the turn (no error), reports an error, exits, or
  // when `ctx` ends (its error, recognisable as such). A cancellation that
  // finds the text still being written (the runtime stopped reading) ends
  // the runtime.
  virtual Err RunTurn(const Context& ctx, const std::string& text, const RuntimeEmitFunc& emit) = 0;
  // The runtime thread settled when the session opened.
  virtual std::string ThreadID() = 0;
};

// The variable of a conversation's map that names where the runtime's key
// is kept (a file in the daemon's secrets folder, which no isolated run
// sees): it never reaches the runtime's environment; the runtime's start
// shows that file, read-only, at the path TW_TOKEN_FILE names, to that
// runtime alone.
inline constexpr const char* kRuntimeKeySourceVar = "TW_RUNTIME_KEY_SOURCE";

// The agent runtime.
class Runtime {
 public:
  virtual ~Runtime() = default;
  // Starts a session working in `workDir`, resuming `threadID` when given
  // (else, or when the runtime no longer knows it, a new thread with the
  // instructions and the transcript). The child lives until Close or until
  // `ctx` ends. Per-conversation variables come from WithRuntimeEnv(ctx).
  virtual Result<std::shared_ptr<Session>> OpenSession(const Context& ctx, const std::string& workDir,
                                                       const std::string& threadID, const std::string& instructions,
                                                       const TranscriptFunc& transcript) = 0;
};

// The codex app server.
class CodexRuntime : public Runtime {
 public:
  std::string Binary;   // empty: codex on the search path
  std::string Version;  // this program's version, reported to the runtime
  // Injection points (tests); unset: the process's environment and the
  // steady clock (which paces coalesced deltas).
  std::function<std::string(const std::string&)> Getenv;
  std::function<std::vector<std::string>()> HostEnv;
  std::shared_ptr<DaemonClock> Clock;

  Result<std::shared_ptr<Session>> OpenSession(const Context& ctx, const std::string& workDir,
                                               const std::string& threadID, const std::string& instructions,
                                               const TranscriptFunc& transcript) override;
};

// "codex" in any case (or blank) gives the codex runtime; anything else
// invalid_agent_runtime.
Result<std::shared_ptr<Runtime>> RuntimeForName(const std::string& name, const std::string& version);

// The sandbox mode handed to the runtime: TARNWICK_CODEX_SANDBOX when it is
// "read-only", "workspace-write" or "danger-full-access" (trimmed, any
// case), else "danger-full-access" when TW_CODEX_DANGER_FULL_ACCESS is on,
// else "workspace-write". `getenv` unset: the process's environment.
std::string CodexSandboxMode(const std::function<std::string(const std::string&)>& getenv = {});

// The host environment less tw's own service secrets (IsTwSecretEnvName;
// TW_TOKEN passes when TW_AGENT_ALLOW_TW_TOKEN is 1 or true); entries
// without "=" dropped. The runtime keeps the rest (its model key among
// them): it is no repository code, which gets RepoCodeEnv instead.
std::vector<std::string> SanitizedRuntimeEnv(const std::vector<std::string>& env,
                                             const std::function<std::string(const std::string&)>& getenv = {});
// The list with the map laid over it: entries (with "=") whose key the map
// lacks, in order, then the map's entries in key order. An empty map leaves
// the list as it is.
std::vector<std::string> MergeEnv(const std::vector<std::string>& env, const std::map<std::string, std::string>& vars);
// The context carrying a copy of the map (unchanged when it is empty).
Context WithRuntimeEnv(const Context& ctx, const std::map<std::string, std::string>& vars);
// A copy of the map the context carries; nullopt when none or empty.
std::optional<std::map<std::string, std::string>> RuntimeEnvFrom(const Context& ctx);

}  // namespace tw::agentd

#endif  // TW_AGENTD_RUNTIME_H_
