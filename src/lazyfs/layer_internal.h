// Helpers shared by the layer's files.
#ifndef TW_LAZYFS_LAYER_INTERNAL_H_
#define TW_LAZYFS_LAYER_INTERNAL_H_

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "lazyfs/layer.h"

namespace tw::lazyfs {

// Refuses a set whose paths are not clean, writable and journal-safe, or
// whose "file" entries lack a well-formed local content name.
Err validateRecordSet(const std::map<std::string, std::optional<localEntry>>& set);
// validateRecordSet of the set of line `line` (from 1) of the journal
// `index`: its failure as the coded error that names the journal and line.
Err validateJournalLine(const std::string& index, size_t line,
                        const std::map<std::string, std::optional<localEntry>>& set);
// Calls `fn` with the number (from 1) and record of each complete line of
// the journal text that decodes, in order, up to the first that does not
// (a torn last line is not read) or the first error of `fn`, which is
// returned. `good` is the length of the lines read.
Err forEachJournalRecord(std::string_view data, size_t* good, const std::function<Err(size_t, record&)>& fn);
// Valid UTF-8 without control characters: what the journal keeps unchanged.
bool journalSafePath(std::string_view path);
// "lazyfs: %s is not a real directory" unless `path` is a folder itself.
Err verifyRealDir(const std::string& path);
// The journal `index` of the folder open as `dirfd`; `missing` when there is
// none. Anything but a regular file is refused.
Result<std::string> readIndexAt(const std::string& dir, int dirfd, bool& missing);
Result<std::string> readAllFd(int fd, const std::string& path);

}  // namespace tw::lazyfs

#endif  // TW_LAZYFS_LAYER_INTERNAL_H_
