// Alias expansion, the shell-like splitter and name rules.
#include "cli/alias.h"

#include <algorithm>

#include "base/coded_error.h"
#include "base/strings.h"
#include "cli/command.h"
#include "cli/output.h"
#include "cli/user_config.h"
#include "cli/validators.h"

namespace tw::cli {
namespace {

// Holds the one hook of the process. Being a function-local static, it is built on first use, so
// installing it does not depend on the initialization order of other files. It starts empty, which
// IsReservedAliasName has to check before calling it.
std::function<std::vector<std::string>()>& topLevelNamesHook() {
  static std::function<std::vector<std::string>()> hook;
  return hook;
}

bool isBlank(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Walks over the leading global flags to the first word that could be a command. The flag lists
// below must agree with the flags the root command takes, because a flag that is not listed is
// itself returned as the word.
std::optional<size_t> aliasExpansionIndex(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    // After "--" the next argument is the word whatever it looks like, even with a leading dash.
    if (a == "--") {
      if (i + 1 < args.size()) return i + 1;
      return std::nullopt;
    }
    if (a.empty() || a[0] != '-') return i;
    // These flags take their value from the next argument, so that one is skipped too:
    // {"--format", "json", "st2"} gives 2. With the flag last, the index runs past the end and the
    // result is none.
    if (a == "--format" || a == "--jq" || a == "--template") {
      i++;
      continue;
    }
    // "--json" takes a value only after '=', so in {"--json", "st2"} the word is at 1 and is not
    // swallowed as a value.
    if (a == "--json" || HasPrefix(a, "--format=") || HasPrefix(a, "--json=") || HasPrefix(a, "--jq=") ||
        HasPrefix(a, "--template=") || HasPrefix(a, "--insecure=") || a == "--quiet" || a == "--non-interactive" ||
        a == "--no-color" || a == "--verbose" || a == "--debug" || a == "--trace" || a == "--insecure") {
      continue;
    }
    // An unknown flag stops the walk, since nobody can tell here whether it takes a value. Its
    // index is returned, and the lookup in expandAliasArgs then normally finds nothing, as
    // validateAliasName refuses names with a leading dash.
    return i;
  }
  return std::nullopt;
}

// Splits on blanks with quotes and backslashes, in one pass over the bytes. It expands no
// variables or patterns, and its rules differ from a POSIX shell in places noted below.
Result<std::vector<std::string>> splitAliasExpansion(const std::string& textIn) {
  std::string text = TrimSpace(textIn);
  std::vector<std::string> words;
  std::string cur;
  bool have = false;  // the current word holds at least one character
  char quote = 0;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    // Tested before the quote state, so a backslash escapes inside single quotes as well: 'a\'b'
    // gives a'b. One at the very end of the text stands for itself.
    if (c == '\\') {
      if (i + 1 >= text.size()) {
        cur += c;
        have = true;
        break;
      }
      // The next character (a whole UTF-8 sequence) is literal.
      size_t len = 1;
      unsigned char n = text[i + 1];
      // The lead byte tells the length of the sequence: for a backslash before C3 A9, len is 2 and
      // both bytes are taken. If the text ends early, substr takes what is there and the loop
      // ends.
      if (n >= 0xC0) len = n >= 0xF0 ? 4 : n >= 0xE0 ? 3 : 2;
      cur += text.substr(i + 1, len);
      have = true;
      i += len;
      continue;
    }
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        cur += c;
        have = true;
      }
      continue;
    }
    if (isBlank(static_cast<unsigned char>(c))) {
      if (have) words.push_back(cur);
      cur.clear();
      have = false;
      continue;
    }
    // A quote neither ends the current word nor sets have. So x"y z"w is the single word "xy zw",
    // and an empty pair of quotes yields no word, where a shell would give an empty one.
    if (c == '"' || c == '\'') {
      quote = c;
      continue;
    }
    cur += c;
    have = true;
  }
  if (quote) return Err(Error("invalid_alias", "alias expansion has an unterminated quote", "Close the quote or remove it."));
  if (have) words.push_back(cur);
  return words;
}

