// JSON forms of the control requests and replies, and edit fingerprints.
#include "mountd/protocol.h"

#include <fmt/format.h>

#include "api/plain_json.h"
#include "base/coded_error.h"
#include "base/json_scan.h"
#include "mountd/json_fields.h"

namespace tw::mountd {
namespace {

// T needs a ToJSON method. An empty vector gives [], so a caller that wants the member left out
// checks for that itself.
template <class T>
Json listJSON(const std::vector<T>& items) {
  Json a = Json::array();
  for (const auto& i : items) a.push_back(i.ToJSON());
  return a;
}

// Reads a list of edits whole or not at all: the items gather in a local list that replaces `out`
// only after the last one decoded. With three edits and a bad second one, `out` keeps what it held
// and the third is not looked at. An absent key is no error.
void editList(JSONFields& f, const char* key, std::vector<lazyfs::Edit>& out) {
  const Json* v = f.Find(key);
  if (!v) return;
  if (!v->is_array()) return f.Fail(key, "a list of edits");
  std::vector<lazyfs::Edit> list;
  for (const auto& item : *v) {
    auto e = lazyfs::Edit::FromJSON(item);
    if (!e) return f.Fail(key, "a list of edits");
    list.push_back(std::move(*e));
  }
  out = std::move(list);
}

}  // namespace

// Filled by position, so the order here must follow MergeResult's members: the three leading flags
// are all bools, and a swap would still compile. Ours is not passed on.
lazyfs::MergeResult Resolution::Result() const { return {Keep, Theirs, Delete, Content, Mode, Conflict}; }

// "ours" is written even when empty; the other members appear only when they differ from false,
// empty or 0. Content may be arbitrary bytes, which a JSON string cannot hold, hence base64: the
// four bytes a, NUL, b, 0xff become "YQBi/w==".
Json Resolution::ToJSON() const {
  JSONObject o;
  o.Add("ours", Ours);
  o.AddOmitEmpty("keep", Keep);
  o.AddOmitEmpty("theirs", Theirs);
  o.AddOmitEmpty("delete", Delete);
  o.AddOmitEmpty("content", api::Base64(Content));
  o.AddOmitEmpty("mode", Mode);
  o.AddOmitEmpty("conflict", Conflict);
  return std::move(o).Build();
}

Err Resolution::FromJSON(const Json& value, Resolution& out) {
  JSONFields f(value, "resolution");
  f.Str("ours", out.Ours);
  f.Bool("keep", out.Keep);
  f.Bool("theirs", out.Theirs);
  f.Bool("delete", out.Delete);
  std::string content;
  f.Str("content", content);
  // Absent and empty content look the same here, and both leave out.Content as it was.
  if (!content.empty()) {
    auto bytes = api::Base64Decode(content);
    if (bytes) {
      out.Content = std::move(*bytes);
    } else {
      f.Fail("content", "base64 text");
    }
  }
  f.Uint32("mode", out.Mode);
  f.Bool("conflict", out.Conflict);
  return f.err();
}

// The members come out in the order they are added, and the round-trip test compares the exact
// text.
Json ControlRequest::ToJSON() const {
  JSONObject o;
  o.Add("op", Op);
  o.AddOmitEmpty("paths", Paths);
  o.AddOmitEmpty("commit", Commit);
  if (!Resolutions.empty()) {
    Json m = Json::object();
    for (const auto& [p, r] : Resolutions) m[p] = r.ToJSON();
    o.Add("resolutions", std::move(m));
  }
  if (!Diff.empty()) {
    Json m = Json::object();
    // null keeps a path that is listed without an entry apart from a path that is not listed.
    for (const auto& [p, e] : Diff) m[p] = e ? e->ToJSON() : Json(nullptr);
    o.Add("diff", std::move(m));
  }
  o.AddOmitEmpty("keep", Keep);
  // Tests whether the list is set, not whether it has items: an empty list is sent as [], which
  // means "no edits expected", while an unset one is left out and means "not checked".
  if (Expect) o.Add("expect", listJSON(*Expect));
  o.AddOmitEmpty("base_files", BaseFiles);
  o.AddOmitEmpty("definition_hash", DefinitionHash);
  o.AddOmitEmpty("included_paths", IncludedPaths);
  return std::move(o).Build();
}

// A failed member does not stop the read, so on an error `out` may be partly filled; callers must
// look at the result before using it.
Err ControlRequest::FromJSON(const Json& value, ControlRequest& out) {
  JSONFields f(value, "control request");
  f.Str("op", out.Op);
  f.StrList("paths", out.Paths);
  f.Str("commit", out.Commit);
  f.Str("base_files", out.BaseFiles);
  f.Str("definition_hash", out.DefinitionHash);
  f.StrList("included_paths", out.IncludedPaths);
  if (const Json* m = f.Find("resolutions")) {
    if (!m->is_object()) {
      f.Fail("resolutions", "an object");
    } else {
      for (auto it = m->begin(); it != m->end(); ++it) {
        Resolution r;
        // A resolution that fails to decode marks the whole request as failed, yet the loop goes
        // on and stores what was read of it.
        if (Resolution::FromJSON(it.value(), r)) f.Fail("resolutions", "an object of resolutions");
        out.Resolutions[it.key()] = std::move(r);
      }
    }
  }
  if (const Json* m = f.Find("diff")) {
    if (!m->is_object()) {
      f.Fail("diff", "an object");
    } else {
      for (auto it = m->begin(); it != m->end(); ++it) {
        // null has to be taken before the entry decoder sees it, as it stands for "no entry" and
        // is not a malformed one.
        if (it.value().is_null()) {
          out.Diff[it.key()] = std::nullopt;
          continue;
        }
        auto e = lazyfs::BaseEntryFromJSON(it.value());
        if (!e) {
          f.Fail("diff", "an object of manifest entries");
          continue;
        }
        out.Diff[it.key()] = std::move(*e);
      }
    }
  }
  f.StrList("keep", out.Keep);
  // emplace() sets the optional before the list is read, so "expect":[] arrives as an empty list
  // and not as an unset one.
  if (f.Find("expect")) editList(f, "expect", out.Expect.emplace());
  return f.err();
}

// Encode writes this same text by hand. A member added, moved or made optional here needs the same
// change there, and a reader in FromJSON.
Json ControlReply::ToJSON() const {
  JSONObject o;
  o.Add("pid", PID);
  o.Add("mounted_at", MountedAt);
  o.Add("opens", Opens);
  o.Add("fetches", Fetches);
  o.Add("fetched_files", FetchedFiles);
  o.Add("fetched_bytes", FetchedBytes);
  o.Add("errors", Errors);
  o.AddOmitEmpty("last_error", LastError);
  if (!Edits.empty()) o.Add("edits", listJSON(Edits));
  o.AddOmitEmpty("base_commit", BaseCommit);
  if (!BaseFiles.empty()) {
    Json m = Json::object();
    // Every file of the base: appended, as the map's keys are distinct.
    for (const auto& [p, b] : BaseFiles) {
      AppendMember(m, p, JSONObject()
                 .Add("path", b.Path)
                 .Add("rel_path", b.RelPath)
                 .Add("content_hash", b.ContentHash)
                 .Add("mode", b.Mode)
                 .Add("size", b.Size)
                 .Build());
    }
    o.Add("base_files", std::move(m));
  }
  o.AddOmitEmpty("base_files_digest", BaseFilesDigest);
  o.AddOmitEmpty("conflicts", Conflicts);
  o.AddOmitEmpty("changed", Changed);
  o.AddOmitEmpty("error", Error);
  o.AddOmitEmpty("error_code", ErrorCode);
  o.AddOmitEmpty("error_hint", ErrorHint);
  o.AddOmitEmpty("folders", Folders);
  return std::move(o).Build();
}

Err ControlReply::FromJSON(const Json& value, ControlReply& out) {
  JSONFields f(value, "control reply");
  f.Int("pid", out.PID);
  f.Str("mounted_at", out.MountedAt);
  f.Int("opens", out.Opens);
  f.Int("fetches", out.Fetches);
  f.Int("fetched_files", out.FetchedFiles);
  f.Int("fetched_bytes", out.FetchedBytes);
  f.Int("errors", out.Errors);
  f.Str("last_error", out.LastError);
  editList(f, "edits", out.Edits);
  f.Str("base_commit", out.BaseCommit);
  if (const Json* m = f.Find("base_files")) {
    if (!m->is_object()) {
      f.Fail("base_files", "an object");
    } else {
      for (auto it = m->begin(); it != m->end(); ++it) {
        BaseFile b;
        // Each base file gets a reader of its own, so a type error inside one is reported once
        // against "base_files" and not under the inner member's name.
        JSONFields bf(it.value(), "base file");
        bf.Str("path", b.Path);
        bf.Str("rel_path", b.RelPath);
        bf.Str("content_hash", b.ContentHash);
        bf.Uint32("mode", b.Mode);
        bf.Int("size", b.Size);
        if (bf.err()) f.Fail("base_files", "an object of base files");
        out.BaseFiles[it.key()] = std::move(b);
      }
    }
  }
  f.Str("base_files_digest", out.BaseFilesDigest);
  f.StrList("conflicts", out.Conflicts);
  f.Int("changed", out.Changed);
  f.Str("error", out.Error);
  f.Str("error_code", out.ErrorCode);
  f.Str("error_hint", out.ErrorHint);
  f.StrList("folders", out.Folders);
  return f.err();
}

namespace {

// The key goes out unescaped, so this is for the fixed member names only; paths used as keys go
// through AppendJSONString.
void appendKey(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

// Starts with a comma, so it can't write the first member of an object.
void appendInt(std::string& out, std::string_view key, int64_t v) {
  out += ',';
  appendKey(out, key);
  fmt::format_to(std::back_inserter(out), "{}", v);
}

// omitEmpty stands for the choice between Add and AddOmitEmpty in ToJSON: false writes
// "mounted_at":"" where true would write nothing.
void appendStr(std::string& out, std::string_view key, std::string_view v, bool omitEmpty) {
  if (omitEmpty && v.empty()) return;
  out += ',';
  appendKey(out, key);
  AppendJSONString(out, v, false);
}

// One base file in the usual form; false on anything else.
bool scanBaseFile(JSONScanner& sc, BaseFile* f) {
  if (!sc.beginObject()) return false;
  std::string key;
  // The loop also ends on malformed text, which is why the result comes from sc.ok() and not from
  // having left the loop.
  while (sc.nextMember(&key)) {
    int64_t n = 0;
    if (key == "path") {
      if (!sc.readString(&f->Path)) return false;
    } else if (key == "rel_path") {
      if (!sc.readString(&f->RelPath)) return false;
    } else if (key == "content_hash") {
      if (!sc.readString(&f->ContentHash)) return false;
    } else if (key == "mode") {
      if (!sc.readInt64(&n)) return false;
      // The value must fit Mode's 32 bits before the cast: -1 would otherwise turn into
      // 4294967295. Failing here hands the text to the general reader, which reports the error.
      if (n < 0 || n > int64_t(UINT32_MAX)) return sc.fail();
      f->Mode = static_cast<uint32_t>(n);
    } else if (key == "size") {
      if (!sc.readInt64(&f->Size)) return false;
    } else {
      // Members the reply's form does not have: the general reader decides.
      return sc.fail();
    }
  }
  return sc.ok();
}

// The fast form of Decode; nullopt when the text is not of the usual shape.
std::optional<Err> scanReply(std::string_view text, ControlReply& out) {
  JSONScanner sc(text);
  if (!sc.beginObject()) return std::nullopt;
  std::string key;
  std::map<std::string, BaseFile> files;
  bool sawFiles = false;
  // Everything but the base files is small: collected and decoded as usual.
  std::string rest = "{";
  while (sc.nextMember(&key)) {
    if (key == "base_files") {
      // A second "base_files", or one that is not an object, is left to the general reader, so
      // merging and error wording need no copy here.
      if (sawFiles || sc.peek() != '{') return std::nullopt;
      sawFiles = true;
      sc.beginObject();
      std::string path;
      while (sc.nextMember(&path)) {
        BaseFile f;
        if (!scanBaseFile(sc, &f)) return std::nullopt;
        // Encode writes the paths in map order, so the end is the right hint and an insert needs
        // no search through the tree. Unsorted text still works, only slower, and for a repeated
        // path the last file wins.
        files.insert_or_assign(files.end(), std::move(path), std::move(f));
      }
      if (!sc.ok()) return std::nullopt;
      continue;
    }
    std::string_view raw;
    if (!sc.skipValue(&raw)) return std::nullopt;
    // `rest` starts as "{", so a size above 1 means a member is already there.
    // {"pid":1,"base_files":{},"changed":2} leaves {"pid":1,"changed":2}.
    if (rest.size() > 1) rest += ',';
    AppendJSONString(rest, key, false);
    rest += ':';
    rest += raw;
  }
  if (!sc.finish()) return std::nullopt;
  rest += '}';
  auto doc = ParseJSON(rest);
  if (!doc) return std::nullopt;
  // `out` is first written here, past the last point that gives up. An error from now on is final:
  // for a "pid" of "x" the scan succeeds, and the type error is returned without a second parse.
  Err e = ControlReply::FromJSON(*doc, out);
  // `rest` holds no base files, so this must come after FromJSON to fill the map.
  if (sawFiles) out.BaseFiles = std::move(files);
  return e;
}

}  // namespace

// "pid" is always written and comes first, so whatever follows can start with its own comma,
// whichever optional members are left out.
std::string ControlReply::Encode() const {
  std::string out;
  // Roughly what one base file takes.
  out.reserve(256 + BaseFiles.size() * 160);
  out += '{';
  appendKey(out, "pid");
  fmt::format_to(std::back_inserter(out), "{}", PID);
  appendStr(out, "mounted_at", MountedAt, false);
  appendInt(out, "opens", Opens);
  appendInt(out, "fetches", Fetches);
  appendInt(out, "fetched_files", FetchedFiles);
  appendInt(out, "fetched_bytes", FetchedBytes);
  appendInt(out, "errors", Errors);
  appendStr(out, "last_error", LastError, true);
  if (!Edits.empty()) {
    out += ',';
    appendKey(out, "edits");
    // Compact and without a newline, as the text lands in the middle of a one-line reply.
    out += EncodeJSON(listJSON(Edits), {.indent = -1, .trailingNewline = false});
  }
  appendStr(out, "base_commit", BaseCommit, true);
  if (!BaseFiles.empty()) {
    out += ',';
    appendKey(out, "base_files");
    out += '{';
    bool first = true;
    for (const auto& [p, b] : BaseFiles) {
      if (!first) out += ',';
      first = false;
      AppendJSONString(out, p, false);
      out += ":{";
      // First member of the inner object, so it is written without the comma that appendStr would
      // put before it.
      appendKey(out, "path");
      AppendJSONString(out, b.Path, false);
      appendStr(out, "rel_path", b.RelPath, false);
      appendStr(out, "content_hash", b.ContentHash, false);
      appendInt(out, "mode", b.Mode);
      appendInt(out, "size", b.Size);
      out += '}';
    }
    out += '}';
  }
  appendStr(out, "base_files_digest", BaseFilesDigest, true);
  if (!Conflicts.empty()) {
    out += ',';
    appendKey(out, "conflicts");
    out += EncodeJSON(Json(Conflicts), {.indent = -1, .trailingNewline = false});
  }
  // appendInt has no way to omit, so the zero check that AddOmitEmpty makes in ToJSON stands here.
  if (Changed != 0) appendInt(out, "changed", Changed);
  appendStr(out, "error", Error, true);
  appendStr(out, "error_code", ErrorCode, true);
  appendStr(out, "error_hint", ErrorHint, true);
  if (!Folders.empty()) {
    out += ',';
    appendKey(out, "folders");
    out += EncodeJSON(Json(Folders), {.indent = -1, .trailingNewline = false});
  }
  out += '}';
  return out;
}

Err ControlReply::Decode(std::string_view text, ControlReply& out) {
  out = ControlReply();
  // This tests the optional, not the Err inside it: a set value means the text was read to the
  // end, with success or with a type error.
  if (auto fast = scanReply(text, out)) return *fast;
  out = ControlReply();
  // Objects parsed sorted: a whole base's files in the ordered form would
  // be built in quadratic time.
  auto sorted = ParseSortedJSON(text);
  if (!sorted) return sorted.error();
  return FromJSON(Json(*sorted), out);
}

// A coded error is split so that its code and hint travel as members of their own. For any other
// error only the text is set, and the code and hint are not touched.
void ControlReply::SetError(const Err& err) {
  if (auto coded = AsError(err)) {
    Error = coded->Message;
    ErrorCode = coded->Code;
    ErrorHint = coded->Hint;
    return;
  }
  Error = err.Text();
}

std::string EditFingerprint(const lazyfs::Edit& edit) {
  // Returns before hash and mode are used, so two deletes compare equal whatever else they carry.
  if (edit.Op == "delete") return "delete";
  uint32_t mode;
  // Compared under the whole type mask, because a symlink's 0120000 and a regular file's 0100000
  // share a bit. It comes before the execute check, since a link's 0120777 has execute bits too.
  if ((edit.Mode & lazyfs::kModeTypeMask) == lazyfs::kModeSymlink) {
    mode = lazyfs::kModeSymlink;
  } else {
    // One execute bit of the three is enough: 0100744 becomes 100755, while a mode of 0 becomes
    // 100644.
    mode = (edit.Mode & 0111) ? lazyfs::kModeExec : lazyfs::kModeFile;
  }
  return fmt::format("{}:{:o}", edit.ContentHash, mode);
}

}  // namespace tw::mountd
