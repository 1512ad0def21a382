// Release installation: key and signature, bounded downloads, the checksum,
// the program's test run and the swap.
#include "selfupdate/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files.h"
#include "base/filepath.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/test_pause.h"
#include "base/text.h"
#include "buildinfo/build_info.h"
#include "selfupdate/archive.h"
#include "selfupdate/release.h"

namespace tw::selfupdate {
namespace {

constexpr const char* kSignatureHint = "The release checksums signature could not be verified; nothing was installed.";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> decodeHex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = hexValue(s[i]), lo = hexValue(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64, with padding required (`padded`) or forbidden. Line
// breaks are skipped, as the usual decoders do.
std::optional<std::string> decodeBase64(std::string_view in, bool padded) {
  std::string s;
  for (char c : in) {
    if (c != '\r' && c != '\n') s += c;
  }
  size_t pad = 0;
  if (padded) {
    if (s.size() % 4 != 0) return std::nullopt;
    while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') pad++;
  } else if (s.size() % 4 == 1) {
    return std::nullopt;
  }
  std::string_view body(s.data(), s.size() - pad);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    int v = base64Value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // A lone character after full groups cannot encode a byte.
  if (body.size() % 4 == 1) return std::nullopt;
  return out;
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; i++) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// The fields of a line split at white space.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; };
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) i++;
    size_t start = i;
    while (i < line.size() && !space(line[i])) i++;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

Err permissionDenied(const std::string& dir) {
  return Error("permission_denied", "cannot write to " + dir,
               "Run tw upgrade as the user that installed tw, or reinstall with TW_INSTALL_DIR set (see " +
                   releaseSettings().installScriptURL + ").");
}

}  // namespace

Result<std::optional<std::string>> configuredReleasePublicKey(const std::string& defaultKey) {
  const char* env = std::getenv("TW_RELEASE_PUBLIC_KEY");
  std::string text;
  for (std::string candidate : {std::string(env ? env : ""), releaseSettings().installerKey, defaultKey}) {
    text = TrimSpace(candidate);
    if (!text.empty()) break;
  }
  if (text.empty()) return std::optional<std::string>();
  auto key = decodeHexOrBase64(text);
  if (!key) return key.error();
  if (key->size() != 32) return Errorf("expected 32-byte Ed25519 public key, got {} bytes", key->size());
  return std::optional<std::string>(*key);
}

Result<std::string> decodeHexOrBase64(std::string_view text) {
  if (auto h = decodeHex(text)) return *h;
  if (auto b = decodeBase64(text, true)) return *b;
  if (auto b = decodeBase64(text, false)) return *b;
  return MakeError("must be hex or base64 encoded");
}

Result<std::string> parseReleaseSignature(std::string_view data) {
  if (data.size() == 64) return std::string(data);
  std::string text = TrimSpace(data);
  if (text.empty()) return MakeError("empty signature");
  auto sig = decodeHexOrBase64(text);
  if (!sig) return sig.error();
  if (sig->size() != 64) return Errorf("expected 64-byte Ed25519 signature, got {} bytes", sig->size());
  return *sig;
}

Err verifyReleaseChecksumsSignature(const std::string& key, std::string_view list, std::string_view sigFile) {
  auto sig = parseReleaseSignature(sigFile);
  if (!sig) return Wrap(sig.error(), "invalid checksums.txt.sig");
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(key.data()), key.size());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = pkey && md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             reinterpret_cast<const unsigned char*>(list.data()), list.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  if (!ok) return MakeError("checksums.txt signature verification failed");
  return {};
}

Result<std::string> downloadBounded(const Context& ctx, const HttpClient& client, const std::string& url,
                                    size_t limit) {
  HttpRequest req;
  req.url = url;
  req.maxBodyBytes = static_cast<int64_t>(limit);
  req.onResponse = [](const HttpResponse& r) -> Err {
    if (r.status != 200) return MakeError(r.statusText);
    return {};
  };
  auto resp = client.Do(ctx, std::move(req));
  if (!resp) {
    if (auto* h = AsHttpError(resp.error()); h && h->kind() == HttpErrorKind::BodyTooLarge) {
      return MakeError("download is too large");
    }
    return resp.error();
  }
  return std::move(resp->body);
}

