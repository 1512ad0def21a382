// Help and usage text of a command, laid out as Cobra prints it.
#include <algorithm>

#include <fmt/format.h>

#include "cli/command.h"

namespace tw::cli {
namespace {

// Builds the help text of a command as one string and writes it out. Help sends HelpString, which
// puts the description before UsageString; that method gathers aliases, example, subcommands and
// flags, and passes each flag list to FlagUsages for an aligned table. Each section after the
// first brings its own blank line, so tables are trimmed before they are appended. Column widths
// are counted in bytes.
constexpr size_t kMinPadding = 11;

// FlagUsages ends each row with a newline and the next section starts with two, so an untrimmed
// table would leave a second blank line.
std::string trimTrailingSpace(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The length test also protects the unsigned subtraction, which would wrap for a text longer than
// the width.
std::string rpad(const std::string& s, size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// A back-quoted word in the usage names the value; otherwise the type does.
std::pair<std::string, std::string> unquoteUsage(const Flag& f) {
  const std::string& usage = f.Usage;
  auto a = usage.find('`');
  if (a != std::string::npos) {
    // "the `text` to use" gives the name "text" and the help "the text to use". A single unpaired
    // back quote stays in the help and the type names the value.
    auto b = usage.find('`', a + 1);
    if (b != std::string::npos) {
      std::string name = usage.substr(a + 1, b - a - 1);
      return {name, usage.substr(0, a) + name + usage.substr(b + 1)};
    }
  }
  std::string type(f.Type());
  if (type == "bool") type.clear();
  else if (type == "int64") type = "int";
  return {type, usage};
}

// Judges the default by its text and the flag's type: "0" is left out of the help for an int but
// shown for a string.
bool defaultIsZero(const Flag& f) {
  std::string_view t = f.Type();
  if (t == "bool") return f.DefValue == "false";
  if (t == "duration") return f.DefValue == "0" || f.DefValue == "0s";
  if (t == "int" || t == "int64") return f.DefValue == "0";
  if (t == "string") return f.DefValue.empty();
  if (t == "stringArray") return f.DefValue == "[]";
  return f.DefValue.empty() || f.DefValue == "false" || f.DefValue == "0" || f.DefValue == "[]";
}

std::string indentContinuation(const std::string& s, size_t indent) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '\n') out += std::string(indent, ' ');
  }
  return out;
}

}  // namespace

// The flag table: names, value placeholders, then the help texts aligned in
// one column, as pflag prints it.
std::string FlagUsages(const std::vector<Flag*>& flags) {
  std::vector<std::pair<std::string, std::string>> lines;  // left part, help
  size_t maxlen = 0;
  for (const Flag* f : flags) {
    if (f->IsHidden()) continue;
    // The six spaces stand in for "  -n, ", so long names line up with or without a shorthand.
    std::string line = (!f->Shorthand.empty() && f->ShorthandDeprecated.empty())
                           ? "  -" + f->Shorthand + ", --" + f->Name
                           : "      --" + f->Name;
    auto [varname, usage] = unquoteUsage(*f);
    if (!varname.empty()) line += " " + varname;
    // The value taken by a bare flag goes in brackets, as in [="*"]; a bool with the usual "true"
    // shows nothing.
    if (!f->NoOptDefVal.empty()) {
      std::string_view t = f->Type();
      if (t == "string") line += "[=\"" + f->NoOptDefVal + "\"]";
      else if (t == "bool") {
        if (f->NoOptDefVal != "true") line += "[=" + f->NoOptDefVal + "]";
      } else line += "[=" + f->NoOptDefVal + "]";
    }
    maxlen = std::max(maxlen, line.size() + 1);
    if (!defaultIsZero(*f)) {
      usage += f->Type() == "string" ? " (default " + GoQuote(f->DefValue) + ")" : " (default " + f->DefValue + ")";
    }
    if (!f->Deprecated.empty()) usage += " (DEPRECATED: " + f->Deprecated + ")";
    lines.emplace_back(std::move(line), std::move(usage));
  }
  std::string out;
  for (auto& [left, usage] : lines) {
    // With a longest left part of 17 bytes maxlen is 18, so 1 + 1 + 1 spaces put its help at
    // column 20. maxlen + 2 gives the same 20 as the indent of continued lines.
    out += left + " " + std::string(maxlen - left.size(), ' ') + " " + indentContinuation(usage, maxlen + 2) + "\n";
  }
  return out;
}

