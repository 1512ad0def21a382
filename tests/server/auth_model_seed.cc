// Seeding and dumping the sign-in and identity part of the model.
#include <fmt/format.h>

#include "server/auth_model.h"

namespace tw::testserver {
namespace {

// A key that is missing and a key holding a number, null or other non-string both give def, so a
// mistyped field reads as absent. A present but empty string is returned as it is: {"name": ""}
// gives "", not the default.
std::string seedStr(const Json& obj, const char* key, std::string def = {}) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : def;
}

// Gives an empty list when the key is missing or isn't an array. An array holding a non-string
// makes get() throw, which Seed turns into an error.
std::vector<std::string> strs(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return {};
  return it->get<std::vector<std::string>>();
}

// A subject named by username (or by id when no user has that name).
Result<std::string> subjectNamed(Model& m, const std::string& name) {
  if (const Subject* s = m.FindSubjectByUsername(name)) return s->id;
  if (m.FindSubject(name) != nullptr) return name;
  return Errorf("auth seed: unknown user {:?}", name);
}

// Stops at the first key whose user is unknown; the keys stored before it stay.
Err seedKeys(AuthModel& am, const Json& keys) {
  for (const Json& k : keys) {
    auto subject = subjectNamed(am.base(), seedStr(k, "username"));
    if (!subject) return subject.error();
    ApiKeyRecord rec;
    rec.id = seedStr(k, "id");
    rec.subjectId = *subject;
    rec.name = seedStr(k, "name", "key");
    rec.createdAt = seedStr(k, "created_at");
    rec.lastUsedAt = seedStr(k, "last_used_at");
    rec.expiresAt = seedStr(k, "expires_at");
    rec.revokedAt = seedStr(k, "revoked_at");
    rec.slices = strs(k, "slices");
    rec.sliceIds = strs(k, "slice_ids");
    rec.maxRole = seedStr(k, "max_role");
    rec.parentKeyId = seedStr(k, "parent_key_id");
    rec.purpose = seedStr(k, "purpose");
    // CreateKey hands back a pointer to the stored record, so the hash written through it below
    // changes the model and not the local rec. The generated secret is dropped here, so only a key
    // seeded with its own "secret" can be used to sign in.
    auto [stored, secret] = am.CreateKey(rec);
    // A test that needs to sign in with the key names its secret.
    std::string given = seedStr(k, "secret");
    if (!given.empty()) stored->secretHash = AuthModel::Hash(given);
  }
  return {};
}

// Each agent is created first, then its tokens, owners and claim are attached by id. An owner must
// already exist when it is looked up, so an agent owned by another seeded agent has to come after
// it in the array.
Err seedAgents(AuthModel& am, const Json& agents) {
  Model& m = am.base();
  for (const Json& a : agents) {
    Subject& agent = am.AddAgent(seedStr(a, "username"), seedStr(a, "display_name"));
    // The copied id stays usable whatever the later model calls do to the reference.
    std::string agentId = agent.id;
    for (const auto& t : strs(a, "tokens")) m.AddToken(t, agentId);
    for (const auto& owner : strs(a, "owners")) {
      auto id = subjectNamed(m, owner);
      if (!id) return id.error();
      am.AddOwner(agentId, *id);
    }
    // Unlike the seedStr fields, a value that isn't a boolean throws here and fails the seed.
    if (a.value("pending_claim", false)) {
      PendingClaimRecord c;
      c.agentSubjectId = agentId;
      c.ownerEmail = seedStr(a, "owner_email");
      c.createdAt = seedStr(a, "created_at", m.NowText());
      std::string slice = seedStr(a, "requested_slice");
      // Splits at the first slash: "acme/site" gives account "acme" and slice "site", and "a/b/c"
      // gives "a" and "b/c". Without a slash both fields stay empty.
      auto slash = slice.find('/');
      if (slash != std::string::npos) {
        c.requestedAccount = slice.substr(0, slash);
        c.requestedSlice = slice.substr(slash + 1);
      }
      c.requestedRole = seedStr(a, "requested_role");
      am.claims().push_back(c);
    }
  }
  return {};
}

// Members are resolved to subject ids, but account and created_by are stored as written. A group
// is added only once all its members resolve, so a failing one is never half stored.
Err seedGroups(AuthModel& am, const Json& groups) {
  Model& m = am.base();
  for (const Json& g : groups) {
    GroupRecord rec;
    rec.id = m.NewID("grp");
    rec.account = seedStr(g, "account");
    rec.name = seedStr(g, "name");
    rec.description = seedStr(g, "description");
    rec.createdBy = seedStr(g, "created_by");
    rec.createdAt = rec.updatedAt = m.NowText();
    for (const auto& member : strs(g, "members")) {
      auto id = subjectNamed(m, member);
      if (!id) return id.error();
      // Seeded members take the group's creator as addedBy and its creation time as their own.
      rec.members.push_back({*id, rec.createdBy, rec.createdAt});
    }
    am.groups().push_back(std::move(rec));
  }
  return {};
}

}  // namespace

