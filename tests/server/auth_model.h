// The sign-in and identity part of the test server's model: CLI sign-in
// sessions, API keys (kept only as hashes), agent registrations and claims,
// agent ownership, single-use agent invites, organisation invitations,
// groups, verified e-mails, operators and account CI runner pools.
//
// It shares the base model's lock (Model::Acquire), so a handler may hold
// that lock across calls to both without any ordering to respect.
#ifndef TW_TESTS_SERVER_AUTH_MODEL_H_
#define TW_TESTS_SERVER_AUTH_MODEL_H_

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "server/key_scope.h"
#include "server/model.h"

namespace tw::testserver {

class TestServer;

struct ApiKeyRecord {
  std::string id;
  std::string subjectId;   // whose key it is
  std::string secretHash;  // hex SHA-256 of the secret; the secret is never kept
  std::string name;
  std::string createdAt, lastUsedAt, expiresAt, revokedAt;
  std::vector<std::string> sliceIds, slices;
  std::string maxRole, parentKeyId, purpose, daemonId, conversationId;
};

// One browser sign-in session started by StartCliLogin.
struct CliLoginRecord {
  std::string code;
  std::string status = "pending";  // pending, approved, expired
  std::string token;               // the session token once approved
  std::string subjectId;
  std::string expiresAt;
  int polls = 0;
};

// How the next CLI sign-ins behave, set by tests through "auth.cli_login".
struct CliLoginScript {
  int pollIntervalSeconds = 1;
  std::optional<std::string> expiresAt;  // sent as is (may be unparsable or past)
  int expiresInSeconds = 600;
  // Approve as this user on the given poll (1-based); 0: wait for
  // "auth.approve_cli_login".
  int approveOnPoll = 0;
  std::string approveAs;
  int expireOnPoll = 0;
  // Raw answers for the next polls, used before the session's own state.
  struct Answer {
    std::string status, token, subjectId;
  };
  std::deque<Answer> answers;
};

struct AgentRegistration {
  std::string registrationToken;
  std::string subjectId;
  std::string account;
  std::string keyId;  // the key handed out last for this registration
};

struct PendingClaimRecord {
  std::string agentSubjectId;
  std::string ownerEmail;
  std::string createdAt;
  std::string requestedAccount, requestedSlice, requestedRole;
  bool claimed = false;
};

struct AgentInviteRecord {
  std::string id;
  std::string creatorSubjectId;
  std::string tokenHash;
  std::string sliceAccount, sliceName, role, suggestedUsername;
  std::string expiresAt, createdAt, consumedAt, revokedAt, consumedByAccount;
};

struct OrgInvitationRecord {
  std::string account, subjectId, role, invitedBy, createdAt;
};

struct GroupMemberRecord {
  std::string subjectId, addedBy, createdAt;
};

struct GroupRecord {
  std::string id, account, name, description, createdBy, createdAt, updatedAt;
  std::vector<GroupMemberRecord> members;
};

class AuthModel {
 public:
  explicit AuthModel(Model& base) : m_(base) {}
  Model& base() { return m_; }
  Model::Lock Acquire() const { return m_.Acquire(); }

  // Lower-case hex SHA-256.
  static std::string Hash(std::string_view secret);
  // A new secret with the prefix: "<prefix><32 hex digits>".
  static std::string NewSecret(std::string_view prefix);

  // ---- API keys. The secret is returned once and only its hash kept.
  std::pair<ApiKeyRecord*, std::string> CreateKey(ApiKeyRecord rec);
  ApiKeyRecord* FindKey(std::string_view id);
  std::vector<ApiKeyRecord*> KeysOf(std::string_view subjectId);
  // The subject of an unrevoked, unexpired key with this secret; marks it used.
  std::optional<std::string> SubjectForKey(std::string_view secret);
  bool KeyActive(const ApiKeyRecord& k) const;
  // The slices and role a key with this secret is limited to; nullopt for
  // other tokens and unlimited keys.
  std::optional<KeyScope> ScopeForKey(std::string_view secret);
  // Keys made from now on expire after this many seconds (0: as asked).
  int64_t& nextKeyExpirySeconds() { return nextKeyExpirySeconds_; }

  // ---- CLI sign-in.
  CliLoginScript& cliScript() { return cliScript_; }
  CliLoginRecord& StartCliLogin();
  CliLoginRecord* FindCliLogin(std::string_view code);
  CliLoginRecord* LatestPendingCliLogin();
  // Approves the session for the subject: a new session token.
  Err ApproveCliLogin(CliLoginRecord& rec, const std::string& subjectId);

