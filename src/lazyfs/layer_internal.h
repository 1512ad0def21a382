// Helpers shared by the layer's files.
#ifndef TW_LAZYFS_LAYER_INTERNAL_H_
#define TW_LAZYFS_LAYER_INTERNAL_H_

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "lazyfs/layer.h"

namespace tw::lazyfs {

// Refuses a set whose paths are not clean, writable and journal-safe,
// whose "file" entries lack a well-formed local content name, or that makes
// an included path or a folder above one anything but a folder.
Err validateRecordSet(const std::map<std::string, std::optional<localEntry>>& set,
                      const std::vector<std::string>& included);
// The last rule alone, for one path and its new entry.
Err checkIncludedFolder(const std::string& path, const std::optional<localEntry>& entry,
                        const std::vector<std::string>& included);
// The journal text read line by line: `fn` gets each complete line that
// decodes and names valid paths, in order; the first that does not is the
// damage, and reading ends there. `good` is where the lines taken end (the
// damage, or an unfinished last line, starts there).
struct journalScan {
  size_t good = 0;
  std::optional<JournalDamage> damage;
};
journalScan scanJournal(const std::string& index, std::string_view data, const std::vector<std::string>& included,
                        const std::function<void(record&)>& fn);
// Keeps `bytes` in a new `index.cut-*` file of the folder open as `dirfd`,
// or finds an earlier copy holding the same bytes; its full path.
Result<std::string> keepCutCopy(int dirfd, const std::string& dir, std::string_view bytes);
// The local content names that the folder's cut copies mention.
std::set<std::string, std::less<>> cutCopyNames(int dirfd);
// Valid UTF-8 without control characters: what the journal keeps unchanged.
bool journalSafePath(std::string_view path);
// "lazyfs: %s is not a real directory" unless `path` is a folder itself.
Err verifyRealDir(const std::string& path);
// The journal `index` of the folder open as `dirfd`; `missing` when there is
// none. Anything but a regular file is refused.
Result<std::string> readIndexAt(const std::string& dir, int dirfd, bool& missing);
Result<std::string> readAllFd(int fd, const std::string& path);
// A link the server holds whose target leaves the workspace, as a full
// checkout writes it: a plain file holding the target text, whose content
// is the link's own.
localEntry standInEntry(const std::string& hash, const std::string& target);

}  // namespace tw::lazyfs

#endif  // TW_LAZYFS_LAYER_INTERNAL_H_
