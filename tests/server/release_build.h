// Releases made at test time: an Ed25519 key pair, tar.gz and zip archives
// holding a stand-in tw (a shell script that answers `version --json`), the
// checksum list and its signature, written where the release site serves
// them.
#ifndef TW_TESTS_SERVER_RELEASE_BUILD_H_
#define TW_TESTS_SERVER_RELEASE_BUILD_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "base/result.h"

namespace tw::testserver {

struct ReleaseKey {
  std::string privatePEM;  // PKCS#8
  std::string publicRaw;   // 32 bytes
  std::string PublicHex() const;
  std::string PublicBase64() const;
  // The 64-byte Ed25519 signature of the bytes.
  Result<std::string> Sign(std::string_view data) const;
};
Result<ReleaseKey> MakeReleaseKey();
Result<ReleaseKey> ReleaseKeyFromPEM(const std::string& privatePEM);

// A tar entry: type '0' file, '5' folder, '2' symbolic link, '1' hard link.
struct TarEntry {
  std::string name{};
  std::string data{};
  char type = '0';
  std::string link{};
  unsigned mode = 0755;
};
// A gzip-compressed tar; names over 100 bytes get a GNU long-name entry.
std::string TarGz(const std::vector<TarEntry>& entries);

struct ZipEntry {
  std::string name{};
  std::string data{};
  bool deflate = true;
};
std::string Zip(const std::vector<ZipEntry>& entries);

std::string Sha256Hex(std::string_view data);

// A program for `sh` that prints {"version": <version>} for `version
// --json` and exits 0.
std::string StandInProgram(const std::string& version);

struct ReleaseSpec {
  std::string tag{};
  // What the stand-in reports; empty: the tag.
  std::string version{};
  // The program's bytes instead of the stand-in, when set.
  std::string program{};
  // The archives of these assets are made (the program as tw or tw.exe).
  std::vector<std::string> assets = {"tw_linux_amd64.tar.gz", "tw_linux_arm64.tar.gz", "tw_darwin_amd64.tar.gz",
                                     "tw_darwin_arm64.tar.gz", "tw_windows_amd64.zip", "tw_windows_arm64.zip"};
};
// Writes <dir>/<tag>/: the archives, checksums.txt and checksums.txt.sig
// (raw 64 bytes) signed with the key.
Err PublishRelease(const std::string& dir, const ReleaseSpec& spec, const ReleaseKey& key);

}  // namespace tw::testserver

#endif  // TW_TESTS_SERVER_RELEASE_BUILD_H_
