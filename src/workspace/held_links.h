// The base's links a workspace holds as plain files of their target text:
// those the link rule keeps from being made. Init, sync and status name
// them the same way, in a full workspace and a lazy one.
#ifndef TW_WORKSPACE_HELD_LINKS_H_
#define TW_WORKSPACE_HELD_LINKS_H_

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "lazyfs/manifest.h"
#include "store/object_cache.h"
#include "workspace/base_index.h"
#include "workspace/metadata.h"

namespace tw::workspace {

struct heldLink {
  std::string path;  // global path
  std::string target;
};

// The links of a full workspace's base, each read from the object cache (a
// target the cache lacks is passed over); `only`, when given, limits them to
// those paths.
std::vector<heldLink> heldLinksOf(const BaseSnapshotIndex& base, const store::ObjectCache& cache);
std::vector<heldLink> heldLinksOf(const FileMap& files, const store::ObjectCache& cache,
                                  const std::set<std::string>& only);
// The links of a lazy workspace's manifest.
std::vector<heldLink> heldLinksOf(const lazyfs::Manifest& m);

// One note a link on standard error.
void writeHeldLinkNotes(std::ostream& err, const std::vector<heldLink>& links);

}  // namespace tw::workspace

#endif  // TW_WORKSPACE_HELD_LINKS_H_
