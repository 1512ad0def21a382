// fs ls and fs cat: listings and file contents of the home slice at one
// head commit.
#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "api/plain_json.h"
#include "base/coded_error.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/repo_path.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "cli/colour.h"
#include "cli/schema_meta.h"
#include "homefs/fs_run.h"
#include "homefs/home_scope.h"
#include "homefs/remote_tree.h"
#include "proto/core/v1/repository.pb.h"
#include "proto/core/v1/slice.pb.h"
#include "store/blob_stream.h"
#include "store/content_hash.h"
#include "store/path_modes.h"
#include "store/list_directory.h"

namespace tw::homefs {
namespace v1 = tarnwick::core::v1;
namespace {

// 4 << 20 is 4194304 bytes. The comparison in runFSCat is strict, so a file of exactly this size
// is still read in one answer.
constexpr int64_t kReadFileLimit = 4 << 20;

std::string entryName(const v1::TreeEntry& e) {
  // Falls back to the last path segment when the server sends no name: "/zorn/a.md" gives "a.md",
  // and a path without a slash is used whole.
  if (!e.name().empty()) return e.name();
  auto slash = e.path().rfind('/');
  return slash == std::string::npos ? e.path() : e.path().substr(slash + 1);
}

std::string kindWord(const v1::TreeEntry& e) {
  // Links are tested before the kind, since a link may be stored in more than one form and its
  // kind alone need not say so.
  if (store::isLinkEntry(e)) return "symlink";
  switch (e.kind()) {
    case v1::ENTRY_KIND_FILE: return "file";
    case v1::ENTRY_KIND_DIRECTORY: return "directory";
    case v1::ENTRY_KIND_SYMLINK: return "symlink";
    default: return "unspecified";
  }
}

struct fsEntryOutput {
  // These keys repeat, in order, the ones ToJSON writes; a field added to one belongs in the
  // other.
  static std::vector<std::string> JSONFields() {
    return {"path", "name", "kind", "mode", "size", "tree_id", "blob_id", "content_hash"};
  }
  static Json ToJSON(const v1::TreeEntry& e) {
    JSONObject o;
    o.Add("path", e.path());
    o.Add("name", entryName(e));
    o.Add("kind", kindWord(e));
    // Zero values are left out, so an empty file has no size key and readers must take a missing
    // size as 0.
    if (e.mode() != 0) o.Add("mode", e.mode());
    if (e.size() != 0) o.Add("size", e.size());
    o.AddOmitEmpty("tree_id", e.tree_id());
    o.AddOmitEmpty("blob_id", e.blob_id());
    o.AddOmitEmpty("content_hash", e.content_hash());
    return std::move(o).Build();
  }
};

Json listOutput(const std::string& path, const std::string& slice, const std::string& commit,
                const std::vector<v1::TreeEntry>& entries) {
  // Starts as an array, so an empty listing prints [] and not null.
  Json list = Json::array();
  for (const auto& e : entries) list.push_back(fsEntryOutput::ToJSON(e));
  JSONObject o;
  o.Add("path", path);
  o.Add("slice", slice);
  o.Add("commit_id", commit);
  o.Add("entries", std::move(list));
  return std::move(o).Build();
}

Json catOutput(const std::string& path, const std::string& slice, const std::string& commit,
               const std::string& hash, std::string_view data) {
  JSONObject o;
  o.Add("path", path);
  o.Add("slice", slice);
  o.Add("commit_id", commit);
  o.AddOmitEmpty("content_hash", hash);
  // File contents can be any bytes, which a JSON string cannot carry as they are, hence base64.
  o.Add("data_base64", api::Base64(data));
  return std::move(o).Build();
}

std::string modeLabel(const v1::TreeEntry& e) {
  if (e.kind() == v1::ENTRY_KIND_DIRECTORY) return "dir";
  if (store::isLinkEntry(e)) return "link";
  // The mask keeps just the permission bits: 0100755 shows as 0755. An entry with no permission
  // bits shows as 0644.
  uint32_t perm = e.mode() & 0777;
  return fmt::format("{:04o}", perm == 0 ? 0644u : perm);
}

std::string shortHash(const v1::TreeEntry& e) {
  if (e.kind() == v1::ENTRY_KIND_DIRECTORY || e.content_hash().empty()) return "-";
  return ShortCommitID(e.content_hash());
}

// The listed entries of the target: the file itself, the subtree, or one
// level; none for the home root before anything was put there.
Result<std::vector<v1::TreeEntry>> listTarget(const homeReadScope& s, const std::string& target, bool isRoot,
                                              bool recursive) {
  // Without a head commit there is nothing to resolve, so this case is settled before any request:
  // the root lists as empty, any other path is not found.
  if (s.headCommitID.empty()) {
    if (isRoot) return std::vector<v1::TreeEntry>();
    return Err(StatusError(StatusCode::NotFound, "path " + target + " not found"));
  }
  v1::ResolvePathRequest req;
  req.set_commit_id(s.headCommitID);
  req.set_path(target);
  auto resolved = s.repo->ResolvePath(s.ctx, req, {});
  if (!resolved) {
    // A commit may exist without holding the home root yet. That is an empty home, whereas
    // NotFound for a deeper path stays an error.
    if (isRoot && StatusCodeOf(resolved.error()) == StatusCode::NotFound) return std::vector<v1::TreeEntry>();
    return resolved.error();
  }
  // A file has no level below it, so its own entry is the whole listing.
  if (resolved->has_entry() && resolved->entry().kind() == v1::ENTRY_KIND_FILE) {
    return std::vector<v1::TreeEntry>{resolved->entry()};
  }
  if (recursive) return listDirectoryRecursive(s.ctx, *s.repo, s.headCommitID, target);
  v1::ListDirectoryRequest list;
  list.set_commit_id(s.headCommitID);
  list.set_path(target);
  list.set_page_size(kListPageSize);
  auto pages = store::listDirectoryPages(s.ctx, *s.repo, &list);
  if (!pages) return pages.error();
  return std::move(pages->entries);
}

}  // namespace

// Opens the read scope, turns the argument into a clean path under the home root, lists it through
// listTarget at the scope's head commit, then sorts once so that JSON and text show the same
// order.
Err runFSList(const Context& ctx, const std::string& arg, bool recursive, bool longFormat, const cli::Runner& r,
              const cli::Options& opts) {
  auto scope = homeFSReadScope(ctx, r);
  if (!scope) return scope.error();
  const homeReadScope& s = *scope;
  auto root = homeSliceRoot(s.slice.get());
  if (!root) return root.error();
  std::string given = TypedPath(arg);
  // An empty argument means the home root. It goes through the same normalization as a typed path,
  // with the root allowed.
  auto target = normalizeHomePath(s.slice.get(), given.empty() ? *root : given, true);
  if (!target) return target.error();
  const std::string label = homeSliceLabel(s.slice.get());
  const bool colour = r.colorEnabled(opts);
  // The note says which folder was picked when none was typed. It goes to the error stream, so
  // piped listings hold entries alone.
  if (given.empty() && !opts.JSONOutput() && !opts.Quiet) {
    r.errOut() << cli::Colorize("remote:", cli::kColorDim, colour) << " listing " << TerminalSafeLine(label)
               << " at " << TerminalSafeLine(*target) << "\n";
  }
  auto listed = listTarget(s, *target, *target == *root, recursive);
  if (!listed) return listed.error();
  std::vector<v1::TreeEntry> entries = std::move(*listed);
  if (recursive) {
    // A recursive listing can hold equal names in different folders, so it is ordered by full
    // path; one level is ordered by the name shown.
    std::sort(entries.begin(), entries.end(),
              [](const v1::TreeEntry& a, const v1::TreeEntry& b) { return a.path() < b.path(); });
  } else {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const v1::TreeEntry& a, const v1::TreeEntry& b) { return entryName(a) < entryName(b); });
  }
  std::string prefix = *target;
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  // The closing slash makes the prefix end at a folder boundary. Listing "/zorn" gives the prefix
  // "/zorn/", so "/zorn/notes/a.md" shows as "notes/a.md".
  prefix = prefix == "/" ? "/" : prefix + "/";
  return cli::WriteSchemaOutput(r.out(), opts, listOutput(*target, label, s.headCommitID, entries), [&]() -> Err {
    std::ostream& out = r.out();
    for (const auto& e : entries) {
      std::string shown = entryName(e);
      if (recursive) shown = HasPrefix(e.path(), prefix) ? e.path().substr(prefix.size()) : e.path();
      // Names are made terminal-safe before colour is added; the other way round, the colour codes
      // would be treated as part of the name.
      shown = TerminalSafeLine(shown);
      if (e.kind() == v1::ENTRY_KIND_DIRECTORY) shown = cli::Colorize(shown + "/", cli::kColorBlue, colour);
      if (longFormat) {
        std::string size = e.kind() == v1::ENTRY_KIND_DIRECTORY ? "-" : std::to_string(e.size());
        // The name comes last because colour codes add bytes that would upset the padding of any
        // column after it.
        out << fmt::format("{:<4} {:>10}  {:<12}  {}\n", modeLabel(e), size, TerminalSafeLine(shortHash(e)), shown);
      } else {
        out << shown << "\n";
      }
    }
    return {};
  });
}

