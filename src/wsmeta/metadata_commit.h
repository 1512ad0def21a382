// How a workspace's metadata files change together, and the record of the
// workspace files a command is changing.
//
// A MetadataCommit stages each new file beside its target (.tw/<name>.staged,
// synced), writes the list of its steps to .tw/commit.json (synced), takes
// the steps and removes the list. A command killed half-way leaves the list;
// the next command that takes the workspace's lock finishes it
// (finishMetadataCommit), so nobody acts on some new files and some old.
//
// The operation record (.tw/operation.json) lists the workspace files a
// command is about to change: for each, what it held before and what it
// will hold. It is written before the first of them changes and goes in the
// same MetadataCommit that records the new state, so that a record left
// behind always means: files changed, metadata not; the workspace library
// then puts the files back (workspace/operation.h).
#ifndef TW_WSMETA_METADATA_COMMIT_H_
#define TW_WSMETA_METADATA_COMMIT_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tw::wsmeta {

class MetadataCommit {
 public:
  explicit MetadataCommit(std::string root) : root_(std::move(root)) {}

  // The file `name` in .tw replaced by the document (two-space indented, or
  // on one line). A file that already holds those bytes (and mode 0644) is
  // left as it is: a commit that changes nothing writes nothing.
  MetadataCommit& Put(const std::string& name, const Json& doc, bool compact = false);
  // The file replaced by what `write` puts at the path it is given (written
  // whole and synced, as WriteAtomicFile does).
  MetadataCommit& PutWritten(const std::string& name, std::function<Err(const std::string& path)> write);
  // A file already gone needs no step.
  MetadataCommit& Remove(const std::string& name);
  // Makes every change, also closing a record of written files this process
  // has open at the root. The first failure is returned; once the list of steps
  // is written, a failure leaves it for finishMetadataCommit.
  // A commit that writes state.json naming a dependency tree this process
  // has read (noteDependencyTree) also writes that tree, with the state, to
  // dependency-tree.json: the local status then knows the tree the
  // workspace is on after any move.
  Err Commit();

 private:
  struct step {
    std::string name;
    bool remove = false;
    std::function<Err(const std::string& path)> write;
    std::optional<std::string> bytes = std::nullopt;  // what Put writes, to compare with the file
  };
  // Drops the steps whose file already is as they would leave it.
  void dropUnchanged();
  std::string root_;
  std::vector<step> steps_;
  std::optional<Json> state_;  // the state.json this commit writes
};

// The tree cache: dependency-tree.json holds {"state": <state.json>,
// "tree": <the tree>}; it describes the workspace only while state.json
// holds that same state, so a move that did not rewrite it (or was killed
// between the two) leaves a cache nobody uses.
inline constexpr const char* kDependencyTreeFile = "dependency-tree.json";
// Records the dependency tree `id` as this process last read it from the
// server (its protobuf JSON form), for the commits above.
void noteDependencyTree(const std::string& id, Json tree);
// The tree last noted for `id`, if any.
std::optional<Json> notedDependencyTree(const std::string& id);

// Finishes the commit a killed command left at the root, if any, and
// removes what commits killed earlier left half-written. Called holding the
// workspace's lock.
Err finishMetadataCommit(const std::string& root);

// ---- The operation record.

// What a workspace file holds: its content hash (empty: not known ahead)
// and its repository mode.
struct FileState {
  std::string Hash;
  uint32_t Mode = 0;
};

struct OperationFile {
  std::string Path;  // workspace-relative
  std::optional<FileState> From;  // none: no file there before
  std::optional<FileState> To;    // none: the command removes it
};

