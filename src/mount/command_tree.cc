// The command tree of lazy workspaces: names, flags, argument rules and
// help; each command hands its arguments to one run function.
#include "base/coded_error.h"
#include "cli/validators.h"
#include "cli/workspace_access.h"
#include "mount/checkpoint_commands.h"
#include "mount/commands.h"
#include "mount/lazy_commands.h"
#include "mount/supervisor.h"
#include "store/cache_cmd.h"

namespace tw::mount {
namespace {

using cli::Command;

// Adjacent literals are joined with nothing between them, so each piece must carry the space or
// newline at its seam. This text breaks its lines itself with \n; keep to that width when changing
// it.
constexpr const char* kMountLong =
    "Mount a lazy workspace at a directory (Linux and macOS, with FUSE). Create one\nwith tw init --lazy <slice> "
    "[dir]; tw mount <dir> brings it back, edits included,\nafter tw unmount or a reboot. (tw mount <slice> <dir> "
    "still creates one, as\ntw init --lazy does.)\n\nOnly the listing is fetched, so mounting takes seconds, growing "
    "with the number\nof files, not their size (2.6 s for 4,500 files, cold); a file's content is\nfetched the first "
    "time something reads it, together with small files beside it,\nand kept in the local cache (shared by every "
    "workspace on this machine). When\nreads walk the tree (grep -r, rg, a build), the files ahead are fetched before"
    "\nthey are asked for; TW_READAHEAD=off turns that off. One background process serves all your lazy workspaces "
    "and exits\nwhen the last is unmounted.\n\nEdit with any tool. Edits stay in the workspace's local layer, on this "
    "machine,\nuntil you run tw create or tw modify: nothing is uploaded before. Every workspace\ncommand works as in "
    "a tw init workspace; tw restore drops local edits. tw sync\nand switching between changesets (tw switch, up, "
    "down) move the mount without\nrewriting or fetching files: files nobody changed take the new base, and a\n"
    "changeset's files are fetched when something reads them. --prefetch <glob>\n(relative to the mount, repeatable)"
    " fetches matching files in the background,\nnow and after every sync.\n\nMounting the same directory again "
    "re-attaches the same workspace, edits\nincluded; --workspace <id> re-attaches one at another path. tw mount list"
    " shows\nthem all; tw mount discard deletes one.";
// Unlike the mount text, this one and the next hold no line breaks of their own.
constexpr const char* kCheckpointLong =
    "tw checkpoint saves the workspace's edits (what tw status reports) on this machine; nothing is uploaded. tw also "
    "takes one by itself before sync, switch, restore and rewind replace the workspace's files. tw rewind [n] puts "
    "the workspace back to a checkpoint, and tw fork <n> <dir> mounts a new workspace from one.";
constexpr const char* kRewindLong =
    "tw rewind replaces the workspace's edits with a checkpoint's, on the same base. What it replaces is saved as a "
    "checkpoint first, so a rewind can be undone with another. A checkpoint from before tw sync moved the workspace "
    "is opened with tw fork instead.";

// Builds mount with its subcommands list, status and discard. Each Run holds its own copy of the
// runner but only the pointer to the options, which it reads when the command runs, so values set
// after this function returns are seen and opts must outlive the command.
std::unique_ptr<Command> mountCommand(const cli::Runner& r, cli::Options* opts) {
  auto c = std::make_unique<Command>(
      "mount <dir>", "Mount a lazy workspace again after an unmount or reboot (tw init --lazy creates one)");
  c->Long = kMountLong;
  // One argument is a directory to mount again; two are a slice and a directory. The lower bound
  // of 1 is what lets Run call args.back().
  c->Args = cli::RangeArgs(
      1, 2, "tw mount <dir>  |  tw mount --workspace <id> <dir>  |  tw mount <slice|account:slice> <dir>");
  auto& f = c->Flags();
  f.Bool("foreground", "", false, "serve the mount in this process instead of a background daemon");
  f.String("workspace", "", "", "re-attach the lazy workspace with this id (from tw mount list)");
  f.Bool("read-only", "", false, "refuse writes");
  f.StringArray("prefetch", "", {},
                "fetch files matching this glob (relative to the mount, such as 'acme/app/**/*.go') in the "
                "background; repeatable; kept for later mounts");
  f.Bool("cut-journal", "", false,
         "mount a workspace whose journal is damaged without the damaged line and the lines after it (they are "
         "kept in a copy)");
  // Hidden flags are parsed like the others and read in Run below; the same goes for
  // agent-conversation.
  f.Bool("debug-fuse", "", false, "log every FUSE request (with --foreground)").Hidden = true;
  f.String("agent-conversation", "", "", "link changesets in this workspace to an agent conversation id").Hidden =
      true;
  c->Run = [r, opts](const Context& ctx, Command& cmd, const std::vector<std::string>& args) -> Err {
    auto& fl = cmd.Flags();
    mountOptions mo;
    mo.workspaceID = fl.GetString("workspace");
    mo.foreground = fl.GetBool("foreground");
    // Copied only when given on the command line, so runMount can tell --read-only=false from no
    // flag at all; otherwise the field keeps the default of mountOptions. The prefetch globs are
    // handled the same way.
    if (fl.Changed("read-only")) mo.readOnly = fl.GetBool("read-only");
    if (fl.Changed("prefetch")) mo.prefetch = fl.GetStringArray("prefetch");
    mo.debugFuse = fl.GetBool("debug-fuse");
    mo.cutJournal = fl.GetBool("cut-journal");
    mo.agentConversation = fl.GetString("agent-conversation");
    // With two arguments the first is the slice and the last the directory. With one, such as tw
    // mount work, slice is empty and args.back() is "work", which tells runMount that no slice was
    // named.
    std::string slice = args.size() == 2 ? args[0] : "";
    return runMount(r, *opts, ctx, slice, args.back(), mo);
  };

  auto list = std::make_unique<Command>("list", "List the lazy workspaces on this machine, mounted or not");
  list->Args = cli::NoArgs("tw mount list");
  list->Run = [r, opts](const Context&, Command&, const std::vector<std::string>&) -> Err {
    return runMountList(r, *opts);
  };
  // The parent takes ownership here, and list is null afterwards, so its argument rule and Run
  // have to be set before this line.
  c->AddCommand(std::move(list));

  auto status = std::make_unique<Command>("status [dir|id]", "Show a lazy workspace's mount: base commit, fetches, errors");
  status->Args = cli::MaxArgs(1, "tw mount status [dir|id]");
  status->Run = [r, opts](const Context&, Command&, const std::vector<std::string>& args) -> Err {
    // The argument is optional, and an empty string stands for none; args[0] must not be read when
    // the list is empty.
    return runMountStatus(r, *opts, args.empty() ? "" : args[0]);
  };
  c->AddCommand(std::move(status));

  auto discard = std::make_unique<Command>("discard <dir|id>", "Delete an unmounted lazy workspace and its local edits");
  discard->Args = cli::ExactArgs(1, "tw mount discard <dir|id> --yes");
  // The flag is not enforced by the argument rule. Its value is handed to runMountDiscard, which
  // gets false when the user left it out.
  discard->Flags().Bool("yes", "", false, "confirm: the local edits are deleted for good");
  discard->Run = [r, opts](const Context&, Command& cmd, const std::vector<std::string>& args) -> Err {
    return runMountDiscard(r, *opts, args[0], cmd.Flags().GetBool("yes"));
  };
  c->AddCommand(std::move(discard));
  return c;
}

}  // namespace

// Returns the top-level commands in the order they are pushed, each owned by the vector. The
// caller keeps ownership of opts and must keep it alive as long as the commands, since their Run
// functions hold the pointer. Flags, rules and subcommands are attached before a command is moved
// into the vector, because the local pointer is null after that.
std::vector<std::unique_ptr<Command>> mountCommands(const cli::Runner& r, cli::Options* opts) {
  std::vector<std::unique_ptr<Command>> out;
  out.push_back(mountCommand(r, opts));

  auto unmount = std::make_unique<Command>("unmount <dir|id>", "Unmount a lazy workspace; the workspace is kept");
  // Exactly one argument is required, so Run can read args[0] without a check.
  unmount->Args = cli::ExactArgs(1, "tw unmount <dir|id>");
  unmount->Run = [r, opts](const Context&, Command&, const std::vector<std::string>& args) -> Err {
    return runUnmount(r, *opts, args[0]);
  };
  out.push_back(std::move(unmount));

  // No argument rule is set: the paths, possibly none, go to runMountFetch as typed, along with
  // the workspace flag, which is empty when not given.
  auto fetch = std::make_unique<Command>(
      "fetch [path...]", "Fetch a lazy workspace's files into the local cache, for offline work or a build");
  fetch->Flags().String("workspace", "", "", "the lazy workspace (id or directory); default: the one around the current directory");
  fetch->Run = [r, opts](const Context& ctx, Command& cmd, const std::vector<std::string>& args) -> Err {
    return runMountFetch(r, *opts, ctx, cmd.Flags().GetString("workspace"), args);
  };
  out.push_back(std::move(fetch));

  auto restore = std::make_unique<Command>("restore <path>... | --all",
                                           "Drop local edits in a lazy workspace, so the base shows again");
  restore->Flags().Bool("all", "", false, "drop every local edit");
  // Paths and --all are not checked against each other here. Both reach runRestore, which
  // therefore has to deal with neither or both being given.
  restore->Run = [r, opts](const Context& ctx, Command& cmd, const std::vector<std::string>& args) -> Err {
    return runRestore(r, *opts, ctx, args, cmd.Flags().GetBool("all"));
  };
  // Of the commands built in this function, restore, rewind and fork get this mark. It takes a
  // reference to the command, so it must come before the move into the vector.
  cli::MarkWorkspaceWriter(*restore);
  out.push_back(std::move(restore));

  // Left out of the help because users are not meant to start it by hand. Its Run captures the
  // runner alone, as runMountSupervisor takes no options.
  auto mountd = std::make_unique<Command>("mountd", "Run the mount supervisor, the one process that serves a user's lazy workspaces");
  mountd->Hidden = true;
  mountd->Args = cli::NoArgs("tw mountd");
  mountd->Run = [r](const Context& ctx, Command&, const std::vector<std::string>&) -> Err {
    return runMountSupervisor(r, ctx);
  };
  out.push_back(std::move(mountd));

  // This command does work of its own and also has a subcommand: tw checkpoint saves, tw
  // checkpoint list shows. NoArgs keeps a message typed without -m from being accepted as a stray
  // argument.
  auto checkpoint = std::make_unique<Command>("checkpoint", "Save a lazy workspace's edits on this machine, to rewind to or fork later");
  checkpoint->Long = kCheckpointLong;
  checkpoint->Args = cli::NoArgs("tw checkpoint [-m message]");
  checkpoint->Flags().String("message", "m", "", "what the checkpoint is, for tw checkpoint list");
  checkpoint->Run = [r, opts](const Context& ctx, Command& cmd, const std::vector<std::string>&) -> Err {
    return runCheckpoint(r, *opts, ctx, cmd.Flags().GetString("message"));
  };
  auto cpList = std::make_unique<Command>("list", "List the workspace's checkpoints, newest first");
  cpList->Args = cli::NoArgs("tw checkpoint list");
  cpList->Run = [r, opts](const Context&, Command&, const std::vector<std::string>&) -> Err {
    return runCheckpointList(r, *opts);
  };
  // The subcommand has to be added while checkpoint still points to the parent, one line before
  // the parent itself is moved away.
  checkpoint->AddCommand(std::move(cpList));
  out.push_back(std::move(checkpoint));

  auto rewind = std::make_unique<Command>(
      "rewind [checkpoint]", "Put a lazy workspace back to a checkpoint (default: the newest that differs from now)");
  rewind->Long = kRewindLong;
  rewind->Args = cli::MaxArgs(1, "tw rewind [checkpoint]");
  rewind->Run = [r, opts](const Context& ctx, Command&, const std::vector<std::string>& args) -> Err {
    // Without an argument runRewind gets an empty name and has to choose the checkpoint itself;
    // otherwise the name is passed on as typed.
    return runRewind(r, *opts, ctx, args.empty() ? "" : args[0]);
  };
  cli::MarkWorkspaceWriter(*rewind);
  out.push_back(std::move(rewind));

  auto fork = std::make_unique<Command>(
      "fork <checkpoint> <dir>", "Mount a new lazy workspace at dir showing a checkpoint, on the base it was taken on");
  fork->Args = cli::ExactArgs(2, "tw fork <checkpoint> <dir>");
  fork->Run = [r, opts](const Context& ctx, Command&, const std::vector<std::string>& args) -> Err {
    // Both values are plain strings, so the compiler would not notice a swap: the checkpoint comes
    // first, then the directory, as in the usage line.
    return runFork(r, *opts, ctx, args[0], args[1]);
  };
  cli::MarkWorkspaceWriter(*fork);
  out.push_back(std::move(fork));

  // The cache command is built whole by the store module and gets the same runner and options
  // pointer, so the lifetime rule for opts holds for it too.
  out.push_back(store::cacheCommand(r, opts));
  return out;
}

}  // namespace tw::mount
