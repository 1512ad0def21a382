// Installing a release over a program file: the signed checksum list, the
// archive and its checksum, the program taken out of it, a test run, and the
// swap that keeps the old program beside the new one.
#ifndef TW_SELFUPDATE_INSTALL_H_
#define TW_SELFUPDATE_INSTALL_H_

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/err.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/result.h"

namespace tw::selfupdate {

inline constexpr size_t kMaxSignatureBytes = 4096;

// Downloads, proves and installs release `tag` over `target` (a path from
// ResolveBinaryTarget). Nothing on disk changes before the downloads have
// passed their checks. Failures are coded selfupdate::Error values or plain
// errors (temporary file, swap). `interrupt` ends the test run of the new
// program and stops the installation before the swap; unlike `ctx` it
// carries no deadline. `held` is the target's file as the caller checked
// and locked it (LockUpgradeTarget; -1: none): when another file has taken
// its place meanwhile, nothing is swapped (target_changed).
Err InstallRelease(const Context& ctx, const HttpClient& client, const std::string& base, const std::string& tag,
                   const std::string& target, const std::string& defaultKey,
                   const Context& interrupt = Context::Background(), int held = -1);

// The release key: TW_RELEASE_PUBLIC_KEY, else the installer's built-in key,
// else `defaultKey`, decoded to 32 bytes; none when all are empty.
Result<std::optional<std::string>> configuredReleasePublicKey(const std::string& defaultKey);
// Hexadecimal, else standard base64 with padding, else without.
Result<std::string> decodeHexOrBase64(std::string_view text);
// 64 raw bytes, or a hexadecimal or base64 text of them.
Result<std::string> parseReleaseSignature(std::string_view data);
Err verifyReleaseChecksumsSignature(const std::string& key, std::string_view list, std::string_view sigFile);
// GET with a status of exactly 200 and a body of at most `limit` bytes.
Result<std::string> downloadBounded(const Context& ctx, const HttpClient& client, const std::string& url,
                                    size_t limit);
// The archive's SHA-256 against the first line of the list naming the asset.
Err VerifyChecksum(std::string_view list, std::string_view asset, std::string_view archive);

// Holds `target` (an existing program file) for one upgrade: an flock on
// the file, taken again when another upgrade replaced the file meanwhile.
// The kernel drops it when the process ends, however it ends. Another
// upgrade holding it: upgrade_in_progress.
Result<UniqueFd> LockUpgradeTarget(const std::string& target);

// Writes the program beside the target with the target's mode (0755 for a
// new file), test-runs it and swaps it in while the target is still the
// file `held` (as InstallRelease); the temporary file is removed on every
// way out.
Err replaceBinary(const std::string& target, std::string_view program, const std::string& tag,
                  const Context& interrupt = Context::Background(), int held = -1);
// Runs `path version --json` (30 s at most, ended early by `interrupt`)
// and checks it reports `tag`; whatever the program starts is stopped.
Err checkNewBinary(const std::string& path, const std::string& tag,
                   const Context& interrupt = Context::Background());

// The file operations of the swap, replaceable to exercise its failures.
struct SwapOps {
  std::function<Err(const std::string& from, const std::string& to)> rename;
  std::function<Err(const std::string& path)> remove;
  // A second name for a file (a hard link); empty: always move aside.
  std::function<Err(const std::string& from, const std::string& to)> link;
  // A rename that fails with EEXIST instead of replacing `to`.
  std::function<Err(const std::string& from, const std::string& to)> moveAside;
  static SwapOps System();
};
// The backup names: target + ".old", then ".old.1", ".old.2", ...
std::string backupPath(const std::string& target, int n);
inline constexpr int kMaxBackups = 1000;
// Where the old program goes, and whether what is there now goes first.
struct Backup {
  std::string path;
  bool replace = false;
  // The file found there, which must still be there when it is replaced.
  std::optional<struct stat> checked{};
};
// One backup is kept: the first backup name that is free or holds a tw
// program (TWProgramVersion, run under `ctx`), which an earlier upgrade
// kept and this one replaces. A file there that is not a tw program is
// somebody's, never overwritten: the next name is tried.
Result<Backup> chooseBackup(const std::string& target, const Context& ctx);
// Puts `newPath` at `target`, keeping the old program at `backup`. The old
// program is linked to the backup name and the new one renamed over it, so
// a program stays at the target throughout; where links fail, the old one
// is moved aside first and put back when the rename fails.
Err swapBinaryWithRename(const std::string& newPath, const std::string& target, const Backup& backup,
                         const SwapOps& ops);

}  // namespace tw::selfupdate

#endif  // TW_SELFUPDATE_INSTALL_H_