Err VerifyChecksum(std::string_view list, std::string_view asset, std::string_view archive) {
  while (!list.empty()) {
    auto nl = list.find('\n');
    std::string_view line = list.substr(0, nl);
    // A line this long ends the list, as a line scanner would stop there.
    if (line.size() >= 64 * 1024) break;
    list = nl == std::string_view::npos ? std::string_view() : list.substr(nl + 1);
    auto f = fields(line);
    if (f.size() != 2) continue;
    std::string_view name = f[1];
    if (!name.empty() && name[0] == '*') name.remove_prefix(1);
    if (name != asset) continue;
    if (EqualFold(f[0], sha256Hex(archive))) return {};
    return Errorf("checksum mismatch for {}", asset);
  }
  return Errorf("no checksum for {}", asset);
}

Err checkNewBinary(const std::string& path, const std::string& tag, const Context& interrupt) {
  // Its own 30 s, not the downloads' deadline; only an interruption ends it
  // sooner.
  auto r = RunVersionJSON(interrupt, path);
  if (Err e = interrupt.Error()) return e;
  Err runErr = r ? r->ExitErr() : r.error();
  if (runErr) return Wrap(runErr, "the downloaded tw does not run");
  auto doc = ParseJSON(r->out);
  Err shape;
  if (!doc) {
    shape = doc.error();
  } else if (!doc->is_object() && !doc->is_null()) {
    shape = Errorf("cannot read a version from a JSON {}", doc->type_name());
  } else if (doc->is_object() && doc->contains("version") && !(*doc)["version"].is_string()) {
    shape = Errorf("the version is a JSON {}, not a text", (*doc)["version"].type_name());
  }
  if (shape) return Wrap(shape, "the downloaded tw printed an unexpected version");
  std::string printed = doc->is_object() && doc->contains("version") ? (*doc)["version"].get<std::string>() : "";
  if (!SameVersion(printed, tag)) return Errorf("the downloaded tw is {}, not {}", printed, tag);
  return {};
}

SwapOps SwapOps::System() {
  SwapOps ops;
  ops.rename = [](const std::string& from, const std::string& to) -> Err {
    if (::rename(from.c_str(), to.c_str()) != 0) return Err(FileError("rename", from, errno, to));
    return {};
  };
  ops.remove = [](const std::string& path) -> Err {
    if (::unlink(path.c_str()) != 0) return SysError("remove", path);
    return {};
  };
  ops.link = [](const std::string& from, const std::string& to) -> Err {
    if (::link(from.c_str(), to.c_str()) == 0) return {};
    int err = errno;
    // The backup an upgrade killed before its rename made: the same file.
    struct stat a {}, b {};
    if (err == EEXIST && ::lstat(from.c_str(), &a) == 0 && ::lstat(to.c_str(), &b) == 0 && a.st_ino == b.st_ino &&
        a.st_dev == b.st_dev) {
      return {};
    }
    return Err(FileError("link", from, err, to));
  };
  ops.moveAside = [](const std::string& from, const std::string& to) -> Err {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return Err(FileError("rename", from, errno, to));
    // A file system without the flag: the upgrade's lock keeps other
    // upgrades away between the look and the rename.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return Err(FileError("rename", from, EEXIST, to));
    if (::rename(from.c_str(), to.c_str()) != 0) return Err(FileError("rename", from, errno, to));
    return {};
  };
  return ops;
}

std::string backupPath(const std::string& target, int n) {
  return n == 0 ? target + ".old" : target + ".old." + std::to_string(n);
}

namespace {
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_ino == b.st_ino && a.st_dev == b.st_dev; }
}  // namespace

Result<Backup> chooseBackup(const std::string& target, const Context& ctx) {
  struct stat self {};
  const bool targetExists = ::lstat(target.c_str(), &self) == 0;
  for (int n = 0; n < kMaxBackups; n++) {
    std::string path = backupPath(target, n);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return Backup{path, false};
      return SysError("stat", path);
    }
    // A second name of the target (an upgrade killed between its link and
    // its rename), or the program an earlier upgrade kept: replaced.
    if (targetExists && sameFile(st, self)) return Backup{path, true, st};
    if (S_ISREG(st.st_mode) && TWProgramVersion(ctx, path)) return Backup{path, true, st};
    if (Err e = ctx.Error()) return e;
  }
  return Errorf("no free backup name beside {} ({} to {} hold files that are not tw programs)", target,
                backupPath(target, 0), backupPath(target, kMaxBackups - 1));
}

