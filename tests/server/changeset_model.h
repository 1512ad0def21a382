// The changesets of the test server: created on a slice, given patchsets of
// file edits, submitted onto refs/global/main over the content model. So far
// what the home-slice file mutator needs (create, one patchset, submit, the
// publish wait); the changeset commands grow it.
#ifndef TW_TESTS_SERVER_CHANGESET_MODEL_H_
#define TW_TESTS_SERVER_CHANGESET_MODEL_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/support/status.h>

#include "base/json.h"
#include "base/result.h"
#include "proto/core/v1/agent.pb.h"
#include "proto/core/v1/changeset.pb.h"
#include "proto/core/v1/check.pb.h"
#include "server/content_model.h"
#include "server/file_tree.h"
#include "server/model.h"

namespace tw::testserver {

class TestServer;

// How submissions behave.
struct ChangesetBehaviour {
  // A submission answers pending_publish and lands after this many
  // GetChangeset reads of it (0: lands at once).
  int publishPolls = 0;
  // Instead of landing, the publication ends in this status (such as
  // "publish_failed"); empty: it lands.
  std::string publishFailStatus;

  Json ToJSON() const;
};

class ChangesetStore {
 public:
  explicit ChangesetStore(Model& m) : m_(m) {}

  // By id, handle, web link ("…/cs/HANDLE") or the commit it landed as;
  // else by a prefix of 4 to 32 hexadecimal digits (a leading "cs_", case and
  // blanks ignored) of exactly one changeset's id. `ambiguous` (when given)
  // tells a prefix of several changesets from no match; `candidates` (when
  // given) then holds their ids in id order.
  tarnwick::core::v1::Changeset* Find(std::string_view selector, bool* ambiguous = nullptr,
                                      std::vector<std::string>* candidates = nullptr);
  tarnwick::core::v1::Changeset& Add(tarnwick::core::v1::Changeset cs, const std::string& sliceId);
  // The patchset of that id among every changeset's, or null.
  const tarnwick::core::v1::Patchset* FindPatchset(std::string_view id);
  // The changesets authored on the slice (under any of its names), oldest
  // first.
  std::vector<const tarnwick::core::v1::Changeset*> AuthoredOn(const Slice& s) const;
  std::string SliceIDOf(const std::string& changesetId) const;

  ChangesetBehaviour& behaviour() { return behaviour_; }
  // Publications still waiting: changeset id -> reads left.
  std::map<std::string, int>& pending() { return pending_; }
  // Check runs by changeset id, oldest first (the bundled runs of
  // UpdateChangeset and the seeded ones).
  std::map<std::string, std::vector<tarnwick::core::v1::CheckRun>>& checkRuns() { return checkRuns_; }

  // Agent conversations: their events in sequence order (seq from 1).
  std::map<std::string, std::vector<tarnwick::core::v1::ConversationEvent>>& conversations() {
    return conversations_;
  }
  // The last sequence number of a conversation; 0 for none.
  int64_t LastConversationSeq(const std::string& conversationId) const;

