// Byte counts for people.
#include "store/text.h"

#include <sys/statvfs.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/coded_error.h"
#include "base/filepath.h"
#include "base/files.h"

namespace tw::store {

// Counts below 1024 are printed exactly; larger ones get one decimal, so 1536 becomes "1.5 KiB".
std::string HumanBytes(int64_t n) {
  constexpr int64_t kKiB = 1LL << 10, kMiB = 1LL << 20, kGiB = 1LL << 30;
  if (n >= kGiB) return fmt::format("{:.1f} GiB", static_cast<double>(n) / static_cast<double>(kGiB));
  if (n >= kMiB) return fmt::format("{:.1f} MiB", static_cast<double>(n) / static_cast<double>(kMiB));
  if (n < kKiB) return fmt::format("{} B", n);
  return fmt::format("{:.1f} KiB", static_cast<double>(n) / static_cast<double>(kKiB));
}

Err ExplainNoRoom(Err err, std::string_view what, int64_t needed, std::string_view measure) {
  // No error, or one that already carries a code, passes through unchanged; so does any file error
  // other than a full disk or an exhausted quota.
  if (!err || AsError(err)) return err;
  const FileError* f = err.As<FileError>();
  if (f == nullptr || (f->errnum() != ENOSPC && f->errnum() != EDQUOT)) return err;
  // The folder is measured because the file itself may not have been created.
  const std::string dir = f->path().empty() ? "" : DirName(f->path());
  std::string free;
  struct statvfs vfs{};
  if (!dir.empty() && ::statvfs(dir.c_str(), &vfs) == 0) {
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize. If statvfs fails,
    // the message says "less" instead of a number.
    free = HumanBytes(int64_t(vfs.f_bavail) * int64_t(vfs.f_frsize)) + " free";
  }
  std::string where = dir.empty() ? "the file system it writes to" : "the file system that holds " + dir;
  Error e("disk_full",
          fmt::format("{} needs about {} free ({}), and {} has {} ({})", what, HumanBytes(needed), measure, where,
                      free.empty() ? "less" : free, err.Text()),
          fmt::format("Free about {} there, then run the command again.", HumanBytes(needed)));
  // Moved only now, since the message above still needed its text.
  e.Cause = std::move(err);
  return Err(std::move(e));
}

}  // namespace tw::store
