// tw schema: the machine-readable description of the whole command line.
#include <set>

#include "base/coded_error.h"
#include "base/strings.h"
#include "cli/command.h"
#include "cli/frame_commands.h"
#include "cli/help_topics.h"
#include "cli/output.h"
#include "cli/schema_meta.h"
#include "cli/validators.h"

namespace tw::cli {
namespace {

// Gives what follows the command's name in its usage, with the leading space kept: "show
// [changeset]" yields " [changeset]". Callers can append it directly to a command line. A usage
// that does not begin with the name is returned whole.
std::string useTail(const Command& c) {
  std::string use = TrimSpace(c.Use);
  std::string name = c.Name();
  if (HasPrefix(use, name)) return use.substr(name.size());
  return use;
}

// `path` runs from a command directly below the root down to the described one. It leaves out the
// root and must not be empty, because back() is read at once. A "schema-use" annotation replaces
// the whole line, program name included.
std::string schemaCommandUse(const Command& root, const std::vector<Command*>& path) {
  const Command& cmd = *path.back();
  std::string annotated = TrimSpace(cmd.Annotation("schema-use"));
  if (!annotated.empty()) return annotated;
  std::string line = root.Name();
  // Stops before the last command, whose Use already starts with its own name. Writing i + 1 <
  // size avoids subtracting from an unsigned size.
  for (size_t i = 0; i + 1 < path.size(); i++) line += " " + path[i]->Name();
  return line + " " + TrimSpace(cmd.Use);
}

// Builds each combination of names and aliases along the path. With cs (alias changeset) and
// versions (alias patchsets) that gives "tw cs versions", "tw cs patchsets", "tw changeset
// versions" and "tw changeset patchsets", each followed by the usage tail.
std::vector<std::string> schemaCommandAliases(const Command& root, const std::vector<Command*>& path) {
  if (AnnotationTrue(*path.back(), "schema-collapsed")) return {};
  std::string tail = useTail(*path.back());
  std::vector<std::string> combos = {root.Name()};
  for (Command* c : path) {
    std::vector<std::string> names = {c->Name()};
    names.insert(names.end(), c->Aliases.begin(), c->Aliases.end());
    std::vector<std::string> next;
    for (const auto& prefix : combos) {
      for (const auto& n : names) next.push_back(prefix + " " + n);
    }
    combos = std::move(next);
  }
  std::vector<std::string> out;
  // Each name list starts with the real name, so combination 0 is the regular spelling, already
  // reported as "use". Starting at 1 leaves it out.
  for (size_t i = 1; i < combos.size(); i++) out.push_back(combos[i] + tail);
  return out;
}

// Splits at blanks that lie outside all brackets, so "(--text text|--stdin)" stays one token. A
// closing bracket without an opening one is ignored, which keeps the depths from going negative;
// an unclosed one joins the rest into a single token.
std::vector<std::string> tokenizeUsageTail(const std::string& tail) {
  std::vector<std::string> tokens;
  std::string cur;
  int square = 0, angle = 0, paren = 0;
  // Drops empty pieces, so runs of blanks add nothing and callers may read the first character of
  // any token.
  auto flush = [&] {
    std::string t = TrimSpace(cur);
    if (!t.empty()) tokens.push_back(t);
    cur.clear();
  };
  for (char c : tail) {
    if ((c == ' ' || c == '\t') && square == 0 && angle == 0 && paren == 0) {
      flush();
      continue;
    }
    if (c == '[') square++;
    if (c == ']' && square > 0) square--;
    if (c == '<') angle++;
    if (c == '>' && angle > 0) angle--;
    if (c == '(') paren++;
    if (c == ')' && paren > 0) paren--;
    cur += c;
  }
  flush();
  return tokens;
}

// Reduces a usage token to a flag name, "--limit=<n>" to "limit", and searches from the command up
// through its parents, so the nearest definition wins. Returns null when no command on the way
// knows the name.
const Flag* lookupSchemaFlag(const Command& cmd, std::string token) {
  size_t start = token.find_first_not_of('-');
  token = start == std::string::npos ? "" : token.substr(start);
  if (auto eq = token.find('='); eq != std::string::npos) token = token.substr(0, eq);
  for (const Command* c = &cmd; c; c = c->Parent()) {
    if (auto* f = c->Flags().Lookup(token)) return f;
    if (auto* f = c->PersistentFlags().Lookup(token)) return f;
    // Shorthands are single characters and are tried after the long names of the same command:
    // "-n" becomes "n" and can find the flag "limit".
    if (token.size() == 1) {
      if (auto* f = c->Flags().ShorthandLookup(token[0])) return f;
      if (auto* f = c->PersistentFlags().ShorthandLookup(token[0])) return f;
    }
  }
  return nullptr;
}

// Looks at the two ends only. The size test comes first so that front() and back() are not called
// on an empty string.
bool wrapped(const std::string& s, char open, char close) {
  return s.size() > 1 && s.front() == open && s.back() == close;
}

std::string trimDots(std::string s) {
  if (HasSuffix(s, "...")) s.resize(s.size() - 3);
  return s;
}

// Returns the placeholder names of the usage in order, without repeats. `use` matters for
// collapsed commands only; for the others the tail comes from the command's own Use, even if an
// annotation changed the displayed line.
std::vector<std::string> parseSchemaCommandArgs(const Command& cmd, const std::string& use) {
  std::string tail;
  if (AnnotationTrue(cmd, "schema-collapsed")) {
    auto words = Split(TrimSpace(use), " ");
    std::vector<std::string> nonEmpty;
    for (auto& w : words) {
      if (!w.empty()) nonEmpty.push_back(w);
    }
    // A collapsed command's line starts with program and command name, and what follows holds the
    // arguments: "tw completion <shell>" leaves "<shell>".
    if (nonEmpty.size() >= 2) {
      std::string head = nonEmpty[0] + " " + nonEmpty[1];
      if (HasPrefix(use, head)) tail = TrimSpace(use.substr(head.size()));
    }
  } else {
    tail = TrimSpace(useTail(cmd));
  }
  std::vector<std::string> names;
  if (tail.empty()) return names;
  auto tokens = tokenizeUsageTail(tail);
  for (size_t i = 0; i < tokens.size(); i++) {
    std::string t = tokens[i];
    if (t == "|" || t == "--") continue;
    // A flag without "=" that is not known to be boolean also consumes its value. In "--limit <n>
    // <more>" the "<n>" is skipped and "more" kept, while "--yes <target>" keeps "target". An
    // unknown flag is treated as taking a value.
    if (t[0] == '-') {
      const Flag* f = lookupSchemaFlag(cmd, t);
      bool boolean = f && f->Type() == "bool";
      if (!boolean && t.find('=') == std::string::npos && i + 1 < tokens.size()) {
        const std::string& next = tokens[i + 1];
        // A token that starts another flag or group, or a bare "|", is not a value and gets its
        // own turn in the loop.
        if (next[0] != '-' && next[0] != '[' && next[0] != '(' && next != "|") i++;
      }
      continue;
    }
    while (wrapped(t, '[', ']') || wrapped(t, '(', ')')) t = TrimSpace(t.substr(1, t.size() - 2));
    // After unwrapping, "[-- command...]" reads "-- command..." and still names an argument.
    // Anything else with a leading dash, such as "[--verbose]", is a flag group and is skipped.
    if (HasPrefix(t, "-- ")) {
      t = TrimSpace(t.substr(3));
    } else if (HasPrefix(t, "-")) {
      continue;
    }
    // Dots are cut both before and after the angle brackets come off, so "<path>..." and
    // "<path...>" both give "path".
    t = trimDots(t);
    if (wrapped(t, '<', '>')) t = TrimSpace(t.substr(1, t.size() - 2));
    t = TrimSpace(trimDots(t));
    // Repeats collapse: "<changeset> <changeset> [changeset...]" gives one "changeset".
    if (!t.empty() && std::find(names.begin(), names.end(), t) == names.end()) names.push_back(t);
  }
  return names;
}

// `seen` is shared between calls so that a name met in an earlier set is not listed twice, while
// `out` keeps the order in which names were found.
void addFlagNames(const FlagSet& set, std::vector<std::string>* out, std::set<std::string>* seen) {
  for (Flag* f : set.Sorted()) {
    if (f->IsHidden() || f->Name == "help") continue;
    auto add = [&](const std::string& n) {
      if (seen->insert(n).second) out->push_back(n);
    };
    add("--" + f->Name);
    // A deprecated shorthand is left out although its long name stays listed.
    if (!f->Shorthand.empty() && f->ShorthandDeprecated.empty()) add("-" + f->Shorthand);
  }
}

// Lists inherited flags first, from the outermost parent inwards, then the command's own. The root
// is not part of `path`, so its flags are missing here and appear under "global_flags" instead.
std::vector<std::string> collectSchemaCommandFlags(const std::vector<Command*>& path) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (size_t i = 0; i + 1 < path.size(); i++) addFlagNames(path[i]->PersistentFlags(), &out, &seen);
  addFlagNames(path.back()->PersistentFlags(), &out, &seen);
  addFlagNames(path.back()->Flags(), &out, &seen);
  return out;
}

// Empty aliases, args and flags are left out of the entry rather than written as empty lists, so
// readers have to test for the member.
Json buildSchemaCommandEntry(Command& root, const std::vector<Command*>& path) {
  Command& cmd = *path.back();
  Json e = Json::object();
  std::string use = schemaCommandUse(root, path);
  e["use"] = use;
  std::string summary = TrimSpace(cmd.Annotation("schema-summary"));
  e["summary"] = summary.empty() ? TrimSpace(cmd.Short) : summary;
  e["writes_stdout"] = true;
  auto aliases = schemaCommandAliases(root, path);
  if (!aliases.empty()) e["aliases"] = aliases;
  auto args = parseSchemaCommandArgs(cmd, use);
  if (!args.empty()) e["args"] = args;
  auto flags = collectSchemaCommandFlags(path);
  if (!flags.empty()) e["flags"] = flags;
  // A vector of Command* does not convert to a vector of const Command*, so the pointers are
  // copied.
  std::vector<const Command*> constPath(path.begin(), path.end());
  // Tests whether an output was declared, not whether it has fields: a declared empty list is
  // written as an empty array.
  if (auto members = resolveSchemaMachineOutput(root, constPath, cmd)) e["machine_output"] = *members;
  return SortedKeys(e);
}

// `path` is taken by value, so each child extends its own copy and siblings do not see each other.
// A hidden or excluded command ends the walk for everything below it.
void visit(Command& root, Command& cmd, std::vector<Command*> path, std::vector<Json>* out) {
  if (cmd.Hidden || AnnotationTrue(cmd, "schema-excluded")) return;
  path.push_back(&cmd);
  bool collapsed = AnnotationTrue(cmd, "schema-collapsed");
  // A group can have a Run function and so count as runnable, which is why the "schema-group"
  // annotation is needed to drop it while its children are still visited. A collapsed command gets
  // an entry in any case, and its children get none.
  bool entry = collapsed || (!AnnotationTrue(cmd, "schema-group") && cmd.Runnable());
  if (entry) out->push_back(buildSchemaCommandEntry(root, path));
  if (collapsed) return;
  for (Command* c : cmd.Commands()) visit(root, *c, path, out);
}

// Starts with the root's children and an empty path, so the root has no entry of its own.
std::vector<Json> schemaCommandsFromRoot(Command& root) {
  std::vector<Json> out;
  for (Command* c : root.Commands()) visit(root, *c, {}, &out);
  return out;
}

// Arguments are split into lower-case words first, which makes "CS  Show" and the pair "cs",
// "show" the same filter.
std::vector<Json> filterSchemaCommands(const std::vector<Json>& entries, const std::vector<std::string>& args) {
  std::vector<std::string> words;
  for (const auto& a : args) {
    for (auto& w : Split(ToLowerASCII(TrimSpace(a)), " ")) {
      std::string t = TrimSpace(w);
      if (!t.empty()) words.push_back(t);
    }
  }
  // The prefix below adds the program name again, so a leading "tw" is removed to avoid "tw tw".
  // With no words left, all entries are returned.
  if (!words.empty() && words[0] == "tw") words.erase(words.begin());
  if (words.empty()) return entries;
  std::string prefix = "tw " + Join(words, " ");
  auto matches = [&](const std::string& s) {
    std::string l = ToLowerASCII(TrimSpace(s));
    // The added space limits matches to whole words: "tw cs show" accepts "tw cs show [changeset]"
    // but not "tw cs showcase".
    return l == prefix || HasPrefix(l, prefix + " ");
  };
  std::vector<Json> out;
  for (const auto& e : entries) {
    bool keep = matches(e["use"].get<std::string>());
    // An alias match keeps the entry unchanged, so it is still reported under its regular use.
    if (!keep && e.contains("aliases")) {
      for (const auto& a : e["aliases"]) keep = keep || matches(a.get<std::string>());
    }
    if (keep) out.push_back(e);
  }
  return out;
}

Json schemaGlobalFlags(const Command& root) {
  Json list = Json::array();
  for (Flag* f : root.PersistentFlags().Sorted()) {
    if (f->IsHidden() || f->Name == "help") continue;
    Json o = Json::object();
    o["name"] = "--" + f->Name;
    o["description"] = f->Usage;
    if (!f->Shorthand.empty() && f->ShorthandDeprecated.empty()) o["shorthand"] = "-" + f->Shorthand;
    if (f->Name == "format") {
      o["values"] = Json::array({"text", "json", "medium"});
      o["default"] = f->DefValue;
    }
    list.push_back(SortedKeys(o));
  }
  return list;
}

// The values describe the fields in words; they are not sample data.
Json errorOutputShape() {
  Json body = Json::object();
  body["code"] = "stable snake_case error code";
  body["message"] = "human-readable message";
  body["hint"] = "optional next action";
  body["remediation_command"] = "optional suggested CLI command to recover";
  body["remediation_url"] = "optional web URL to recover";
  body["retriable"] = "boolean";
  Json shape = Json::object();
  shape["error"] = SortedKeys(body);
  Json o = Json::object();
  o["shape"] = shape;
  o["stream"] = "stderr";
  return o;
}

}  // namespace