Err swapBinaryWithRename(const std::string& newPath, const std::string& target, const Backup& backup,
                         const SwapOps& ops) {
  if (backup.replace) {
    // Still the file that was checked: anything else put there since is
    // somebody's, and stays.
    if (backup.checked) {
      struct stat now {};
      if (::lstat(backup.path.c_str(), &now) == 0 && !sameFile(now, *backup.checked)) {
        return Errorf("{} changed while tw upgrade ran; it was left as it is", backup.path);
      }
    }
    (void)ops.remove(backup.path);
  }
  bool linked = false, moved = false, missing = false;
  if (ops.link) {
    Err e = ops.link(target, backup.path);
    if (!e) {
      linked = true;
    } else if (IsNotExist(e)) {
      missing = true;
    } else if (FileErrno(e) == EEXIST) {
      return e;
    }
    // Any other failure: no links here, the old program is moved aside.
  }
  if (!linked && !missing) {
    Err e = ops.moveAside(target, backup.path);
    if (!e) {
      moved = true;
    } else if (IsNotExist(e)) {
      missing = true;
    } else {
      return e;
    }
  }
  TestPausePoint("upgrade:backup");
  Err e = ops.rename(newPath, target);
  if (!e) return {};
  if (linked) {
    // The old program never left the target; its second name goes.
    (void)ops.remove(backup.path);
    return e;
  }
  if (!moved) return e;
  if (Err rb = ops.rename(backup.path, target)) {
    return WrapText(e, fmt::format("{} (rollback of {} failed: {})", e.Text(), backup.path, rb.Text()));
  }
  return e;
}

constexpr std::string_view kTempPrefix = ".tw-upgrade-";

// A name mkstemp gives from kTempPrefix + "XXXXXX": six letters or digits.
bool tempName(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || name.size() != kTempPrefix.size() + 6) return false;
  for (char c : name.substr(kTempPrefix.size())) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Removes the temporary files that this user's upgrades, interrupted
// (killed, out of power), left in the folder; another file that merely
// starts with the prefix, or another user's, stays. An upgrade holds a lock
// on its file for as long as it runs, so a file whose lock can be taken
// belongs to no live process. Failures are ignored: this is tidying.
void removeStaleTempFiles(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return;
  while (const dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (!tempName(name)) continue;
    std::string path = dir + "/" + std::string(name);
    struct stat st {};
    auto fd = OpenRegularFileAt(AT_FDCWD, path, O_NOFOLLOW, path, &st);
    if (!fd) continue;
    if (st.st_uid != ::geteuid()) continue;
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Still the file that was locked: not one a new upgrade just made.
    struct stat now {};
    if (::lstat(path.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev) {
      (void)::unlink(path.c_str());
    }
  }
}

Result<UniqueFd> LockUpgradeTarget(const std::string& target) {
  for (int attempt = 0; attempt < 10; attempt++) {
    UniqueFd fd(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return SysError("open", target);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) return SysError("lock", target);
      return Err(Error("upgrade_in_progress", "another tw upgrade is replacing " + target + " right now",
                       "Let it finish, then check the result with tw upgrade --check --path " + target + "."));
    }
    // The file locked must still be the one at the path: an upgrade that
    // finished in between put a new file there.
    struct stat held {}, now {};
    if (::fstat(fd.get(), &held) != 0) return SysError("stat", target);
    if (::lstat(target.c_str(), &now) == 0 && now.st_ino == held.st_ino && now.st_dev == held.st_dev) return fd;
  }
  return Err(Error("upgrade_in_progress", "other tw upgrades keep replacing " + target,
                   "Let them finish, then check the result with tw upgrade --check --path " + target + "."));
}

// Whether `target` is still the file open at `held`: a file put there
// since was never checked to be a tw, and is not replaced.
Err stillTheHeldFile(const std::string& target, int held) {
  if (held < 0) return {};
  struct stat was {}, now {};
  if (::fstat(held, &was) != 0) return SysError("stat", target);
  if (::lstat(target.c_str(), &now) == 0 && now.st_ino == was.st_ino && now.st_dev == was.st_dev) return {};
  return Error("target_changed",
               "another file took the place of " + target + " while tw upgrade ran, so tw upgrade did not replace it",
               "See what is there now with tw upgrade --check --path " + target + ".");
}

