// Advisory overlap warnings as the workspace commands use them: the record
// of one warning, the list of the caller's own changesets to leave out, the
// lookup (which never fails) and the text lines. They live with the path
// intents (pathintent/advisory.h); these names are the workspace's view.
#ifndef TW_WORKSPACE_OVERLAP_H_
#define TW_WORKSPACE_OVERLAP_H_

#include "pathintent/advisory.h"

namespace tw::workspace {

namespace v1 = ::tarnwick::core::v1;

using intents::collectPathOverlapWarnings;
using intents::excludeChangesetIDsFromStack;
using intents::overlapWarningOutput;
using intents::printOverlapWarnings;

}  // namespace tw::workspace

#endif  // TW_WORKSPACE_OVERLAP_H_
