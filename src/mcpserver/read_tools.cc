// The read tools: read_file, list_directory, search, history and blame,
// with the paged listing and the batch content reader behind them.
#include <algorithm>
#include <set>

#include <re2/re2.h>

#include "base/coded_error.h"
#include "base/glob.h"
#include "api/plain_json.h"
#include "base/strings.h"
#include "base/text.h"
#include "mcpserver/backend.h"
#include "mcpserver/tool_args.h"
#include "store/object_cache.h"
#include "store/path_modes.h"

namespace tw::mcpserver {
namespace {

// Implements the tools that read a slice: each parses its arguments, resolves the slice, then a
// path within it, asks the repository service or the injected fetchers, and builds a JSON reply.
// Arguments are all read before the parser's error is checked once. readFile, listDirectory and
// search take one head commit and use it for their later requests, so an answer does not mix two
// commits. Two helpers do the shared work: list walks directory pages and Contents gets file bytes
// from the cache or a batch fetch; search chains both.
std::string kindName(v1::EntryKind k) {
  switch (k) {
    case v1::ENTRY_KIND_FILE:
      return "file";
    case v1::ENTRY_KIND_DIRECTORY:
      return "directory";
    case v1::ENTRY_KIND_SYMLINK:
      return "symlink";
    default:
      return "unspecified";
  }
}

// The line the match is on, cut to 300 bytes on a character boundary.
std::string matchText(std::string_view line) {
  std::string text;
  if (line.size() > kSearchLineBytes) {
    // The ellipsis comes on top of the limit, so a cut line can be up to three bytes longer than
    // kSearchLineBytes.
    text = std::string(cutUTF8(line, kSearchLineBytes)) + "\u2026";
  } else {
    // A line from a CRLF file still ends in a carriage return here; the loop below strips it, so
    // "foo\r" is reported as "foo".
    text = std::string(line);
  }
  while (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

// A line range cut out of a text that arrives in pieces. Lines end after
// each newline; one more (maybe empty) follows the last. Keeps at most `cap`
// bytes of the selection and counts the rest.
class lineWindow {
 public:
  // Lines count from 1 and both ends are included. An end of 0 or less leaves the range open.
  lineWindow(int64_t start, int64_t end, size_t cap) : start_(start), end_(end), cap_(cap) {}

  void feed(std::string_view chunk) {
    while (!chunk.empty() && !done()) {
      size_t nl = chunk.find('\n');
      size_t take = nl == std::string_view::npos ? chunk.size() : nl + 1;
      if (line_ >= start_ && (end_ <= 0 || line_ <= end_)) {
        // Counts the whole piece even when the cap keeps part of it out, so the caller can tell
        // that something was dropped.
        bytes_ += take;
        if (selected_.size() < cap_) selected_.append(chunk.substr(0, std::min(take, cap_ - selected_.size())));
      }
      // Only a newline ends a line; a chunk that stops midway leaves the number as it is for the
      // next chunk.
      if (nl != std::string_view::npos) line_++;
      chunk.remove_prefix(take);
    }
  }
  // Past the range's given end: nothing after it matters.
  bool done() const { return end_ > 0 && line_ > end_; }
  int64_t start() const { return start_; }
  // The last line selected: the given end when the text has more lines.
  int64_t end() const { return end_ > 0 && end_ < line_ ? end_ : line_; }
  std::string_view selected() const { return selected_; }
  // Can be larger than selected().size(), once the cap is reached.
  size_t selectedBytes() const { return bytes_; }

 private:
  int64_t start_, end_;
  size_t cap_;
  // The line the next byte belongs to. After "a\nb\n" it is 3, the empty line after the last
  // newline.
  int64_t line_ = 1;
  size_t bytes_ = 0;
  std::string selected_;
};

// A link's record: its target as text, and its exact bytes as well where
// they are not UTF-8 (the text then has U+FFFD in their place).
Json linkOutput(const std::string& path, const std::string& target, const std::string& commit) {
  Json out = Json::object();
  out["path"] = path;
  out["kind"] = "symlink";
  out["target"] = target;
  if (!ValidUTF8(target)) out["target_base64"] = api::Base64(target);
  out["commit"] = commit;
  return out;
}

}  // namespace

// The default for clients that do not override it. readFile accepts this code and goes on to fetch
// the file without an entry.
Result<v1::ResolvePathResponse> RepositoryClient::ResolvePath(const Context&, const v1::ResolvePathRequest&) const {
  return Err(StatusError(StatusCode::Unimplemented, "this repository client cannot resolve a path"));
}

// Works in two steps: the path's entry settles whether it is a folder, a link or a file, then
// FetchSingle brings the content. That content may be only the head of a large file, so the code
// below compares against the full size and reads further ranges when a line range needs them.
Result<Json> Backend::readFile(const Context& c, std::string_view raw) const {
  args a(raw);
  std::string pathArg = a.str("path"), sliceArg = a.str("slice");
  int64_t startLine = a.integer("start_line"), endLine = a.integer("end_line");
  if (Err e = a.error()) return e;
  auto s = slice(c, sliceArg);
  if (!s) return s.error();
  auto path = s->RepoPath(pathArg);
  if (!path) return path.error();
  auto commit = head(c);
  if (!commit) return commit.error();
  if (!deps_.FetchSingle) return MakeError("no file reader");
  // The entry tells a link from a file: a link comes back as its kind and
  // its target, which is no file's content.
  v1::ResolvePathRequest resolve;
  resolve.set_commit_id(*commit);
  resolve.set_path(*path);
  *resolve.mutable_slice() = s->Ref;
  auto entry = repo().ResolvePath(ctx(c), resolve);
  if (!entry) {
    // Neither code is final: the fetch below decides whether the file exists. Other errors end the
    // call.
    StatusCode code = StatusCodeOf(entry.error());
    if (code != StatusCode::NotFound && code != StatusCode::Unimplemented) return entry.error();
  }
  // A folder is named as the shell names it, not taken for a missing file.
  if (entry && entry->has_entry() && entry->entry().kind() == v1::ENTRY_KIND_DIRECTORY) {
    return UserError("not_a_file", *path + " is not a file", "List it with list_directory.");
  }
  const bool link = entry && entry->has_entry() && store::isLinkEntry(entry->entry());
  // A target already in the entry saves a fetch. When it is empty, the link goes through the fetch
  // and its content serves as the target.
  if (link && !entry->entry().symlink_target().empty()) return linkOutput(*path, entry->entry().symlink_target(), *commit);
  auto file = deps_.FetchSingle(ctx(c), s->Ref, *commit, *path);
  if (!file) return file.error();
  if (!file->Found) return Err(StatusError(StatusCode::NotFound, "file not found: " + *path));
  if (link) return linkOutput(*path, file->Data, *commit);

  // A negative Size means none was given, and then the data in hand is the whole file.
  int64_t size = file->Size >= 0 ? file->Size : static_cast<int64_t>(file->Data.size());
  Json out = Json::object();
  out["path"] = *path;
  out["kind"] = "file";
  out["size"] = size;
  out["commit"] = *commit;
  // Judged by the bytes fetched so far, which for a large file is its head. A binary file is
  // described without its content.
  if (isBinary(file->Data)) {
    out["binary"] = true;
    return out;
  }
  if (startLine <= 0 && endLine <= 0) {
    std::string_view text = file->Data;
    // Tests the file's size, not the length of text, because text may already be a part of the
    // file.
    if (size > static_cast<int64_t>(kReadFileMaxBytes)) {
      text = cutUTF8(text, kReadFileMaxBytes);
      out["truncated"] = true;
    }
    out["content"] = std::string(text);
    return out;
  }
  // A missing start_line reads as 0 and becomes 1. The window may keep up to kReadWindowBytes; the
  // reply's own limit is applied at the end.
  lineWindow w(startLine > 0 ? startLine : 1, endLine, kReadWindowBytes);
  w.feed(file->Data);
  // A file given in part is read on, a chunk at a time, only as far as the
  // range needs (to its end when the range is open: end_line counts lines).
  int64_t offset = static_cast<int64_t>(file->Data.size());
  // A file that came whole has offset equal to size, so the loop does not run.
  while (offset < size && !w.done()) {
    if (!deps_.ReadRange) return MakeError("no reader for the rest of " + *path);
    // Reads by content hash, so the pieces belong to the same content as the head already fed.
    auto chunk = deps_.ReadRange(ctx(c), s->Ref, file->ContentHash, offset, kReadChunkBytes);
    if (!chunk) return chunk.error();
    // An empty chunk would leave offset where it is and loop for ever.
    if (chunk->empty()) return Errorf("{} ended at byte {} of {}", *path, offset, size);
    offset += static_cast<int64_t>(chunk->size());
    w.feed(*chunk);
  }
  out["start_line"] = w.start();
  out["end_line"] = w.end();
  std::string_view text = w.selected();
  // Compares the counted bytes, not the kept ones, so a selection cut by the window's cap is
  // judged by its real length.
  if (w.selectedBytes() > kReadFileMaxBytes) {
    text = cutUTF8(text, kReadFileMaxBytes);
    out["truncated"] = true;
  }
  out["content"] = std::string(text);
  return out;
}

// Collects entries page by page, folder by folder, in the order the folders were found. The server
// is asked to recurse by itself; if a page says it did not, its subfolders are queued here and
// listed in turn.
Result<Backend::listing> Backend::list(const Context& c, const v1::SliceRef& ref, const std::string& commit,
                                       const std::string& path, bool recursive, size_t limit) const {
  listing out;
  std::vector<std::string> queue{path};
  // Goes by index because the body appends to queue, which may move its elements and would
  // invalidate iterators.
  for (size_t q = 0; q < queue.size(); q++) {
    std::string cursor;
    // Starts afresh for each folder, as does the cursor; a cursor is only compared with those of
    // the same listing.
    std::set<std::string> seen;
    for (;;) {
      v1::ListDirectoryRequest req;
      req.set_commit_id(commit);
      req.set_path(queue[q]);
      *req.mutable_slice() = ref;
      req.set_cursor(cursor);
      req.set_page_size(kListPageSize);
      req.set_recursive(recursive);
      auto page = repo().ListDirectory(ctx(c), req);
      if (!page) return page.error();
      for (const auto& e : page->entries()) {
        // Checked before the entry is added, so truncated means at least one more entry exists:
        // with a limit of 2, two entries are complete and a third sets the flag.
        if (out.entries.size() >= limit) {
          out.truncated = true;
          return out;
        }
        out.entries.push_back(e);
        // Queueing after a page that is already recursive would list the same subfolders again.
        if (recursive && !page->recursive() && e.kind() == v1::ENTRY_KIND_DIRECTORY) queue.push_back(e.path());
      }
      cursor = page->next_cursor();
      if (cursor.empty()) break;
      // A cursor handed out twice would page for ever.
      if (!seen.insert(cursor).second) return Errorf("directory pagination did not advance for {}", queue[q]);
    }
  }
  return out;
}

Result<Json> Backend::listDirectory(const Context& c, std::string_view raw) const {
  args a(raw);
  std::string pathArg = a.str("path"), sliceArg = a.str("slice");
  bool recursive = a.boolean("recursive");
  if (Err e = a.error()) return e;
  auto s = slice(c, sliceArg);
  if (!s) return s.error();
  auto path = s->RepoPath(pathArg);
  if (!path) return path.error();
  auto commit = head(c);
  if (!commit) return commit.error();
  auto l = list(c, s->Ref, *commit, *path, recursive, kListMaxEntries);
  if (!l) return l.error();
  Json entries = Json::array();
  for (const auto& e : l->entries) {
    Json o = Json::object();
    const bool link = store::isLinkEntry(e);
    // The link test goes first, because an entry can be a link while its kind says otherwise; such
    // an entry also gets no size below.
    o["kind"] = link ? "symlink" : kindName(e.kind());
    o["path"] = e.path();
    if (e.kind() == v1::ENTRY_KIND_FILE && !link) o["size"] = e.size();
    entries.push_back(std::move(o));
  }
  Json out = Json::object();
  out["entries"] = std::move(entries);
  out["path"] = *path;
  out["truncated"] = l->truncated;
  return out;
}

// Returns contents by path in two rounds: first what the cache holds, then one batch fetch for the
// rest. A file whose content cannot be looked up is left out of the map, so callers must allow for
// missing paths.
Result<std::map<std::string, std::string>> Backend::Contents(const Context& c, const v1::SliceRef& ref,
                                                             const std::string& commit,
                                                             const std::vector<const v1::TreeEntry*>& entries) const {
  std::map<std::string, std::string> out;
  std::vector<ReadTarget> targets;
  std::vector<const v1::TreeEntry*> fetched;
  for (const auto* e : entries) {
    const std::string& hash = e->content_hash();
    if (!hash.empty() && deps_.Cache != nullptr && deps_.ReadCached) {
      auto data = deps_.ReadCached(hash);
      if (!data) return data.error();
      // Two layers: a failed read was returned above, while an empty optional is a plain cache
      // miss and leads to the fetch.
      if (*data) {
        out[e->path()] = std::move(**data);
        continue;
      }
    }
    targets.push_back({e->path(), hash, e->size()});
    // Kept beside targets so that the second round visits only the entries that missed the cache.
    fetched.push_back(e);
  }
  if (targets.empty()) return out;
  std::map<std::string, std::string> got;
  if (deps_.PrefetchToCache) {
    // May hand back contents directly or only put them in the cache; the loop below handles both.
    auto r = deps_.PrefetchToCache(ctx(c), ref, commit, targets);
    if (!r) return r.error();
    got = std::move(*r);
  }
  for (const auto* e : fetched) {
    if (auto it = got.find(e->path()); it != got.end()) {
      out[e->path()] = std::move(it->second);
      continue;
    }
    // Without a hash there is nothing to look up in the cache, so the entry is skipped without an
    // error.
    if (e->content_hash().empty() || !deps_.ReadCached) continue;
    auto data = deps_.ReadCached(e->content_hash());
    if (!data) return data.error();
    // After the fetch the content has to be there. Failing here keeps a search from passing over a
    // file in silence.
    if (!*data) return Errorf("missing fetched content for {} ({})", e->path(), e->content_hash());
    out[e->path()] = std::move(**data);
  }
  return out;
}

// Lists each folder recursively, fetches the files in batches and matches them line by line,
// stopping at the first match beyond the limit. Pattern and glob are checked before the first
// request for the slice, so a bad one fails early.
Result<Json> Backend::search(const Context& c, std::string_view raw) const {
  args a(raw);
  std::string pattern = a.str("pattern"), pathArg = a.str("path"), sliceArg = a.str("slice"), glob = a.str("glob");
  bool ignoreCase = a.boolean("ignore_case");
  int64_t maxResults = a.integer("max_results");
  if (Err e = a.error()) return e;
  // A flag at the front holds for the whole pattern, alternatives included, so a|b needs no extra
  // group.
  if (ignoreCase) pattern = "(?i)" + pattern;
  RE2::Options reOpts;
  // RE2 would otherwise log a bad pattern itself; the error goes into the reply instead.
  reOpts.set_log_errors(false);
  RE2 re(pattern, reOpts);
  if (!re.ok()) {
    return UserError("invalid_pattern", "invalid regular expression: " + re.error(),
                     "Use RE2 syntax: no lookaround or backreferences; escape ( [ { . * + ? with a backslash.");
  }
  // One pass over a whole file finds the first line that can match, so the
  // line-by-line search starts there and files without a match are passed
  // over at once. With (?m), ^ and $ meet at line ends and a match within a
  // line matches the same way in the whole text; text anchors and a pattern
  // that could turn (?m) off get no first pass.
  std::optional<RE2> wholeText;
  // A plain text test, so it may catch harmless patterns too: "run-make" contains -m and loses
  // only the first pass, not any matches.
  if (pattern.find("\\A") == std::string::npos && pattern.find("\\z") == std::string::npos &&
      pattern.find("-m") == std::string::npos) {
    wholeText.emplace("(?m)" + pattern, reOpts);
    if (!wholeText->ok()) wholeText.reset();
  }
  std::optional<Glob> matcher;
  if (!glob.empty()) {
    auto g = Glob::Compile(glob);
    if (!g) return UserError("invalid_glob", "invalid glob " + glob, "Use a pattern such as **/*.go.");
    matcher = std::move(*g);
  }
  int64_t limit = maxResults <= 0 ? kSearchDefaultMatches : std::min<int64_t>(maxResults, kSearchMaxMatches);
  auto s = slice(c, sliceArg);
  if (!s) return s.error();
  std::vector<std::string> folders;
  // With several folders and no path, the search covers them all. A given path, or a slice with a
  // single folder, narrows it to one.
  if (!TrimSpace(pathArg).empty() || s->Folders.size() == 1) {
    auto p = s->RepoPath(pathArg);
    if (!p) return p.error();
    folders.push_back(*p);
  } else {
    folders = s->Folders;
  }
  auto commit = head(c);
  if (!commit) return commit.error();

  bool truncated = false;
  Json matches = Json::array();
  int64_t found = 0, searched = 0;
  bool full = false;
  for (const auto& folder : folders) {
    if (full) break;
    auto l = list(c, s->Ref, *commit, folder, true, kSearchListMaxEntries);
    if (!l) return l.error();
    // A listing cut short may have hidden files, so the search counts as truncated even when few
    // matches were found.
    truncated = truncated || l->truncated;
    std::vector<const v1::TreeEntry*> files;
    for (const auto& e : l->entries) {
      if (e.kind() != v1::ENTRY_KIND_FILE || e.size() > kSearchMaxFileBytes) continue;
      if (matcher) {
        // The glob sees paths relative to the searched folder: with folder "svc/api", the entry
        // "svc/api/cmd/main.go" is matched as "cmd/main.go".
        std::string_view rel = e.path();
        if (rel.starts_with(folder)) rel.remove_prefix(folder.size());
        if (rel.starts_with("/")) rel.remove_prefix(1);
        if (!matcher->Match(rel)) continue;
      }
      // Points into l->entries, which stays unchanged until this folder is done.
      files.push_back(&e);
    }
    // Batches limit how much content is held at once, and no further batch is fetched after the
    // limit is hit.
    for (size_t b = 0; b < files.size() && !full; b += kSearchBatchFiles) {
      std::vector<const v1::TreeEntry*> batch(files.begin() + static_cast<ptrdiff_t>(b),
                                              files.begin() + static_cast<ptrdiff_t>(std::min(files.size(), b + kSearchBatchFiles)));
      auto contents = Contents(c, s->Ref, *commit, batch);
      if (!contents) return contents.error();
      for (const auto* e : batch) {
        auto it = contents->find(e->path());
        if (it == contents->end() || isBinary(it->second)) continue;
        // Counted before the first pass, so files it rules out are still included in
        // files_searched.
        searched++;
        std::string_view text = it->second;
        int64_t lineNo = 0;
        size_t start = 0;
        if (wholeText) {
          re2::StringPiece first;
          if (!wholeText->Match(text, 0, text.size(), RE2::UNANCHORED, &first, 1)) continue;
          size_t at = static_cast<size_t>(first.data() - text.data());
          size_t nl = text.rfind('\n', at == 0 ? 0 : at - 1);
          // A match on the first line has no newline before it, so start and lineNo stay 0.
          if (at > 0 && nl != std::string_view::npos) {
            start = nl + 1;
            lineNo = std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(start), '\n');
          }
        }
        for (size_t pos = start;;) {
          size_t nl = text.find('\n', pos);
          std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
          lineNo++;
          // Uses the original pattern on the line alone. The first pass may have found a match
          // that runs across a newline, which is no match here.
          if (RE2::PartialMatch(line, re)) {
            // Checked before adding, so truncated is set only when a match beyond the limit really
            // exists.
            if (found == limit) {
              truncated = true;
              full = true;
              break;
            }
            Json m = Json::object();
            m["line"] = lineNo;
            m["path"] = e->path();
            m["text"] = matchText(line);
            matches.push_back(std::move(m));
            found++;
          }
          // A text that ends in a newline still yields one last empty line, which a pattern such
          // as ^$ matches.
          if (nl == std::string_view::npos) break;
          pos = nl + 1;
        }
        if (full) break;
      }
    }
  }
  Json out = Json::object();
  out["commit"] = *commit;
  out["files_searched"] = searched;
  out["matches"] = std::move(matches);
  out["truncated"] = truncated;
  return out;
}

// Without a path, the request carries an empty one and is not narrowed to a file or folder. It
// names the main ref instead of a commit, so head is not asked for here.
Result<Json> Backend::history(const Context& c, std::string_view raw) const {
  args a(raw);
  std::string pathArg = a.str("path"), sliceArg = a.str("slice");
  int64_t limit = a.integer("limit");
  if (Err e = a.error()) return e;
  auto s = slice(c, sliceArg);
  if (!s) return s.error();
  std::string path;
  if (!TrimSpace(pathArg).empty()) {
    auto p = s->RepoPath(pathArg);
    if (!p) return p.error();
    path = *p;
  }
  // Zero, negative and missing limits take the default; larger ones are cut to kHistoryMax, which
  // also keeps the narrowing cast below in range.
  limit = limit <= 0 ? kHistoryDefault : std::min<int64_t>(limit, kHistoryMax);
  v1::ListCommitsRequest req;
  req.set_ref_name(kMainRef);
  *req.mutable_slice() = s->Ref;
  req.set_path(path);
  req.set_limit(static_cast<int32_t>(limit));
  auto resp = repo().ListCommits(ctx(c), req);
  if (!resp) return resp.error();
  Json commits = Json::array();
  for (const auto& cm : resp->commits()) commits.push_back(commitSummary(&cm));
  Json out = Json::object();
  out["commits"] = std::move(commits);
  // Only says that older commits exist; the page token itself is not passed on.
  out["more"] = !resp->next_page_token().empty();
  out["path"] = path;
  return out;
}

Result<Json> Backend::blame(const Context& c, std::string_view raw) const {
  args a(raw);
  std::string pathArg = a.str("path"), sliceArg = a.str("slice");
  if (Err e = a.error()) return e;
  auto s = slice(c, sliceArg);
  if (!s) return s.error();
  auto path = s->RepoPath(pathArg);
  if (!path) return path.error();
  v1::BlameFileRequest req;
  req.set_path(*path);
  *req.mutable_slice() = s->Ref;
  auto resp = repo().BlameFile(ctx(c), req);
  if (!resp) return resp.error();
  // Points into resp, which must stay alive until the ranges are built.
  std::map<std::string, const v1::Commit*> byID;
  for (const auto& cm : resp->commits()) byID.emplace(cm.id(), &cm);
  Json ranges = Json::array();
  for (const auto& r : resp->ranges()) {
    auto it = byID.find(r.commit_id());
    // A range whose commit was not sent along still gets its id and its lines, only without the
    // summary.
    Json o = it == byID.end() ? Json::object() : commitSummary(it->second);
    o["commit"] = r.commit_id();
    o["line_count"] = r.line_count();
    o["start_line"] = r.start_line();
    ranges.push_back(std::move(o));
  }
  Json out = Json::object();
  // The request names no commit, so the reply tells which one the server used.
  out["commit"] = resp->commit_id();
  out["line_count"] = resp->line_count();
  out["path"] = *path;
  out["ranges"] = std::move(ranges);
  out["truncated"] = resp->truncated();
  return out;
}

}  // namespace tw::mcpserver
