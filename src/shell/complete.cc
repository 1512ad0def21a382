// Tab completion: command names for the first word, server paths for the
// arguments of the path-taking commands. Failures offer nothing.
#include <algorithm>

#include "shell/shell.h"

namespace tw::shell {
namespace {

bool isBlankChar(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

const std::vector<std::string>& shellCommandNames() {
  static const std::vector<std::string> kNames = {"?",  "cat", "cd",  "exit", "help",  "ls",   "mkdir", "mv",
                                                  "pwd", "quit", "ref", "rm",   "stat", "touch", "write"};
  return kNames;
}

bool shellCommandTakesPath(std::string_view name) {
  static constexpr std::string_view kPath[] = {"cat", "cd", "ls", "mkdir", "mv", "rm", "stat", "touch", "write"};
  return std::find(std::begin(kPath), std::end(kPath), name) != std::end(kPath);
}

// Words as a POSIX shell splits them: blanks separate words; 'single
// quotes' keep everything literally, "double quotes" keep everything but
// \" and \\, and a backslash outside quotes keeps the next character, so
// a name with a space can be typed. A quote left open ends the line.
std::vector<shellLineToken> shellLineTokens(std::string_view line, char* openQuote) {
  std::vector<shellLineToken> out;
  char quote = 0;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlankChar(line[i])) i++;
    if (i == line.size()) break;
    shellLineToken t;
    t.start = i;
    for (; i < line.size(); i++) {
      char c = line[i];
      if (quote == '\'') {
        if (c == '\'') {
          quote = 0;
        } else {
          t.value.push_back(c);
        }
      } else if (quote == '"') {
        if (c == '"') {
          quote = 0;
        } else if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
          t.value.push_back(line[++i]);
        } else {
          t.value.push_back(c);
        }
      } else if (isBlankChar(c)) {
        break;
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == '\\' && i + 1 < line.size()) {
        t.value.push_back(line[++i]);
      } else {
        t.value.push_back(c);
      }
    }
    t.end = i;
    out.push_back(std::move(t));
  }
  if (openQuote != nullptr) *openQuote = quote;
  return out;
}

std::string shellLineMeaning(std::string_view line) {
  std::vector<shellLineToken> words = shellLineTokens(line);
  std::string out;
  for (const auto& w : words) {
    out += w.value;
    out.push_back('\0');
  }
  if (!words.empty() && words.back().end == line.size()) out.pop_back();
  return out;
}

// A word as the tokenizer above reads it back: blanks, quotes and
// backslashes are escaped with a backslash, everything else is kept.
std::string shellQuoteWord(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  for (char c : word) {
    if (isBlankChar(c) || c == '\'' || c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::vector<std::string> completeShellCommand(std::string_view kept, std::string_view partial) {
  std::vector<std::string> out;
  for (const auto& name : shellCommandNames()) {
    if (!name.starts_with(partial)) continue;
    out.push_back(std::string(kept) + name + (shellCommandTakesPath(name) ? " " : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

shellPathParts shellCompletionPathParts(std::string_view partial) {
  if (partial.empty()) return {".", "", ""};
  if (partial.back() == '/') return {std::string(partial), "", std::string(partial)};
  size_t slash = partial.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(partial), ""};
  if (slash == 0) return {"/", std::string(partial.substr(1)), "/"};
  return {std::string(partial.substr(0, slash)), std::string(partial.substr(slash + 1)),
          std::string(partial.substr(0, slash + 1))};
}

std::vector<std::string> Shell::completePath(const Context& ctx, std::string_view partial, bool dirsOnly) const {
  shellPathParts parts = shellCompletionPathParts(partial);
  auto dir = resolve(parts.dir);
  if (!dir) return {};
  auto listing = directoryEntries(ctx, *dir);
  if (!listing) return {};
  std::vector<std::string> out;
  for (const auto* e : listing->entries) {
    bool isDir = e->kind() == v1::ENTRY_KIND_DIRECTORY;
    if (dirsOnly && !isDir) continue;
    std::string_view name = displayName(*e);
    if (name.empty() || !name.starts_with(parts.prefix)) continue;
    // Offered as it is to be typed: a name with a blank or a quote escaped.
    out.push_back(shellQuoteWord(parts.kept + std::string(name)) + (isDir ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> Shell::CompleteLine(const Context& ctx, std::string_view text) const {
  std::vector<shellLineToken> words = shellLineTokens(text);
  if (words.empty()) return completeShellCommand(text, "");
  // A blank ends the last word unless it was quoted or escaped into it.
  bool endsBlank = words.back().end < text.size();
  if (words.size() == 1 && !endsBlank) return completeShellCommand(text.substr(0, words[0].start), words[0].value);
  std::string partial;
  std::string_view kept;
  size_t position;
  if (endsBlank) {
    kept = text;
    position = words.size();
  } else {
    partial = words.back().value;
    kept = text.substr(0, words.back().start);
    position = words.size() - 1;
  }
  const std::string& cmd = words[0].value;
  bool dirsOnly = false;
  if (cmd == "cd") {
    if (position != 1) return {};
    dirsOnly = true;
  } else if (cmd == "mv") {
    if (position != 1 && position != 2) return {};
  } else if (cmd == "ls" || cmd == "rm" || cmd == "cat" || cmd == "stat" || cmd == "mkdir" || cmd == "touch" ||
             cmd == "write") {
    if (position != 1) return {};
  } else {
    return {};
  }
  std::vector<std::string> out;
  for (auto& c : completePath(ctx, partial, dirsOnly)) out.push_back(std::string(kept) + c);
  return out;
}

}  // namespace tw::shell
