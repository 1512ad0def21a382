// What the slice service keeps beside the model's slice records: definition
// versions, sharing (people and account groups with a slice role), Git
// mirrors, slice secrets, the names that deleted slices keep reserved and
// the scripted misbehaviour of the listing. It shares the model's lock.
#ifndef TW_TESTS_SERVER_SLICE_STATE_H_
#define TW_TESTS_SERVER_SLICE_STATE_H_

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "server/model.h"

namespace tw::testserver {

class TestServer;

struct SliceVersionRecord {
  int64_t version = 0;
  std::string definitionHash, visibility, approvers, createdAt, createdBy;
  std::vector<std::string> includedPaths, requiredChecks;
  int32_t requiredApprovals = 0, requiredHumanApprovals = 0;
};

// A person, agent or account group with a role on one slice.
struct SliceShare {
  std::string subjectId;  // a person or agent
  std::string groupId;    // or an account group
  std::string role;       // admin, writer, contributor, reader
  std::string addedBy, createdAt;
};

struct SliceMirrorRecord {
  std::string url, branch, username, tokenSecret, root;
  bool pending = false;
  std::string lastAttemptAt, lastPushedAt, lastPushedCommit, lastPushedNativeCommit, lastError, nextAttemptAt;
  int32_t failures = 0;
  std::string createdBy, updatedAt;
};

struct SliceSecretRecord {
  std::string id, value;
};

// An immutable named marker on one commit, as the slice was defined then.
struct SliceTagRecord {
  std::string account, slice;  // the slice's reference when it was tagged
  std::string name, commitId, message, createdBy, createdAt;
  int64_t definitionVersion = 0;
};

// Per slice id.
struct SliceExtras {
  std::vector<SliceVersionRecord> versions;
  std::vector<SliceShare> shares;
  std::optional<SliceMirrorRecord> mirror;
  std::map<std::string, SliceSecretRecord> secrets;  // by name
  std::vector<SliceTagRecord> tags;                   // oldest first
};

struct SliceBehaviour {
  // ListSlices hands back the cursor it was given (or, on the first page,
  // the same cursor on every page): a listing that never advances.
  bool listRepeatCursor = false;
};

class SliceState {
 public:
  explicit SliceState(Model& m);

  Model& model() { return m_; }
  SliceExtras& Of(const Slice& s) { return extras_[s.id]; }
  void Forget(const std::string& sliceId) { extras_.erase(sliceId); }

  // The definition history; a slice seeded without one starts with its
  // current definition as version 1.
  std::vector<SliceVersionRecord>& Versions(const Slice& s);
  // Records the slice's current definition as a new version.
  void RecordVersion(const Slice& s, const std::string& createdBy);

  // The subject's role on the slice through a direct share or an account
  // group (the highest), or none.
  std::optional<std::string> ShareRole(std::string_view subjectId, const Slice& s) const;
  // Owner or admin of the slice's account.
  bool ManagesAccount(std::string_view subjectId, const Slice& s) const;
  // An account manager or a slice admin.
  bool ManagesSharing(std::string_view subjectId, const Slice& s) const;
  // Write access: an owner, admin, writer or member of the account, or a
  // slice admin or writer.
  bool MayWrite(std::string_view subjectId, const Slice& s) const;

  // Names that deleted slices with history keep reserved, per account
  // (lower case).
  std::set<std::string>& Reserved(std::string_view account) { return reserved_[Lowercase(account)]; }
  // Whether a name is taken in the account: a slice's name or former name,
  // or reserved.
  bool NameTaken(std::string_view account, std::string_view name);

  SliceBehaviour& behaviour() { return behaviour_; }
  void SetServer(TestServer* server) { server_ = server; }
  TestServer* server() const { return server_; }

 private:
  Model& m_;
  TestServer* server_ = nullptr;
  std::map<std::string, SliceExtras> extras_;
  std::map<std::string, std::set<std::string>> reserved_;
  SliceBehaviour behaviour_;
};

SliceState& SliceStateOf(TestServer& server);

// The slice a reference names that the subject may read, or null.
Slice* ReadableSlice(Model& m, std::string_view subjectId, std::string_view account, std::string_view name);

}  // namespace tw::testserver

#endif  // TW_TESTS_SERVER_SLICE_STATE_H_
