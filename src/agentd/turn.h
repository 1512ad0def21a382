// The transcript a new runtime thread gets when the old one cannot be
// resumed. Included by the daemon's files and tests only.
#ifndef TW_AGENTD_TURN_H_
#define TW_AGENTD_TURN_H_

#include <string>
#include <vector>

#include "agentd/daemon.h"

namespace tw::agentd {

// "[User] ...", "[Assistant] ...", "[System] ..." and "[Tool call] ..."
// entries of the non-blank message and tool-call events, at most their last
// 24000 bytes (valid UTF-8), inside the resume preamble; "" without entries.
std::string RenderTranscript(const std::vector<v1::ConversationEvent>& events);

}  // namespace tw::agentd

#endif  // TW_AGENTD_TURN_H_
