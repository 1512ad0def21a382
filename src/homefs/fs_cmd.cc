// The fs command tree: flags, argument rules and help; the run functions
// live beside their logic (read_cmds.cc, diff_cmd.cc, mutate_cmds.cc,
// upload_cmd.cc).
#include "homefs/fs_cmd.h"

#include "cli/schema_meta.h"
#include "cli/text_args.h"
#include "cli/validators.h"
#include "homefs/fs_diff_output.h"
#include "homefs/fs_run.h"
#include "store/blob_upload.h"

namespace tw::homefs {

using cli::Command;

// Builds the fs command tree and gives the caller ownership of it. Each subcommand made here gets
// an argument rule and a Run lambda that only unpacks values for a run function; the lambdas index
// their arguments directly, relying on the rule having been checked. Flag values live in shared
// pointers: the flag set writes through the raw pointer and the lambda's copy keeps the value
// alive. The runner is copied into the lambdas, but `opts` stays a plain pointer, so the Options
// object must outlive the tree.
std::unique_ptr<Command> fsCommand(const cli::Runner& r, cli::Options* opts) {
  auto group = std::make_unique<Command>("fs", "Read and mutate files in the signed-in home slice");
  group->Aliases = {"file"};
  group->Long =
      "Read and mutate files in the signed-in home slice without a workspace.\n\n"
      "Each change (mkdir, write, touch, mv, rm, upload) becomes one changeset that is submitted and landed at\n"
      "once; pass --no-submit to leave it open for review instead.";
  group->Annotations[std::string(cli::kSchemaGroup)] = "true";
  group->Run = cli::RequireSubcommand("fs");
  // One value serves the whole group: the lambdas of the mutating commands and the upload command
  // share it, while ls, cat and diff do not take it.
  auto noSubmit = std::make_shared<bool>(false);
  group->PersistentFlags().Bool("no-submit", "", false, "open the changeset for review instead of submitting it",
                                noSubmit.get());

  auto ls = std::make_unique<Command>("ls [remote-path]", "List a remote directory or file in the signed-in home slice");
  ls->Long =
      "List a remote directory or file in the signed-in home slice.\n\n"
      "Without a path the home slice root is listed (for the user zorn that is /zorn, not the local home\n"
      "folder). A given path must be an absolute remote path under the home root, for example /zorn/notes.";
  ls->Args = cli::MaxArgs(1, "tw fs ls [remote-path]");
  auto lsRecursive = std::make_shared<bool>(false);
  auto lsLong = std::make_shared<bool>(false);
  ls->Flags().Bool("recursive", "R", false, "list subdirectories recursively", lsRecursive.get());
  ls->Flags().Bool("long", "l", false, "show mode, size, and short content hash", lsLong.get());
  cli::SendsText(ls.get());
  // MaxArgs(1) also lets through no argument, so the empty case is tested before a[0] is read.
  // Plain "tw fs ls" passes an empty string, which stands for the home root.
  ls->Run = [r, opts, lsRecursive, lsLong](const Context& ctx, Command&, const std::vector<std::string>& a) -> Err {
    return runFSList(ctx, a.empty() ? std::string() : a[0], *lsRecursive, *lsLong, r, *opts);
  };
  // The move leaves `ls` empty, so everything set through it has to come before this line. The
  // same holds for each command below.
  group->AddCommand(std::move(ls));

  auto cat = std::make_unique<Command>("cat <absolute-path>", "Print a remote file");
  cat->Args = cli::ExactArgs(1, "tw fs cat /account/path");
  cli::SendsText(cat.get());
  // Nothing here can make a changeset, so the no-submit flag is not captured.
  cat->Run = [r, opts](const Context& ctx, Command&, const std::vector<std::string>& a) -> Err {
    return runFSCat(ctx, a[0], r, *opts);
  };
  group->AddCommand(std::move(cat));

  auto mkdir = std::make_unique<Command>("mkdir <absolute-path>", "Create a remote directory");
  mkdir->Args = cli::ExactArgs(1, "tw fs mkdir /account/path");
  cli::SendsText(mkdir.get());
  // The flag is read when the command runs, not here: it is not parsed yet while the tree is
  // built, and a plain bool copied now would stay false.
  mkdir->Run = [r, opts, noSubmit](const Context& ctx, Command&, const std::vector<std::string>& a) -> Err {
    return runFileMkdir(ctx, a[0], *noSubmit, r, *opts);
  };
  group->AddCommand(std::move(mkdir));

  auto touch = std::make_unique<Command>("touch <absolute-path>", "Create an empty remote file");
  touch->Args = cli::ExactArgs(1, "tw fs touch /account/path");
  cli::SendsText(touch.get());
  // If the file already exists, runFileTouch reports it as up to date and makes no changeset, so
  // --no-submit then changes nothing.
  touch->Run = [r, opts, noSubmit](const Context& ctx, Command&, const std::vector<std::string>& a) -> Err {
    return runFileTouch(ctx, a[0], *noSubmit, r, *opts);
  };
  group->AddCommand(std::move(touch));

  auto write = std::make_unique<Command>("write <absolute-path> (--text text|--stdin)", "Create or replace a remote file");
  write->Args = cli::ExactArgs(1, "tw fs write /account/path --text text");
  auto text = std::make_shared<std::string>();
  auto fromStdin = std::make_shared<bool>(false);
  // The empty default doubles as "not given": runFSWrite refuses an empty text without --stdin,
  // and a text that is not empty together with it. An empty file can come from touch or from empty
  // standard input.
  write->Flags().String("text", "", "", "file content", text.get());
  write->Flags().Bool("stdin", "", false, "read file content from stdin", fromStdin.get());
  cli::SendsText(write.get(), {"text"});
  write->Run = [r, opts, noSubmit, text, fromStdin](const Context& ctx, Command&,
                                                    const std::vector<std::string>& a) -> Err {
    return runFSWrite(ctx, a[0], *text, *fromStdin, *noSubmit, r, *opts);
  };
  group->AddCommand(std::move(write));

  // The upload command gets the shared pointer itself, not its current value, so it sees what
  // parsing sets later.
  group->AddCommand(fsUploadCommand(r, opts, noSubmit));


  auto diff = std::make_unique<Command>("diff <local-path> <absolute-remote-path>",
                                        "Compare a local file or directory against a remote home slice path");
  diff->Args = cli::ExactArgs(2, "tw fs diff ./local /account/path [--exclude glob]");
  // Giving --exclude twice adds two entries, and the list reaches runFSDiff in full.
  auto diffExcludes = std::make_shared<std::vector<std::string>>();
  diff->Flags().StringArray("exclude", "", {}, "glob pattern to exclude relative to the local source (repeatable)",
                            diffExcludes.get());
  // These names repeat the placeholder in the usage line and the name of the flag, so renaming
  // either means changing this list too.
  cli::SendsText(diff.get(), {"<local-path>", "exclude"});
  diff->Run = [r, opts, diffExcludes](const Context& ctx, Command&, const std::vector<std::string>& a) -> Err {
    return runFSDiff(ctx, a[0], a[1], r, *opts, *diffExcludes);
  };
  // The type given here must be the record runFSDiff writes, since its JSONFields describe that
  // output.
  cli::WithSchemaOutput<fsDiffOutput>(diff.get());
  group->AddCommand(std::move(diff));

  auto mv = std::make_unique<Command>("mv <absolute-old-path> <absolute-new-path>",
                                      "Rename or move a remote file or directory");
  mv->Args = cli::ExactArgs(2, "tw fs mv /account/old /account/new");
  cli::SendsText(mv.get());
  // The order is source, then destination. When the destination is an existing folder the source
  // moves into it: /zorn/a.md moved to /zorn/docs becomes /zorn/docs/a.md.
  mv->Run = [r, opts, noSubmit](const Context& ctx, Command&, const std::vector<std::string>& a) -> Err {
    return runFileMove(ctx, a[0], a[1], *noSubmit, r, *opts);
  };
  group->AddCommand(std::move(mv));

  auto rm = std::make_unique<Command>("rm <absolute-path>", "Delete a remote file or directory");
  rm->Args = cli::ExactArgs(1, "tw fs rm /account/path");
  cli::SendsText(rm.get());
  // runFileRemove looks nothing up at the head before it sends the delete edit, so it has no
  // up-to-date shortcut like those of mkdir, write and touch.
  rm->Run = [r, opts, noSubmit](const Context& ctx, Command&, const std::vector<std::string>& a) -> Err {
    return runFileRemove(ctx, a[0], *noSubmit, r, *opts);
  };
  group->AddCommand(std::move(rm));
  return group;
}

}  // namespace tw::homefs
