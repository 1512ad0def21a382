// Copies between open files that never pass the bytes through the process.
#ifndef TW_BASE_KERNEL_COPY_H_
#define TW_BASE_KERNEL_COPY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tw {

// Copies `from`, from its offset to its end, into `to` inside the kernel
// (copy_file_range; a shared extent where the file system makes one, which
// a later write to either file does not reach). The holes of `from` stay
// holes: only its data is copied and `to` is extended over the rest, so
// `to` must be a new file, empty from its offset on. The bytes copied
// (holes counted), or nullopt when the two files allow no such copy and
// nothing was copied; errors name `path`, the file written.
Result<std::optional<int64_t>> CopyInKernel(int from, int to, const std::string& path);

// Writes a content into a new file front to back, seeking over whole
// blocks of zero bytes instead of writing them: a sparse content stays
// sparse where the file system keeps holes, and reads back the same
// anywhere. The file must be new (empty), as seeking over a block keeps
// what was there.
class SparseWriter {
 public:
  // `fd` is not owned; errors name `path`.
  SparseWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Err Write(std::string_view data);
  // Gives the file its length when the content ended in skipped zeros.
  Err Finish();
  int64_t Size() const { return size_; }

 private:
  int fd_;
  std::string path_;
  int64_t size_ = 0;
  bool holeAtEnd_ = false;
};

}  // namespace tw

#endif  // TW_BASE_KERNEL_COPY_H_
