// merge.yaml: how sync settles a file that changed on both sides when the
// line merge cannot. Rules of the nearest merge.yaml above a path decide:
// `union` keeps the lines of both sides, `newest` takes the main line's
// version, `ours` keeps the local one.
#ifndef TW_FOLDERCONFIG_MERGE_RULES_H_
#define TW_FOLDERCONFIG_MERGE_RULES_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "folderconfig/resolver.h"

namespace tw::mergerules {

// "union", "newest" or "ours".
using Strategy = std::string;
inline constexpr std::string_view kUnion = "union";
inline constexpr std::string_view kNewest = "newest";
inline constexpr std::string_view kOurs = "ours";

struct Rule {
  std::vector<std::string> Paths;  // glob patterns as written
  mergerules::Strategy Strategy;  // trimmed
};

struct File {
  std::string Dir;  // the folder the file configures, as given to Parse
  std::vector<Rule> Rules;

  // The strategy of the first rule with a pattern matching the path below
  // Dir as a whole; none when the path lies outside Dir or nothing matches.
  std::optional<mergerules::Strategy> Match(std::string_view path) const;
};

// Parses the merge.yaml of folder `dir`. Decoding and version failures name
// the file ("/acme/.tarnwick/merge.yaml: version must be 1"); rule failures
// do not ("rule 2: paths is required").
Result<File> Parse(std::string_view dir, std::string_view bytes);

// The merge.yaml files that may govern a repository path, nearest first.
std::vector<std::string> ConfigPaths(std::string_view path);

// Reads one rule file by configuration path: its bytes, or nullopt when it
// does not exist.
using ReadFunc = std::function<Result<std::optional<std::string>>(const std::string& configPath)>;
using FileResolver = tarnwickcfg::Resolver<std::shared_ptr<const File>>;

// A resolver of .tarnwick/merge.yaml over `read` (tree ids are ignored).
std::unique_ptr<FileResolver> NewResolver(ReadFunc read);

// The strategy for `path` from the nearest existing merge.yaml; rules of
// farther files are never consulted. A read or parse error of the nearest
// file is returned.
Result<std::optional<Strategy>> LookupWithResolver(const Context& ctx, FileResolver& resolver, const std::string& treeID,
                                                   std::string_view account, std::string_view path);
// LookupWithResolver on a fresh resolver, a background context, no tree id
// and the path's own account.
Result<std::optional<Strategy>> Lookup(std::string_view path, ReadFunc read);

// The lines of a text: CR LF read as LF, trailing line feeds dropped; none
// for an empty text.
std::vector<std::string> splitLines(std::string_view data);

// The union of three versions: the remote lines in order, less those the
// local side deleted, then the local additions; every line once, LF endings
// and one final LF (empty when no line remains). Linear in the lines.
std::string MergeUnion(std::string_view base, std::string_view local, std::string_view remote);

}  // namespace tw::mergerules

#endif  // TW_FOLDERCONFIG_MERGE_RULES_H_
