// The top-level dependency-tree commands: use lines, help, flags, argument
// rules and the step from flag parsing to the operation. Flag storage
// belongs to each command tree; run steps copy the options when they run,
// after the root's pre-run hook filled them.
#include "stacks/commands.h"

#include <memory>
#include <string>
#include <vector>

#include "base/coded_error.h"
#include "changesets/flags.h"
#include "changesets/stack_submit.h"
#include "cli/schema_meta.h"
#include "cli/validators.h"
#include "cli/workspace_access.h"
#include "stacks/ops.h"
#include "workspace/stack_view.h"

namespace tw::stacks {
namespace {

using changesets::arg0;
using changesets::leaf;
using cli::Command;
using Args = std::vector<std::string>;

// Builds tw create. The run step settles the title, then the timeout, then the description, and
// returns at the first error, so runStackCreate sees a request whose flag values have already
// parsed.
std::unique_ptr<Command> createCommand(const cli::Runner& r, cli::Options* opts) {
  auto c = leaf("create", "Create a changeset from workspace edits",
                cli::NoArgs("tw create --message title [--description text] [--all] [--submit] [--if-changed | "
                            "--allow-empty] [--base changeset] [--sibling] [--root] [--yes]"));
  c->Long =
      "Create a changeset from workspace edits. With --submit, also submit it: tw create waits for required checks "
      "that have no result yet (up to --watch-timeout), submits, and waits for it to land. A file's path in the "
      "changeset is its path in the workspace; no flag re-bases paths. When files would be added to a directory that "
      "is new, tw create lists those directories first, and asks before adding 100 or more files to one (--yes skips "
      "the question); it refuses when files would repeat the slice's own path.";
  struct flags {
    std::string message, title, description, descriptionFile, base, watchTimeout;
    bool root = false, sibling = false, all = false, submit = false;
    changesets::emptyChangesetOptions empty;
    changesets::reviewOptions review;
  };
  // The flags parse into this struct through raw pointers. It lives on the heap and the run step
  // shares ownership, so the addresses stay valid after this function returns and when the closure
  // is copied. The other builders with flags below do the same.
  auto f = std::make_shared<flags>();
  auto& fs = c->Flags();
  fs.String("message", "m", "",
            "changeset title: one line, like a commit subject. A message of several lines is split: the first line is "
            "the title, the rest the description",
            &f->message);
  fs.String("title", "", "", "alias for --message", &f->title);
  fs.String("description", "", "",
            "changeset description (Markdown): what and why, shown on its page and, after the title, in the commit "
            "message",
            &f->description);
  fs.String("description-file", "", "", "read the description from a file, or from standard input with -",
            &f->descriptionFile);
  fs.String("base", "", "", "base changeset id or handle", &f->base);
  fs.Bool("root", "", false,
          "start a new dependency tree instead of stacking on the active changeset (file paths are not affected)",
          &f->root);
  fs.Bool("sibling", "", false, "create a sibling of the active changeset", &f->sibling);
  fs.Bool("all", "", false, "snapshot all current workspace edits", &f->all);
  fs.Bool("submit", "", false, "submit the changeset once required checks pass, and wait for it to land", &f->submit);
  fs.String("watch-timeout", "", "15m",
            "with --submit, how long to wait for required checks and for the changeset to land", &f->watchTimeout);
  // Both option groups add flags of their own to the command. The run step copies empty whole into
  // the request and takes just yes from review.
  f->empty.addFlags(*c);
  f->review.addFlags(*c);
  c->Run = [r, opts, f](const Context& ctx, Command& cmd, const Args&) -> Err {
    cli::Options o = *opts;
    changesets::stackCreateRequest req;
    // --message and --title set the same value, so both go through one helper, which gets the
    // command as well as the two strings. Its error ends the run before any other flag is looked
    // at.
    auto title = changesets::reconcileTitleMessageFlags(cmd, "message", f->message, "title", f->title);
    if (!title) return title.error();
    req.title = *title;
    // Without --submit the timeout is not parsed: a malformed --watch-timeout goes unreported and
    // the request keeps its default. With --submit the flag's own default, 15m, is parsed here
    // like a typed value.
    if (f->submit) {
      auto d = cli::ParsePositiveDurationFlag("watch-timeout", f->watchTimeout);
      if (!d) return d.error();
      req.watchTimeout = *d;
    }
    // With "-" as the file this reads standard input, so it comes after the title and timeout
    // checks: a mistake in those is reported before any input is consumed.
    auto description = changesets::changesetDescriptionFlag(&r.in(), f->description, f->descriptionFile);
    if (!description) return description.error();
    req.description = *description;
    req.base = f->base;
    req.root = f->root;
    req.sibling = f->sibling;
    req.submit = f->submit;
    req.yes = f->review.yes;
    req.empty = f->empty;
    return changesets::runStackCreate(r, ctx, o, req);
  };
  cli::MarkWorkspaceWriter(*c);
  return c;
}

// Builds tw submit. The run step turns the flags into the arguments of runStackSubmit, which tw
// modify --submit calls as well, so a change to that signature or its meaning touches both
// commands.
std::unique_ptr<Command> submitCommand(const cli::Runner& r, cli::Options* opts) {
  auto c = leaf("submit [changeset]", "Submit the active changeset or dependent changesets",
                cli::MaxArgs(1, "tw submit [changeset] [--with-dependencies] [--subtree changeset] [--no-watch]"));
  struct flags {
    bool withDependencies = false, noWatch = false;
    std::string subtree, watchTimeout;
  };
  auto f = std::make_shared<flags>();
  auto& fs = c->Flags();
  fs.Bool("with-dependencies", "", false, "submit dependent changesets together", &f->withDependencies);
  fs.String("subtree", "", "", "submit one dependency subtree", &f->subtree);
  fs.Bool("no-watch", "", false, "return after submit is accepted without waiting for publish", &f->noWatch);
  fs.String("watch-timeout", "", "15m",
            "maximum time to wait for required checks that have not reported, and for publish", &f->watchTimeout);
  c->Run = [r, opts, f](const Context& ctx, Command&, const Args& args) -> Err {
    cli::Options o = *opts;
    // Parsed on each run, with --no-watch too, so a malformed value is refused before the submit
    // starts. In create and modify the same flag counts just with --submit.
    auto d = cli::ParsePositiveDurationFlag("watch-timeout", f->watchTimeout);
    if (!d) return d.error();
    // The flag is negative and the parameter positive: without --no-watch the value passed is true
    // and the command waits.
    return changesets::runStackSubmit(r, ctx, o, arg0(args), f->withDependencies, f->subtree, !f->noWatch, *d);
  };
  cli::MarkWorkspaceWriter(*c);
  return c;
}

// Builds tw modify, which runs up to two operations in turn: the new patchset, then, with
// --submit, the submit of the active changeset.
std::unique_ptr<Command> modifyCommand(const cli::Runner& r, cli::Options* opts) {
  auto c = leaf("modify", "Create a new patchset for the active changeset",
                cli::NoArgs("tw modify [--all] [-m title] [--no-update-dependents] [--submit] [--watch-timeout 15m]"));
  c->Long =
      "Create a new patchset for the active changeset from workspace edits. With --submit, also submit it: tw modify "
      "waits for required checks that have no result yet (up to --watch-timeout), submits, and waits for it to land.";
  struct flags {
    std::string message, title, watchTimeout;
    bool submit = false, noUpdateDependents = false, all = false;
  };
  auto f = std::make_shared<flags>();
  auto& fs = c->Flags();
  fs.String("message", "m", "", "new title for the changeset (as tw cs edit --title)", &f->message);
  fs.String("title", "", "", "alias for --message", &f->title);
  fs.Bool("submit", "", false, "submit the changeset once required checks pass, and wait for it to land", &f->submit);
  fs.String("watch-timeout", "", "15m",
            "with --submit, how long to wait for required checks and for the changeset to land", &f->watchTimeout);
  fs.Bool("no-update-dependents", "", false, "do not update dependent changesets after modifying",
          &f->noUpdateDependents);
  fs.Bool("all", "", false, "snapshot all current workspace edits", &f->all);
  c->Run = [r, opts, f](const Context& ctx, Command& cmd, const Args&) -> Err {
    cli::Options o = *opts;
    auto title = changesets::reconcileTitleMessageFlags(cmd, "message", f->message, "title", f->title);
    if (!title) return title.error();
    // The zero is a placeholder that no operation sees: without --submit the run step returns
    // before the timeout is used, and with it the parsed value replaces the zero.
    Duration timeout{0};
    // Parsed before runStackModify on purpose of order: a bad timeout then stops the command while
    // nothing has changed. Checked later, it would fail with the patchset made and the submit not
    // started.
    if (f->submit) {
      auto d = cli::ParsePositiveDurationFlag("watch-timeout", f->watchTimeout);
      if (!d) return d.error();
      timeout = *d;
    }
    // --all changes nothing: every edit of the workspace is taken.
    if (Err e = runStackModify(r, ctx, o, *title, f->noUpdateDependents)) return e;
    // A failed modify has already returned above, so the submit below runs only after a modify
    // that succeeded. Nothing here takes the new patchset back if the submit then fails.
    if (!f->submit) return {};
    // These arguments match a plain tw submit: no changeset named, which means the active one, no
    // dependents, no subtree, and waiting switched on. The timeout is the one value the user can
    // set from tw modify.
    return changesets::runStackSubmit(r, ctx, o, "", false, "", true, timeout);
  };
  cli::MarkWorkspaceWriter(*c);
  return c;
}

// Builds tw update-dependents. Its run step has two separate paths: --continue takes up a replay
// that stopped on conflicts, and everything else starts a new one.
std::unique_ptr<Command> restackCommand(const cli::Runner& r, cli::Options* opts) {
  auto c = leaf("update-dependents [changeset]", "Replay dependent changesets onto current base patchsets",
                cli::MaxArgs(1, "tw update-dependents [changeset] [--children|--all|--continue]"));
  // The hint in the run step below tells the user to run tw restack --continue, so removing this
  // alias would leave the hint pointing at a command that does not exist.
  c->Aliases = {"restack"};
  struct flags {
    bool children = false, all = false, cont = false;
  };
  auto f = std::make_shared<flags>();
  auto& fs = c->Flags();
  fs.Bool("children", "", false, "update the selected changeset and dependents", &f->children);
  fs.Bool("all", "", false, "update all sibling dependency subtrees", &f->all);
  fs.Bool("continue", "", false, "upload resolved conflicts for the active changeset and resume restacking dependents",
          &f->cont);
  c->Run = [r, opts, f](const Context& ctx, Command&, const Args& args) -> Err {
    cli::Options o = *opts;
    if (f->cont) {
      // Continuing works on the active changeset, so a selection next to it would have no meaning.
      // For example, tw restack --continue --all ends here with invalid_args, before any operation
      // starts.
      if (!args.empty() || f->children || f->all) {
        return UserError("invalid_args", "--continue cannot be combined with [changeset], --children, or --all",
                         "Run tw restack --continue after resolving conflicts.");
      }
      return runStackRestackContinue(r, ctx, o);
    }
    return runStackRestack(r, ctx, o, arg0(args), f->children, f->all);
  };
  cli::MarkWorkspaceWriter(*c);
  return c;
}

// Builds tw move. Its flags parse straight into the stackMoveOptions that the operation takes, so
// a new move option needs a field there, not in a local struct as in the other builders.
std::unique_ptr<Command> moveCommand(const cli::Runner& r, cli::Options* opts) {
  auto c = leaf("move [changeset]", "Move or swap a changeset within the dependency tree",
                cli::MaxArgs(1, "tw move [changeset] [--onto <base|root> | --before <changeset> | --up | --down]"));
  auto f = std::make_shared<stackMoveOptions>();
  auto& fs = c->Flags();
  fs.String("onto", "", "", "new base changeset or root", &f->onto);
  fs.String("before", "", "", "insert immediately below this changeset", &f->before);
  fs.Bool("up", "", false, "swap one step toward the top of the stack", &f->up);
  fs.Bool("down", "", false, "swap one step toward the base of the stack", &f->down);
  fs.Int64("order", "", 0, "sibling order under the new base", &f->order);
  c->Run = [r, opts, f](const Context& ctx, Command& cmd, const Args& args) -> Err {
    cli::Options o = *opts;
    // Works on a copy, so that ontoGiven is set for this run and the shared flag storage keeps
    // nothing but what the flags wrote.
    stackMoveOptions mo = *f;
    // An absent --onto and an explicit --onto "" both leave the string empty. Asking the command
    // whether the flag was given is what tells the two apart.
    mo.ontoGiven = cmd.Flags().Changed("onto");
    return runStackMoveWithOptions(r, ctx, o, arg0(args), mo);
  };
  cli::MarkWorkspaceWriter(*c);
  return c;
}

// Builds tw insert. The flag set does not mark --base or --message as required: runStackInsert
// trims both and refuses an empty one, so it is the place to change that rule or its wording.
std::unique_ptr<Command> insertCommand(const cli::Runner& r, cli::Options* opts) {
  auto c = leaf("insert --base <changeset> --message <title>", "Insert a new base changeset before the active dependent",
                cli::NoArgs("tw insert --base <changeset> --message <title>"));
  struct flags {
    std::string base, message, title;
  };
  auto f = std::make_shared<flags>();
  auto& fs = c->Flags();
  fs.String("base", "", "", "base changeset id or handle", &f->base);
  fs.String("message", "m", "", "changeset title", &f->message);
  fs.String("title", "", "", "alias for --message", &f->title);
  c->Run = [r, opts, f](const Context& ctx, Command& cmd, const Args&) -> Err {
    cli::Options o = *opts;
    auto title = changesets::reconcileTitleMessageFlags(cmd, "message", f->message, "title", f->title);
    if (!title) return title.error();
    return runStackInsert(r, ctx, o, f->base, *title);
  };
  cli::MarkWorkspaceWriter(*c);
  return c;
}

// Builds tw detach. The title is optional here, unlike in tw insert: runStackDetach sends it on
// even when it is empty. The argument rule wants exactly one changeset, yet a blank argument gets
// past it and is refused in runStackDetach after trimming.
std::unique_ptr<Command> detachCommand(const cli::Runner& r, cli::Options* opts) {
  auto c = leaf("detach <changeset>", "Detach a dependent changeset into a new dependency tree",
                cli::ExactArgs(1, "tw detach <changeset>"));
  struct flags {
    std::string message, title;
  };
  auto f = std::make_shared<flags>();
  auto& fs = c->Flags();
  fs.String("message", "m", "", "new dependency title", &f->message);
  fs.String("title", "", "", "alias for --message", &f->title);
  c->Run = [r, opts, f](const Context& ctx, Command& cmd, const Args& args) -> Err {
    cli::Options o = *opts;
    auto title = changesets::reconcileTitleMessageFlags(cmd, "message", f->message, "title", f->title);
    if (!title) return title.error();
    return runStackDetach(r, ctx, o, arg0(args), *title);
  };
  cli::MarkWorkspaceWriter(*c);
  return c;
}

// Builds a command that has no flags of its own. The run step keeps a copy of fn, so a lambda
// passed here must not capture references to locals of the caller. It is called with the runner,
// the context, a copy of the options and the arguments, and its result must convert to Err.
template <class Fn>
std::unique_ptr<Command> simple(const char* use, const char* shortHelp, Command::ArgsFunc rule, const cli::Runner& r,
                                cli::Options* opts, Fn fn) {
  auto c = leaf(use, shortHelp, std::move(rule));
  c->Run = [r, opts, fn](const Context& ctx, Command&, const Args& args) -> Err {
    cli::Options o = *opts;
    return fn(r, ctx, o, args);
  };
  return c;
}

// A simple command that moves the workspace (and so holds its lock).
template <class Fn>
std::unique_ptr<Command> moving(const char* use, const char* shortHelp, Command::ArgsFunc rule, const cli::Runner& r,
                                cli::Options* opts, Fn fn) {
  // The writer mark is the sole difference from simple(). A new command that changes which
  // changeset the workspace is on belongs here; one that just displays the tree belongs in
  // simple().
  auto c = simple(use, shortHelp, std::move(rule), r, opts, fn);
  cli::MarkWorkspaceWriter(*c);
  return c;
}

}  // namespace

// The caller owns the returned commands, but each keeps the opts pointer and reads through it when
// it runs, so the options object must live at least that long. The vector keeps the order of the
// push_back calls, so a new command goes where it should appear in the help.
std::vector<std::unique_ptr<Command>> stackCommands(const cli::Runner& r, cli::Options* opts) {
  std::vector<std::unique_ptr<Command>> out;
  out.push_back(createCommand(r, opts));
  out.push_back(modifyCommand(r, opts));
  out.push_back(submitCommand(r, opts));
  // stack and deps display the tree and leave the workspace where it is, so they are built with
  // simple() and carry no writer mark. Their optional argument names a dependency tree, not a
  // changeset.
  auto stack = simple("stack [dependency-tree]", "Show the dependency stack with titles, checks, approvals, and links",
                      cli::MaxArgs(1, "tw stack [dependency-tree]"), r, opts,
                      [](const cli::Runner& r, const Context& ctx, const cli::Options& o, const Args& a) {
                        return runStackOverview(r, ctx, o, arg0(a));
                      });
  // Attached while stack still owns the command; the move into out on the next line leaves the
  // pointer null. This is also why stack and reorder are held in a variable first while their
  // neighbours are pushed directly.
  cli::WithSchemaOutput<stackOverviewOutput>(stack.get());
  out.push_back(std::move(stack));
  out.push_back(simple("deps [dependency-tree]", "Show dependent changesets", cli::MaxArgs(1, "tw deps [dependency-tree]"),
                       r, opts, [](const cli::Runner& r, const Context& ctx, const cli::Options& o, const Args& a) {
                         return runStackShow(r, ctx, o, arg0(a));
                       }));
  out.push_back(restackCommand(r, opts));
  // The argument rule guarantees one argument, so arg0 has a value to return here, whereas for up
  // it may find none.
  out.push_back(moving("switch <changeset>", "Set the active changeset", cli::ExactArgs(1, "tw switch <changeset>"), r,
                       opts, [](const cli::Runner& r, const Context& ctx, const cli::Options& o, const Args& a) {
                         return runStackSwitch(r, ctx, o, arg0(a));
                       }));
  out.push_back(moving("up [changeset]", "Switch to a dependent changeset", cli::MaxArgs(1, "tw up [changeset]"), r,
                       opts, [](const cli::Runner& r, const Context& ctx, const cli::Options& o, const Args& a) {
                         return runStackUp(r, ctx, o, arg0(a));
                       }));
  // The argument of down is a number of steps, whereas the argument of up is a changeset. The
  // lambda spells out its Err result because it can return a parse error as well as the outcome of
  // the operation.
  out.push_back(moving("down [steps]", "Switch to a base changeset", cli::MaxArgs(1, "tw down [steps]"), r, opts,
                       [](const cli::Runner& r, const Context& ctx, const cli::Options& o, const Args& a) -> Err {
                         // Plain tw down moves one step and tw down 3 moves three. An argument
                         // such as x is refused by the parser, so runStackDown is not reached and
                         // the workspace stays put.
                         int64_t steps = 1;
                         if (!a.empty()) {
                           auto n = cli::ParsePositiveIntArg("steps", a[0]);
                           if (!n) return n.error();
                           steps = *n;
                         }
                         return runStackDown(r, ctx, o, steps);
                       }));
  out.push_back(moving("top", "Switch to the top dependent changeset on the current path", cli::NoArgs("tw top"), r,
                       opts, [](const cli::Runner& r, const Context& ctx, const cli::Options& o, const Args&) {
                         return runStackTop(r, ctx, o);
                       }));
  out.push_back(moving("bottom", "Switch to the root changeset", cli::NoArgs("tw bottom"), r, opts,
                       [](const cli::Runner& r, const Context& ctx, const cli::Options& o, const Args&) {
                         return runStackBottom(r, ctx, o);
                       }));
  out.push_back(moveCommand(r, opts));
  // One changeset alone has no order to change, hence the minimum of two. The arguments are handed
  // over whole and in the order typed, base first: tw reorder A B C asks for A nearest the base
  // and C at the top.
  auto reorder = moving("reorder <changeset> <changeset> [changeset...]",
                        "Reorder changesets in the active dependency tree from base to top",
                        cli::MinArgs(2, "tw reorder <changeset> <changeset> [changeset...]"), r, opts,
                        [](const cli::Runner& r, const Context& ctx, const cli::Options& o, const Args& a) {
                          return runStackReorder(r, ctx, o, a);
                        });
  cli::WithSchemaOutput<workspace::stackOutput>(reorder.get());
  out.push_back(std::move(reorder));
  out.push_back(insertCommand(r, opts));
  out.push_back(detachCommand(r, opts));
  return out;
}

}  // namespace tw::stacks
