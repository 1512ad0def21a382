// The note that .tw/base_snapshot.json is the slice's whole listing at its
// commit: a sync finding the main line still there need not list it again.
#ifndef TW_WORKSPACE_BASE_LISTING_H_
#define TW_WORKSPACE_BASE_LISTING_H_

#include <string>
#include <string_view>

#include "workspace/paths.h"

namespace tw::workspace {

// Whether the note at `root` holds for the base as it stands: written for
// commit `commit`, for the binding `ws` (account, slice, its id and included
// paths) under the slice definition `definitionHash` the server names now,
// and for base_snapshot.json as it is on disk (its size, inode and
// modification time). Anything else, or a note that does not decode, is
// not trusted.
bool baseListingHolds(const std::string& root, const Config& ws, std::string_view commit,
                      const std::string& definitionHash);

// Notes that base_snapshot.json, as it is on disk now, is the listing of
// commit `commit` for `ws` under `definitionHash`. A note already saying so
// is left as it is; a failure only costs the next sync a listing.
void noteBaseListing(const std::string& root, const Config& ws, const std::string& commit,
                     const std::string& definitionHash);

// Drops the note (a base that is not the listing); a missing note is fine.
void forgetBaseListing(const std::string& root);

}  // namespace tw::workspace

#endif  // TW_WORKSPACE_BASE_LISTING_H_
