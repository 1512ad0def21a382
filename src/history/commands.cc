// The history command group: log, show, diff and ci, with their argument
// checks and flags; and diff's choice between its forms.
#include "history/commands.h"

#include "base/coded_error.h"
#include "base/strings.h"
#include "checkrun/workspace_checks.h"
#include "cli/change_list.h"
#include "cli/colour.h"
#include "cli/diff_context.h"
#include "cli/schema_meta.h"
#include "cli/text_args.h"
#include "cli/validators.h"
#include "history/history.h"

namespace tw::history {
namespace {

constexpr const char* kShowUsage = "tw show <commit-id-or-prefix|changeset>";
constexpr const char* kDiffUsage =
    "tw diff [commit-or-changeset] [commit-id-or-prefix] [--from patchset --to patchset] [--against changeset]";

// Flag values of one diff call, handed unchanged to whichever form runs. from and to name
// patchsets, not commits, and a value of blanks counts as not given in the checks below.
struct diffOptions {
  std::string from, to;
  bool nameOnly = false, stat = false;
  cli::DiffContext context;
};

// Compares two commits, or shows one when from is empty, as runDiff passes it for a single
// argument. The output mode is settled before the diff is made, because it decides both how many
// context lines to ask for and whether a patch printer is passed along.
Err runCommitDiff(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& from,
                  const std::string& to, const diffOptions& d) {
  return cli::withSession(r, ctx, [&](cli::Session& s) -> Err {
    bool machine = opts.JSONOutput();
    // JSON carries whole-file hunks; the summary needs only the changed
    // lines; the text is compacted file by file as it is made.
    int lines = machine ? -1 : (!d.nameOnly && d.stat ? 0 : d.context.Lines());
    // Only the plain patch form gets a printer, and commitDiff feeds it while it works. That is
    // why nothing is left to print for this form after the call, and why the other forms must pass
    // nullptr to avoid a patch ahead of their own output.
    const bool patch = !machine && !opts.Quiet && !d.nameOnly && !d.stat;
    auto res = commitDiff(s, from, to, lines, patch ? patchOutput(r, r.colorEnabled(opts)) : nullptr);
    if (!res) return res.error();
    // JSON is tested first, so it wins over quiet, name-only and stat.
    if (machine) {
      JSONObject o;
      o.Add("changed_paths", res->paths);
      addDiffJSON(o, res->diff, false);
      // There may be no old commit; the key is still written, with an empty string, so readers of
      // the JSON can rely on it being there.
      o.Add("from_commit_id", res->oldCommit ? res->oldCommit->id() : std::string());
      o.Add("to_commit_id", res->newCommit.id());
      return cli::WriteJSONOutput(r.out(), opts, std::move(o).Build());
    }
    if (opts.Quiet) return {};
    bool colour = r.colorEnabled(opts);
    // When both flags are given, name-only wins over stat.
    if (d.nameOnly) {
      cli::printPathListColor(r.out(), res->paths, colour);
    } else if (d.stat) {
      cli::printUnifiedDiffStatColor(r.out(), res->paths, res->diff, colour);
    }
    return {};
  });
}

// An empty selector is allowed and leaves the choice of changeset to withChangesetSession; runDiff
// passes one when --from or --to comes without an argument.
Err runChangesetDiff(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& selector,
                     const diffOptions& d) {
  return cli::withChangesetSession(r, ctx, selector, [&](cli::Session& s, const cli::ChangesetTarget& t) -> Err {
    return runChangesetDiffBody(s, opts, t.ChangesetID, "", d.from, d.to, d.nameOnly, d.stat, d.context);
  });
}

// Picks the form by argument count. Two arguments are commits, one is a commit or a changeset, and
// none means the workspace, unless --from or --to is set, which makes it a changeset diff.
Err runDiff(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::vector<std::string>& args,
            const diffOptions& d) {
  bool fromTo = !TrimSpace(d.from).empty() || !TrimSpace(d.to).empty();
  if (args.size() == 2) {
    if (fromTo) {
      return Error("invalid_args", "commit ids cannot be combined with --from or --to",
                   "Use tw diff <commit> <commit> or tw diff [changeset] --from <patchset> --to <patchset>.");
    }
    return runCommitDiff(r, ctx, opts, args[0], args[1], d);
  }
  if (args.size() == 1) {
    // Patchsets belong to a changeset, so --from or --to settles the meaning of the argument
    // without trying it as a commit first.
    if (looksLikeChangesetID(args[0]) || fromTo) return runChangesetDiff(r, ctx, opts, args[0], d);
    Err e = runCommitDiff(r, ctx, opts, "", args[0], d);
    // Just a commit that was not found leads to the second try; any other failure is returned as
    // it is, so that it isn't hidden by a changeset lookup. The first error goes into
    // changesetFallback together with the result of the second try.
    if (e && commitNotFound(e)) return changesetFallback(e, runChangesetDiff(r, ctx, opts, args[0], d));
    return e;
  }
  if (fromTo) return runChangesetDiff(r, ctx, opts, "", d);
  return runWorkspaceDiff(r, ctx, opts, d.nameOnly, d.stat, d.context);
}

std::unique_ptr<cli::Command> showCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<cli::Command>("show <commit-id-or-prefix|changeset>", "Show a native commit, or a changeset");
  cmd->Long =
      "Show a native commit by id or prefix. When no commit matches, or the id starts with cs_, tw show shows the "
      "changeset with that id or handle instead (as tw cs show).";
  // Run reads args[0] without looking at the size and relies on this check.
  cmd->Args = cli::ExactArgs(1, kShowUsage);
  auto& f = cmd->Flags();
  f.Bool("full", "", false, "show full native commit ids");
  f.Bool("name-only", "", false, "show only changed path names");
  f.Bool("stat", "", false, "show a compact changed-path summary");
  f.Bool("patch", "p", false, "show the commit patch");
  // The flag is bound to the raw pointer, and the copy captured by Run keeps the number alive
  // after this function returns. Dropping the capture would leave the flag pointing at freed
  // memory.
  auto unified = std::make_shared<int>(3);
  cli::AddDiffContextFlag(cmd.get(), unified.get());
  cli::SendsText(cmd.get());
  // The runner is copied into the closure, but opts stays a pointer that is read when the command
  // runs. It must therefore outlive the command, and values set after the command was built are
  // seen.
  cmd->Run = [r, opts, unified](const Context& ctx, cli::Command& c, const std::vector<std::string>& args) -> Err {
    showSwitches sw;
    sw.full = c.Flags().GetBool("full");
    sw.nameOnly = c.Flags().GetBool("name-only");
    sw.stat = c.Flags().GetBool("stat");
    sw.patch = c.Flags().GetBool("patch");
    sw.context = cli::DiffContextFromFlag(&c, *unified);
    return runShow(r, ctx, *opts, args[0], sw);
  };
  return cmd;
}

std::unique_ptr<cli::Command> diffCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<cli::Command>("diff [commit-or-changeset] [commit-id-or-prefix]",
                                            "Show workspace, changeset, or commit diffs");
  // runDiff handles two and one arguments and treats every other count as none, so without this
  // limit a third argument would silently give a workspace or changeset diff.
  cmd->Args = cli::MaxArgs(2, kDiffUsage);
  auto& f = cmd->Flags();
  f.String("from", "", "", "patchset number or id to diff from");
  f.String("to", "", "", "patchset number or id to diff to");
  f.String("against", "", "", "compare overlapping paths against another open changeset");
  f.Bool("name-only", "", false, "show only changed path names");
  f.Bool("stat", "", false, "show a compact changed-path summary");
  auto unified = std::make_shared<int>(3);
  cli::AddDiffContextFlag(cmd.get(), unified.get());
  cli::SendsText(cmd.get());
  cmd->Run = [r, opts, unified](const Context& ctx, cli::Command& c, const std::vector<std::string>& args) -> Err {
    diffOptions d;
    d.from = c.Flags().GetString("from");
    d.to = c.Flags().GetString("to");
    d.nameOnly = c.Flags().GetBool("name-only");
    d.stat = c.Flags().GetBool("stat");
    d.context = cli::DiffContextFromFlag(&c, *unified);
    // Trimming makes a blank --against count as absent, and the call then goes on as an ordinary
    // diff.
    std::string against = TrimSpace(c.Flags().GetString("against"));
    if (!against.empty()) {
      // This has to be checked before runDiffAgainst, which receives neither a second argument nor
      // from and to; they would otherwise be dropped without a word.
      if (args.size() == 2 || !TrimSpace(d.from).empty() || !TrimSpace(d.to).empty()) {
        return Error("invalid_args",
                     "--against takes at most one source changeset and cannot be combined with --from/--to",
                     "Usage: tw diff [changeset] --against <other-changeset>");
      }
      return runDiffAgainst(r, ctx, *opts, args.empty() ? "" : args[0], against, d.nameOnly, d.stat, d.context);
    }
    return runDiff(r, ctx, *opts, args, d);
  };
  return cmd;
}

std::unique_ptr<cli::Command> ciCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<cli::Command>("ci", "Run workspace checks locally");
  cmd->Args = cli::NoArgs("tw ci");
  // These field names are listed by hand, apart from checkrun::runCI that does the work, so a
  // change to its output fields needs a matching look here.
  cli::WithSchemaOutputFields(cmd.get(), {"workspace", "changed_path_count", "changed_paths", "results"});
  cli::SendsText(cmd.get());
  cmd->Run = [r, opts](const Context& ctx, cli::Command&, const std::vector<std::string>&) -> Err {
    return checkrun::runCI(r, ctx, *opts);
  };
  return cmd;
}

}  // namespace

// The show, diff and ci commands keep the same opts pointer, so the caller must keep that object
// alive as long as the returned commands.
std::vector<std::unique_ptr<cli::Command>> historyCommands(const cli::Runner& r, cli::Options* opts) {
  std::vector<std::unique_ptr<cli::Command>> out;
  out.push_back(logCommand(r, opts));
  out.push_back(showCommand(r, opts));
  out.push_back(diffCommand(r, opts));
  out.push_back(ciCommand(r, opts));
  return out;
}

}  // namespace tw::history