  // ---- Agents: registrations, claims, ownership.
  std::map<std::string, AgentRegistration>& registrations() { return registrations_; }
  std::vector<PendingClaimRecord>& claims() { return claims_; }
  void AddOwner(const std::string& agentSubjectId, const std::string& ownerSubjectId);
  bool Owns(std::string_view ownerSubjectId, std::string_view agentSubjectId) const;
  // The first of an agent's owners (by subject id), or "".
  std::string FirstOwnerOf(std::string_view agentSubjectId) const;
  // A new agent subject with its own account (kind "agent") and home slice.
  Subject& AddAgent(const std::string& username, const std::string& displayName);

  // ---- Agent invites. The token is returned once and only its hash kept.
  std::pair<AgentInviteRecord*, std::string> CreateInvite(AgentInviteRecord rec);
  std::vector<AgentInviteRecord>& invites() { return invites_; }
  AgentInviteRecord* FindInviteByToken(std::string_view token);

  // ---- Organisation invitations.
  std::vector<OrgInvitationRecord>& orgInvitations() { return orgInvitations_; }

  // ---- Groups.
  std::vector<GroupRecord>& groups() { return groups_; }
  GroupRecord* FindGroup(std::string_view account, std::string_view name);

  // ---- Verified e-mails and operators.
  std::vector<std::string> VerifiedEmails(std::string_view subjectId) const;
  void AddVerifiedEmail(const std::string& subjectId, const std::string& email);
  bool IsOperator(std::string_view subjectId) const { return operators_.count(std::string(subjectId)) > 0; }
  void AddOperator(const std::string& subjectId) { operators_.insert(subjectId); }

  // ---- Account CI runner pools and daemon names.
  std::vector<std::string>& CIPool(std::string_view account) { return ciPools_[Lowercase(account)]; }
  std::string DaemonName(std::string_view id) const;
  void SetDaemonName(const std::string& id, const std::string& name) { daemonNames_[id] = name; }

  // ---- Rate limits: the next N registrations or joins answer
  // ResourceExhausted.
  int& registerLimitHits() { return registerLimitHits_; }
  int& joinLimitHits() { return joinLimitHits_; }
  // The next N registrations complete on the server but answer Unavailable,
  // as when the reply is lost on the way back.
  int& registerAnswersToLose() { return registerAnswersToLose_; }
  // Runs (under the model's lock) after a join completed on the server and
  // before it is answered; in-process tests use it to disturb the client.
  std::function<void()>& onJoined() { return onJoined_; }

  // Roles an account may hold. Slice roles for agents and invites.
  static bool ValidAccountRole(std::string_view role);
  static bool ValidSliceRole(std::string_view role);
  // Whether the subject is an owner or admin of the account.
  bool ManagesAccount(std::string_view account, std::string_view subjectId) const;

  // Seed additions ({"verified_emails": [...], "operators": [...],
  // "api_keys": [...], "agents": [...], "groups": [...], "ci_pools": [...],
  // "daemons": [...]}) and a dump of this part of the state.
  Err Seed(const Json& doc);
  Json Dump() const;

 private:
  Model& m_;
  std::map<std::string, ApiKeyRecord> keys_;  // id -> key
  std::map<std::string, CliLoginRecord> cliLogins_;
  std::vector<std::string> cliLoginOrder_;
  CliLoginScript cliScript_;
  std::map<std::string, AgentRegistration> registrations_;  // registration token -> record
  std::vector<PendingClaimRecord> claims_;
  std::map<std::string, std::set<std::string>> owners_;  // agent -> owners
  std::vector<AgentInviteRecord> invites_;
  std::vector<OrgInvitationRecord> orgInvitations_;
  std::vector<GroupRecord> groups_;
  std::map<std::string, std::vector<std::string>> verifiedEmails_;
  std::set<std::string> operators_;
  std::map<std::string, std::vector<std::string>> ciPools_;
  std::map<std::string, std::string> daemonNames_;
  int registerLimitHits_ = 0;
  int64_t nextKeyExpirySeconds_ = 0;
  int joinLimitHits_ = 0;
  int registerAnswersToLose_ = 0;
  std::function<void()> onJoined_;
};

// The auth model of a server (made by RegisterAuthService).
AuthModel& AuthModelOf(TestServer& server);

}  // namespace tw::testserver

#endif  // TW_TESTS_SERVER_AUTH_MODEL_H_
