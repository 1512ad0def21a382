// Unified diff text of one file and line counts of a change.
#ifndef TW_DIFFUTIL_LINE_DIFF_H_
#define TW_DIFFUTIL_LINE_DIFF_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "diffutil/line_script.h"

namespace tw::diffutil {

// One side of a file diff.
struct File {
  std::string Path;     // repository path, usually with a leading "/"
  bool Exists = false;  // false for the old side of an added file, the new side of a deleted one
  std::string Data;     // the whole content; empty when absent
  // The repository mode of a regular file (0100644 or 0100755), when the
  // reader knows it; a difference between the sides is shown ("old mode",
  // "new mode") even when the contents are equal.
  uint32_t Mode = 0;
};

// A side is binary when its first kBinaryProbeBytes bytes hold a zero byte,
// so a reader of a large file can decide from its beginning.
inline constexpr size_t kBinaryProbeBytes = 8000;
bool isBinary(std::string_view data);

// The unified diff of one file: "diff --git" header, new/deleted file mode
// 100644, then a binary line, the too-large line, or "---", "+++" and one hunk
// covering the whole file with every unchanged line as context. Empty when
// both sides exist with equal bytes. Invalid UTF-8 comes out as U+FFFD, one
// per run of bad bytes.
std::string UnifiedFileDiff(const File& oldFile, const File& newFile);

// The same text as compactUnifiedDiff(UnifiedFileDiff(oldFile, newFile),
// contextLines), written without the whole-file hunk in between: for showing
// a diff to a person. A negative context gives the whole-file hunk.
std::string CompactFileDiff(const File& oldFile, const File& newFile, int contextLines);

struct LineCounts {
  int64_t added = 0;
  int64_t removed = 0;
  bool binary = false;
  bool tooLarge = false;  // the search gave up: nothing was counted
  bool operator==(const LineCounts&) const = default;
};

// Lines only in the new side and only in the old side, as the unified diff
// would show them; both 0 when either side is binary, and when the diff is
// too large to render (`tooLarge`).
LineCounts LineStats(std::string_view oldData, std::string_view newData);

// Appends prefix, the line without its trailing newlines, and one newline.
void writeDiffLine(std::string& out, char prefix, std::string_view line);

}  // namespace tw::diffutil

#endif  // TW_DIFFUTIL_LINE_DIFF_H_
