// Account secrets and where they apply.
#include "server/secret_model.h"

#include <map>

#include "server/content_model.h"
#include "server/test_server.h"

namespace tw::testserver {

// Keeps account secrets in one list and works out which of them apply at a folder or reach a
// slice. Folders expands a secret's scope anew on each call, and At and Reaching pick the closest
// secret by the length of those folders. Both call Folders with the model's lock held, so the lock
// must allow nesting. The pointers returned lead into the list, and adding or erasing a secret can
// invalidate them.
AccountSecret* SecretModel::Find(std::string_view id) {
  auto lock = m_.Acquire();
  for (auto& s : secrets_) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

std::vector<AccountSecret*> SecretModel::OfAccount(std::string_view account) {
  auto lock = m_.Acquire();
  std::vector<AccountSecret*> out;
  for (auto& s : secrets_) {
    if (Lowercase(s.account) == Lowercase(account)) out.push_back(&s);
  }
  return out;
}

std::vector<std::string> SecretModel::Folders(const AccountSecret& s) {
  auto lock = m_.Acquire();
  std::vector<std::string> out = s.paths;
  for (const auto& ref : s.slices) {
    // A slice that cannot be found adds no folder and is no error.
    if (const Slice* sl = m_.FindSlice(ref.account, ref.slice)) {
      out.insert(out.end(), sl->includedPaths.begin(), sl->includedPaths.end());
    }
  }
  if (s.allSlices) out.push_back("/" + s.account);
  return out;
}

AccountSecret* SecretModel::At(std::string_view folder, std::string_view name) {
  auto lock = m_.Acquire();
  AccountSecret* best = nullptr;
  size_t bestLen = 0;
  for (auto& s : secrets_) {
    if (s.name != name) continue;
    for (const auto& f : Folders(s)) {
      // Folders that contain the same folder lie on one path, so the longer is the closer: at
      // "/acme/app/web", "/acme/app" (9) beats "/acme" (5). On a tie the earlier secret stays.
      if (PathWithin(folder, f) && (best == nullptr || f.size() > bestLen)) {
        best = &s;
        bestLen = f.size();
      }
    }
  }
  return best;
}

std::vector<AccountSecret*> SecretModel::Reaching(const Slice& slice) {
  auto lock = m_.Acquire();
  std::map<std::string, std::pair<AccountSecret*, size_t>> byName;
  for (auto& s : secrets_) {
    if (Lowercase(s.account) != Lowercase(slice.account)) continue;
    for (const auto& f : Folders(s)) {
      for (const auto& inc : slice.includedPaths) {
        // Above the slice's folder or inside it: its checks see the secret.
        if (!PathWithin(inc, f) && !PathWithin(f, inc)) continue;
        auto& slot = byName[s.name];
        // One slot per name, so a folder inside the slice beats a shorter one above it.
        if (slot.first == nullptr || f.size() > slot.second) slot = {&s, f.size()};
      }
    }
  }
  std::vector<AccountSecret*> out;
  for (auto& [name, entry] : byName) out.push_back(entry.first);
  return out;
}

Err SecretModel::Seed(const Json& doc) {
  auto lock = m_.Acquire();
  try {
    for (const Json& j : doc.value("secrets", Json::array())) {
      AccountSecret s;
      s.id = j.value("id", m_.NewID("sec"));
      s.account = j.at("account").get<std::string>();
      s.name = j.at("name").get<std::string>();
      s.value = j.at("value").get<std::string>();
      s.paths = j.value("paths", std::vector<std::string>{});
      for (const auto& ref : j.value("slices", std::vector<std::string>{})) {
        auto colon = ref.find(':');
        // Stops here, but secrets added from earlier items stay in the list.
        if (colon == std::string::npos) return Errorf("secret {}: slice {} is not account:slice", s.name, ref);
        s.slices.push_back({ref.substr(0, colon), ref.substr(colon + 1)});
      }
      s.allSlices = j.value("all_slices", false);
      s.createdBy = s.updatedBy = j.value("created_by", std::string());
      s.createdAt = s.updatedAt = m_.NowText();
      secrets_.push_back(std::move(s));
    }
  } catch (const Json::exception& e) {
    return Errorf("secret seed: {}", e.what());
  }
  return {};
}

SecretModel& SecretModelOf(TestServer& server) { return server.model().Ext<SecretModel>(); }

}  // namespace tw::testserver
