// The content model: blobs by hash, commits as full trees, listings.
#include "server/content_model.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/text.h"
#include "server/model.h"
#include "server/test_server.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;

// SHA-256 over the prefix followed by the data, written as "sha256:" and 64 lower-case hex digits.
// The two parts are fed in one after the other, which saves joining them in memory.
std::string hexDigest(std::string_view prefix, std::string_view data) {
  unsigned char md[32];
  unsigned len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, prefix.data(), prefix.size());
  EVP_DigestUpdate(ctx, data.data(), data.size());
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string out = "sha256:";
  for (unsigned char c : md) out += fmt::format("{:02x}", c);
  return out;
}

// "/a/b.txt" gives "b.txt"; a path without a slash is returned whole.
std::string baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

// Compares whole path components: "/acme/app/x" lies within "/acme/app", but "/acme/app2" does
// not, because the character after the prefix is '2' and not a slash. A path lies within itself.
bool PathWithin(std::string_view path, std::string_view prefix) {
  while (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
  // The trimming above stops at one character, so "/" survives it. Both "/" and an empty prefix
  // contain every path.
  if (prefix == "/" || prefix.empty()) return true;
  // The length test comes first so that the character after the prefix exists when it is read.
  return path == prefix || (path.size() > prefix.size() && path.substr(0, prefix.size()) == prefix &&
                            path[prefix.size()] == '/');
}

std::string ContentModel::ContentHash(std::string_view data) { return hexDigest("", data); }

// The same size and seed give the same bytes each time, and a shorter result is the start of a
// longer one with the same seed. The size must not be negative, as the cast would turn it into a
// huge length.
std::string ContentModel::GeneratedData(int64_t size, uint64_t seed) {
  std::string s(static_cast<size_t>(size), '\0');
  // A state of 0 would stay 0 through the shifts below; the + 1 makes seed 0 start at 1. From
  // there the three steps give a state whose low byte is 0x41, so its first byte is 'A'.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

// The prefix keeps blob ids apart from content hashes of the same bytes. Its length is given
// because the literal has a zero byte inside it: 16 characters and the zero make 17.
std::string ContentModel::BlobID(std::string_view data) {
  return hexDigest(std::string_view("tarnwick.blob.v1\0", 17), data);
}

// The hash is taken before the data is moved away. Putting the same bytes twice gives the same
// hash and one entry.
std::string ContentModel::PutBlob(std::string data) {
  std::string hash = ContentHash(data);
  PutHashedBlob(hash, std::move(data));
  return hash;
}

// The blob is stored under the hash as given; it is not recomputed from the data here.
void ContentModel::PutHashedBlob(const std::string& hash, std::string data) { (void)PutUploadedBlob(hash, data); }

// Returns the blob now stored under the hash. Data is moved out whenever a new blob is built, even
// if another thread stores one first, so callers should not count on it afterwards.
std::shared_ptr<const StoredBlob> ContentModel::PutUploadedBlob(const std::string& hash, std::string& data) {
  // The blob id is a second digest of the bytes: made outside the lock, so
  // that parallel uploads are not served one at a time.
  auto make = [&] {
    // The id has to be made before the next line moves the bytes.
    auto fresh = std::make_shared<StoredBlob>();
    fresh->id = BlobID(data);
    fresh->data = std::move(data);
    return fresh;
  };
  std::shared_ptr<StoredBlob> fresh;
  bool absent;
  {
    std::lock_guard<std::mutex> lock(mu_);
    absent = !blobs_.count(hash);
  }
  // The first look is only a hint about whether to do the digest early; the second lock decides
  // what is stored.
  if (absent) fresh = make();
  std::lock_guard<std::mutex> lock(mu_);
  auto& b = blobs_[hash];
  if (!b) {
    // Normally fresh is ready; make() runs under the lock only if the entry was there at the first
    // look and is not now.
    b = fresh ? std::move(fresh) : make();
  } else if (b->state != "available") {
    // Stored blobs are replaced and not edited, so a reader that holds the old pointer sees no
    // change. The bytes stored earlier are kept; the upload only makes them available again.
    auto copy = std::make_shared<StoredBlob>(*b);
    copy->state = "available";
    b = std::move(copy);
  }
  return b;
}

// The shared pointer stays valid after the lock is released, and a later state change does not
// show through it.
std::shared_ptr<const StoredBlob> ContentModel::FindBlob(std::string_view hash) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = blobs_.find(hash);
  return it == blobs_.end() ? nullptr : it->second;
}

// Puts a changed copy in place of the old blob; an unknown hash is ignored.
void ContentModel::SetBlobState(std::string_view hash, std::string state) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = blobs_.find(hash);
  if (it == blobs_.end()) return;
  auto copy = std::make_shared<StoredBlob>(*it->second);
  copy->state = std::move(state);
  it->second = std::move(copy);
}

