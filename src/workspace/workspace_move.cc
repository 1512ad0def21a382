// The order of a workspace move.
#include "workspace/workspace_move.h"

#include "base/test_pause.h"

namespace tw::workspace {

Err runWorkspaceMove(const workspaceMoveSteps& steps) {
  if (steps.files) {
    if (Err e = steps.files()) return e;
  }
  TestPausePoint("move-files");
  if (steps.record) {
    if (Err e = steps.record()) return e;
  }
  TestPausePoint("move-recorded");
  return steps.commit ? steps.commit() : Err();
}

}  // namespace tw::workspace
