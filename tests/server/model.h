// The test server's in-memory model of the service's state: subjects and
// their tokens, accounts and memberships, slices. Handlers of every service
// read and change it; tests seed it directly or from a JSON document.
#ifndef TW_TESTS_SERVER_MODEL_H_
#define TW_TESTS_SERVER_MODEL_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tw::testserver {

// A signed-in identity: a person or an agent.
struct Subject {
  std::string id;
  std::string username;  // empty: has not chosen one yet (no personal account)
  std::string kind = "person";  // "person" or "agent"
  std::string displayName;
  std::string email;
  bool staff = false;  // of the service itself: reads and answers everyone's feedback
};

struct Account {
  std::string name{};              // the first segment of repository paths
  std::string kind = "personal";   // "personal", "organization" or "agent"
  std::string ownerSubjectId{};    // personal and agent accounts: their subject
  std::string displayName{};
  std::string description{};
  std::string website{};
  std::string createdAt{};
};

struct Membership {
  std::string account;
  std::string subjectId;
  std::string role;  // "owner", "admin", "writer", "member", "contributor", "reader"
};

struct Slice {
  std::string id{};
  std::string account{};
  std::string name{};
  std::vector<std::string> includedPaths{};
  std::string visibility = "private";
  int32_t requiredApprovals = 0;
  int32_t requiredHumanApprovals = 0;
  std::vector<std::string> requiredChecks{};
  std::string approvers{};
  int64_t version = 1;
  std::string definitionHash{};  // recomputed by the model when the definition changes
  bool archived = false;
  std::vector<std::string> formerNames{};
  std::string description{};
  bool mergeOnSubmit = false;
  std::vector<std::string> ciDaemonIds{};
  std::vector<std::string> ciDaemonNames{};
  std::string createdAt{};
  std::string lastActivityAt{};
};

// A person (or agent) with a username, a personal account, a home slice and a
// bearer token: the usual signed-in user of a test.
struct UserSeed {
  std::string username{};      // empty: a subject that still needs a username
  std::string id{};            // empty: "user_<username>" (or a generated id)
  std::string token{};         // empty: no token
  std::string kind = "person";
  std::string displayName{};
  std::string email{};
  bool homeSlice = true;       // create "<username>:home" covering "/<username>"
  bool staff = false;
};

// All methods are thread-safe. Pointers returned by Find* stay valid until the
// entry is removed; hold Acquire() across a read-modify-write sequence.
class Model {
 public:
  using Lock = std::unique_lock<std::recursive_mutex>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  Model();
  Lock Acquire() const { return Lock(mu_); }

  // The time source for created_at and expiry (tests inject a fixed clock).
  void SetClock(Clock clock);
  std::chrono::system_clock::time_point Now() const;
  // RFC 3339 UTC text of Now().
  std::string NowText() const;
  // A new id with the prefix: "<prefix>_<n>".
  std::string NewID(std::string_view prefix);

  // Subjects and tokens.
  Subject& PutSubject(Subject s);
  Subject* FindSubject(std::string_view id);
  Subject* FindSubjectByUsername(std::string_view username);
  void AddToken(std::string token, std::string subjectId);
  void RevokeToken(std::string_view token);
  std::optional<std::string> SubjectForToken(std::string_view token) const;
  // Further token checks (such as API keys kept only as hashes), asked in
  // order when no plain token matches.
  using TokenResolver = std::function<std::optional<std::string>(std::string_view token)>;
  void AddTokenResolver(TokenResolver resolver);

  // State a service keeps beside the model: one per type, made from the model
  // on first use, living as long as the model.
  template <class T>
  T& Ext() {
    Lock lock = Acquire();
    auto& slot = ext_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>(*this);
    return *static_cast<T*>(slot.get());
  }

  // Accounts and memberships. Account names compare without letter case.
  Account& PutAccount(Account a);
  Account* FindAccount(std::string_view name);
  // Adds or changes the subject's role in the account.
  void SetMembership(std::string_view account, std::string_view subjectId, std::string role);
  void RemoveMembership(std::string_view account, std::string_view subjectId);
  // In the order they were made.
  std::vector<Membership> MembershipsOf(std::string_view subjectId) const;
  std::vector<Membership> MembersOf(std::string_view account) const;
  std::optional<std::string> RoleIn(std::string_view account, std::string_view subjectId) const;
  // The subject's personal (or agent) account, if it has one.
  Account* PersonalAccountOf(std::string_view subjectId);

  // Slices. PutSlice assigns an id and timestamps when empty and computes the
  // definition hash.
  Slice& PutSlice(Slice s);
  Slice* FindSliceByID(std::string_view id);
  void RemoveSlice(std::string_view id);
  // By account and current or former name, without letter case.
  Slice* FindSlice(std::string_view account, std::string_view name);
  // The account's slices sorted by name.
  std::vector<Slice*> SlicesOf(std::string_view account);
  // Every slice, sorted by account and name.
  std::vector<Slice*> AllSlices();
  // Whether the subject may read the slice: a member of its account, a
  // public slice, or what an added read check allows (slice sharing).
  bool CanRead(std::string_view subjectId, const Slice& s) const;
  using ReadCheck = std::function<bool(std::string_view subjectId, const Slice& s)>;
  void AddReadCheck(ReadCheck check);
  // Recomputes the hash after a definition change (does not bump the version).
  static std::string DefinitionHash(const Slice& s);

  // A person with personal account, home slice and token in one step.
  Subject& AddUser(const UserSeed& seed);

  // Loads a seed document (see README.md): {"users": [...], "tokens": [...],
  // "accounts": [...], "slices": [...]} and the parts other areas added
  // (such as "commits"). Adds to the current state.
  Err Seed(const Json& doc);
  // A member of the seed document another area loads, after the model's own.
  using SeedPart = std::function<Err(const Json& value)>;
  void AddSeedPart(std::string key, SeedPart load);
  // A JSON dump of the whole state, for debugging and the control channel.
  Json Dump() const;

 private:
  mutable std::recursive_mutex mu_;
  Clock clock_;
  uint64_t nextID_ = 1;
  std::map<std::string, Subject, std::less<>> subjects_;
  std::map<std::string, std::string, std::less<>> tokens_;  // token -> subject id
  std::map<std::string, Account, std::less<>> accounts_;    // lowercase name -> account
  std::vector<Membership> memberships_;
  std::map<std::string, Slice, std::less<>> slices_;        // id -> slice
  std::vector<TokenResolver> tokenResolvers_;
  std::vector<ReadCheck> readChecks_;
  std::map<std::type_index, std::shared_ptr<void>> ext_;
  std::vector<std::pair<std::string, SeedPart>> seedParts_;
};

std::string Lowercase(std::string_view s);

// The subject's username; its id when it has none or is unknown.
std::string UsernameOrID(Model& m, std::string_view subjectId);

}  // namespace tw::testserver

#endif  // TW_TESTS_SERVER_MODEL_H_