// The key and the blob id stay as they were, so the bytes no longer match the hash they are read
// by.
void ContentModel::CorruptBlob(std::string_view hash) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = blobs_.find(hash);
  if (it == blobs_.end()) return;
  auto copy = std::make_shared<StoredBlob>(*it->second);
  copy->data += "(corrupted)";
  it->second = std::move(copy);
}

size_t ContentModel::BlobCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return blobs_.size();
}

// An empty optional deletes the path, otherwise the entry is replaced. Every path named goes into
// touched, even if nothing changes there. The caller must not hold mu_: FindBlob and PutBlob lock
// it, and a std::mutex cannot be locked twice by one thread.
void ContentModel::ApplyChanges(FileTree& files, const std::map<std::string, std::optional<FileChange>>& changes,
                                std::set<std::string>* touched) {
  for (const auto& [path, change] : changes) {
    if (touched) touched->insert(path);
    if (!change) {
      files.Erase(path);
      continue;
    }
    TreeFile f;
    if (change->directory) {
      f.directory = true;
      f.mode = 040000;
      files.Set(path, f);
      continue;
    }
    if (!change->storedHash.empty()) {
      auto blob = FindBlob(change->storedHash);
      f.hash = change->storedHash;
      // An unknown hash gives size 0 and no link target.
      f.size = blob ? static_cast<int64_t>(blob->data.size()) : 0;
      if (change->symlink && blob) f.target = blob->data;
    } else {
      f.hash = PutBlob(change->data);
      f.size = static_cast<int64_t>(change->data.size());
      if (change->symlink) f.target = change->data;
    }
    // A link always gets the link mode, whatever mode the change asks for.
    f.mode = change->symlink ? 0120000 : change->mode;
    f.symlink = change->symlink;
    files.Set(path, f);
  }
}

// Returns the first clash as the file and the path that would lie below it, or nullopt. The tree
// is judged as it would be after the changes, but neither argument is altered.
std::optional<std::pair<std::string, std::string>> ContentModel::FindClash(
    const FileTree& before, const std::map<std::string, std::optional<FileChange>>& changes) const {
  // Only what a change touches can start a clash; the rest of the tree was
  // checked when it was made.
  auto kind = [&](const std::string& p) -> int {  // 0 none, 1 file, 2 folder
    // The changes win over the old tree, so a path they delete counts as absent: deleting "/a" and
    // adding "/a/b" together is no clash.
    if (auto c = changes.find(p); c != changes.end()) return !c->second ? 0 : c->second->directory ? 2 : 1;
    auto it = before.find(p);
    return it == before.end() ? 0 : it->second.directory ? 2 : 1;
  };
  for (const auto& [path, change] : changes) {
    if (!change) continue;
    // Climbs from the parent to the top: for "/a/b/c" it looks at "/a/b", then "/a", and stops
    // before the root.
    for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/', slash - 1)) {
      std::string above = path.substr(0, slash);
      if (kind(above) == 1) return std::make_pair(above, path);
    }
    // A folder may have entries below it, so the checks downwards are for files only.
    if (change->directory) continue;
    // The trailing slash keeps "/a/b.txt" out when the file is "/a/b". Paths with a common prefix
    // are adjacent in sorted order, so each loop can stop at the first that lacks it.
    const std::string prefix = path + "/";
    for (auto it = changes.lower_bound(prefix); it != changes.end() && it->first.starts_with(prefix); ++it) {
      if (it->second) return std::make_pair(path, it->first);
    }
    for (auto it = before.lower_bound(prefix); it != before.end() && it->first.starts_with(prefix); ++it) {
      auto c = changes.find(it->first);
      // A folder can become a file only if the same changes delete all that lay below it.
      if (c == changes.end() || c->second) return std::make_pair(path, it->first);
    }
  }
  return std::nullopt;
}

