// The command tree every tw command is written against.
//
// Build a tree of Commands; the root executes it over the arguments:
//
//   auto root = std::make_unique<cli::Command>("tw", "Tarnwick native CLI");
//   root->PersistentFlags().Bool("quiet", "", false, "suppress …", &opts->Quiet);
//   root->AddGroup({"workspace", "Workspaces & History:"});
//   auto* show = root->AddCommand(std::make_unique<cli::Command>("show [changeset]", "Show a changeset"));
//   show->GroupID = "workspace";
//   show->Aliases = {"view"};
//   show->Args = cli::MaxArgs(1, "tw show [changeset]");         // validators.h
//   show->Flags().Int("limit", "n", 20, "most entries to show", &limit);
//   show->Run = [](const tw::Context& ctx, cli::Command& cmd, const std::vector<std::string>& args) -> tw::Err {…};
//   tw::Err err = root->Execute(ctx, args);
//
// Parsing. `Execute` walks the command words (a word names a subcommand by
// name or alias; flags may come before, between and after them), then parses
// flags anywhere among the remaining arguments until `--`:
//   --flag=value, --flag value, -f value, -fvalue, -f=value, -abc (bools),
//   --bool, --bool=false; a flag with NoOptDefVal takes that value when written
//   bare and a value only with `=` (`--json` alone is "*", `--json word` leaves
//   `word` positional). After `--` everything is positional; ArgsLenAtDash()
//   tells how many positionals came before it.
// Valid flags of a command: its Flags(), its PersistentFlags() and the
// persistent flags of its ancestors (a local name shadows an inherited one).
// Every command also has -h/--help.
// Errors come back unprinted: "unknown flag: --NAME", "unknown shorthand flag:
// 'X' in -XYZ", "flag needs an argument: --NAME", "invalid argument \"v\" for
// \"-n, --limit\" flag: …"; on the root, an unknown first word gives
// `unknown command "WORD" for "tw"` (with "Did you mean this?" suggestions).
// A command with subcommands and no run function prints its help instead.
//
// Running, in order: flags; --help (prints help, succeeds); Args (the
// argument check, ArbitraryArgs when unset); the nearest PersistentPreRun up
// the tree (only the root has one), which returns the context the run function
// gets; then Run. Deprecated commands and flags print a note on standard error.
//
// Help: Help() prints Long (else Short), usage lines, aliases, examples,
// subcommands (by help group, in AddGroup order, then "Additional Commands:"),
// "Flags:", "Global Flags:", "Additional help topics:", as Cobra does.
// Completion lives in completion.h; argument checks in validators.h.
#ifndef TW_CLI_COMMAND_H_
#define TW_CLI_COMMAND_H_

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "base/result.h"
#include "cli/command_flags.h"

namespace tw::cli {

class Command;

// Bits of the directive a completion request ends with (":<directive>").
enum ShellCompDirective : int {
  ShellCompDirectiveDefault = 0,
  ShellCompDirectiveError = 1,
  ShellCompDirectiveNoSpace = 2,
  ShellCompDirectiveNoFileComp = 4,
  ShellCompDirectiveFilterFileExt = 8,
  ShellCompDirectiveFilterDirs = 16,
  ShellCompDirectiveKeepOrder = 32,
};

// Candidates, each optionally followed by "\t" and a description.
struct Completions {
  std::vector<std::string> Candidates;
  int Directive = ShellCompDirectiveDefault;
};

struct Group {
  std::string ID;
  std::string Title;  // printed as is, e.g. "Workspaces & History:"
};

class Command {
 public:
  using RunFunc = std::function<Err(const Context&, Command&, const std::vector<std::string>&)>;
  // Returns the context that the run function receives.
  using PreRunFunc = std::function<Result<Context>(const Context&, Command&, const std::vector<std::string>&)>;
  using ArgsFunc = std::function<Err(const Command&, const std::vector<std::string>&)>;
  using CompletionFunc =
      std::function<Completions(Command&, const std::vector<std::string>& args, const std::string& toComplete)>;

  Command() = default;
  Command(std::string use, std::string shortHelp) : Use(std::move(use)), Short(std::move(shortHelp)) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string Use;      // "show [changeset]": the name, then argument placeholders
  std::string Short;    // one line for command lists
  std::string Long;     // the help text; Short when empty
  std::string Example;  // printed under "Examples:" as given
  std::vector<std::string> Aliases;
  std::string GroupID;     // help group of the parent
  std::string Deprecated;  // non-empty: hidden, and a note when run
  bool Hidden = false;
  bool DisableFlagParsing = false;  // all arguments positional
  std::map<std::string, std::string> Annotations;
  ArgsFunc Args;
  RunFunc Run;
  PreRunFunc PersistentPreRun;
  CompletionFunc ValidArgsFunction;