// Compares ASCII ranges directly, so the locale has no influence and each byte of a non-ASCII
// letter is refused.
Err validateAliasName(const std::string& name) {
  const char* hint = "Use letters, numbers, dash, or underscore.";
  if (name.empty()) return Err(Error("invalid_alias", "alias name cannot be empty", hint));
  if (name[0] == '-') return Err(Error("invalid_alias", "alias name cannot start with '-'", hint));
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return Err(Error("invalid_alias", "alias name contains unsupported characters: " + name, hint));
  }
  return {};
}

void SetTopLevelCommandNames(std::function<std::vector<std::string>()> names) {
  topLevelNamesHook() = std::move(names);
}

bool IsReservedAliasName(std::string_view name) {
  // The frame's own words; a match here (most runs) asks the root nothing.
  static constexpr std::string_view kFrameWords[] = {
      "alias",  "auth",    "browse",  "ci",         "completion", "config", "cfg",        "context",
      "ctx",    "init",    "cs",      "changeset",  "diff",       "file",   "fs",         "help",
      "log",    "mount",   "mountd",  "unmount",    "repo",       "repository", "rpc",    "schema",
      "show",   "shell",   "slice",   "slices",     "st",         "status", "version",    "workspace",
      "ws",     "__complete", "__completeNoDesc"};
  // Needed because installed names are trimmed before the comparison: one made of blanks would
  // otherwise equal the empty name.
  if (name.empty()) return false;
  if (std::ranges::find(kFrameWords, name) != std::end(kFrameWords)) return true;
  const auto& hook = topLevelNamesHook();
  if (!hook) return false;
  return std::ranges::any_of(hook(), [&](const std::string& n) { return TrimSpace(n) == name; });
}

// Replaces the command word by the words of its alias and keeps the arguments around it. The
// result is not expanded again, so an alias that names another, or itself, cannot loop.
Result<std::vector<std::string>> expandAliasArgs(const Runner& r, const std::vector<std::string>& args) {
  auto idx = aliasExpansionIndex(args);
  if (!idx) return args;
  const std::string& word = args[*idx];
  // Must come before the config is read: built-in commands then work, and cost no file access,
  // even when the config file is broken.
  if (IsReservedAliasName(word)) return args;
  auto cfg = readPartialUserConfig(r);
  if (!cfg) return cfg.error();
  auto it = cfg->Aliases.find(word);
  if (it == cfg->Aliases.end()) return args;
  auto words = splitAliasExpansion(it->second);
  if (!words) return words.error();
  if (words->empty()) {
    return Err(Error("invalid_alias", "alias " + word + " has an empty expansion",
                     "Run tw alias set " + word + " '<command>' to replace it."));
  }
  // With st2 set to "status --json", {"--quiet", "st2", "x"} becomes {"--quiet", "status",
  // "--json", "x"}.
  std::vector<std::string> out(args.begin(), args.begin() + static_cast<long>(*idx));
  out.insert(out.end(), words->begin(), words->end());
  out.insert(out.end(), args.begin() + static_cast<long>(*idx) + 1, args.end());
  return out;
}

Json aliasEntryOutput::ToJSON() const {
  JSONObject o;
  o.Add("name", name);
  o.Add("expansion", expansion);
  return std::move(o).Build();
}

// The map is ordered by key, so the entries come out in byte order, with capitals before small
// letters.
std::vector<aliasEntryOutput> aliasEntries(const std::map<std::string, std::string>& aliases) {
  std::vector<aliasEntryOutput> out;
  for (const auto& [name, expansion] : aliases) out.push_back({name, expansion});
  return out;
}

}  // namespace tw::cli

