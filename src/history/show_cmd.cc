// tw show: one commit of the main line in the forms log uses, its patch,
// summary or paths; a changeset when the argument names one or no commit
// matches.
#include "base/coded_error.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "api/plain_json.h"
#include "cli/change_list.h"
#include "cli/colour.h"
#include "history/history.h"
#include "proto/core/v1/changeset.pb.h"

namespace tw::history {
namespace {

namespace v1 = tarnwick::core::v1;

// Shows one commit or, when the argument looks like a changeset or matches no commit, a changeset.
// runShow picks the route; runCommitShow resolves the commit once and prints the first form that
// applies, in the order JSON, quiet, paths, summary, patch, details. JSON output is therefore the
// commit record whatever the switches say.
Err runCommitShow(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& arg,
                  const showSwitches& sw) {
  return cli::withSession(r, ctx, [&](cli::Session& s) -> Err {
    auto commit = resolveCommit(s, arg);
    if (!commit) return commit.error();
    if (opts.JSONOutput()) return cli::WriteJSONOutput(r.out(), opts, commitToOutput(*commit));
    if (opts.Quiet) return {};
    bool colour = r.colorEnabled(opts);
    std::vector<std::string> paths(commit->changed_paths().begin(), commit->changed_paths().end());
    if (sw.nameOnly) {
      cli::printPathListColor(r.out(), paths, colour);
      return {};
    }
    if (sw.stat) {
      // Zero context keeps every counted line and little else.
      auto d = commitDiff(s, "", commit->id(), 0);
      // A failed diff is not an error here: the summary falls back to the changed paths that the
      // commit itself lists.
      if (!d) {
        cli::printPathStatColor(r.out(), paths, colour);
      } else {
        cli::printUnifiedDiffStatColor(r.out(), d->paths, d->diff, colour);
      }
      return {};
    }
    if (sw.patch) {
      // The patch is written through the sink as it is made, so d holds no diff text and only its
      // error matters.
      auto d = commitDiff(s, "", commit->id(), sw.context.Lines(), patchOutput(r, colour));
      if (!d) return d.error();
      return {};
    }
    printCommitDetails(r.out(), *commit, sw.full, colour);
    return {};
  });
}

}  // namespace

Err runShowChangeset(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& selector,
                     const showSwitches& sw) {
  // The values are matched by position, so their order must follow the fields of showOptions.
  return changesets::runShowChangeset(r, ctx, opts, selector,
                                      changesets::showOptions{sw.full, sw.nameOnly, sw.stat, sw.patch, sw.context});
}

Err runShow(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& arg,
            const showSwitches& sw) {
  if (looksLikeChangesetID(arg)) return runShowChangeset(r, ctx, opts, arg, sw);
  Err e = runCommitShow(r, ctx, opts, arg, sw);
  // The changeset display runs first, as an argument, and prints its own output. If it succeeds,
  // changesetFallback returns no error; if it finds nothing either, the user sees the commit's
  // error.
  if (e && commitNotFound(e)) return changesetFallback(e, runShowChangeset(r, ctx, opts, arg, sw));
  return e;
}

}  // namespace tw::history
