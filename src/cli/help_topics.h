// The help command and the topic guides it serves (`tw help environment`, …).
#ifndef TW_CLI_HELP_TOPICS_H_
#define TW_CLI_HELP_TOPICS_H_

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/err.h"
#include "cli/command.h"

namespace tw::cli {

struct helpTopic {
  std::string Name;
  std::string Summary;  // one line
  std::string Body;
};

// The fixed topics, in the order lists, the schema and the subcommands use:
// environment, formatting, exit-codes, paths, slices, automations, secrets.
const std::vector<helpTopic>& helpTopics();

// The body without trailing newlines plus exactly one, in one write.
Err writeHelpTopic(std::ostream& out, const helpTopic& topic);
// "\nHELP TOPICS\n" and one "  %-13s %s" line per topic ("name:" first).
Err writeHelpTopicList(std::ostream& out);

// The root's help command: "help [command|topic]", one subcommand per topic,
// annotated for the schema (collapsed, "tw help <topic>", no output members).
std::unique_ptr<Command> helpCommand();

}  // namespace tw::cli

#endif  // TW_CLI_HELP_TOPICS_H_