// There is no rollback: when an entry fails, everything seeded before it stays in the model.
Err AuthModel::Seed(const Json& doc) {
  // Held for the whole seeding, so a handler that takes this lock can't see a half-seeded state.
  auto lock = Acquire();
  // doc.value() throws on anything but an object, and this test stands outside the try.
  if (!doc.is_object()) return Errorf("auth seed: want an object");
  try {
    for (const Json& v : doc.value("verified_emails", Json::array())) {
      auto id = subjectNamed(m_, seedStr(v, "username"));
      if (!id) return id.error();
      AddVerifiedEmail(*id, seedStr(v, "email"));
    }
    for (const auto& name : strs(doc, "operators")) {
      auto id = subjectNamed(m_, name);
      if (!id) return id.error();
      AddOperator(*id);
    }
    // Agents come before keys and groups because those look their users up by name and may name an
    // agent from the same document. E-mails and operators are handled earlier, so they can name
    // only subjects that already exist.
    if (Err e = seedAgents(*this, doc.value("agents", Json::array()))) return e;
    if (Err e = seedKeys(*this, doc.value("api_keys", Json::array()))) return e;
    if (Err e = seedGroups(*this, doc.value("groups", Json::array()))) return e;
    for (const Json& inv : doc.value("org_invitations", Json::array())) {
      auto id = subjectNamed(m_, seedStr(inv, "username"));
      if (!id) return id.error();
      // The account is kept as spelled in the seed; the invitation handlers compare it in lower
      // case.
      orgInvitations_.push_back(
          {seedStr(inv, "account"), *id, seedStr(inv, "role", "writer"), seedStr(inv, "invited_by"), m_.NowText()});
    }
    for (const Json& d : doc.value("daemons", Json::array())) SetDaemonName(seedStr(d, "id"), seedStr(d, "name"));
    // Assigns the whole list, so when an account appears twice, in whatever letter case, the last
    // entry wins.
    for (const Json& p : doc.value("ci_pools", Json::array())) CIPool(seedStr(p, "account")) = strs(p, "daemon_ids");
  } catch (const Json::exception& e) {
    return Errorf("auth seed: {}", e.what());
  }
  return {};
}

// Key and invite entries leave out their stored hashes, and CLI logins leave out the session
// token.
Json AuthModel::Dump() const {
  auto lock = Acquire();
  Json out = Json::object();
  Json keys = Json::array();
  for (const auto& [id, k] : keys_) {
    // "active" is worked out at the time of the dump, so it can change between two dumps as the
    // clock moves.
    keys.push_back({{"id", k.id},
                    {"subject", k.subjectId},
                    {"name", k.name},
                    {"created_at", k.createdAt},
                    {"expires_at", k.expiresAt},
                    {"revoked_at", k.revokedAt},
                    {"slices", k.slices},
                    {"max_role", k.maxRole},
                    {"purpose", k.purpose},
                    {"daemon_id", k.daemonId},
                    {"conversation_id", k.conversationId},
                    {"active", KeyActive(k)}});
  }
  out["api_keys"] = std::move(keys);
  Json invites = Json::array();
  for (const auto& inv : invites_) {
    // An invite without an account gives "" rather than a bare "/".
    invites.push_back({{"id", inv.id},
                       {"creator", inv.creatorSubjectId},
                       {"slice", inv.sliceAccount.empty() ? "" : inv.sliceAccount + "/" + inv.sliceName},
                       {"role", inv.role},
                       {"consumed_at", inv.consumedAt},
                       {"revoked_at", inv.revokedAt},
                       {"consumed_by_account", inv.consumedByAccount}});
  }
  out["agent_invites"] = std::move(invites);
  Json regs = Json::array();
  for (const auto& [token, r] : registrations_) {
    regs.push_back({{"registration_token", r.registrationToken}, {"subject", r.subjectId}, {"account", r.account}});
  }
  out["registrations"] = std::move(regs);
  Json claims = Json::array();
  for (const auto& c : claims_) {
    claims.push_back({{"agent", c.agentSubjectId}, {"owner_email", c.ownerEmail}, {"claimed", c.claimed}});
  }
  out["claims"] = std::move(claims);
  Json owners = Json::object();
  for (const auto& [agent, set] : owners_) owners[agent] = std::vector<std::string>(set.begin(), set.end());
  out["owners"] = std::move(owners);
  Json logins = Json::array();
  // Walks the order list because the map is sorted by code, not by start. at() throws for a code
  // the map lacks, so both containers must be changed together.
  for (const auto& code : cliLoginOrder_) {
    const CliLoginRecord& rec = cliLogins_.at(code);
    logins.push_back({{"code", rec.code}, {"status", rec.status}, {"subject", rec.subjectId}, {"polls", rec.polls}});
  }
  out["cli_logins"] = std::move(logins);
  Json groups = Json::array();
  for (const auto& g : groups_) {
    Json members = Json::array();
    for (const auto& mem : g.members) members.push_back(mem.subjectId);
    groups.push_back({{"account", g.account}, {"name", g.name}, {"members", members}});
  }
  out["groups"] = std::move(groups);
  Json pools = Json::object();
  // The keys are lower-case account names, as CIPool stores them.
  for (const auto& [acct, ids] : ciPools_) pools[acct] = ids;
  out["ci_pools"] = std::move(pools);
  return out;
}

}  // namespace tw::testserver
