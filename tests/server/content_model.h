// The test server's repository content: a content store of blobs by content
// hash, and the main line of commits, each a full tree of files. The
// repository and blob services answer from it; tests commit files into it
// and script how the services misbehave.
#ifndef TW_TESTS_SERVER_CONTENT_MODEL_H_
#define TW_TESTS_SERVER_CONTENT_MODEL_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include <grpcpp/support/status.h>

#include "proto/core/v1/common.pb.h"
#include "server/file_tree.h"

namespace tw::testserver {

// The main line's ref.
inline constexpr std::string_view kMainRef = "refs/global/main";

class TestServer;

struct StoredBlob {
  std::string id;    // "sha256:" of the tagged digest
  std::string data;
  std::string state = "available";
};

// The Git commit an imported commit was made from.
struct GitImportRecord {
  std::string gitCommitID;
  std::string authorName;
  std::string authorEmail;
  std::string authoredAt;
  std::string message;
};

// What a commit says about itself besides its tree.
struct CommitInfo {
  std::string author;
  std::string message;
  std::string changesetID;  // the changeset whose submit landed this commit
  std::optional<GitImportRecord> gitImport;
  // Parents after the first (a merge); history and diffs follow the first.
  std::vector<std::string> extraParents;
  // The first parent when it is not the head (an imported merge history:
  // the commit the Git first parent became). The tree is still the head's
  // with the changes applied; the changed paths are against this parent.
  std::string firstParent;
  // Moves this commit made: new path -> old path (the old path is removed).
  std::map<std::string, std::string> moves;
  // RFC 3339 time of the commit (a seeded history); empty: the model's clock.
  std::string createdAt;
};

struct ContentCommit {
  std::string id;
  std::string parent;
  FileTree files;                         // by global path, shared with other commits
  CommitInfo info;
  std::string createdAt;                  // the model's clock at the commit
  std::string rootTreeID;
  uint64_t seq = 0;  // the order commits were made in
  // Against the first parent, sorted; shared, since reads copy the commit out
  // of the model and a first commit changes every path of a large tree.
  std::shared_ptr<const std::vector<std::string>> changedPaths = std::make_shared<const std::vector<std::string>>();
};

// A change for Commit: the file's new content, or nullopt to remove it. Any
// path is taken as it is (clients refuse the bad ones).
struct FileChange {
  std::string data;
  uint32_t mode = 0100644;
  bool symlink = false;  // a SYMLINK entry (mode 0120000) instead of a FILE
  bool directory = false;  // an empty folder instead of a file
  // The content of a blob already stored, by its hash (then `data` is unused).
  std::string storedHash{};
};

// How the services misbehave, for tests of the client's defences.
struct ContentBehaviour {
  // ReadFiles refuses (ResourceExhausted) a batch above this many bytes.
  int64_t readFilesMaxBytes = 8 << 20;
  // ReadFile refuses (ResourceExhausted) a file above this many bytes.
  int64_t readFileMaxBytes = 4 << 20;
  // ReadFile answers this many bytes less than the file holds (its last
  // bytes cut off), with the file's own content hash.
  int64_t readFileShortBy = 0;
  // Data per ReadBlobStream chunk.
  int64_t readChunkBytes = 1 << 20;
  // "" (faithful), "drop_last" (leave the last entry out) or "reverse"
  // (entries in reverse order, each with its own path).
  std::string readFilesEntries;
  // "" (faithful), "omit" (an answer without entry) or "no_hash" (the entry
  // without its content hash) for the answers of ResolvePath.
  std::string resolvePathEntry;
  // "" , "drop_last" or "reverse" for the responses of UploadBlobs.
  std::string uploadBlobsResponses;
  // Checkout answers a named listing with a delta when it knows it.
  bool checkoutDeltas = true;
  // Entries per `entries` part of the checkout stream.
  int checkoutEntriesPerPart = 1000;
  // After the header, wait this long (or until the client goes) before the
  // rest: shows whether a client stops reading at the header.
  int checkoutHeaderPauseMs = 0;
  // ListDirectory lists one level only and says so (recursive unset).
  bool listOneLevel = false;
  // ListDirectory's third page points back at the second: a cursor loop.
  bool listCursorLoop = false;
  // ListDirectory's second page answers the cursor it was asked with.
  bool listCursorRepeat = false;
  // How Checkout fails: "" (it does not), "unimplemented" (the call is
  // refused), "invalid_argument" (refused on the first receive: nothing
  // is sent) or "break_after_first" (Internal after the first message).
  std::string checkoutRefusal;
  // Contents the server lists but has lost: reads of them answer NotFound.
  std::set<std::string> lostContents;
  // After this many file contents were served by ReadFiles, ReadFile and
  // ReadBlobStream, every further read fails (Internal); 0 never.
  int64_t failReadsAfterFiles = 0;
  // Paths the checkout lists as files although the slice does not cover
  // them (a misbehaving server).
  std::vector<std::string> checkoutStrayPaths;
  // Paths a recursive ListDirectory adds on its last page as files although
  // the slice does not cover them.
  std::vector<std::string> listStrayPaths;
  // ListDirectory lists these paths with another content hash than the
  // content it serves for them (path -> hash).
  std::map<std::string, std::string> listedHashes;
  // BlameFile reads back at most this many commits (0: all) and then marks
  // its answer truncated.
  int blameHistoryLimit = 0;
  // BlameFile's last range claims a billion lines more than the file has.
  bool blameOverlongRange = false;

