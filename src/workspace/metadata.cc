// The base snapshot and conflicts files, and committing a new base.
#include "workspace/metadata.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <limits>

#include "base/coded_error.h"
#include "base/files.h"
#include "base/heap.h"
#include "base/json_scan.h"
#include "cli/workspace_access.h"
#include "store/cache_cmd.h"
#include "workspace/base_index.h"
#include "workspace/snapshot_files.h"
#include "wsmeta/metadata_commit.h"

namespace tw::workspace {
namespace {

// Reads members of one decoded object (ordered or sorted JSON); the first
// type mismatch is kept.
template <class J>
class fieldReader {
 public:
  // Holds only a reference, so the document must outlive the reader. Callers read all the fields
  // they want and check Error() once at the end.
  explicit fieldReader(const J& doc) : doc_(doc) {}

  // An absent or null member leaves *dst as it was, so the defaults of the target struct stand for
  // missing fields.
  void Str(const char* key, std::string* dst) {
    const J* v = find(key);
    if (!v) return;
    if (!v->is_string()) return fail(key, "a string");
    *dst = v->template get<std::string>();
  }
  void U32(const char* key, uint32_t* dst) {
    const J* v = find(key);
    if (!v) return;
    // The integer test comes first, so a fraction such as 1.5 is refused and not cut to 1.
    // 4294967295 is accepted, 4294967296 is not.
    if (!v->is_number_integer() || v->template get<int64_t>() < 0 ||
        v->template get<int64_t>() > std::numeric_limits<uint32_t>::max()) {
      return fail(key, "an unsigned 32-bit number");
    }
    *dst = static_cast<uint32_t>(v->template get<int64_t>());
  }
  void I64(const char* key, int64_t* dst) {
    const J* v = find(key);
    if (!v) return;
    // The parser keeps large positive numbers as unsigned. 9223372036854775808 is one above
    // INT64_MAX and would turn negative in the conversion below, so it is refused here.
    if (!v->is_number_integer() || (v->is_number_unsigned() && v->template get<uint64_t>() > INT64_MAX)) {
      return fail(key, "a 64-bit number");
    }
    *dst = v->template get<int64_t>();
  }
  // Null is returned both for an absent member and for one of the wrong type; only the second
  // leaves an error behind, so a caller that skips on null must still check Error().
  const J* Object(const char* key) {
    const J* v = find(key);
    if (v && !v->is_object()) fail(key, "an object");
    return v && v->is_object() ? v : nullptr;
  }
  const J* Array(const char* key) {
    const J* v = find(key);
    if (v && !v->is_array()) fail(key, "a list");
    return v && v->is_array() ? v : nullptr;
  }
  void Keep(const Err& e) {
    if (!first_ && e) first_ = e;
  }
  Err Error() const { return first_; }

