// `tw browse`: what the user names (a slice, a repository path, a path in the
// workspace, a web page or a changeset page) as a link of the web
// application, with notes on standard error about slices and paths that are
// missing, invisible or private. Every server check has its own connection
// and time limit, and a check that cannot be made only costs a note.
#ifndef TW_HISTORY_BROWSE_H_
#define TW_HISTORY_BROWSE_H_

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "cli/command.h"
#include "cli/output.h"
#include "cli/runner.h"

namespace tw::history {

// A page of the web application (route), or a slice (account, slice and a
// path inside it); neither is the home page.
struct browseTarget {
  std::string route, account, slice, path;

  std::string webRoute() const;
  bool operator==(const browseTarget&) const = default;
};

// The value of the route's `path` query parameter; "" without one.
std::string browseRoutePathParam(const std::string& route);
// The canonical repository path the user's path names.
Result<std::string> browseAbsolutePath(const cli::Runner& r, const std::string& path);
Result<browseTarget> resolveBrowseTarget(const Context& ctx, const cli::Runner& r, const std::string& target,
                                         const std::string& pathFlag);
// The note lines for a slice target; never an error.
std::vector<std::string> browseNotes(const Context& ctx, const cli::Runner& r, const browseTarget& t);

Err runBrowse(const Context& ctx, const std::string& webURL, const std::string& target, const std::string& pathFlag,
              bool print, const cli::Runner& r, const cli::Options& opts);

std::unique_ptr<cli::Command> browseCommand(const cli::Runner& r, cli::Options* opts);

}  // namespace tw::history

#endif  // TW_HISTORY_BROWSE_H_
