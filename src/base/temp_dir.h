// Private temporary folders: made 0700 in the system's temporary folder and
// removed with everything in them when their owner goes.
#ifndef TW_BASE_TEMP_DIR_H_
#define TW_BASE_TEMP_DIR_H_

#include <string>
#include <string_view>

#include "base/result.h"

namespace tw {

// The system's temporary folder: TMPDIR when set, else /tmp.
std::string SystemTempDir();

// A new folder named `prefix` and a random part, 0700, in SystemTempDir(),
// removed with its contents when the object goes.
class OwnedTempDir {
 public:
  static Result<OwnedTempDir> Make(std::string_view prefix);
  OwnedTempDir(OwnedTempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  OwnedTempDir& operator=(OwnedTempDir&& o) noexcept;
  OwnedTempDir(const OwnedTempDir&) = delete;
  OwnedTempDir& operator=(const OwnedTempDir&) = delete;
  ~OwnedTempDir() { remove(); }

  const std::string& path() const { return path_; }

 private:
  explicit OwnedTempDir(std::string path) : path_(std::move(path)) {}
  void remove();
  std::string path_;
};

}  // namespace tw

#endif  // TW_BASE_TEMP_DIR_H_
