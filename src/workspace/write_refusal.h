// A write into a workspace that the file system refused, said as what the
// user can fix.
#ifndef TW_WORKSPACE_WRITE_REFUSAL_H_
#define TW_WORKSPACE_WRITE_REFUSAL_H_

#include <functional>
#include <string>
#include <vector>

#include "base/err.h"

namespace tw::workspace {

// The error of `command` (as the user runs it, "tw sync") that wrote into
// the workspace at `root`: a folder of the workspace that is read-only
// (workspace_folder_read_only) or a link where tw needs a folder
// (workspace_folder_is_link) is named, with what to do, instead of the
// file tw was writing (a temporary name the user never sees). Any other
// error, or one already coded, is returned as it is.
Err explainWorkspaceWriteRefusal(const Err& err, const std::string& root, const std::string& command);

// The same refusals found before anything is written: the first folder of
// the workspace at `root` on the way to one of `paths` (relative to it)
// that is a link, or the deepest existing one that is read-only. Nothing
// when every file can be written. A sync checks its paths with it before it
// records anything on the server. A link `removedLink` accepts (one tw
// made and removes before it writes the folder) is not in the way.
Err findWorkspaceFolderInTheWay(const std::string& root, const std::vector<std::string>& paths,
                                const std::string& command,
                                const std::function<bool(const std::string& rel)>& removedLink = nullptr);

// The refusal of `command` where the workspace holds files tw does not
// track (ignored, or made meanwhile) at or below `paths` (not empty), where
// the command would put tracked ones: named, with the way out, so that they
// are never replaced or hidden without a word.
Err UntrackedInTheWay(const std::vector<std::string>& paths, const std::string& command, bool nothingChanged,
                      const std::string& root);

}  // namespace tw::workspace

#endif  // TW_WORKSPACE_WRITE_REFUSAL_H_
