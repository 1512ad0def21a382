/*
 * Turns a workspace's edits into check results on the local machine. runCI reduces a snapshot of
 * the edits to changed paths and hands them to runWorkspaceChecks, which resolves a plan and runs
 * its runnable checks one after another. The plan reads check files through the caller's reader or
 * through workspaceDiskTreeReader, which maps repository paths to files under the root. A check
 * that cannot be run becomes an errored result instead of ending the call, so the checks after it
 * still get their turn. The results are then written as lines of text or as one JSON document.
 */
#include "checkrun/workspace_checks.h"

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/coded_error.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/repo_code.h"
#include "base/signal_watch.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "checkexec/isolation.h"
#include "checkexec/runner.h"
#include "cli/workspace_access.h"
#include "workspace/confined.h"
#include "workspace/paths.h"
#include "workspace/snapshot.h"

namespace tw::checkrun {
namespace {

// No exit status of a check's command stands behind such a result, so the exit code is -1; the
// field's default of 0 would read as success. The log keeps the whole text and the summary its
// one-line form.
WorkspaceCheckResult erroredResult(const std::string& name, const std::string& text) {
  WorkspaceCheckResult r;
  r.Name = name;
  r.Status = "errored";
  r.ExitCode = -1;
  r.Summary = oneLineSummary(text);
  r.Log = text;
  return r;
}

}  // namespace

Json WorkspaceCheckResult::ToJSON() const {
  JSONObject o;
  o.Add("name", ToValidUTF8(Name));
  o.Add("status", Status);
  o.Add("exit_code", ExitCode);
  o.AddOmitEmpty("summary", ToValidUTF8(Summary));
  o.AddOmitEmpty("log", ToValidUTF8(Log));
  o.AddOmitEmpty("setup_ms", SetupMs);
  o.AddOmitEmpty("run_ms", RunMs);
  o.AddOmitEmpty("cached", Cached);
  o.AddOmitEmpty("out_of_slice", OutOfSlice);
  o.AddOmitEmpty("unrunnable", Unrunnable);
  return std::move(o).Build();
}

Json ciOutput::ToJSON() const {
  JSONObject o;
  o.Add("workspace", Workspace);
  o.Add("changed_path_count", ChangedPaths.size());
  o.Add("changed_paths", ChangedPaths);
  if (Results.empty()) {
    o.Add("results", nullptr);
  } else {
    Json list = Json::array();
    for (const auto& r : Results) list.push_back(r.ToJSON());
    o.Add("results", std::move(list));
  }
  return std::move(o).Build();
}

// Gives a rooted slash path: "src\lib/a.cc" and "/src/lib/a.cc" both become "/src/lib/a.cc". The
// slash is put in front even of an empty path because callers drop the first character with
// substr(1) and rely on it being there.
std::string cleanDiskLogicalPath(std::string_view p) {
  std::string s = TrimSpace(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  if (!s.empty() && s[0] == '/') s.erase(0, 1);
  return CleanPath("/" + s);
}

Result<std::string> workspaceDiskPath(const std::string& root, std::string_view p) {
  std::string absRoot = checkexec::absPath(root);
  std::string rel = cleanDiskLogicalPath(p).substr(1);
  // An empty relative path means the root itself, so nothing is joined to it.
  std::string joined = rel.empty() ? absRoot : CleanPath(absRoot + "/" + rel);
  std::string back = checkexec::relPath(absRoot, joined);
  // The joined path is expressed relative to the root again, and one that climbs out is refused.
  // The slash in "../" matters: a file whose name merely begins with two dots stays allowed.
  if (back == ".." || HasPrefix(back, "../") || IsAbsPath(back)) {
    return Errorf("checks path escapes workspace: {}", p);
  }
  return joined;
}

std::vector<std::string> workspaceDiskTreeReader::candidateRelPaths(std::string_view path) const {
  std::string p = cleanDiskLogicalPath(path);
  std::vector<std::string> out;
  // An empty list of included paths admits every path. A path outside a non-empty list yields no
  // candidate, which ReadFile reports as not found.
  bool inside = includedPaths_.empty() ||
                std::any_of(includedPaths_.begin(), includedPaths_.end(),
                            [&](const std::string& inc) { return workspace::Contains(inc, p); });
  // Workspace files lie at their repository path below the root. No second
  // candidate relative to an included path: a file there (the root's own
  // .tarnwick, which no changeset carries) would stand in for a missing one.
  if (inside) out.push_back(p.substr(1));
  return out;
}

Result<std::string> workspaceDiskTreeReader::ReadFile(const Context& ctx, const std::string&,
                                                      const std::string& path) {
  if (Err e = ctx.Error()) return e;
  for (const auto& cand : candidateRelPaths(path)) {
    // The empty candidate comes from the path "/" and names the root folder, which is not a file
    // to read.
    if (cand.empty() || cand == ".") continue;
    // The disk path is worked out for its escape error alone; the read below takes the root and
    // the relative candidate.
    if (auto disk = workspaceDiskPath(root_, cand); !disk) return disk.error();
    auto bytes = workspace::readConfinedWorkspaceFile(root_, cand);
    if (bytes) return bytes;
    // A missing file moves on to the next candidate and at last to ErrNotFound. Other failures are
    // returned as they are, so an unreadable file does not pass for an absent one.
    if (IsNotExist(bytes.error())) continue;
    return bytes.error();
  }
  return checks::ErrNotFound();
}

std::string formatCheckDuration(int64_t ms) {
  if (ms <= 0) return "0ms";
  if (ms >= 1000) return fmt::format("{:.1f}s", static_cast<double>(ms) / 1000.0);
  return fmt::format("{}ms", ms);
}

// A result with SetupMs 1200, RunMs 350 and summary "exit 0" gives "setup 1.2s, run 350ms"; the
// same result with Cached set gives "setup cached, run 350ms". The summary "exit 0" is left out
// because it adds nothing to the status.
std::string ciCheckDetails(const WorkspaceCheckResult& res) {
  if (res.Status == "skipped") return res.Summary;
  std::vector<std::string> parts;
  if (res.Cached) {
    parts.push_back("setup cached");
  } else if (res.SetupMs > 0) {
    parts.push_back("setup " + formatCheckDuration(res.SetupMs));
  }
  parts.push_back("run " + formatCheckDuration(res.RunMs));
  std::string summary = TrimSpace(res.Summary);
  if (!summary.empty() && summary != "exit 0") parts.push_back(summary);
  return Join(parts, ", ");
}

void printCICheckSummary(std::ostream& out, const WorkspaceCheckResult& res) {
  std::string name = TerminalSafeLine(res.Name);
  // Tested before the details are built, since such a result also has the status "skipped" and
  // would otherwise print as an ordinary skip.
  if (res.OutOfSlice) {
    out << name << ": skipped-locally (requires files outside workspace slice; runs on the slice's CI daemon)\n";
    return;
  }
  std::string details = TerminalSafeLine(ciCheckDetails(res));
  if (details.empty()) {
    out << name << ": " << res.Status << "\n";
  } else {
    out << name << ": " << res.Status << " (" << details << ")\n";
  }
}

Result<std::vector<WorkspaceCheckResult>> runWorkspaceChecks(const Context& ctx, const std::string& root,
                                                             const std::vector<std::string>& includedPaths,
                                                             const std::vector<std::string>& changedPaths,
                                                             checks::TreeReader* configReader,
                                                             const std::map<std::string, std::string>* envBase) {
  std::vector<WorkspaceCheckResult> out;
  // Returning before the plan is resolved means that a broken check file is not reported when
  // nothing changed.
  if (changedPaths.empty()) return out;
  std::vector<std::string> included = includedPaths.empty() ? std::vector<std::string>{"/"} : includedPaths;
  workspaceDiskTreeReader reader(root, included);
  auto plan = checks::ResolvePlan(ctx, configReader ? configReader : &reader, "", changedPaths, included, {});
  if (!plan) return plan.error();

  for (const auto& s : plan->Skipped) {
    WorkspaceCheckResult r;
    r.Name = s.Name;
    r.Status = "skipped";
    r.Summary = oneLineSummary(s.Reason);
    out.push_back(std::move(r));
  }
  for (const auto& e : plan->Errored) out.push_back(erroredResult(e.Name, e.Reason));
  for (const auto& planned : plan->Runnable) {
    // Stopped (an interrupt): the checks left are not started.
    if (ctx.Done()) break;
    checks::CheckSpec spec = planned;
    if (spec.OutOfSlice) {
      WorkspaceCheckResult r;
      r.Name = spec.Name;
      r.Status = "skipped";
      r.Summary = "requires files outside workspace slice";
      r.OutOfSlice = true;
      out.push_back(std::move(r));
      continue;
    }
    // A check with setup commands counts as containerised even without an image or build of its
    // own.
    bool hostMode = TrimSpace(spec.Image).empty() && !spec.Build && spec.Setup.empty();
    // Only a host check inherits the machine's environment, here the child
    // runner's, under the same rule as the process's own: no credential,
    // and a HOME and TMPDIR of the check's own.
    if (hostMode && envBase != nullptr) {
      for (const auto& [k, v] : *envBase) {
        if (k == "HOME" || k == "TMPDIR" || k == "XDG_RUNTIME_DIR" || IsCredentialEnv(k, v)) continue;
        // emplace leaves an existing key alone, so a value from the check's own environment wins
        // over the inherited one.
        spec.Env.emplace(k, v);
      }
    }
    if (checkexec::RequireContainerChecks() && hostMode) {
      out.push_back(erroredResult(
          spec.Name, fmt::format("check {} must declare an image or setup: host-mode execution is disabled when "
                                 "TARNWICK_CHECKS_REQUIRE_CONTAINER is set",
                                 GoQuote(spec.Name))));
      continue;
    }
    auto started = Clock::now();
    auto run = checkexec::Run(ctx, root, spec);
    int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    if (!run) {
      WorkspaceCheckResult r = erroredResult(spec.Name, run.error().Text());
      r.RunMs = elapsed;
      out.push_back(std::move(r));
      continue;
    }
    WorkspaceCheckResult r;
    r.Name = spec.Name;
    r.Status = run->Status;
    r.ExitCode = run->ExitCode;
    r.Summary = oneLineSummary(run->Summary);
    r.Log = std::move(run->Log);
    r.SetupMs = run->SetupMs;
    r.Cached = run->Cached;
    r.Unrunnable = run->Unrunnable;
    r.RunMs = run->RunMs;
    // When the runner reports no run time, it is derived from the measured total: 900 ms elapsed
    // with 600 ms of setup gives 300 ms. If setup is not below the total, the run time stays 0,
    // never negative.
    if (r.RunMs == 0 && r.SetupMs < elapsed) r.RunMs = elapsed - r.SetupMs;
    out.push_back(std::move(r));
  }
  return out;
}

Err runCI(const cli::Runner& r, const Context& ctx, const cli::Options& opts) {
  auto root = cli::workspaceRoot(r);
  if (!root) return root.error();
  auto ws = cli::readWorkspaceConfig(r);
  if (!ws) return ws.error();
  workspace::snapshotEnv env{r, cli::UserConfig{}, *ws};
  auto edits = workspace::snapshotEdits(env, ctx, nullptr, false);
  if (!edits) return edits.error();
  std::vector<std::string> changed = workspace::changedPathsFromEdits(edits->edits);
  // An interrupt or terminate signal stops the check that runs (all its
  // processes, its container, its environment file and folders) before
  // this process ends.
  auto [runCtx, stop] = ctx.WithCancel();
  std::optional<SignalWatch> signals;
  if (!r.Env) signals.emplace(stop);
  auto results = runWorkspaceChecks(runCtx, *root, ws->IncludedPaths.value_or(std::vector<std::string>{}), changed);
  // Ends the watch before the context is read, so that it covers the checks and not the reporting
  // below.
  signals.reset();
  // Done on the run's context but not on the caller's means that the stop came from here. This
  // comes before the results are used, because a stopped run may hand back a short list that would
  // look like a complete one.
  if (runCtx.Done() && !ctx.Done()) return Wrap(Canceled(), "interrupted; the checks were stopped");
  if (!results) return results.error();

  if (opts.JSONOutput()) {
    ciOutput doc{ws->Account + ":" + ws->Slice, changed, *results};
    return cli::WriteJSONOutput(r.out(), opts, doc.ToJSON());
  }
  if (!opts.Quiet) {
    if (changed.empty()) r.out() << "no changes to check\n";
    for (const auto& res : *results) printCICheckSummary(r.out(), res);
  }
  // Skipped checks do not fail the command, and Quiet hides the lines above but not this outcome.
  bool failed = std::any_of(results->begin(), results->end(),
                            [](const WorkspaceCheckResult& x) { return x.Status == "failed" || x.Status == "errored"; });
  if (failed) return UserError("ci_failed", "one or more checks failed", "Fix failing checks and rerun tw ci.");
  return {};
}

}  // namespace tw::checkrun
