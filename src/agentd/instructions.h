// The developer instructions a runtime thread gets about the workspace it
// works in, and the rewriting of file links in agent messages into twfile:
// links that the web application resolves.
#ifndef TW_AGENTD_INSTRUCTIONS_H_
#define TW_AGENTD_INSTRUCTIONS_H_

#include <optional>
#include <string>
#include <vector>

#include "agentd/runtime.h"

namespace tw::agentd {

// The included_paths of the conversation folder's .tw/slice.json; nullopt
// when the file cannot be read or decoded.
std::optional<std::vector<std::string>> ConversationIncludedPaths(const std::string& conversationDir);
// The editable-scope section for these included paths.
std::string WorkspaceEditableScope(const std::vector<std::string>& includedPaths);
// The whole instruction text (five sections, no final line feed).
std::string WorkspaceInstructions(const std::vector<std::string>& includedPaths);

// Rewrites the text of an agent message or message delta in place (other
// events are left alone).
void NormalizeWorkspaceEventLinks(RuntimeEvent& ev, const std::string& conversationDir);
// The text with Markdown links to files inside the conversation folder
// turned into twfile: links.
std::string RewriteWorkspaceMarkdownLinks(const std::string& text, const std::string& conversationDir);

}  // namespace tw::agentd

#endif  // TW_AGENTD_INSTRUCTIONS_H_
