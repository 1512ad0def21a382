#include "agentd/record_key.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/filepath.h"
#include "base/files.h"
#include "base/record_seal.h"
#include "base/repo_code.h"
#include "base/strings.h"
#include "base/test_pause.h"

namespace tw::agentd {

namespace {

// The folders of .tw-agent whose records are sealed, with the most a
// record there may hold: JSON records (*.json) directly in the folder, or
// records of bytes (*.event) a folder per conversation below it, sealed
// for "<conversation>/<file>".
struct SealedFolder {
  const char* name;
  size_t maxBytes;
  bool bytes;
};
constexpr SealedFolder kSealedFolders[] = {{"check-runs", 256 << 10, false},
                                           {"conversations", 1 << 20, false},
                                           {"open-turns", 1 << 12, false},
                                           {"outbox", 40 << 20, true}};
// The folders a tw from before this list was kept sealed: a folder that
// has a key but no list has these sealed and no other.
constexpr const char* kFirstSealedFolders[] = {"check-runs", "conversations"};
// The list of the folders whose records are sealed, a name a line.
constexpr const char* kSealedListName = "record-key-folders";

// A record file of this user, no link, small enough: its text.
std::optional<std::string> readRecordFile(const std::string& path, size_t maxBytes) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      static_cast<size_t>(st.st_size) > maxBytes) {
    return std::nullopt;
  }
  auto text = ReadRegularFile(path, maxBytes);
  if (!text) return std::nullopt;
  return *text;
}

// Seals, under `key`, each record in the folder that has no seal yet and
// passes the checks every record gets (a regular file of this user, small
// enough, a JSON object for JSON records); anything else is left for the
// reader to refuse. A record with a seal, right or wrong, is not touched.
void adoptUnsealedRecords(const std::string& dir, const SealedFolder& folder, const std::string& key) {
  std::string sub = dir + "/" + folder.name;
  auto adoptIn = [&](const std::string& in, const std::string& prefix, const char* suffix) {
    auto names = ReadDirNames(in);
    if (!names) return;
    for (const auto& name : *names) {
      if (!HasSuffix(name, suffix)) continue;
      std::string path = in + "/" + name;
      auto text = readRecordFile(path, folder.maxBytes);
      if (!text) continue;
      if (folder.bytes) {
        if (HasByteSeal(*text)) continue;
        (void)WriteAtomicFile(path, SealBytes(*text, key, prefix + name), 0600);
        TestPausePoint("record-adopted");
        continue;
      }
      Json doc = Json::parse(*text, nullptr, false);
      if (doc.is_discarded() || !doc.is_object() || doc.contains(kRecordSealMember)) continue;
      (void)WriteCompactJSONFile(path, SealRecord(std::move(doc), key, name), 0600);
      TestPausePoint("record-adopted");
    }
  };
  if (!folder.bytes) {
    adoptIn(sub, "", ".json");
    return;
  }
  auto convs = ReadDirNames(sub);
  if (!convs) return;
  for (const auto& c : *convs) {
    struct stat st {};
    std::string in = sub + "/" + c;
    if (::lstat(in.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    adoptIn(in, c + "/", ".event");
  }
}

// The folders the list in `dir` names; none when it cannot be read.
std::optional<std::set<std::string>> readSealedList(const std::string& dir) {
  auto text = readRecordFile(dir + "/" + kSealedListName, 4096);
  if (!text) return std::nullopt;
  std::set<std::string> out;
  for (const auto& line : Split(*text, "\n")) {
    if (!line.empty()) out.insert(line);
  }
  return out;
}

}  // namespace

// Records written by a tw from before sealing carry no seal. The first
// time a daemon's folder gets its key (no .tw-agent/record-key yet), the
// unsealed records already there are adopted once: each that passes the
// usual checks is sealed with the new key. A marker made before the key
// and removed after the adoption lets a daemon killed in between finish it
// on its next start. A folder sealed since a key was made (one missing
// from the list of sealed folders, record-key-folders, or from those a tw
// without the list sealed) is adopted the same way once, before the list
// names it. Once the key exists, the marker is gone and the list names the
// folder, a record without a seal is refused like any other the daemon
// did not write.
Result<std::string> DaemonRecordKey(const std::string& workingDir) {
  static std::mutex mu;
  static std::map<std::string, std::string> keys;
  std::lock_guard<std::mutex> lock(mu);
  auto it = keys.find(workingDir);
  if (it != keys.end()) return it->second;
  std::string dir = workingDir + "/.tw-agent";
  if (Err e = EnsureDirMode(dir, 0700)) return e;
  // The key is kept with the daemon's other secrets, out of the working
  // folder: a run that comes to see the folder (started before this
  // daemon) or renames it finds no key there. One a tw from before kept in
  // the folder is moved there first (written whole, then removed).
  auto secrets = DaemonSecretsDir(workingDir);
  if (!secrets) return secrets.error();
  const std::string keyPath = *secrets + "/record-key";
  const std::string legacyKey = dir + "/record-key";
  const std::string marker = dir + "/record-key-adopting";
  struct stat st {};
  if (struct stat legacy {}; ::lstat(legacyKey.c_str(), &legacy) == 0) {
    if (::lstat(keyPath.c_str(), &st) != 0 && errno == ENOENT) {
      auto old = LoadOrMakeRecordKey(legacyKey);
      if (!old) return old.error();
      if (Err e = WriteAtomicFile(keyPath, *old, 0600)) return e;
    }
    // Anything else at the old name is no key of ours: left alone.
    if (S_ISREG(legacy.st_mode) && ::unlink(legacyKey.c_str()) != 0 && errno != ENOENT) {
      return SysError("remove", legacyKey);
    }
  }
  if (::lstat(keyPath.c_str(), &st) != 0 && errno == ENOENT) {
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return SysError("create", marker);
    bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (!synced) return SysError("fsync", marker);
  }
  auto key = LoadOrMakeRecordKey(keyPath);
  if (!key) return key.error();
  bool adoptAll = ::lstat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
  std::set<std::string> sealed;
  if (!adoptAll) {
    auto listed = readSealedList(dir);
    if (listed) {
      sealed = std::move(*listed);
    } else {
      sealed.insert(std::begin(kFirstSealedFolders), std::end(kFirstSealedFolders));
    }
  }
  bool adopted = false;
  for (const auto& folder : kSealedFolders) {
    if (sealed.count(folder.name) != 0) continue;
    adoptUnsealedRecords(dir, folder, *key);
    adopted = true;
  }
  if (adopted || !readSealedList(dir)) {
    std::string text;
    for (const auto& folder : kSealedFolders) text += std::string(folder.name) + "\n";
    if (Err e = WriteAtomicFile(dir + "/" + kSealedListName, text, 0600)) return e;
  }
  if (adoptAll && ::unlink(marker.c_str()) != 0) return SysError("remove", marker);
  keys.emplace(workingDir, *key);
  return *key;
}

Result<Json> SealDaemonRecord(const std::string& workingDir, Json doc, const std::string& name) {
  auto key = DaemonRecordKey(workingDir);
  if (!key) return key.error();
  return SealRecord(std::move(doc), *key, name);
}

Result<std::string> SealDaemonBytes(const std::string& workingDir, std::string_view bytes, const std::string& name) {
  auto key = DaemonRecordKey(workingDir);
  if (!key) return key.error();
  return SealBytes(bytes, *key, name);
}

Result<std::string> OpenDaemonBytes(const std::string& workingDir, std::string_view record, const std::string& name) {
  auto key = DaemonRecordKey(workingDir);
  if (!key) return key.error();
  return OpenSealedBytes(record, *key, name);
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
