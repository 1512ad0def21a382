#include "agentd/record_key.h"

#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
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

// A folder made in `dir` to keep records aside in ("set-aside-<time>-<n>"),
// made at the first call of `get`.
struct AsideFolder {
  std::string dir;
  std::string made;
  Result<std::string> get() {
    if (!made.empty()) return made;
    std::string tmpl = dir + "/set-aside-" + std::to_string(::time(nullptr)) + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return SysError("mkdtemp", tmpl);
    made = tmpl;
    return made;
  }
};

// Moves `from` (an entry of .tw-agent) to `rel` in the aside folder.
Err moveAside(AsideFolder& aside, const std::string& from, const std::string& rel) {
  auto to = aside.get();
  if (!to) return to.error();
  std::string dest = *to + "/" + rel;
  if (Err e = MakeDirAll(DirName(dest), 0700)) return e;
  if (::rename(from.c_str(), dest.c_str()) != 0) return SysError("rename", from);
  return {};
}

// Seals, under `key`, each record in the folder that has no seal yet and
// passes the checks every record gets (a regular file of this user, small
// enough, a JSON object for JSON records); anything else is left for the
// reader to refuse. A record with a seal is left alone, unless `sealedAside`
// is given (the key was just made, so no seal there can be one of its own):
// then it is kept there rather than refused and removed by its reader.
Err adoptUnsealedRecords(const std::string& dir, const SealedFolder& folder, const std::string& key,
                         AsideFolder* sealedAside) {
  std::string sub = dir + "/" + folder.name;
  Err failed;
  auto adoptIn = [&](const std::string& in, const std::string& prefix, const char* suffix) {
    auto names = ReadDirNames(in);
    if (!names) return;
    for (const auto& name : *names) {
      if (!HasSuffix(name, suffix)) continue;
      std::string path = in + "/" + name;
      auto text = readRecordFile(path, folder.maxBytes);
      if (!text) continue;
      bool hasSeal = false;
      Json doc;
      if (folder.bytes) {
        hasSeal = HasByteSeal(*text);
      } else {
        doc = Json::parse(*text, nullptr, false);
        if (doc.is_discarded() || !doc.is_object()) continue;
        hasSeal = doc.contains(kRecordSealMember);
      }
      if (hasSeal) {
        if (sealedAside == nullptr) continue;
        if (Err e = moveAside(*sealedAside, path, std::string(folder.name) + "/" + prefix + name); e && !failed) {
          failed = e;
        }
        continue;
      }
      if (folder.bytes) {
        (void)WriteAtomicFile(path, SealBytes(*text, key, prefix + name), 0600);
      } else {
        (void)WriteCompactJSONFile(path, SealRecord(std::move(doc), key, name), 0600);
      }
      TestPausePoint("record-adopted");
    }
  };
  if (!folder.bytes) {
    adoptIn(sub, "", ".json");
    return failed;
  }
  auto convs = ReadDirNames(sub);
  if (!convs) return failed;
  for (const auto& c : *convs) {
    struct stat st {};
    std::string in = sub + "/" + c;
    if (::lstat(in.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    adoptIn(in, c + "/", ".event");
  }
  return failed;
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

namespace {

std::mutex keysMu;
std::map<std::string, std::string>& keys() {
  static std::map<std::string, std::string> k;
  return k;
}

// The entries of .tw-agent that hold a key (one an older tw kept there)
// and what was sealed with it.
constexpr const char* kKeyEntries[] = {"record-key", "record-key-adopting", kSealedListName};

// Moves the key and every sealed record of `dir` aside: none of them can be
// told to be this daemon's. The folder records went to, or "" when there
// were none (a key alone is kept aside all the same).
Result<std::string> setAsideRecords(const std::string& dir) {
  AsideFolder aside{dir, {}};
  bool records = false;
  std::vector<std::string> entries;
  for (const auto& f : kSealedFolders) entries.emplace_back(f.name);
  entries.insert(entries.end(), std::begin(kKeyEntries), std::end(kKeyEntries));
  for (const auto& e : entries) {
    std::string from = dir + "/" + e;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) continue;
    bool folder = std::any_of(std::begin(kSealedFolders), std::end(kSealedFolders),
                              [&](const SealedFolder& f) { return e == f.name; });
    if (folder && S_ISDIR(st.st_mode)) {
      auto names = ReadDirNames(from);
      if (names && names->empty()) continue;
    }
    if (Err err = moveAside(aside, from, e)) return err;
    records = records || folder;
    TestPausePoint("record-set-aside");
  }
  return records ? aside.made : std::string();
}

// The key in `secrets`, once the records of `dir` that cannot be this
// daemon's are aside: makes it when there is none, adopting the unsealed
// records where `adopt`. The adoption's marker and the list of sealed
// folders are kept beside the key, out of the working folder's reach.
Result<std::string> openKey(const std::string& dir, const std::string& secrets, bool adopt) {
  const std::string keyPath = secrets + "/record-key";
  const std::string marker = secrets + "/record-key-adopting";
  struct stat st {};
  if (adopt && ::lstat(keyPath.c_str(), &st) != 0 && errno == ENOENT) {
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return SysError("create", marker);
    bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (!synced) return SysError("fsync", marker);
  }
  auto key = LoadOrMakeRecordKey(keyPath);
  if (!key) return key.error();
  bool adoptAll = adopt && ::lstat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
  std::set<std::string> sealed;
  if (!adopt) {
    for (const auto& f : kSealedFolders) sealed.insert(f.name);
  } else if (!adoptAll) {
    auto listed = readSealedList(secrets);
    if (listed) {
      sealed = std::move(*listed);
    } else {
      sealed.insert(std::begin(kFirstSealedFolders), std::end(kFirstSealedFolders));
    }
  }
  bool adopted = false;
  AsideFolder sealedAside{dir, {}};
  for (const auto& folder : kSealedFolders) {
    if (sealed.count(folder.name) != 0) continue;
    if (Err e = adoptUnsealedRecords(dir, folder, *key, adoptAll ? &sealedAside : nullptr)) return e;
    adopted = true;
  }
  if (adopted || !readSealedList(secrets)) {
    std::string text;
    for (const auto& folder : kSealedFolders) text += std::string(folder.name) + "\n";
    if (Err e = WriteAtomicFile(secrets + "/" + kSealedListName, text, 0600)) return e;
  }
  if (adoptAll && ::unlink(marker.c_str()) != 0) return SysError("remove", marker);
  return *key;
}

// Moves what an older tw kept in .tw-agent (`dir`) beside the key to
// `secrets`: the key (checked as any key is), the adoption's marker and
// the list of sealed folders, each written whole there before it is
// removed here, so that a kill in between loses nothing. `withState`:
// the marker and the list too (the folder is listed by a tw that kept no
// mark, whose .tw-agent held them); else the key alone, which its mark
// then has to match.
Err moveLegacyKey(const std::string& dir, const std::string& secrets, bool withState) {
  for (const char* name : kKeyEntries) {
    bool isKey = std::string_view(name) == "record-key";
    if (!isKey && !withState) continue;
    const std::string from = dir + "/" + name;
    const std::string to = secrets + "/" + name;
    struct stat old {};
    if (::lstat(from.c_str(), &old) != 0) continue;
    // Anything but a file of this user's at the old name is no state of
    // ours: left alone.
    if (!S_ISREG(old.st_mode) || old.st_uid != ::geteuid()) {
      if (isKey) return LoadOrMakeRecordKey(from).error();
      continue;
    }
    struct stat st {};
    if (::lstat(to.c_str(), &st) != 0 && errno == ENOENT) {
      std::string text;
      if (isKey) {
        auto key = LoadOrMakeRecordKey(from);
        if (!key) return key.error();
        text = *key;
      } else if (auto t = readRecordFile(from, 4096)) {
        text = *t;
      }
      if (Err e = WriteAtomicFile(to, text, 0600)) return e;
      TestPausePoint("record-key-moved");
    }
    if (::unlink(from.c_str()) != 0 && errno != ENOENT) return SysError("remove", from);
  }
  return {};
}

// Records written by a tw from before sealing carry no seal. They are
// adopted (sealed with the key) only where an earlier daemon of this
// folder is known from the user's list of daemon folders, which repository
// code never sees: code that could write the folder before the daemon's
// first start (or put a folder of its own in a daemon's place) could have
// planted them, and with them a key of its own.
//
// - Not listed: no earlier daemon here that tw knows of; the key and
//   every sealed record found are set aside, and a new key made.
// - Listed with the mark of a key: the key must be there and be that one,
//   else the same.
// - Listed without a mark (by a tw that kept none): the records are its.
//   The first time the folder gets its key, the unsealed records are
//   adopted once (a marker made before the key and removed after the
//   adoption lets a daemon killed in between finish it); sealed ones,
//   which no new key opens, are set aside. A folder sealed since a key
//   was made (one missing from the list of sealed folders,
//   record-key-folders, or from those a tw without the list sealed) is
//   adopted the same way once, before the list names it.
//
// Once the key exists and the list names the folder, a record without a
// seal is refused like any other the daemon did not write. Called with
// keysMu held.
Result<OpenedRecordKey> openLocked(const std::string& workingDir, const DaemonFolderEntry& listed) {
  std::string dir = workingDir + "/.tw-agent";
  if (Err e = EnsureDirMode(dir, 0700)) return e;
  // The key is kept with the daemon's other secrets, out of the working
  // folder: a run that comes to see the folder (started before this
  // daemon), renames it or fills it anew finds no key there.
  auto secrets = DaemonSecretsDir(workingDir);
  if (!secrets) return secrets.error();
  const std::string keyPath = *secrets + "/record-key";
  OpenedRecordKey out;
  bool ours = listed.listed;
  // What an older tw kept in the folder beside the key is moved over only
  // where the list names the folder; elsewhere it may have been planted
  // and is set aside below with the records.
  if (ours) {
    if (Err e = moveLegacyKey(dir, *secrets, listed.keyMark.empty())) return e;
  }
  struct stat st {};
  std::string why = "no earlier daemon of this folder is known to have written them";
  if (ours && !listed.keyMark.empty()) {
    if (::lstat(keyPath.c_str(), &st) != 0) {
      if (errno != ENOENT) return SysError("lstat", keyPath);
      ours = false;
      why = "the key this folder's daemon kept in " + *secrets + " is missing, so they cannot be shown to be its own";
    } else {
      auto key = LoadOrMakeRecordKey(keyPath);
      if (!key) return key.error();
      ours = RecordKeyMark(*key) == listed.keyMark;
      if (!ours) why = "the key in " + *secrets + " is not the one the list of daemon folders names for this folder";
    }
  }
  if (!ours) {
    auto aside = setAsideRecords(dir);
    if (!aside) return aside.error();
    out.setAside = *aside;
    out.setAsideWhy = why;
    // A key of the secrets folder that is not this folder's daemon's is
    // kept aside there (never in the working folder, where a run could
    // read it); what was kept beside it goes with it.
    if (::lstat(keyPath.c_str(), &st) == 0) {
      std::string to = *secrets + "/record-key-set-aside-" + std::to_string(::time(nullptr)) + "-XXXXXX";
      int fd = ::mkstemp(to.data());
      if (fd < 0) return SysError("mkstemp", to);
      ::close(fd);
      if (::rename(keyPath.c_str(), to.c_str()) != 0) return SysError("rename", keyPath);
    }
    for (const char* name : kKeyEntries) {
      std::string p = *secrets + "/" + name;
      if (::unlink(p.c_str()) != 0 && errno != ENOENT) return SysError("remove", p);
    }
  }
  auto key = openKey(dir, *secrets, ours);
  if (!key) return key.error();
  keys()[workingDir] = *key;
  out.key = *key;
  return out;
}

}  // namespace

Result<OpenedRecordKey> OpenDaemonRecordKey(const std::string& workingDir, const DaemonFolderEntry& listed) {
  std::lock_guard<std::mutex> lock(keysMu);
  return openLocked(workingDir, listed);
}

Result<std::string> DaemonRecordKey(const std::string& workingDir) {
  std::lock_guard<std::mutex> lock(keysMu);
  auto it = keys().find(workingDir);
  if (it != keys().end()) return it->second;
  // Not opened by the daemon's start: nothing found here is known to be
  // a daemon's of this folder.
  auto opened = openLocked(workingDir, DaemonFolderEntry{});
  if (!opened) return opened.error();
  return opened->key;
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
