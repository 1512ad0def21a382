#include "agentd/record_key.h"

#include <map>
#include <mutex>

#include "base/filepath.h"
#include "base/files.h"
#include "base/record_seal.h"

namespace tw::agentd {

Result<std::string> DaemonRecordKey(const std::string& workingDir) {
  static std::mutex mu;
  static std::map<std::string, std::string> keys;
  std::lock_guard<std::mutex> lock(mu);
  auto it = keys.find(workingDir);
  if (it != keys.end()) return it->second;
  std::string dir = workingDir + "/.tw-agent";
  if (Err e = EnsureDirMode(dir, 0700)) return e;
  auto key = LoadOrMakeRecordKey(dir + "/record-key");
  if (!key) return key.error();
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
