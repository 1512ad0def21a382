/*
 * Turns local check results into the runs a captured patchset carries, and works out from the
 * check files on disk which checks a changeset requires. A capture runs the checks for the changed
 * paths, splits the results into bundled runs and those left over, and prints from the two lists.
 * The lookup of required checks runs none of them: it resolves a plan and gathers names, and an
 * early step that fails gives an empty set.
 */
#include "checkrun/capture.h"

#include <map>
#include <optional>

#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "cli/workspace_access.h"
#include "workspace/snapshot.h"

namespace tw::checkrun {

std::pair<std::vector<v1::BundledCheckRun>, std::vector<WorkspaceCheckResult>> bundleWorkspaceResults(
    const std::vector<WorkspaceCheckResult>& results) {
  std::vector<v1::BundledCheckRun> bundled;
  std::vector<WorkspaceCheckResult> left;
  for (const auto& res : results) {
    // A check that did not run here never settles a check on the server.
    if (res.Unrunnable || res.OutOfSlice) {
      left.push_back(res);
      continue;
    }
    v1::BundledCheckRun b;
    // Protocol Buffers strings carry UTF-8 only; raw output is carried with
    // invalid bytes replaced.
    b.set_name(ToValidUTF8(res.Name));
    b.set_status(res.Status);
    b.set_exit_code(res.ExitCode);
    b.set_summary(ToValidUTF8(oneLineSummary(res.Summary)));
    b.set_log(ToValidUTF8(res.Log));
    bundled.push_back(std::move(b));
  }
  return {std::move(bundled), std::move(left)};
}

void printCaptureCheckSummary(std::ostream& out, const v1::BundledCheckRun& run) {
  std::string summary = TrimSpace(run.summary());
  out << "check " << TerminalSafeLine(run.name()) << ": " << TerminalSafeLine(run.status());
  if (!summary.empty()) out << " (" << TerminalSafeLine(summary) << ")";
  out << "\n";
}

Result<std::vector<v1::BundledCheckRun>> captureBundledCheckRuns(const cli::Runner& r, const Context& ctx,
                                                                 const cli::Options& opts,
                                                                 const wsmeta::WorkspaceConfig& binding,
                                                                 const std::vector<std::string>& changedPaths,
                                                                 checks::TreeReader* configReader) {
  if (changedPaths.empty()) return std::vector<v1::BundledCheckRun>();
  auto root = cli::workspaceRoot(r);
  if (!root) return root.error();
  // On a child runner (an agent conversation's capture) the checks, which
  // the agent may have written, run with the child's home and addresses,
  // never the daemon's home and sign-in; they get no token either.
  std::optional<std::map<std::string, std::string>> childEnv;
  if (r.Env) {
    childEnv = *r.Env;
    // The copy is edited, so the runner's own environment keeps its token.
    childEnv->erase("TW_TOKEN");
  }
  // A null pointer says that the runner has no environment of its own. Otherwise it points at this
  // function's copy, which outlives the call.
  auto results = runWorkspaceChecks(ctx, *root, binding.IncludedPaths.value_or(std::vector<std::string>{}),
                                    changedPaths, configReader, childEnv ? &*childEnv : nullptr);
  if (!results) return results.error();
  auto [bundled, left] = bundleWorkspaceResults(*results);
  // These options silence the lines only; the bundled runs are returned either way.
  if (!opts.Quiet && !opts.JSONOutput()) {
    for (const auto& b : bundled) printCaptureCheckSummary(r.out(), b);
    for (const auto& l : left) {
      r.out() << "check " << TerminalSafeLine(l.Name) << ": left to the CI daemon ("
              << TerminalSafeLine(oneLineSummary(l.Summary)) << ")\n";
    }
  }
  // A structured binding is not moved implicitly on return, so without std::move the runs and
  // their logs would be copied.
  return std::move(bundled);
}

std::set<std::string> workspaceRequiredChecksForChangeset(const cli::Runner& r, const Context& ctx,
                                                          const v1::Changeset& cs) {
  std::set<std::string> out;
  const v1::Patchset* ps = workspace::currentPatchset(&cs);
  if (ps == nullptr || ps->changed_paths().empty()) return out;
  auto root = cli::workspaceRoot(r);
  if (!root) return out;
  auto binding = cli::readWorkspaceConfig(r);
  if (!binding) return out;
  std::vector<std::string> included = binding->IncludedPaths.value_or(std::vector<std::string>{});
  // No included paths stands for the whole tree here, so the reader and the plan both get "/".
  if (included.empty()) included = {"/"};
  workspaceDiskTreeReader reader(*root, included);
  std::vector<std::string> changed(ps->changed_paths().begin(), ps->changed_paths().end());
  auto plan = checks::ResolvePlan(ctx, &reader, "", changed, included, {});
  if (!plan) return out;
  std::string account = TrimSpace(binding->Account);
  for (const auto& spec : plan->Runnable) {
    if (!spec.Required) continue;
    std::string name = TrimSpace(spec.Name);
    if (name.empty()) continue;
    out.insert(name);
    // With account "acme", a required check "acme/lint" goes in as "acme/lint" and as "lint", so a
    // caller can look up either form. A name under another prefix goes in unchanged, once.
    if (!account.empty() && HasPrefix(name, account + "/")) out.insert(name.substr(account.size() + 1));
  }
  return out;
}

}  // namespace tw::checkrun
