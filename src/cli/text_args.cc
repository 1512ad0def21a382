// The UTF-8 check of text a command sends to the server.
#include "cli/text_args.h"

#include <algorithm>
#include <memory>

#include "base/coded_error.h"
#include "base/text.h"

namespace tw::cli {
namespace {

// The placeholders of a command's Use after its name: "show <run-id>
// [folder]" gives "<run-id>", "[folder]".
std::vector<std::string> placeholders(const std::string& use) {
  std::vector<std::string> out;
  size_t i = use.find(' ');
  while (i != std::string::npos) {
    size_t b = use.find_first_not_of(' ', i);
    if (b == std::string::npos) break;
    size_t e = use.find(' ', b);
    out.push_back(use.substr(b, e == std::string::npos ? std::string::npos : e - b));
    i = e;
  }
  return out;
}

// The placeholder of the argument at `index`: the last one repeats
// ("[path...]"); "argument N" when Use names none.
std::string placeholderAt(const std::vector<std::string>& names, size_t index) {
  if (index < names.size()) return names[index];
  if (!names.empty() && names.back().find("...") != std::string::npos) return names.back();
  return "argument " + std::to_string(index + 1);
}

// "[new-name]" and "[<org>]" read as "<new-name>" and "<org>" in a message.
std::string shownPlaceholder(std::string name) {
  if (name.ends_with("...")) name.resize(name.size() - 3);
  while (name.size() >= 2 && ((name.front() == '[' && name.back() == ']') || (name.front() == '<' && name.back() == '>'))) {
    name = name.substr(1, name.size() - 2);
  }
  if (name.ends_with("...")) name.resize(name.size() - 3);
  return name.starts_with("argument ") ? name : "<" + name + ">";
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

Err checkFlags(const FlagSet& set, const std::vector<std::string>& local) {
  Err first;
  set.VisitAll([&](Flag& f) {
    if (first || !f.Changed || contains(local, f.Name)) return;
    if (f.Type() == "string") {
      first = RequireUTF8("--" + f.Name, set.GetString(f.Name));
    } else if (f.Type() == "stringArray") {
      for (const std::string& v : set.GetStringArray(f.Name)) {
        if ((first = RequireUTF8("--" + f.Name, v))) return;
      }
    }
  });
  return first;
}

}  // namespace

Err RequireUTF8(std::string_view name, std::string_view value) {
  if (ValidUTF8(value)) return {};
  return UserError("invalid_argument", std::string(name) + " is not valid UTF-8",
                   "tw sends it to the server as text, which must be UTF-8.");
}

void SendsText(Command* cmd, std::vector<std::string> local) {
  Command::ArgsFunc count = cmd->Args;
  cmd->Args = [count, local = std::move(local)](const Command& c, const std::vector<std::string>& args) -> Err {
    if (count) {
      if (Err e = count(c, args)) return e;
    }
    std::vector<std::string> names = placeholders(c.Use);
    for (size_t i = 0; i < args.size(); ++i) {
      std::string name = placeholderAt(names, i);
      if (contains(local, name)) continue;
      if (Err e = RequireUTF8(shownPlaceholder(name), args[i])) return e;
    }
    if (Err e = checkFlags(c.Flags(), local)) return e;
    if (Err e = checkFlags(c.PersistentFlags(), local)) return e;
    // Groups' persistent flags (--slice of a family); the root's are the
    // global ones, read here only.
    for (const Command* p = c.Parent(); p && p->HasParent(); p = p->Parent()) {
      if (Err e = checkFlags(p->PersistentFlags(), local)) return e;
    }
    return {};
  };
}

}  // namespace tw::cli
