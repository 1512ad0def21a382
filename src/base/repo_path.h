// Account-rooted repository paths: the canonical form, containment, and the
// one rule for the paths tw writes into the repository or a workspace.
// Lexical only; nothing here touches the disk.
#ifndef TW_BASE_REPO_PATH_H_
#define TW_BASE_REPO_PATH_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/coded_error.h"
#include "base/result.h"

namespace tw {

// A repository path rooted and cleaned lexically (".." never climbs above
// "/"), with at least an account segment, and its segments.
struct CanonicalPath {
  std::string path;
  std::vector<std::string> segments;
};
Result<CanonicalPath> canonicalize(std::string_view p);
// The canonical global path: canonicalize, with at least an account and
// one more segment.
Result<std::string> Canonical(std::string_view p);
// Whether child is parent or lies below it (trailing slashes ignored; a
// parent of "/" or "" contains everything).
bool Contains(std::string_view parent, std::string_view child);

// A typed path (an argument, a tool call, a shell word) made ready for
// cleaning without touching a name: white space before a leading slash or
// backslash is dropped (no name starts there) and white space alone is
// empty. Every other blank stays: names may begin or end with blanks on
// Linux and in Git, and trimming one would name another file.
std::string TypedPath(std::string_view text);

// The longest component a path may have, in bytes (what file systems hold).
inline constexpr size_t kMaxPathComponentBytes = 255;

// Why a path breaks the rule, in the order the rule tests a component.
enum class RepoPathFault {
  kNone,
  kEmpty,        // no component at all
  kNotClean,     // an empty, "." or ".." component (a doubled or trailing slash)
  kReservedTw,   // a component a file system takes for .tw, the workspace metadata
  kReservedGit,  // a component a file system takes for .git
  kTooLong,      // a component over kMaxPathComponentBytes
  kNotUTF8,      // a component that is not UTF-8 (the server takes names as text)
};

// Whether a component names `dotName` (".tw" or ".git") on some file system:
// in any case; with trailing spaces or periods, or an alternate stream
// (":…"), which Windows drops; as the 8.3 short name ("git~1"); with the
// code points HFS+ ignores (zero-width joiners, direction marks, U+FEFF).
bool NamesReservedComponent(std::string_view component, std::string_view dotName);

// The first fault of a path: an account-rooted path ("/acct/x") or a
// relative one ("acct/x"); one leading slash is allowed, every other slash
// separates components, and so does a backslash (a Windows checkout would
// split there). `component` is the offending component.
struct RepoPathCheck {
  RepoPathFault fault = RepoPathFault::kNone;
  std::string component;
};
RepoPathCheck FindRepoPathFault(std::string_view path);

// A path refused by the rule. Coded: reserved_path for .tw and .git,
// invalid_path otherwise; the message names the path, escaped and cut to a
// readable length.
class RepoPathError : public ErrorNode, public UserCodedError {
 public:
  RepoPathError(RepoPathFault fault, std::string path, std::string component)
      : fault_(fault), path_(std::move(path)), component_(std::move(component)) {}
  std::string Text() const override;
  Fields UserError() const override;
  RepoPathFault fault() const { return fault_; }
  const std::string& path() const { return path_; }  // as given, whole
  const std::string& component() const { return component_; }

 private:
  RepoPathFault fault_;
  std::string path_, component_;
};

// The rule every writer applies to a path it creates, uploads, imports or
// checks out: none for a good path, else a coded Error (its text carries the
// hint) whose cause is the RepoPathError of the first fault.
Err CheckRepoPath(std::string_view path);
// The reserved-name part of the rule alone, for paths whose form is checked
// elsewhere: refused as CheckRepoPath refuses, for the first component
// naming .tw or .git.
Err CheckReservedNames(std::string_view path);

// A path for a message: escaped for one line and, when long, cut to its
// first and last bytes with the length between ("/a/xxx…xxx/b (5012 bytes)").
std::string PathForMessage(std::string_view path);

}  // namespace tw

#endif  // TW_BASE_REPO_PATH_H_
