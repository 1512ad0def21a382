// Seeding the model from a JSON document, and dumping it.
#include "server/model.h"

namespace tw::testserver {
namespace {

// A missing key gives an empty list. A key that is present must hold an array of strings; null or
// another type makes get throw, and Seed turns that into an error.
std::vector<std::string> strings(const Json& obj, const char* key) {
  if (!obj.contains(key)) return {};
  return obj.at(key).get<std::vector<std::string>>();
}

// A subject named by "subject" (an id) or "username".
Result<std::string> subjectRef(Model& m, const Json& obj) {
  // "subject" wins when both keys are given, and "username" is then not looked at. contains is
  // false on anything but an object, so a bare string ends in the error at the bottom.
  if (obj.contains("subject")) {
    std::string id = obj.at("subject").get<std::string>();
    if (m.FindSubject(id) == nullptr) return Errorf("unknown subject {:?}", id);
    return id;
  }
  if (obj.contains("username")) {
    std::string name = obj.at("username").get<std::string>();
    const Subject* s = m.FindSubjectByUsername(name);
    if (s == nullptr) return Errorf("unknown username {:?}", name);
    return s->id;
  }
  return Errorf("want \"subject\" or \"username\" in {}", obj.dump());
}

// Fields left out fall back to the defaults here, while a field of the wrong type throws. The id
// for the extra "tokens" is read from the subject AddUser returns, because the seed's own id may
// be empty.
Err seedUsers(Model& m, const Json& users) {
  for (const Json& u : users) {
    UserSeed seed;
    seed.username = u.value("username", std::string());
    seed.id = u.value("id", std::string());
    seed.token = u.value("token", std::string());
    seed.kind = u.value("kind", std::string("person"));
    seed.displayName = u.value("display_name", std::string());
    seed.email = u.value("email", std::string());
    seed.homeSlice = u.value("home_slice", true);
    seed.staff = u.value("staff", false);
    Subject& s = m.AddUser(seed);
    for (const auto& t : strings(u, "tokens")) m.AddToken(t, s.id);
  }
  return {};
}

// "name" is required and throws when absent. "owner" is copied as written, without the lookup that
// members get.
Err seedAccounts(Model& m, const Json& accounts) {
  for (const Json& a : accounts) {
    Account acct;
    acct.name = a.at("name").get<std::string>();
    acct.kind = a.value("kind", std::string("organization"));
    acct.ownerSubjectId = a.value("owner", std::string());
    acct.displayName = a.value("display_name", std::string());
    acct.description = a.value("description", std::string());
    acct.website = a.value("website", std::string());
    // The account is stored before its members are resolved, so SetMembership names an account
    // already put. An unknown member stops the load with this account and the earlier ones still
    // in the model.
    m.PutAccount(acct);
    if (!a.contains("members")) continue;
    for (const Json& member : a.at("members")) {
      auto id = subjectRef(m, member);
      if (!id) return Wrap(id.error(), "account " + acct.name);
      m.SetMembership(acct.name, *id, member.value("role", std::string("member")));
    }
  }
  return {};
}

Err seedSlices(Model& m, const Json& slices) {
  for (const Json& j : slices) {
    Slice s;
    s.id = j.value("id", std::string());
    s.account = j.at("account").get<std::string>();
    s.name = j.at("name").get<std::string>();
    s.includedPaths = strings(j, "included_paths");
    s.visibility = j.value("visibility", std::string("private"));
    s.requiredApprovals = j.value("required_approvals", 0);
    s.requiredHumanApprovals = j.value("required_human_approvals", 0);
    s.requiredChecks = strings(j, "required_checks");
    s.approvers = j.value("approvers", std::string());
    // The default's type is also the type value() reads, so int64_t keeps large versions from
    // being narrowed to int.
    s.version = j.value("version", int64_t{1});
    s.archived = j.value("archived", false);
    s.formerNames = strings(j, "former_names");
    s.description = j.value("description", std::string());
    s.mergeOnSubmit = j.value("merge_on_submit", false);
    s.ciDaemonIds = strings(j, "ci_daemon_ids");
    s.ciDaemonNames = strings(j, "ci_daemon_names");
    // Checked before PutSlice, so a slice with an unknown account is not stored. It must come
    // before the move, which empties s.
    if (m.FindAccount(s.account) == nullptr) return Errorf("slice {}:{}: unknown account", s.account, s.name);
    m.PutSlice(std::move(s));
  }
  return {};
}

Err seedTokens(Model& m, const Json& tokens) {
  for (const Json& t : tokens) {
    auto id = subjectRef(m, t);
    if (!id) return Wrap(id.error(), "token");
    m.AddToken(t.at("token").get<std::string>(), *id);
  }
  return {};
}

}  // namespace

// Parts load in a fixed order, whatever the order of keys in the document: members and tokens look
// up users, and slices look up accounts. The first error ends the load, and nothing here undoes
// the parts already applied. An empty object succeeds and changes nothing.
Err Model::Seed(const Json& doc) {
  if (!doc.is_object()) return Errorf("seed: want an object");
  Lock lock = Acquire();
  try {
    if (doc.contains("users")) {
      if (Err e = seedUsers(*this, doc.at("users"))) return Wrap(e, "seed users");
    }
    if (doc.contains("accounts")) {
      if (Err e = seedAccounts(*this, doc.at("accounts"))) return Wrap(e, "seed accounts");
    }
    if (doc.contains("tokens")) {
      if (Err e = seedTokens(*this, doc.at("tokens"))) return Wrap(e, "seed tokens");
    }
    if (doc.contains("slices")) {
      if (Err e = seedSlices(*this, doc.at("slices"))) return Wrap(e, "seed slices");
    }
    // Registered parts run last, in the order they were added, so they can refer to the users,
    // accounts and slices above. Each load is called with the lock held.
    for (const auto& [key, load] : seedParts_) {
      if (!doc.contains(key)) continue;
      if (Err e = load(doc.at(key))) return Wrap(e, "seed " + key);
    }
  } catch (const Json::exception& e) {
    return Errorf("seed: {}", e.what());
  }
  return {};
}

void Model::AddSeedPart(std::string key, SeedPart load) {
  Lock lock = Acquire();
  seedParts_.emplace_back(std::move(key), std::move(load));
}

// The shape differs from what Seed reads: users come out under "subjects", and memberships are a
// list of their own instead of sitting inside accounts.
Json Model::Dump() const {
  Lock lock = Acquire();
  Json out = Json::object();
  // Starting from an explicit array makes an empty model dump as [] and not as null.
  Json subjects = Json::array();
  for (const auto& [id, s] : subjects_) {
    subjects.push_back({{"id", s.id}, {"username", s.username}, {"kind", s.kind},
                        {"display_name", s.displayName}, {"email", s.email}});
  }
  out["subjects"] = std::move(subjects);
  Json accounts = Json::array();
  for (const auto& [key, a] : accounts_) {
    accounts.push_back({{"name", a.name}, {"kind", a.kind}, {"owner", a.ownerSubjectId},
                        {"display_name", a.displayName}});
  }
  out["accounts"] = std::move(accounts);
  Json members = Json::array();
  for (const auto& m : memberships_) {
    members.push_back({{"account", m.account}, {"subject", m.subjectId}, {"role", m.role}});
  }
  out["memberships"] = std::move(members);
  Json slices = Json::array();
  for (const auto& [id, s] : slices_) {
    slices.push_back({{"id", s.id}, {"account", s.account}, {"name", s.name},
                      {"included_paths", s.includedPaths}, {"visibility", s.visibility},
                      {"archived", s.archived}, {"former_names", s.formerNames},
                      {"definition_hash", s.definitionHash}, {"version", s.version}});
  }
  out["slices"] = std::move(slices);
  out["token_count"] = tokens_.size();  // tokens themselves stay out of dumps
  return out;
}

}  // namespace tw::testserver
