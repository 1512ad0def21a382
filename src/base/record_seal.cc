/*
 * Seals records with an HMAC-SHA256 over their name and content, and opens them only if the same
 * key and name give the same HMAC again. JSON records carry the seal as a member, byte records as
 * a prefix of fixed length; both go through the one `mac` function. The key comes from a file that
 * is checked strictly before use and made when absent. A caller loads the key first and passes it,
 * with the record's name, to each seal and open call.
 */
#include "base/record_seal.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/coded_error.h"
#include "base/files.h"
#include "base/random.h"
#include "base/shell_word.h"
#include "base/strings.h"

namespace tw {
namespace {

constexpr size_t kKeyBytes = 32;

std::string mac(const std::string& key, const std::string& name, std::string_view text) {
  // The zero byte keeps name and text apart: without it "ab" with "c" and "a" with "bc" would give
  // the same message and so the same seal.
  std::string msg = name;
  msg.push_back('\0');
  msg += text;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), out, &len);
  static const char* const kHex = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kHex[out[i] >> 4]);
    hex.push_back(kHex[out[i] & 15]);
  }
  return hex;
}

Err notSealed(const std::string& name, const std::string& why) {
  return UserError("record_not_sealed", fmt::format("record {} is not one this program wrote: {}", name, why));
}

}  // namespace

Err RecordKeyRefused(const std::string& path, const std::string& why, bool onlyMode) {
  std::string aside = fmt::format("move it aside (mv {} {}): the next start makes a new key and keeps the records "
                                  "sealed with this one aside",
                                  ShellWord(path), ShellWord(path + ".refused"));
  std::string hint =
      onlyMode ? fmt::format("if only you changed its mode, chmod 600 {}; else {}", ShellWord(path), aside) : aside;
  return UserError(
      "record_key_invalid",
      fmt::format("record key {} {}: records sealed with it could not be trusted, none is written", path, why), hint);
}

// The first 32 of the 64 hex digits, 128 bits, of an HMAC over a fixed name and no text.
std::string RecordKeyMark(const std::string& key) { return mac(key, "record key mark", "").substr(0, 32); }

Result<std::string> LoadOrMakeRecordKey(const std::string& path) {
  // The second round is for a process that found no key but lost the race to link its own: it
  // reads the winner's.
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat st {};
    // lstat looks at the link itself, where stat would follow it and describe its target.
    if (::lstat(path.c_str(), &st) == 0) {
      std::string why;
      if (S_ISLNK(st.st_mode)) {
        why = "is a symbolic link";
      } else if (!S_ISREG(st.st_mode)) {
        why = "is not a regular file";
      } else if (st.st_uid != ::geteuid()) {
        why = "belongs to another user";
      } else if (static_cast<size_t>(st.st_size) != kKeyBytes) {
        // Size is checked before mode, so a complaint about the mode means that type, owner and
        // size are right and chmod is enough.
        why = fmt::format("holds {} bytes, not {}", st.st_size, kKeyBytes);
      } else if ((st.st_mode & 0777) != 0600) {
        why = fmt::format("has mode {:04o}, not 0600", st.st_mode & 0777);
      }
      if (why.empty()) {
        auto key = ReadRegularFile(path, kKeyBytes);
        if (!key) return key.error();
        // The file can change between lstat and the read, so the length is checked again on what
        // was read.
        if (key->size() == kKeyBytes) return *key;
        why = "changed while it was read";
      }
      return RecordKeyRefused(path, why, S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode) && st.st_uid == ::geteuid() &&
                                             static_cast<size_t>(st.st_size) == kKeyBytes);
    }
    // Only a missing file leads to a new key; any other failure is returned, so an existing key is
    // not passed over.
    if (errno != ENOENT) return SysError("lstat", path);
    auto key = RandomBytes(kKeyBytes);
    if (!key) return key.error();
    // Made under a temporary name and linked into place: two processes that
    // make it at once end up with the one that got there first.
    std::string tmp = path + ".new-" + std::to_string(::getpid());
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return SysError("create", tmp);
    // The umask can take bits away from the mode given to open, so fchmod sets it exactly. fsync
    // comes before the link, so the final name does not appear before the key is on disk.
    bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, key->data(), key->size()) == static_cast<ssize_t>(key->size()) &&
              ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
      Err e = SysError("write", tmp);
      ::unlink(tmp.c_str());
      return e;
    }
    // Unlike rename, link fails with EEXIST instead of replacing a key that is already there. Its
    // errno is saved because the unlink after it may change it.
    int linked = ::link(tmp.c_str(), path.c_str());
    int linkErr = errno;
    ::unlink(tmp.c_str());
    if (linked == 0) return *key;
    if (linkErr != EEXIST) {
      errno = linkErr;
      return SysError("link", path);
    }
  }
  return UserError("record_key_invalid", "record key " + path + " could not be read nor made");
}

Json SealRecord(Json doc, const std::string& key, const std::string& name) {
  // An old seal must go first: OpenSealedRecord computes the HMAC without that member.
  doc.erase(kRecordSealMember);
  std::string seal = mac(key, name, doc.dump(-1, ' ', false, Json::error_handler_t::replace));
  doc[kRecordSealMember] = seal;
  return doc;
}

Result<Json> OpenSealedRecord(Json doc, const std::string& key, const std::string& name) {
  if (!doc.is_object()) return notSealed(name, "not a JSON object");
  auto it = doc.find(kRecordSealMember);
  if (it == doc.end() || !it->is_string()) return notSealed(name, "it has no seal");
  std::string seal = it->get<std::string>();
  doc.erase(kRecordSealMember);
  // The same compact dump as in SealRecord, so indentation in the stored file does not matter.
  // Invalid UTF-8 is replaced instead of making dump throw.
  std::string want = mac(key, name, doc.dump(-1, ' ', false, Json::error_handler_t::replace));
  // CRYPTO_memcmp reads want.size() bytes from both sides, so the lengths must agree first. Its
  // time does not depend on where the bytes differ.
  if (seal.size() != want.size() || CRYPTO_memcmp(seal.data(), want.data(), want.size()) != 0) {
    return notSealed(name, "its seal does not match");
  }
  return doc;
}

std::string SealBytes(std::string_view bytes, const std::string& key, const std::string& name) {
  std::string out(kByteSealPrefix);
  out += mac(key, name, bytes);
  out.append(bytes);
  return out;
}

bool HasByteSeal(std::string_view record) { return record.substr(0, kByteSealPrefix.size()) == kByteSealPrefix; }

Result<std::string> OpenSealedBytes(std::string_view record, const std::string& key, const std::string& name) {
  constexpr size_t kMacHex = 64;
  if (!HasByteSeal(record)) return notSealed(name, "it has no seal");
  // The prefix has 9 characters, so a record needs at least 73; exactly 73 is a sealed empty text.
  // On a shorter one the second substr below could throw.
  if (record.size() < kByteSealPrefix.size() + kMacHex) return notSealed(name, "its seal is cut short");
  std::string_view seal = record.substr(kByteSealPrefix.size(), kMacHex);
  std::string_view bytes = record.substr(kByteSealPrefix.size() + kMacHex);
  std::string want = mac(key, name, bytes);
  if (CRYPTO_memcmp(seal.data(), want.data(), kMacHex) != 0) return notSealed(name, "its seal does not match");
  return std::string(bytes);
}

}  // namespace tw
