// The shell command: scope, commit, the writer of changes and the loop.
#include "shell/shell_cmd.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <iostream>
#include <sstream>

#include <grpcpp/channel.h>

#include "base/coded_error.h"
#include "base/line_editor.h"
#include "base/repo_path.h"
#include "base/strings.h"
#include "cli/errors.h"
#include "cli/home_slice.h"
#include "cli/session.h"
#include "cli/text_args.h"
#include "cli/user_config.h"
#include "cli/validators.h"
#include "cli/workspace_access.h"
#include "homefs/home_scope.h"
#include "homefs/mutator.h"
#include "proto/core/v1/repository.grpc.pb.h"
#include "proto/core/v1/slice.grpc.pb.h"
#include "rpc/call.h"
#include "shell/shell.h"
#include "store/blob_stream.h"
#include "store/clients.h"
#include "workspace/paths.h"

namespace tw::shell {
namespace {

// runShell gathers what a Shell needs and then runs its loop: configuration, connection, token,
// scope, commit, mutator and projection, in an order where later steps use earlier results.
// shellScope takes the slice from the flag, else from the workspace, else from the personal home.
// Two adapters join the Shell to the server: grpcShellRepo for reads, and shellMutatorAdapter for
// changes, which is set up only with a slice and without a given commit. shellCommand declares the
// flags and hands their values to runShell when the command runs.
constexpr const char* kUsage = "tw shell [--slice slice|account:slice] [--commit commit-id]";

// The repository service over the command's one connection.
class grpcShellRepo : public ShellRepo {
 public:
  grpcShellRepo(rpc::Conn conn, std::optional<v1::SliceRef> ref)
      : conn_(conn), repo_(conn), blob_(conn), stub_(v1::RepositoryService::NewStub(conn.Channel())),
        ref_(std::move(ref)) {}

  Result<v1::ResolvePathResponse> ResolvePath(const Context& ctx, const v1::ResolvePathRequest& req) override {
    return repo_.ResolvePath(ctx, req, {});
  }
  // The caller owns out; listDirectoryAll adds the page to its list only after this returns
  // without an error.
  Err ListDirectory(const Context& ctx, const v1::ListDirectoryRequest& req, v1::ListDirectoryResponse* out) override {
    // Straight into the caller's message (on its arena).
    return rpc::detail::invokeUnary(conn_, ctx, "RepositoryService/ListDirectory", {},
                                    [&](grpc::ClientContext& c) { return stub_->ListDirectory(&c, req, out); });
  }
  Result<v1::ReadFileResponse> ReadFile(const Context& ctx, const v1::ReadFileRequest& req) override {
    return repo_.ReadFile(ctx, req, {});
  }
  Result<v1::Ref> GetRef(const Context& ctx, const v1::GetRefRequest& req) override {
    return rpc::Call(conn_, ctx, "RepositoryService/GetRef",
                     [&](grpc::ClientContext& c, v1::Ref* o) { return stub_->GetRef(&c, req, o); });
  }
  Err ReadContent(const Context& ctx, const std::string& hash,
                  const std::function<Err(std::string_view)>& sink) override {
    // The slice goes along as a pointer into this object, or null when the scope has no slice
    // reference.
    return store::writeBlobStream(ctx, blob_, ref_ ? &*ref_ : nullptr, hash, 0, 0, sink);
  }

 private:
  rpc::Conn conn_;
  store::RepositoryServiceClient repo_;
  store::BlobServiceClient blob_;
  std::unique_ptr<v1::RepositoryService::Stub> stub_;
  std::optional<v1::SliceRef> ref_;
};

// The shell's changes through the home-slice file mutator: one submitted
// changeset each, its report kept out of the shell's output.
class shellMutatorAdapter : public Mutator {
 public:
  shellMutatorAdapter(cli::Runner r, homefs::remoteFileMutator m) : runner_(std::move(r)), mutator_(std::move(m)) {}

  // Checks the path against the slice, uploads the bytes, then submits the resulting edit through
  // Apply. A refused path or a failed upload thus ends before a changeset is submitted.
  Result<MutationResult> WriteFile(const Context& ctx, const std::string& path, std::string_view data) override {
    auto p = homefs::normalizeHomeWritePath(mutator_.slice.get(), path, false);
    if (!p) return p.error();
    // The token is put on the context for the upload alone; Apply gets the context as it came.
    auto edit = homefs::uploadFileEdit(ctx.WithToken(mutator_.cfg.Token), mutator_.conn, &mutator_.slice->ref(), *p,
                                       data);
    if (!edit) return edit.error();
    return Apply(ctx, "write", {*edit});
  }

