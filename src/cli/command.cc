// The command tree: structure, finding the command the words name, and running it.
#include "cli/command.h"

#include <algorithm>
#include <iostream>
#include <sstream>

#include "base/strings.h"
#include "cli/flag_hints.h"

namespace tw::cli {
namespace {

// The parser's request to print help; never leaves ExecuteC.
class helpRequest : public ErrorNode {
 public:
  std::string Text() const override { return "help requested"; }
};

// Whether a flag written without "=" takes no separate value. -h/--help count
// as bools even before the help flag is registered on the command.
bool takesNoValue(const FlagScope& sc, std::string_view name) {
  // A registered flag decides by its NoOptDefVal. Bool sets that to "true", so `--quiet show`
  // leaves `show` to be read as a command word.
  if (Flag* f = sc.Lookup(name)) return !f->NoOptDefVal.empty();
  return name == "help";
}

bool shortTakesNoValue(const FlagScope& sc, std::string_view name) {
  if (name.empty()) return false;
  if (Flag* f = sc.ShorthandLookup(name[0])) return !f->NoOptDefVal.empty();
  return name[0] == 'h';
}

// Whether `s` is a flag whose value is the next argument.
bool flagTakesNext(const FlagScope& sc, std::string_view s) {
  // `--limit=5` carries its own value. Without `=`, a long flag that is not registered counts as
  // taking the next argument, so in `--bogus show` the word `show` is passed over.
  if (s.find('=') != std::string_view::npos) return false;
  if (HasPrefix(s, "--")) return !takesNoValue(sc, s.substr(2));
  return s.size() == 2 && s[0] == '-' && !shortTakesNoValue(sc, s.substr(1));
}

// The non-flag words of the arguments, skipping flag values.
std::vector<std::string> stripFlags(const std::vector<std::string>& args, const Command& c) {
  std::vector<std::string> words;
  if (args.empty()) return words;
  FlagScope sc = c.Scope();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (flagTakesNext(sc, s)) {
      // With at most one argument left, that argument is the flag's value and no word can follow:
      // for {"-n", "5"} at i = 0 the rest is 2 - 0 - 1 = 1.
      if (args.size() - i - 1 <= 1) break;
      ++i;
      continue;
    }
    if (!s.empty() && s[0] != '-') words.push_back(s);
  }
  return words;
}

// The arguments without the first occurrence of the command word `x`.
std::vector<std::string> argsMinusFirstX(const std::vector<std::string>& args, const std::string& x, const Command& c) {
  // Walks the arguments by the same flag rules as stripFlags, so a flag value that happens to
  // equal the word stays: with a string flag `--name`, `--name show show` loses only the second
  // `show`.
  FlagScope sc = c.Scope();
  for (size_t pos = 0; pos < args.size(); ++pos) {
    const std::string& s = args[pos];
    if (s == "--") break;
    if (flagTakesNext(sc, s)) {
      ++pos;
      continue;
    }
    if (!HasPrefix(s, "-") && s == x) {
      std::vector<std::string> out;
      out.reserve(args.size() - 1);
      out.insert(out.end(), args.begin(), args.begin() + static_cast<std::ptrdiff_t>(pos));
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(pos) + 1, args.end());
      return out;
    }
  }
  return args;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Collects listed subcommands within two edits of the typed word or beginning with it, both
// ignoring ASCII case: `st` finds `status` by its prefix although it is four edits away. Empty
// when nothing is close, so the caller can append it as is.
std::string findSuggestions(const Command& c, const std::string& typed) {
  std::string out;
  for (Command* sub : c.Commands()) {
    if (!sub->IsAvailableCommand()) continue;
    std::string name = sub->Name();
    if (CommandNameDistance(typed, name, true) <= 2 || HasPrefix(lower(name), lower(typed))) {
      if (out.empty()) out = "\n\nDid you mean this?\n";
      out += "\t" + name + "\n";
    }
  }
  return out;
}

// Without an argument check, only the root refuses words that name no command.
Err legacyArgs(const Command& c, const std::vector<std::string>& words) {
  if (!c.HasSubCommands()) return {};
  if (!c.HasParent() && !words.empty()) {
    return Errorf("unknown command {} for {}{}", GoQuote(words[0]), GoQuote(c.CommandPath()),
                  findSuggestions(c, words[0]));
  }
  return {};
}

}  // namespace

