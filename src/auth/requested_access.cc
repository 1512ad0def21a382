// The record of an agent's requested slice access.
#include "auth/requested_access.h"

#include <sys/stat.h>

#include "base/files.h"
#include "base/filepath.h"
#include "base/json.h"
#include "cli/user_config.h"

namespace tw::auth {
namespace {

constexpr const char* kRequestedAccessFile = "requested-access.json";

Result<std::string> requestedAccessPath(const cli::Runner& r) {
  auto cfg = cli::userConfigPath(r);
  if (!cfg) return cfg.error();
  return JoinPath(DirName(*cfg), kRequestedAccessFile);
}

}  // namespace

Err saveRequestedAccess(const cli::Runner& r, const requestedAccess& rec) {
  auto path = requestedAccessPath(r);
  if (!path) return path.error();
  std::string dir = DirName(*path);
  if (Err e = MakeDirAll(dir, 0700)) return e;
  ::chmod(dir.c_str(), 0700);
  Json o = Json::object();
  o["server_addr"] = rec.ServerAddr;
  o["subject_id"] = rec.SubjectID;
  o["slice"] = rec.Slice;
  o["role"] = rec.Role;
  o["owner_email"] = rec.OwnerEmail;
  return WriteJSONFile(*path, o, 0600);
}

std::optional<requestedAccess> readRequestedAccess(const cli::Runner& r) {
  auto path = requestedAccessPath(r);
  if (!path) return std::nullopt;
  auto doc = ReadJSONFile(*path);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto text = [&](const char* key) {
    auto it = doc->find(key);
    return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  requestedAccess rec{text("server_addr"), text("subject_id"), text("slice"), text("role"), text("owner_email")};
  if (rec.SubjectID.empty() || rec.Slice.empty()) return std::nullopt;
  return rec;
}

}  // namespace tw::auth
