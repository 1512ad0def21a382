// Workspace ids, mount.json records and their lookup, and the lazy marker.
#include "mountd/records.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/filepath.h"
#include "base/files.h"
#include "base/own_dir.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/text.h"
#include "proto/core/v1/common.pb.h"
#include "mountd/error.h"
#include "mountd/json_fields.h"
#include "mountd/mount_table.h"

namespace tw::mountd {

// The function-local static gives the process one error object, built on the first call. WrapText
// puts that same object inside each id refusal, which is what lets callers recognise one with Is
// whatever its text says.
const Err& ErrInvalidID() {
  static const Err e = MakeError("invalid mount workspace id");
  return e;
}

Result<std::string> NewID() { return RandomHex(8); }

// A default Err counts as no error and tests false, so callers write `if (Err e = ValidateID(id))
// return e;` and go on when the id is good.
Err ValidateID(std::string_view id) {
  if (IsValidID(id)) return {};
  return WrapText(ErrInvalidID(), "invalid mount workspace id: " + GoQuote(id));
}

// The first eight members are written even when empty; the later ones are left out when empty or
// false. Keys must stay the same as in FromJSON, and the order of the calls is the order in the
// file, which the tests compare as text.
Json Record::ToJSON() const {
  JSONObject o;
  o.Add("id", ID);
  o.Add("account", Account);
  o.Add("slice", Slice);
  o.Add("mount_path", MountPath);
  o.Add("server_addr", ServerAddr);
  o.Add("base_commit", BaseCommit);
  o.Add("files", Files);
  o.Add("created_at", CreatedAt);
  o.AddOmitEmpty("mounted_at", MountedAt);
  o.AddOmitEmpty("slice_id", SliceID);
  o.AddOmitEmpty("definition_hash", DefinitionHash);
  o.AddOmitEmpty("included_paths", IncludedPaths);
  o.AddOmitEmpty("read_only", ReadOnly);
  o.AddOmitEmpty("conversation_id", ConversationID);
  o.AddOmitEmpty("prefetch", Prefetch);
  o.AddOmitEmpty("manifest_check", ManifestCheck);
  return std::move(o).Build();
}

// Reads back what ToJSON wrote. Members that ToJSON leaves out, such as mounted_at, keep the
// defaults of a fresh Record.
Result<Record> Record::FromJSON(const Json& value) {
  Record r;
  JSONFields f(value, "mount record");
  f.Str("id", r.ID);
  f.Str("account", r.Account);
  f.Str("slice", r.Slice);
  f.Str("mount_path", r.MountPath);
  f.Str("server_addr", r.ServerAddr);
  f.Str("base_commit", r.BaseCommit);
  f.Int("files", r.Files);
  f.Str("created_at", r.CreatedAt);
  f.Str("mounted_at", r.MountedAt);
  f.Str("slice_id", r.SliceID);
  f.Str("definition_hash", r.DefinitionHash);
  f.StrList("included_paths", r.IncludedPaths);
  f.Bool("read_only", r.ReadOnly);
  f.Str("conversation_id", r.ConversationID);
  f.StrList("prefetch", r.Prefetch);
  f.Str("manifest_check", r.ManifestCheck);
  // The reader holds on to a field's failure, so one check after the last field covers them all
  // and a half-filled record is not returned.
  if (f.err()) return f.err();
  return r;
}

tarnwick::core::v1::SliceRef Record::Ref() const {
  tarnwick::core::v1::SliceRef ref;
  ref.set_account(Account);
  ref.set_slice(Slice);
  return ref;
}

namespace {

// The string member `key` as far as a damaged text still shows it.
std::string salvaged(std::string_view text, std::string_view key) {
  // The quotes are part of the search, so `mount_path` is not found inside a longer key. The first
  // occurrence in the text is the one used.
  std::string quoted = "\"" + std::string(key) + "\"";
  size_t at = text.find(quoted);
  if (at == std::string_view::npos) return "";
  at += quoted.size();
  while (at < text.size() && (text[at] == ' ' || text[at] == ':' || text[at] == '\n' || text[at] == '\t')) ++at;
  // The text ends here or the value is not a string: it counts as lost.
  if (at >= text.size() || text[at] != '"') return "";
  // Looks for the closing quote. A backslash also skips the character after it, so an escaped
  // quote does not end the value.
  for (size_t end = at + 1; end < text.size(); ++end) {
    if (text[end] == '\\') {
      ++end;
      continue;
    }
    if (text[end] != '"') continue;
    // The slice keeps both quotes, which makes it a JSON document of its own, and the parser
    // decodes its escapes. In `"mount_path": "/w", "fil` the slice is the four characters `"/w"`
    // and the result is /w, though the whole text does not parse.
    auto v = ParseJSON(text.substr(at, end - at + 1));
    return v && v->is_string() ? v->get<std::string>() : "";
  }
  // No closing quote was found. A value cut short is dropped whole, since half a path could name
  // another folder.
  return "";
}

// Works from the id and the cause alone when the file cannot be read; the salvaged members then
// stay empty.
DamagedRecord damagedRecord(const std::string& root, std::string_view id, const Err& cause) {
  DamagedRecord d;
  d.ID = std::string(id);
  d.Cause = cause.Text();
  auto text = ReadFile(JoinPath(StateDir(root, id), "mount.json"));
  if (text) {
    d.MountPath = salvaged(*text, "mount_path");
    d.ServerAddr = salvaged(*text, "server_addr");
    d.CreatedAt = salvaged(*text, "created_at");
  }
  // A salvaged path goes into a command the user is told to run, so it is kept only when absolute
  // and already clean. `/w/../x` cleans to `/x`, differs from itself, and is treated as lost.
  if (!d.MountPath.empty() && (!IsAbsPath(d.MountPath) || CleanPath(d.MountPath) != d.MountPath)) d.MountPath.clear();
  return d;
}

}  // namespace

// With a known mount path the hint is `tw mount /w`. Without one the id has to select the
// workspace and `dir` supplies the place: `tw mount --workspace 0123456789abcdef <dir>`.
Err DamagedRecordError(const DamagedRecord& d, const std::string& dir) {
  std::string where = d.MountPath.empty() ? "" : " at " + d.MountPath;
  std::string mount = d.MountPath.empty() ? "tw mount --workspace " + d.ID + " " + dir : "tw mount " + d.MountPath;
  return Err(Error("lazy_workspace_damaged",
                   "the record of the lazy workspace " + d.ID + where + " is damaged: " + d.Cause,
                   "Run " + mount + ": it writes the record again from the workspace's own files; the edits stay."));
}

Result<Record> ReadRecord(const std::string& root, std::string_view id) {
  if (Err e = ValidateID(id)) return e;
  auto doc = ReadJSONFile(JoinPath(StateDir(root, id), "mount.json"));
  if (!doc) {
    // Passed on as it is, so callers can tell a missing record from a damaged one with IsNotExist.
    if (IsNotExist(doc.error())) return doc.error();
    return DamagedRecordError(damagedRecord(root, id, doc.error()));
  }
  auto rec = Record::FromJSON(*doc);
  if (!rec) return DamagedRecordError(damagedRecord(root, id, rec.error()));
  // A record belongs to the folder named by its id. One found under another name, as after a
  // folder was renamed, is refused as an invalid id and not as damaged, because its text did
  // decode.
  if (rec->ID != id) {
    return WrapText(ErrInvalidID(), "invalid mount workspace id: record id " + GoQuote(rec->ID) + " does not match " +
                                        GoQuote(id));
  }
  return rec;
}

Err WriteRecord(const std::string& root, const Record& record) {
  // Must come before StateDir, which maps any invalid id to one fixed folder name; without it,
  // records with bad ids would share that folder.
  if (Err e = ValidateID(record.ID)) return e;
  const std::string dir = StateDir(root, record.ID);
  if (Err e = MakeDirAll(dir, 0700)) return e;
  return WriteJSONFile(JoinPath(dir, "mount.json"), record.ToJSON(), 0600);
}

Result<std::vector<Record>> Records(const std::string& root) {
  std::vector<Record> out;
  auto names = ReadDirNames(root);
  if (!names) {
    // Before the first workspace is made there is no root, and that is an empty list. Other
    // failures to list are returned.
    if (IsNotExist(names.error())) return out;
    return names.error();
  }
  for (const auto& name : *names) {
    struct stat st;
    // A symbolic link is not a state folder, wherever it points.
    if (::lstat(JoinPath(root, name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Names are not checked beforehand: ReadRecord refuses those that are not ids, and its error
    // only drops the entry.
    auto rec = ReadRecord(root, name);
    if (rec) out.push_back(std::move(*rec));
  }
  // Plain byte order of the paths, which puts a folder before what lies inside it: /a, /a/b, /b.
  std::sort(out.begin(), out.end(), [](const Record& a, const Record& b) { return a.MountPath < b.MountPath; });
  return out;
}

// Each failure here, even to list the root, means fewer records and no error, so an empty result
// does not prove that the root holds none.
std::vector<Record> RecordsAt(int rootFd) {
  // A record is a few paths and names: anything larger is none.
  constexpr size_t kMaxRecordBytes = 1 << 20;
  std::vector<Record> out;
  auto entries = ReadDirEntriesAt(rootFd, FdDirPath(rootFd));
  if (!entries) return out;
  for (const auto& entry : *entries) {
    if (!IsValidID(entry.name)) continue;
    // Opening relative to the held descriptor keeps the lookup in the root that was opened, even
    // if its path is renamed or replaced meanwhile. O_NOFOLLOW with O_DIRECTORY refuses a link or
    // a plain file under an id's name.
    int f = ::openat(rootFd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (f < 0) continue;
    UniqueFd dir(f);
    // Reached through the open folder's descriptor and not by name again, so the folder just
    // checked is the one read.
    auto text = ReadRegularFile(FdDirPath(dir.get()) + "/mount.json", kMaxRecordBytes);
    if (!text) continue;
    auto doc = ParseJSON(*text);
    if (!doc) continue;
    auto rec = Record::FromJSON(*doc);
    if (!rec || rec->ID != entry.name) continue;
    out.push_back(std::move(*rec));
  }
  std::sort(out.begin(), out.end(), [](const Record& a, const Record& b) { return a.MountPath < b.MountPath; });
  return out;
}

namespace {

// Whether `target` is `mountPath` or lies below it.
bool atOrBelow(const std::string& target, const std::string& mountPath) {
  // The separator test keeps siblings apart: /wx starts with /w, but the character at index 2 is
  // `x`, so it is not below /w. /w/x has `/` there and is.
  return target == mountPath ||
         (target.size() > mountPath.size() && target.starts_with(mountPath) && target[mountPath.size()] == '/');
}

// The innermost record whose mount path holds `target`, as given or, when
// none does, with links resolved on both sides: a workspace recorded at a
// link is found through the folder it names (the working folder inside it
// is one), and the reverse.
const Record* innermostRecord(const std::vector<Record>& records, const std::string& target) {
  // The longest matching path is the innermost: /w/inner/x lies below both /w (2 characters) and
  // /w/inner (8), and the second wins. The result points into `records`, which must outlive it.
  const Record* best = nullptr;
  for (const auto& r : records) {
    if (atOrBelow(target, r.MountPath) && (!best || r.MountPath.size() > best->MountPath.size())) best = &r;
  }
  if (best) return best;
  const std::string resolved = ResolvedMountPoint(target);
  // Lengths are compared after resolving, because a short link can name a deep folder and the
  // recorded length would then rank it wrongly.
  size_t bestLen = 0;
  for (const auto& r : records) {
    if (r.MountPath.empty()) continue;
    std::string mp = ResolvedMountPoint(r.MountPath);
    if (atOrBelow(resolved, mp) && (!best || mp.size() > bestLen)) best = &r, bestLen = mp.size();
  }
  return best;
}

}  // namespace

Result<std::vector<DamagedRecord>> DamagedRecords(const std::string& root) {
  std::vector<DamagedRecord> out;
  auto names = ReadDirNames(root);
  if (!names) {
    if (IsNotExist(names.error())) return out;
    return names.error();
  }
  for (const auto& name : *names) {
    struct stat st;
    // The id check comes first, since an invalid name would send StateDir to a folder other than
    // the one listed.
    if (!IsValidID(name) || ::lstat(JoinPath(root, name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto doc = ReadJSONFile(JoinPath(StateDir(root, name), "mount.json"));
    Err cause;
    if (!doc) {
      if (!IsNotExist(doc.error())) {
        cause = doc.error();
      } else {
        // A folder being made has no record yet, but no layer either.
        for (const char* part : {"local", "checkpoints"}) {
          // Either part shows that a workspace once had content here, so the missing record is
          // itself the damage and its not-exist error becomes the cause.
          if (::lstat(JoinPath(StateDir(root, name), part).c_str(), &st) == 0) cause = doc.error();
        }
      }
    } else if (auto rec = Record::FromJSON(*doc); !rec) {
      cause = rec.error();
    }
    if (cause) out.push_back(damagedRecord(root, name, cause));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  return out;
}

std::optional<DamagedRecord> FindDamagedRecord(const std::string& root, const std::string& cwd,
                                               const std::string& arg) {
  auto damaged = DamagedRecords(root);
  // A root that cannot be listed is reported as no match.
  if (!damaged) return std::nullopt;
  const std::string trimmed = TrimSpace(arg);
  // A relative argument is taken from `cwd`: `inner/deep` in /w becomes /w/inner/deep.
  const std::string target = IsAbsPath(trimmed) ? CleanPath(trimmed) : JoinPath(cwd, trimmed);
  const DamagedRecord* best = nullptr;
  for (const auto& d : *damaged) {
    // Returns at once, while a path match only waits in `best`; so an id wins over a path wherever
    // it stands in the list.
    if (d.ID == trimmed) return d;
    if (d.MountPath.empty() || !(atOrBelow(target, d.MountPath) || SameMountPath(target, d.MountPath))) continue;
    if (!best || d.MountPath.size() > best->MountPath.size()) best = &d;
  }
  if (best) return *best;
  return std::nullopt;
}

Result<Record> FindRecord(const std::string& root, const std::string& cwd, const std::string& arg) {
  auto records = Records(root);
  if (!records) return records.error();
  const std::string trimmed = TrimSpace(arg);
  const std::string target = IsAbsPath(trimmed) ? CleanPath(trimmed) : JoinPath(cwd, trimmed);
  // A full pass over the ids comes before any path is tried, so an argument that is a known id is
  // not taken for a folder of that name.
  for (const auto& r : *records) {
    if (r.ID == trimmed) return r;
  }
  if (const Record* best = innermostRecord(*records, target)) return *best;
  // Damaged records are looked at only once no readable record matches.
  if (auto damaged = FindDamagedRecord(root, cwd, arg)) return DamagedRecordError(*damaged, target);
  return Error("not_a_lazy_workspace", "no lazy workspace at " + target,
               "Run tw mount list to see lazy workspaces, or tw mount <slice> <dir> to make one.");
}

bool SameMountPath(const std::string& a, const std::string& b) {
  // Two empty paths are equal by the first test; an empty path and a non-empty one are not, and
  // neither is resolved.
  return a == b || (!a.empty() && !b.empty() && ResolvedMountPoint(a) == ResolvedMountPoint(b));
}

Result<UniqueFd> LockStateDir(const std::string& stateDir) {
  UniqueFd fd(::open(stateDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    // Success with an invalid descriptor: callers must test valid() before they rely on holding
    // the lock.
    if (errno == ENOENT) return UniqueFd();
    return FileError("open", stateDir, errno);
  }
  // Blocks until the present holder lets go; a signal merely restarts the wait. The lock lasts as
  // long as the returned descriptor stays open, so the caller must keep it for the whole guarded
  // work.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return FileError("lock", stateDir, errno);
  }
  return fd;
}

std::string LazyWorkspaceID(const std::string& dir) {
  // A marker is a few hundred bytes; anything may stand in its place, so a
  // link is not followed and a pipe is not waited on.
  auto text = ReadRegularFile(JoinPath(JoinPath(dir, ".tw"), "lazy.json"), 1 << 16);
  if (!text) return "";
  auto doc = ParseJSON(*text);
  // find needs an object; a marker that is a list or a bare value ends here.
  if (!doc || !doc->is_object()) return "";
  auto it = doc->find("id");
  if (it == doc->end() || !it->is_string()) return "";
  std::string id = it->get<std::string>();
  // The marker lies in the workspace's folder, where its text can be anything, so only a
  // well-formed id is handed on.
  return IsValidID(id) ? id : "";
}

}  // namespace tw::mountd