Err ArbitraryArgs(const Command&, const std::vector<std::string>&) { return {}; }

bool IsHelpRequest(const Err& err) { return err.Has<helpRequest>(); }

int CommandNameDistance(std::string_view a, std::string_view b, bool ignoreCase) {
  if (ignoreCase) return levenshteinDistance(lower(a), lower(b));
  return levenshteinDistance(a, b);
}

Command* Command::AddCommand(std::unique_ptr<Command> child) {
  // The tree owns the child from here on. The returned pointer survives later additions, since
  // only the owning pointers in the vector move, but dies with RemoveCommand.
  child->parent_ = this;
  children_.push_back(std::move(child));
  return children_.back().get();
}

void Command::RemoveCommand(const Command* child) {
  // Cleared before the erase destroys the child, which would otherwise leave helpCommand_
  // dangling. Only direct children are matched, by address; a pointer to some other command
  // removes nothing.
  if (child == helpCommand_) helpCommand_ = nullptr;
  std::erase_if(children_, [&](const std::unique_ptr<Command>& c) { return c.get() == child; });
}

bool Command::ContainsGroup(std::string_view id) const {
  return std::any_of(groups_.begin(), groups_.end(), [&](const Group& g) { return g.ID == id; });
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

const Command& Command::Root() const {
  const Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

std::vector<Command*> Command::Commands() const {
  std::vector<Command*> out;
  out.reserve(children_.size());
  for (auto& c : children_) out.push_back(c.get());
  std::stable_sort(out.begin(), out.end(), [](Command* a, Command* b) { return a->Name() < b->Name(); });
  return out;
}

bool Command::HasAvailableSubCommands() const {
  return std::any_of(children_.begin(), children_.end(), [](auto& c) { return c->IsAvailableCommand(); });
}

std::string Command::Name() const {
  auto sp = Use.find(' ');
  return sp == std::string::npos ? Use : Use.substr(0, sp);
}

bool Command::HasAlias(std::string_view s) const {
  return std::find(Aliases.begin(), Aliases.end(), s) != Aliases.end();
}

std::string Command::CommandPath() const {
  if (parent_) return parent_->CommandPath() + " " + Name();
  return Name();
}

std::string Command::UseLine() const {
  std::string line = parent_ ? parent_->CommandPath() + " " + Use : Use;
  // Every command has at least -h/--help.
  if (line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

bool Command::IsAvailableCommand() const {
  if (!Deprecated.empty() || Hidden) return false;
  // The help command is recognised by the parent's pointer, not by its name, so a replacement set
  // through SetHelpCommand stays out of the lists too.
  if (parent_ && parent_->helpCommand_ == this) return false;
  return Runnable() || HasAvailableSubCommands();
}

bool Command::IsAdditionalHelpTopicCommand() const {
  if (Runnable() || !Deprecated.empty() || Hidden) return false;
  // Without children this loop does nothing, so a bare command with no run function is a topic;
  // one with children is a topic only when they all are.
  for (auto& c : children_) {
    if (!c->IsAdditionalHelpTopicCommand()) return false;
  }
  return true;
}

std::string Command::Annotation(std::string_view key) const {
  auto it = Annotations.find(std::string(key));
  return it == Annotations.end() ? std::string() : it->second;
}

Command* Command::FindNext(std::string_view word) const {
  // Children are tried in the order added, and the name and aliases of one child are tested
  // together, so an earlier child's alias wins over a later child's name.
  for (auto& c : children_) {
    if (c->Name() == word || c->HasAlias(word)) return c.get();
  }
  return nullptr;
}

Command::Found Command::Find(const std::vector<std::string>& args) {
  Command* c = this;
  std::vector<std::string> rest = args;
  // Goes down one level per round. For `--quiet cs create x`, with --quiet a bool, the first round
  // finds `cs` and leaves `--quiet create x`, the next finds `create`, and `x` matches nothing, so
  // `--quiet x` remains. Flags stay in the list because ParseFlags reads them later. The words are
  // recomputed each round since the new command may know other flags.
  for (;;) {
    std::vector<std::string> words = stripFlags(rest, *c);
    if (words.empty()) break;
    Command* next = c->FindNext(words[0]);
    if (!next) break;
    rest = argsMinusFirstX(rest, words[0], *c);
    next->calledAs_ = words[0];
    c = next;
  }
  Found f{c, std::move(rest), {}};
  if (!c->Args) f.err = legacyArgs(*c, stripFlags(f.args, *c));
  return f;
}

FlagScope Command::Scope() const {
  FlagScope sc;
  // Lookup takes the first match, so this order is what makes a local flag shadow an inherited one
  // and a nearer ancestor win over a farther one. The scope holds plain pointers into the commands
  // and must not outlive them.
  sc.sets.push_back(&flags_);
  sc.sets.push_back(&pflags_);
  for (const Command* p = parent_; p; p = p->parent_) sc.sets.push_back(&p->pflags_);
  return sc;
}

Flag* Command::LookupFlag(std::string_view name) const { return Scope().Lookup(name); }

bool Command::Changed(std::string_view name) const {
  Flag* f = LookupFlag(name);
  return f && f->Changed;
}

std::vector<Flag*> Command::LocalFlags() const {
  std::vector<Flag*> out = flags_.Sorted();
  for (Flag* f : pflags_.Sorted()) {
    if (!flags_.Lookup(f->Name)) out.push_back(f);
  }
  std::stable_sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->Name < b->Name; });
  return out;
}

std::vector<Flag*> Command::InheritedFlags() const {
  std::vector<Flag*> out;
  for (const Command* p = parent_; p; p = p->parent_) {
    for (Flag* f : p->pflags_.Sorted()) {
      // Nearer ancestors are visited first, so a name already in `out` belongs to a closer one and
      // hides this flag.
      bool shadowed = flags_.Lookup(f->Name) || pflags_.Lookup(f->Name) ||
                      std::any_of(out.begin(), out.end(), [&](Flag* o) { return o->Name == f->Name; });
      if (!shadowed) out.push_back(f);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->Name < b->Name; });
  return out;
}

void Command::InitDefaultHelpFlag() {
  if (LookupFlag("help")) return;
  FlagScope sc = Scope();
  std::string usage = "help for " + Name();
  // Add aborts on a shorthand already taken in the same set, and a local `h` would hide an
  // inherited one, so `-h` is claimed only when no flag in scope uses it.
  flags_.Bool("help", sc.ShorthandLookup('h') ? "" : "h", false, usage);
}

Err Command::ParseFlags(const std::vector<std::string>& args) {
  // Resets the results of an earlier run; on a parse error they stay at these values and the
  // collected warnings are not printed.
  parsedArgs_.clear();
  argsLenAtDash_ = -1;
  if (DisableFlagParsing) {
    parsedArgs_ = args;
    return {};
  }
  cli::ParsedArgs parsed;
  std::ostringstream warnings;
  Err err = cli::ParseFlags(Scope(), args, &parsed, &warnings);
  if (err) return err;
  if (!warnings.str().empty()) ErrOrStderr() << warnings.str();
  parsedArgs_ = std::move(parsed.args);
  argsLenAtDash_ = parsed.argsLenAtDash;
  // Set only when the parser met -h or --help with no such flag registered; a registered help flag
  // is checked by execute.
  if (parsed.help) return helpRequest();
  return {};
}

Err Command::Execute(const Context& ctx, const std::vector<std::string>& args) { return ExecuteC(ctx, args).second; }

std::pair<Command*, Err> Command::ExecuteC(const Context& ctx, const std::vector<std::string>& args) {
  if (parent_) return Root().ExecuteC(ctx, args);
  // Both must be in the tree before Find, or the words `help` and `completion` would name nothing.
  InitDefaultHelpCmd();
  InitDefaultCompletionCmd();
  Found f = Find(args);
  if (f.err) return {f.cmd, f.err};
  // Lets the argument check and the pre-run hook read a context through Ctx(); execute replaces it
  // once the hook has returned its own.
  f.cmd->ctx_ = ctx;
  Err err = f.cmd->execute(ctx, f.args);
  if (IsHelpRequest(err)) {
    // A failed write of the help text is the command's failure.
    return {f.cmd, f.cmd->Help()};
  }
  return {f.cmd, err};
}

Err Command::execute(const Context& ctx, const std::vector<std::string>& args) {
  InitDefaultHelpFlag();
  if (!Deprecated.empty()) ErrOrStderr() << "Command " << GoQuote(Name()) << " is deprecated, " << Deprecated << "\n";
  if (Err e = ParseFlags(args)) return e;
  if (!DisableFlagParsing) {
    // `--help=false` marks the flag changed but does not ask for help, hence the look at the
    // value.
    if (Flag* h = LookupFlag("help"); h && h->Changed && h->Value->String() == "true") return helpRequest();
  }
  if (!Runnable()) return helpRequest();
  if (Err e = (Args ? Args : ArbitraryArgs)(*this, parsedArgs_)) return e;
  Context runCtx = ctx;
  // Starts at the command itself and stops at the first hook found, so hooks farther up do not
  // run. The hook is given the command being run, not the one that owns it, and its error keeps
  // Run from being called.
  for (Command* p = this; p; p = p->parent_) {
    if (!p->PersistentPreRun) continue;
    Result<Context> r = p->PersistentPreRun(ctx, *this, parsedArgs_);
    if (!r) return r.error();
    runCtx = *r;
    break;
  }
  ctx_ = runCtx;
  return Run(runCtx, *this, parsedArgs_);
}

std::ostream& Command::OutOrStdout() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->out_) return *c->out_;
  }
  return std::cout;
}

