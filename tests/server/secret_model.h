// Account secrets: a name and a value an account passes to the CI checks of
// the folders it applies to (folders, the folders of slices, or the whole
// account). Where several secrets of one name apply, the one on the closest
// folder wins. Values are kept and handed back only by the reveal calls.
#ifndef TW_TESTS_SERVER_SECRET_MODEL_H_
#define TW_TESTS_SERVER_SECRET_MODEL_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "server/model.h"

namespace tw::testserver {

class TestServer;

struct SecretSliceRef {
  std::string account, slice;
};

struct AccountSecret {
  std::string id;  // "sec_<n>"
  std::string account, name, value;
  bool allSlices = false;
  std::vector<SecretSliceRef> slices;
  std::vector<std::string> paths;
  std::string createdBy, updatedBy, createdAt, updatedAt;
};

class SecretModel {
 public:
  explicit SecretModel(Model& m) : m_(m) {}

  std::vector<AccountSecret>& secrets() { return secrets_; }
  AccountSecret* Find(std::string_view id);
  std::vector<AccountSecret*> OfAccount(std::string_view account);

  // The folders a secret applies to: its paths, its slices' included paths,
  // or the account root for all slices.
  std::vector<std::string> Folders(const AccountSecret& s);
  // The secret of that name that applies at the folder, the closest one
  // winning; null when none does.
  AccountSecret* At(std::string_view folder, std::string_view name);
  // The secrets that reach any folder of the slice (one per name, the
  // closest).
  std::vector<AccountSecret*> Reaching(const Slice& slice);

  // Seed part {"secrets": [{"account", "name", "value", "paths", "slices",
  // "all_slices"}]}.
  Err Seed(const Json& doc);

 private:
  Model& m_;
  std::vector<AccountSecret> secrets_;
};

SecretModel& SecretModelOf(TestServer& server);

}  // namespace tw::testserver

#endif  // TW_TESTS_SERVER_SECRET_MODEL_H_
