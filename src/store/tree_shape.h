// The shape of a tree after a change: a file never where a folder is and
// nothing below a file, or no checkout can hold the result. One check for
// every writer of the repository's tree (the fs commands, the shell, slice
// create --mkdir, MCP edits), asked before anything is sent.
#ifndef TW_STORE_TREE_SHAPE_H_
#define TW_STORE_TREE_SHAPE_H_

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "base/result.h"

namespace tarnwick::core::v1 {
class FileEdit;
class ListDirectoryRequest;
class ListDirectoryResponse;
class TreeEntry;
}  // namespace tarnwick::core::v1

namespace tw::store {

enum class TreeKind { kNone, kFile, kFolder };

// What the check asks of the base tree: the kind at a path (a link counts
// as a file), and the paths listed below a folder.
struct TreeLookup {
  std::function<Result<TreeKind>(const std::string& path)> kind;
  std::function<Result<std::vector<std::string>>(const std::string& folder)> below;
};

// The hint of a refusal, given the path in the way (the writer names how
// its user removes it).
using ClashHint = std::function<std::string(const std::string& inTheWay)>;

// The edits of one change (upsert, mkdir, delete, rename, copy) against the
// base tree, applied in order. A delete, or a move or copy source, of a path
// that is not there at that point is the coded path_not_found ("path … does
// not exist"). Otherwise none when the result keeps its shape, else the
// coded file_folder_clash naming both paths. What the same edits remove (a
// delete, a rename's source, everything below either) is out of the way.
// Without a hint function the hint names no command.
Err CheckTreeShape(const std::vector<tarnwick::core::v1::FileEdit>& edits, const TreeLookup& base,
                   const ClashHint& hint = nullptr);

// The base tree at a commit, asked through ListDirectory (no slice: the
// folders above a slice's root count too); every answer is kept, so each
// path is asked once. An empty commit id is an empty repository.
using ListDirectoryFunc = std::function<Result<tarnwick::core::v1::ListDirectoryResponse>(
    const tarnwick::core::v1::ListDirectoryRequest&)>;
TreeLookup RemoteTreeLookup(ListDirectoryFunc list, std::string commitID);

// A listing already read of `root` (the entry at root and every entry below
// it, by path) answers for root and below; `outside` for the rest.
TreeLookup ListedTreeLookup(std::string root, const std::map<std::string, tarnwick::core::v1::TreeEntry>* listing,
                            TreeLookup outside);

}  // namespace tw::store

#endif  // TW_STORE_TREE_SHAPE_H_
