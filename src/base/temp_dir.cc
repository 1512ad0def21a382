// Private temporary folders.
#include "base/temp_dir.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.h"

namespace tw {

std::string SystemTempDir() {
  const char* env = std::getenv("TMPDIR");
  if (env != nullptr && *env != '\0') return env;
  return "/tmp";
}

Result<OwnedTempDir> OwnedTempDir::Make(std::string_view prefix) {
  std::string base = SystemTempDir();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // mkdtemp overwrites the six X in place, so tmpl must be writable and afterwards holds the real
  // path.
  std::string tmpl = base + "/" + std::string(prefix) + "XXXXXX";
  // mkdtemp makes the folder 0700.
  if (::mkdtemp(tmpl.data()) == nullptr) return SysError("mkdtemp", tmpl);
  return OwnedTempDir(std::move(tmpl));
}

OwnedTempDir& OwnedTempDir::operator=(OwnedTempDir&& o) noexcept {
  if (this != &o) {
    // The folder held so far is deleted before the new path is taken; without the self check,
    // assigning an object to itself would delete its own folder.
    remove();
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

void OwnedTempDir::remove() {
  if (path_.empty()) return;
  // With an error code, remove_all reports failure without throwing, which matters in a
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

}  // namespace tw
