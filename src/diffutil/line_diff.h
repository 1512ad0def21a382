// Unified diff text of one file and line counts of a change.
#ifndef TW_DIFFUTIL_LINE_DIFF_H_
#define TW_DIFFUTIL_LINE_DIFF_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/result.h"
#include "diffutil/line_script.h"

namespace tw::diffutil {

// One side of a file diff.
struct File {
  std::string Path;     // repository path, usually with a leading "/"
  bool Exists = false;  // false for the old side of an added file, the new side of a deleted one
  std::string Data;     // the whole content; empty when absent
  // The repository mode (0100644, 0100755, or 0120000 for a symbolic link,
  // whose data is its target), 0 when the reader does not know it (then
  // 0100644 is written). A difference between two known modes is shown
  // ("old mode", "new mode") even when the contents are equal; a link on
  // one side and a file on the other show as a deletion and a creation.
  uint32_t Mode = 0;
  // A side read only in its first bytes, a large binary file: Data holds
  // those bytes (a zero byte among them) and BlobID Git's full id of the
  // whole content, so its diff is written without holding the file.
  std::string BlobID{};
  // A large text side mapped from its file instead of read into Data.
  std::shared_ptr<const FileBytes> Mapped{};
  std::string_view Bytes() const { return Mapped ? Mapped->view() : std::string_view(Data); }
};

// Git's blob id of a content seen a piece at a time, its size told first:
// what a reader that passes over a large file once records in File::BlobID.
class gitBlobHasher {
 public:
  explicit gitBlobHasher(uint64_t size);
  ~gitBlobHasher();
  gitBlobHasher(const gitBlobHasher&) = delete;
  gitBlobHasher& operator=(const gitBlobHasher&) = delete;
  void Add(std::string_view piece);
  // The 40 hexadecimal digits; call once.
  std::string ID();

 private:
  void* ctx_;
};

// A side is binary when its first kBinaryProbeBytes bytes hold a zero byte,
// so a reader of a large file can decide from its beginning.
inline constexpr size_t kBinaryProbeBytes = 8000;
bool isBinary(std::string_view data);

// The unified diff of one file: "diff --git" header, the mode lines, then a
// binary line, or "---", "+++" and one hunk covering the whole file with
// every unchanged line as context (none for an empty file made or removed).
// Empty when both sides exist with equal bytes and modes, or neither exists.
// Lines are the files' bytes, whatever their encoding; a last line without
// newline is followed by "\ No newline at end of file". A name with a space
// ends with a TAB on the "---" and "+++" lines; a name with a control
// character, a double quote or a backslash is quoted (diffHeaderPath).
std::string UnifiedFileDiff(const File& oldFile, const File& newFile);

// The same text as compactUnifiedDiff(UnifiedFileDiff(oldFile, newFile),
// contextLines), written without the whole-file hunk in between: for showing
// a diff to a person. A negative context gives the whole-file hunk.
std::string CompactFileDiff(const File& oldFile, const File& newFile, int contextLines);

struct LineCounts {
  int64_t added = 0;
  int64_t removed = 0;
  bool binary = false;
  bool operator==(const LineCounts&) const = default;
};

// Lines only in the new side and only in the old side, as the unified diff
// shows them; both 0 when either side is binary.
LineCounts LineStats(std::string_view oldData, std::string_view newData);
// LineStats of two texts known not to be binary.
LineCounts LineStatsOfText(std::string_view oldData, std::string_view newData);
// LineStats of two lists of line ids (equal ids: equal lines).
LineCounts LineStatsOfIDs(LineIDs a, LineIDs b);

// Middles (what lies between the common leading and trailing lines) up to
// this size are read whole by LineStatsOfFiles; larger ones are kept as one
// id per line.
inline constexpr size_t kHeldMiddleBytes = size_t{4} << 20;
// One side for LineStatsOfSides: an open regular file read by position
// (fd >= 0), else the bytes in `data` (empty for an absent side).
struct StatsSide {
  int fd = -1;
  std::string_view data;
};
// LineStats of two sides, a file read in blocks: never holds a file whole,
// whatever its size. Fails only when a read does.
Result<LineCounts> LineStatsOfSides(const StatsSide& oldSide, const StatsSide& newSide);

// LineStats of an empty old side against bytes seen a piece at a time: the
// counts of an added file taken by a reader that passes over it once.
class addedLineCounter {
 public:
  void Add(std::string_view piece);
  LineCounts Counts() const;

 private:
  int64_t newlines_ = 0;
  size_t seen_ = 0;
  char last_ = '\n';
  bool binary_ = false;
};

// Appends prefix and the line; a line without newline (the last of its
// text) gets one, then the line "\ No newline at end of file".
void writeDiffLine(std::string& out, char prefix, std::string_view line);

}  // namespace tw::diffutil

#endif  // TW_DIFFUTIL_LINE_DIFF_H_
