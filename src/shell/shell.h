// The remote shell: a person browses the server's repository tree at one
// commit, and within a slice changes files, without a workspace.
//
// Every path kept here is a global (account-rooted) repository path; the
// user types and sees the shown form (relative to the root in a scoped
// shell). The loop, dispatch and header are in loop.cc, completion in
// complete.cc, the command that builds the record in shell_cmd.cc.
#ifndef TW_SHELL_SHELL_H_
#define TW_SHELL_SHELL_H_

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/arena.h>

#include "base/context.h"
#include "base/result.h"
#include "proto/core/v1/repository.pb.h"

namespace tw::shell {

namespace v1 = ::tarnwick::core::v1;

// What the shell asks of the repository service; the command's adapter
// calls the server, tests a fake tree.
class ShellRepo {
 public:
  virtual ~ShellRepo() = default;
  virtual Result<v1::ResolvePathResponse> ResolvePath(const Context& ctx, const v1::ResolvePathRequest& req) = 0;
  // One page into `out` (which may live on an arena).
  virtual Err ListDirectory(const Context& ctx, const v1::ListDirectoryRequest& req,
                            v1::ListDirectoryResponse* out) = 0;
  virtual Result<v1::ReadFileResponse> ReadFile(const Context& ctx, const v1::ReadFileRequest& req) = 0;
  virtual Result<v1::Ref> GetRef(const Context& ctx, const v1::GetRefRequest& req) = 0;
  // The bytes of a content, piece by piece (large files).
  virtual Err ReadContent(const Context& ctx, const std::string& contentHash,
                          const std::function<Err(std::string_view)>& sink) = 0;
};

struct MutationResult {
  std::string Changeset{};       // the handle shown to the user
  std::string ChangesetURL{};    // may be empty
  std::string NewRefCommitID{};  // the main line after landing; may be empty
};

// The writer of changes; absent in a read-only shell.
class Mutator {
 public:
  virtual ~Mutator() = default;
  virtual Result<MutationResult> Apply(const Context& ctx, const std::string& operation,
                                       std::vector<v1::FileEdit> edits) = 0;
  virtual Result<MutationResult> WriteFile(const Context& ctx, const std::string& path, std::string_view data) = 0;
};

// Contents above this size are streamed by their content hash rather than
// read with one ReadFile.
inline constexpr int64_t kSingleReadLimit = 4 << 20;
inline constexpr int kListPageSize = 1000;

// A directory's entries, sorted by display name. The answers are parsed
// onto one arena and kept as they came; the entries point into them, so
// nothing is copied or freed entry by entry.
struct DirListing {
  std::unique_ptr<google::protobuf::Arena> arena = std::make_unique<google::protobuf::Arena>();
  std::vector<const v1::ListDirectoryResponse*> pages;  // on the arena
  std::vector<std::unique_ptr<v1::TreeEntry>> madeUp;  // projection and synthetic folders
  std::vector<const v1::TreeEntry*> entries;
};

struct Shell {
  std::ostream* stdout_ = nullptr;
  std::ostream* stderr_ = nullptr;
  std::shared_ptr<ShellRepo> repo;
  std::shared_ptr<Mutator> mutator;  // null: read-only
  std::string root;
  std::string cwd;
  std::string commitID;
  std::string scope;  // "account:slice", "account:home" or "/"
  bool scoped = false;
  std::map<std::string, v1::TreeEntry> syntheticDirs;
  std::vector<std::string> projection;
  bool color = false;
  bool stickyHeader = false;
  bool headerActive = false;
  std::function<Err(const std::string& message, const std::string& hint)> outsideSliceError;
  // Standard output is a terminal: file bytes are shown escaped (a pipe
  // gets them byte for byte).
  bool consoleOut = false;
  // Called with the text that undoes the sticky header whenever it changes
  // (the command's signal guard writes it when the process is ended).
  std::function<void(std::string_view)> onHeaderState;
  // The terminal's width in columns (0: unknown). A header line wider than
  // the terminal is drawn with line wrapping off, so it cannot spill into
  // the scrolling region.
  std::function<int()> terminalWidth;
  // What a failed command shows: the frame's one explanation of errors
  // (a server refusal as its coded error with its way out); unset: as is.
  std::function<Err(const Err&)> explainError;