Err replaceBinary(const std::string& target, std::string_view program, const std::string& tag,
                  const Context& interrupt, int held) {
  std::string dir = DirName(target);
  // The new program gets the old one's mode (a 0700 tw stays private); one
  // that could not be run by anybody gets its owner's run bit.
  mode_t mode = 0755;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    mode = st.st_mode & 0777;
    if ((mode & 0111) == 0) mode |= 0100;
  }
  removeStaleTempFiles(dir);
  std::string tmp = dir + "/" + std::string(kTempPrefix) + "XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    int err = errno;
    if (err == EACCES || err == EPERM) return permissionDenied(dir);
    return SysError("open", dir + "/.tw-upgrade-*", err);
  }
  UniqueFd file(fd);
  // Held to the end (through the rename): the file is this live upgrade's.
  // A descriptor of its own, since the writing one is closed before the new
  // program runs.
  UniqueFd lock(::open(tmp.c_str(), O_RDONLY | O_CLOEXEC));
  if (lock.get() >= 0) (void)::flock(lock.get(), LOCK_EX);
  struct Cleanup {
    std::string path;
    ~Cleanup() { ::unlink(path.c_str()); }
  } cleanup{tmp};
  if (Err e = WriteAll(file.get(), program, tmp)) return e;
  if (Err e = file.Close(tmp)) return e;
  if (::chmod(tmp.c_str(), mode) != 0) return SysError("chmod", tmp);
  TestPausePoint("upgrade:written");
  if (Err e = checkNewBinary(tmp, tag, interrupt)) {
    if (interrupt.Done()) return e;
    return Error("bad_release", e.Text(), "Nothing was installed.");
  }
  // Stopped while the new program ran: nothing is swapped in.
  if (Err e = interrupt.Error()) return e;
  if (Err e = stillTheHeldFile(target, held)) return e;
  auto backup = chooseBackup(target, interrupt);
  if (!backup) return backup.error();
  return swapBinaryWithRename(tmp, target, *backup, SwapOps::System());
}

Err InstallRelease(const Context& ctx, const HttpClient& client, const std::string& base, const std::string& tag,
                   const std::string& target, const std::string& defaultKey, const Context& interrupt,
                   int held) {
  if (Err e = ValidateReleaseTag(tag)) {
    return Error("invalid_version", fmt::format("invalid release tag {}: {}", GoQuote(tag), e.Text()));
  }
  auto key = configuredReleasePublicKey(defaultKey);
  if (!key) return Error("invalid_release_key", "invalid release public key: " + key.error().Text());
  if (!*key) {
    return Error("invalid_release_key",
                 "no release public key is configured, so no release can be verified or installed");
  }
  auto asset = ReleaseAsset(BuildOS(), BuildArch());
  if (!asset) {
    return Error("unsupported_platform", asset.error().Text(),
                 "Build tw from source for this platform instead.");
  }
  std::string dir = base + "/download/" + tag + "/";
  auto list = downloadBounded(ctx, client, dir + "checksums.txt", kMaxReleaseBytes);
  if (!list) {
    return Error("download_failed", fmt::format("download {} checksums: {}", tag, list.error().Text()));
  }
  auto sig = downloadBounded(ctx, client, dir + "checksums.txt.sig", kMaxSignatureBytes);
  if (!sig) {
    return Error("signature_mismatch", fmt::format("download {} checksums signature: {}", tag, sig.error().Text()),
                 kSignatureHint);
  }
  if (Err e = verifyReleaseChecksumsSignature(**key, *list, *sig)) {
    return Error("signature_mismatch", e.Text(), kSignatureHint);
  }
  auto archive = downloadBounded(ctx, client, dir + *asset, kMaxReleaseBytes);
  if (!archive) {
    return Error("download_failed", fmt::format("download {} {}: {}", tag, *asset, archive.error().Text()),
                 "Check the version with tw upgrade --check.");
  }
  if (Err e = VerifyChecksum(*list, *asset, *archive)) {
    return Error("checksum_mismatch", e.Text(), "The download was damaged or tampered with; nothing was installed.");
  }
  auto program = ExtractTW(*asset, *archive);
  if (!program) return Error("bad_release", program.error().Text());
  return replaceBinary(target, *program, tag, interrupt, held);
}

}  // namespace tw::selfupdate
