// Metadata commits, their finishing, and the operation record.
#include "wsmeta/metadata_commit.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "base/filepath.h"
#include "base/files.h"
#include "base/repo_path.h"
#include "base/reserved_file.h"
#include "base/test_pause.h"
#include "wsmeta/workspace_meta.h"

namespace tw::wsmeta {
namespace {

constexpr const char* kCommitList = "commit.json";
constexpr const char* kRecord = "operation.json";
constexpr const char* kStaged = ".staged";
constexpr const char* kReserved = ".reserved";

std::mutex& openMu() {
  static std::mutex mu;
  return mu;
}

std::map<std::string, Json>& notedTrees() {
  static std::map<std::string, Json> m;
  return m;
}

std::map<std::string, OperationRecord>& openRecords() {
  static std::map<std::string, OperationRecord> m;
  return m;
}

// Renames into place what was staged, and removes what goes; a step done
// before (its staged file gone, its file already removed) is skipped, so a
// list can be taken again.
Err takeStep(const std::string& root, const std::string& name, bool remove) {
  std::string path = twFileOf(root, name);
  if (remove) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SysError("remove", path);
    return {};
  }
  std::string staged = path + kStaged;
  if (::rename(staged.c_str(), path.c_str()) != 0 && errno != ENOENT) {
    return FileError("rename", staged, errno, path);
  }
  return {};
}

// Makes the renames and removals in .tw last through a power loss.
void syncFolder(const std::string& root) {
  UniqueFd dir(::open(twDirOf(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) (void)::fsync(dir.get());
}

// A name the list may hold: a plain file of .tw.
bool plainName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// What a commit killed before its list was complete left in .tw: staged
// files no list names, and the hidden files of writes cut short. Only
// commits make them, and the caller holds the workspace's lock.
void removeLeftovers(const std::string& root) {
  auto names = ReadDirNames(twDirOf(root));
  if (!names) return;
  for (const auto& n : *names) {
    bool left = n.ends_with(kStaged) || n.ends_with(kReserved) || (n.starts_with(".") && n.find(std::string(kStaged) + ".tmp-") != std::string::npos) ||
                n.starts_with(std::string(".") + kCommitList + ".tmp-") || n.starts_with(std::string(".") + kRecord + ".tmp-");
    if (left) (void)::unlink(twFileOf(root, n).c_str());
  }
}

// The files a move's metadata commit writes once the server holds the
// move, and the list of its steps.
constexpr const char* kCommitRoomNames[] = {"state.json", kDependencyTreeFile, "conflicts.json", kCommitList};
// What each may grow by over what it holds now (an entry more in the tree
// cache, other ids in the state), and the operation record's own room.
constexpr size_t kCommitRoomGrowth = 4096;
constexpr size_t kOperationRoom = 8192;

bool diskFull(const Err& e) {
  int code = FileErrno(e);
  return code == ENOSPC || code == EDQUOT;
}

// Writes `bytes` at .tw/`target` over the room reserved for the file
// `name` (.tw/<name>.reserved), for a write that found the disk full.
// Blanks after a JSON document are white space to its reader.
Err writeFromRoom(const std::string& root, const std::string& name, const std::string& bytes,
                  const std::string& target) {
  UniqueFd dir(::open(twDirOf(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return SysError("open", twDirOf(root));
  return FillReservedFile(dir.get(), name + kReserved, bytes, target, twDirOf(root));
}

// A write of the commit: on a full disk, into the room taken for it when
// there is some (the write's own error stands when there is none).
Err writeOrFill(const std::string& root, const std::string& name, const std::optional<std::string>& bytes,
                const std::function<Err(const std::string& path)>& write, const std::string& target) {
  Err e = write(twFileOf(root, target));
  if (!e || !bytes || !diskFull(e)) return e;
  if (writeFromRoom(root, name, *bytes, target)) return e;
  syncFolder(root);
  return {};
}

}  // namespace

void noteDependencyTree(const std::string& id, Json tree) {
  if (id.empty()) return;
  std::lock_guard<std::mutex> lock(openMu());
  notedTrees()[id] = std::move(tree);
}

std::optional<Json> notedDependencyTree(const std::string& id) {
  std::lock_guard<std::mutex> lock(openMu());
  auto it = notedTrees().find(id);
  if (it == notedTrees().end()) return std::nullopt;
  return it->second;
}

MetadataCommit& MetadataCommit::Put(const std::string& name, const Json& doc, bool compact) {
  if (name == "state.json") state_ = doc;
  JSONWriteOptions opts;
  opts.indent = compact ? -1 : 2;
  opts.escapeHTML = true;
  opts.trailingNewline = true;
  auto text = MarshalJSON(doc, opts);
  if (!text) {
    // Fails at the commit, as the write would.
    Err e = text.error();
    return PutWritten(name, [e](const std::string&) { return e; });
  }
  PutWritten(name, [bytes = *text](const std::string& path) { return WriteAtomicFile(path, bytes, 0644); });
  steps_.back().bytes = std::move(*text);
  return *this;
}

MetadataCommit& MetadataCommit::PutWritten(const std::string& name,
                                           std::function<Err(const std::string& path)> write) {
  steps_.push_back(step{name, false, std::move(write)});
  return *this;
}

MetadataCommit& MetadataCommit::Remove(const std::string& name) {
  steps_.push_back(step{name, true, nullptr});
  return *this;
}

Err MetadataCommit::Commit() {
  if (Err e = MakeDirAll(twDirOf(root_), 0755)) return e;
  bool closes = hasOpenWriteOperation(root_);
  if (!closes) {
    // A lazy workspace's move is done once its new base is recorded.
    auto open = openOperation(root_);
    closes = open && open->Operation == "move" &&
             std::any_of(steps_.begin(), steps_.end(), [](const step& s) { return s.name == "base_snapshot.json"; });
  }
  if (closes) Remove(kRecord);
  if (state_ && state_->is_object()) {
    auto id = state_->find("active_stack_id");
    if (id != state_->end() && id->is_string()) {
      if (auto tree = notedDependencyTree(id->get<std::string>())) {
        Json doc{{"state", *state_}, {"tree", std::move(*tree)}};
        Put(kDependencyTreeFile, doc, true);
      }
    }
  }
  dropUnchanged();
  auto closed = [&] {
    if (closes) {
      setOpenOperation(root_, std::nullopt);
      dropForwardBase(root_);
    }
  };
  if (steps_.empty()) {
    closed();
    return {};
  }
  // One file alone is replaced in one rename, as before.
  if (steps_.size() == 1) {
    const step& s = steps_.front();
    if (Err e = s.remove ? takeStep(root_, s.name, true) : writeOrFill(root_, s.name, s.bytes, s.write, s.name)) {
      return e;
    }
    closed();
    return {};
  }
  for (const auto& s : steps_) {
    if (s.remove) continue;
    if (Err e = writeOrFill(root_, s.name, s.bytes, s.write, s.name + kStaged)) return e;
  }
  Json list = Json::array();
  for (const auto& s : steps_) list.push_back(Json{{"name", s.name}, {"remove", s.remove}});
  JSONWriteOptions compact;
  compact.indent = -1;
  auto listed = MarshalJSON(Json{{"steps", list}}, compact);
  if (!listed) return listed.error();
  if (Err e = writeOrFill(
          root_, kCommitList, *listed,
          [&](const std::string& path) { return WriteAtomicFile(path, *listed, 0644); }, kCommitList)) {
    return e;
  }
  for (const auto& s : steps_) {
    if (Err e = takeStep(root_, s.name, s.remove)) return e;
    TestPausePoint("commit");
  }
  syncFolder(root_);
  std::string listPath = twFileOf(root_, kCommitList);
  if (::unlink(listPath.c_str()) != 0 && errno != ENOENT) return SysError("remove", listPath);
  closed();
  return {};
}

void MetadataCommit::dropUnchanged() {
  std::vector<step> kept;
  kept.reserve(steps_.size());
  for (auto& s : steps_) {
    std::string path = twFileOf(root_, s.name);
    struct stat st;
    if (s.remove) {
      if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) continue;
    } else if (s.bytes && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0644 &&
               static_cast<size_t>(st.st_size) == s.bytes->size()) {
      auto now = ReadRegularFile(path, s.bytes->size());
      if (now && *now == *s.bytes) continue;
    }
    kept.push_back(std::move(s));
  }
  steps_ = std::move(kept);
}

Err finishMetadataCommit(const std::string& root) {
  std::string listPath = twFileOf(root, kCommitList);
  auto doc = readMetadataDoc(listPath);
  if (!doc) {
    if (!IsNotExist(doc.error())) return damagedMetadata(root, kCommitList, doc.error());
    removeLeftovers(root);
    return {};
  }
  // A list that cannot be read was never complete (it is written whole
  // before any step): nothing was taken yet.
  if (doc->is_object() && doc->contains("steps") && (*doc)["steps"].is_array()) {
    for (const auto& s : (*doc)["steps"]) {
      if (!s.is_object() || !s.contains("name") || !s["name"].is_string()) continue;
      std::string name = s["name"].get<std::string>();
      if (!plainName(name)) continue;
      bool remove = s.contains("remove") && s["remove"].is_boolean() && s["remove"].get<bool>();
      if (Err e = takeStep(root, name, remove)) return e;
    }
    syncFolder(root);
  }
  if (::unlink(listPath.c_str()) != 0 && errno != ENOENT) return SysError("remove", listPath);
  removeLeftovers(root);
  // A base staged for a move whose record is gone is no one's.
  struct stat st;
  if (::stat(twFileOf(root, kRecord).c_str(), &st) != 0 && errno == ENOENT) dropForwardBase(root);
  return {};
}

// ---- The operation record.

namespace {

Json stateJSON(const std::optional<FileState>& s) {
  if (!s) return nullptr;
  return Json{{"content_hash", s->Hash}, {"mode", s->Mode}};
}

Result<std::optional<FileState>> stateOf(const Json& j) {
  if (j.is_null()) return std::optional<FileState>();
  if (!j.is_object() || !j.contains("content_hash") || !j["content_hash"].is_string() || !j.contains("mode") ||
      !j["mode"].is_number_unsigned()) {
    return MakeError("a file state must hold content_hash and mode");
  }
  return std::optional<FileState>(FileState{j["content_hash"].get<std::string>(), j["mode"].get<uint32_t>()});
}

// A path the record names must be one the command could have written: a
// clean relative path below the root, outside .tw. Anything else (absolute,
// "..", doubled slashes) was not written by tw and is never acted on.
Err checkRecordPath(const std::string& path) {
  auto inside = PathInside(path, InsideRule{.noDotDot = true});
  if (path.empty() || IsAbsPath(path) || !inside || *inside != path || path == ".") {
    return MakeError("the path " + PathForMessage(path) + " is not a clean workspace-relative path");
  }
  if (CheckReservedNames(path)) return MakeError("the path " + PathForMessage(path) + " lies in .tw or .git");
  return {};
}

std::string textOf(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Json OperationRecord::ToJSON() const {
  Json files = Json::array();
  for (const auto& f : Files) files.push_back(Json{{"path", f.Path}, {"from", stateJSON(f.From)}, {"to", stateJSON(f.To)}});
  JSONObject o;
  o.Add("operation", Operation)
      .Add("command", Command)
      .Add("pid", Pid)
      .Add("started", Started)
      .AddOmitEmpty("target", Target)
      .AddOmitEmpty("from_base", FromBase)
      .Add("files", std::move(files));
  if (!Folders.empty()) o.Add("folders", Json(Folders));
  if (Forward) {
    Json fw{{"changeset_id", Forward->ChangesetID},
            {"patchset_id", Forward->PatchsetID},
            {"conflicts", Forward->Conflicts ? *Forward->Conflicts : Json()}};
    if (!Forward->StackID.empty()) fw["stack_id"] = Forward->StackID;
    if (!Forward->BaseCommitID.empty()) fw["base_commit_id"] = Forward->BaseCommitID;
    if (!Forward->AfterPatchsetID.empty()) fw["after_patchset_id"] = Forward->AfterPatchsetID;
    if (!Forward->Kind.empty()) fw["kind"] = Forward->Kind;
    if (Forward->First) fw["first_patchset"] = true;
    o.Add("forward", std::move(fw));
  }
  return std::move(o).Build();
}

Result<OperationRecord> OperationRecord::FromJSON(const Json& doc) {
  if (!doc.is_object()) return MakeError("expected a JSON object");
  OperationRecord rec;
  rec.Operation = textOf(doc, "operation");
  rec.Command = textOf(doc, "command");
  rec.Started = textOf(doc, "started");
  rec.Target = textOf(doc, "target");
  rec.FromBase = textOf(doc, "from_base");
  if (auto it = doc.find("pid"); it != doc.end() && it->is_number_integer()) rec.Pid = it->get<int64_t>();
  auto files = doc.find("files");
  if (files != doc.end() && files->is_array()) {
    for (const auto& f : *files) {
      if (!f.is_object() || !f.contains("path") || !f["path"].is_string()) return MakeError("a file needs a path");
      OperationFile of;
      of.Path = f["path"].get<std::string>();
      if (Err e = checkRecordPath(of.Path)) return e;
      auto from = stateOf(f.value("from", Json()));
      if (!from) return from.error();
      auto to = stateOf(f.value("to", Json()));
      if (!to) return to.error();
      of.From = *from;
      of.To = *to;
      rec.Files.push_back(std::move(of));
    }
  }
  if (auto dirs = doc.find("folders"); dirs != doc.end() && dirs->is_array()) {
    for (const auto& d : *dirs) {
      if (!d.is_string()) return MakeError("a folder must be a path");
      if (Err e = checkRecordPath(d.get<std::string>())) return e;
      rec.Folders.push_back(d.get<std::string>());
    }
  }
  if (auto fw = doc.find("forward"); fw != doc.end() && fw->is_object()) {
    OperationForward f;
    f.ChangesetID = textOf(*fw, "changeset_id");
    f.PatchsetID = textOf(*fw, "patchset_id");
    f.StackID = textOf(*fw, "stack_id");
    f.BaseCommitID = textOf(*fw, "base_commit_id");
    f.AfterPatchsetID = textOf(*fw, "after_patchset_id");
    f.Kind = textOf(*fw, "kind");
    if (auto first = fw->find("first_patchset"); first != fw->end()) {
      if (!first->is_boolean()) return MakeError("first_patchset must be true or false");
      f.First = first->get<bool>();
    }
    if (auto c = fw->find("conflicts"); c != fw->end() && c->is_object()) f.Conflicts = *c;
    rec.Forward = std::move(f);
  }
  return rec;
}

namespace {
constexpr const char* kForward = ".forward";
constexpr const char* kForwardNames[] = {"slice.json", "base_snapshot.json"};
}  // namespace

std::string forwardBasePath(const std::string& root, const std::string& name) { return twFileOf(root, name) + kForward; }

Err stageForwardBase(const std::string& root, const std::string& name,
                     const std::function<Err(const std::string& path)>& write) {
  if (Err e = MakeDirAll(twDirOf(root), 0755)) return e;
  return write(forwardBasePath(root, name));
}

void dropForwardBase(const std::string& root) {
  for (const char* name : kForwardNames) (void)::unlink(forwardBasePath(root, name).c_str());
}

Result<std::optional<OperationRecord>> readOperationRecord(const std::string& root) {
  std::string path = twFileOf(root, kRecord);
  auto doc = readMetadataDoc(path);
  if (!doc) {
    if (IsNotExist(doc.error())) return std::optional<OperationRecord>();
    return damagedMetadata(root, kRecord, Wrap(doc.error(), "reading " + path));
  }
  auto rec = OperationRecord::FromJSON(*doc);
  if (!rec) return damagedMetadata(root, kRecord, Wrap(rec.error(), "decoding " + path));
  return std::optional<OperationRecord>(std::move(*rec));
}

Err writeOperationRecord(const std::string& root, const OperationRecord& rec) {
  return writeRecordFile(root, kRecord, rec.ToJSON());
}

Err removeOperationRecord(const std::string& root) {
  std::string path = twFileOf(root, kRecord);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SysError("remove", path);
  syncFolder(root);
  dropForwardBase(root);
  return {};
}

Err reserveRecordRoom(const std::string& root, const std::string& name, size_t bytes) {
  if (Err e = MakeDirAll(twDirOf(root), 0755)) return e;
  UniqueFd dir(::open(twDirOf(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return SysError("open", twDirOf(root));
  return ReserveFile(dir.get(), name + kReserved, bytes, 0644, twDirOf(root));
}

Err writeRecordFile(const std::string& root, const std::string& name, const Json& doc) {
  if (Err e = MakeDirAll(twDirOf(root), 0755)) return e;
  JSONWriteOptions opts;
  opts.indent = -1;
  opts.escapeHTML = true;
  opts.trailingNewline = true;
  auto text = MarshalJSON(doc, opts);
  if (!text) return text.error();
  Err e = WriteAtomicFile(twFileOf(root, name), *text, 0644);
  int code = FileErrno(e);
  if (code != ENOSPC && code != EDQUOT) return e;
  std::string reserved = name + kReserved;
  UniqueFd dir(::open(twDirOf(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return e;
  // Blanks after the document are white space to a JSON reader. A record
  // put there from room before is room again.
  if (FillRoomFor(dir.get(), reserved, *text, name, twDirOf(root))) return e;
  syncFolder(root);
  return {};
}

Err reserveMoveRoom(const std::string& root) {
  if (Err e = MakeDirAll(twDirOf(root), 0755)) return e;
  UniqueFd dir(::open(twDirOf(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return SysError("open", twDirOf(root));
  auto sizeOf = [&](const std::string& name) -> size_t {
    struct stat st;
    return ::fstatat(dir.get(), name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode) ? size_t(st.st_size) : 0;
  };
  auto take = [&](const std::string& name, size_t bytes) -> Err {
    struct stat st;
    std::string room = name + kReserved;
    if (::fstatat(dir.get(), room.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !CheckReservedRoom(st, bytes, twDirOf(root) + "/" + room)) {
      return {};
    }
    (void)::unlinkat(dir.get(), room.c_str(), 0);
    return ReserveFile(dir.get(), room, bytes, 0644, twDirOf(root));
  };
  // The record as it stands (a move's files listed) and the conflicts it may carry.
  if (Err e = take(kRecord, sizeOf(kRecord) + sizeOf("conflicts.json") + kOperationRoom)) return e;
  for (const char* name : kCommitRoomNames) {
    if (Err e = take(name, sizeOf(name) + kCommitRoomGrowth)) return e;
  }
  return {};
}

void releaseMoveRoom(const std::string& root) {
  releaseRecordRoom(root, kRecord);
  for (const char* name : kCommitRoomNames) releaseRecordRoom(root, name);
}

void releaseRecordRoom(const std::string& root, const std::string& name) {
  (void)::unlink(twFileOf(root, name + kReserved).c_str());
}

std::optional<OperationRecord> openOperation(const std::string& root) {
  std::lock_guard<std::mutex> lock(openMu());
  auto it = openRecords().find(workspaceKey(root));
  if (it == openRecords().end()) return std::nullopt;
  return it->second;
}

bool hasOpenWriteOperation(const std::string& root) {
  std::lock_guard<std::mutex> lock(openMu());
  auto it = openRecords().find(workspaceKey(root));
  return it != openRecords().end() && it->second.Operation == "write";
}

void setOpenOperation(const std::string& root, std::optional<OperationRecord> rec) {
  std::lock_guard<std::mutex> lock(openMu());
  if (rec) {
    openRecords()[workspaceKey(root)] = std::move(*rec);
  } else {
    openRecords().erase(workspaceKey(root));
  }
}

}  // namespace tw::wsmeta