  Result<MutationResult> Apply(const Context& ctx, const std::string& operation,
                               std::vector<v1::FileEdit> edits) override {
    // The mutator's report goes to a buffer for this call only; its own
    // output comes back however the call ends.
    std::ostringstream sink;
    // Declared after sink and so destroyed before it: the mutator's Stdout is back on its old
    // stream before the buffer goes away, on the error return too.
    struct restore {
      homefs::remoteFileMutator& m;
      std::ostream* old;
      ~restore() { m.runner.Stdout = old; }
    } guard{mutator_, mutator_.runner.Stdout};
    mutator_.runner.Stdout = &sink;
    homefs::mutationOptions mo;
    mo.Output.Quiet = true;
    mo.ClashHint = [](const std::string& inTheWay) {
      return "Remove it first (rm " + PathForMessage(inTheWay) + "), or choose another path.";
    };
    // The fields of last are read only after success, when they describe this change.
    if (Err e = mutator_.applyWithOptions(ctx, operation, std::move(edits), mo)) return e;
    MutationResult r;
    r.Changeset = mutator_.last.Changeset;
    r.ChangesetURL = mutator_.last.ChangesetURL;
    // May be empty; finishMutation then asks for the head of the main line.
    r.NewRefCommitID = mutator_.last.NewRefCommitID;
    return r;
  }

