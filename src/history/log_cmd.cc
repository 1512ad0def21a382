// tw log: the main line's commits with path and slice filters and paging;
// and the commit resolution and path input that show, diff and blame share.
#include <climits>

#include "base/coded_error.h"
#include "base/strings.h"
#include "cli/command.h"
#include "base/terminal_text.h"
#include "cli/colour.h"
#include "cli/home_slice.h"
#include "cli/schema_meta.h"
#include "cli/text_args.h"
#include "cli/validators.h"
#include "cli/workspace_access.h"
#include "history/commands.h"
#include "history/history.h"
#include "proto/core/v1/repository.grpc.pb.h"
#include "proto/core/v1/slice.pb.h"
#include "rpc/call.h"
#include "workspace/paths.h"

namespace tw::history {
namespace {

namespace v1 = tarnwick::core::v1;

// Lists one page of main-line commits, and turns typed commit ids and paths into what the server
// requests carry. The handler in logCommand copies the flags into a logOptions and refuses
// clashing ones before a session is opened. runCommitLog then resolves the path, next the scope,
// sends a single ListCommits request and renders the answer as JSON or text. Further pages are
// left to the caller, who passes the returned token back. resolveCommit and resolveCommitLogPath
// recode some failures so that callers can tell them apart by code.
constexpr const char* kLogUsage = "tw log [-- <path>] [--slice slice|account:slice] [--limit 20]";

bool hasCode(const Err& e, std::string_view code) {
  auto coded = AsError(e);
  return coded && coded->Code == code;
}

// The flags as typed, before any path or slice is resolved. oneline, stat and patch are read only
// by the checks in logCommand; runCommitLog does not look at them.
struct logOptions {
  int64_t limit = 20;
  std::string path, slice, pageToken;
  bool noFollowMoves = false, follow = false, all = false, full = false, oneline = false, nameOnly = false,
       stat = false, patch = false;
};

// Either all is true and slice is empty, or slice is set and all is false; resolveCommitLogScope
// returns no other mix.
struct logScope {
  std::optional<v1::SliceRef> slice;
  bool all = false;
};

// The first source that applies wins: --all, then a typed slice, then the slice of the current
// workspace, then the personal home slice.
Result<logScope> resolveCommitLogScope(cli::Session& s, const cli::Runner& r, const std::string& sliceInput,
                                       bool all) {
  logScope scope;
  if (all) {
    scope.all = true;
    return scope;
  }
  if (!TrimSpace(sliceInput).empty()) {
    auto ref = cli::resolveSliceRefInput(r, s.Ctx(), &s.Conn(), sliceInput, s.Config());
    if (!ref) return ref.error();
    scope.slice = *ref;
    return scope;
  }
  auto ws = cli::readWorkspaceConfig(r);
  if (ws) {
    v1::SliceRef ref;
    ref.set_account(ws->Account);
    ref.set_slice(ws->Slice);
    scope.slice = ref;
    return scope;
  }
  // Only being outside a workspace leads on to the home slice. Any other failure to read the
  // workspace is returned, since falling back would list a different slice than the user expects.
  if (!hasCode(ws.error(), "not_in_workspace")) return ws.error();
  v1::Slice home;
  if (Err e = cli::personalHomeSlice(s.Ctx(), s.Conn(), &home)) return e;
  scope.slice = home.ref();
  return scope;
}

Err runCommitLog(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const logOptions& lo) {
  return cli::withSession(r, ctx, [&](cli::Session& s) -> Err {
    // The path comes before the scope, so a bad path is reported without first looking up a slice
    // over the connection.
    auto path = resolveCommitLogPath(r, lo.path);
    if (!path) return path.error();
    if (lo.follow && path->empty()) {
      return Error("invalid_args", "--follow requires exactly one path", "Pass a path with tw log --follow -- <path>.");
    }
    auto scope = resolveCommitLogScope(s, r, lo.slice, lo.all);
    if (!scope) return scope.error();
    v1::ListCommitsRequest req;
    req.set_ref_name(std::string(kMainRef));
    // The cast keeps the value because logCommand has already refused limits outside 0 to
    // INT32_MAX. Another caller would need the same check.
    req.set_limit(static_cast<int32_t>(lo.limit));
    req.set_path(*path);
    // Under --all the slice field stays unset, so the request carries no slice filter.
    if (scope->slice) *req.mutable_slice() = *scope->slice;
    req.set_page_token(lo.pageToken);
    // The field is set only to turn following off; otherwise it stays unset and the server's own
    // default applies.
    if (lo.noFollowMoves) req.set_follow_moves(false);
    auto& stub = s.Client<v1::RepositoryService>();
    auto resp = rpc::Call(s.Conn(), s.Ctx(), "RepositoryService/ListCommits",
                          [&](grpc::ClientContext& c, v1::ListCommitsResponse* o) { return stub.ListCommits(&c, req, o); });
    if (!resp) return resp.error();
    std::vector<Commit> commits(resp->commits().begin(), resp->commits().end());

    if (opts.JSONOutput()) {
      // The scope records the filters after resolution, so a script that passed no --slice can
      // still see which slice was chosen for it.
      JSONObject sc;
      sc.Add("ref_name", req.ref_name());
      if (scope->slice) sc.Add("slice", Json{{"account", scope->slice->account()}, {"slice", scope->slice->slice()}});
      sc.AddOmitEmpty("path", *path);
      sc.Add("follow_moves", !lo.noFollowMoves);
      if (scope->all) sc.Add("all", true);
      Json list = Json::array();
      for (const auto& c : commits) list.push_back(commitToOutput(c));
      JSONObject doc;
      doc.Add("scope", std::move(sc).Build());
      doc.Add("commits", std::move(list));
      doc.AddOmitEmpty("next_page_token", resp->next_page_token());
      return cli::WriteJSONOutput(r.out(), opts, std::move(doc).Build());
    }
    // Tested after the JSON branch, so Quiet silences only the text forms. The request has been
    // made by now, so its errors still reach the user.
    if (opts.Quiet) return {};
    bool colour = r.colorEnabled(opts);
    if (opts.Format == "medium") {
      printCommitLogMedium(r.out(), commits, lo.full, lo.nameOnly, colour);
    } else {
      printCommitLogOneline(r.out(), commits, lo.full, lo.nameOnly, colour);
    }
    if (!resp->next_page_token().empty()) {
      // The token is server text bound for a terminal, hence the filter, and it is printed on one
      // line to be copied. The JSON branch passes it on unfiltered.
      std::string token = TerminalSafeLine(resp->next_page_token());
      r.out() << cli::Colorize("next_page_token:", cli::kColorDim, colour) << " " << token << "\n";
      r.out() << cli::Colorize("hint:", cli::kColorDim, colour) << " Run tw log --page-token " << token
              << " with the same filters.\n";
    }
    return {};
  });
}

}  // namespace

// An absolute path returns before the workspace is read, so it works anywhere; only a relative one
// needs the workspace binding.
Result<std::string> resolveCommitLogPath(const cli::Runner& r, const std::string& input) {
  std::string text = TrimSpace(input);
  if (text.empty()) return std::string();
  if (text.starts_with("/")) return workspace::CleanGlobalPath(text);
  auto ws = cli::readWorkspaceConfig(r);
  if (!ws) {
    // Recoded because the cause the user can act on is the relative path, not the missing
    // workspace. Other read failures keep their own error.
    if (hasCode(ws.error(), "not_in_workspace")) {
      return Err(Error("invalid_args", "relative log paths require a workspace",
                       "Pass an absolute account-rooted path such as /account/project or run tw log from inside a "
                       "workspace."));
    }
    return ws.error();
  }
  return workspace::workspaceInputToGlobalPath(*ws, text);
}

// The codes set here steer runShow: commitNotFound accepts invalid_commit_id, so a changeset is
// tried next, but not ambiguous_commit, so that error is shown with its hint for a longer prefix.
Result<Commit> resolveCommit(cli::Session& s, const std::string& input) {
  v1::ResolveCommitRequest req;
  req.set_commit_id(input);
  req.set_ref_name(std::string(kMainRef));
  auto& stub = s.Client<v1::RepositoryService>();
  auto resp = rpc::Call(s.Conn(), s.Ctx(), "RepositoryService/ResolveCommit",
                        [&](grpc::ClientContext& c, v1::ResolveCommitResponse* o) { return stub.ResolveCommit(&c, req, o); });
  if (!resp) {
    const StatusError* st = StatusOf(resp.error());
    if (st && st->code == StatusCode::InvalidArgument) {
      return Err(Error("invalid_commit_id", st->message,
                       "Pass a full commit id, sha256:<prefix>, or at least 8 hex characters."));
    }
    // The status alone is not enough: a FailedPrecondition without this marker in its text is
    // returned unchanged, like the remaining failures.
    if (st && st->code == StatusCode::FailedPrecondition &&
        resp.error().Text().find("COMMIT_PREFIX_AMBIGUOUS") != std::string::npos) {
      return Err(Error("ambiguous_commit", st->message, "Use a longer commit id prefix."));
    }
    return resp.error();
  }
  return resp->commit();
}

std::unique_ptr<cli::Command> logCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<cli::Command>("log [-- <path>]", "List native commits");
  cmd->Args = cli::MaxArgs(1, kLogUsage);
  auto& f = cmd->Flags();
  f.Int64("limit", "n", 20, "maximum commits to list");
  f.String("path", "", "", "absolute path, or workspace-relative path inside a workspace");
  f.String("slice", "", "", "slice to filter commits, defaults to workspace slice or personal home slice");
  f.String("page-token", "", "", "opaque pagination token from a previous log");
  f.Bool("no-follow-moves", "", false, "show literal path history without following moves");
  f.Bool("follow", "", false, "follow file or directory identity across moves");
  f.Bool("all", "", false, "list all readable history instead of defaulting to a slice");
  f.Bool("full", "", false, "show full native commit ids");
  f.Bool("oneline", "", false, "use the default one-line format");
  f.Bool("name-only", "", false, "show only changed path names under each commit");
  f.Bool("stat", "", false, "show a compact changed-path summary under each commit");
  f.Bool("patch", "p", false, "show patches for each commit");
  cli::SendsText(cmd.get());
  // The runner is copied into the handler, but opts is kept as a pointer and read when the command
  // runs, so the Options must outlive the command.
  cmd->Run = [r, opts](const Context& ctx, cli::Command& c, const std::vector<std::string>& args) -> Err {
    auto& fl = c.Flags();
    logOptions lo;
    lo.limit = fl.GetInt("limit");
    lo.path = fl.GetString("path");
    lo.slice = fl.GetString("slice");
    lo.pageToken = fl.GetString("page-token");
    lo.noFollowMoves = fl.GetBool("no-follow-moves");
    lo.follow = fl.GetBool("follow");
    lo.all = fl.GetBool("all");
    lo.full = fl.GetBool("full");
    lo.oneline = fl.GetBool("oneline");
    lo.nameOnly = fl.GetBool("name-only");
    lo.stat = fl.GetBool("stat");
    lo.patch = fl.GetBool("patch");
    // Must come before the argument is copied into lo.path, which would hide the clash. A blank
    // --path counts as not given.
    if (!args.empty() && !TrimSpace(lo.path).empty()) {
      return Error("invalid_args", "path was provided twice", "Pass either tw log -- <path> or tw log --path <path>.");
    }
    if (!args.empty()) lo.path = args[0];
    if (lo.stat || lo.patch) {
      return Error("unsupported_option", "commit log patch/stat output is not supported yet",
                   "Use tw show --name-only <commit> or tw diff <commit>.");
    }
    // One line per commit is already the default, so the flag changes nothing and only its clash
    // with medium needs a check.
    if (lo.oneline && opts->Format == "medium") {
      return Error("invalid_args", "--oneline cannot be combined with --format medium",
                   "Use either tw log --oneline or tw log --format medium.");
    }
    if (lo.all && !TrimSpace(lo.slice).empty()) {
      return Error("invalid_args", "--all cannot be combined with --slice",
                   "Use --slice for one slice or --all for broader readable history.");
    }
    // The request's limit is a 32-bit field: a larger number would wrap.
    if (lo.limit < 0 || lo.limit > INT32_MAX) {
      return Error("invalid_args", "--limit must be between 0 and " + std::to_string(INT32_MAX), "Usage: " + std::string(kLogUsage));
    }
    return runCommitLog(r, ctx, *opts, lo);
  };
  return cmd;
}

}  // namespace tw::history
