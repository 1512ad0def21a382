// Conflict records, side readers and conflict-marker files.
#include "workspace/sync_conflicts.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>

#include <fmt/format.h>

#include "base/coded_error.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "diffutil/line_diff.h"
#include "proto/core/v1/repository.pb.h"
#include "store/blob_stream.h"
#include "store/content_hash.h"
#include "store/reader.h"
#include "workspace/confined.h"
#include "workspace/edit_source.h"
#include "workspace/operation.h"
#include "workspace/paths.h"

namespace tw::workspace {
namespace {

// Text that marks a file as still conflicted. The first six strings repeat the opening, base and
// closing lines written by workspaceConflictContentInRoot and materializeStackRestackConflicts;
// change one there without changing it here and those files would no longer be recognised. The
// bare ======= line is not listed, so a text holding only that does not count.
constexpr std::string_view kMarkers[] = {
    "<<<<<<< tarnwick local",        "||||||| tarnwick base",        ">>>>>>> tarnwick remote",
    "<<<<<<< tarnwick update local", "||||||| tarnwick update base", ">>>>>>> tarnwick update remote",
    "<<<<<<< changeset",             ">>>>>>> upstream",
};

// A side's bytes with one line feed added when empty or unterminated.
std::string section(std::string_view data) {
  // The line feed keeps the next marker on a line of its own: "a" becomes "a\n" and empty data
  // becomes a blank line.
  std::string out(data);
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

// A side without the file gets a sentence in place of content, which tells it apart from an empty
// file, shown as a blank line.
std::string syncSection(const sideBytes& side, std::string_view name) {
  if (!side) return fmt::format("({} side deleted this file)\n", name);
  return section(*side);
}

bool isNotFoundStatus(const Err& e) { return StatusCodeOf(e) == StatusCode::NotFound; }

// The cached object under `hash` when the cache holds it; a content that
// does not hash to its name fails with `mismatch`.
template <class Mismatch>
Result<sideBytes> readCachedChecked(const store::ObjectCache* cache, const std::string& hash, Mismatch mismatch) {
  // An empty result here means "not in the cache", not "deleted"; both callers go on to ask the
  // server when they have a client.
  if (cache == nullptr || hash.empty() || !cache->Exists(hash)) return sideBytes();
  // The object can disappear between Exists and Read, so a plain not-exist error also counts as a
  // miss.
  auto data = cache->Read(hash);
  if (!data) {
    // A damaged copy is gone now; the caller fetches it again where it can,
    // and never takes it for a side that deleted the file.
    if (IsNotExist(data.error()) && !store::IsDamagedObject(data.error())) return sideBytes();
    return data.error();
  }
  std::string got = store::RawContentHash(*data);
  if (got != hash) return mismatch(got);
  return sideBytes(std::move(*data));
}

// The path of abs relative to root, checked as a confined relative path.
Result<std::string> relativeUnder(const std::string& root, const std::string& abs) {
  // Both paths are made absolute and normalised as text, without resolving links: root /w and abs
  // /w/a/../b.txt give b.txt. An abs outside the root comes out starting with "..", and
  // cleanConfinedRelPath judges the result.
  std::filesystem::path r = std::filesystem::absolute(root).lexically_normal();
  std::filesystem::path a = std::filesystem::absolute(abs).lexically_normal();
  std::string rel = a.lexically_relative(r).generic_string();
  auto clean = cleanConfinedRelPath(rel);
  if (!clean) return clean.error();
  return *clean;
}

}  // namespace

// The form is the hash, a colon and the octal mode, for example "ab12:100644". Other code here
// reads it back: restackMarkerMode parses the digits after the last colon, and conflictSideDeleted
// looks for "missing", so the format must stay in step with both.
std::string workspaceFileFingerprint(bool present, const BaseSnapshotFile& f) {
  if (!present) return "missing";
  return fmt::format("{}:{:o}", f.ContentHash, normalizedMode(f.Mode));
}

// The flags say whether base, local and remote have the file. The last return takes every
// remaining mix, such as a file only the base has. conflictSideDeleted compares against three of
// these strings, so renaming one changes its answers.
std::string workspaceConflictClass(bool b, bool l, bool r) {
  if (b && l && r) return "content";
  if (!b && l && r) return "add/add";
  if (b && !l && r) return "delete/modify-local";
  if (b && l && !r) return "modify/delete-remote";
  return "modify/delete";
}

Conflict workspaceConflict(const std::string& oldBase, const std::string& newBase, const std::string& path,
                           const BaseSnapshotFile* base, const BaseSnapshotFile* local,
                           const BaseSnapshotFile* remote) {
  // Stands in for an absent side only so that there is an object to pass by reference; with
  // present false the fingerprint is "missing" and its fields are not read.
  static const BaseSnapshotFile none;
  Conflict c;
  c.Path = path;
  c.ConflictClass = workspaceConflictClass(base != nullptr, local != nullptr, remote != nullptr);
  c.OldBaseCommitID = oldBase;
  c.NewBaseCommitID = newBase;
  c.BaseFingerprint = workspaceFileFingerprint(base != nullptr, base ? *base : none);
  c.LocalFingerprint = workspaceFileFingerprint(local != nullptr, local ? *local : none);
  c.RemoteFingerprint = workspaceFileFingerprint(remote != nullptr, remote ? *remote : none);
  c.BaseContentHash = base ? base->ContentHash : "";
  c.LocalContentHash = local ? local->ContentHash : "";
  c.RemoteContentHash = remote ? remote->ContentHash : "";
  return c;
}

std::vector<std::string> workspaceConflictPaths(const std::vector<Conflict>& conflicts) {
  std::vector<std::string> out;
  out.reserve(conflicts.size());
  for (const auto& c : conflicts) out.push_back(c.Path);
  std::sort(out.begin(), out.end());
  return out;
}

// A single marker anywhere in the content is enough, even in the middle of a line, so a file with
// only some of its marker lines removed still counts as conflicted.
bool hasWorkspaceConflictMarkers(std::string_view content) {
  for (std::string_view m : kMarkers) {
    if (content.find(m) != std::string_view::npos) return true;
  }
  return false;
}

// Tells whether something local occupies the place where rel would be written: a directory at rel
// itself, or a regular file where a parent folder is needed. A root that cannot be opened gives
// false.
bool blockedByLocalTree(const std::string& root, std::string_view rel) {
  auto h = ConfinedRoot::Open(root);
  if (!h) return false;
  struct stat st;
  // Lstat returns an error, so the negation means the path exists; then only a directory blocks
  // it.
  if (!h->Lstat(rel, &st)) return S_ISDIR(st.st_mode);
  // Tries the parents from the top: for a/b/c first a, then a/b. A parent that cannot be examined,
  // such as a missing one, ends the search with false, since nothing below it can be in the way.
  for (size_t slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', slash + 1)) {
    if (h->Lstat(rel.substr(0, slash), &st)) return false;
    if (S_ISREG(st.st_mode)) return true;
  }
  return false;
}

// Whether a conflict is resolved is read from the files on disk, not from the record: a path stays
// in the result as long as its file holds a marker.
Result<std::vector<std::string>> unresolvedWorkspaceConflictPaths(const std::string& root, const Config& ws,
                                                                  const ConflictState& cs) {
  std::vector<std::string> out;
  if (!cs.Conflicts) return out;
  for (const auto& c : *cs.Conflicts) {
    auto rel = workspaceRelPath(ws, c.Path);
    if (!rel) return rel.error();
    auto data = ReadConfinedFile(root, *rel);
    if (!data) {
      // A file that was deleted, or whose place a local directory or file has taken, counts as
      // resolved. Other read errors stop the check, so an unreadable file is not mistaken for a
      // resolved one.
      if (IsNotExist(data.error()) || blockedByLocalTree(root, *rel)) continue;
      return translateWorkspaceError(data.error());
    }
    if (hasWorkspaceConflictMarkers(*data)) out.push_back(c.Path);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Looks in the cache by content hash first, then reads the path at the given commit from the
// server. A null f means the side has no such file.
Result<sideBytes> remoteFileBytes(const Context& ctx, const store::RepositoryServiceClient* repo,
                                  const store::ObjectCache* cache, const std::string& commit,
                                  const BaseSnapshotFile* f) {
  if (f == nullptr) return sideBytes();
  const std::string& want = f->ContentHash;
  auto cached = readCachedChecked(cache, want, [&](const std::string& got) -> Err {
    return Errorf("cached content hash mismatch for {}: got {}, want {}", f->Path, got, want);
  });
  // A damaged cached copy is an error only when there is no server client; otherwise the content
  // is fetched again below.
  if (!cached && (repo == nullptr || !store::IsDamagedObject(cached.error()))) return cached.error();
  if (cached && *cached) return cached;
  if (repo == nullptr) return sideBytes();
  v1::ReadFileRequest req;
  req.set_commit_id(commit);
  req.set_path(f->Path);
  auto resp = repo->ReadFile(ctx, req, rpc::CallOptions{.compress = true});
  if (!resp) {
    if (isNotFoundStatus(resp.error())) return sideBytes();
    return resp.error();
  }
  std::string data = std::move(*resp->mutable_data());
  std::string got;
  if (cache != nullptr) {
    auto put = cache->PutBytes(data, store::Existing::Verify);
    if (!put) return put.error();
    got = put->ContentHash;
  } else {
    got = store::RawContentHash(data);
  }
  // An entry without a recorded hash is accepted as received; with one, the bytes must match it,
  // or a conflict file could show content that is not this side's.
  if (!want.empty() && got != want) {
    return Errorf("remote content hash mismatch for {}: got {}, want {}", f->Path, got, want);
  }
  return sideBytes(std::move(data));
}

Result<sideBytes> confinedLocalWorkspaceFileBytes(const std::string& root, const store::ObjectCache* cache,
                                                  const workingFile* w) {
  if (w == nullptr) return sideBytes();
  // Without a path on disk the content is known only by its hash, so it has to come from the
  // cache.
  if (w->AbsPath.empty()) {
    auto cached = store::readVerifiedCachedBytes(cache, w->ContentHash);
    if (!cached) return cached.error();
    return sideBytes(std::move(*cached));
  }
  std::string dir = root;
  std::string rel;
  if (dir.empty()) {
    // No root: the file's own folder confines the read.
    auto [d, r] = splitConfinedWorkingPath(*w);
    dir = d;
    rel = r;
  } else {
    auto r = relativeUnder(root, w->AbsPath);
    if (!r) return r.error();
    rel = *r;
  }
  auto h = ConfinedRoot::Open(std::filesystem::absolute(dir).lexically_normal().string());
  if (!h) return h.error();
  struct stat st;
  // The file may have gone since the working files were listed; here and at the two reads below
  // that gives an absent side, not an error.
  if (Err e = h->Lstat(rel, &st)) {
    if (IsNotExist(e)) return sideBytes();
    return e;
  }
  // The content of a link is its target text; the file it points to is not opened.
  if (S_ISLNK(st.st_mode) || IsSymlinkMode(w->Mode)) {
    auto target = h->Readlink(rel);
    if (!target) {
      if (IsNotExist(target.error())) return sideBytes();
      return target.error();
    }
    return sideBytes(std::move(*target));
  }
  auto fd = h->OpenFile(rel, O_RDONLY | O_CLOEXEC);
  if (!fd) {
    if (IsNotExist(fd.error())) return sideBytes();
    return fd.error();
  }
  store::FdReader reader(fd->get(), w->AbsPath);
  auto data = store::ReadAll(reader);
  if (!data) return data.error();
  return sideBytes(std::move(*data));
}

// An absent side counts as text, so that a conflict between a change and a deletion still gets a
// marker file.
bool isTextConflictSide(const sideBytes& side) {
  if (!side) return true;
  // Lines are bytes: Latin-1 or Shift-JIS text merges and gets markers like
  // any other. Binary is what the diff and git merge-file take for binary:
  // a zero byte among the first 8000.
  return !diffutil::isBinary(*side);
}

// The place where the working file was actually found wins; the path computed from ws is used only
// when there is no such entry, no root or no path on disk.
Result<std::string> resolveConfinedWorkspaceRel(const std::string& root, const WorkingFiles* working,
                                                const std::string& path, const Config& ws) {
  if (working != nullptr && !root.empty()) {
    auto it = working->find(path);
    if (it != working->end() && !it->second.AbsPath.empty()) return relativeUnder(root, it->second.AbsPath);
  }
  return workspaceRelPath(ws, path);
}

Result<std::optional<conflictContent>> workspaceConflictContentInRoot(const syncSides& s, const Conflict& c) {
  auto find = [&](const FileMap* m) -> const BaseSnapshotFile* {
    if (m == nullptr) return nullptr;
    auto it = m->find(c.Path);
    return it == m->end() ? nullptr : &it->second;
  };
  const BaseSnapshotFile* b = find(s.base);
  const BaseSnapshotFile* r = find(s.remote);
  const workingFile* l = nullptr;
  if (s.working != nullptr) {
    auto it = s.working->find(c.Path);
    if (it != s.working->end()) l = &it->second;
  }
  // The base side is read at the old base commit and the remote side at the new one; swapping them
  // would ask the server for the wrong versions.
  auto base = remoteFileBytes(s.ctx, s.repo, s.cache, s.oldBase, b);
  if (!base) return base.error();
  auto local = confinedLocalWorkspaceFileBytes(s.root, s.cache, l);
  if (!local) return local.error();
  auto remote = remoteFileBytes(s.ctx, s.repo, s.cache, s.newBase, r);
  if (!remote) return remote.error();
  // One binary side is enough to give up on markers; the empty optional tells
  // materializeWorkspaceConflict to write nothing.
  if (!isTextConflictSide(*base) || !isTextConflictSide(*local) || !isTextConflictSide(*remote)) {
    return std::optional<conflictContent>();
  }
  conflictContent out;
  out.data = "<<<<<<< tarnwick local\n" + syncSection(*local, "local") + "||||||| tarnwick base\n" +
             syncSection(*base, "base") + "=======\n" + syncSection(*remote, "remote") +
             ">>>>>>> tarnwick remote\n";
  // The first non-zero mode wins, in the order local, remote, base: with no local file and a
  // remote of 0100755 the result is 0100755.
  for (uint32_t m : {l ? l->Mode : 0u, r ? r->Mode : 0u, b ? b->Mode : 0u}) {
    if (m != 0) {
      out.mode = m;
      break;
    }
  }
  out.mode = normalizedMode(out.mode);
  return std::optional<conflictContent>(std::move(out));
}

Err materializeWorkspaceConflict(const syncSides& s, const Conflict& c) {
  auto rel = resolveConfinedWorkspaceRel(s.root, s.working, c.Path, s.ws);
  if (!rel) return rel.error();
  // A blocked path, like a binary side below, ends in success without a file written, so success
  // does not prove that markers are on disk.
  if (blockedByLocalTree(s.root, *rel)) return {};
  auto content = workspaceConflictContentInRoot(s, c);
  if (!content) return content.error();
  if (!*content) return {};
  // Marker text cannot serve as a link's target, so a link is written as a plain file.
  uint32_t mode = IsSymlinkMode((*content)->mode) ? 0100644 : (*content)->mode;
  store::StringReader reader((*content)->data);
  return writeConfinedWorkspaceFile(s.root, *rel, mode, reader).err;
}

Err unresolvedConflictsError(const std::vector<std::string>& paths, const std::string& hint) {
  std::string listed;
  // At most five paths are named: seven paths give five names and "and 2 more".
  for (size_t i = 0; i < paths.size() && i < 5; i++) listed += (i ? ", " : "") + TerminalSafeLine(paths[i]);
  if (paths.size() > 5) listed += fmt::format(" and {} more", paths.size() - 5);
  return UserError("unresolved_conflicts", "workspace has unresolved sync conflicts in " + listed, hint);
}

// ---- Restack conflicts.

Result<sideBytes> readConflictContentHash(const Context& ctx, const store::BlobServiceClient* blob,
                                          const v1::SliceRef* ref, const store::ObjectCache* cache,
                                          const std::string& hash) {
  auto cached = readCachedChecked(cache, hash, [&](const std::string& got) -> Err {
    return Errorf("conflict cached content hash mismatch: got {}, want {}", got, hash);
  });
  if (!cached && (blob == nullptr || !store::IsDamagedObject(cached.error()))) return cached.error();
  if (cached && *cached) return cached;
  if (blob == nullptr) return sideBytes();
  auto data = store::readBlobStreamBytes(ctx, *blob, ref, hash, 0, 0);
  if (!data) {
    if (isNotFoundStatus(data.error())) return sideBytes();
    return data.error();
  }
  std::string got;
  if (cache != nullptr) {
    auto put = cache->PutBytes(*data, store::Existing::Verify);
    if (!put) return put.error();
    got = put->ContentHash;
  } else {
    got = store::RawContentHash(*data);
  }
  // The hash is the only name this content has, so it is compared in every case, unlike in
  // remoteFileBytes, which accepts an entry without one.
  if (got != hash) return Errorf("conflict content hash mismatch: got {}, want {}", got, hash);
  return sideBytes(std::move(*data));
}

// The fingerprint is asked first and the conflict class only after it. Any side name other than
// base or local is taken as remote. The class "modify/delete" does not say which side is gone, so
// it gives false.
bool conflictSideDeleted(const Conflict& c, std::string_view side) {
  const std::string& fp = side == "base"    ? c.BaseFingerprint
                          : side == "local" ? c.LocalFingerprint
                                            : c.RemoteFingerprint;
  std::string f = ToLowerASCII(TrimSpace(fp));
  if (f == "delete" || f == "missing") return true;
  std::string cls = ToLowerASCII(TrimSpace(c.ConflictClass));
  if (side == "base") return cls == "add/add";
  if (side == "local") return cls == "delete/modify-local";
  return cls == "modify/delete-remote";
}

Result<std::string> stackRestackConflictSide(const Context& ctx, const store::BlobServiceClient* blob,
                                             const v1::SliceRef* ref, const store::ObjectCache* cache,
                                             const std::string& name, const std::string& hashIn, bool deleted) {
  std::string hash = TrimSpace(hashIn);
  // The deleted flag matters only without a hash; a side that has one is looked up. Missing,
  // unavailable and binary content each become a sentence, so unlike in a sync, one binary side
  // does not prevent the marker file.
  if (hash.empty() && deleted) return fmt::format("({} side deleted this file)\n", name);
  if (hash.empty()) return fmt::format("({} side content was not returned)\n", name);
  auto data = readConflictContentHash(ctx, blob, ref, cache, hash);
  if (!data) return data.error();
  if (!*data) return fmt::format("({} side content is unavailable: {})\n", name, hash);
  if (!isTextConflictSide(*data)) return fmt::format("({} side is binary: {})\n", name, hash);
  return section(**data);
}

namespace {

// The mode a restack's marker file gets: that of the file it replaces, else
// the first side's whose fingerprint names one ("<hash>:<octal mode>"); an
// executable stays executable, a link becomes a plain file.
uint32_t restackMarkerMode(const std::string& root, const std::string& rel, const Conflict& c) {
  if (auto h = ConfinedRoot::Open(root)) {
    struct stat st;
    if (!h->Lstat(rel, &st) && S_ISREG(st.st_mode)) return (st.st_mode & 0111) ? 0100755 : 0100644;
  }
  for (const std::string* fp : {&c.LocalFingerprint, &c.RemoteFingerprint, &c.BaseFingerprint}) {
    auto colon = fp->rfind(':');
    if (colon == std::string::npos) continue;
    uint32_t mode = 0;
    auto digits = std::string_view(*fp).substr(colon + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mode, 8);
    // The digits must parse to the end as a non-zero octal number, or the next fingerprint is
    // tried. "ab12:100755" gives 0100755, while "missing" has no colon and was passed over above.
    if (ec != std::errc() || end != digits.data() + digits.size() || mode == 0) continue;
    return !IsSymlinkMode(mode) && (mode & 0111) ? 0100755 : 0100644;
  }
  return 0100644;
}

}  // namespace

// Works in three passes: choose the files, build every content, then write. A side that cannot be
// fetched therefore fails the call before any marker file is written.
Err materializeStackRestackConflicts(const Context& ctx, const store::BlobServiceClient* blob,
                                     const v1::SliceRef* ref, const store::ObjectCache* cache,
                                     const std::string& root, const Config& ws,
                                     const std::vector<Conflict>& conflicts) {
  struct marker {
    const Conflict* c;
    std::string rel;
    uint32_t mode;
  };
  std::vector<marker> todo;
  for (const auto& c : conflicts) {
    // A record without a path has no file to hold its markers.
    if (TrimSpace(c.Path).empty()) continue;
    if (Err bad = checkServerPath(ws, c.Path)) return bad;
    auto rel = workspaceRelPath(ws, c.Path);
    if (!rel) return rel.error();
    auto existing = ReadConfinedFile(root, *rel);
    // A file that already has markers is left alone, so a repeated run does not overwrite edits
    // made while resolving it.
    if (existing && hasWorkspaceConflictMarkers(*existing)) continue;
    if (blockedByLocalTree(root, *rel)) continue;
    todo.push_back(marker{&c, *rel, restackMarkerMode(root, *rel, c)});
  }
  // Every file's content is made first and kept in the cache, so that a
  // move killed half-way can be finished with the same files.
  std::vector<std::string> contents;
  std::vector<std::pair<std::string, std::optional<wsmeta::FileState>>> planned;
  for (const auto& m : todo) {
    const Conflict& c = *m.c;
    auto base = stackRestackConflictSide(ctx, blob, ref, cache, "base", c.BaseContentHash,
                                          conflictSideDeleted(c, "base"));
    if (!base) return base.error();
    auto local = stackRestackConflictSide(ctx, blob, ref, cache, "local", c.LocalContentHash,
                                          conflictSideDeleted(c, "local"));
    if (!local) return local.error();
    auto remote = stackRestackConflictSide(ctx, blob, ref, cache, "remote", c.RemoteContentHash,
                                          conflictSideDeleted(c, "remote"));
    if (!remote) return remote.error();
    contents.push_back("<<<<<<< tarnwick update local\n" + *local + "||||||| tarnwick update base\n" + *base +
                       "=======\n" + *remote + ">>>>>>> tarnwick update remote\n");
    std::string hash;
    if (cache != nullptr) {
      auto put = cache->PutBytes(contents.back());
      if (!put) return put.error();
      hash = put->ContentHash;
    }
    planned.emplace_back(m.rel, wsmeta::FileState{hash, m.mode});
  }
  // Must stay between the two loops: the plan needs every hash and mode, and it has to be made
  // before the first file changes.
  if (Err e = planWorkspaceChangesOnDisk(root, cache, planned)) return e;
  for (size_t i = 0; i < todo.size(); i++) {
    store::StringReader reader(contents[i]);
    if (Err e = writeConfinedWorkspaceFile(root, todo[i].rel, todo[i].mode, reader).err) return e;
  }
  return {};
}

}  // namespace tw::workspace