  // ---- Paths (paths.cc).
  Result<std::string> resolve(std::string_view typed) const;
  std::string shellPath(std::string_view global) const;
  bool pathInProjection(std::string_view p) const;
  bool hasProjectionDirectoryEntry(std::string_view p) const;
  Err makeOutsideSliceError(const std::string& message, const std::string& hint) const;

  // ---- Lookups and operations (ops.cc).
  Result<v1::TreeEntry> resolveEntry(const Context& ctx, const std::string& p) const;
  // What is at a path of the shell's commit; nothing when it is free (a
  // folder the projection makes up counts as a folder).
  Result<std::optional<v1::TreeEntry>> entryAt(const Context& ctx, const std::string& p) const;
  Err lookupError(const Err& e, const std::string& p) const;
  // Every page of the listing, onto the listing's arena.
  Err listDirectoryAll(const Context& ctx, const std::string& d, DirListing* out) const;
  Result<DirListing> directoryEntries(const Context& ctx, const std::string& d) const;
  Err cd(const Context& ctx, std::string_view typed);
  Err ls(const Context& ctx, std::string_view typed);
  Err cat(const Context& ctx, std::string_view typed);
  Err stat(const Context& ctx, std::string_view typed);
  Err write(const Context& ctx, std::string_view typed, std::string_view data);
  Err mutate(const Context& ctx, const std::string& operation, std::vector<v1::FileEdit> edits);
  Err finishMutation(const Context& ctx, const std::string& operation, const MutationResult& r);

  // ---- Loop, dispatch, header (loop.cc).
  Err RunLineEditor(const Context& ctx);
  Err RunScanner(const Context& ctx, std::istream& in, bool quiet);
  Result<bool> Exec(const Context& ctx, std::string_view line);
  void PrintHeader();
  void RestoreHeader();
  void refreshHeader();
  void printHelp() const;
  std::string promptWithColor(bool colour) const;
  std::string prompt() const { return promptWithColor(true); }
  std::string plainPrompt() const { return promptWithColor(false); }
  std::string colorize(std::string_view text, int code) const;
  void printError(const Err& e) const;

  // ---- Completion (complete.cc).
  std::vector<std::string> CompleteLine(const Context& ctx, std::string_view before) const;
  std::vector<std::string> completePath(const Context& ctx, std::string_view partial, bool dirsOnly) const;

  std::ostream& out() const;
  std::ostream& err() const;
};

// An entry's name, else the last segment of its path.
std::string_view displayName(const v1::TreeEntry& e);
// A made-up directory entry: path, last segment as name, kind DIRECTORY.
v1::TreeEntry madeUpDirectory(const std::string& path);
// The path with trailing slashes removed ("/" when nothing is left).
std::string trimTrailingSlashes(std::string_view p);
// The child of `d` on the way to the projection root `p`, or "" for none.
std::string projectionChildPath(std::string_view d, std::string_view p);

// Completion (complete.cc).
struct shellLineToken {
  std::string value;
  size_t start = 0;
  size_t end = 0;
};
// The line's words, quotes and escapes taken off; openQuote (if given) is
// set to a quote left open at the end, or 0.
std::vector<shellLineToken> shellLineTokens(std::string_view line, char* openQuote = nullptr);
// The line's words as they read back, each ended by a zero byte but a last
// word still being typed: lines written with other quotes or escapes mean
// the same when these are equal.
std::string shellLineMeaning(std::string_view line);
// The word escaped so that shellLineTokens gives it back unchanged.
std::string shellQuoteWord(std::string_view word);
std::vector<std::string> completeShellCommand(std::string_view keptPrefix, std::string_view partial);
struct shellPathParts {
  std::string dir;
  std::string prefix;
  std::string kept;
};
shellPathParts shellCompletionPathParts(std::string_view partial);

// The fifteen command names, in byte order.
const std::vector<std::string>& shellCommandNames();
bool shellCommandTakesPath(std::string_view name);

}  // namespace tw::shell

#endif  // TW_SHELL_SHELL_H_