  Json ToJSON() const;
  // Members not in `doc` keep their values in `base`.
  static Result<ContentBehaviour> FromJSON(const Json& doc, const ContentBehaviour& base);
};

class Model;

class ContentModel {
 public:
  explicit ContentModel(Model& m) : model_(&m) {}

  // The content hash and the blob id of bytes, computed like the service.
  static std::string ContentHash(std::string_view data);
  static std::string BlobID(std::string_view data);
  // The bytes of a generated file ({"size": N, "seed": S} in content.commit):
  // deterministic and incompressible, so benchmarks can write the same tree.
  static std::string GeneratedData(int64_t size, uint64_t seed);

  // Stores a blob (state "available"); returns its content hash.
  std::string PutBlob(std::string data);
  // The same for bytes whose content hash the caller has just computed.
  void PutHashedBlob(const std::string& hash, std::string data);
  // The stored blob, shared (never copied: blobs may be large); null when
  // there is none.
  std::shared_ptr<const StoredBlob> FindBlob(std::string_view hash) const;
  // Stores bytes already checked against `hash` and returns the stored
  // blob. `data` is moved from only when it becomes the stored copy; a hash
  // stored already keeps its bytes.
  std::shared_ptr<const StoredBlob> PutUploadedBlob(const std::string& hash, std::string& data);
  void SetBlobState(std::string_view hash, std::string state);
  // The stored bytes changed under their old hash: reads then serve bytes
  // that miss it.
  void CorruptBlob(std::string_view hash);
  size_t BlobCount() const;

  // A new commit on the main line: the head's tree with the changes applied
  // (blobs stored on the way). Returns the commit id.
  std::string Commit(const std::map<std::string, std::optional<FileChange>>& changes);
  std::string Commit(const std::map<std::string, std::optional<FileChange>>& changes, CommitInfo info);
  // Every commit the head reaches through all its parents, newest made
  // first: the head back along first parents as long as no merge brought
  // in another line.
  std::vector<std::string> MainLine() const;
  // The head back along first parents only.
  std::vector<std::string> FirstParentLine() const;
  // The head of "refs/global/main"; empty before the first commit.
  std::string Head() const;
  std::optional<ContentCommit> FindCommit(std::string_view id) const;
  // A tree off the main line (a patchset's result): the base commit's tree
  // (the head's when there is no such commit) with the changes applied.
  // Returns its root tree id.
  std::string PutTree(std::string_view baseCommitID, const std::map<std::string, std::optional<FileChange>>& changes);
  // A commit whose root tree has this id (every such commit holds the
  // same tree), else a tree put with PutTree, its id standing for the
  // commit's in the listings.
  std::optional<ContentCommit> FindTree(std::string_view treeID) const;

  // What keeps a tree checkable: with the changes applied to `files`, a
  // file (or link) at a path the changes touch has nothing below it and no
  // file above it. The first clash as {the path in the way, the other}.
  std::optional<std::pair<std::string, std::string>> FindClash(
      const FileTree& files, const std::map<std::string, std::optional<FileChange>>& changes) const;

  // The listing of a commit below the included paths: every file and link,
  // and the folders that hold them, sorted by path.
  std::vector<tarnwick::core::v1::TreeEntry> Listing(std::string_view commitID,
                                                     const std::vector<std::string>& includedPaths) const;
  // The same, shared and built once per commit and included paths.
  std::shared_ptr<const std::vector<tarnwick::core::v1::TreeEntry>> SharedListing(
      std::string_view commitID, const std::vector<std::string>& includedPaths) const;
  // The entry at a path (file, link or folder) of a commit.
  std::optional<tarnwick::core::v1::TreeEntry> Entry(std::string_view commitID, std::string_view path) const;

  // Applies changes to files (blobs stored on the way), noting the paths
  // when `touched` is given.
  void ApplyChanges(FileTree& files, const std::map<std::string, std::optional<FileChange>>& changes,
                    std::set<std::string>* touched = nullptr);

  ContentBehaviour Behaviour() const;
  // Also restarts the count of served reads.
  void SetBehaviour(ContentBehaviour b);
  // A read of this content is about to be served: NotFound for a lost
  // content, Internal once the scripted number of reads was served.
  grpc::Status ServeRead(std::string_view hash);

  // Applies the seed document's "commits": a list of {"files": …} maps in
  // the content.commit form, in order.
  Err SeedCommits(const Json& commits);

  // Control ops: "content.commit", "content.behaviour", "content.blob_state",
  // "content.head", "content.blob".
  void AddControlOps(TestServer& server);

 private:
  Model* model_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const StoredBlob>, std::less<>> blobs_;
  std::map<std::string, ContentCommit, std::less<>> commits_;
  std::map<std::string, ContentCommit, std::less<>> trees_;  // by root tree id
  std::string head_;
  uint64_t nextSeq_ = 1;
  ContentBehaviour behaviour_;
  int64_t servedReads_ = 0;
  std::vector<tarnwick::core::v1::TreeEntry> BuildListing(std::string_view commitID,
                                                          const std::vector<std::string>& includedPaths) const;
  mutable std::mutex listingMu_;
  mutable std::map<std::string, std::shared_ptr<const std::vector<tarnwick::core::v1::TreeEntry>>, std::less<>>
      listings_;
};

// The content model of a server, kept beside its model.
ContentModel& Content(TestServer& server);

// Whether `path` is `prefix` or lies below it.
bool PathWithin(std::string_view path, std::string_view prefix);

// The refusal of a clash FindClash found, as the service words it.
std::string ClashMessage(const std::pair<std::string, std::string>& clash);

}  // namespace tw::testserver

#endif  // TW_TESTS_SERVER_CONTENT_MODEL_H_
