// The help command: command help, the topic list and the topic guides.
#include "cli/help_topics.h"

#include <fmt/format.h>

#include "base/coded_error.h"
#include "cli/schema_meta.h"
#include "cli/validators.h"

namespace tw::cli {
namespace {

// Serves the help command: general help, help for a named command, and the topic guides. Each
// topic is reachable both by name in the command's own handler and as a subcommand built in a loop
// over the fixed topic list. Text is put together in a string first, written to the command's
// output stream, and then flushed by the function below, which turns a failed stream into an
// error.
Err finishWrite(std::ostream& out) {
  out.flush();
  if (!out) return MakeError("writing help: output failed");
  return {};
}

// The command that the words name exactly, every word a subcommand.
Command* lookupPath(Command& root, const std::vector<std::string>& words) {
  // With no words this yields the root, which completion relies on to offer top-level commands.
  Command* cur = &root;
  for (const std::string& w : words) {
    cur = cur->FindNext(w);
    if (!cur) return nullptr;
  }
  return cur;
}

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += " ";
    out += v[i];
  }
  return out;
}

}  // namespace

Err writeHelpTopic(std::ostream& out, const helpTopic& topic) {
  std::string body = topic.Body;
  while (!body.empty() && body.back() == '\n') body.pop_back();
  body += '\n';
  out << body;
  return finishWrite(out);
}

Err writeHelpTopicList(std::ostream& out) {
  std::string text = "\nHELP TOPICS\n";
  // The colon counts toward the 13 columns: "paths:" gets seven spaces of padding and then the
  // separating one.
  for (const helpTopic& t : helpTopics()) text += fmt::format("  {:<13} {}\n", t.Name + ":", t.Summary);
  out << text;
  return finishWrite(out);
}

std::unique_ptr<Command> helpCommand() {
  auto help = std::make_unique<Command>("help [command|topic]", "Help about any command or topic");
  help->Long = "Help provides command help and Tarnwick topic guides.";
  help->Annotations[std::string(kSchemaCollapsed)] = "true";
  help->Annotations[std::string(kSchemaUse)] = "tw help <topic>";
  help->Annotations[std::string(kSchemaSummary)] = "show help for a command or CLI topic";
  WithSchemaOutputFields(help.get(), {});
  help->Run = [](const Context&, Command& self, const std::vector<std::string>& args) -> Err {
    Command& root = self.Root();
    // Output starts with the root's help, and the topic list follows only if that succeeded.
    if (args.empty()) {
      if (Err e = root.Help()) return e;
      return writeHelpTopicList(self.OutOrStdout());
    }
    if (args.size() == 1) {
      // Topics are tried before commands, so a topic's name wins over a root command of the same
      // name.
      for (const helpTopic& t : helpTopics()) {
        if (t.Name == args[0]) return writeHelpTopic(self.OutOrStdout(), t);
      }
    }
    Command* target = lookupPath(root, args);
    // Leaves out the help command itself, so "help help" is reported as unknown.
    if (target && target != &root && target != &self) return target->Help();
    return UserError("unknown_help_topic", "unknown help topic or command: " + join(args),
                     "Run tw help to list available help topics.");
  };
  // Complete command words after `tw help`.
  help->ValidArgsFunction = [](Command& self, const std::vector<std::string>& args, const std::string& toComplete) {
    Completions out{{}, ShellCompDirectiveNoFileComp};
    Command* at = lookupPath(self.Root(), args);
    if (!at) return out;
    for (Command* c : at->Commands()) {
      if (c == &self || !c->IsAvailableCommand()) continue;
      // An empty prefix matches every name. The tab parts the word to insert from its description.
      if (c->Name().rfind(toComplete, 0) == 0) out.Candidates.push_back(c->Name() + "\t" + c->Short);
    }
    return out;
  };
  for (const helpTopic& t : helpTopics()) {
    auto topic = std::make_unique<Command>(t.Name, t.Summary);
    topic->Args = NoArgs("tw help " + t.Name);
    // The closure outlives this loop, but the pointer stays good because helpTopics() returns a
    // list that lives until the program ends.
    const helpTopic* ref = &t;
    topic->Run = [ref](const Context&, Command& self, const std::vector<std::string>&) -> Err {
      return writeHelpTopic(self.OutOrStdout(), *ref);
    };
    help->AddCommand(std::move(topic));
  }
  return help;
}

}  // namespace tw::cli
