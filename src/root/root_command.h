// The root command: global flags, help groups, the pre-run hook and every
// family's commands.
#ifndef TW_ROOT_ROOT_COMMAND_H_
#define TW_ROOT_ROOT_COMMAND_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "cli/output.h"
#include "cli/runner.h"

namespace tw::root {

// Put in the run's context when an alias was expanded and the typed words
// hold no -C: a -C the parser then sees came from the alias, and the pre-run
// hook names the alias when it refuses it.
struct DirectoryFromAlias {
  std::string alias;
};

// Builds the command tree afresh for one run. `opts` is the process's single
// Options record, shared with every command. With `word` a top-level command
// name or alias, only the family that has it is built (help and completion
// always are); otherwise, and with `word` empty, the whole tree.
std::unique_ptr<cli::Command> rootCommand(const cli::Runner& r, cli::Options* opts, std::string_view word = {});

// The top-level command words (names and aliases) the families declare,
// without help and completion.
std::vector<std::string> declaredCommandWords();

// The command word of a command line: its first word that is neither a
// global flag nor such a flag's value; empty when "--", a help flag or a flag
// the root does not know comes first.
std::string commandWord(const std::vector<std::string>& args);

}  // namespace tw::root

#endif  // TW_ROOT_ROOT_COMMAND_H_
