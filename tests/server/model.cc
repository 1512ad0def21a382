// The in-memory model: subjects, tokens, accounts, memberships and slices.
#include "server/model.h"

#include "server/key_scope.h"

#include <algorithm>
#include <tuple>
#include <cctype>
#include <ctime>

#include <fmt/format.h>

namespace tw::testserver {

// Keeps the test server's state in ordered maps plus a membership list, and answers lookups and
// access questions from them. The Put methods fill in blank fields, then insert or overwrite the
// entry under its key; map nodes do not move, so references handed out survive later inserts. The
// mutex is recursive, which lets methods call one another while holding it, as AddUser does when
// it builds a subject, token, account, membership and home slice in one step. Names are compared
// through Lowercase, while ids and tokens match exactly.
std::string Lowercase(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, so bytes above 127 must go
  // through unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Model::Model() : clock_([] { return std::chrono::system_clock::now(); }) {}

void Model::SetClock(Clock clock) {
  Lock lock = Acquire();
  clock_ = std::move(clock);
}

std::chrono::system_clock::time_point Model::Now() const {
  Lock lock = Acquire();
  // The clock runs with the lock held; because the lock is recursive, a clock function may itself
  // call the model on this thread.
  return clock_();
}

std::string Model::NowText() const {
  std::time_t t = std::chrono::system_clock::to_time_t(Now());
  // gmtime_r gives UTC, which the literal "Z" in the format relies on. Fractions of a second are
  // dropped, and the text for a four-digit year is 20 characters.
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string Model::NewID(std::string_view prefix) {
  Lock lock = Acquire();
  // One counter serves all prefixes, so successive calls can give "user_1" and then "slc_2".
  return fmt::format("{}_{}", prefix, nextID_++);
}

Subject& Model::PutSubject(Subject s) {
  Lock lock = Acquire();
  if (s.id.empty()) s.id = NewID(s.kind == "agent" ? "agent" : "user");
  std::string id = s.id;
  // An existing subject with this id is overwritten in place, so earlier pointers to it now see
  // the new contents.
  Subject& slot = subjects_[id];
  slot = std::move(s);
  return slot;
}

Subject* Model::FindSubject(std::string_view id) {
  Lock lock = Acquire();
  auto it = subjects_.find(id);
  return it == subjects_.end() ? nullptr : &it->second;
}

Subject* Model::FindSubjectByUsername(std::string_view username) {
  Lock lock = Acquire();
  std::string want = Lowercase(username);
  for (auto& [id, s] : subjects_) {
    // Subjects without a username are skipped, so looking up "" finds nobody.
    if (!s.username.empty() && Lowercase(s.username) == want) return &s;
  }
  return nullptr;
}

void Model::AddToken(std::string token, std::string subjectId) {
  Lock lock = Acquire();
  // Adding a known token again moves it to the new subject.
  tokens_[std::move(token)] = std::move(subjectId);
}

void Model::RevokeToken(std::string_view token) {
  Lock lock = Acquire();
  // Removes a plain token and ignores an unknown one; tokens recognised by a resolver are not
  // affected.
  auto it = tokens_.find(token);
  if (it != tokens_.end()) tokens_.erase(it);
}

std::optional<std::string> Model::SubjectForToken(std::string_view token) const {
  Lock lock = Acquire();
  auto it = tokens_.find(token);
  if (it != tokens_.end()) return it->second;
  // Plain tokens win. Resolvers then run in the order added, with the lock held, and the first one
  // to name a subject ends the search.
  for (const auto& resolve : tokenResolvers_) {
    if (auto subject = resolve(token)) return subject;
  }
  return std::nullopt;
}

void Model::AddTokenResolver(TokenResolver resolver) {
  Lock lock = Acquire();
  tokenResolvers_.push_back(std::move(resolver));
}

Account& Model::PutAccount(Account a) {
  Lock lock = Acquire();
  if (a.createdAt.empty()) a.createdAt = NowText();
  // The key is lowercase but the stored name keeps its spelling, so putting "Ana" after "ana"
  // replaces that account, its createdAt included.
  Account& slot = accounts_[Lowercase(a.name)];
  slot = std::move(a);
  return slot;
}

Account* Model::FindAccount(std::string_view name) {
  Lock lock = Acquire();
  auto it = accounts_.find(Lowercase(name));
  return it == accounts_.end() ? nullptr : &it->second;
}

void Model::SetMembership(std::string_view account, std::string_view subjectId, std::string role) {
  Lock lock = Acquire();
  std::string acct = Lowercase(account);
  // A subject has one role per account: a repeated call changes the role in place and keeps the
  // entry's position in the list.
  for (auto& m : memberships_) {
    if (Lowercase(m.account) == acct && m.subjectId == subjectId) {
      m.role = std::move(role);
      return;
    }
  }
  // A new entry takes the account's stored spelling when the account exists. An unknown account is
  // accepted under the name given.
  const Account* a = FindAccount(account);
  memberships_.push_back({a ? a->name : std::string(account), std::string(subjectId), std::move(role)});
}

void Model::RemoveMembership(std::string_view account, std::string_view subjectId) {
  Lock lock = Acquire();
  std::string acct = Lowercase(account);
  std::erase_if(memberships_,
                [&](const Membership& m) { return Lowercase(m.account) == acct && m.subjectId == subjectId; });
}

std::vector<Membership> Model::MembershipsOf(std::string_view subjectId) const {
  Lock lock = Acquire();
  std::vector<Membership> out;
  for (const auto& m : memberships_) {
    // Returns copies with the stored role; the key scope is applied in RoleIn, not here.
    if (m.subjectId == subjectId) out.push_back(m);
  }
  return out;
}

std::vector<Membership> Model::MembersOf(std::string_view account) const {
  Lock lock = Acquire();
  std::string acct = Lowercase(account);
  std::vector<Membership> out;
  for (const auto& m : memberships_) {
    if (Lowercase(m.account) == acct) out.push_back(m);
  }
  return out;
}

std::optional<std::string> Model::RoleIn(std::string_view account, std::string_view subjectId) const {
  Lock lock = Acquire();
  std::string acct = Lowercase(account);
  for (const auto& m : memberships_) {
    // The stored role passes through RoleUnderKeyScope, so the answer can depend on the current
    // key scope as well as on the membership.
    if (Lowercase(m.account) == acct && m.subjectId == subjectId) return RoleUnderKeyScope(m.role, subjectId);
  }
  return std::nullopt;
}

Account* Model::PersonalAccountOf(std::string_view subjectId) {
  Lock lock = Acquire();
  // With several matches, the first by lowercase account name is returned.
  for (auto& [key, a] : accounts_) {
    if (a.ownerSubjectId == subjectId && (a.kind == "personal" || a.kind == "agent")) return &a;
  }
  return nullptr;
}

std::string Model::DefinitionHash(const Slice& s) {
  // FNV-1a over the definition's content: stable across runs, changes with
  // every field of the definition.
  std::string text = s.visibility + "\n" + s.approvers + "\n" + std::to_string(s.requiredApprovals) + "\n" +
                     std::to_string(s.requiredHumanApprovals) + "\n";
  for (const auto& p : s.includedPaths) text += "p:" + p + "\n";
  for (const auto& c : s.requiredChecks) text += "c:" + c + "\n";
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return fmt::format("sdh_{:016x}", h);
}

Slice& Model::PutSlice(Slice s) {
  Lock lock = Acquire();
  if (s.id.empty()) s.id = NewID("slc");
  if (s.createdAt.empty()) s.createdAt = NowText();
  if (s.lastActivityAt.empty()) s.lastActivityAt = s.createdAt;
  if (s.includedPaths.empty()) {
    // The default path is the whole account for "home" and a folder for others: account "ana"
    // gives "/ana" for "home" and "/ana/docs" for "docs". It must be set before the hash below,
    // which covers the paths.
    s.includedPaths.push_back(s.name == "home" ? "/" + s.account : "/" + s.account + "/" + s.name);
  }
  s.definitionHash = DefinitionHash(s);
  std::string id = s.id;
  Slice& slot = slices_[id];
  slot = std::move(s);
  return slot;
}

Slice* Model::FindSliceByID(std::string_view id) {
  Lock lock = Acquire();
  auto it = slices_.find(id);
  return it == slices_.end() ? nullptr : &it->second;
}

void Model::RemoveSlice(std::string_view id) {
  Lock lock = Acquire();
  auto it = slices_.find(id);
  if (it != slices_.end()) slices_.erase(it);
}

Slice* Model::FindSlice(std::string_view account, std::string_view name) {
  Lock lock = Acquire();
  std::string acct = Lowercase(account);
  std::string want = Lowercase(name);
  // A current name returns at once, while a former name is just remembered until the scan ends. A
  // slice that has taken over another's old name therefore wins.
  Slice* former = nullptr;
  for (auto& [id, s] : slices_) {
    if (Lowercase(s.account) != acct) continue;
    if (Lowercase(s.name) == want) return &s;
    for (const auto& f : s.formerNames) {
      if (Lowercase(f) == want) former = &s;
    }
  }
  return former;
}

std::vector<Slice*> Model::SlicesOf(std::string_view account) {
  Lock lock = Acquire();
  std::string acct = Lowercase(account);
  std::vector<Slice*> out;
  for (auto& [id, s] : slices_) {
    if (Lowercase(s.account) == acct) out.push_back(&s);
  }
  // The order is by bytes, with uppercase before lowercase: "Zed" comes before "ana". The pointers
  // lead into the map, so changes through them alter the model.
  std::sort(out.begin(), out.end(), [](const Slice* a, const Slice* b) { return a->name < b->name; });
  return out;
}

std::vector<Slice*> Model::AllSlices() {
  Lock lock = Acquire();
  std::vector<Slice*> out;
  for (auto& [id, s] : slices_) out.push_back(&s);
  std::sort(out.begin(), out.end(), [](const Slice* a, const Slice* b) {
    return std::tie(a->account, a->name) < std::tie(b->account, b->name);
  });
  return out;
}

bool Model::CanRead(std::string_view subjectId, const Slice& s) const {
  // The key scope comes first because it can refuse even a public slice or one in the subject's
  // own account.
  if (const KeyScope* scope = CurrentKeyScope(); scope != nullptr && !scope->Allows(s.id)) return false;
  // Needs no subject, so an empty subject id can read public slices.
  if (s.visibility == "public") return true;
  if (RoleIn(s.account, subjectId).has_value()) return true;
  Lock lock = Acquire();
  // Added checks can grant access but not take it away: one true is enough, and false passes to
  // the next.
  for (const auto& check : readChecks_) {
    if (check(subjectId, s)) return true;
  }
  return false;
}

void Model::AddReadCheck(ReadCheck check) {
  Lock lock = Acquire();
  readChecks_.push_back(std::move(check));
}

Subject& Model::AddUser(const UserSeed& seed) {
  Lock lock = Acquire();
  Subject s;
  // For username "ana" the id is "user_ana", or "agent_ana" for an agent. With both id and
  // username empty it stays empty, and PutSubject generates one.
  s.id = seed.id.empty() && !seed.username.empty() ? (seed.kind == "agent" ? "agent_" : "user_") + seed.username
                                                   : seed.id;
  s.username = seed.username;
  s.kind = seed.kind;
  s.displayName = seed.displayName;
  s.email = seed.email;
  s.staff = seed.staff;
  Subject& subject = PutSubject(std::move(s));
  if (!seed.token.empty()) AddToken(seed.token, subject.id);
  if (!seed.username.empty()) {
    Account a;
    a.name = seed.username;
    a.kind = seed.kind == "agent" ? "agent" : "personal";
    a.ownerSubjectId = subject.id;
    a.displayName = seed.displayName;
    // The account goes in before the membership, so SetMembership finds it and uses its stored
    // name.
    PutAccount(std::move(a));
    SetMembership(seed.username, subject.id, "owner");
    // Seeding the same user again keeps the existing home slice instead of adding a second under a
    // new id.
    if (seed.homeSlice && FindSlice(seed.username, "home") == nullptr) {
      Slice home;
      home.account = seed.username;
      home.name = "home";
      PutSlice(std::move(home));
    }
  }
  return subject;
}

std::string UsernameOrID(Model& m, std::string_view subjectId) {
  const Subject* s = m.FindSubject(subjectId);
  return s != nullptr && !s->username.empty() ? s->username : std::string(subjectId);
}

}  // namespace tw::testserver
