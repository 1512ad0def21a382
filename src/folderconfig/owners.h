// owners.yaml: who owns the files below a folder and how many approvals a
// change to them needs. The server applies the rules; the client parses the
// file to validate it and to give it its schema form.
#ifndef TW_FOLDERCONFIG_OWNERS_H_
#define TW_FOLDERCONFIG_OWNERS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tw::owners {

struct Rule {
  std::vector<std::string> Paths;   // trimmed glob patterns
  std::vector<std::string> Owners;  // trimmed, lower case, first occurrence kept
  int64_t Require = 1;
  int64_t RequireHuman = 0;
};

struct File {
  std::string Dir;  // the normalised folder
  std::vector<Rule> Rules;
};

// "/" for an empty folder or "/"; otherwise a cleaned path with one leading
// slash and none at the end (acme\a\ gives /acme/a).
std::string normalizeDir(std::string_view folder);

// Parses the owners.yaml of `folder`. Every failure is one error whose text
// names the file ("/acme/.tarnwick/owners.yaml: rule 2: owners is required").
Result<File> Parse(std::string_view folder, std::string_view bytes);

}  // namespace tw::owners

#endif  // TW_FOLDERCONFIG_OWNERS_H_