std::ostream& Command::ErrOrStderr() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->err_) return *c->err_;
  }
  return std::cerr;
}

Command* Command::SetHelpCommand(std::unique_ptr<Command> help) {
  if (helpCommand_) RemoveCommand(helpCommand_);
  helpCommand_ = AddCommand(std::move(help));
  return helpCommand_;
}

void Command::InitDefaultHelpCmd() {
  if (!HasSubCommands() || helpCommand_) return;
  auto help = std::make_unique<Command>("help [command]", "Help about any command");
  help->Long = "Help provides help for any command in the application.\nSimply type " + Name() +
               " help [path to command] for full details.";
  help->Run = [](const Context&, Command& cmd, const std::vector<std::string>& args) -> Err {
    Found f = cmd.Root().Find(args);
    // Find fails only when the words stop at the root; `help cs bogus` stops at `cs` and shows the
    // help of that command.
    if (f.err || !f.cmd) {
      cmd.OutOrStdout() << "Unknown help topic " << GoQuote(args.empty() ? "" : args[0]) << "\n";
      return cmd.Root().Help();
    }
    f.cmd->InitDefaultHelpFlag();
    return f.cmd->Help();
  };
  // Completes the command words after `help`.
  help->ValidArgsFunction = [](Command& self, const std::vector<std::string>& args, const std::string& toComplete) {
    Completions out{{}, ShellCompDirectiveNoFileComp};
    Command* at = &self.Root();
    for (const std::string& a : args) {
      if (!(at = at->FindNext(a))) return out;
    }
    for (Command* c : at->Commands()) {
      if (c != &self && c->IsAvailableCommand() && HasPrefix(c->Name(), toComplete)) {
        out.Candidates.push_back(c->Name() + "\t" + c->Short);
      }
    }
    return out;
  };
  // Going through SetHelpCommand records the pointer, which keeps later calls from adding a second
  // one.
  SetHelpCommand(std::move(help));
}

}  // namespace tw::cli