// Resolves the path first to learn its kind, size and hash, then takes one of two ways: large
// files with a known hash are streamed chunk by chunk, the rest are read in one answer and checked
// before printing.
Err runFSCat(const Context& ctx, const std::string& arg, const cli::Runner& r, const cli::Options& opts) {
  auto scope = homeFSReadScope(ctx, r);
  if (!scope) return scope.error();
  const homeReadScope& s = *scope;
  // The root is allowed here so that it is reported as not being a file, by the kind check below,
  // and not as an invalid path.
  auto path = normalizeHomePath(s.slice.get(), arg, true);
  if (!path) return path.error();
  const std::string label = homeSliceLabel(s.slice.get());
  if (s.headCommitID.empty()) return Err(StatusError(StatusCode::NotFound, "path " + *path + " not found"));
  v1::ResolvePathRequest req;
  req.set_commit_id(s.headCommitID);
  req.set_path(*path);
  auto resolved = s.repo->ResolvePath(s.ctx, req, {});
  if (!resolved) return resolved.error();
  // A link prints its target, whichever form the server stores it in.
  if (resolved->has_entry()) {
    // Has to run before the kind check, which would otherwise turn away a link stored under its
    // own kind.
    if (Err e = store::linkAsFileEntry(*resolved->mutable_entry())) return e;
  }
  if (!resolved->has_entry() || resolved->entry().kind() != v1::ENTRY_KIND_FILE) {
    return Errorf("{} is not a file", *path);
  }
  const v1::TreeEntry& entry = resolved->entry();
  const std::string& want = entry.content_hash();

  // Streaming fetches by content hash, so a large entry without one has to take the ReadFile way
  // below.
  if (entry.size() > kReadFileLimit && !want.empty()) {
    if (opts.JSONOutput()) {
      // Base64 in one JSON document would hold the whole file in memory.
      return UserError("file_too_large",
                       fmt::format("{} is {} bytes, too large for JSON output (at most {} bytes)", *path, entry.size(),
                                   kReadFileLimit),
                       "Run tw fs cat without --json to stream it.");
    }
    if (opts.Quiet) return {};
    store::BlobServiceClient blob(s.conn);
    store::Sha256 got;
    int64_t n = 0;
    std::ostream& out = r.out();
    // The hash and count are complete only after the last chunk, when the bytes are already
    // printed. Damage therefore shows in the returned error, not in missing output.
    Err e = store::writeBlobStream(s.ctx, blob, &s.slice->ref(), want, 0, 0, [&](std::string_view chunk) -> Err {
      got.Write(chunk);
      n += static_cast<int64_t>(chunk.size());
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      if (!out) return Errorf("write {}: standard output failed", *path);
      return {};
    });
    if (e) return e;
    out.flush();
    if (got.ContentHash() != want || n != entry.size()) {
      return Errorf("content of {} is damaged: got {} ({} bytes), want {} ({} bytes)", *path, got.ContentHash(), n,
                    want, entry.size());
    }
    return {};
  }

  v1::ReadFileRequest read;
  read.set_commit_id(s.headCommitID);
  read.set_path(*path);
  auto file = s.repo->ReadFile(s.ctx, read, {});
  if (!file) return file.error();
  // One answer is all we get: check it is the whole file before printing.
  std::string got = store::RawContentHash(file->data());
  // The hash from the resolved entry is preferred, since it was obtained apart from the data; the
  // one sent with the data is the fallback.
  std::string expect = !want.empty() ? want : file->content_hash();
  // Each check applies only when there is something to compare: no known hash skips the first, a
  // size of 0 skips the second. With a size of 10, an answer of 7 bytes is refused even without a
  // hash.
  if ((!expect.empty() && got != expect) ||
      (entry.size() > 0 && static_cast<int64_t>(file->data().size()) != entry.size())) {
    return Errorf("content of {} is damaged: got {} ({} bytes), want {} ({} bytes)", *path, got, file->data().size(),
                  expect, entry.size());
  }
  return cli::WriteSchemaOutput(r.out(), opts, catOutput(*path, label, s.headCommitID, file->content_hash(), file->data()),
                                [&]() -> Err {
                                  r.out().write(file->data().data(),
                                                static_cast<std::streamsize>(file->data().size()));
                                  // Buffered bytes may fail only when they are flushed, so the
                                  // stream is tested after the flush.
                                  r.out().flush();
                                  if (!r.out()) return Errorf("write {}: standard output failed", *path);
                                  return {};
                                });
}

}  // namespace tw::homefs
