// The run sequence: -C, aliases, the root command, the release check,
// error translation, the update notice, the automatic cache prune.
#include "root/run.h"

#include "cli/alias.h"
#include "cli/errors.h"
#include "cli/flag_hints.h"
#include "cli/output.h"
#include "mount/lazy_commands.h"
#include "root/root_command.h"
#include "selfupdate/update_check.h"
#include "store/cache_prune.h"

namespace tw::root {

namespace {

// The names aliases may not take: every top-level command word, known
// without building the tree.
std::vector<std::string> commandNames() {
  std::vector<std::string> names = declaredCommandWords();
  names.push_back("help");
  names.push_back("completion");
  return names;
}

// Whether the typed words (after -C extraction) still hold a -C of their
// own: only the form attached after the command word stays.
bool typesDirectory(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--") break;
    if (a.starts_with("-C") || a.starts_with("--directory")) return true;
  }
  return false;
}

}  // namespace

Err Run(cli::Runner r, const Context& ctxIn, const std::vector<std::string>& args) {
  mount::installLazyWorkspaceHooks();
  Context ctx = r.Insecure ? ctxIn.WithInsecure(true) : ctxIn;
  auto dir = cli::extractDirectoryFlag(args, r.cwd(), r.homeDir());
  if (!dir) return dir.error();
  if (!dir->dir.empty()) r.Dir = dir->dir;

  cli::SetTopLevelCommandNames(commandNames);
  auto expanded = cli::expandAliasArgs(r, dir->args);
  if (!expanded) return cli::enhanceCommandError(r, expanded.error());
  if (*expanded != dir->args && !typesDirectory(dir->args)) {
    auto word = cli::aliasExpansionIndex(dir->args);
    if (word) ctx = ctx.WithValue(std::make_shared<const DirectoryFromAlias>(DirectoryFromAlias{dir->args[*word]}));
  }

  // One tree per run, of the command's family alone when its word is known.
  cli::Options opts;
  std::unique_ptr<cli::Command> root = rootCommand(r, &opts, commandWord(*expanded));

  root->SetOut(&r.out());
  root->SetErr(&r.errOut());
  auto check = selfupdate::startUpdateCheck(ctx, *expanded, r);
  Err err = root->Execute(ctx, *expanded);
  // Flushes too: a reader of a pipe has the command's text before the
  // automatic prune below, which may take seconds.
  if (Err w = cli::CheckOutputWritten(r.out()); w && !err) err = w;
  err = cli::enhanceFlagError(root.get(), *expanded, err);
  err = cli::enhanceCommandError(r, err);
  err = mount::explainUnmountedWorkspace(r, std::move(err));
  selfupdate::finish(check, r);

  store::maybePruneObjectCache(store::RunnerEnv{r.Home, r.envLookup()});
  return err;
}

}  // namespace tw::root
