// The short forms of the service's ids.
#include "base/ids.h"

namespace tw {

std::string ShortCommitID(std::string_view id) {
  if (id.starts_with("sha256:")) id.remove_prefix(7);
  // substr stops at the end, so a shorter id stays whole.
  return std::string(id.substr(0, 12));
}

std::string ShortChangesetID(std::string_view id) {
  if (id.starts_with("cs_")) id.remove_prefix(3);
  return std::string(id.substr(0, 10));
}

std::string ChangesetLabel(std::string_view id) {
  std::string h = ShortChangesetID(id);
  // "cs_" alone shortens to nothing and comes back as "cs_".
  return h.empty() ? std::string(id) : h;
}

}  // namespace tw