// A move whose outcome the server already holds (a replay of the tree): a
// command killed during it is finished rather than undone, state.json then
// naming the changeset and patchset, conflicts.json holding the document
// (none: removed), and on the move to another tree that tree active.
struct OperationForward {
  std::string ChangesetID;
  std::string PatchsetID;
  std::optional<Json> Conflicts;
  std::string StackID;  // the tree state.json then names; empty: unchanged
  // The base commit the move takes the workspace to, its slice.json and
  // base_snapshot.json staged ahead (stageForwardBase); empty: the base
  // stays.
  std::string BaseCommitID;
  // Set, with PatchsetID empty, while the server's record is asked for and
  // not answered: the patchset the new one follows. A command killed then
  // asks the server whether it recorded the move (a newer patchset of that
  // kind on that base) and finishes or undoes it accordingly.
  std::string AfterPatchsetID;
  std::string Kind;  // the kind of patchset the record makes
  // The record makes the changeset's first patchset (tw create): asked
  // for, with PatchsetID empty, it is recorded when the changeset has one.
  bool First = false;
};

// Writes the metadata file `name` of a move's new base as `write` puts it,
// ahead, beside its target (.tw/<name>.forward, synced): a move killed once
// the server recorded it is finished with it.
Err stageForwardBase(const std::string& root, const std::string& name,
                     const std::function<Err(const std::string& path)>& write);
// The path of that staged file.
std::string forwardBasePath(const std::string& root, const std::string& name);
// Removes what stageForwardBase wrote (the move was committed or undone).
void dropForwardBase(const std::string& root);

// ---- Room for records written once the server holds a change.

// Takes `bytes` of room in .tw for the record `name` (.tw/<name>.reserved),
// while the disk has some: a command that must record what it asks the
// server to make takes it before it asks, so that a full disk refuses the
// command before anything is made.
Err reserveRecordRoom(const std::string& root, const std::string& name, size_t bytes);
// Takes room in .tw for everything a move writes there once the server has
// recorded it: the operation record (with the conflicts it may carry) and
// the files of the metadata commit that follows (state.json, the tree
// cache, conflicts.json and the commit's list), each measured from what it
// holds now with room to grow. Room already taken is kept. The commit
// writes into it when the disk has no room left (MetadataCommit::Commit).
Err reserveMoveRoom(const std::string& root);
// Gives back what of that room is left unused.
void releaseMoveRoom(const std::string& root);
// Writes the record `name` in .tw whole (compact JSON): as a new file, or,
// when the disk has no room for one, over the room reserved for it.
Err writeRecordFile(const std::string& root, const std::string& name, const Json& doc);
// Gives back the room of `name` left unused.
void releaseRecordRoom(const std::string& root, const std::string& name);

struct OperationRecord {
  // "write": files below; "init": a new workspace; "move": a lazy
  // workspace's layer moving from FromBase to the base of Target.
  std::string Operation;
  std::string Command;    // as its holder named it ("tw sync")
  int64_t Pid = 0;
  std::string Started;    // RFC 3339
  std::string Target;     // what the command moves to, when it says
  std::string FromBase;   // "move": the commit the layer moves from
  std::vector<OperationFile> Files;
  // "init": the folders it makes (workspace-relative), beside the files it
  // writes (Files): what a later init may clear, and nothing else.
  std::vector<std::string> Folders;
  std::optional<OperationForward> Forward;

  Json ToJSON() const;
  static Result<OperationRecord> FromJSON(const Json& doc);
};

// .tw/operation.json, read (a missing file is none) and written (synced).
Result<std::optional<OperationRecord>> readOperationRecord(const std::string& root);
Err writeOperationRecord(const std::string& root, const OperationRecord& rec);
Err removeOperationRecord(const std::string& root);

// The record this process keeps open at the root (none when it has none);
// a MetadataCommit at that root closes it: a record of written files any
// commit, a move's the commit that writes the new base_snapshot.json.
std::optional<OperationRecord> openOperation(const std::string& root);
// Whether this process has a record of written files ("write") open there.
bool hasOpenWriteOperation(const std::string& root);
void setOpenOperation(const std::string& root, std::optional<OperationRecord> rec);

}  // namespace tw::wsmeta

#endif  // TW_WSMETA_METADATA_COMMIT_H_
