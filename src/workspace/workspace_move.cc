// The order of a workspace move.
#include "workspace/workspace_move.h"

#include <cerrno>

#include "base/coded_error.h"
#include "base/files.h"
#include "base/terminal_text.h"
#include "base/test_pause.h"
#include "workspace/operation.h"
#include "wsmeta/workspace_lock.h"
#include "wsmeta/workspace_meta.h"

namespace tw::workspace {
namespace {

// Gives back the room of a move once it is done with it, however it ends.
struct moveRoom {
  std::string root;
  ~moveRoom() {
    if (!root.empty()) wsmeta::releaseMoveRoom(root);
  }
};

// The room a move needs once the server holds it: taken before the server
// is asked, so that a disk too full for it refuses the move while nothing
// is recorded anywhere.
Err takeMoveRoom(const std::string& root) {
  Err e = wsmeta::reserveMoveRoom(root);
  if (!e) return {};
  int code = FileErrno(e);
  if (code != ENOSPC && code != EDQUOT) return e;
  std::string command = wsmeta::lockingCommand(root);
  Error full("disk_full",
             "the file system that holds " + TerminalSafeLine(wsmeta::twDirOf(root)) + " is full (" + e.Text() +
                 "); " + (command.empty() ? std::string("tw") : TerminalSafeLine(command)) +
                 " records there what it asks the server to do, so it asked nothing",
             "Free space there, then run the command again.");
  full.Cause = std::move(e);
  return Err(std::move(full));
}

}  // namespace

Err runWorkspaceMove(const workspaceMoveSteps& steps) {
  if (steps.files) {
    if (Err e = steps.files()) return e;
  }
  if (steps.record && steps.stage) {
    if (Err e = steps.stage()) return e;
  }
  TestPausePoint("move-files");
  moveRoom room;
  if (steps.record) {
    if (Err e = takeMoveRoom(steps.root)) return e;
    room.root = steps.root;
  }
  if (steps.record) {
    if (steps.sent) {
      if (Err e = noteWorkspaceMoveRecorded(steps.root, *steps.sent, false)) return e;
      TestPausePoint("move-sending");
    }
    auto recorded = steps.record();
    TestPausePoint("move-answered");
    if (!recorded) return recorded.error();
    if (Err e = noteWorkspaceMoveRecorded(steps.root, std::move(*recorded))) return e;
  }
  TestPausePoint("move-recorded");
  return steps.commit ? steps.commit() : Err();
}

}  // namespace tw::workspace
