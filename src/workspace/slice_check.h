// Whether the slice a workspace was made from is still the one it reads:
// a slice deleted, out of the user's reach, replaced under its name or
// redefined is told apart from a slice that holds no files.
#ifndef TW_WORKSPACE_SLICE_CHECK_H_
#define TW_WORKSPACE_SLICE_CHECK_H_

#include <string>

#include "base/context.h"
#include "base/err.h"
#include "rpc/conn.h"
#include "workspace/paths.h"

namespace tw::workspace {

// Nothing when the server's slice of the binding's name is the slice the
// workspace was made from, with the paths it covers. Otherwise a coded
// error that says what happened and what to do: slice_unavailable (deleted,
// or the user's access taken away: the server tells neither apart from the
// other), slice_replaced (the name now names another slice) or
// slice_redefined (it covers other paths). Other failures pass through.
// A lazy workspace follows a redefinition (its sync lists the slice as it
// now reads): `followsRedefinition` leaves that to it. A command that would
// record something on the slice names itself in `writingCommand`: an
// archived slice (read-only) refuses it with slice_archived. When the check
// passes, `definitionHash` (when given) receives the hash of the slice's
// definition as the server holds it now.
Err checkWorkspaceSlice(const Context& ctx, const rpc::Conn& conn, const Config& ws, bool followsRedefinition = false,
                        const std::string& writingCommand = "", std::string* definitionHash = nullptr);

// A new folder beside the workspace, as a hint prints it for `tw init`:
// absolute, so that it works from any folder of the workspace.
std::string newWorkspaceFolderWord(const Config& ws);

}  // namespace tw::workspace

#endif  // TW_WORKSPACE_SLICE_CHECK_H_
