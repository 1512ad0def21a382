// The order of a workspace move.
#include "workspace/workspace_move.h"

#include "base/test_pause.h"
#include "workspace/operation.h"

namespace tw::workspace {

Err runWorkspaceMove(const workspaceMoveSteps& steps) {
  if (steps.files) {
    if (Err e = steps.files()) return e;
  }
  if (steps.record && steps.stage) {
    if (Err e = steps.stage()) return e;
  }
  TestPausePoint("move-files");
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
