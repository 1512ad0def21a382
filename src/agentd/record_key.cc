#include "agentd/record_key.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>

#include "base/filepath.h"
#include "base/files.h"
#include "base/record_seal.h"
#include "base/strings.h"

namespace tw::agentd {

namespace {

// The folders of .tw-agent whose records are sealed, with the most a
// record there may hold.
struct SealedFolder {
  const char* name;
  size_t maxBytes;
};
constexpr SealedFolder kSealedFolders[] = {{"check-runs", 256 << 10}, {"conversations", 1 << 20}};

// Seals, under `key`, each record in the sealed folders that has no seal
// yet and passes the checks every record gets (a regular file of this
// user, small enough, a JSON object); anything else is left for the
// reader to refuse. A record with a seal, right or wrong, is not touched.
void adoptUnsealedRecords(const std::string& dir, const std::string& key) {
  for (const auto& folder : kSealedFolders) {
    std::string sub = dir + "/" + folder.name;
    auto names = ReadDirNames(sub);
    if (!names) continue;
    for (const auto& name : *names) {
      if (!HasSuffix(name, ".json")) continue;
      std::string path = sub + "/" + name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
          static_cast<size_t>(st.st_size) > folder.maxBytes) {
        continue;
      }
      auto text = ReadRegularFile(path, folder.maxBytes);
      if (!text) continue;
      Json doc = Json::parse(*text, nullptr, false);
      if (doc.is_discarded() || !doc.is_object() || doc.contains(kRecordSealMember)) continue;
      (void)WriteCompactJSONFile(path, SealRecord(std::move(doc), key, name), 0600);
    }
  }
}

}  // namespace

// Records written by a tw from before sealing carry no seal. The first
// time a daemon's folder gets its key (no .tw-agent/record-key yet), the
// unsealed records already there are adopted once: each that passes the
// usual checks is sealed with the new key. A marker made before the key
// and removed after the adoption lets a daemon killed in between finish it
// on its next start. Once the key exists and the marker is gone, a record
// without a seal is refused like any other the daemon did not write.
Result<std::string> DaemonRecordKey(const std::string& workingDir) {
  static std::mutex mu;
  static std::map<std::string, std::string> keys;
  std::lock_guard<std::mutex> lock(mu);
  auto it = keys.find(workingDir);
  if (it != keys.end()) return it->second;
  std::string dir = workingDir + "/.tw-agent";
  if (Err e = EnsureDirMode(dir, 0700)) return e;
  const std::string keyPath = dir + "/record-key";
  const std::string marker = dir + "/record-key-adopting";
  struct stat st {};
  if (::lstat(keyPath.c_str(), &st) != 0 && errno == ENOENT) {
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return SysError("create", marker);
    bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (!synced) return SysError("fsync", marker);
  }
  auto key = LoadOrMakeRecordKey(keyPath);
  if (!key) return key.error();
  if (::lstat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
    adoptUnsealedRecords(dir, *key);
    if (::unlink(marker.c_str()) != 0) return SysError("remove", marker);
  }
  keys.emplace(workingDir, *key);
  return *key;
}

Result<Json> SealDaemonRecord(const std::string& workingDir, Json doc, const std::string& name) {
  auto key = DaemonRecordKey(workingDir);
  if (!key) return key.error();
  return SealRecord(std::move(doc), *key, name);
}

Result<Json> ReadSealedDaemonRecord(const std::string& workingDir, const std::string& path, size_t maxBytes) {
  auto key = DaemonRecordKey(workingDir);
  if (!key) return key.error();
  auto text = ReadRegularFile(path, maxBytes);
  if (!text) return text.error();
  Json doc;
  try {
    doc = Json::parse(*text);
  } catch (const Json::exception& e) {
    return Errorf("parse {}: {}", path, e.what());
  }
  return OpenSealedRecord(std::move(doc), *key, BaseName(path));
}

}  // namespace tw::agentd
