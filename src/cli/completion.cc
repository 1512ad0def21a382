// Shell completion: the completion commands, the request protocol and the
// changeset and slice completers.
#include "cli/completion.h"

#include <algorithm>

#include "base/coded_error.h"
#include "base/ids.h"
#include "base/strings.h"
#include "base/text.h"
#include "cli/model.h"
#include "cli/validators.h"

namespace tw::cli {
namespace {

// Answers a shell's completion request and builds the commands that print the shell scripts. The
// hidden request command splits off the word at the cursor and passes the rest to GetCompletions,
// which finds the command, settles whether the word is a flag's value, parses the flags, then
// collects flag names, or subcommand names followed by what the command's ValidArgsFunction
// returns. attachCompletions installs that function on commands whose usage text names a changeset
// or slice, so it has to run after they are added and before a request is answered. Failed lookups
// and server calls yield fewer or no candidates instead of an error.
std::vector<std::string> flagNameCompletions(const Flag& f, const std::string& toComplete) {
  std::vector<std::string> out;
  if (f.IsHidden()) return out;
  std::string name = "--" + f.Name;
  if (HasPrefix(name, toComplete)) out.push_back(name + "\t" + f.Usage);
  std::string shortName = "-" + f.Shorthand;
  // Without the empty check, a flag lacking a shorthand would offer a bare "-". Typing "-" matches
  // both forms, while "--o" can match the long one alone.
  if (!f.Shorthand.empty() && HasPrefix(shortName, toComplete)) out.push_back(shortName + "\t" + f.Usage);
  return out;
}

// Whether the word being completed is the value of a flag: then the flag,
// the arguments without it, and the text of the value.
struct flagValueTarget {
  // Stays null when the word is not a flag's value; GetCompletions branches on this.
  Flag* flag = nullptr;
  std::vector<std::string> args;
  std::string toComplete;
};

// Recognises two spellings. "--out=re" gives the flag out and the value "re" from the word itself;
// "--out" followed by "re" takes the name from the last of args, which is then dropped from the
// result.
flagValueTarget checkFlagValueCompletion(const Command& cmd, const std::vector<std::string>& args,
                                         const std::string& toComplete) {
  flagValueTarget t{nullptr, args, toComplete};
  if (cmd.DisableFlagParsing) return t;
  std::string name;
  bool withEqual = false;
  if (!toComplete.empty() && toComplete[0] == '-') {
    auto eq = toComplete.find('=');
    if (eq == std::string::npos) return t;  // completing a flag name
    // A long name runs from after the dashes to '='. In a short cluster the letter next to '='
    // takes the value, so "-vo=x" gives "o".
    name = HasPrefix(toComplete, "--") ? toComplete.substr(2, eq - 2) : toComplete.substr(eq - 1, 1);
    t.toComplete = toComplete.substr(eq + 1);
    withEqual = true;
  } else if (!args.empty()) {
    const std::string& prev = args.back();
    // A lone "-" or "--" names no flag, and a previous word with '=' already has its value.
    if (prev.size() > 1 && prev[0] == '-' && prev != "--" && prev.find('=') == std::string::npos) {
      name = HasPrefix(prev, "--") ? prev.substr(2) : prev.substr(prev.size() - 1);
      t.args.pop_back();
    }
  }
  if (name.empty()) return t;
  FlagScope sc = cmd.Scope();
  Flag* f = name.size() == 1 ? sc.ShorthandLookup(name[0]) : sc.Lookup(name);
  // An unknown name is no flag value: put the words back as typed, since the steps above may have
  // cut either of them.
  if (!f) {
    t.args = args;
    t.toComplete = toComplete;
    return t;
  }
  if (!withEqual && !f->NoOptDefVal.empty()) {
    // A bool before the word takes no value: complete an argument instead.
    t.args = args;
    // toComplete needs no restoring here, as it is cut only in the '=' form.
    return t;
  }
  t.flag = f;
  return t;
}

std::vector<std::string> useWords(const std::string& use) {
  std::vector<std::string> words;
  std::string cur;
  for (char c : use) {
    if (c == ' ' || c == '\t' || c == '\n') {
      // The empty check keeps runs of blanks from producing empty words; the clear below also
      // gives the moved-from string a known state.
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

// Strips brackets from the two ends, in any mix: "[<slice>]" gives "slice". A bracket with other
// text outside it stays, so "<slice>..." gives "slice>...".
std::string trimBrackets(std::string s) {
  auto isBracket = [](char c) { return c == '[' || c == ']' || c == '<' || c == '>'; };
  while (!s.empty() && isBracket(s.front())) s.erase(s.begin());
  while (!s.empty() && isBracket(s.back())) s.pop_back();
  return s;
}

std::unique_ptr<Command> requestCommand() {
  auto cmd = std::make_unique<Command>(std::string(kCompleteCmdName),
                                       "Request shell completion choices for the specified command-line");
  cmd->Aliases = {std::string(kCompleteNoDescCmdName)};
  cmd->Hidden = true;
  // The arguments are another command's words and flags, so they must arrive unparsed.
  cmd->DisableFlagParsing = true;
  cmd->Run = [](const Context& ctx, Command& self, const std::vector<std::string>& args) -> Err {
    // Both names share this command; the one it was called by decides whether descriptions are
    // printed.
    bool descriptions = self.CalledAs() != kCompleteNoDescCmdName;
    std::vector<std::string> words = args;
    std::string toComplete;
    if (!words.empty()) {
      // The last argument is the word at the cursor. It may be an empty string, which is how a
      // script asks about a new word.
      toComplete = words.back();
      words.pop_back();
    }
    // GetCompletions copies this context from the root to the command it finds, and the completers
    // derive their time limit from it.
    self.Root().SetCtx(ctx);
    Completions c = GetCompletions(self.Root(), words, toComplete);
    std::ostream& out = self.OutOrStdout();
    for (std::string comp : c.Candidates) {
      if (!descriptions) comp = comp.substr(0, comp.find('\t'));
      // Only the first line: more would read as further candidates.
      comp = comp.substr(0, comp.find('\n'));
      out << comp << "\n";
    }
    out << ":" << c.Directive << "\n";
    out.flush();
    // Checked after the flush, so that a failure to write buffered text is reported too.
    return out ? Err() : MakeError("writing completions: output failed");
  };
  return cmd;
}

// Borrows its strings: name and load must live until shellCommand has copied them into the new
// command.
struct shellInfo {
  const char* name;
  std::string (*script)(const std::string&);
  const char* load;
};

std::unique_ptr<Command> shellCommand(const std::string& prog, const shellInfo& shell) {
  auto cmd = std::make_unique<Command>(shell.name, std::string("Generate the autocompletion script for ") + shell.name);
  cmd->Long = std::string("Generate the autocompletion script for ") + prog + " for the " + shell.name +
              " shell.\n\nTo load completions in your current shell session:\n\n\t" + shell.load +
              "\n\nTo load them in every new session, add that line to your shell's start-up file.\n";
  cmd->Args = NoArgs(prog + " completion " + shell.name);
  cmd->Flags().Bool("no-descriptions", "", false, "disable completion descriptions");
  // Copied out because the caller's shellInfo is gone by the time Run is called.
  auto script = shell.script;
  cmd->Run = [script](const Context&, Command& self, const std::vector<std::string>&) -> Err {
    std::string name = self.Root().Name();
    std::string text = script(name);
    if (self.Flags().GetBool("no-descriptions")) {
      // Ask for candidates without descriptions.
      std::string from = std::string(kCompleteCmdName) + " ", to = std::string(kCompleteNoDescCmdName) + " ";
      // The trailing space in both strings limits the match to the request word followed by its
      // arguments. Moving p past the inserted text keeps the scan advancing.
      for (size_t p = 0; (p = text.find(from, p)) != std::string::npos; p += to.size()) text.replace(p, from.size(), to);
    }
    std::ostream& out = self.OutOrStdout();
    out << text;
    out.flush();
    return out ? Err() : MakeError("writing completion script: output failed");
  };
  cmd->ValidArgsFunction = [](Command&, const std::vector<std::string>&, const std::string&) {
    return Completions{{}, ShellCompDirectiveNoFileComp};
  };
  return cmd;
}

}  // namespace

// Adds the completion command and the hidden request command below this one. A command without
// subcommands gets neither and the result is null, so add the others first. An existing
// "completion" is returned as it is, and the request command is then not added here.
Command* Command::InitDefaultCompletionCmd() {
  if (!HasSubCommands()) return nullptr;
  if (Command* existing = FindNext("completion")) return existing;
  std::string prog = Name();
  auto cmd = std::make_unique<Command>("completion", "Generate the autocompletion script for the specified shell");
  cmd->Long = "Generate the autocompletion script for " + prog +
              " for the specified shell.\nSee each sub-command's help for details on how to use the generated script.\n";
  cmd->ValidArgsFunction = [](Command&, const std::vector<std::string>&, const std::string&) {
    return Completions{{}, ShellCompDirectiveNoFileComp};
  };
  // A known shell runs its subcommand; reaching this one means no shell or
  // an unknown one, which is a usage mistake rather than a request for help.
  cmd->Run = [prog](const Context&, Command&, const std::vector<std::string>& args) -> Err {
    std::string hint = "Usage: " + prog + " completion <shell>, with the shell bash, zsh, fish or powershell.";
    if (args.empty()) return UserError("invalid_args", "missing shell", hint);
    return UserError("invalid_args", "unknown shell " + GoQuote(args[0]), hint);
  };
  const shellInfo shells[] = {
      {"bash", BashCompletionScript, "source <(tw completion bash)"},
      {"zsh", ZshCompletionScript, "source <(tw completion zsh)"},
      {"fish", FishCompletionScript, "tw completion fish | source"},
      {"powershell", PowerShellCompletionScript, "tw completion powershell | Out-String | Invoke-Expression"},
  };
  for (const shellInfo& s : shells) {
    shellInfo named = s;
    std::string load = s.load;
    // Puts the real program name into the sample line: for prog "acme", "source <(tw completion
    // bash)" becomes "source <(acme completion bash)". Every table entry must contain "tw ", as
    // replace throws std::out_of_range when find gives npos.
    load.replace(load.find("tw "), 3, prog + " ");
    // Taken after the edit, which may move the buffer, and valid until this pass of the loop ends;
    // shellCommand copies the text before then.
    named.load = load.c_str();
    cmd->AddCommand(shellCommand(prog, named));
  }
  Command* added = AddCommand(std::move(cmd));
  // The request commands answer the scripts; hidden from help and schema.
  if (!FindNext(kCompleteCmdName)) AddCommand(requestCommand());
  return added;
}

// Tries flag values, then flag names, then subcommands and arguments. An unknown command or a
// parse error returns no candidates with the default directive, which leaves the choice to the
// shell.
Completions GetCompletions(Command& root, const std::vector<std::string>& args, const std::string& toComplete) {
  Completions none{{}, ShellCompDirectiveDefault};
  Command::Found found = root.Find(args);
  if (found.err || !found.cmd) return none;
  Command& cmd = *found.cmd;
  cmd.SetCtx(root.Ctx());
  // Has to precede the parse, so that the help flag is known there and can be among the flags
  // offered.
  if (!cmd.DisableFlagParsing) cmd.InitDefaultHelpFlag();
  flagValueTarget t = checkFlagValueCompletion(cmd, found.args, toComplete);

  // After "--" no flag names are completed.
  bool flagCompletion = true;
  std::vector<std::string> withDash = t.args;
  // If the words hold no "--", the one added here is consumed as the terminator and the two counts
  // match. If they do, it is left over as an ordinary argument: {"--", "a"} gives 2 against 1, and
  // flagCompletion turns off.
  withDash.push_back("--");
  (void)cmd.ParseFlags(withDash);
  size_t withDashCount = cmd.ParsedArgs().size();
  // Parsed last so that ParsedArgs describes the real words, without the extra "--".
  Err perr = cmd.ParseFlags(t.args);
  if (perr && !IsHelpRequest(perr)) return none;
  std::vector<std::string> positional = cmd.ParsedArgs();
  if (withDashCount > positional.size()) flagCompletion = false;

  if (t.flag && flagCompletion) return none;  // flag values: the shell's default

  Completions out;
  if (!t.flag && !t.toComplete.empty() && t.toComplete[0] == '-' && t.toComplete.find('=') == std::string::npos &&
      flagCompletion) {
    auto add = [&](Flag* f) {
      // A flag already given is offered again only when it repeats.
      if (f->Changed && f->Type() != "stringArray") return;
      for (auto& c : flagNameCompletions(*f, t.toComplete)) out.Candidates.push_back(std::move(c));
    };
    for (Flag* f : cmd.InheritedFlags()) add(f);
    for (Flag* f : cmd.LocalFlags()) add(f);
    out.Directive = ShellCompDirectiveNoFileComp;
    if (out.Candidates.size() == 1 && out.Candidates[0].substr(0, out.Candidates[0].find('\t')).ends_with("=")) {
      out.Directive = ShellCompDirectiveNoSpace;
    }
    return out;
  }

  out.Directive = ShellCompDirectiveDefault;
  // A local flag shows that this command itself is being run, so subcommand names are no longer
  // offered; help does not count.
  bool localFlagGiven = false;
  cmd.Flags().VisitAll([&](Flag& f) {
    if (f.Changed && f.Name != "help") localFlagGiven = true;
  });
  if (positional.empty() && !localFlagGiven) {
    for (Command* sub : cmd.Commands()) {
      if (sub->IsAvailableCommand() || sub == cmd.HelpCommand()) {
        if (HasPrefix(sub->Name(), t.toComplete)) out.Candidates.push_back(sub->Name() + "\t" + sub->Short);
        // Set even when no name matches the prefix, so a mistyped subcommand does not bring up
        // file names.
        out.Directive = ShellCompDirectiveNoFileComp;
      }
    }
  }
  if (cmd.ValidArgsFunction) {
    Completions more = cmd.ValidArgsFunction(cmd, positional, t.toComplete);
    for (auto& c : more.Candidates) out.Candidates.push_back(std::move(c));
    // The completer's directive replaces the one chosen for subcommands, though both sets of
    // candidates are kept.
    out.Directive = more.Directive;
  }
  return out;
}

std::pair<Context, Context::CancelFunc> completionContext(const Command& cmd) {
  return cmd.Ctx().WithTimeout(kCompletionTimeout);
}

Completions completeChangesets(const CompletionHooks& hooks, Command& cmd, const std::vector<std::string>& args,
                               const std::string& toComplete) {
  Completions out{{}, ShellCompDirectiveNoFileComp};
  // Just the first argument is completed. An unset hook has to be caught here because calling an
  // empty std::function throws.
  if (!args.empty() || !hooks.ActiveTreeEntries) return out;
  auto [ctx, cancel] = completionContext(cmd);
  Result<std::vector<ChangesetTreeEntry>> entries = hooks.ActiveTreeEntries(ctx);
  // The entries are held by value, so the context can be released before they are read.
  cancel();
  if (!entries) return out;
  for (const ChangesetTreeEntry& e : *entries) {
    std::string id = ShortChangesetID(e.ChangesetID);
    // An empty id would match an empty prefix, hence the separate test.
    if (id.empty() || !HasPrefix(id, toComplete)) continue;
    out.Candidates.push_back(e.Title.empty() ? id : id + "\t" + e.Title);
  }
  return out;
}

// Offers slices as account/slice for the first argument. A typed account narrows the search:
// "acme:ma" becomes "acme/ma", so acme alone is asked, whether or not it is in the source's
// account list.
Completions completeSlices(const CompletionHooks& hooks, Command& cmd, const std::vector<std::string>& args,
                           const std::string& toComplete) {
  Completions out{{}, ShellCompDirectiveNoFileComp};
  if (!args.empty() || !hooks.OpenSliceSource) return out;
  auto [ctx, cancel] = completionContext(cmd);
  Result<SliceCompletionSource> source = hooks.OpenSliceSource(ctx);
  if (!source || !source->ListSlices) {
    cancel();
    return out;
  }
  std::string prefix = toComplete;
  std::replace(prefix.begin(), prefix.end(), ':', '/');
  std::vector<std::string> accounts = source->Accounts;
  if (auto slash = prefix.find('/'); slash != std::string::npos) accounts = {prefix.substr(0, slash)};
  for (size_t i = 0; i < accounts.size() && i < kMaxSliceCompletionAccounts; ++i) {
    // One time limit covers opening the source and the listings together. When it runs out, the
    // candidates found so far are still returned.
    if (ctx.Done()) break;
    Result<std::vector<std::string>> refs = source->ListSlices(ctx, accounts[i]);
    // An account that cannot be listed is passed over, so the others still contribute.
    if (!refs) continue;
    for (const std::string& ref : *refs) {
      if (HasPrefix(ref, prefix)) out.Candidates.push_back(ref);
    }
  }
  cancel();
  return out;
}

void attachCompletions(Command& cmd, const CompletionHooks& hooks) {
  if (!cmd.ValidArgsFunction) {
    std::vector<std::string> words = useWords(cmd.Use);
    // words[0] is the command's own name, so "show <changeset>" is judged by its second word;
    // "[flags]" in that place attaches nothing.
    if (words.size() >= 2) {
      std::string first = trimBrackets(words[1]);
      if (first == "changeset") {
        // The hooks are captured by value because the function outlives this call's reference.
        cmd.ValidArgsFunction = [hooks](Command& c, const std::vector<std::string>& a, const std::string& t) {
          return completeChangesets(hooks, c, a, t);
        };
      } else if (first.find("slice") != std::string::npos) {
        cmd.ValidArgsFunction = [hooks](Command& c, const std::vector<std::string>& a, const std::string& t) {
          return completeSlices(hooks, c, a, t);
        };
      }
    }
  }
  for (Command* sub : cmd.Commands()) attachCompletions(*sub, hooks);
}

}  // namespace tw::cli