// The filter narrows "commands" only; global flags, help topics and the error shape are the same
// with or without it. A filter that matches nothing is an error, not an empty list.
Result<Json> buildSchemaDocument(Command& root, const std::vector<std::string>& filter) {
  auto entries = schemaCommandsFromRoot(root);
  // Tests the argument list, not its content: a single blank argument enters here, matches all
  // commands and is still echoed under "filter".
  if (!filter.empty()) {
    entries = filterSchemaCommands(entries, filter);
    if (entries.empty()) {
      return Err(Error("not_found", "no command matching " + Join(filter, " "),
                       "Run tw schema to inspect all available commands."));
    }
  }
  Json topics = Json::array();
  for (const auto& t : helpTopics()) {
    Json o = Json::object();
    o["name"] = t.Name;
    o["summary"] = t.Summary;
    topics.push_back(o);
  }
  Json doc = Json::object();
  doc["commands"] = entries;
  doc["error_output"] = errorOutputShape();
  if (!filter.empty()) doc["filter"] = Join(filter, " ");
  doc["global_flags"] = schemaGlobalFlags(root);
  doc["help_topics"] = topics;
  doc["schema_version"] = "v1";
  return doc;
}

// The runner is copied into the function, but `opts` is kept as a pointer: it must outlive the
// command, and the options are read when the command runs.
std::unique_ptr<Command> schemaCommand(const Runner& r, Options* opts, RootBuilder buildRoot) {
  auto cmd = std::make_unique<Command>("schema [command...]",
                                       "Print the machine-readable CLI schema (optionally filtered to a command prefix)");
  cmd->Run = [r, opts, buildRoot](const Context&, Command&, const std::vector<std::string>& args) -> Err {
    // Held in a local because buildSchemaDocument works on a reference to the tree.
    auto root = buildRoot();
    auto doc = buildSchemaDocument(*root, args);
    if (!doc) return doc.error();
    return WriteJSONOutput(r.out(), *opts, *doc);
  };
  return cmd;
}

}  // namespace tw::cli
