// Suggestions for unknown flags.
#include "cli/flag_hints.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/coded_error.h"
#include "cli/command.h"

namespace tw::cli {
namespace {

// Turns the parser's unknown-flag errors into errors with a usable hint. enhanceFlagError
// recognises them by the two prefixes below, walks the arguments to the command they address, and
// gathers the flag names usable there. A one-letter shorthand is looked up in a fixed table and a
// long name is compared by edit distance; both paths offer only names the command has. The result
// is a new error with the old one as its cause, and no state is kept between calls.
constexpr std::string_view kUnknownLong = "unknown flag: --";
constexpr std::string_view kUnknownShort = "unknown shorthand flag: '";

// The long names a user most likely meant by a one-letter shorthand.
struct shorthandHint {
  char letter;
  // In order of preference, which is also the order of the suggestions. An empty string fills the
  // second place when a letter has one guess, and suggestForShorthand skips it.
  std::array<std::string_view, 2> names;
};
constexpr std::array<shorthandHint, 9> kShorthandHints = {{
    {'n', {"limit", "dry-run"}},
    {'m', {"message", "title"}},
    {'r', {"recursive", ""}},
    {'R', {"recursive", ""}},
    {'l', {"long", "limit"}},
    {'f', {"force", "follow"}},
    {'q', {"quiet", ""}},
    {'v', {"verbose", ""}},
    {'d', {"delete", "description"}},
}};

// Changes ASCII letters only, whatever the locale; other bytes pass through.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string joinOr(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += " or ";
    out += v[i];
  }
  return out;
}

}  // namespace

// Keeps two rows of the distance table instead of the whole of it. "jsn" against "json" gives 1,
// for the one inserted letter.
int levenshteinDistance(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return static_cast<int>(b.size());
  if (b.empty()) return static_cast<int>(a.size());
  std::vector<int> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= b.size(); ++j) {
      int cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // The cheapest of dropping a byte of a, inserting a byte of b, and replacing or keeping one.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  // The last swap left the finished row in prev; cur holds an older one.
  return prev[b.size()];
}

Command* findTargetCommandForArgs(Command* root, const std::vector<std::string>& args) {
  Command* cur = root;
  for (const std::string& a : args) {
    if (a == "--") break;
    // Flags are skipped without knowing whether they take a value, so a separate value is tried as
    // a command word next.
    if (!a.empty() && a[0] == '-') continue;
    Command* next = cur->FindNext(a);
    if (!next) break;
    cur = next;
  }
  return cur;
}

std::vector<std::string> collectCommandFlagNames(const Command& cmd) {
  std::vector<std::string> names;
  auto add = [&](const Flag* f) {
    if (f->IsHidden() || f->Name == "help") return;
    // The first sighting wins, so a name found at a nearer level keeps its earlier place.
    if (std::find(names.begin(), names.end(), f->Name) == names.end()) names.push_back(f->Name);
  };
  for (const Command* c = &cmd; c; c = c->Parent()) {
    // The full set: the command's own flags and every persistent flag it sees.
    std::vector<Flag*> full = c->LocalFlags();
    std::vector<Flag*> inherited = c->InheritedFlags();
    full.insert(full.end(), inherited.begin(), inherited.end());
    // Sorts one level at a time, so the command's own level stays ahead of its parents'. Ties in
    // suggestForLongFlag follow this order.
    std::stable_sort(full.begin(), full.end(), [](const Flag* a, const Flag* b) { return a->Name < b->Name; });
    for (const Flag* f : full) add(f);
    for (const Flag* f : c->PersistentFlags().Sorted()) add(f);
  }
  return names;
}

std::vector<std::string> suggestForShorthand(const Command& cmd, std::string_view letter) {
  std::vector<std::string> out;
  if (letter.size() != 1) return out;
  std::vector<std::string> accepted = collectCommandFlagNames(cmd);
  for (const shorthandHint& h : kShorthandHints) {
    if (h.letter != letter[0]) continue;
    for (std::string_view name : h.names) {
      if (!name.empty() && std::find(accepted.begin(), accepted.end(), name) != accepted.end()) {
        out.push_back("--" + std::string(name));
      }
    }
  }
  return out;
}

std::vector<std::string> suggestForLongFlag(const Command& cmd, std::string_view name) {
  std::string want = lower(name);
  // One more than the largest distance accepted, so only 0 to 2 can get in.
  int best = 3;
  std::vector<std::string> list;
  for (const std::string& candidate : collectCommandFlagNames(cmd)) {
    int d = levenshteinDistance(want, lower(candidate));
    if (d < best) {
      best = d;
      // A closer name throws out the ones gathered so far.
      list = {candidate};
    } else if (d == best && best < 3) {
      // Without the best < 3 test, names exactly three edits away would tie with the starting
      // value and be listed.
      list.push_back(candidate);
    }
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < list.size() && i < 2; ++i) out.push_back("--" + list[i]);
  return out;
}

Err enhanceFlagError(Command* root, const std::vector<std::string>& args, const Err& err) {
  if (!err || !root) return err;
  std::string msg = err.Text();
  std::string flagName, shorthand;
  bool isShort = false;
  if (msg.rfind(kUnknownLong, 0) == 0) {
    flagName = msg.substr(kUnknownLong.size());
    // Cuts an attached value, so "limt=3" is compared as "limt".
    if (auto eq = flagName.find('='); eq != std::string::npos) flagName.resize(eq);
  } else if (msg.rfind(kUnknownShort, 0) == 0) {
    isShort = true;
    std::string rest = msg.substr(kUnknownShort.size());
    // With no closing quote the shorthand stays empty, and the hint only points to the command's
    // help.
    if (auto q = rest.find('\''); q != std::string::npos) shorthand = rest.substr(0, q);
  } else {
    return err;
  }
  Command* target = findTargetCommandForArgs(root, args);
  std::vector<std::string> suggestions;
  if (isShort) {
    if (!shorthand.empty()) suggestions = suggestForShorthand(*target, shorthand);
  } else if (!flagName.empty()) {
    suggestions = suggestForLongFlag(*target, flagName);
  }
  std::string path = target->CommandPath();
  std::string hint = suggestions.empty()
                         ? "Run " + path + " --help to list supported flags."
                         : "Did you mean " + joinOr(suggestions) + "? Run " + path + " --help to list supported flags.";
  Error out("invalid_flag", msg, hint);
  out.Cause = err;
  return out;
}

}  // namespace tw::cli
