// Shell completion: the `completion` command with its bash, zsh, fish and
// PowerShell scripts, the hidden request command the scripts call, and
// argument completion of changesets and slices from the server.
//
// Request protocol: `tw __complete WORDS… CURRENT` (or `__completeNoDesc`)
// prints one candidate a line, each optionally followed by a tab and a
// description, then a line ":<directive>" (ShellCompDirective bits).
#ifndef TW_CLI_COMPLETION_H_
#define TW_CLI_COMPLETION_H_

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "cli/command.h"

namespace tw::cli {

inline constexpr std::string_view kCompleteCmdName = "__complete";
inline constexpr std::string_view kCompleteNoDescCmdName = "__completeNoDesc";

// The candidates for completing `toComplete` after the words `args` (the
// command words and flags typed so far, without the program name).
Completions GetCompletions(Command& root, const std::vector<std::string>& args, const std::string& toComplete);

// The scripts `tw completion SHELL` prints, for a program called `name`.
std::string BashCompletionScript(const std::string& name);
std::string ZshCompletionScript(const std::string& name);
std::string FishCompletionScript(const std::string& name);
std::string PowerShellCompletionScript(const std::string& name);

// ---- Server-backed argument completion.

// One entry of the workspace's active dependency tree.
struct ChangesetTreeEntry {
  std::string ChangesetID;
  std::string Title;  // empty when the entry carries no changeset record
};

// A connection opened for slice completion: the signed-in user's accounts and
// a lister of one account's slices (non-archived, as "account/slice"). The
// connection closes when the last copy is dropped.
struct SliceCompletionSource {
  std::vector<std::string> Accounts;
  std::function<Result<std::vector<std::string>>(const Context&, const std::string& account)> ListSlices;
};

// What the completers need from the session layer. Every hook runs under the
// completion context; any failure makes the completer offer nothing.
struct CompletionHooks {
  // Entries of the active dependency tree, in the server's order. An empty
  // list when the workspace has no active tree (and then nothing is dialed).
  std::function<Result<std::vector<ChangesetTreeEntry>>(const Context&)> ActiveTreeEntries;
  // Reads the user configuration, dials, and asks for the sign-in status.
  std::function<Result<SliceCompletionSource>(const Context&)> OpenSliceSource;
};

inline constexpr auto kCompletionTimeout = std::chrono::seconds(3);
inline constexpr size_t kMaxSliceCompletionAccounts = 8;

// A child of the command's context with the 3 s completion limit.
std::pair<Context, Context::CancelFunc> completionContext(const Command& cmd);

Completions completeChangesets(const CompletionHooks& hooks, Command& cmd, const std::vector<std::string>& args,
                               const std::string& toComplete);
Completions completeSlices(const CompletionHooks& hooks, Command& cmd, const std::vector<std::string>& args,
                           const std::string& toComplete);

// Gives every command below `cmd` (depth first, subcommands by name) without a
// completion function one by its usage line: a first placeholder "changeset"
// completes changesets, one containing "slice" completes slices.
void attachCompletions(Command& cmd, const CompletionHooks& hooks);

}  // namespace tw::cli

#endif  // TW_CLI_COMPLETION_H_
