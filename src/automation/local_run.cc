// runLocalAutomation: the checks in their order, the harness written into a
// private temporary folder, node run with the configuration on its standard
// input and its streams passed through, and the exit status mapped.
#include "automation/local_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <optional>
#include <thread>

#include "automation/inputs.h"
#include "base/coded_error.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/process.h"
#include "base/repo_code.h"
#include "base/signal_watch.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "cli/workspace_access.h"

namespace tw::automation {
namespace {

constexpr int kHarnessWaiting = 3;

Result<std::string> localAccount(const std::string& flag, const cli::Runner& r) {
  if (!TrimSpace(flag).empty()) return flag;
  auto cfg = cli::readWorkspaceConfig(r);
  if (!cfg || TrimSpace(cfg->Account).empty()) {
    return UserError("account_required", "pass --account, or run inside a workspace");
  }
  return cfg->Account;
}

// The module's path, which must stay inside the .tarnwick folder.
Result<std::string> modulePath(const std::string& folder, const std::string& worker) {
  std::string tarnwick = JoinPath(folder, ".tarnwick");
  std::string script = JoinPath(tarnwick, worker);
  if (script != tarnwick && !HasPrefix(script, tarnwick == "/" ? "/" : tarnwick + "/")) {
    return UserError("invalid_automations", "worker " + worker + " must stay inside the .tarnwick folder");
  }
  return script;
}

// The harness in the run's own fresh folder: created exclusively, not
// synced (nothing outlives the run).
Err writeHarness(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return SysError("open", path);
  if (Err err = WriteAll(fd.get(), localHarnessText(), path)) return err;
  return fd.Close(path);
}

// Whether the runner's stream is this process's own descriptor.
bool processStdout(const cli::Runner& r) { return r.Stdout == nullptr || r.Stdout == &std::cout; }
bool processStderr(const cli::Runner& r) { return r.Stderr == nullptr || r.Stderr == &std::cerr; }

// Copies a pipe into a stream until its end.
void pump(int fd, std::ostream& to) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      to.write(buf, n);
      to.flush();
    } else if (n == 0 || errno != EINTR) {
      return;
    }
  }
}

// Runs node on the harness with the configuration on standard input, as
// repository code runs (the same rule as runner jobs): no credential of
// this machine in its environment (the --secret values reach the module
// through the harness alone), the run's own HOME and TMPDIR, this user's
// credential folders hidden where the system allows it, and contained:
// when it ends, or the context does (an interrupt or terminate signal to
// tw), every process it started ends too.
// `lost`: the run killed the process keeping it (whatever it started was
// killed then).
Result<ExitStatus> runNode(const Context& ctx, const std::string& node, const std::string& harness,
                           const std::string& config, const RunDirs& dirs, const cli::Runner& r, bool* lost) {
  ProcessOptions po;
  po.argv = {node, harness};
  po.env = RepoCodeEnv(Environ(), dirs.home(), dirs.tmp());
  po.writable = {dirs.root()};
  RunAsRepoCode(po);
  po.in = Stdio::Pipe;
  const bool ownOut = processStdout(r), ownErr = processStderr(r);
  po.out = ownOut ? Stdio::Inherit : Stdio::Pipe;
  po.err = ownErr ? Stdio::Inherit : Stdio::Pipe;
  r.out().flush();
  r.errOut().flush();
  auto started = Process::Start(po);
  if (!started) return started.error();
  Process& p = *started;

  std::vector<std::thread> pumps;
  if (!ownOut) pumps.emplace_back(pump, p.stdoutFd(), std::ref(r.out()));
  if (!ownErr) pumps.emplace_back(pump, p.stderrFd(), std::ref(r.errOut()));
  {
    // A cancelled context kills node, which ends a write it does not read.
    auto stop = ctx.OnCancel([&p] { (void)p.Signal(SIGKILL); });
    // A harness that stops reading early fails on its own; its status tells.
    (void)WriteAllNoSigpipe(p.stdinFd(), config);
    p.CloseStdin();
  }
  auto status = p.Wait(ctx);
  for (auto& t : pumps) t.join();
  *lost = p.supervisorLost();
  return status;
}

}  // namespace

