// Modes of paths at a commit, by folder: one ResolvePath or one listing each.
#include "store/path_modes.h"

#include <mutex>
#include <set>
#include <string_view>

#include "base/coded_error.h"
#include "base/tasks.h"
#include "proto/core/v1/repository.pb.h"
#include "store/list_directory.h"
#include "store/remote_read.h"

namespace tw::store {
namespace {

constexpr int kModeListPageSize = 1000;

// Gives the key paths are grouped by: "/src/a.c" yields "/src", while "/a.c" and a name with no
// slash both yield "/", so the root is never an empty string.
std::string modeFolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// Statuses that leave modes unknown instead of failing the diff.
bool modesUnknown(const Err& e) {
  const StatusCode c = StatusCodeOf(e);
  return c == StatusCode::NotFound || c == StatusCode::PermissionDenied || c == StatusCode::Unimplemented;
}

}  // namespace

// A link shows up in two forms: by its kind, or as a non-directory entry whose file type bits say
// so, e.g. mode 0120777 & 0170000 == 0120000. The second form also covers entries rewritten by
// linkAsFileEntry.
bool isLinkEntry(const v1::TreeEntry& e) {
  return e.kind() == v1::ENTRY_KIND_SYMLINK ||
         (e.kind() != v1::ENTRY_KIND_DIRECTORY && (e.mode() & 0170000) == 0120000);
}

// Turns a symlink entry into a file entry in place; other kinds pass through untouched. The
// content hash is checked before anything is set, so on error the entry is unchanged.
Err linkAsFileEntry(v1::TreeEntry& e) {
  if (e.kind() != v1::ENTRY_KIND_SYMLINK) return {};
  if (e.content_hash().empty()) {
    return Err(Error("link_unreadable", "the server lists the link " + e.path() + " without its content",
                     "Nothing was written for it; ask the server's operators to store the link's target."));
  }
  e.set_kind(v1::ENTRY_KIND_FILE);
  // With the kind now FILE, this mode is all that still marks the entry as a link for isLinkEntry.
  e.set_mode(0120000);
  return {};
}

// Reduces a mode to one of three values: 0100640 becomes 0100644, and a single execute bit, as in
// 0100710, gives 0100755. Links are tested first because 0120777 has execute bits too.
uint32_t diffEntryMode(const v1::TreeEntry& e) {
  if (isLinkEntry(e)) return 0120000;
  return (e.mode() & 0111) != 0 ? 0100755 : 0100644;
}

// A path that ends up in neither Entries nor Unknown had no file or link found at the commit; a
// directory there counts as that too. An error outside modesUnknown fails the whole call.
Result<CommitPathEntries> readCommitPathEntries(const Context& ctx, const RepositoryServiceClient& repo,
                                                const std::string& commitID, const std::vector<std::string>& paths) {
  CommitPathEntries out;
  if (commitID.empty() || paths.empty()) return out;
  std::map<std::string, std::vector<std::string>> byFolder;
  for (const auto& p : paths) byFolder[modeFolderOf(p)].push_back(p);
  std::mutex mu;
  // Tasks of several folders write to the same result, hence the lock here and in unknown.
  auto put = [&](const std::string& path, const v1::TreeEntry& e) {
    if (e.kind() == v1::ENTRY_KIND_DIRECTORY) return;
    std::lock_guard<std::mutex> lock(mu);
    out.Entries[path] = e;
  };
  auto unknown = [&](const std::vector<std::string>& asked) {
    std::lock_guard<std::mutex> lock(mu);
    out.Unknown.insert(asked.begin(), asked.end());
  };
  TaskGroup group(ctx, kDiffReadWorkers);
  for (const auto& [folder, asked] : byFolder) {
    // The folder and its paths are copied into the task; the rest is held by reference, which
    // holds because Wait runs before this function returns.
    group.Go([&, folder = folder, asked = asked](const Context& gctx) -> Err {
      // A lone path costs one lookup rather than a listing of its whole folder.
      if (asked.size() == 1) {
        v1::ResolvePathRequest req;
        req.set_commit_id(commitID);
        req.set_path(asked.front());
        auto resp = repo.ResolvePath(gctx, req, rpc::CallOptions{});
        if (!resp) {
          // Missing at the commit (NotFound) is an answer only when the
          // server resolves paths at all; the other two say nothing.
          if (!modesUnknown(resp.error())) return resp.error();
          if (StatusCodeOf(resp.error()) != StatusCode::NotFound) unknown(asked);
          return {};
        }
        if (resp->has_entry() && resp->entry().path() == asked.front()) {
          put(asked.front(), resp->entry());
        } else if (!resp->has_entry()) {
          unknown(asked);
        }
        return {};
      }
      v1::ListDirectoryRequest req;
      req.set_commit_id(commitID);
      req.set_path(folder);
      req.set_page_size(kModeListPageSize);
      auto pages = listDirectoryPages(gctx, repo, &req);
      if (!pages) {
        if (!modesUnknown(pages.error())) return pages.error();
        // A folder missing at the commit holds none of the paths.
        if (StatusCodeOf(pages.error()) != StatusCode::NotFound) unknown(asked);
        return {};
      }
      // The views point into the task's own copy of the paths, which outlives the set.
      std::set<std::string_view> wanted(asked.begin(), asked.end());
      for (const auto& e : pages->entries) {
        if (wanted.count(e.path())) put(e.path(), e);
      }
      return {};
    });
  }
  if (Err e = group.Wait()) return e;
  return out;
}

// Unknown paths are dropped here, so a caller can't tell them from absent ones;
// readCommitPathEntries keeps them apart.
Result<std::map<std::string, uint32_t>> readCommitPathModes(const Context& ctx, const RepositoryServiceClient& repo,
                                                            const std::string& commitID,
                                                            const std::vector<std::string>& paths) {
  auto entries = readCommitPathEntries(ctx, repo, commitID, paths);
  if (!entries) return entries.error();
  std::map<std::string, uint32_t> out;
  for (const auto& [path, e] : entries->Entries) out[path] = diffEntryMode(e);
  return out;
}

}  // namespace tw::store