  // ---- Tree.
  Command* AddCommand(std::unique_ptr<Command> child);
  void RemoveCommand(const Command* child);
  void AddGroup(Group g) { groups_.push_back(std::move(g)); }
  const std::vector<Group>& Groups() const { return groups_; }
  bool ContainsGroup(std::string_view id) const;
  Command* Parent() const { return parent_; }
  bool HasParent() const { return parent_ != nullptr; }
  Command& Root();
  const Command& Root() const;
  // Subcommands sorted by name; CommandsInOrder in the order added.
  std::vector<Command*> Commands() const;
  const std::vector<std::unique_ptr<Command>>& CommandsInOrder() const { return children_; }
  bool HasSubCommands() const { return !children_.empty(); }
  bool HasAvailableSubCommands() const;

  std::string Name() const;  // first word of Use
  // The word that named this command on the command line (name or alias).
  const std::string& CalledAs() const { return calledAs_; }
  bool HasAlias(std::string_view s) const;
  std::string CommandPath() const;  // "tw cs create"
  std::string UseLine() const;      // "tw cs create [flags]"
  bool Runnable() const { return static_cast<bool>(Run); }
  // Listed in help: not hidden, not deprecated, not the help command, and
  // runnable or holding listed subcommands.
  bool IsAvailableCommand() const;
  bool IsAdditionalHelpTopicCommand() const;
  std::string Annotation(std::string_view key) const;

  // The command the arguments name, the arguments left for it, and the
  // unknown-command error of the root.
  struct Found {
    Command* cmd;
    std::vector<std::string> args;
    Err err;
  };
  Found Find(const std::vector<std::string>& args);
  // A direct subcommand by name or alias.
  Command* FindNext(std::string_view word) const;

  // ---- Flags.
  FlagSet& Flags() { return flags_; }  // local: this command only
  const FlagSet& Flags() const { return flags_; }
  FlagSet& PersistentFlags() { return pflags_; }  // this command and all below
  const FlagSet& PersistentFlags() const { return pflags_; }
  // Every flag valid here, in lookup order: local, persistent, inherited.
  FlagScope Scope() const;
  Flag* LookupFlag(std::string_view name) const;
  bool Changed(std::string_view name) const;
  // Local and own persistent flags; inherited ones (not shadowed), by name.
  std::vector<Flag*> LocalFlags() const;
  std::vector<Flag*> InheritedFlags() const;
  void InitDefaultHelpFlag();
  // Parses flags only (also used by completion); positionals then in Args().
  Err ParseFlags(const std::vector<std::string>& args);
  const std::vector<std::string>& ParsedArgs() const { return parsedArgs_; }
  int ArgsLenAtDash() const { return argsLenAtDash_; }

  // ---- Execution (on the root).
  Err Execute(const Context& ctx, const std::vector<std::string>& args);
  std::pair<Command*, Err> ExecuteC(const Context& ctx, const std::vector<std::string>& args);
  // The context of the running command (after the pre-run hook).
  const Context& Ctx() const { return ctx_; }
  void SetCtx(Context ctx) { ctx_ = std::move(ctx); }

  // ---- Output: set on the root, inherited below; default std::cout/std::cerr.
  void SetOut(std::ostream* out) { out_ = out; }
  void SetErr(std::ostream* err) { err_ = err; }
  std::ostream& OutOrStdout() const;
  std::ostream& ErrOrStderr() const;

  // ---- Help.
  // These register -h/--help first, so the flag lists show it.
  std::string HelpString();
  std::string UsageString();
  // Column widths of subcommand lists (at least 11, as Cobra pads them).
  size_t NamePadding() const;
  size_t CommandPathPadding() const;
  Err Help();  // HelpString to OutOrStdout
  // Installs the help command in the tree, replacing any earlier one; without
  // one, InitDefaultHelpCmd adds a plain "help [command]".
  Command* SetHelpCommand(std::unique_ptr<Command> help);
  Command* HelpCommand() const { return helpCommand_; }
  void InitDefaultHelpCmd();
  // Adds the `completion` command (completion.cc) when the tree has
  // subcommands and none exists; returns it (nullptr without subcommands).
  Command* InitDefaultCompletionCmd();

 private:
  Err execute(const Context& ctx, const std::vector<std::string>& args);

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<Group> groups_;
  FlagSet flags_;
  FlagSet pflags_;
  std::vector<std::string> parsedArgs_;
  int argsLenAtDash_ = -1;
  Context ctx_ = Context::Background();
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  Command* helpCommand_ = nullptr;
  std::string calledAs_;
};

// The argument check used when a command sets none: anything goes.
Err ArbitraryArgs(const Command&, const std::vector<std::string>&);
// Whether an error is the parser's request to print help.
bool IsHelpRequest(const Err& err);
// Go's levenshtein over bytes, optionally ignoring ASCII case (command
// suggestions).
int CommandNameDistance(std::string_view a, std::string_view b, bool ignoreCase);

}  // namespace tw::cli

#endif  // TW_CLI_COMMAND_H_
