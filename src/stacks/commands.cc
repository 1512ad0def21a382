// The top-level dependency-tree commands: use lines, help, flags, argument
// rules and the step from flag parsing to the operation. Flag storage
// belongs to each command tree; run steps copy the options when they run,
// after the root's pre-run hook filled them.
#include "stacks/commands.h"

#include <memory>
#include <string>
#include <vector>

#include "changesets/flags.h"
#include "changesets/stack_submit.h"
#include "cli/schema_meta.h"
#include "cli/validators.h"
#include "stacks/ops.h"

namespace tw::stacks {
namespace {

using changesets::arg0;
using changesets::leaf;
using cli::Command;
using Args = std::vector<std::string>;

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
  f->empty.addFlags(*c);
  f->review.addFlags(*c);
  c->Run = [r, opts, f](const Context& ctx, Command& cmd, const Args&) -> Err {
    cli::Options o = *opts;
    changesets::stackCreateRequest req;
    auto title = changesets::reconcileTitleMessageFlags(cmd, "message", f->message, "title", f->title);
    if (!title) return title.error();
    req.title = *title;
    if (f->submit) {
      auto d = cli::ParsePositiveDurationFlag("watch-timeout", f->watchTimeout);
      if (!d) return d.error();
      req.watchTimeout = *d;
    }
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
  return c;
}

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
    auto d = cli::ParsePositiveDurationFlag("watch-timeout", f->watchTimeout);
    if (!d) return d.error();
    return changesets::runStackSubmit(r, ctx, o, arg0(args), f->withDependencies, f->subtree, !f->noWatch, *d);
  };
  return c;
}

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

}  // namespace

std::vector<std::unique_ptr<Command>> stackCommands(const cli::Runner& r, cli::Options* opts) {
  std::vector<std::unique_ptr<Command>> out;
  out.push_back(createCommand(r, opts));
  out.push_back(submitCommand(r, opts));
  auto stack = simple("stack [dependency-tree]", "Show the dependency stack with titles, checks, approvals, and links",
                      cli::MaxArgs(1, "tw stack [dependency-tree]"), r, opts,
                      [](const cli::Runner& r, const Context& ctx, const cli::Options& o, const Args& a) {
                        return runStackOverview(r, ctx, o, arg0(a));
                      });
  cli::WithSchemaOutput<stackOverviewOutput>(stack.get());
  out.push_back(std::move(stack));
  out.push_back(simple("deps [dependency-tree]", "Show dependent changesets", cli::MaxArgs(1, "tw deps [dependency-tree]"),
                       r, opts, [](const cli::Runner& r, const Context& ctx, const cli::Options& o, const Args& a) {
                         return runStackShow(r, ctx, o, arg0(a));
                       }));
  out.push_back(simple("switch <changeset>", "Set the active changeset", cli::ExactArgs(1, "tw switch <changeset>"), r,
                       opts, [](const cli::Runner& r, const Context& ctx, const cli::Options& o, const Args& a) {
                         return runStackSwitch(r, ctx, o, arg0(a));
                       }));
  out.push_back(simple("up [changeset]", "Switch to a dependent changeset", cli::MaxArgs(1, "tw up [changeset]"), r,
                       opts, [](const cli::Runner& r, const Context& ctx, const cli::Options& o, const Args& a) {
                         return runStackUp(r, ctx, o, arg0(a));
                       }));
  out.push_back(simple("down [steps]", "Switch to a base changeset", cli::MaxArgs(1, "tw down [steps]"), r, opts,
                       [](const cli::Runner& r, const Context& ctx, const cli::Options& o, const Args& a) -> Err {
                         int64_t steps = 1;
                         if (!a.empty()) {
                           auto n = cli::ParsePositiveIntArg("steps", a[0]);
                           if (!n) return n.error();
                           steps = *n;
                         }
                         return runStackDown(r, ctx, o, steps);
                       }));
  out.push_back(simple("top", "Switch to the top dependent changeset on the current path", cli::NoArgs("tw top"), r,
                       opts, [](const cli::Runner& r, const Context& ctx, const cli::Options& o, const Args&) {
                         return runStackTop(r, ctx, o);
                       }));
  out.push_back(simple("bottom", "Switch to the root changeset", cli::NoArgs("tw bottom"), r, opts,
                       [](const cli::Runner& r, const Context& ctx, const cli::Options& o, const Args&) {
                         return runStackBottom(r, ctx, o);
                       }));
  return out;
}

}  // namespace tw::stacks