namespace tw::cli {
namespace {

struct aliasListOutput {
  std::vector<aliasEntryOutput> aliases;
  Json ToJSON() const {
    Json list = Json::array();
    for (const auto& a : aliases) list.push_back(a.ToJSON());
    JSONObject o;
    o.Add("aliases", std::move(list));
    return std::move(o).Build();
  }
};

struct aliasDeleteOutput {
  std::string name;
  bool deleted = true;
  Json ToJSON() const {
    JSONObject o;
    o.Add("name", name);
    o.Add("deleted", deleted);
    return std::move(o).Build();
  }
};

Err runAliasList(const Runner& r, const Options& opts) {
  auto cfg = readPartialUserConfig(r);
  if (!cfg) return cfg.error();
  auto entries = aliasEntries(cfg->Aliases);
  // JSON is tested before Quiet, so with both set the JSON is still written. The config has been
  // read by then, and a read failure is returned even when quiet.
  if (opts.JSONOutput()) return WriteJSONOutput(r.out(), opts, aliasListOutput{entries}.ToJSON());
  if (opts.Quiet) return {};
  auto& out = r.out();
  if (entries.empty()) {
    out << "no aliases configured\n";
  } else {
    for (const auto& e : entries) out << e.name << ": " << e.expansion << "\n";
  }
  // Stream errors stick, so one look at the end also catches a failed write in the loop.
  return out.good() ? Err() : Errorf("write: {}", "standard output");
}

Err runAliasSet(const Runner& r, const Options& opts, const std::string& nameIn, const std::string& commandIn) {
  std::string name = TrimSpace(nameIn);
  std::string expansion = TrimSpace(commandIn);
  if (Err e = validateAliasName(name)) return e;
  // expandAliasArgs passes reserved words through untouched, so such an alias could be stored but
  // would not take effect.
  if (IsReservedAliasName(name)) {
    return Err(Error("reserved_alias", "alias " + name + " conflicts with a built-in command",
                     "Choose a different alias name."));
  }
  // The words serve only as a check. The trimmed text itself is stored and split anew at each
  // expansion.
  auto words = splitAliasExpansion(expansion);
  if (!words) return words.error();
  if (words->empty()) {
    return Err(Error("invalid_alias", "alias expansion cannot be empty", "Pass a command such as 'status --json'."));
  }
  auto cfg = readPartialUserConfig(r);
  if (!cfg) return cfg.error();
  cfg->Aliases[name] = expansion;
  if (Err e = writeUserConfig(r, *cfg)) return e;
  if (opts.JSONOutput()) return WriteJSONOutput(r.out(), opts, aliasEntryOutput{name, expansion}.ToJSON());
  if (!opts.Quiet) r.out() << "set alias " << name << ": " << expansion << "\n";
  return {};
}

// Reserved names are not refused here, so an alias whose name has since become a command can still
// be removed.
Err runAliasDelete(const Runner& r, const Options& opts, const std::string& nameIn) {
  std::string name = TrimSpace(nameIn);
  if (Err e = validateAliasName(name)) return e;
  auto cfg = readPartialUserConfig(r);
  if (!cfg) return cfg.error();
  // erase returns the number of removed entries; on zero the function leaves before the config is
  // written.
  if (!cfg->Aliases.erase(name)) {
    return Err(Error("unknown_alias", "unknown alias " + name, "Run tw alias list to inspect configured aliases."));
  }
  if (Err e = writeUserConfig(r, *cfg)) return e;
  if (opts.JSONOutput()) return WriteJSONOutput(r.out(), opts, aliasDeleteOutput{name}.ToJSON());
  if (!opts.Quiet) r.out() << "deleted alias " << name << "\n";
  return {};
}

}  // namespace

// The handlers copy the runner but keep the bare opts pointer, so opts must outlive the returned
// command. They read it when they run, and so see values set after this function returns.
std::unique_ptr<Command> aliasCommand(const Runner& r, Options* opts) {
  auto group = std::make_unique<Command>("alias", "Manage local command aliases");
  group->Annotations["schema-group"] = "true";
  group->Run = RequireSubcommand("alias");

  auto list = std::make_unique<Command>("list", "List local command aliases");
  list->Args = NoArgs("tw alias list");
  list->Run = [r, opts](const Context&, Command&, const std::vector<std::string>&) { return runAliasList(r, *opts); };
  group->AddCommand(std::move(list));

  auto set = std::make_unique<Command>("set <name> <command>", "Create or update a local command alias");
  // The handler below indexes args[0] and args[1] without a check and relies on this count.
  set->Args = ExactArgs(2, "tw alias set <name> '<command>'");
  set->Run = [r, opts](const Context&, Command&, const std::vector<std::string>& args) {
    return runAliasSet(r, *opts, args[0], args[1]);
  };
  group->AddCommand(std::move(set));

  auto del = std::make_unique<Command>("delete <name>", "Delete a local command alias");
  del->Aliases = {"remove", "rm"};
  del->Args = ExactArgs(1, "tw alias delete <name>");
  del->Run = [r, opts](const Context&, Command&, const std::vector<std::string>& args) {
    return runAliasDelete(r, *opts, args[0]);
  };
  group->AddCommand(std::move(del));
  return group;
}

}  // namespace tw::cli
