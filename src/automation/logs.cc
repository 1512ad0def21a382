// automation logs and following a run: log pages by sequence number, the
// run's details link, the progress of step runs, the end status.
#include <map>
#include <ostream>

#include <fmt/format.h>

#include "automation/internal.h"
#include "automation/records.h"
#include "base/coded_error.h"
#include "base/line_summary.h"
#include "base/strings.h"
#include "base/terminal_text.h"

namespace tw::automation {
namespace {

constexpr auto kFollowInterval = std::chrono::milliseconds(1500);

Result<api::ListAutomationRunLogsResponse> logPage(cli::Session& s, const std::string& runID, int64_t after) {
  api::ListAutomationRunLogsRequest req;
  req.set_run_id(runID);
  req.set_after_seq(after);
  return automationCall(s, "AutomationService/ListAutomationRunLogs", req,
                        &api::AutomationService::Stub::ListAutomationRunLogs);
}

// A page that holds chunks but none past the cursor would be asked for
// again and again: that is an error rather than an endless loop.
Err pageStuck(const std::string& runID, int64_t cursor) {
  return UserError("log_cursor_repeated",
                   fmt::format("the server's log of run {} did not move past sequence number {}", runID, cursor),
                   "Try again later; report it if it persists.");
}

// Writes the chunks of a page past the cursor and moves the cursor on.
Err writePage(const cli::Runner& r, const std::string& runID, const api::ListAutomationRunLogsResponse& page,
              int64_t* cursor) {
  if (page.logs_size() == 0) return {};
  if (page.logs(page.logs_size() - 1).seq() <= *cursor) return pageStuck(runID, *cursor);
  runLogSink sink(r);
  for (const auto& chunk : page.logs()) {
    if (chunk.seq() <= *cursor) continue;
    sink.write(chunk);
    *cursor = chunk.seq();
  }
  return {};
}

// Writes every chunk past the cursor: pages until an empty one, so a poll
// catches up with the whole log however the server pages it.
Err writeAllPages(cli::Session& s, const cli::Runner& r, const std::string& runID, int64_t* cursor) {
  for (;;) {
    auto page = logPage(s, runID, *cursor);
    if (!page) return withAutomationHints(page.error());
    if (page->logs_size() == 0) return {};
    if (Err err = writePage(r, runID, *page, cursor)) return err;
  }
}

struct stepState {
  bool announced = false;
  int64_t cursor = 0;
  std::string details;
  bool ended = false;
};

struct followState {
  int64_t cursor = 0;
  std::string details;
  std::map<std::string, stepState> steps;
};

// Progress lines go to standard error after what standard output holds.
std::ostream& note(const cli::Runner& r) {
  r.out().flush();
  return r.errOut();
}

void reportSteps(cli::Session& s, const cli::Runner& r, const std::string& runID, followState& st) {
  api::ListAutomationRunsRequest req;
  req.set_parent_run_id(runID);
  req.set_limit(200);
  auto listed = automationCall(s, "AutomationService/ListAutomationRuns", req,
                               &api::AutomationService::Stub::ListAutomationRuns);
  if (!listed) return;
  int position = 0;
  for (const auto& step : listed->runs()) {
    ++position;
    int n = step.step_index() >= 1 ? step.step_index() : position;
    std::string name = TerminalSafeLine(step.step_id().empty() ? fmt::format("step_{}", n) : step.step_id());
    stepState& ss = st.steps[step.id()];
    if (!ss.announced) {
      ss.announced = true;
      note(r) << "==> step " << n << ": " << name << " (" << TerminalSafeLine(step.id()) << ")\n";
    }
    // Failures of these reads only end this round of the step's log.
    (void)writeAllPages(s, r, step.id(), &ss.cursor);
    if (!step.details_url().empty() && step.details_url() != ss.details) {
      ss.details = step.details_url();
      note(r) << "details (" << name << "): " << TerminalSafeLine(ss.details) << "\n";
    }
    if (isTerminalRunStatus(step.status()) && !ss.ended) {
      ss.ended = true;
      note(r) << "<== step " << n << ": " << name << " " << TerminalSafeLine(step.status());
      if (!step.error().empty()) r.errOut() << " (" << TerminalSafeLine(oneLineSummary(step.error())) << ")";
      r.errOut() << "\n";
    }
  }
}

}  // namespace

Result<api::AutomationRun> followAutomationRun(cli::Session& s, const std::string& runIDArg, const cli::Runner& r,
                                               const followSleepFunc& sleep) {
  const std::string runID = TrimSpace(runIDArg);
  followState st;
  api::AutomationRun run;
  for (;;) {
    if (Err err = writeAllPages(s, r, runID, &st.cursor)) return err;
    api::GetAutomationRunRequest req;
    req.set_run_id(runID);
    auto got = automationCall(s, "AutomationService/GetAutomationRun", req,
                              &api::AutomationService::Stub::GetAutomationRun);
    if (!got) return withAutomationHints(got.error());
    run = std::move(*got);
    if (!run.details_url().empty() && run.details_url() != st.details) {
      st.details = run.details_url();
      note(r) << "details: " << TerminalSafeLine(st.details) << "\n";
    }
    const bool steps = run.action() == "steps";
    if (steps) reportSteps(s, r, runID, st);
    if (isTerminalRunStatus(run.status())) {
      // The last chunks written before the end, to the last page; a failure
      // here is ignored.
      (void)writeAllPages(s, r, runID, &st.cursor);
      if (steps) reportSteps(s, r, runID, st);
      break;
    }
    r.out().flush();
    r.errOut().flush();
    if (Err err = sleep(s.Ctx(), kFollowInterval)) return err;
  }
  r.out().flush();
  if (run.status() == "succeeded") return run;
  std::string message = fmt::format("automation run {} ended with status {}", run.id(), run.status());
  if (!run.error().empty()) message += ": " + run.error();
  return UserError("automation_failed", message);
}

Err runAutomationLogs(const Context& ctx, const std::string& runIDArg, bool follow, const cli::Runner& r,
                      const cli::Options& opts, const followSleepFunc& sleep) {
  const bool json = opts.JSONOutput();
  return cli::withSession(r, ctx, [&](cli::Session& s) -> Err {
    if (follow && !json) return followAutomationRun(s, runIDArg, r, sleep).error();
    const std::string runID = TrimSpace(runIDArg);
    // Text and plain JSON go out page by page: a long log is never held
    // whole. Only jq, a template or another field selection needs the
    // whole document.
    if (!json) {
      int64_t cursor = 0;
      return writeAllPages(s, r, runID, &cursor);
    }
    const bool streamed = cli::JSONListWriter::Streams(opts, "logs");
    cli::JSONListWriter stream(r.out(), "logs");
    Json logs = Json::array();
    int64_t cursor = 0;
    for (;;) {
      auto page = logPage(s, runID, cursor);
      if (!page) return withAutomationHints(page.error());
      if (page->logs_size() == 0) break;
      int64_t before = cursor;
      for (const auto& c : page->logs()) {
        if (c.seq() <= cursor) continue;
        Json item{{"seq", c.seq()}, {"stream", c.stream()}, {"chunk", c.chunk()}, {"created_at", c.created_at()}};
        if (!streamed) {
          logs.push_back(std::move(item));
        } else if (Err err = stream.Add(item)) {
          return err;
        }
        cursor = c.seq();
      }
      if (cursor == before) return pageStuck(runID, cursor);
    }
    if (streamed) return stream.Close();
    return cli::WriteJSONOutput(r.out(), opts, Json{{"logs", std::move(logs)}});
  });
}

}  // namespace tw::automation
