// The workspace instructions for runtime threads and twfile: link rewriting.
#include "agentd/instructions.h"

namespace tw::agentd {

std::optional<std::vector<std::string>> ConversationIncludedPaths(const std::string&) { return std::nullopt; }
std::string WorkspaceEditableScope(const std::vector<std::string>&) { return ""; }
std::string WorkspaceInstructions(const std::vector<std::string>&) { return ""; }
void NormalizeWorkspaceEventLinks(RuntimeEvent&, const std::string&) {}
std::string RewriteWorkspaceMarkdownLinks(const std::string& text, const std::string&) { return text; }

}  // namespace tw::agentd