 private:
  const J* find(const char* key) const {
    // A null document passes objectRequired and arrives here; it is read as an object without
    // members.
    if (!doc_.is_object()) return nullptr;
    auto it = doc_.find(key);
    // An explicit null counts as absent, so it is never a type mismatch.
    if (it == doc_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void fail(const char* key, const char* want) {
    if (!first_) first_ = Errorf("{} must be {}", key, want);
  }

  const J& doc_;
  Err first_;
};

template <class J>
Err objectRequired(const J& doc) {
  // Null is let through on purpose: the decoders then return a value with all fields at their
  // defaults.
  if (!doc.is_object() && !doc.is_null()) return MakeError("expected a JSON object");
  return {};
}

// Reads and decodes one metadata file; decoding failures name the file.
template <class T>
Result<T> readDecoded(const std::string& path, bool* missing) {
  // *missing is written only when reading fails, so the caller must set it to false beforehand. A
  // file that exists but does not decode leaves it false, which keeps damage apart from absence.
  auto doc = wsmeta::readMetadataDoc(path);
  if (!doc) {
    *missing = IsNotExist(doc.error());
    return doc.error();
  }
  auto v = T::FromJSON(*doc);
  if (!v) return Wrap(v.error(), "decoding " + path);
  return v;
}

// base_snapshot.json's binary form, built while the file is written and
// stamped with the file written (its inode, size and time, which the rename
// into place keeps); written once the file is in place.
struct builtForm {
  bool stamped = false;
  struct stat written {};
  std::string body;
  // To be called only after the commit succeeded. Does nothing when no base was written or its
  // stat failed, since `stamped` is then still false.
  void Place(const std::string& root) const {
    if (stamped) writeBaseSnapshotForm(root, written, body);
  }
};

// Base snapshots this process wrote: a store's copy of the base is the
// file's content only while none was written since it was read.
std::atomic<uint64_t> baseWrites{0};

std::optional<BaseSnapshotSeen> seenBase(const std::string& root) {
  struct stat st;
  // A missing file, or something other than a regular file, has no fingerprint; callers then
  // cannot claim the base is unchanged.
  if (::stat(wsmeta::twFileOf(root, "base_snapshot.json").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  // The time is in nanoseconds: 2 s and 5 ns give 2000000005. The write counter is part of the
  // value because a rewrite by this process could leave size, inode and time looking the same.
  return BaseSnapshotSeen{static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_ino),
                          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                          baseWrites.load()};
}

// base_snapshot.json's bytes written whole at `path`.
Err writeBaseSnapshotTo(const std::string& path, const std::string& commitID, const BaseSnapshotFiles& files,
                        builtForm* form);

// The files of `snap`, one after another.
BaseSnapshotFiles filesOf(const BaseSnapshot& snap) {
  // Captures the snapshot by reference, so it must stay alive and unmoved until the returned
  // function has run. The first error from `put` ends the run and is passed on.
  return [&snap](const std::function<Err(const BaseSnapshotFile&)>& put) {
    for (const auto& [path, f] : snap.Files) {
      if (Err e = put(f)) return e;
    }
    return Err();
  };
}

}  // namespace

// The order and names of these members are repeated by hand in writeBaseSnapshotTo; a change here
// must be made there too, or the two encodings differ.
Json BaseSnapshotFile::ToJSON() const {
  return JSONObject()
      .Add("path", Path)
      .Add("rel_path", RelPath)
      .Add("content_hash", ContentHash)
      .Add("mode", Mode)
      .Add("size", Size)
      .Build();
}

namespace {

template <class J>
Result<BaseSnapshotFile> decodeFile(const J& doc) {
  if (Err e = objectRequired(doc)) return e;
  BaseSnapshotFile f;
  fieldReader<J> r(doc);
  r.Str("path", &f.Path);
  r.Str("rel_path", &f.RelPath);
  r.Str("content_hash", &f.ContentHash);
  r.U32("mode", &f.Mode);
  r.I64("size", &f.Size);
  if (Err e = r.Error()) return e;
  return f;
}

template <class J>
Result<BaseSnapshot> decodeSnapshot(const J& doc) {
  if (Err e = objectRequired(doc)) return e;
  BaseSnapshot s;
  fieldReader<J> r(doc);
  r.Str("commit_id", &s.CommitID);
  // Without "files" the snapshot is simply empty. A "files" of the wrong type also skips the loop,
  // and the error recorded for it comes out at the end.
  if (const J* files = r.Object("files")) {
    for (auto it = files->begin(); it != files->end(); ++it) {
      auto f = decodeFile(it.value());
      if (!f) return Wrap(f.error(), "files[" + it.key() + "]");
      // Hinting at the end makes each insert cheap when the members come in byte order; other
      // orders still work, only slower.
      s.Files.emplace_hint(s.Files.end(), it.key(), std::move(*f));
    }
  }
  if (Err e = r.Error()) return e;
  return s;
}

// One file entry in the usual form: known members once each, no nulls.
bool scanSnapshotFile(JSONScanner& sc, BaseSnapshotFile* f) {
  if (!sc.beginObject()) return false;
  std::string key;
  unsigned seen = 0;
  // Each known member owns one bit of `seen`. A second "mode" finds bit 8 already set and fails
  // the scan, which leaves the file to the general decoder.
  auto once = [&](unsigned bit) { return (seen & bit) ? sc.fail() : (seen |= bit, true); };
  while (sc.nextMember(&key)) {
    int64_t n = 0;
    if (key == "path") {
      if (!once(1) || !sc.readString(&f->Path)) return false;
    } else if (key == "rel_path") {
      if (!once(2) || !sc.readString(&f->RelPath)) return false;
    } else if (key == "content_hash") {
      if (!once(4) || !sc.readString(&f->ContentHash)) return false;
    } else if (key == "mode") {
      if (!once(8) || !sc.readInt64(&n)) return false;
      // The same range as U32 in the general decoder, so both ways of reading accept the same
      // modes.
      if (n < 0 || n > std::numeric_limits<uint32_t>::max()) return sc.fail();
      f->Mode = static_cast<uint32_t>(n);
    } else if (key == "size") {
      if (!once(16) || !sc.readInt64(&f->Size)) return false;
    } else if (!sc.skipValue()) {
      return false;
    }
  }
  // The loop ends both at the closing brace and on a scan error, so the scanner's state decides
  // which it was.
  return sc.ok();
}

// No value means only that the text is not in the usual form, not that it is invalid:
// decodeBaseSnapshotJSON then parses it again from the start and produces the error, if there is
// one.
std::optional<BaseSnapshot> scanBaseSnapshot(std::string_view text) {
  JSONScanner sc(text);
  BaseSnapshot s;
  std::string key;
  bool commit = false, files = false;
  if (!sc.beginObject()) return std::nullopt;
  while (sc.nextMember(&key)) {
    if (key == "commit_id") {
      if (commit || !sc.readString(&s.CommitID)) return std::nullopt;
      commit = true;
    } else if (key == "files") {
      if (files || !sc.beginObject()) return std::nullopt;
      files = true;
      std::string path;
      while (sc.nextMember(&path)) {
        BaseSnapshotFile f;
        if (!scanSnapshotFile(sc, &f)) return std::nullopt;
        // emplace_hint leaves the map alone when the key exists, so an unchanged size reveals a
        // repeated path without a separate lookup.
        auto before = s.Files.size();
        s.Files.emplace_hint(s.Files.end(), std::move(path), std::move(f));
        if (s.Files.size() == before) return std::nullopt;  // a repeated path
      }
    } else if (!sc.skipValue()) {
      return std::nullopt;
    }
  }
  // Covers a scan error that ended the loops above as well as the end of the text; without it a
  // cut-off file could pass as a shorter snapshot.
  if (!sc.finish()) return std::nullopt;
  return s;
}

}  // namespace

Result<BaseSnapshotFile> BaseSnapshotFile::FromJSON(const Json& doc) { return decodeFile(doc); }

Json BaseSnapshot::ToJSON() const {
  // Starting from an object makes an empty base come out as {} and not null.
  Json files = Json::object();
  for (const auto& [path, f] : Files) AppendMember(files, path, f.ToJSON());  // std::map: byte order
  return JSONObject().Add("commit_id", CommitID).Add("files", std::move(files)).Build();
}

Result<BaseSnapshot> BaseSnapshot::FromJSON(const Json& doc) { return decodeSnapshot(doc); }
Result<BaseSnapshot> BaseSnapshot::FromJSON(const SortedJson& doc) { return decodeSnapshot(doc); }

// Empty fingerprints and hashes are left out. FromJSON leaves absent members empty, so the value
// survives the round trip.
Json Conflict::ToJSON() const {
  return JSONObject()
      .Add("path", Path)
      .Add("conflict_class", ConflictClass)
      .Add("old_base_commit_id", OldBaseCommitID)
      .Add("new_base_commit_id", NewBaseCommitID)
      .AddOmitEmpty("base_fingerprint", BaseFingerprint)
      .AddOmitEmpty("local_fingerprint", LocalFingerprint)
      .AddOmitEmpty("remote_fingerprint", RemoteFingerprint)
      .AddOmitEmpty("base_content_hash", BaseContentHash)
      .AddOmitEmpty("local_content_hash", LocalContentHash)
      .AddOmitEmpty("remote_content_hash", RemoteContentHash)
      .Build();
}

Result<Conflict> Conflict::FromJSON(const Json& doc) {
  if (Err e = objectRequired(doc)) return e;
  Conflict c;
  fieldReader<Json> r(doc);
  r.Str("path", &c.Path);
  r.Str("conflict_class", &c.ConflictClass);
  r.Str("old_base_commit_id", &c.OldBaseCommitID);
  r.Str("new_base_commit_id", &c.NewBaseCommitID);
  r.Str("base_fingerprint", &c.BaseFingerprint);
  r.Str("local_fingerprint", &c.LocalFingerprint);
  r.Str("remote_fingerprint", &c.RemoteFingerprint);
  r.Str("base_content_hash", &c.BaseContentHash);
  r.Str("local_content_hash", &c.LocalContentHash);
  r.Str("remote_content_hash", &c.RemoteContentHash);
  if (Err e = r.Error()) return e;
  return c;
}

Json ConflictState::ToJSON() const {
  // An unset list is written as null and an empty one as []. FromJSON keeps them apart in the same
  // way, because its reader treats null as absent.
  Json list = nullptr;
  if (Conflicts) {
    list = Json::array();
    for (const auto& c : *Conflicts) list.push_back(c.ToJSON());
  }
  return JSONObject()
      .Add("old_base_commit_id", OldBaseCommitID)
      .Add("new_base_commit_id", NewBaseCommitID)
      .AddOmitEmpty("changeset_id", ChangesetID)
      .AddOmitEmpty("patchset_id", PatchsetID)
      .Add("conflicts", std::move(list))
      .Build();
}

Result<ConflictState> ConflictState::FromJSON(const Json& doc) {
  if (Err e = objectRequired(doc)) return e;
  ConflictState s;
  fieldReader<Json> r(doc);
  r.Str("old_base_commit_id", &s.OldBaseCommitID);
  r.Str("new_base_commit_id", &s.NewBaseCommitID);
  r.Str("changeset_id", &s.ChangesetID);
  r.Str("patchset_id", &s.PatchsetID);
  if (const Json* list = r.Array("conflicts")) {
    // Set before the loop, so that an empty list in the file gives an empty list and not an unset
    // one.
    s.Conflicts.emplace();
    for (size_t i = 0; i < list->size(); i++) {
      auto c = Conflict::FromJSON((*list)[i]);
      // The position goes into the error: a bad third entry is reported under conflicts[2].
      if (!c) return Wrap(c.error(), "conflicts[" + std::to_string(i) + "]");
      s.Conflicts->push_back(std::move(*c));
    }
  }
  if (Err e = r.Error()) return e;
  return s;
}

// From 1 MiB of text on, the heap is first prepared for 16 times the text's size, so 2 MiB asks
// for 32 MiB. `path` is used only in error messages.
Result<BaseSnapshot> decodeBaseSnapshotJSON(std::string_view text, const std::string& path) {
  // The file holds one entry per file of the slice: the usual form is read
  // without a document tree; anything else takes the general decoder.
  if (text.size() >= (size_t{1} << 20)) PrepareLargeHeap(text.size() * 16);
  if (auto fast = scanBaseSnapshot(text)) return std::move(*fast);
  auto doc = ParseSortedJSON(text);
  if (!doc) return Wrap(doc.error(), "decoding " + path);
  auto snap = BaseSnapshot::FromJSON(*doc);
  if (!snap) return Wrap(snap.error(), "decoding " + path);
  return snap;
}

Result<BaseSnapshot> ReadBaseSnapshotAt(const std::string& root) {
  auto index = BaseSnapshotIndex::Read(root);
  if (!index) return index.error();
  return index->ToSnapshot();
}

Result<BaseSnapshot> ReadBaseSnapshotForRebuildAt(const std::string& root) {
  auto index = BaseSnapshotIndex::Read(root, true);
  if (!index) return index.error();
  return index->ToSnapshot();
}

Err WriteBaseSnapshotAt(const std::string& root, const BaseSnapshot& snap) {
  return WriteBaseSnapshotFilesAt(root, snap.CommitID, filesOf(snap));
}

Err WriteBaseSnapshotFilesAt(const std::string& root, const std::string& commitID, const BaseSnapshotFiles& files) {
  // Lives outside the commit because the writer callback fills it and Place needs it afterwards.
  builtForm form;
  Err e = wsmeta::MetadataCommit(root)
              .PutWritten("base_snapshot.json",
                          [&](const std::string& path) { return writeBaseSnapshotTo(path, commitID, files, &form); })
              .Commit();
  // After a failed commit the form would describe a file that never came into place, so it is
  // dropped.
  if (!e) form.Place(root);
  return e;
}

namespace {

Err writeBaseSnapshotTo(const std::string& path, const std::string& commitID, const BaseSnapshotFiles& files,
                        builtForm* built) {
  // Written entry by entry, byte for byte as the compact encoder writes
  // ToJSON(): a document tree of a large slice would cost several times the
  // file in memory.
  baseWrites.fetch_add(1);
  // The bytes go to a temporary file that takes the name `path` only at Commit; the early returns
  // below leave without that step.
  auto w = AtomicFileWriter::Create(path, 0644);
  if (!w) return w.error();
  // The binary form is built on the way and written once the JSON file is
  // in place, stamped with the file written (its inode, size and time).
  baseFormBuilder form;
  constexpr size_t kFlushAt = 1 << 20;
  std::string buf;
  // The size is checked after each entry, so the buffer can pass 1 MiB by one entry. The spare
  // 4096 bytes take up that overrun without a reallocation unless an entry is longer.
  buf.reserve(kFlushAt + 4096);
  buf += "{\"commit_id\":";
  AppendJSONString(buf, commitID, true);
  buf += ",\"files\":{";
  bool first = true;
  // Entries are written in the order `files` hands them over. They must come sorted by path and
  // without repeats to match what ToJSON() of the same snapshot gives.
  Err failed = files([&](const BaseSnapshotFile& f) -> Err {
    form.Add(f.Path, f);
    if (!first) buf += ',';
    first = false;
    AppendJSONString(buf, f.Path, true);
    buf += ":{\"path\":";
    AppendJSONString(buf, f.Path, true);
    buf += ",\"rel_path\":";
    AppendJSONString(buf, f.RelPath, true);
    buf += ",\"content_hash\":";
    AppendJSONString(buf, f.ContentHash, true);
    buf += ",\"mode\":";
    buf += std::to_string(f.Mode);
    buf += ",\"size\":";
    buf += std::to_string(f.Size);
    buf += '}';
    if (buf.size() >= kFlushAt) {
      if (Err e = w->Write(buf)) return e;
      // Clearing keeps the capacity, so one allocation normally serves the whole file.
      buf.clear();
    }
    return Err();
  });
  if (failed) return failed;
  buf += "}}\n";
  if (Err e = w->Write(buf)) return e;
  // Taken after the last write, so that size and time are final, and before Commit, while the
  // temporary path still exists. A failed stat is no error: it only means no binary form is
  // written.
  built->stamped = ::stat(w->TempPath().c_str(), &built->written) == 0;
  if (Err e = w->Commit()) return e;
  // Finished only once the JSON file is committed, so a failed write does not pay for it.
  if (built->stamped) built->body = form.Finish(commitID);
  return Err();
}

}  // namespace

Result<ConflictState> ReadConflictStateAt(const std::string& root) {
  bool missing = false;
  auto cs = readDecoded<ConflictState>(wsmeta::twFileOf(root, "conflicts.json"), &missing);
  // No conflicts.json is the normal state without conflicts; any other failure is reported as
  // damaged metadata.
  if (!cs && missing) return ConflictState{};
  if (!cs) return wsmeta::damagedMetadata(root, "conflicts.json", cs.error());
  return cs;
}

Result<BaseSnapshot> readBaseSnapshot(const cli::Runner& r) {
  auto root = cli::workspaceRoot(r);
  if (!root) return root.error();
  return ReadBaseSnapshotAt(*root);
}

Err writeBaseSnapshot(const cli::Runner& r, const BaseSnapshot& snap) {
  auto root = cli::workspaceRoot(r);
  if (!root) return root.error();
  return WriteBaseSnapshotAt(*root, snap);
}

Result<std::pair<ConflictState, bool>> readWorkspaceConflictState(const cli::Runner& r) {
  auto root = cli::workspaceRoot(r);
  if (!root) return root.error();
  auto cs = ReadConflictStateAt(*root);
  if (!cs) return cs.error();
  // Read before the state is moved into the pair.
  bool has = cs->HasConflicts();
  return std::make_pair(std::move(*cs), has);
}

namespace {

// conflicts.json written (a non-empty list), removed (an empty one) or left
// (none given), within a commit.
void putConflicts(wsmeta::MetadataCommit& c, const ConflictState* conflicts) {
  if (conflicts == nullptr) return;
  if (conflicts->HasConflicts()) {
    c.Put("conflicts.json", conflicts->ToJSON());
  } else {
    c.Remove("conflicts.json");
  }
}

// The contents the written conflicts name stay in the object cache.
void pinConflicts(const cli::Runner& r, const std::string& root, const ConflictState* conflicts) {
  // Runs after the commit, because the pinning is given the path of conflicts.json and that file
  // must be in place by then.
  if (conflicts != nullptr && conflicts->HasConflicts()) {
    store::pinConflictContent(r, wsmeta::twFileOf(root, "conflicts.json"));
  }
}

}  // namespace

Err writeWorkspaceConflictState(const cli::Runner& r, const ConflictState& cs) {
  auto root = cli::workspaceRoot(r);
  if (!root) return root.error();
  // Writes the file even for an empty list, unlike putConflicts, which removes it;
  // clearWorkspaceConflictState is the call that takes the file away.
  if (Err e = wsmeta::MetadataCommit(*root).Put("conflicts.json", cs.ToJSON()).Commit()) return e;
  if (cs.HasConflicts()) store::pinConflictContent(r, wsmeta::twFileOf(*root, "conflicts.json"));
  return {};
}

Err clearWorkspaceConflictState(const cli::Runner& r) {
  auto root = cli::workspaceRoot(r);
  if (!root) return root.error();
  return wsmeta::MetadataCommit(*root).Remove("conflicts.json").Commit();
}

Err writeWorkspaceStateAndConflicts(const cli::Runner& r, const State& st, const ConflictState* conflicts) {
  auto root = cli::workspaceRoot(r);
  if (!root) return root.error();
  wsmeta::MetadataCommit c(*root);
  c.Put("state.json", st.ToJSON());
  // Null removes conflicts.json here, whereas for CommitBase and CommitBaseFiles null leaves it as
  // it is. An empty list is written out, not removed.
  if (conflicts != nullptr) {
    c.Put("conflicts.json", conflicts->ToJSON());
  } else {
    c.Remove("conflicts.json");
  }
  if (Err e = c.Commit()) return e;
  pinConflicts(r, *root, conflicts);
  return {};
}

Result<WorkspaceMetadataStore> openWorkspaceMetadataStore(const cli::Runner& r) {
  auto cfg = cli::readWorkspaceConfig(r);
  if (!cfg) return cfg.error();
  auto st = cli::readWorkspaceState(r);
  if (!st) return st.error();
  auto root = cli::workspaceRoot(r);
  if (!root) return root.error();
  // Must be taken before the read: if another process replaces the file in between, the two
  // fingerprints differ and the copy is not tied to the file on disk.
  auto before = seenBase(*root);
  auto base = ReadBaseSnapshotAt(*root);
  if (!base) return base.error();
  WorkspaceMetadataStore store{r, std::move(*cfg), std::move(*st), std::move(*base)};
  // Read once the file was as seen before and after: the copy is its content.
  if (before && seenBase(*root) == before) store.baseSeen = before;
  return store;
}

namespace {

// slice.json, base_snapshot.json (written by `writeBase` at the path it is
// given; none: left as it is), state.json and conflicts.json, changed as one.
Err commitMetadataFiles(const cli::Runner& r, const State& st, const Config& cfg,
                        const std::function<Err(const std::string& path)>& writeBase,
                        const ConflictState* conflicts) {
  auto root = cli::workspaceRoot(r);
  if (!root) return root.error();
  wsmeta::MetadataCommit c(*root);
  c.Put("slice.json", cfg.ToJSON());
  // An empty function leaves base_snapshot.json out of the commit, while the other files still
  // change together.
  if (writeBase) c.PutWritten("base_snapshot.json", writeBase);
  c.Put("state.json", st.ToJSON());
  putConflicts(c, conflicts);
  if (Err e = c.Commit()) return e;
  pinConflicts(r, *root, conflicts);
  return {};
}

}  // namespace

// Decides whether CommitBase may skip rewriting base_snapshot.json. Each doubt (no fingerprint, no
// root, a changed file) answers false, which costs one extra write and not a stale base.
bool WorkspaceMetadataStore::baseUnchanged(const BaseSnapshot& snap) const {
  if (!baseSeen || snap.CommitID != base.CommitID || snap.Files != base.Files) return false;
  auto root = cli::workspaceRoot(runner);
  if (!root) return false;
  // A lazy layer's move is closed by the commit that writes its base.
  if (auto open = wsmeta::openOperation(*root); open && open->Operation == "move") return false;
  return seenBase(*root) == baseSeen;
}

Err WorkspaceMetadataStore::CommitBase(State st, Config cfg, BaseSnapshot snap, const ConflictState* conflicts) {
  // The first non-empty commit wins: snapshot, then state, then config. With an empty snapshot
  // commit, "c2" in the state and "c1" in the config, all three end up with "c2".
  std::string commit = !snap.CommitID.empty() ? snap.CommitID : !st.BaseCommitID.empty() ? st.BaseCommitID
                                                                                          : cfg.BaseCommitID;
  cfg.BaseCommitID = commit;
  st.BaseCommitID = commit;
  snap.CommitID = commit;
  builtForm form;
  std::function<Err(const std::string&)> writeBase = [&](const std::string& path) {
    // Refers to `snap` in place, so `snap` may be moved into the store only after the commit below
    // has run this.
    return writeBaseSnapshotTo(path, snap.CommitID, filesOf(snap), &form);
  };
  // Asked only after snap.CommitID was filled in above, since the commit is part of the
  // comparison. When the write is skipped, `form` stays unstamped and Place does nothing.
  if (baseUnchanged(snap)) writeBase = nullptr;
  if (Err e = commitMetadataFiles(runner, st, cfg, writeBase, conflicts)) return e;
  if (auto root = cli::workspaceRoot(runner)) form.Place(*root);
  // The store changes only after the files did, so a failed commit leaves its members as they
  // were.
  config = std::move(cfg);
  state = std::move(st);
  base = std::move(snap);
  // The write changed the file and the counter, so a new fingerprint is needed for the next commit
  // to recognise this base as its own.
  if (auto root = cli::workspaceRoot(runner)) baseSeen = seenBase(*root);
  return {};
}

// Stages the new slice.json and base_snapshot.json without touching the store's own members. The
// config comes by value, so setting its commit does not reach the caller's copy.
Err WorkspaceMetadataStore::StageForwardBase(Config cfg, const BaseSnapshot& snap) const {
  auto root = cli::workspaceRoot(runner);
  if (!root) return root.error();
  cfg.BaseCommitID = snap.CommitID;
  if (Err e = wsmeta::stageForwardBase(*root, "slice.json", [&](const std::string& path) {
        return WriteJSONFile(path, cfg.ToJSON(), 0644);
      })) {
    return e;
  }
  // Needed by the writer but never placed: the staged file is not yet the workspace's base, and
  // the binary form belongs beside the one in place.
  builtForm form;
  return wsmeta::stageForwardBase(*root, "base_snapshot.json", [&](const std::string& path) {
    return writeBaseSnapshotTo(path, snap.CommitID, filesOf(snap), &form);
  });
}

Err CommitBaseFiles(WorkspaceMetadataStore& store, State st, Config cfg, const std::string& commitID,
                    const BaseSnapshotFiles& files, const ConflictState* conflicts) {
  // Unlike CommitBase, the commit is taken as given, with no fallback to the state or config, and
  // the base is written without asking whether it changed.
  cfg.BaseCommitID = commitID;
  st.BaseCommitID = commitID;
  builtForm form;
  auto writeBase = [&](const std::string& path) { return writeBaseSnapshotTo(path, commitID, files, &form); };
  if (Err e = commitMetadataFiles(store.runner, st, cfg, writeBase, conflicts)) return e;
  if (auto root = cli::workspaceRoot(store.runner)) form.Place(*root);
  store.config = std::move(cfg);
  store.state = std::move(st);
  // The files were streamed to disk and not kept, so store.base now has the right commit but an
  // empty file list; whoever needs the files must read them again.
  store.base = BaseSnapshot{commitID, {}};
  // Without a fingerprint baseUnchanged answers false, so the next CommitBase does not compare
  // against the empty list and writes its base in full.
  store.baseSeen = std::nullopt;
  return {};
}

}  // namespace tw::workspace