 private:
  Model& m_;
  std::map<std::string, tarnwick::core::v1::Changeset> byID_;
  std::map<std::string, std::string> sliceOf_;
  std::vector<std::string> order_;  // ids in the order they were first added
  std::map<std::string, int> pending_;
  std::map<std::string, std::vector<tarnwick::core::v1::CheckRun>> checkRuns_;
  ChangesetBehaviour behaviour_;
  std::map<std::string, std::vector<tarnwick::core::v1::ConversationEvent>> conversations_;
};

ChangesetStore& ChangesetsOf(TestServer& server);

// Stores (or replaces) a changeset with the defaults changeset.put applies:
// a handle from the id, changed paths from the edits, the last patchset as
// the current one. For parts of the server that carry changesets (dependency
// trees), so GetChangeset and DiffChangeset see every changeset however it
// came in.
void StoreChangeset(Model& m, tarnwick::core::v1::Changeset cs);

// The changeset's current patchset (the last one when the current id names
// none), or null when it has none.
const tarnwick::core::v1::Patchset* CurrentPatchset(const tarnwick::core::v1::Changeset& cs);

// Whether a changeset still takes patchsets: "draft", "open" or no status.
bool IsDraftStatus(std::string_view status);

// What a patchset's edits change in a tree of files, applied in order:
// each path's new file (a folder for a mkdir), or nullopt where it is
// removed. `missingDelete`, when given, receives the first delete of a path
// that is not there when it comes.
Result<std::map<std::string, std::optional<FileChange>>> PatchsetChanges(
    ContentModel& cm, const FileTree& files, const tarnwick::core::v1::Patchset& ps,
    std::optional<std::string>* missingDelete = nullptr);
// Applies the patchset's edits onto the head of refs/global/main as a commit
// of the changeset (its author; its title and description as the message);
// returns the new head.
Result<std::string> LandPatchset(TestServer& server, const tarnwick::core::v1::Changeset& cs,
                                 const tarnwick::core::v1::Patchset& ps);
// Fills a patchset's base tree and result tree (its edits on its base
// commit, addressable by root tree id) when it names none.
void SetPatchsetTrees(Model& m, tarnwick::core::v1::Patchset& ps);
// Why the patchset's edits on its base commit (the head when it names none)
// would leave a tree no checkout holds (a file where a folder is, or
// anything below a file), as the service refuses it; none when the shape
// holds, an edit cannot be read (refused elsewhere), or the patchset stacks
// on a parent's patchset (judged when it lands).
std::optional<std::string> PatchsetClash(Model& m, const tarnwick::core::v1::Patchset& ps);
// The first path a delete of the patchset names that its base commit does
// not hold (nothing at it or below it), as the service refuses it; none for
// a patchset stacked on a parent's patchset.
std::optional<std::string> MissingDelete(Model& m, const tarnwick::core::v1::Patchset& ps);
// The same for the patchset's edits landed on the head of refs/global/main,
// for a patchset made on the head (the landing merge judges the others).
std::optional<std::string> LandingClash(Model& m, const tarnwick::core::v1::Patchset& ps);

// Why the changeset cannot be submitted now (its current patchset records
// conflicts, a changeset it stacks on has not landed, a required check of it
// has no result or fails, approvals are missing, its edits conflict with
// what the main line changed since its base), or empty. Moves the
// changeset's scripted checks one step first, unless the patchset records
// conflicts or a base changeset has not landed (changeset_submit_service.cc).
std::string SubmitBlockedReason(TestServer& server, tarnwick::core::v1::Changeset& cs);

// Landing (changeset_landing.cc).
// The files a patchset's edits were made on: its base patchset's result for
// a changeset stacked on another's patchset, else its base commit's (the
// head's when it names none).
Result<FileTree> PatchsetBaseFiles(TestServer& server, const tarnwick::core::v1::Patchset& ps);
// Three contents merged line by line as tw sync merges text, the result
// stored: its hash; nothing when a content is missing or not text, or the
// two sides' changes collide.
std::optional<std::string> MergeTextContents(ContentModel& cm, const std::string& baseHash,
                                             const std::string& mineHash, const std::string& theirsHash);
// The changesets this one stacks on in its tree (nearest first) that have
// neither landed nor been accepted to land, each as "id (status)".
std::vector<std::string> UnlandedBaseChangesets(TestServer& server, const tarnwick::core::v1::Changeset& cs);
// Whether a changeset this one stacks on waits for its publication: what it
// lands is not on the main line yet.
bool BaseChangesetPending(TestServer& server, const tarnwick::core::v1::Changeset& cs);
// The paths where the current patchset's changes and the main line's since
// the patchset's base collide.
Result<std::vector<std::string>> LandingConflicts(TestServer& server, const tarnwick::core::v1::Changeset& cs);
// The refusal of a landing whose changes collide with the main line's.
std::string LandingConflictReason(const std::vector<std::string>& paths);
// Lands the current patchset. When its base is not the head, each path it
// changes is merged with what the main line changed there since that base
// (a three-way line merge of texts), and a "submit_merge" patchset of the
// merged result on the head becomes current and lands instead; a path that
// does not merge fails the landing, naming the paths. Changesets it stacks
// on that wait for publication land first.
Result<std::string> LandChangeset(TestServer& server, tarnwick::core::v1::Changeset& cs);

// Check runs (check_run_service.cc). The run of that id among every
// changeset's runs, or null; hold the model's lock.
tarnwick::core::v1::CheckRun* FindCheckRun(TestServer& server, const std::string& runID);
// Path intents (intent_service.cc). The slice id of the intent of that id,
// or null when there is none; hold the model's lock.
const std::string* PathIntentSliceID(TestServer& server, const std::string& intentID);
// Appends the text to the run's log, one chunk per line.
void AppendCheckRunLog(Model& m, const std::string& runID, const std::string& text);
// passed, failed, errored, skipped, canceled or cancelled.
bool IsFinishedCheckStatus(std::string_view status);

class CallCtx;
// The changeset a selector names, on a slice the caller may read; NotFound
// otherwise, InvalidArgument for an ambiguous prefix.
grpc::Status ReadableChangeset(CallCtx& ctx, const std::string& selector, tarnwick::core::v1::Changeset** cs,
                               Slice** slice);
// CreateChangeset as the service answers it, for the services that make
// changesets too (AddStackEntry).
grpc::Status CreateChangesetFor(CallCtx& ctx, const tarnwick::core::v1::CreateChangesetRequest& req,
                                tarnwick::core::v1::Changeset* resp);

// The dependency trees (changeset_stack_service.cc): by id, or null; and a
// tree stored (replacing one of the same id).
tarnwick::core::v1::ChangesetStack* FindStack(Model& m, const std::string& id);
tarnwick::core::v1::ChangesetStack& PutStack(Model& m, tarnwick::core::v1::ChangesetStack stack);

// Publishes a submitted changeset now: lands it (status submitted, its
// commit id set) or ends in the behaviour's failure status.
void PublishChangeset(TestServer& server, tarnwick::core::v1::Changeset& cs);

// Tree shape (stack_service.cc): depth and display order recomputed from
// the parent links and sibling orders (entries in a loop keep their depth),
// and the root entry set when it names none of the entries.
void LayOutStack(tarnwick::core::v1::ChangesetStack& st);
// One above the highest sibling order under the parent (1 for the first).
int64_t NextSiblingOrder(const tarnwick::core::v1::ChangesetStack& st, const std::string& parentID);
// What a read shows of a stored tree: needs_restack for an open entry whose
// open parent's current patchset is not the one it was based on, and
// "closed" once every changeset landed or was abandoned.
void ShowStackState(Model& m, tarnwick::core::v1::ChangesetStack& st);

}  // namespace tw::testserver

#endif  // TW_TESTS_SERVER_CHANGESET_MODEL_H_
