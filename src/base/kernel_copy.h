// Copies between open files that never pass the bytes through the process.
#ifndef TW_BASE_KERNEL_COPY_H_
#define TW_BASE_KERNEL_COPY_H_

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"

namespace tw {

// Copies `from`, from its offset to its end, into `to` inside the kernel
// (copy_file_range; a shared extent where the file system makes one, which
// a later write to either file does not reach). The bytes copied, or
// nullopt when the two files allow no such copy and nothing was copied;
// errors name `path`, the file written.
Result<std::optional<int64_t>> CopyInKernel(int from, int to, const std::string& path);

}  // namespace tw

#endif  // TW_BASE_KERNEL_COPY_H_
