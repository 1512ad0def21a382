// The cs group: use lines, aliases, help, flags, argument rules and run
// steps. Flag storage belongs to each command tree, so every run starts from
// the defaults; run steps copy the options when they run, after the root's
// pre-run hook filled them.
#include "changesets/commands.h"

#include <memory>
#include <string>
#include <vector>

#include "base/coded_error.h"
#include "changesets/capture.h"
#include "changesets/flags.h"
#include "changesets/ops.h"
#include "cli/diff_context.h"
#include "cli/validators.h"
#include "cli/workspace_access.h"

namespace tw::changesets {
namespace {

using cli::Command;
using Args = std::vector<std::string>;

// Builds the cs command tree and turns each parsed command line into one call to an operation. The
// builders make a leaf, register its flags against heap storage, and set a Run closure that shares
// that storage; changesetCommand gathers the leaves under one group. At run time, parsing has
// filled the storage, Run checks what it can without the server, and plain values go to an
// operation, either directly or inside cli::withChangesetSession, which turns the optional
// changeset argument into a session and a target. Flags are bound by raw address, so their storage
// has to stay alive and in place for as long as the command does.
std::unique_ptr<Command> createCommand(const cli::Runner& r, cli::Options* opts) {
  constexpr const char* kUsage =
      "tw cs create [-m|--title title] [--description text] [--all] [--submit] [--if-changed | --allow-empty] [--yes]";
  auto c = leaf("create", "Create a changeset from workspace edits", cli::NoArgs(kUsage));
  c->Annotations["schema-excluded"] = "true";
  struct flags {
    std::string title, message, description, descriptionFile, watchTimeout;
    bool all = false, submit = false;
    emptyChangesetOptions empty;
    reviewOptions review;
  };
  // The flag set keeps plain addresses into this struct, and the copy of f captured by Run keeps
  // it allocated after the builder returns. A struct on the stack would leave those addresses
  // dangling by the time the command line is parsed.
  auto f = std::make_shared<flags>();
  auto& fs = c->Flags();
  fs.String("title", "", "CLI changeset", "changeset title", &f->title);
  fs.String("message", "m", "", "changeset title (alias for --title)", &f->message);
  fs.String("description", "", "", "changeset description (Markdown)", &f->description);
  fs.String("description-file", "", "", "read the description from a file, or standard input with -",
            &f->descriptionFile);
  fs.Bool("all", "", false, "snapshot all current workspace edits", &f->all);
  fs.Bool("submit", "", false, "submit the changeset once required checks pass, and wait for it to land", &f->submit);
  fs.String("watch-timeout", "", "15m",
            "with --submit, how long to wait for required checks and for the changeset to land", &f->watchTimeout);
  // Both option groups register the addresses of their own members, so addFlags has to be called
  // on the instances inside f. Calling it on a temporary and copying the result would bind the
  // flags to the wrong object.
  f->empty.addFlags(*c);
  f->review.addFlags(*c);
  c->Run = [r, opts, f](const Context& ctx, Command& cmd, const Args&) -> Err {
    cli::Options o = *opts;
    createRequest req;
    // Both spellings of the title go in together with cmd, because the values alone do not show
    // what was typed: --title already holds "CLI changeset" when neither flag is given.
    auto title = reconcileTitleMessageFlags(cmd, "message", f->message, "title", f->title);
    if (!title) return title.error();
    req.title = *title;
    // The timeout is parsed only under --submit, since nothing waits without it. Otherwise the
    // text is left unread and req.watchTimeout keeps its initial value.
    if (f->submit) {
      auto d = cli::ParsePositiveDurationFlag("watch-timeout", f->watchTimeout);
      if (!d) return d.error();
      req.watchTimeout = *d;
    }
    // Resolved before the operation starts, so a description that cannot be read ends the command
    // before any changeset is created. The runner's input is passed along for the case where the
    // file is given as "-".
    auto description = changesetDescriptionFlag(&r.in(), f->description, f->descriptionFile);
    if (!description) return description.error();
    req.description = *description;
    req.submit = f->submit;
    req.yes = f->review.yes;
    // Copied as it is: --if-changed together with --allow-empty is not refused here but by
    // validate(), the first thing runChangesetCreateWithOptions calls.
    req.empty = f->empty;
    return runChangesetCreateWithOptions(r, ctx, o, req);
  };
  cli::MarkWorkspaceWriter(*c);
  return c;
}

// Passes both flags on unchecked. Only the value of --title is handed over, so runChangesetCapture
// cannot tell a typed title from the default "agent changeset".
std::unique_ptr<Command> captureCommand(const cli::Runner& r, cli::Options* opts) {
  auto c = leaf("capture", "Capture current workspace edits as a patchset (create or update)",
                cli::NoArgs("tw cs capture [--title title]"));
  c->Hidden = true;
  struct flags {
    std::string title;
    bool noChecks = false;
  };
  auto f = std::make_shared<flags>();
  auto& fs = c->Flags();
  fs.String("title", "", "agent changeset", "changeset title used when creating", &f->title);
  fs.Bool("no-checks", "", false, "skip capture-time checks", &f->noChecks);
  c->Run = [r, opts, f](const Context& ctx, Command&, const Args&) -> Err {
    cli::Options o = *opts;
    return runChangesetCapture(r, ctx, o, f->title, f->noChecks);
  };
  cli::MarkWorkspaceWriter(*c);
  return c;
}

// Takes neither arguments nor flags of its own, so runChangesetUpdate receives no changeset id and
// has to find the current one from the workspace.
std::unique_ptr<Command> updateCommand(const cli::Runner& r, cli::Options* opts) {
  auto c = leaf("update", "Create a new patchset for the current changeset", cli::NoArgs("tw cs update"));
  c->Annotations["schema-excluded"] = "true";
  c->Run = [r, opts](const Context& ctx, Command&, const Args&) -> Err {
    cli::Options o = *opts;
    return runChangesetUpdate(r, ctx, o);
  };
  cli::MarkWorkspaceWriter(*c);
  return c;
}

std::unique_ptr<Command> submitCommand(const cli::Runner& r, cli::Options* opts) {
  auto c = leaf("submit [changeset]", "Submit the current changeset",
                cli::MaxArgs(1, "tw cs submit [changeset] [--no-watch] [--watch-timeout 15m]"));
  c->Annotations["schema-excluded"] = "true";
  struct flags {
    std::string watchTimeout;
    bool noWatch = false;
  };
  auto f = std::make_shared<flags>();
  auto& fs = c->Flags();
  fs.Bool("no-watch", "", false, "return after submit is accepted without waiting for publish", &f->noWatch);
  fs.String("watch-timeout", "", "15m", "maximum time to wait for required checks that have not reported, and for publish",
            &f->watchTimeout);
  c->Run = [r, opts, f](const Context& ctx, Command&, const Args& args) -> Err {
    // Parsed even when --no-watch is given, so a malformed timeout fails the command before
    // anything is submitted.
    auto d = cli::ParsePositiveDurationFlag("watch-timeout", f->watchTimeout);
    if (!d) return d.error();
    cli::Options o = *opts;
    // The flag is negative and the parameter positive: with no flag, noWatch is false and the call
    // receives true, meaning wait for up to *d; with --no-watch it receives false.
    return runChangesetSubmit(r, ctx, o, arg0(args), !f->noWatch, *d);
  };
  cli::MarkWorkspaceWriter(*c);
  return c;
}

std::unique_ptr<Command> statusCommand(const cli::Runner& r, cli::Options* opts) {
  auto c = leaf("status [changeset]", "Show the current changeset status",
                cli::MaxArgs(1, "tw cs status [changeset] [--watch] [--watch-timeout 5m] [--format text|json] [--json]"));
  auto watchTimeout = std::make_shared<std::string>();
  auto& fs = c->Flags();
  // Two separately shared values do the same job as the flags struct in the other builders. Run
  // captures both pointers, which keeps the addresses given to the flag set valid.
  auto watch = std::make_shared<bool>(false);
  fs.Bool("watch", "", false, "wait until the changeset reaches a terminal submitted state", watch.get());
  fs.String("watch-timeout", "", "5m", "maximum time to wait for status changes", watchTimeout.get());
  c->Run = [r, opts, watch, watchTimeout](const Context& ctx, Command&, const Args& args) -> Err {
    // Checked before a session is opened and whether or not --watch is set, so a bad duration is
    // reported without contacting the server.
    auto d = cli::ParsePositiveDurationFlag("watch-timeout", *watchTimeout);
    if (!d) return d.error();
    cli::Options o = *opts;
    // The inner lambda captures o, ctx and the parsed duration by reference. They live in this Run
    // call, so the callback must not be stored and used after withChangesetSession returns.
    return cli::withChangesetSession(r, ctx, arg0(args), [&](cli::Session& s, const cli::ChangesetTarget& t) {
      return runChangesetStatus(s, t, statusRequest{r, o, ctx, *watch, *d});
    });
  };
  return c;
}

// cs show and cs explain: the details of one changeset, plain or explaining.
std::unique_ptr<Command> showCommand(const cli::Runner& r, cli::Options* opts, const char* use, const char* shortHelp,
                                     const char* usage, bool explain) {
  auto c = leaf(use, shortHelp, cli::MaxArgs(1, usage));
  // One body serves two commands. The explain value is captured by copy, so the leaf built with
  // false and the one built with true keep their own setting.
  c->Run = [r, opts, explain](const Context& ctx, Command&, const Args& args) -> Err {
    cli::Options o = *opts;
    return cli::withChangesetSession(r, ctx, arg0(args), [&](cli::Session& s, const cli::ChangesetTarget& t) {
      return runChangesetShow(s, t, r, o, explain);
    });
  };
  return c;
}

std::unique_ptr<Command> versionsCommand(const cli::Runner& r, cli::Options* opts) {
  auto c = leaf("versions [changeset]", "List patchsets for a changeset", cli::MaxArgs(1, "tw cs versions [changeset]"));
  c->Aliases = {"patchsets"};
  c->Run = [r, opts](const Context& ctx, Command&, const Args& args) -> Err {
    cli::Options o = *opts;
    return cli::withChangesetSession(r, ctx, arg0(args), [&](cli::Session& s, const cli::ChangesetTarget& t) {
      // Uses the id from the resolved target rather than the argument, which may have been left
      // out.
      return runChangesetVersions(s, o, t.ChangesetID);
    });
  };
  return c;
}

std::unique_ptr<Command> conversationCommand(const cli::Runner& r, cli::Options* opts) {
  auto c = leaf("conversation [changeset]", "Show the agent conversation that produced each patchset",
                cli::MaxArgs(1, "tw cs conversation [changeset] [--patchset n]"));
  c->Hidden = true;
  // Kept as text rather than a number, so an empty string can stand for "no patchset chosen". The
  // text is passed on as typed; nothing here checks that it is a number.
  auto patchset = std::make_shared<std::string>();
  c->Flags().String("patchset", "", "", "only show the conversation for this patchset number", patchset.get());
  c->Run = [r, opts, patchset](const Context& ctx, Command&, const Args& args) -> Err {
    cli::Options o = *opts;
    return cli::withChangesetSession(r, ctx, arg0(args), [&](cli::Session& s, const cli::ChangesetTarget& t) {
      return runChangesetConversation(s, o, t.ChangesetID, *patchset);
    });
  };
  return c;
}

std::unique_ptr<Command> diffCommand(const cli::Runner& r, cli::Options* opts) {
  auto c = leaf("diff [changeset]", "Show a server-side changeset diff",
                cli::MaxArgs(1, "tw cs diff [changeset] [--patchset n|id] [--from n|id --to n|id]"));
  c->Annotations["schema-excluded"] = "true";
  struct flags {
    std::string patchset, from, to;
    bool nameOnly = false, stat = false;
    // The starting value for the context line count. AddDiffContextFlag registers the flag against
    // this field, and Run later reads it back through DiffContextFromFlag.
    int unified = 3;
  };
  auto f = std::make_shared<flags>();
  auto& fs = c->Flags();
  fs.String("patchset", "", "", "patchset number or id to diff against its base", &f->patchset);
  fs.String("from", "", "", "patchset number or id to diff from", &f->from);
  fs.String("to", "", "", "patchset number or id to diff to", &f->to);
  fs.Bool("name-only", "", false, "show only changed path names", &f->nameOnly);
  fs.Bool("stat", "", false, "show a compact changed-path summary", &f->stat);
  cli::AddDiffContextFlag(c.get(), &f->unified);
  c->Run = [r, opts, f](const Context& ctx, Command& cmd, const Args& args) -> Err {
    cli::Options o = *opts;
    // Takes cmd as well as the number, and is worked out once, before the session opens; the
    // callback then only reads the result.
    cli::DiffContext context = cli::DiffContextFromFlag(&cmd, f->unified);
    return cli::withChangesetSession(r, ctx, arg0(args), [&](cli::Session& s, const cli::ChangesetTarget& t) {
      // The three patchset selectors are handed over as typed, each empty when its flag was not
      // given, so choosing between one patchset against its base and a from/to pair is left to
      // runChangesetDiffBody.
      return runChangesetDiffBody(s, o, t.ChangesetID, f->patchset, f->from, f->to, f->nameOnly, f->stat, context);
    });
  };
  return c;
}

std::unique_ptr<Command> checkCommand(const cli::Runner& r, cli::Options* opts) {
  auto c = leaf("check <changeset> <check-name>", "Report a changeset check result",
                cli::ExactArgs(2, "tw cs check <changeset> <check-name> --status pass|fail"));
  auto status = std::make_shared<std::string>();
  c->Flags().String("status", "", "", "check status: pass or fail", status.get());
  c->Run = [r, opts, status](const Context& ctx, Command&, const Args& args) -> Err {
    cli::Options o = *opts;
    // Indexing args directly relies on the ExactArgs(2) rule above; loosening that rule would make
    // these reads run past the end. The status text is not compared with pass or fail here, and is
    // empty when the flag is left out.
    return runChangesetCheck(r, ctx, o, args[0], args[1], *status);
  };
  return c;
}

std::unique_ptr<Command> abandonCommand(const cli::Runner& r, cli::Options* opts) {
  auto c = leaf("abandon [changeset]", "Abandon a changeset", cli::MaxArgs(1, "tw cs abandon [changeset]"));
  auto reason = std::make_shared<std::string>();
  c->Flags().String("reason", "", "", "abandon reason", reason.get());
  // The reason is optional: without --reason, an empty string reaches runChangesetAbandon.
  c->Run = [r, opts, reason](const Context& ctx, Command&, const Args& args) -> Err {
    cli::Options o = *opts;
    return cli::withChangesetSession(r, ctx, arg0(args), [&](cli::Session& s, const cli::ChangesetTarget& t) {
      return runChangesetAbandon(s, t, r, o, *reason);
    });
  };
  // Abandon carries the same writer mark as create, capture, update and submit, although it goes
  // through a changeset session like the reading commands do.
  cli::MarkWorkspaceWriter(*c);
  return c;
}

std::unique_ptr<Command> approveCommand(const cli::Runner& r, cli::Options* opts) {
  auto c = leaf("approve <changeset>", "Approve the current patchset of a changeset",
                cli::ExactArgs(1, "tw cs approve <changeset>"));
  c->Run = [r, opts](const Context& ctx, Command&, const Args& args) -> Err {
    cli::Options o = *opts;
    // The changeset is required here, unlike in most commands of the group, so approving never
    // falls back to the workspace's changeset. ExactArgs(1) is what makes args[0] valid.
    return cli::withChangesetSession(r, ctx, args[0], [&](cli::Session& s, const cli::ChangesetTarget& t) {
      // Receives both the resolved target and the text the user typed for it.
      return runChangesetApprove(s, t, r, o, args[0]);
    });
  };
  return c;
}

std::unique_ptr<Command> linkCommand(const cli::Runner& r, cli::Options* opts) {
  auto c = leaf("link [changeset]", "Print a changeset's web link, checked to exist (default: the workspace's changeset)",
                cli::MaxArgs(1, "tw cs link [changeset]"));
  c->Run = [r, opts](const Context& ctx, Command&, const Args& args) -> Err {
    cli::Options o = *opts;
    // No session is opened at this level; the argument goes to runChangesetLink unresolved, and
    // that call has to find the changeset itself.
    return runChangesetLink(r, ctx, o, arg0(args));
  };
  return c;
}

// One argument: the user, on the workspace's changeset; two: the changeset
// and the user.
struct changesetAndUser {
  // An empty changeset means none was named, and the workspace's own is intended.
  std::string changeset, user;
};
// The position of the user depends on the count: "42 alice" gives changeset "42" and user "alice",
// while "alice" alone gives an empty changeset and user "alice". A single argument is therefore
// always read as a user, even if it looks like a changeset.
changesetAndUser splitOptionalChangesetAndUserArgs(const Args& args) {
  if (args.size() >= 2) return {args[0], args[1]};
  return {"", arg0(args)};
}

using userAction = Err (*)(const cli::Runner&, const Context&, const cli::Options&, const std::string&,
                           const std::string&);

// Shared by handoff and by adding and removing collaborators, which differ only in their texts and
// in the action. The action is a plain function pointer, so it can be captured by value, and any
// function passed in must match the userAction signature exactly.
std::unique_ptr<Command> userCommand(const cli::Runner& r, cli::Options* opts, const char* use, const char* shortHelp,
                                     const char* usage, userAction action) {
  // At least one argument is required because the user has no default; the upper limit of two
  // matters as well, since the split ignores anything after the second.
  auto c = leaf(use, shortHelp, cli::RangeArgs(1, 2, usage));
  c->Run = [r, opts, action](const Context& ctx, Command&, const Args& args) -> Err {
    cli::Options o = *opts;
    auto [changeset, user] = splitOptionalChangesetAndUserArgs(args);
    return action(r, ctx, o, changeset, user);
  };
  return c;
}

std::unique_ptr<Command> listCommand(const cli::Runner& r, cli::Options* opts) {
  auto c = leaf("list", "List changesets for a slice", cli::NoArgs("tw cs list [--slice slice|account:slice] [--status status]"));
  struct flags {
    std::string slice, status;
    // The same 20 is given as the flag's default below; change both together, or the struct and
    // the help text disagree.
    int limit = 20;
  };
  auto f = std::make_shared<flags>();
  auto& fs = c->Flags();
  fs.String("slice", "", "", "authoring slice, defaults to current workspace slice", &f->slice);
  fs.String("status", "", "", "status filter", &f->status);
  fs.Int("limit", "n", 20, "maximum changesets to list", &f->limit);
  c->Run = [r, opts, f](const Context& ctx, Command&, const Args&) -> Err {
    cli::Options o = *opts;
    // Empty slice and status strings mean the flags were not given; the fallback to the
    // workspace's slice happens inside runChangesetList.
    return runChangesetList(r, ctx, o, f->slice, f->status, f->limit);
  };
  return c;
}

std::unique_ptr<Command> editCommand(const cli::Runner& r, cli::Options* opts) {
  auto c = leaf("edit [changeset]", "Change an open changeset's title or description",
                cli::MaxArgs(1, "tw cs edit [changeset] [-m|--title title] [--description text | --description-file file]"));
  c->Long =
      "Change the title (one line, like a commit subject) or the description (Markdown) of an open changeset: the "
      "workspace's current one, or the one named. Together they are the message of the commit it lands as, so they "
      "cannot be changed once it is submitted. Pass --description-file - to read the description from standard "
      "input.";
  struct flags {
    std::string title, message, description, descriptionFile;
  };
  auto f = std::make_shared<flags>();
  auto& fs = c->Flags();
  fs.String("title", "", "", "the new title", &f->title);
  fs.String("message", "m", "", "alias for --title", &f->message);
  fs.String("description", "", "", "the new description; --description '' clears it", &f->description);
  fs.String("description-file", "", "", "read the new description from a file, or standard input with -",
            &f->descriptionFile);
  c->Run = [r, opts, f](const Context& ctx, Command& cmd, const Args& args) -> Err {
    cli::Options o = *opts;
    auto title = reconcileTitleMessageFlags(cmd, "message", f->message, "title", f->title);
    if (!title) return title.error();
    auto description = changesetDescriptionFlag(&r.in(), f->description, f->descriptionFile);
    if (!description) return description.error();
    // Optionals separate "leave it alone" from "set it to empty". With --description '' the flag
    // counts as changed and newDescription holds an empty string, which clears the text; with no
    // description flag it stays unset. Passing the plain strings would wipe the description on
    // each title-only edit.
    std::optional<std::string> newTitle, newDescription;
    // Either spelling counts as a title change, so both names have to be tested; testing only
    // "title" would drop an edit made with -m.
    if (cmd.Flags().Changed("title") || cmd.Flags().Changed("message")) newTitle = *title;
    if (cmd.Flags().Changed("description") || cmd.Flags().Changed("description-file")) newDescription = *description;
    return runChangesetEdit(r, ctx, o, arg0(args), newTitle, newDescription);
  };
  return c;
}

// The collaborators group lists when given no subcommand.
std::unique_ptr<Command> collaboratorsCommand(const cli::Runner& r, cli::Options* opts) {
  // Stored once and copied into both the group and its list subcommand, so "cs collaborators 42"
  // and "cs collaborators list 42" behave the same.
  auto listRun = [r, opts](const Context& ctx, Command&, const Args& args) -> Err {
    cli::Options o = *opts;
    return cli::withChangesetSession(r, ctx, arg0(args), [&](cli::Session& s, const cli::ChangesetTarget& t) {
      return runChangesetCollaboratorsList(s, t, r, o);
    });
  };
  auto group = leaf("collaborators [changeset]", "List, add or remove collaborators on a changeset",
                    cli::MaxArgs(1, "tw cs collaborators [list|add|rm] ..."));
  group->Aliases = {"collaborator"};
  group->Run = listRun;
  auto list = leaf("list [changeset]", "List collaborators on a changeset",
                   cli::MaxArgs(1, "tw cs collaborators list [changeset]"));
  list->Aliases = {"ls"};
  list->Run = listRun;
  // Ownership moves into the group and list is null afterwards, so its aliases and Run have to be
  // set before this line.
  group->AddCommand(std::move(list));
  group->AddCommand(userCommand(r, opts, "add [changeset] <user>", "Add a collaborator to an open changeset",
                                "tw cs collaborators add [changeset] <user>", runChangesetCollaboratorAdd));
  // Held in a local, unlike the add command, because its aliases must be set before it is moved
  // into the group.
  auto rm = userCommand(r, opts, "rm [changeset] <user>", "Remove a collaborator from an open changeset",
                        "tw cs collaborators rm [changeset] <user>", runChangesetCollaboratorRemove);
  rm->Aliases = {"remove", "delete"};
  group->AddCommand(std::move(rm));
  return group;
}

}  // namespace

// Registers the addresses of this object's members, so the object must not move or be destroyed
// while cmd can still parse flags. Parsing accepts both flags at once; validate() is the step that
// refuses the pair.
void emptyChangesetOptions::addFlags(cli::Command& cmd) {
  cmd.Flags().Bool("if-changed", "", false, "when nothing changed, create nothing and exit 0 (for scheduled jobs)",
                   &ifChanged);
  cmd.Flags().Bool("allow-empty", "", false, "create the changeset even when nothing changed", &allowEmpty);
}

// Neither flag is a valid choice too: an unchanged workspace is then reported as an error. Only
// the pair is refused, since one asks for nothing to be created and the other for an empty
// changeset.
Err emptyChangesetOptions::validate() const {
  if (ifChanged && allowEmpty) return UserError("invalid_args", "use --if-changed or --allow-empty, not both");
  return {};
}

// Binds --yes to this object's member, with the same lifetime rule as the empty-changeset flags.
// Run copies the value into the request, from where it reaches the review of the edits.
void reviewOptions::addFlags(cli::Command& cmd) {
  cmd.Flags().Bool("yes", "", false, "create the changeset without asking about large or repeated path additions",
                   &yes);
}

// Each builder copies the runner into its closures but keeps opts as a pointer, so the options
// object must outlive the returned tree. The caller owns the group, and the group owns its
// children.
std::unique_ptr<cli::Command> changesetCommand(const cli::Runner& r, cli::Options* opts) {
  auto group = std::make_unique<Command>(
      "cs", "Manage changesets: list, show, status, edit, collaborators, handoff, link, update, submit");
  group->Aliases = {"changeset"};
  group->Annotations["schema-group"] = "true";
  // Any arguments, a word that names no subcommand included: the help and
  // missing_subcommand.
  group->Args = [](const Command&, const Args&) -> Err { return {}; };
  // Reached when no child command matches, which is why the argument rule above accepts
  // everything: a stricter rule would fail first with a different error.
  group->Run = cli::RequireSubcommand("cs");

  group->AddCommand(createCommand(r, opts));
  group->AddCommand(captureCommand(r, opts));
  group->AddCommand(updateCommand(r, opts));
  group->AddCommand(submitCommand(r, opts));
  group->AddCommand(statusCommand(r, opts));
  // Show and explain come from the same builder; the final argument, false here and true for
  // explain, is the only difference in what they run.
  group->AddCommand(showCommand(r, opts, "show [changeset]", "Show changeset details", "tw cs show [changeset]", false));
  group->AddCommand(linkCommand(r, opts));
  group->AddCommand(showCommand(r, opts, "explain [changeset]", "Explain changeset validation inputs",
                                "tw cs explain [changeset]", true));
  group->AddCommand(versionsCommand(r, opts));
  group->AddCommand(conversationCommand(r, opts));
  group->AddCommand(diffCommand(r, opts));
  group->AddCommand(approveCommand(r, opts));
  group->AddCommand(checkCommand(r, opts));
  group->AddCommand(abandonCommand(r, opts));
  group->AddCommand(listCommand(r, opts));
  group->AddCommand(editCommand(r, opts));
  group->AddCommand(collaboratorsCommand(r, opts));
  // Handoff reuses the one-or-two-argument form of the collaborator commands, but sits directly
  // under cs.
  group->AddCommand(userCommand(r, opts, "handoff [changeset] <user>",
                                "Hand off an open changeset to a new author, preserving the original author",
                                "tw cs handoff [changeset] <user>", runChangesetHandoff));
  return group;
}

}  // namespace tw::changesets