 private:
  cli::Runner runner_;
  // Its Stdout and last change during Apply, so one adapter must not serve two calls at once.
  homefs::remoteFileMutator mutator_;
};

// A reference only names a slice; the answer brings the definition with its included paths, which
// the callers need.
Result<v1::Slice> resolveSlice(const Context& ctx, const rpc::Conn& conn, const v1::SliceRef& ref) {
  auto stub = v1::SliceService::NewStub(conn.Channel());
  v1::ResolveSliceRequest req;
  *req.mutable_ref() = ref;
  return rpc::Call(conn, ctx, "SliceService/ResolveSlice",
                   [&](grpc::ClientContext& c, v1::Slice* o) { return stub->ResolveSlice(&c, req, o); });
}

// True means that there is at least one included path, so callers may read the first one. A null
// slice and a missing definition give false.
bool hasIncluded(const v1::Slice* s) {
  return s != nullptr && s->has_definition() && !s->definition().included_paths().empty();
}

Result<ShellScope> explicitShellScope(const Context& ctx, const cli::Runner& r, const cli::UserConfig& cfg,
                                      const rpc::Conn& conn, const std::string& sliceFlag) {
  auto ref = cli::resolveSliceRefInput(r, ctx, &conn, sliceFlag, cfg);
  if (!ref) return ref.error();
  auto slice = resolveSlice(ctx, conn, *ref);
  if (!slice) return slice.error();
  // Refused here because the empty projection that would follow means no limit, and the shell
  // would show the whole tree.
  if (!hasIncluded(&*slice)) return Errorf("slice {}:{} has no included paths", ref->account(), ref->slice());
  ShellScope s;
  // The root is the whole tree although the shell is scoped: a slice may include paths in several
  // places, and shellProjectionRoots does the limiting.
  s.root = "/";
  s.label = ref->account() + ":" + ref->slice();
  s.scoped = true;
  s.slice = std::make_shared<v1::Slice>(std::move(*slice));
  return s;
}

Result<ShellScope> personalHomeShellScope(const Context& ctx, const rpc::Conn& conn) {
  v1::Slice home;
  if (Err e = cli::personalHomeSlice(ctx, conn, &home)) {
    auto coded = AsError(e);
    // Having no home slice is not a failure: the scope comes back without a slice, and runShell
    // then sets no mutator, which leaves the shell read-only.
    if (coded && coded->Code == "no_home_slice") return ShellScope{};
    return e;
  }
  ShellScope s;
  std::string account = home.has_ref() ? home.ref().account() : std::string();
  s.label = account + ":home";
  // The first included path is the home folder; without one it is named after the account, "/acme"
  // for account "acme".
  std::string homeRoot = hasIncluded(&home) ? workspace::CleanGlobalPath(home.definition().included_paths(0))
                                            : "/" + account;
  // Lets the home folder be found and listed in its parent even when the commit does not hold it
  // yet.
  s.syntheticDirs[homeRoot] = madeUpDirectory(homeRoot);
  s.slice = std::make_shared<v1::Slice>(std::move(home));
  return s;
}

}  // namespace

Result<ShellScope> shellScope(const Context& ctx, const cli::Runner& r, const cli::UserConfig& cfg,
                              const rpc::Conn& conn, const std::string& sliceFlag) {
  // A flag of blanks only counts as not given, here and in shellProjectionRoots.
  if (!TrimSpace(sliceFlag).empty()) return explicitShellScope(ctx, r, cfg, conn, sliceFlag);
  auto ws = cli::readWorkspaceConfig(r);
  if (!ws) {
    auto coded = AsError(ws.error());
    // Only being outside a workspace leads on to the home slice. Other errors in reading the
    // configuration are returned, so the shell does not open on another slice than the one
    // expected.
    if (coded && coded->Code == "not_in_workspace") return personalHomeShellScope(ctx, conn);
    return ws.error();
  }
  // Both an unset and an empty list must be ruled out before front() is used below.
  if (!ws->IncludedPaths || ws->IncludedPaths->empty()) return MakeError("workspace has no included paths");
  auto root = workspace::canonicalIncludedRoot(ws->IncludedPaths->front());
  if (!root) return root.error();
  v1::SliceRef ref;
  ref.set_account(ws->Account);
  ref.set_slice(ws->Slice);
  auto slice = resolveSlice(ctx, conn, ref);
  if (!slice) return slice.error();
  ShellScope s;
  // The root is the first included path of the local workspace configuration, while the slice
  // comes from the server for the mutator and the content reads.
  s.root = *root;
  s.label = ws->Account + ":" + ws->Slice;
  s.scoped = true;
  s.slice = std::make_shared<v1::Slice>(std::move(*slice));
  return s;
}

// An empty result means no limit within the root, not that nothing may be seen.
Result<std::vector<std::string>> shellProjectionRoots(const std::string& sliceFlag, const v1::Slice* slice,
                                                      bool scoped) {
  std::vector<std::string> roots;
  // A workspace shell is already bounded by its root and gets no projection. A slice given by flag
  // has root "/" and needs one: with "/acme/lib" and "/acme/app" included, both become roots. A
  // home slice with included paths gets one as well.
  if ((TrimSpace(sliceFlag).empty() && scoped) || !hasIncluded(slice)) return roots;
  for (const auto& p : slice->definition().included_paths()) {
    auto root = workspace::canonicalIncludedRoot(p);
    // One path that cannot be made canonical fails the whole call, so no included path goes
    // missing unnoticed.
    if (!root) return root.error();
    roots.push_back(*root);
  }
  return roots;
}

Err runShell(const Context& ctxIn, const cli::Runner& r, const std::string& commit, const std::string& sliceFlag,
             const cli::Options& opts) {
  // Refused before the configuration is read or the server dialled.
  if (opts.JSONOutput()) {
    return UserError("unsupported_format", "tw shell only supports text output",
                     "Run tw shell without --json or --format json.");
  }
  auto cfg = cli::readUserConfig(r);
  if (!cfg) return cfg.error();
  auto conn = r.dialServer(ctxIn, cfg->ServerAddr);
  if (!conn) return conn.error();
  Context ctx = ctxIn.WithToken(cfg->Token);

  auto scope = shellScope(ctx, r, *cfg, *conn, sliceFlag);
  if (!scope) return scope.error();

  // The shell stays at this commit until one of its own changes moves it, so what others land
  // meanwhile does not appear.
  std::string commitID = commit;
  if (commitID.empty()) {
    auto stub = v1::RepositoryService::NewStub(conn->Channel());
    v1::GetRefRequest req;
    req.set_ref_name(homefs::kMainRef);
    auto head = rpc::Call(*conn, ctx, "RepositoryService/GetRef",
                          [&](grpc::ClientContext& c, v1::Ref* o) { return stub->GetRef(&c, req, o); });
    if (!head) return head.error();
    commitID = head->commit_id();
  }

  Shell sh;
  // A given commit makes the shell read-only: finishMutation moves commitID after a change, which
  // would take the user away from the commit asked for.
  if (scope->slice && commit.empty()) {
    sh.mutator = std::make_shared<shellMutatorAdapter>(r, homefs::remoteFileMutator(r, *cfg, *conn, *scope->slice));
  }
  auto projection = shellProjectionRoots(sliceFlag, scope->slice.get(), scope->scoped);
  if (!projection) return projection.error();

  std::optional<v1::SliceRef> ref;
  if (scope->slice && scope->slice->has_ref()) ref = scope->slice->ref();
  sh.stdout_ = &r.out();
  sh.stderr_ = &r.errOut();
  // The runner is captured by value, so the function does not depend on the reference passed in.
  sh.explainError = [r](const Err& e) { return cli::enhanceCommandError(r, e); };
  sh.repo = std::make_shared<grpcShellRepo>(*conn, ref);
  sh.root = scope->root;
  sh.cwd = scope->root;
  sh.commitID = commitID;
  sh.scope = scope->label;
  sh.scoped = scope->scoped;
  sh.syntheticDirs = scope->syntheticDirs;
  sh.projection = std::move(*projection);
  sh.color = r.colorEnabled(opts);
  sh.stickyHeader = r.stickyShellHeaderEnabled(opts);
  sh.consoleOut = r.stdoutIsConsole();
  sh.terminalWidth = [] {
    winsize ws{};
    // The call fails when standard output is not a terminal, and the width is then 0, which stands
    // for unknown.
    return ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 ? static_cast<int>(ws.ws_col) : 0;
  };
  sh.outsideSliceError = [](const std::string& message, const std::string& hint) {
    return UserError("outside_slice", message, hint);
  };

  const bool editor = r.shellLineEditorEnabled(opts);
  // Ended by a signal, the process still leaves the terminal as it found it.
  std::optional<TerminalRestoreGuard> guard;
  // Needed for the line editor as well as for a sticky header, since both change the terminal's
  // state.
  if (editor || sh.stickyHeader) {
    guard.emplace(STDIN_FILENO, STDOUT_FILENO);
    // Set before PrintHeader, so that the guard can learn of the header from its first drawing on.
    // The function holds guard by reference and must not be called after this function returns.
    sh.onHeaderState = [&guard](std::string_view text) { guard->SetRestoreText(text); };
  }
  if (!opts.Quiet) sh.PrintHeader();
  // Declared last and so destroyed first: RestoreHeader runs while the guard and the shell still
  // exist, after the loop has ended in either way.
  struct headerRestore {
    Shell& s;
    ~headerRestore() { s.RestoreHeader(); }
  } restoreHeader{sh};
  if (editor) return sh.RunLineEditor(ctx);
  return sh.RunScanner(ctx, r.in(), opts.Quiet);
}

std::unique_ptr<cli::Command> shellCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<cli::Command>("shell", "Browse server-side files");
  cmd->Long =
      "Open a shell over the server's repository tree at one commit: cd, ls, cat and stat, with Tab completion\n"
      "of commands and paths. In a slice (--slice, the workspace's, or your home slice) mkdir, write, touch,\n"
      "mv and rm change files, each change landing at once as its own submitted changeset. With --commit the\n"
      "shell is read-only.";
  cmd->Args = cli::NoArgs(kUsage);
  // The flag values are shared because parsing fills them after this function has returned; the
  // Run function keeps them alive.
  auto commit = std::make_shared<std::string>();
  auto slice = std::make_shared<std::string>();
  cmd->Flags().String("commit", "", "", "native commit id to inspect; defaults to refs/global/main", commit.get());
  cmd->Flags().String("slice", "", "", "slice to attach, defaults to workspace slice or personal home slice",
                      slice.get());
  cli::SendsText(cmd.get());
  // The runner is copied but opts is kept as a pointer, so the options must outlive the command.
  // They and the flags are read when the command runs, not when it is built.
  cmd->Run = [r, opts, commit, slice](const Context& ctx, cli::Command&, const std::vector<std::string>&) -> Err {
    return runShell(ctx, r, *commit, *slice, *opts);
  };
  return cmd;
}

}  // namespace tw::shell
