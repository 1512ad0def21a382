// The workspace command tree: init, workspace (ws) with its hidden init,
// hydrate, sync and delete, sync, and the status commands (status, context).
#include <unistd.h>

#include <optional>

#include "base/coded_error.h"
#include "cli/schema_meta.h"
#include "cli/text_args.h"
#include "cli/validators.h"
#include "cli/workspace_access.h"
#include "workspace/delete_cmd.h"
#include "workspace/init_cmd.h"
#include "workspace/lazy_detect.h"
#include "workspace/status.h"
#include "workspace/sync_cmd.h"

namespace tw::workspace {
namespace {

using cli::Command;

// The flags described here are declared in initCommand, so a change to --lazy, --read-only or
// --prefetch there has to be made in this text as well.
constexpr const char* kInitLong =
    "Create a workspace for one slice.\n"
    "\n"
    "Without --lazy, tw init checks the slice out into dir (created if missing) or\n"
    "the current directory, which must be empty: every file is downloaded, which\n"
    "grows with the slice.\n"
    "\n"
    "With --lazy, tw init mounts the slice at dir (default: the current, empty\n"
    "directory) as a lazy workspace, on Linux and macOS with FUSE. Only the listing\n"
    "is fetched, which takes seconds and grows with the number of files, not their\n"
    "size (2.6 s for 4,500 files, cold); a file's content is fetched the first time\n"
    "something reads it, and kept in the local cache shared by every workspace on\n"
    "this machine. A walk of the tree (grep -r, rg, a build) is read ahead of; for\n"
    "work that reads everything, tw fetch first is fastest. Your edits stay on this machine, in the workspace's\n"
    "local layer, until you run tw create. Every other command works as in a checkout\n"
    "(status, diff, create, sync, switch). The workspace is served by one background\n"
    "process shared by all your lazy workspaces, which exits when the last is\n"
    "unmounted. After a reboot or tw unmount, tw mount <dir> brings the workspace back\n"
    "with its edits. --prefetch <glob> (relative to the mount, repeatable) fetches\n"
    "matching files in the background; --read-only refuses writes.";

// Builds init, whose Run splits into two paths: with --lazy everything goes to runInitLazy,
// otherwise the folder is prepared and runWorkspaceInit fills it. The runner is copied into the
// callback, while opts is kept as a pointer and so must outlive the command.
std::unique_ptr<Command> initCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<Command>("init <slice|account:slice> [dir]",
                                       "Create a workspace for a slice: check it out here, or with --lazy mount it");
  cmd->Long = kInitLong;
  cmd->Args = cli::RangeArgs(1, 2,
                             "tw init <slice|account:slice> [dir]  |  tw init --lazy <slice|account:slice> [dir]");
  cmd->Flags().Bool("lazy", "", false, "mount the slice as a lazy workspace (FUSE) instead of checking it out");
  cmd->Flags().Bool("read-only", "", false, "with --lazy, refuse writes");
  cmd->Flags().StringArray("prefetch", "", {},
                           "with --lazy, fetch files matching this glob (relative to the mount, such as "
                           "'acme/app/**/*.go') in the background; repeatable");
  // These strings repeat the placeholder in the usage line and the name of the flag, so a rename
  // of either has to be carried over here.
  cli::SendsText(cmd.get(), {"[dir]", "prefetch"});
  cmd->Run = [r, opts](const Context& ctx, Command& c, const std::vector<std::string>& args) -> Err {
    auto& flags = c.Flags();
    std::vector<std::string> prefetch = flags.GetStringArray("prefetch");
    if (flags.GetBool("lazy")) {
      std::optional<bool> readOnly;
      // Left unset unless the flag was typed, so that runInitLazy can tell an explicit
      // --read-only=false from no flag at all.
      if (flags.Changed("read-only")) readOnly = flags.GetBool("read-only");
      return runInitLazy(r, *opts, ctx, args[0], args.size() > 1 ? args[1] : "", readOnly, prefetch);
    }
    // The flag's value is tested, not its presence: a plain init with --read-only=false passes,
    // while one --prefetch glob is enough to be refused.
    if (flags.GetBool("read-only") || !prefetch.empty()) {
      return UserError("invalid_args", "--read-only and --prefetch apply to lazy workspaces only", "Add --lazy.");
    }
    // The captured runner is const inside the callback and serves later runs too, so the target
    // folder is set on a copy. Without a dir argument the copy keeps the runner's own Dir.
    cli::Runner run = r;
    std::vector<std::string> made;
    if (args.size() > 1) {
      // The folders created on the way to dir are collected in made, outermost first, which the
      // clean-up below relies on. With a/b/c where only a exists, it would hold a/b and then
      // a/b/c.
      auto dir = r.prepareInitDir(args[1], &made);
      if (!dir) return dir.error();
      run.Dir = *dir;
    }
    // The empty last argument is the agent conversation id, which only the hidden workspace init
    // can supply.
    Err err = runWorkspaceInit(run, ctx, *opts, args[0], "");
    // A failed init leaves none of the folders it made for the workspace:
    // those still empty (its own clean-up emptied them) go, innermost first.
    if (err) {
      // The walk is backwards because rmdir refuses a folder that still has a child in it. That
      // same refusal keeps any folder holding files, so its result is ignored and the init error
      // is what gets reported.
      for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
    }
    return err;
  };
  cli::WithSchemaOutput<initOutput>(cmd.get());
  return cmd;
}

// Builds the group and hands each subcommand over to it. A subcommand has to be fully set up
// before AddCommand, since the move leaves the local pointer null.
std::unique_ptr<Command> workspaceGroup(const cli::Runner& r, cli::Options* opts) {
  auto group = std::make_unique<Command>("workspace", "Manage the current single-slice workspace");
  group->Aliases = {"ws"};
  group->Annotations["schema-group"] = "true";
  // The group does no work of its own; its Run only stands for the case where no subcommand was
  // given.
  group->Run = cli::RequireSubcommand("workspace");

  // Shares runWorkspaceInit with the top-level init, but works in the runner's directory as it is:
  // there is no dir argument, so no folder is made and none has to be removed after a failure.
  auto init = std::make_unique<Command>("init <slice|account:slice>", "Bind the current directory to a slice");
  init->Hidden = true;
  init->Args = cli::ExactArgs(1, "tw workspace init <slice|account:slice>");
  init->Flags().String("agent-conversation", "", "", "link changesets in this workspace to an agent conversation id")
      .Hidden = true;
  cli::SendsText(init.get());
  init->Run = [r, opts](const Context& ctx, Command& c, const std::vector<std::string>& args) -> Err {
    return runWorkspaceInit(r, ctx, *opts, args[0], c.Flags().GetString("agent-conversation"));
  };
  // The same output type as the top-level init declares, so a change to initOutput shows in the
  // schemas of both commands.
  cli::WithSchemaOutput<initOutput>(init.get());
  group->AddCommand(std::move(init));

  auto hydrate = std::make_unique<Command>("hydrate <path> [path...]",
                                           "Hydrate workspace files through the client object cache");
  hydrate->Args = cli::MinArgs(1, "tw workspace hydrate <path> [path...] [--force]");
  hydrate->Flags().Bool("force", "", false,
                        "overwrite files changed since the base too (a copy of each goes to .tw/sync-backup first)");
  hydrate->Run = [r, opts](const Context& ctx, Command& c, const std::vector<std::string>& args) -> Err {
    // All arguments are passed on as paths in a single call, and --force applies to every one of
    // them.
    return runWorkspaceHydrate(r, ctx, *opts, args, c.Flags().GetBool("force"));
  };
  cli::MarkWorkspaceWriter(*hydrate);
  cli::WithSchemaOutput<hydrateOutput>(hydrate.get());
  group->AddCommand(std::move(hydrate));
  // Sync is reachable in two places: this one inside the group, and the top-level command that
  // workspaceCommands adds from a separate builder.
  group->AddCommand(workspaceSyncCommand(r, opts));
  group->AddCommand(workspaceDeleteCommand(r, opts));
  return group;
}

}  // namespace

// Returns top-level commands only; hydrate, delete and the hidden init travel inside the workspace
// group. The caller owns the commands, and opts must stay valid for as long as they can run.
std::vector<std::unique_ptr<Command>> workspaceCommands(const cli::Runner& r, cli::Options* opts) {
  std::vector<std::unique_ptr<Command>> cmds;
  cmds.push_back(initCommand(r, opts));
  cmds.push_back(workspaceGroup(r, opts));
  cmds.push_back(syncCommand(r, opts));
  return cmds;
}

std::vector<std::unique_ptr<Command>> statusCommands(const cli::Runner& r, cli::Options* opts,
                                                     cli::AuthProbeFunc probe) {
  std::vector<std::unique_ptr<Command>> cmds;
  cmds.push_back(statusCommand(r, opts));
  // The probe was taken by value and is used by this command alone, so it is moved on; a further
  // command needing it would have to copy it before this line.
  cmds.push_back(cli::contextCommand(r, opts, std::move(probe)));
  return cmds;
}

}  // namespace tw::workspace
