// The lazy workspaces of the daemon's conversations as the mount table and
// their mount servers show them: finding a conversation's, asking whether
// it is served, locking and removing its state, unmounting it. Included
// through daemon.h.
#ifndef TW_AGENTD_LAZY_WORKSPACES_H_
#define TW_AGENTD_LAZY_WORKSPACES_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agentd/host.h"
#include "base/context.h"
#include "base/err.h"
#include "base/files.h"
#include "base/result.h"
#include "mountd/records.h"

namespace tw::agentd {

// A lazy workspace found for a conversation: the home whose mounts root
// holds it, that root, its record.
struct LazyMatch {
  std::string home, root;
  mountd::Record record;
};

// What the lazy workspaces take from the daemon.
struct LazyWorkspaceDeps {
  // Runs this program again: (context, folder, variables, arguments).
  std::function<WorkspaceInitResult(const Context&, const std::string&, const EnvMap&,
                                    const std::vector<std::string>&)>
      runTW;
  // A diagnostic line on standard error.
  std::function<void(const std::string&)> writeErr;
};

class LazyWorkspaces {
 public:
  // `host` belongs to the daemon and outlives this.
  LazyWorkspaces(const HostCallbacks& host, LazyWorkspaceDeps deps);
  LazyWorkspaces(const LazyWorkspaces&) = delete;
  LazyWorkspaces& operator=(const LazyWorkspaces&) = delete;

  // Injection points (tests); the defaults are the real ones.
  // Whether a folder is a live mount (default: the system's mount table).
  std::function<bool(const std::string&)> IsMountedFn;
  std::function<Err(const Context&, const std::string&, const mountd::Record&)> UnmountFn;

  bool isMounted(const std::string& path) const;
  // Whether the lazy workspace is mounted and its mount server answers: a
  // server that died leaves its mount in the table, serving nothing.
  bool lazyMountServed(const std::string& home, const mountd::Record& rec) const;
  // The lazy workspace mounted at `workdir`, looked for under the run home
  // and then the daemon's home.
  std::optional<LazyMatch> lazyWorkspaceForConversation(const std::string& runHome, const std::string& workdir) const;
  // The lock of the lazy workspace's state folder, with the record read
  // again under it; an invalid descriptor when the workspace is gone or
  // now mounted elsewhere.
  Result<UniqueFd> lockLazyState(LazyMatch& m);
  // Removes the state of a lazy workspace under its lock, unless it is
  // mounted.
  void removeLazyState(LazyMatch m);
  // Asks the workspace's mount server to unmount it and waits until it is
  // gone and its layer released.
  Err unmountLazyWorkspace(const std::string& home, const mountd::Record& rec);
  // `tw unmount` of a conversation's workspace, with the mount server's own
  // unmount when the server does not answer.
  Err unmountConversationLazyWorkspace(const Context& ctx, const std::string& runHome, const mountd::Record& rec);

 private:
  const HostCallbacks& host_;
  LazyWorkspaceDeps deps_;
};

}  // namespace tw::agentd

#endif  // TW_AGENTD_LAZY_WORKSPACES_H_
