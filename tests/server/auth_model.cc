// The sign-in and identity part of the test server's model.
#include "server/auth_model.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "auth/credentials.h"
#include "server/test_server.h"

namespace tw::testserver {
namespace {

// Holds the test server's API keys, CLI logins, agent invites, groups and ownership in memory,
// beside the base model m_, which supplies ids, the clock and subjects. Keys and invites store
// only the hash of their secret: the plain text is returned once on creation, and later lookups
// hash what they are given and compare. Methods that touch these containers take the lock
// themselves, and callers may hold it already, so it must be re-entrant. Many return pointers into
// the containers, so a caller should keep the lock while using them.
std::string hex(const unsigned char* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; i++) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

// Parses the RFC 3339 texts the model writes itself (UTC, whole seconds).
std::optional<std::chrono::system_clock::time_point> parseUTC(const std::string& s) {
  // Zeroed because strptime fills in only the fields its format names.
  std::tm tm{};
  // 20 is the length of "2030-01-02T03:04:05Z". The format stops before the Z, so an offset in its
  // place would be ignored and the time still taken as UTC.
  if (s.size() < 20 || strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string utcText(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

// Unsalted SHA-256 as 64 hex digits. The same secret must give the same text each time, or the
// lookups by hash would find nothing.
std::string AuthModel::Hash(std::string_view secret) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(secret.data(), secret.size(), md, &n, EVP_sha256(), nullptr);
  return hex(md, n);
}

// The prefix followed by 32 hex digits, from 16 random bytes.
std::string AuthModel::NewSecret(std::string_view prefix) {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  return std::string(prefix) + hex(b, sizeof b);
}

std::pair<ApiKeyRecord*, std::string> AuthModel::CreateKey(ApiKeyRecord rec) {
  auto lock = Acquire();
  std::string secret = NewSecret(auth::apiKeyPrefix);
  // An id or creation time set by the caller is kept, while the hash is always replaced. Reusing
  // an id overwrites the key stored under it.
  if (rec.id.empty()) rec.id = m_.NewID("key");
  if (rec.createdAt.empty()) rec.createdAt = m_.NowText();
  rec.secretHash = Hash(secret);
  std::string id = rec.id;
  ApiKeyRecord& slot = keys_[id];
  slot = std::move(rec);
  return {&slot, secret};
}

ApiKeyRecord* AuthModel::FindKey(std::string_view id) {
  auto lock = Acquire();
  auto it = keys_.find(std::string(id));
  return it == keys_.end() ? nullptr : &it->second;
}

std::vector<ApiKeyRecord*> AuthModel::KeysOf(std::string_view subjectId) {
  auto lock = Acquire();
  std::vector<ApiKeyRecord*> out;
  for (auto& [id, k] : keys_) {
    if (k.subjectId == subjectId) out.push_back(&k);
  }
  std::sort(out.begin(), out.end(), [](const ApiKeyRecord* a, const ApiKeyRecord* b) {
    // Oldest first by comparing the texts, which works while createdAt has one fixed-width format;
    // equal times fall back to the id, so the order is stable between calls.
    return a->createdAt != b->createdAt ? a->createdAt < b->createdAt : a->id < b->id;
  });
  return out;
}

bool AuthModel::KeyActive(const ApiKeyRecord& k) const {
  if (!k.revokedAt.empty()) return false;
  if (k.expiresAt.empty()) return true;
  auto exp = parseUTC(k.expiresAt);
  // The expiry moment itself is already too late: a key expiring at 12:00:00 is inactive at
  // 12:00:00.
  return !exp || m_.Now() < *exp;
}

std::optional<std::string> AuthModel::SubjectForKey(std::string_view secret) {
  // substr clips at the end, so a secret shorter than the prefix simply compares unequal. Other
  // kinds of token leave here without being hashed.
  if (secret.substr(0, auth::apiKeyPrefix.size()) != auth::apiKeyPrefix) return std::nullopt;
  auto lock = Acquire();
  std::string h = Hash(secret);
  for (auto& [id, k] : keys_) {
    if (k.secretHash != h) continue;
    // The matching key settles the answer. lastUsedAt is stamped only after this test, so refused
    // attempts leave it alone.
    if (!KeyActive(k)) return std::nullopt;
    k.lastUsedAt = m_.NowText();
    return k.subjectId;
  }
  return std::nullopt;
}

// Empty both for an unknown key and for one with no restriction. Revocation and expiry are not
// looked at here; SubjectForKey decides whether the key is accepted.
std::optional<KeyScope> AuthModel::ScopeForKey(std::string_view secret) {
  if (secret.substr(0, auth::apiKeyPrefix.size()) != auth::apiKeyPrefix) return std::nullopt;
  auto lock = Acquire();
  std::string h = Hash(secret);
  for (auto& [id, k] : keys_) {
    if (k.secretHash != h) continue;
    if (k.sliceIds.empty() && k.maxRole.empty()) return std::nullopt;
    return KeyScope{k.sliceIds, k.maxRole, k.subjectId};
  }
  return std::nullopt;
}

CliLoginRecord& AuthModel::StartCliLogin() {
  auto lock = Acquire();
  CliLoginRecord rec;
  // Numbered by how many logins were started before: the first is CLI-0001, the 43rd CLI-0043.
  // Codes stay unique as long as cliLoginOrder_ never shrinks.
  rec.code = fmt::format("CLI-{:04d}", cliLoginOrder_.size() + 1);
  // Fixed when the login starts, so a script set later does not move the expiry of logins already
  // begun.
  rec.expiresAt = cliScript_.expiresAt ? *cliScript_.expiresAt
                                       : utcText(m_.Now() + std::chrono::seconds(cliScript_.expiresInSeconds));
  // rec.code is read here and for the map key before rec is moved from below.
  cliLoginOrder_.push_back(rec.code);
  CliLoginRecord& slot = cliLogins_[rec.code];
  slot = std::move(rec);
  return slot;
}

CliLoginRecord* AuthModel::FindCliLogin(std::string_view code) {
  auto lock = Acquire();
  auto it = cliLogins_.find(std::string(code));
  return it == cliLogins_.end() ? nullptr : &it->second;
}

CliLoginRecord* AuthModel::LatestPendingCliLogin() {
  auto lock = Acquire();
  // Walks the start order backwards, since the map's own order need not follow it.
  for (auto it = cliLoginOrder_.rbegin(); it != cliLoginOrder_.rend(); ++it) {
    CliLoginRecord& rec = cliLogins_[*it];
    if (rec.status == "pending") return &rec;
  }
  return nullptr;
}

Err AuthModel::ApproveCliLogin(CliLoginRecord& rec, const std::string& subjectId) {
  auto lock = Acquire();
  // Checked before anything is written, so a failure leaves the record as it was.
  if (m_.FindSubject(subjectId) == nullptr) return Errorf("unknown subject {}", subjectId);
  rec.status = "approved";
  rec.subjectId = subjectId;
  rec.token = NewSecret(std::string(auth::cliSessionMarker) + "_");
  m_.AddToken(rec.token, subjectId);
  return {};
}

void AuthModel::AddOwner(const std::string& agentSubjectId, const std::string& ownerSubjectId) {
  auto lock = Acquire();
  owners_[agentSubjectId].insert(ownerSubjectId);
  // Ownership is kept in two places: owners_ answers Owns, and the membership gives the owner a
  // role in the agent's personal account. An agent without such an account gets only the first.
  if (const Account* a = m_.PersonalAccountOf(agentSubjectId)) m_.SetMembership(a->name, ownerSubjectId, "owner");
}

bool AuthModel::Owns(std::string_view ownerSubjectId, std::string_view agentSubjectId) const {
  auto lock = Acquire();
  auto it = owners_.find(std::string(agentSubjectId));
  return it != owners_.end() && it->second.count(std::string(ownerSubjectId)) > 0;
}

std::string AuthModel::FirstOwnerOf(std::string_view agentSubjectId) const {
  auto lock = Acquire();
  auto it = owners_.find(std::string(agentSubjectId));
  // The first in the container's order, which need not be the owner added first.
  return it == owners_.end() || it->second.empty() ? "" : *it->second.begin();
}

Subject& AuthModel::AddAgent(const std::string& username, const std::string& displayName) {
  auto lock = Acquire();
  UserSeed seed;
  seed.username = username;
  seed.id = m_.NewID("agent");
  seed.kind = "agent";
  seed.displayName = displayName.empty() ? username : displayName;
  return m_.AddUser(seed);
}

std::pair<AgentInviteRecord*, std::string> AuthModel::CreateInvite(AgentInviteRecord rec) {
  auto lock = Acquire();
  std::string token = NewSecret(auth::inviteTokenPrefix);
  // Unlike CreateKey, this replaces any id and creation time the caller set.
  rec.id = m_.NewID("inv");
  rec.tokenHash = Hash(token);
  rec.createdAt = m_.NowText();
  invites_.push_back(std::move(rec));
  return {&invites_.back(), token};
}

AgentInviteRecord* AuthModel::FindInviteByToken(std::string_view token) {
  auto lock = Acquire();
  std::string h = Hash(token);
  for (auto& inv : invites_) {
    // Matched by hash alone, so an expired invite is found too.
    if (inv.tokenHash == h) return &inv;
  }
  return nullptr;
}

GroupRecord* AuthModel::FindGroup(std::string_view account, std::string_view name) {
  auto lock = Acquire();
  for (auto& g : groups_) {
    // Account names match in any case, group names exactly: "Acme" and "dev" find acme/dev, but
    // "Dev" does not.
    if (Lowercase(g.account) == Lowercase(account) && g.name == name) return &g;
  }
  return nullptr;
}

std::vector<std::string> AuthModel::VerifiedEmails(std::string_view subjectId) const {
  auto lock = Acquire();
  auto it = verifiedEmails_.find(std::string(subjectId));
  // A copy, so the caller can use it after the lock is gone.
  return it == verifiedEmails_.end() ? std::vector<std::string>{} : it->second;
}

void AuthModel::AddVerifiedEmail(const std::string& subjectId, const std::string& email) {
  auto lock = Acquire();
  // Stored in lower case, so compare against lower-cased text. Repeats are kept.
  verifiedEmails_[subjectId].push_back(Lowercase(email));
}

std::string AuthModel::DaemonName(std::string_view id) const {
  auto lock = Acquire();
  auto it = daemonNames_.find(std::string(id));
  return it == daemonNames_.end() ? std::string() : it->second;
}

bool AuthModel::ValidAccountRole(std::string_view role) {
  for (const char* r : {"owner", "admin", "writer", "member", "contributor", "reader"}) {
    if (role == r) return true;
  }
  return false;
}

bool AuthModel::ValidSliceRole(std::string_view role) {
  // Narrower than the account roles: "owner" and "member" are not valid on a slice.
  for (const char* r : {"admin", "writer", "contributor", "reader"}) {
    if (role == r) return true;
  }
  return false;
}

bool AuthModel::ManagesAccount(std::string_view account, std::string_view subjectId) const {
  auto role = m_.RoleIn(account, subjectId);
  // A subject with no role in the account yields false.
  return role && (*role == "owner" || *role == "admin");
}

AuthModel& AuthModelOf(TestServer& server) { return server.model().Ext<AuthModel>(); }

}  // namespace tw::testserver
