// The JSON record of fs diff, and the change lines that diff and the upload
// dry-run print.
#ifndef TW_HOMEFS_FS_DIFF_OUTPUT_H_
#define TW_HOMEFS_FS_DIFF_OUTPUT_H_

#include <iosfwd>
#include <string>
#include <vector>

#include "base/json.h"

namespace tw::homefs {

struct fsDiffOutput {
  std::string LocalPath;
  std::string RemotePath;
  std::string Slice;
  std::string CommitID;
  bool InSync = false;
  std::vector<std::string> Added, Modified, Deleted;
  int UnchangedCount = 0;

  static std::vector<std::string> JSONFields() {
    return {"local_path", "remote_path", "slice", "commit_id", "in_sync", "added", "modified", "deleted",
            "unchanged_count"};
  }
  Json ToJSON() const;
};

void writeChangeLines(std::ostream& out, bool colour, const std::vector<std::string>& added,
                      const std::vector<std::string>& modified, const std::vector<std::string>& deleted);

}  // namespace tw::homefs

#endif  // TW_HOMEFS_FS_DIFF_OUTPUT_H_
