// Entry names of the Git trees an import reads. `ls-tree -r` and
// `diff-tree -r` join names with "/", so an entry whose own name holds a
// slash (which git fsck reports) would be flattened silently into a deeper
// path, and a crafted tree may name a file and a folder alike; the trees
// themselves are read to refuse both.
#ifndef TW_GITIMPORT_TREE_NAMES_H_
#define TW_GITIMPORT_TREE_NAMES_H_

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/err.h"

namespace tw::gitimport {

class gitProcess;

// A tree of a commit: its object id and its path in the commit ("" for the
// root).
struct gitTreeRef {
  std::string id;
  std::string path;
};

// The first entry of a raw tree object (entries are "<mode> <name>\0<hash>"
// with hashes of `hashBytes` bytes) whose name is empty or holds a "/", or
// that names what an entry before it named; a tree that does not parse
// answers its unparsed rest.
struct badTreeEntry {
  std::string name;
  bool twice = false;
  bool fileAndFolder = false;  // twice: one of them a folder, one not
};
std::optional<badTreeEntry> findBadTreeEntry(std::string_view raw, size_t hashBytes);

// The trees of one commit to check.
struct commitTrees {
  std::string commitID;
  std::vector<gitTreeRef> trees;
  bool root = true;  // the commit's root tree too
};

// Reads trees through one `git cat-file --batch`, each object once.
class treeNameCheck {
 public:
  treeNameCheck(const Context& ctx, std::string dir);
  ~treeNameCheck();
  // Each commit's given trees (and its root tree when `root` says so), in
  // one exchange with git
  // (callers gather many commits: a round trip per commit would double an
  // import's time): none, or the coded invalid_import_path naming the
  // first commit, path and entry at fault.
  Err Check(const std::vector<commitTrees>& commits);
  // Every tree of the commit, from its root down: for a commit git itself
  // refuses to list or diff.
  Err CheckWhole(const std::string& commitID);

 private:
  struct request {
    gitTreeRef tree;
    const std::string* commitID;
  };
  // Reads and checks the trees; the folders of those that pass go to
  // `below`, when given.
  Err read(const std::vector<request>& todo, std::vector<gitTreeRef>* below);

  Context ctx_;
  std::string dir_;
  std::unique_ptr<gitProcess> git_;
  std::set<std::string> checked_;
};

}  // namespace tw::gitimport

#endif  // TW_GITIMPORT_TREE_NAMES_H_
