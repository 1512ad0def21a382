// The last look before a checkout's file is replaced or removed. A command
// plans its changes from a scan (the operation record, operation.h), and
// writes each file much later: a file the user changed meanwhile must not
// be overwritten. The planner hands what it expects at each path to this
// registry; the confined writer and remover (confined.h) check the path
// against it once more, through a handle on what stands there, just before
// the new entry takes its name, and stop with workspace_changed when it
// differs. The command then fails and puts back what it had changed
// (withWorkspaceLock), leaving the user's file as it is.
#ifndef TW_WORKSPACE_REPLACE_GUARD_H_
#define TW_WORKSPACE_REPLACE_GUARD_H_

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "base/files.h"
#include "base/result.h"
#include "wsmeta/metadata_commit.h"

namespace tw::workspace {

class ConfinedRoot;

enum class guardedRemoval { removed, nothing, leftToCaller };

// Says what each planned path of the checkout at `root` holds before the
// command changes it (`From` of each change; `To` is what it will hold).
// A path already expected keeps what was said first; `fresh` (a new
// operation) forgets what an earlier one said.
void expectWorkspaceFiles(const std::string& root, const std::vector<wsmeta::OperationFile>& changes, bool fresh);
// Forgets what was said for the root: the operation ended or is put back.
void forgetWorkspaceFiles(const std::string& root);
// The planned paths this process has not written or removed yet.
std::set<std::string> untouchedWorkspaceFiles(const std::string& root);

// One planned path while it is written or removed: what stood there when
// the write began, held open, so that the later checks look at the same
// file. Made only for a path some plan of this process expects.
class fileGuard {
 public:
  // The guard for rel beneath h, or none when no plan expects that path.
  static std::unique_ptr<fileGuard> For(const ConfinedRoot& h, std::string_view rel);
  ~fileGuard();

  // Looks at what stands at `leaf` of the open folder and checks it against
  // the plan (the stat cache's word on it, else its content hashed). For a
  // removal, nothing there is what the plan leads to and passes.
  Err Begin(int dirFd, const std::string& leaf, bool removing = false);
  // Puts the entry named `temp` in that folder in place of `leaf`, after
  // checking that `leaf` is still what Begin found; the entry it replaces
  // is looked at again after the swap and put back when it changed in the
  // meantime. On an error the entry named `temp` is still the caller's
  // (or gone) and nothing of the user's was overwritten.
  Err Place(const std::string& temp);
  // Removes `leaf` after the same checks; what stands there may be
  // nothing, or (a folder or special file) left to the caller's removal.
  Result<guardedRemoval> Remove();
  // What was placed at the path: the file's status taken through the
  // writer's own handle (none: unknown, or a link).
  void Placed(const struct stat* st);
  void Removed();

 private:
  struct state;
  explicit fileGuard(std::unique_ptr<state> s);
  std::unique_ptr<state> s_;
};

}  // namespace tw::workspace

#endif  // TW_WORKSPACE_REPLACE_GUARD_H_
