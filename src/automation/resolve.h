// Loose references of the automation commands made exact: folders (canonical,
// relative to the workspace, or the workspace's one included path), the
// account (flag, workspace, default), automation ids (a bare name looked up
// nearest the workspace folder) and changeset references.
#ifndef TW_AUTOMATION_RESOLVE_H_
#define TW_AUTOMATION_RESOLVE_H_

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "cli/runner.h"

namespace tarnwick::core::v1 {
class AutomationDefinition;
class ListAutomationsResponse;
}  // namespace tarnwick::core::v1

namespace tw::cli {
class Session;
}

namespace tw::automation {

// The canonical folder an argument names (absolute, or relative to the
// working directory inside a workspace).
Result<std::string> triggerFolder(const cli::Runner& r, const std::string& arg);
// triggerFolder; with no argument and no folder from the working directory,
// the workspace's single included path. Errors are triggerFolder's.
Result<std::string> automationFolder(const cli::Runner& r, const std::string& arg);
// The flag's account, else the workspace's, else the session's default.
Result<std::string> resolveAutomationAccount(const cli::Runner& r, cli::Session& s, const std::string& flag);
// The workspace folder when it lies in the account; else "".
std::string resolveWorkspaceAutomationFolder(const cli::Runner& r, const std::string& account);
// The id less white space around it and every "/" at both ends.
std::string bareAutomationID(const std::string& id);
// "/acme/services/billing" for acme and services/billing/deploy.
std::string automationFolderOf(const std::string& account, const std::string& id);

// ListAutomations(path, ref); the session's call, or a stand-in in tests.
using listAutomationsFunc =
    std::function<Err(const std::string& path, const std::string& ref, tarnwick::core::v1::ListAutomationsResponse*)>;
listAutomationsFunc sessionAutomationLister(cli::Session& s);

using definitionPtr = std::shared_ptr<const tarnwick::core::v1::AutomationDefinition>;
// The definition listed at the automation's folder with exactly that id.
definitionPtr lookupAutomationDef(const listAutomationsFunc& list, const std::string& account, const std::string& id,
                                  const std::string& ref);

struct resolvedAutomation {
  std::string id;
  definitionPtr def;  // null when not found (or not looked for)
};
// Never fails: what cannot be found stays as given, for the server to judge.
resolvedAutomation resolveAutomationIDAndDef(const cli::Runner& r, const listAutomationsFunc& list,
                                             const std::string& account, const std::string& reference,
                                             const std::string& ref, bool fromChangeset);

// The full id of the changeset a reference names.
Result<std::string> fullAutomationChangesetID(cli::Session& s, const std::string& reference);

}  // namespace tw::automation

#endif  // TW_AUTOMATION_RESOLVE_H_
