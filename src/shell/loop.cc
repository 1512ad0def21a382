// The two loops (line editor on a terminal, plain lines otherwise),
// dispatch of one command line, the help, the prompt and both headers.
#include <algorithm>
#include <cstring>
#include <iostream>

#include <fmt/format.h>

#include "base/line_editor.h"
#include "base/ids.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "shell/shell.h"
#include "store/move_target.h"

namespace tw::shell {
namespace {

// Reads command lines, runs each through Exec and prints a failure without leaving the loop, so
// only an exit command, the end of input or an input error ends a session. RunLineEditor serves a
// terminal and RunScanner a plain stream. Exec splits a line with the same tokenizer as
// completion, so an offered word reads back as the name it stands for. The sticky header is state
// shared by all of them: PrintHeader turns it on, the loops redraw it before a prompt, and
// RestoreHeader turns it off.
constexpr size_t kMaxLine = 64 * 1024;

constexpr const char* kHelp =
    "commands:\n"
    "  pwd              print current server path\n"
    "  ls [path]        list a server directory\n"
    "  cd [path]        change server directory\n"
    "  cat <file>       print a server file\n"
    "  stat <path>      inspect server file or directory metadata\n"
    "  mkdir <path>     create a server directory\n"
    "  write <file> <text>\n"
    "                   create or replace a server file\n"
    "  touch <file>     create an empty server file\n"
    "  mv <old> <new>   rename or move a server file or directory\n"
    "  rm <path>        delete a server file or directory\n"
    "  ref              print inspected commit id\n"
    "  help             show this help\n"
    "  exit, quit       leave the shell\n"
    "  <tab>            complete commands and server paths\n";

// Clears the screen and moves the cursor to the top left.
constexpr const char* kHeaderOn = "\033[2J\033[H";
// Limits scrolling to row 4 and below and puts the cursor there, so command output never moves the
// three header rows.
constexpr const char* kHeaderRegion = "\033[4;r\033[4;1H";
// Resetting the scrolling region moves the cursor home: it is saved and
// put back around the reset, so what follows the shell is written below
// its output, not over the header.
constexpr const char* kHeaderOff = "\033[s\033[r\033[u\n";

}  // namespace

std::string Shell::colorize(std::string_view text, int code) const {
  if (!color) return std::string(text);
  return fmt::format("\033[{}m{}\033[0m", code, text);
}

void Shell::printError(const Err& e) const {
  Err shown = explainError ? explainError(e) : e;
  // The colour codes are added outside TerminalSafe, which handles only the error's own text.
  err() << colorize("error", 31) << ": " << TerminalSafe(shown.TerminalText()) << "\n";
  err().flush();
}

void Shell::printHelp() const { out() << kHelp; }

std::string Shell::promptWithColor(bool colour) const {
  // Asking for colour is not enough: colorize still returns plain text when the shell's own colour
  // setting is off.
  auto paint = [&](std::string_view t, int code) { return colour ? colorize(t, code) : std::string(t); };
  std::string where = TerminalSafeLine(shellPath(cwd));
  if (scoped) return paint("tw", 2) + " " + paint(TerminalSafeLine(scope), 32) + ":" + paint(where, 36) + "> ";
  return paint("tw", 2) + " " + paint(where, 36) + "> ";
}

void Shell::PrintHeader() {
  std::ostream& o = out();
  if (!stickyHeader) {
    o << colorize("server shell", 32) << ": " << TerminalSafeLine(scope) << " @ "
      << TerminalSafeLine(ShortCommitID(commitID)) << "\n"
      << colorize("cwd", 2) << ": " << TerminalSafeLine(shellPath(cwd)) << "\n"
      << colorize("type help for commands", 2) << "\n";
    o.flush();
    return;
  }
  // Must be set before refreshHeader, which returns at once while the header is inactive.
  headerActive = true;
  // The undo sequence is handed over before the screen is changed, so its receiver already has it
  // when the scrolling region takes effect.
  if (onHeaderState) onHeaderState(kHeaderOff);
  o << kHeaderOn;
  refreshHeader();
  // refreshHeader puts the cursor back where it was, so the move to row 4 has to come after it.
  o << kHeaderRegion;
  o.flush();
}

void Shell::refreshHeader() {
  if (!stickyHeader || !headerActive) return;
  std::string label = TerminalSafeLine(scope == "/" ? "global root" : scope);
  std::string shortID = TerminalSafeLine(ShortCommitID(commitID));
  std::string where = TerminalSafeLine(shellPath(cwd));
  std::string top = TerminalSafeLine(shellPath(root));
  const char* mode = mutator ? "mutable" : "read-only";
  // On a terminal narrower than a line, wrapping would push the header
  // into the scrolling region: it is turned off while the header is drawn.
  size_t widest = std::max<size_t>(
      {72, 23 + label.size() + 10 + shortID.size() + 8 + std::strlen(mode), 11 + where.size() + 37 + top.size()});
  int width = terminalWidth ? terminalWidth() : 0;
  // A width of 0 means unknown and turns nothing off. The rule is 72 columns wide, so a terminal
  // of 72 columns or fewer is always clipped. In the first row's sum, 23 covers "Tarnwick shell",
  // two blanks, "slice:" and one more blank. Sizes are bytes, so a name outside ASCII counts as
  // wider than it is drawn, which only clips sooner.
  bool clip = width > 0 && widest >= static_cast<size_t>(width);
  // The cursor is saved first because resetting the region moves it. The reset lets the drawing
  // reach rows 1 to 3.
  std::string text = "\033[s\033[r\033[1;1H\033[2K";
  if (clip) text += "\033[?7l";
  text += fmt::format("{}  {} {}  {} {}  {} {}\n", colorize("Tarnwick shell", 32), colorize("slice:", 2), label,
                      colorize("commit:", 2), shortID, colorize("mode:", 2), mode);
  text += "\033[2K";
  text += fmt::format("{} {}  {} {}  {}\n", colorize("cwd:", 2), where, colorize("root:", 2), top,
                      colorize("help: type help, exit to quit", 2));
  text += "\033[2K";
  text += colorize(std::string(72, '-'), 2) + "\n";
  if (clip) text += "\033[?7h";
  // Setting the region moves the cursor home as well, so the saved position is restored last;
  // otherwise the user's typing would continue in the header.
  text += "\033[4;r\033[u";
  out() << text;
  out().flush();
}

void Shell::RestoreHeader() {
  // Makes a second call harmless, since the flag is cleared below.
  if (!stickyHeader || !headerActive) return;
  out() << kHeaderOff;
  out().flush();
  headerActive = false;
  // The empty string withdraws the undo sequence, now that it has been written.
  if (onHeaderState) onHeaderState("");
}

// Runs one line. The result is true only for exit and quit, false when the loop should go on, and
// an error when the command failed or was misused.
Result<bool> Shell::Exec(const Context& ctx, std::string_view line) {
  char open = 0;
  std::vector<std::string> words;
  for (auto& t : shellLineTokens(line, &open)) words.push_back(std::move(t.value));
  // Checked before anything is dispatched, so a line with an open quote has no effect.
  if (open != 0) return Err(MakeError(std::string("unterminated ") + (open == '"' ? "double" : "single") + " quote"));
  // A blank line does nothing. A line holding only "" is one empty word and is reported as an
  // unknown command.
  if (words.empty()) return false;
  const std::string cmd = words[0];
  std::vector<std::string> args(words.begin() + 1, words.end());
  auto usage = [](const char* text) -> Result<bool> { return Err(MakeError(text)); };
  auto done = [](Err e) -> Result<bool> {
    if (e) return e;
    return false;
  };
  if (cmd == "?" || cmd == "help") {
    printHelp();
    return false;
  }
  if (cmd == "exit" || cmd == "quit") return true;
  if (cmd == "pwd") {
    if (!args.empty()) return usage("usage: pwd");
    out() << TerminalSafeLine(shellPath(cwd)) << "\n";
    return false;
  }
  if (cmd == "ref") {
    if (!args.empty()) return usage("usage: ref");
    out() << TerminalSafeLine(commitID) << "\n";
    return false;
  }
  if (cmd == "ls") {
    if (args.size() > 1) return usage("usage: ls [path]");
    return done(ls(ctx, args.empty() ? "" : args[0]));
  }
  if (cmd == "cd") {
    if (args.size() > 1) return usage("usage: cd [path]");
    return done(cd(ctx, args.empty() ? "." : args[0]));
  }
  if (cmd == "cat") {
    if (args.size() != 1) return usage("usage: cat <file>");
    return done(cat(ctx, args[0]));
  }
  if (cmd == "stat") {
    if (args.size() != 1) return usage("usage: stat <path>");
    return done(stat(ctx, args[0]));
  }
  if (cmd == "touch") {
    if (args.size() != 1) return usage("usage: touch <file>");
    return done(write(ctx, args[0], ""));
  }
  if (cmd == "write") {
    if (args.size() < 2) return usage("usage: write <file> <text>");
    std::vector<std::string> rest(args.begin() + 1, args.end());
    // The words are joined by single blanks: write f a   b stores "a b". Quoting the text keeps
    // its spacing.
    return done(write(ctx, args[0], Join(rest, " ")));
  }
  if (cmd == "mkdir" || cmd == "rm") {
    if (args.size() != 1) return usage(cmd == "mkdir" ? "usage: mkdir <path>" : "usage: rm <path>");
    auto p = resolve(args[0]);
    if (!p) return p.error();
    v1::FileEdit e;
    // The edit's operation for rm is named "delete", while mutate is still given the name the user
    // typed.
    e.set_op(cmd == "mkdir" ? "mkdir" : "delete");
    e.set_path(*p);
    return done(mutate(ctx, cmd, {e}));
  }
  if (cmd == "mv") {
    if (args.size() != 2) return usage("usage: mv <old-path> <new-path>");
    auto from = resolve(args[0]);
    if (!from) return from.error();
    auto to = resolve(args[1]);
    if (!to) return to.error();
    // A read-only shell says so before anything is looked up.
    if (!mutator) return done(mutate(ctx, "mv", {}));
    store::MoveTargetOptions mo;
    mo.removeCommand = [](const std::string& shown) { return "rm " + shown; };
    // The lookup asks the repository what exists at a path. The target that comes back, not the
    // typed path, goes into the edit.
    auto target = store::ResolveMoveTarget(
        *from, *to, [&](const std::string& p) { return store::treeKindOf(entryAt(ctx, p)); }, mo);
    if (!target) return target.error();
    v1::FileEdit e;
    e.set_op("rename");
    e.set_old_path(*from);
    e.set_path(*target);
    return done(mutate(ctx, "mv", {e}));
  }
  return Err(MakeError("unknown command " + GoQuote(cmd)));
}

// Quiet mode leaves out the prompt and header redraws; output and errors are still printed. A
// failed command is not reflected in the result.
Err Shell::RunScanner(const Context& ctx, std::istream& in, bool quiet) {
  // Bytes are taken straight from the buffer, and a stream without one counts as ended.
  std::streambuf* buf = in.rdbuf();
  for (;;) {
    if (!quiet) {
      refreshHeader();
      out() << (color ? prompt() : plainPrompt());
      out().flush();
    }
    std::string line;
    bool any = false, ended = false;
    for (;;) {
      int c = buf != nullptr ? buf->sbumpc() : std::char_traits<char>::eof();
      if (c == std::char_traits<char>::eof()) {
        ended = true;  // a last line without a line feed still counts
        break;
      }
      any = true;
      if (c == '\n') break;
      line.push_back(static_cast<char>(c));
      // Tested as the line grows, so memory stays bounded on input without line feeds. Exactly
      // 65536 bytes are accepted; one more ends the loop with an error.
      if (line.size() > kMaxLine) return MakeError("reading input: line too long (more than 64 KiB)");
    }
    // Lines ending in CR LF would otherwise carry the CR into the last word.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Input ending in "pwd" without a line feed still runs it; the next round reads nothing and
    // returns here.
    if (ended && !any) return {};
    auto exit = Exec(ctx, line);
    if (!exit) {
      printError(exit.error());
    } else if (*exit) {
      return {};
    }
  }
}

Err Shell::RunLineEditor(const Context& ctx) {
  LineEditor::Options o;
  // Holds the context by reference, which is sound because the editor does not outlive this
  // function.
  o.complete = [this, &ctx](const std::string& before) { return CompleteLine(ctx, before); };
  o.meaning = shellLineMeaning;
  o.onResize = [this] { refreshHeader(); };
  auto ed = LineEditor::Open(o);
  if (!ed) return ed.error();
  for (;;) {
    refreshHeader();
    std::string line;
    auto got = (*ed)->ReadLine(plainPrompt(), &line);
    if (!got) return got.error();
    if (*got == LineEditor::Read::EndOfInput) return {};
    // An interrupt drops the line being typed and prompts again; it does not leave the shell.
    if (*got == LineEditor::Read::Interrupted) continue;
    // Added before the line runs, so a failed command can be recalled and corrected. Blank lines
    // are left out.
    if (!TrimSpace(line).empty()) (*ed)->AddHistory(line);
    auto exit = Exec(ctx, line);
    if (!exit) {
      printError(exit.error());
    } else if (*exit) {
      return {};
    }
  }
}

}  // namespace tw::shell
