// Derived binary forms of the large state files (.tw/base_snapshot.json and
// .tw/stat_cache.json): a file beside each holding the same records laid
// out for reading in place from a mapping, with no text to decode. A form
// records the size, modification time and inode of the JSON file it was made
// from and a checksum of its body; a form that does not match its source, or
// whose checksum fails, is not used (the JSON file stays what counts).
#ifndef TW_WORKSPACE_DERIVED_FORM_H_
#define TW_WORKSPACE_DERIVED_FORM_H_

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/files.h"

namespace tw::workspace {

// What identifies one version of a source file.
struct sourceStamp {
  uint64_t size = 0;
  uint64_t inode = 0;
  int64_t mtimeNs = 0;
  bool operator==(const sourceStamp&) const = default;
};
sourceStamp stampOf(const struct stat& st);

// The form at `path` when it is of `kind` (8 bytes, the format's name and
// version), was made from a source with `source`'s stamp, and its checksum
// holds; none otherwise. Its body starts at kDerivedFormHeader.
inline constexpr size_t kDerivedFormHeader = 48;
// `st`, when given, receives the form's own metadata.
std::optional<FileBytes> readDerivedForm(const std::string& path, std::string_view kind, const sourceStamp& source,
                                         struct stat* st = nullptr);

// A form's body: mapped from its file, or held when it was just made.
class derivedBody {
 public:
  void Map(FileBytes form) { mapped_ = std::move(form); }
  void Hold(std::string body) { held_ = std::move(body); }
  const std::string& held() const { return held_; }
  std::string_view view() const {
    return mapped_ ? mapped_->view().substr(kDerivedFormHeader) : std::string_view(held_);
  }

 private:
  std::optional<FileBytes> mapped_;
  std::string held_;
};

// Replaces the form at `path` through a temporary file beside it; failures
// are ignored (the next reader makes it again).
void writeDerivedForm(const std::string& path, std::string_view kind, const sourceStamp& source,
                      std::string_view body);

// A 64-bit checksum of bytes, the same on every machine.
uint64_t formChecksum(std::string_view bytes);

// Fixed-width integers at a byte offset, in the machine's own order: a form
// is read on the machine that made it (one carried elsewhere fails its
// stamp and is made again).
template <class T>
T loadAt(std::string_view bytes, size_t at) {
  T v;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}
template <class T>
void appendRaw(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

}  // namespace tw::workspace

#endif  // TW_WORKSPACE_DERIVED_FORM_H_
