// The slice service's own state beside the model.
#include "server/slice_state.h"

#include "server/auth_model.h"
#include "server/key_scope.h"
#include "server/test_server.h"

namespace tw::testserver {
namespace {

// Orders the slice roles so ShareRole can compare them. Unknown and empty roles rank 0, below
// every real one.
int roleRank(std::string_view role) {
  if (role == "admin") return 4;
  if (role == "writer") return 3;
  if (role == "contributor") return 2;
  if (role == "reader") return 1;
  return 0;
}

}  // namespace

SliceState::SliceState(Model& m) : m_(m) {}

// Returns a reference into the state, but the lock taken here ends with the call, so a caller must
// hold its own while using it. The first entry takes its version number and time from the slice
// and has no creator.
std::vector<SliceVersionRecord>& SliceState::Versions(const Slice& s) {
  auto lock = m_.Acquire();
  auto& v = Of(s).versions;
  if (v.empty()) {
    SliceVersionRecord first;
    first.version = s.version;
    first.definitionHash = s.definitionHash;
    first.visibility = s.visibility;
    first.approvers = s.approvers;
    first.includedPaths = s.includedPaths;
    first.requiredChecks = s.requiredChecks;
    first.requiredApprovals = s.requiredApprovals;
    first.requiredHumanApprovals = s.requiredHumanApprovals;
    first.createdAt = s.createdAt;
    v.push_back(std::move(first));
  }
  return v;
}

// Call it after the slice has been changed, since it copies the current fields. It doesn't fill in
// an empty history, so Versions must run before the change if the earlier definition is to be
// kept.
void SliceState::RecordVersion(const Slice& s, const std::string& createdBy) {
  auto lock = m_.Acquire();
  auto& v = Of(s).versions;
  SliceVersionRecord rec;
  rec.version = s.version;
  rec.definitionHash = s.definitionHash;
  rec.visibility = s.visibility;
  rec.approvers = s.approvers;
  rec.includedPaths = s.includedPaths;
  rec.requiredChecks = s.requiredChecks;
  rec.requiredApprovals = s.requiredApprovals;
  rec.requiredHumanApprovals = s.requiredHumanApprovals;
  rec.createdAt = m_.NowText();
  rec.createdBy = createdBy;
  v.push_back(std::move(rec));
}

std::optional<std::string> SliceState::ShareRole(std::string_view subjectId, const Slice& s) const {
  auto lock = m_.Acquire();
  auto it = extras_.find(s.id);
  // An empty subject has to stop here: group shares have an empty subjectId and would match it
  // directly. Using find instead of Of avoids creating an entry for a slice that has none.
  if (it == extras_.end() || subjectId.empty()) return std::nullopt;
  std::string best;
  for (const auto& share : it->second.shares) {
    bool applies = share.subjectId == subjectId;
    // Groups are in the auth model, which is reached through the server pointer; until
    // SliceStateOf has set it, group shares don't apply.
    if (!applies && !share.groupId.empty() && server_ != nullptr) {
      for (const auto& g : AuthModelOf(*server_).groups()) {
        if (g.id != share.groupId) continue;
        for (const auto& member : g.members) applies = applies || member.subjectId == subjectId;
      }
    }
    // A direct reader share and a writer share through a group give "writer", as 3 beats 1.
    if (applies && roleRank(share.role) > roleRank(best)) best = share.role;
  }
  if (best.empty()) return std::nullopt;
  return RoleUnderKeyScope(best, subjectId);
}

bool SliceState::ManagesAccount(std::string_view subjectId, const Slice& s) const {
  auto role = m_.RoleIn(s.account, subjectId);
  return role && (*role == "owner" || *role == "admin");
}

bool SliceState::ManagesSharing(std::string_view subjectId, const Slice& s) const {
  if (ManagesAccount(subjectId, s)) return true;
  auto role = ShareRole(subjectId, s);
  return role && *role == "admin";
}

bool SliceState::MayWrite(std::string_view subjectId, const Slice& s) const {
  auto role = m_.RoleIn(s.account, subjectId);
  // A lower account role isn't final: an account reader can still write through a shared group
  // with the writer role.
  if (role && (*role == "owner" || *role == "admin" || *role == "writer" || *role == "member")) return true;
  auto shared = ShareRole(subjectId, s);
  return shared && (*shared == "admin" || *shared == "writer");
}

bool SliceState::NameTaken(std::string_view account, std::string_view name) {
  auto lock = m_.Acquire();
  if (m_.FindSlice(account, name) != nullptr) return true;
  // Reserved names are kept in lower case, so the name is lowered before the lookup.
  return Reserved(account).count(Lowercase(name)) > 0;
}

SliceState& SliceStateOf(TestServer& server) {
  SliceState& st = server.model().Ext<SliceState>();
  // Set on each access, so ShareRole can find the groups whichever caller comes first.
  st.SetServer(&server);
  return st;
}

// Takes no lock, so the caller must hold it for as long as it uses the pointer.
Slice* ReadableSlice(Model& m, std::string_view subjectId, std::string_view account, std::string_view name) {
  Slice* s = m.FindSlice(account, name);
  if (s == nullptr || !m.CanRead(subjectId, *s)) return nullptr;
  return s;
}

}  // namespace tw::testserver