// Measures all siblings, hidden ones too, so each row of a listing gets the same width.
size_t Command::NamePadding() const {
  size_t n = kMinPadding;
  if (!parent_) return n;
  for (auto& c : parent_->children_) n = std::max(n, c->Name().size());
  return n;
}

size_t Command::CommandPathPadding() const {
  size_t n = kMinPadding;
  if (!parent_) return n;
  for (auto& c : parent_->children_) n = std::max(n, c->CommandPath().size());
  return n;
}

std::string Command::UsageString() {
  // Comes before the flag lists are read, so that a help flag registered here is in the table.
  InitDefaultHelpFlag();
  std::string out = "Usage:";
  if (Runnable()) out += "\n  " + UseLine();
  bool hasSubs = HasAvailableSubCommands();
  if (hasSubs) out += "\n  " + CommandPath() + " [command]";
  if (!Aliases.empty()) {
    out += "\n\nAliases:\n  " + Name();
    for (auto& a : Aliases) out += ", " + a;
  }
  if (!Example.empty()) out += "\n\nExamples:\n" + Example;
  if (hasSubs) {
    std::vector<Command*> cmds = Commands();
    auto listed = [&](const Command* c) { return c->IsAvailableCommand() || c->Name() == "help"; };
    auto line = [&](const Command* c) { return "\n  " + rpad(c->Name(), c->NamePadding()) + " " + c->Short; };
    if (groups_.empty()) {
      out += "\n\nAvailable Commands:";
      for (Command* c : cmds) {
        if (listed(c)) out += line(c);
      }
    } else {
      for (const Group& g : groups_) {
        out += "\n\n" + g.Title;
        for (Command* c : cmds) {
          if (c->GroupID == g.ID && listed(c)) out += line(c);
        }
      }
      // Commands outside any known group (help and completion, usually).
      bool rest = std::any_of(cmds.begin(), cmds.end(), [&](Command* c) {
        return (c->IsAvailableCommand() || c == helpCommand_) && !ContainsGroup(c->GroupID);
      });
      if (rest) {
        out += "\n\nAdditional Commands:";
        for (Command* c : cmds) {
          if (!ContainsGroup(c->GroupID) && listed(c)) out += line(c);
        }
      }
    }
  }
  std::vector<Flag*> local = LocalFlags();
  // FlagUsages skips hidden flags, so without this test a set of only hidden ones would leave a
  // bare heading.
  if (std::any_of(local.begin(), local.end(), [](Flag* f) { return !f->IsHidden(); })) {
    out += "\n\nFlags:\n" + trimTrailingSpace(FlagUsages(local));
  }
  std::vector<Flag*> inherited = InheritedFlags();
  if (std::any_of(inherited.begin(), inherited.end(), [](Flag* f) { return !f->IsHidden(); })) {
    out += "\n\nGlobal Flags:\n" + trimTrailingSpace(FlagUsages(inherited));
  }
  std::vector<Command*> cmds = Commands();
  if (std::any_of(cmds.begin(), cmds.end(), [](Command* c) { return c->IsAdditionalHelpTopicCommand(); })) {
    out += "\n\nAdditional help topics:";
    for (Command* c : cmds) {
      if (c->IsAdditionalHelpTopicCommand()) out += "\n  " + rpad(c->CommandPath(), c->CommandPathPadding()) + " " + c->Short;
    }
  }
  if (hasSubs) out += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  return out + "\n";
}

std::string Command::HelpString() {
  std::string out;
  const std::string& text = Long.empty() ? Short : Long;
  if (!text.empty()) out += trimTrailingSpace(text) + "\n\n";
  // A command that neither runs nor has subcommands gets its description alone.
  if (Runnable() || HasSubCommands()) out += UsageString();
  return out;
}

Err Command::Help() {
  std::ostream& out = OutOrStdout();
  out << HelpString();
  out.flush();
  // Checked after the flush, because buffered output may fail only when it is pushed out.
  if (!out) return MakeError("writing help: output failed");
  return {};
}

}  // namespace tw::cli
