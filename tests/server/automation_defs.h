// Automation definitions as the server reads them from the main line: the
// .tarnwick files of a folder and its ancestors, the commit a ref names,
// who may read a folder, and the parsed record as an API definition. Shared
// by the folder policy and the automation service.
#ifndef TW_TESTS_SERVER_AUTOMATION_DEFS_H_
#define TW_TESTS_SERVER_AUTOMATION_DEFS_H_

#include <optional>
#include <string>
#include <vector>

#include "automationspec/automation_file.h"
#include "server/content_model.h"

namespace tarnwick::core::v1 {
class AutomationDefinition;
}

namespace tw::testserver {

class TestServer;

// "/", "/acct", "/acct/a", ... down to the folder.
std::vector<std::string> FoldersDownTo(const std::string& folder);
// "<folder>/.tarnwick/<name>" ("/.tarnwick/<name>" at the root).
std::string ConfigFilePath(const std::string& folder, const char* name);
// The content of a regular file of the commit, if there is one.
std::optional<std::string> CommitFileData(const ContentModel& cm, const ContentCommit& commit,
                                          const std::string& path);
// The commit a ref names: the head for none or the main line's name, else a
// commit id or an unambiguous prefix of one (with or without "sha256:").
std::optional<ContentCommit> CommitForRef(const ContentModel& cm, const std::string& ref);
// Members of the folder's account, and readers of a slice that includes the
// folder.
bool MayReadFolder(TestServer& server, const std::string& subject, const std::string& account,
                   const std::string& folder);
// A parsed automation of `folder` named `name` as the API carries it, with
// the given id; inputs in name order.
void AutomationToProto(const std::string& id, const std::string& folder, const std::string& name,
                       const automationspec::Automation& a, tarnwick::core::v1::AutomationDefinition* d);

}  // namespace tw::testserver

#endif  // TW_TESTS_SERVER_AUTOMATION_DEFS_H_
