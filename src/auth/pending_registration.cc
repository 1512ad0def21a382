// The agent registration resume file.
#include "auth/pending_registration.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/filepath.h"
#include "base/random.h"
#include "cli/user_config.h"

namespace tw::auth {
namespace {

constexpr const char* kFileName = "pending-agent-registration.json";
constexpr size_t kMinTokenBytes = 32;

std::string stringMember(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Json pendingAgentRegistration::ToJSON() const {
  Json o = Json::object();
  o["server_addr"] = ServerAddr;
  o["username"] = Username;
  o["owner_email"] = OwnerEmail;
  o["registration_token"] = Token;
  o["created_at"] = CreatedAt;
  return o;
}

Result<std::string> pendingAgentRegistrationPath(const cli::Runner& r) {
  auto cfg = cli::userConfigPath(r);
  if (!cfg) return cfg.error();
  return JoinPath(DirName(*cfg), kFileName);
}

std::optional<pendingAgentRegistration> readPendingAgentRegistration(const cli::Runner& r) {
  auto path = pendingAgentRegistrationPath(r);
  if (!path) return std::nullopt;
  auto doc = ReadJSONFile(*path);
  if (!doc || !doc->is_object()) return std::nullopt;
  // A member of the wrong type makes the whole file unreadable.
  for (const char* key : {"server_addr", "username", "owner_email", "registration_token", "created_at"}) {
    auto it = doc->find(key);
    if (it != doc->end() && !it->is_string() && !it->is_null()) return std::nullopt;
  }
  pendingAgentRegistration rec;
  rec.ServerAddr = stringMember(*doc, "server_addr");
  rec.Username = stringMember(*doc, "username");
  rec.OwnerEmail = stringMember(*doc, "owner_email");
  rec.Token = stringMember(*doc, "registration_token");
  rec.CreatedAt = stringMember(*doc, "created_at");
  if (rec.Token.size() < kMinTokenBytes) return std::nullopt;
  return rec;
}

Err writePendingAgentRegistration(const std::string& path, const pendingAgentRegistration& rec) {
  std::string dir = DirName(path);
  if (Err e = MakeDirAll(dir, 0700)) return e;
  ::chmod(dir.c_str(), 0700);
  return WriteJSONFile(path, rec.ToJSON(), 0600);
}

Err savePendingAgentRegistration(const cli::Runner& r, const pendingAgentRegistration& rec) {
  auto path = pendingAgentRegistrationPath(r);
  if (!path) return path.error();
  return writePendingAgentRegistration(*path, rec);
}

void clearPendingAgentRegistration(const cli::Runner& r) {
  auto path = pendingAgentRegistrationPath(r);
  if (path) ::unlink(path->c_str());
}

Result<std::string> newRegistrationToken() { return RandomID("reg"); }

}  // namespace tw::auth
