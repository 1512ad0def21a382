// The short forms of the service's ids shown to people.
#ifndef TW_BASE_IDS_H_
#define TW_BASE_IDS_H_

#include <string>
#include <string_view>

namespace tw {

// A commit id (or any "sha256:" digest) without "sha256:", cut to 12
// characters.
std::string ShortCommitID(std::string_view id);
// A changeset id without "cs_", cut to 10 characters.
std::string ShortChangesetID(std::string_view id);
// The short changeset id for text, or the whole id when that leaves
// nothing.
std::string ChangesetLabel(std::string_view id);

}  // namespace tw

#endif  // TW_BASE_IDS_H_
