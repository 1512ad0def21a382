// The runner's workspace: root, binding, state, writer mark and lock wait.
#include "cli/workspace_access.h"

#include <chrono>

#include "base/coded_error.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/time_format.h"
#include "cli/command.h"

namespace tw::cli {

// Gives commands their workspace files by way of the runner's directory: the accessors first find
// the root with workspaceRoot, then hand it to the wsmeta functions that read or write there. A
// failed lookup is returned unchanged, except when the binding is first written. The writer mark
// and the lock wait at the end serve commands that change a workspace.
Result<std::string> workspaceRoot(const Runner& r) { return wsmeta::workspaceRootFrom(r.cwd()); }

Result<wsmeta::WorkspaceConfig> readWorkspaceConfig(const Runner& r) {
  auto root = workspaceRoot(r);
  if (!root) return root.error();
  return wsmeta::readWorkspaceConfigAt(*root);
}

Result<wsmeta::WorkspaceState> readWorkspaceState(const Runner& r) {
  auto root = workspaceRoot(r);
  if (!root) return root.error();
  return wsmeta::readWorkspaceStateAt(*root);
}

Err writeWorkspaceConfig(const Runner& r, const wsmeta::WorkspaceConfig& cfg) {
  auto root = workspaceRoot(r);
  std::string dir;
  if (root) {
    dir = *root;
  } else {
    auto coded = AsError(root.error());
    // Only not_in_workspace allows a new root in the runner's directory. Any other lookup error is
    // returned, so no binding is written after a lookup that failed for another reason.
    if (!coded || coded->Code != "not_in_workspace") return root.error();
    dir = r.cwd();
  }
  return wsmeta::writeWorkspaceConfigAt(dir, cfg);
}

Err writeWorkspaceState(const Runner& r, const wsmeta::WorkspaceState& st) {
  auto root = workspaceRoot(r);
  if (!root) return root.error();
  return wsmeta::writeWorkspaceStateAt(*root, st);
}

Result<LocalState> loadLocalState(const Runner& r) {
  LocalState s;
  auto cfg = readUserConfig(r);
  if (!cfg) return cfg.error();
  auto ws = readWorkspaceConfig(r);
  if (!ws) return ws.error();
  auto st = readWorkspaceState(r);
  if (!st) return st.error();
  // The parts are copied only after all three reads succeed; the first failure, in the order user
  // config, binding, state, is the one reported.
  s.config = *cfg;
  s.workspace = *ws;
  s.state = *st;
  return s;
}

void MarkWorkspaceWriter(Command& c) { c.Annotations[std::string(kWorkspaceWriter)] = "true"; }

bool IsWorkspaceWriter(const Command& c) {
  auto it = c.Annotations.find(std::string(kWorkspaceWriter));
  return it != c.Annotations.end() && it->second == "true";
}

Result<Clock::duration> workspaceLockWait(const Runner& r) {
  std::string text = TrimSpace(r.Getenv("TW_LOCK_WAIT"));
  if (text.empty()) return Clock::duration(std::chrono::seconds(5));
  auto d = ParseDuration(text);
  // Zero is accepted; only negative or unreadable values are refused.
  if (!d || d->count() < 0) {
    // The value comes from the environment, so it is quoted and made fit for a terminal line
    // before it is shown.
    return UserError("invalid_env", "TW_LOCK_WAIT is not a duration: " + TerminalSafeLine(GoQuote(text)),
                     "Set TW_LOCK_WAIT to a duration such as 500ms or 10s, or unset it to wait 5s.");
  }
  return std::chrono::duration_cast<Clock::duration>(*d);
}

}  // namespace tw::cli
