// Recursive listings and remote entry maps.
#include "homefs/remote_tree.h"

#include <deque>

#include "base/coded_error.h"
#include "base/repo_path.h"
#include "store/list_directory.h"

namespace tw::homefs {
namespace v1 = tarnwick::core::v1;
namespace {

// A listed path is used as the server gave it (to compare, to delete): one
// that is not clean ("z/../../keep") or not below the listed folder would
// name some other file, so it is refused, never interpreted.
Err checkListedRemotePath(const std::string& listed, const std::string& p) {
  RepoPathFault f = FindRepoPathFault(p).fault;
  // Only an empty or unclean path is refused here. Other faults pass, as the path still names
  // exactly one file and that file exists remotely.
  bool clean = !p.empty() && p[0] == '/' && f != RepoPathFault::kEmpty && f != RepoPathFault::kNotClean;
  if (clean && Contains(listed, p)) return {};
  return UserError("invalid_remote_path",
                   "the server's listing of " + PathForMessage(listed) + " holds the path " + PathForMessage(p) +
                       ", which is not a clean path below it; nothing was changed",
                   "Look at the remote folder with tw fs ls " + PathForMessage(listed) + " -R.");
}

}  // namespace

Result<std::vector<v1::TreeEntry>> listDirectoryRecursive(const Context& ctx,
                                                          const store::RepositoryServiceClient& repo,
                                                          const std::string& commitID, const std::string& path) {
  v1::ListDirectoryRequest req;
  req.set_commit_id(commitID);
  req.set_path(path);
  req.set_page_size(kListPageSize);
  req.set_recursive(true);
  auto first = store::listDirectoryPages(ctx, repo, &req);
  if (!first) return first.error();
  // The request asks for the whole subtree, but the server may answer with one level; this flag
  // tells the two apart.
  if (first->allRecursive) return std::move(first->entries);

  // The server listed one level: walk the directories ourselves.
  std::vector<v1::TreeEntry> out = std::move(first->entries);
  std::deque<std::string> queue;
  // Takes a start index so that each round queues just the entries it added. If 3 entries were
  // known and a page adds 2, the scan starts at 3; starting at 0 would list the same folders
  // again.
  auto queueDirs = [&](size_t from) {
    for (size_t i = from; i < out.size(); i++) {
      if (out[i].kind() == v1::ENTRY_KIND_DIRECTORY && !out[i].path().empty()) queue.push_back(out[i].path());
    }
  };
  queueDirs(0);
  while (!queue.empty()) {
    v1::ListDirectoryRequest level;
    level.set_commit_id(commitID);
    level.set_path(queue.front());
    level.set_page_size(kListPageSize);
    queue.pop_front();
    auto page = store::listDirectoryPages(ctx, repo, &level);
    // A failed page gives up the entries gathered so far: a caller comparing trees would take a
    // partial list for missing files.
    if (!page) return page.error();
    size_t from = out.size();
    for (auto& e : page->entries) out.push_back(std::move(e));
    queueDirs(from);
  }
  return out;
}

Result<remoteEntries> listRemoteEntriesMap(const Context& ctx, const store::RepositoryServiceClient& repo,
                                           const std::string& commitID, const std::string& path) {
  remoteEntries out;
  // Leaves exists false, the same answer as for a path that is not there.
  if (commitID.empty()) return out;
  v1::ResolvePathRequest req;
  req.set_commit_id(commitID);
  req.set_path(path);
  auto resolved = repo.ResolvePath(ctx, req, {});
  if (!resolved) {
    // NotFound is an answer; any other error must be passed on, or a failed lookup would look like
    // an empty destination.
    if (StatusCodeOf(resolved.error()) == StatusCode::NotFound) return out;
    return resolved.error();
  }
  if (!resolved->has_entry()) return out;
  const v1::TreeEntry& entry = resolved->entry();
  if (Err e = checkListedRemotePath(path, entry.path())) return e;
  out.exists = true;
  // The path itself is a key too, so callers can look up what kind of entry sits there.
  out.byPath[entry.path()] = entry;
  if (entry.kind() != v1::ENTRY_KIND_DIRECTORY) return out;
  auto below = listDirectoryRecursive(ctx, repo, commitID, path);
  if (!below) return below.error();
  for (auto& e : *below) {
    if (e.path().empty()) continue;
    if (Err err = checkListedRemotePath(path, e.path())) return err;
    // std::move is just a cast here, so the path is still intact when the key is built. A path
    // listed twice keeps its last entry.
    out.byPath[e.path()] = std::move(e);
  }
  return out;
}

}  // namespace tw::homefs
