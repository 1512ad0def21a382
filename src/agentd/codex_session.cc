// The codex runtime's sessions: one `codex app-server` child per
// conversation.
#include "agentd/runtime.h"

namespace tw::agentd {

Result<std::shared_ptr<Session>> CodexRuntime::OpenSession(const Context&, const std::string&, const std::string&,
                                                           const std::string&, const TranscriptFunc&) {
  return MakeError("codex runtime sessions are not available yet");
}

}  // namespace tw::agentd