// The pair ("/a", "/a/b") gives "path /a/b would lie below the file /a".
std::string ClashMessage(const std::pair<std::string, std::string>& clash) {
  return "path " + clash.second + " would lie below the file " + clash.first;
}

// Stores a tree without making a commit or moving the head. An unknown base falls back to the
// head, and with no head either the tree starts empty.
std::string ContentModel::PutTree(std::string_view baseCommitID,
                                  const std::map<std::string, std::optional<FileChange>>& changes) {
  FileTree files;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = commits_.find(baseCommitID);
    if (it == commits_.end()) it = commits_.find(head_);
    if (it != commits_.end()) files = it->second.files;
  }
  ApplyChanges(files, changes, nullptr);
  ContentCommit t;
  t.rootTreeID = ContentHash("tree\n" + files.Digest());
  // Listings are keyed by the id: a tree's own id never names a commit.
  t.id = t.rootTreeID;
  t.files = std::move(files);
  std::lock_guard<std::mutex> lock(mu_);
  std::string id = t.id;
  // The id was copied first because t is moved here. If the tree is stored already, emplace leaves
  // that entry alone.
  trees_.emplace(id, std::move(t));
  return id;
}

std::string ContentModel::Commit(const std::map<std::string, std::optional<FileChange>>& changes) {
  return Commit(changes, CommitInfo{});
}

// Builds on the head's tree: first the moves, then the changes, then the ids and the list of
// changed paths, and last the new commit becomes the head. The lock is released in between because
// ApplyChanges takes it, so calls must not overlap if each is to build on the one before.
std::string ContentModel::Commit(const std::map<std::string, std::optional<FileChange>>& changes, CommitInfo info) {
  FileTree files;
  std::string parent;
  {
    std::lock_guard<std::mutex> lock(mu_);
    parent = head_;
    if (!head_.empty()) files = commits_.at(head_).files;
  }
  FileTree before = files;
  // A first parent other than the head: the change is what this tree
  // holds against that parent's.
  bool againstParent = false;
  // Only the recorded parent and the tree compared against change; the new tree still starts from
  // the head's. A first parent that is not stored is ignored and the head stays the parent.
  if (!info.firstParent.empty() && info.firstParent != parent) {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = commits_.find(info.firstParent); it != commits_.end()) {
      parent = info.firstParent;
      before = it->second.files;
      againstParent = true;
    }
  }
  std::set<std::string> touched;
  // Moves come before changes so that a change can edit a file at its new path. A move whose
  // source is missing is skipped.
  for (const auto& [to, from] : info.moves) {
    auto it = files.find(from);
    if (it == files.end()) continue;
    TreeFile moved = it->second;
    files.Erase(from);
    files.Set(to, moved);
    touched.insert(from);
    touched.insert(to);
  }
  ApplyChanges(files, changes, &touched);
  ContentCommit c;
  c.rootTreeID = ContentHash("tree\n" + files.Digest());
  std::string text = parent + "\n" + c.rootTreeID + "\n";
  // Commits of the same tree still differ by what they say of themselves.
  if (!info.author.empty() || !info.message.empty() || !info.changesetID.empty() || info.gitImport) {
    text += "author " + info.author + "\nchangeset " + info.changesetID + "\n";
    if (info.gitImport) text += "git " + info.gitImport->gitCommitID + "\n";
    text += "\n" + info.message;
  }
  c.id = ContentHash(text);
  c.parent = parent;
  // The time is not part of the hashed text, so the id does not depend on the clock.
  c.createdAt = info.createdAt.empty() ? model_->NowText() : info.createdAt;
  // Against another parent any path may differ, so every path of both trees is a candidate.
  if (againstParent) {
    for (const auto& [path, f] : before) touched.insert(path);
    for (const auto& [path, f] : files) touched.insert(path);
  }
  std::vector<std::string> changed;
  for (const auto& path : touched) {
    auto was = before.find(path), now = files.find(path);
    bool had = was != before.end(), has = now != files.end();
    // Touched paths are only candidates: one that was deleted but never existed, or was written
    // with an equal entry, is left out. The set keeps the result sorted and free of duplicates.
    if (had != has || (had && !SameTreeFile(was->second, now->second))) changed.push_back(path);
  }
  c.changedPaths = std::make_shared<const std::vector<std::string>>(std::move(changed));
  c.files = std::move(files);
  // Moved only now, since the parent, the hashed text and the time above all read info.
  c.info = std::move(info);
  std::lock_guard<std::mutex> lock(mu_);
  // The number rises with each commit, and MainLine sorts by it.
  c.seq = nextSeq_++;
  head_ = c.id;
  commits_[c.id] = std::move(c);
  return head_;
}

