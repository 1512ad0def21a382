// The pin scan: lazy workspaces (conflicts, checkpoints, the layer journal
// read by lazyfs) and the pin files of full workspaces' conflicts.
#include "store/cache_pins.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/files.h"
#include "base/json.h"
#include "lazyfs/layer.h"
#include "store/paths.h"

namespace tw::store {
namespace {

// The folder's names; one that cannot be read holds no pins.
std::vector<std::string> listDir(const std::string& dir) {
  auto names = ReadDirNames(dir);
  if (!names) return {};
  return std::move(*names);
}

// Parses without exceptions; a discarded value means "not JSON".
Json parse(std::string_view text) { return Json::parse(text.begin(), text.end(), nullptr, false); }

// A file the scan reads. Missing is normal (no conflicts, no checkpoint);
// anything else that fails is noted once.
std::optional<std::string> readScanned(const std::string& path, size_t maxBytes, std::vector<std::string>* problems) {
  auto data = ReadRegularFile(path, maxBytes);
  if (data) return std::move(*data);
  int e = FileErrno(data.error());
  if (problems && e != ENOENT && e != ENOTDIR) problems->push_back(data.error().Text());
  return std::nullopt;
}

bool isDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void addString(const Json& obj, const char* key, std::set<std::string>& out) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string() && !it->get<std::string>().empty()) out.insert(it->get<std::string>());
}

}  // namespace

bool conflictHashes(const std::string& path, std::set<std::string>& out, std::vector<std::string>* problems) {
  auto data = readScanned(path, kPinStateMaxBytes, problems);
  if (!data) return false;
  Json doc = parse(*data);
  if (!doc.is_object()) return false;
  auto it = doc.find("conflicts");
  if (it == doc.end() || !it->is_array()) return true;
  for (const auto& c : *it) {
    if (!c.is_object()) continue;
    addString(c, "base_content_hash", out);
    addString(c, "local_content_hash", out);
    addString(c, "remote_content_hash", out);
  }
  return true;
}

void checkpointHashes(const std::string& stateDir, std::set<std::string>& out, std::vector<std::string>* problems) {
  std::string dir = JoinPath(stateDir, "checkpoints");
  for (const auto& name : listDir(dir)) {
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    auto data = readScanned(JoinPath(dir, name), kPinStateMaxBytes, problems);
    if (!data) continue;
    Json doc = parse(*data);
    if (!doc.is_object()) continue;
    auto edits = doc.find("edits");
    if (edits == doc.end() || !edits->is_array()) continue;
    for (const auto& e : *edits) {
      if (e.is_object()) addString(e, "content_hash", out);
    }
  }
}

std::set<std::string> cachePins(const RunnerEnv& env, std::vector<std::string>* problems) {
  std::set<std::string> pins;
  // Without a mounts root there are no lazy workspaces to find.
  auto mounts = mountsRoot(env);
  for (const auto& id : mounts ? listDir(*mounts) : std::vector<std::string>{}) {
    if (!IsValidID(id) || !isDir(JoinPath(*mounts, id))) continue;
    conflictHashes(JoinPath(TwDir(*mounts, id), "conflicts.json"), pins, problems);
    std::string state = StateDir(*mounts, id);
    checkpointHashes(state, pins, problems);
    // lazyfs reads the journal only when it is a regular file.
    auto refs = lazyfs::ReferencedHashes(JoinPath(state, "local"));
    if (refs) {
      pins.insert(refs->begin(), refs->end());
    } else if (problems) {
      problems->push_back(refs.error().Text());
    }
  }
  std::string pinDir = JoinPath(objectCacheRoot(env), "pins");
  for (const auto& name : listDir(pinDir)) {
    std::string pin = JoinPath(pinDir, name);
    auto target = readScanned(pin, kPinFileMaxBytes, problems);
    if (!target) continue;
    if (!conflictHashes(*target, pins, problems) && !isDir(ParentDir(*target))) ::unlink(pin.c_str());
  }
  pins.erase("");
  return pins;
}

}  // namespace tw::store
