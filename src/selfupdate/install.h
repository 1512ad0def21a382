// Installing a release over a program file: the signed checksum list, the
// archive and its checksum, the program taken out of it, a test run, and the
// swap that keeps the old program beside the new one.
#ifndef TW_SELFUPDATE_INSTALL_H_
#define TW_SELFUPDATE_INSTALL_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/err.h"
#include "base/http_client.h"
#include "base/result.h"

namespace tw::selfupdate {

inline constexpr size_t kMaxSignatureBytes = 4096;

// Downloads, proves and installs release `tag` over `target` (a path from
// ResolveBinaryTarget). Nothing on disk changes before the downloads have
// passed their checks. Failures are coded selfupdate::Error values or plain
// errors (temporary file, swap).
Err InstallRelease(const Context& ctx, const HttpClient& client, const std::string& base, const std::string& tag,
                   const std::string& target, const std::string& defaultKey);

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

// Writes the program beside the target, test-runs it and swaps it in; the
// temporary file is removed on every way out.
Err replaceBinary(const std::string& target, std::string_view program, const std::string& tag);
// Runs `path version --json` (30 s at most) and checks it reports `tag`.
Err checkNewBinary(const std::string& path, const std::string& tag);

// The file operations of the swap, replaceable to exercise its failures.
struct SwapOps {
  std::function<Err(const std::string& from, const std::string& to)> rename;
  std::function<Err(const std::string& path)> remove;
  // A second name for a file (a hard link); empty: always rename.
  std::function<Err(const std::string& from, const std::string& to)> link;
  static SwapOps System();
};
// Puts `newPath` at `target`, keeping the old program at target + ".old".
// The old program is linked to the backup name and the new one renamed over
// it, so a program stays at the target throughout; where links fail, the old
// one is renamed away first and put back when the second rename fails.
Err swapBinaryWithRename(const std::string& newPath, const std::string& target, const SwapOps& ops);

}  // namespace tw::selfupdate

#endif  // TW_SELFUPDATE_INSTALL_H_