// Looks through the commits before the bare trees. If several commits have the same tree, the
// first one met in commits_ is returned.
std::optional<ContentCommit> ContentModel::FindTree(std::string_view treeID) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [id, c] : commits_) {
    if (c.rootTreeID == treeID) return c;
  }
  if (auto it = trees_.find(treeID); it != trees_.end()) return it->second;
  return std::nullopt;
}

// Lists every stored commit reachable from the head, through first and extra parents alike, newest
// first.
std::vector<std::string> ContentModel::MainLine() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<const ContentCommit*> found;
  std::set<std::string_view> seen;
  // These views point into head_ and the stored commits, which is why the lock is held for the
  // whole walk.
  std::vector<std::string_view> todo = {head_};
  bool merges = false;
  while (!todo.empty()) {
    std::string_view id = todo.back();
    todo.pop_back();
    // An empty id marks the end of a line; the seen set lists an ancestor shared by two lines
    // once.
    if (id.empty() || !seen.insert(id).second) continue;
    auto it = commits_.find(id);
    if (it == commits_.end()) continue;
    found.push_back(&it->second);
    todo.push_back(it->second.parent);
    for (const auto& p : it->second.info.extraParents) {
      todo.push_back(p);
      merges = true;
    }
  }
  // A commit is always made after its parents: newest made first lists
  // every commit before its parents.
  if (merges) {
    // Without merges the walk already goes from child to parent, so the sort is skipped.
    std::sort(found.begin(), found.end(), [](const ContentCommit* a, const ContentCommit* b) { return a->seq > b->seq; });
  }
  std::vector<std::string> out;
  out.reserve(found.size());
  for (const auto* c : found) out.push_back(c->id);
  return out;
}

// Follows first parents only, from the head back to the oldest. Each parent must be stored, or
// at() throws; Commit sees to that by taking the head or a commit it has found.
std::vector<std::string> ContentModel::FirstParentLine() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (std::string id = head_; !id.empty();) {
    out.push_back(id);
    id = commits_.at(id).parent;
  }
  return out;
}

std::string ContentModel::Head() const {
  std::lock_guard<std::mutex> lock(mu_);
  return head_;
}

std::optional<ContentCommit> ContentModel::FindCommit(std::string_view id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = commits_.find(id);
  if (it == commits_.end()) return std::nullopt;
  return it->second;
}

// Copies the whole list; SharedListing gives the same entries without the copy.
std::vector<api::TreeEntry> ContentModel::Listing(std::string_view commitID,
                                                  const std::vector<std::string>& includedPaths) const {
  return *SharedListing(commitID, includedPaths);
}

std::shared_ptr<const std::vector<api::TreeEntry>> ContentModel::SharedListing(
    std::string_view commitID, const std::vector<std::string>& includedPaths) const {
  // A commit never changes, so its listing is built once per set of
  // included paths; a large tree is listed page by page, and rebuilding it
  // for every page made the listing quadratic.
  std::string key(commitID);
  // The paths are part of the key in the order given, so the same set in another order is cached
  // separately.
  for (const auto& inc : includedPaths) key += '\n' + inc;
  {
    std::lock_guard<std::mutex> lock(listingMu_);
    if (auto it = listings_.find(key); it != listings_.end()) return it->second;
  }
  // Built without the lock, so two threads may build the same listing; emplace keeps the first,
  // and both callers get equal entries.
  auto built = std::make_shared<const std::vector<api::TreeEntry>>(BuildListing(commitID, includedPaths));
  std::lock_guard<std::mutex> lock(listingMu_);
  // At 64 listings the cache is emptied as a whole. Callers still reading an old one keep it alive
  // through their pointer.
  if (listings_.size() >= 64) listings_.clear();
  listings_.emplace(std::move(key), built);
  return built;
}

