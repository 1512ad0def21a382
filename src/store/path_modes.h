// The modes of some paths at a commit, read from the tree (ReadFiles carries
// contents only): what a commit diff needs to show executables and links.
#ifndef TW_STORE_PATH_MODES_H_
#define TW_STORE_PATH_MODES_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "store/clients.h"
#include "proto/core/v1/common.pb.h"


namespace tw::store {

// A symbolic link: by kind, or a file entry whose mode says link (Git
// imports record links so).
bool isLinkEntry(const v1::TreeEntry& e);
// A workspace makes every link from one form: a file entry with the link
// mode whose content (by its hash) is the target. A server's own SYMLINK
// entry is turned into that form; one without a content hash cannot be
// made and fails, naming it.
Err linkAsFileEntry(v1::TreeEntry& e);
// A tree entry's mode as a diff shows it: 0120000 for a link, 0100755 for a
// file with an execute bit, else 0100644.
uint32_t diffEntryMode(const v1::TreeEntry& e);

// The mode of each asked path that is a file or a link at the commit; a path
// the answer leaves out is missing there, or the server would not say
// (NotFound, PermissionDenied and Unimplemented leave modes unknown rather
// than fail). A folder with one asked path costs one ResolvePath, a folder
// with more one paged ListDirectory of that folder; up to kDiffReadWorkers
// run at once.
Result<std::map<std::string, uint32_t>> readCommitPathModes(const Context& ctx, const RepositoryServiceClient& repo,
                                                            const std::string& commitID,
                                                            const std::vector<std::string>& paths);

// The tree entries behind readCommitPathModes: each asked path's entry when
// it is a file or a link at the commit (its mode, size and content hash),
// and the paths whose folder the server would not list or resolve, which
// may still exist.
struct CommitPathEntries {
  std::map<std::string, v1::TreeEntry> Entries;
  std::set<std::string> Unknown;
};
Result<CommitPathEntries> readCommitPathEntries(const Context& ctx, const RepositoryServiceClient& repo,
                                                            const std::string& commitID,
                                                            const std::vector<std::string>& paths);

}  // namespace tw::store

#endif  // TW_STORE_PATH_MODES_H_