Err runLocalAutomation(const Context& ctx, const localRunRequest& req, const cli::Runner& r,
                       const cli::Options& opts) {
  auto account = localAccount(req.account, r);
  if (!account) return account.error();
  auto inputs = parseRunInputs(req.inputs);
  if (!inputs) return inputs.error();
  auto secretValues = parseLocalSecrets(req, r);
  if (!secretValues) return secretValues.error();

  std::string start = r.cwd();
  auto found = findLocalAutomation(IsAbsPath(start) ? start : JoinPath(cli::Runner{}.cwd(), start), *account,
                                   req.automation);
  if (!found) return found.error();
  const localAutomation& a = found->automation;
  if (a.action.worker.empty()) {
    return UserError("not_a_worker",
                     "automation " + req.automation + " has no worker action; --local runs worker scripts only");
  }
  auto script = modulePath(found->folder, a.action.worker);
  if (!script) return script.error();
  for (const auto& [name, value] : *secretValues) {
    const auto& listed = a.secrets ? *a.secrets : std::vector<std::string>{};
    if (std::find(listed.begin(), listed.end(), name) == listed.end()) {
      return UserError("invalid_argument", "--secret " + name + ": the automation does not list it in secrets");
    }
  }
  std::vector<std::string> callbacks;
  for (const std::string& file : req.callbacks) {
    auto bytes = ReadFile(file);
    if (!bytes) return bytes.error();
    callbacks.push_back(ReplaceInvalidUTF8(*bytes));
  }
  auto node = LookPath("node");
  if (!node) {
    return UserError("node_required", "--local runs the script with node, which is not on PATH",
                     "Install Node.js 20 or newer.");
  }

  localHarnessInput in;
  in.script = *script;
  in.root = found->root;
  in.folderDir = found->folder;
  in.event = localAutomationEvent(req.automation, found->name, *account, *inputs, Now());
  in.automation = &a;
  in.secretValues = std::move(*secretValues);
  in.callbacks = std::move(callbacks);
  auto config = MarshalJSON(localAutomationConfig(in), {.indent = -1});
  if (!config) return config.error();

  // The run's folder: the harness, and node's HOME and TMPDIR.
  auto dir = RunDirs::Make("tw-local-automation-");
  if (!dir) return dir.error();
  std::string harness = dir->root() + "/harness.mjs";
  if (Err err = writeHarness(harness)) return err;

  const std::string id = TrimSpace(req.automation);
  if (!opts.Quiet) {
    r.errOut() << "running " << TerminalSafeLine(id) << " locally (" << TerminalSafeLine(*script) << ") with node\n";
  }
  // An interrupt or terminate signal stops node and all it started, and
  // the folder goes, before this process ends.
  auto [runCtx, stop] = ctx.WithCancel();
  std::optional<SignalWatch> signals;
  if (!r.Env) signals.emplace(stop);
  bool lost = false;
  auto status = runNode(runCtx, *node, harness, *config, *dir, r, &lost);
  signals.reset();
  if (runCtx.Done() && !ctx.Done()) return Wrap(Canceled(), "interrupted; the local run was stopped");
  if (!status) return status.error();
  if (lost) {
    r.errOut() << "the worker killed the process that kept it; everything it started was stopped\n";
  } else if (status->code == 0) {
    return {};
  }
  if (!lost && status->code == kHarnessWaiting) {
    if (!opts.Quiet) r.errOut() << "the run is waiting for a callback; pass --callback <file> to send one\n";
    return {};
  }
  return UserError("automation_failed", "local run of " + id + " did not succeed");
}

}  // namespace tw::automation