// Makes a flat list of the stored entries and the folders their paths imply. The id may be a
// commit's or a tree's from PutTree; an unknown one gives an empty list.
std::vector<api::TreeEntry> ContentModel::BuildListing(std::string_view commitID,
                                                       const std::vector<std::string>& includedPaths) const {
  auto c = FindCommit(commitID);
  if (!c) {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = trees_.find(commitID); it != trees_.end()) c = it->second;
  }
  std::map<std::string, api::TreeEntry> byPath;
  if (!c) return {};
  for (const auto& [path, f] : c->files) {
    std::string root;
    for (const auto& inc : includedPaths) {
      // There is no break, so if several included paths contain the file, the last one counts as
      // its root.
      if (PathWithin(path, inc)) root = inc;
    }
    // An empty list of included paths means the whole tree.
    if (root.empty() && !includedPaths.empty()) continue;
    api::TreeEntry e;
    e.set_path(path);
    e.set_name(baseName(path));
    if (f.directory) {
      e.set_kind(api::ENTRY_KIND_DIRECTORY);
      e.set_mode(f.mode);
    } else {
      e.set_kind(f.symlink ? api::ENTRY_KIND_SYMLINK : api::ENTRY_KIND_FILE);
      e.set_mode(f.mode);
      e.set_blob_id(FindBlob(f.hash)->id);
      // A protobuf string carries UTF-8 only: a target that is not is left
      // out, and read by its content hash like any link's.
      if (ValidUTF8(f.target)) e.set_symlink_target(f.target);
      e.set_size(f.size);
      e.set_content_hash(f.hash);
    }
    byPath[path] = e;
    // The folders between the included path and the file.
    for (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/', slash - 1)) {
      // With the root "/acme/app", the file "/acme/app/x/y.txt" adds "/acme/app/x" and stops at
      // the root, which is not listed for it. With no included paths the climb goes on through
      // "/acme/app" to "/acme".
      std::string dir = path.substr(0, slash);
      if (!root.empty() && !PathWithin(dir, root)) break;
      if (dir == root) break;
      // Keeps an entry already made, so a folder stored with its own mode is not replaced by an
      // implied one.
      if (byPath.count(dir)) continue;
      api::TreeEntry d;
      d.set_path(dir);
      d.set_name(baseName(dir));
      d.set_kind(api::ENTRY_KIND_DIRECTORY);
      d.set_mode(040000);
      byPath[dir] = d;
    }
  }
  std::vector<api::TreeEntry> out;
  // The map hands the entries out in path order, which the binary search in Entry depends on.
  for (auto& [p, e] : byPath) out.push_back(std::move(e));
  return out;
}

// Searches the cached listing of the whole tree, so implied folders are found as well as stored
// entries.
std::optional<api::TreeEntry> ContentModel::Entry(std::string_view commitID, std::string_view path) const {
  auto listing = SharedListing(commitID, {});
  auto it = std::lower_bound(listing->begin(), listing->end(), path,
                             [](const api::TreeEntry& e, std::string_view p) { return e.path() < p; });
  if (it != listing->end() && it->path() == path) return *it;
  return std::nullopt;
}

ContentBehaviour ContentModel::Behaviour() const {
  std::lock_guard<std::mutex> lock(mu_);
  return behaviour_;
}

void ContentModel::SetBehaviour(ContentBehaviour b) {
  std::lock_guard<std::mutex> lock(mu_);
  behaviour_ = std::move(b);
  // The count starts again with each new behaviour, so a read limit applies to the reads made
  // after it was set.
  servedReads_ = 0;
}

// Decides whether one read may succeed. Lost contents are checked first and do not count as
// served.
grpc::Status ContentModel::ServeRead(std::string_view hash) {
  std::lock_guard<std::mutex> lock(mu_);
  if (behaviour_.lostContents.count(std::string(hash))) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "content " + std::string(hash) + " is lost");
  }
  // With a limit of 2, the first two successful reads pass and later ones fail with INTERNAL until
  // the behaviour is set again; 0 turns the limit off.
  if (behaviour_.failReadsAfterFiles > 0 && servedReads_ >= behaviour_.failReadsAfterFiles) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "scripted read failure");
  }
  servedReads_++;
  return grpc::Status::OK;
}

ContentModel& Content(TestServer& server) { return server.model().Ext<ContentModel>(); }

}  // namespace tw::testserver
