// Entry lookup, paged listings with projection and synthetic directories,
// and the operations behind cd, ls, cat, stat and the changing commands.
#include <algorithm>
#include <iostream>
#include <numeric>
#include <set>

#include <fmt/format.h>

#include "base/coded_error.h"
#include "base/err.h"
#include "base/repo_path.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "shell/shell.h"
#include "store/content_hash.h"
#include "store/path_modes.h"
#include "workspace/paths.h"

namespace tw::shell {
namespace {

// Paths typed by the user go through resolve, are looked up by resolveEntry at commitID, and the
// answer is printed to out(). A lookup asks the repository first and turns to syntheticDirs and
// the folders implied by the projection when the answer is NotFound, so a made-up folder does not
// hide a stored one. Listings join the pages of one directory, drop what the projection excludes,
// add the made-up folders and sort by display name. write and mutate pass their work to the
// mutator and end in finishMutation, which moves commitID so that later reads see the change.
constexpr const char* kMainRef = "refs/global/main";

// Absence is told apart from other failures by the status code, so that a lost connection is not
// taken for a missing path.
bool isNotFound(const Err& e) { return StatusCodeOf(e) == StatusCode::NotFound; }

// Works on the text alone: "/a/b/" gives "/a", while "/a", "/" and a name without a slash give
// "/".
std::string lexicalParent(std::string_view p) {
  std::string t = trimTrailingSlashes(p);
  auto slash = t.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return t.substr(0, slash);
}

std::string pastTense(const std::string& op) {
  if (op == "mkdir") return "created";
  if (op == "write" || op == "touch") return "wrote";
  if (op == "mv") return "moved";
  if (op == "rm") return "removed";
  return op;
}

// File bytes for a terminal, piece by piece: escaped, with a UTF-8
// character split between two pieces held back for the next one.
class consoleText {
 public:
  // Joins the piece to the bytes held from the last call before escaping. If one piece ends in C3
  // and the next begins with A9, the first call holds C3 back and the second shows the whole
  // character.
  std::string Feed(std::string_view piece) {
    held_.append(piece);
    size_t keep = 0;
    // An incomplete character at the end waits (at most 3 bytes).
    for (size_t back = 1; back <= 3 && back <= held_.size(); back++) {
      unsigned char c = static_cast<unsigned char>(held_[held_.size() - back]);
      // A continuation byte does not tell the character's length, so the scan steps back towards
      // the lead byte.
      if ((c & 0xC0) == 0x80) continue;
      size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      // With E2 82 at the end, back is 2 at the lead byte E2 and need is 3, so both bytes wait. A
      // complete character has need equal to back and goes out at once; three continuation bytes
      // in a row end the loop with nothing held.
      if (need > back) keep = back;
      break;
    }
    std::string out = TerminalSafe(std::string_view(held_).substr(0, held_.size() - keep));
    held_.erase(0, held_.size() - keep);
    return out;
  }
  // To be called once after the last Feed: a file that ends inside a character still has bytes in
  // held_, which would otherwise not be shown.
  std::string Finish() {
    std::string out = TerminalSafe(held_);
    held_.clear();
    return out;
  }

 private:
  std::string held_;
};

}  // namespace

std::ostream& Shell::out() const { return stdout_ != nullptr ? *stdout_ : std::cout; }
std::ostream& Shell::err() const { return stderr_ != nullptr ? *stderr_ : std::cerr; }

Result<v1::TreeEntry> Shell::resolveEntry(const Context& ctx, const std::string& p) const {
  v1::ResolvePathRequest req;
  req.set_commit_id(commitID);
  req.set_path(p);
  auto resp = repo->ResolvePath(ctx, req);
  if (resp) {
    // An answer without an entry is final here; the made-up folders are tried after a NotFound
    // status.
    if (!resp->has_entry()) return Errorf("path not found: {}", shellPath(p));
    return std::move(*resp->mutable_entry());
  }
  if (!isNotFound(resp.error())) return resp.error();
  if (auto it = syntheticDirs.find(p); it != syntheticDirs.end()) return it->second;
  if (hasProjectionDirectoryEntry(p)) return madeUpDirectory(p);
  // The NotFound status is passed on unchanged because ls and stat test for it to let the root
  // through.
  return resp.error();
}

// Asks in the same order as resolveEntry, but a free path is an empty optional, so an error means
// that the question could not be answered.
Result<std::optional<v1::TreeEntry>> Shell::entryAt(const Context& ctx, const std::string& p) const {
  v1::ResolvePathRequest req;
  req.set_commit_id(commitID);
  req.set_path(p);
  auto resp = repo->ResolvePath(ctx, req);
  if (resp) {
    if (!resp->has_entry()) return std::optional<v1::TreeEntry>();
    return std::optional<v1::TreeEntry>(std::move(*resp->mutable_entry()));
  }
  if (!isNotFound(resp.error())) return resp.error();
  if (auto it = syntheticDirs.find(p); it != syntheticDirs.end()) return std::optional<v1::TreeEntry>(it->second);
  if (hasProjectionDirectoryEntry(p)) return std::optional<v1::TreeEntry>(madeUpDirectory(p));
  return std::optional<v1::TreeEntry>();
}

Err Shell::lookupError(const Err& e, const std::string& p) const {
  if (isNotFound(e)) return Errorf("path not found: {}", shellPath(p));
  return e;
}

// Pages are added to out one by one, so after an error out->pages still holds those fetched before
// it; directoryEntries clears them when it goes on.
Err Shell::listDirectoryAll(const Context& ctx, const std::string& d, DirListing* out) const {
  v1::ListDirectoryRequest req;
  req.set_commit_id(commitID);
  req.set_path(d);
  req.set_page_size(kListPageSize);
  // Every cursor handed out so far: a server that leads back to any of
  // them would page for ever.
  std::set<std::string> seen;
  for (;;) {
    // The arena owns the page, which therefore lives as long as the listing and is not deleted by
    // hand.
    auto* page = google::protobuf::Arena::CreateMessage<v1::ListDirectoryResponse>(out->arena.get());
    if (Err e = repo->ListDirectory(ctx, req, page)) return e;
    out->pages.push_back(page);
    std::string next = TrimSpace(page->next_cursor());
    if (next.empty()) return {};
    // With cursors a, b, a the third page is caught, because a is already in seen.
    if (next == req.cursor() || !seen.insert(next).second) {
      return Errorf("directory pagination did not advance for {}", d);
    }
    req.set_cursor(next);
  }
}

Result<DirListing> Shell::directoryEntries(const Context& ctx, const std::string& d) const {
  DirListing out;
  if (Err e = listDirectoryAll(ctx, d, &out)) {
    // The root and the folders leading to a projection root may be unknown to the server. They
    // then count as empty, and the made-up entries below fill them.
    if (!(isNotFound(e) && (d == root || hasProjectionDirectoryEntry(d)))) return e;
    out.pages.clear();
  }
  size_t total = 0;
  for (const auto& p : out.pages) total += static_cast<size_t>(p->entries_size());
  std::vector<const v1::TreeEntry*>& entries = out.entries;
  entries.reserve(total);
  auto addMadeUp = [&](v1::TreeEntry e) {
    // Each made-up entry has its own allocation, so the pointer put in entries stays good when
    // madeUp grows.
    out.madeUp.push_back(std::make_unique<v1::TreeEntry>(std::move(e)));
    entries.push_back(out.madeUp.back().get());
  };
  if (projection.empty()) {
    for (const auto& p : out.pages) {
      for (const auto& e : p->entries()) entries.push_back(&e);
    }
  } else {
    for (const auto& p : out.pages) {
      for (const auto& e : p->entries()) {
        if (pathInProjection(e.path())) entries.push_back(&e);
      }
    }
    for (const auto& p : projection) {
      // For d "/acme" and the projection root "/acme/lib/util" the child is "/acme/lib". A second
      // root "/acme/lib/io" gives the same child, which the search below finds already listed, so
      // it is added once.
      std::string child = projectionChildPath(d, p);
      if (child.empty()) continue;
      bool listed = std::any_of(entries.begin(), entries.end(), [&](const v1::TreeEntry* e) { return e->path() == child; });
      if (!listed) addMadeUp(madeUpDirectory(child));
    }
  }
  if (!syntheticDirs.empty()) {
    std::set<std::string_view> paths;
    for (const auto* e : entries) paths.insert(e->path());
    for (const auto& [path, entry] : syntheticDirs) {
      // Synthetic folders are matched by their parent and are not held against the projection; a
      // stored entry at the same path wins.
      if (lexicalParent(path) == d && paths.count(path) == 0) addMadeUp(entry);
    }
  }
  // Sorted by display name, each name found once.
  std::vector<std::pair<std::string_view, const v1::TreeEntry*>> keyed;
  keyed.reserve(entries.size());
  for (const auto* e : entries) keyed.emplace_back(displayName(*e), e);
  auto byName = [](const auto& a, const auto& b) { return a.first < b.first; };
  // Servers list in order already, mostly: then there is nothing to move.
  if (!std::is_sorted(keyed.begin(), keyed.end(), byName)) std::stable_sort(keyed.begin(), keyed.end(), byName);
  for (size_t i = 0; i < keyed.size(); i++) entries[i] = keyed[i].second;
  // The arena and the made-up entries sit behind pointers, so moving the listing to the caller
  // leaves the pointers in entries valid.
  return out;
}

// cwd is set only once the target has proved to be the root or a directory; a failed cd leaves the
// shell where it was.
Err Shell::cd(const Context& ctx, std::string_view typed) {
  auto target = resolve(typed);
  if (!target) return target.error();
  // The root needs no lookup, so the way back to it works even where the server has no entry for
  // it.
  if (*target == root) {
    cwd = *target;
    return {};
  }
  auto entry = resolveEntry(ctx, *target);
  if (!entry) return lookupError(entry.error(), *target);
  // A link to a folder is followed (a chain of them too, within bounds) to
  // the folder it shows, read against the link's own folder; one leading
  // out of what the shell shows is refused by name.
  std::string at = *target;
  for (int hops = 0; store::isLinkEntry(*entry); hops++) {
    // Forty links are followed; a forty-first is refused, which also ends a loop of links.
    if (hops == 40) return Errorf("{}: too many levels of links", shellPath(*target));
    std::string linkTo = entry->symlink_target();
    // An entry that does not carry its target has it as file content, read at the same commit.
    if (linkTo.empty()) {
      v1::ReadFileRequest req;
      req.set_commit_id(commitID);
      req.set_path(at);
      auto file = repo->ReadFile(ctx, req);
      if (!file) return lookupError(file.error(), at);
      linkTo = file->data();
    }
    if (linkTo.empty() || linkTo.find('\0') != std::string::npos || linkTo.starts_with("/")) {
      return Errorf("{} is a link to {}, which is no folder here", shellPath(at), TerminalSafeLine(linkTo));
    }
    // For "/a/link" the folder is "/a", so a target "../b" is joined as "/a/../b" before it is
    // cleaned. A link directly under "/" leaves dir empty, and the slash added below makes the
    // path absolute again.
    std::string dir = at.substr(0, at.rfind('/'));
    std::string next = workspace::CleanGlobalPath((dir.empty() ? "" : dir) + "/" + linkTo);
    // Tested at every hop and before the next lookup, so a chain cannot pass through a place
    // outside the scope and come back.
    if (!Contains(root, next) || !pathInProjection(next)) {
      return Errorf("{} is a link to {}, outside {}", shellPath(at), TerminalSafeLine(linkTo), shellPath(root));
    }
    at = next;
    if (at == root) {
      cwd = at;
      return {};
    }
    entry = resolveEntry(ctx, at);
    if (!entry) return lookupError(entry.error(), at);
  }
  if (entry->kind() != v1::ENTRY_KIND_DIRECTORY) return Errorf("{} is not a directory", shellPath(*target));
  // The folder reached is kept, not the link, so a later ".." counts from the real folder.
  cwd = at;
  return {};
}

Err Shell::ls(const Context& ctx, std::string_view typed) {
  auto target = resolve(typed);
  if (!target) return target.error();
  auto entry = resolveEntry(ctx, *target);
  if (!entry) {
    // A root without an entry of its own can still be listed, since directoryEntries accepts it as
    // empty.
    if (!(isNotFound(entry.error()) && *target == root)) return lookupError(entry.error(), *target);
  } else if (entry->kind() == v1::ENTRY_KIND_FILE || store::isLinkEntry(*entry)) {
    out() << TerminalSafeLine(displayName(*entry)) << "\n";
    return {};
  }
  auto listing = directoryEntries(ctx, *target);
  if (!listing) return lookupError(listing.error(), *target);
  std::string text;
  text.reserve(listing->entries.size() * 16);
  for (const auto* e : listing->entries) {
    std::string_view name = displayName(*e);
    if (name.empty()) continue;  // nothing to show for it
    if (e->kind() == v1::ENTRY_KIND_DIRECTORY) {
      // The name is escaped before colorize adds its codes; the other way round the escaping would
      // also meet the colour codes.
      text += colorize(TerminalSafeLine(name) + "/", 34);
    } else {
      text += TerminalSafeLine(name);
    }
    text += "\n";
  }
  // Written after the whole listing has succeeded, so a failing page leaves no partial output.
  out() << text;
  return {};
}

Err Shell::cat(const Context& ctx, std::string_view typed) {
  auto target = resolve(typed);
  if (!target) return target.error();
  auto entry = resolveEntry(ctx, *target);
  if (!entry) return lookupError(entry.error(), *target);
  // A link reads as its target text, as fs cat shows it.
  if (entry->kind() != v1::ENTRY_KIND_FILE && !store::isLinkEntry(*entry)) {
    return Errorf("{} is not a file", shellPath(*target));
  }
  const std::string& want = entry->content_hash();
  std::ostream& o = out();
  consoleText escaper;
  // These starting values describe an empty file: last and n change only when emit gets bytes.
  char last = '\n';
  int64_t n = 0;
  auto emit = [&](std::string_view piece) -> Err {
    if (piece.empty()) return {};
    last = piece.back();
    // Counts the bytes as received, before escaping makes them longer, so that n can be compared
    // with the entry's size.
    n += static_cast<int64_t>(piece.size());
    if (consoleOut) {
      o << escaper.Feed(piece);
    } else {
      o.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
    if (!o) return Errorf("write {}: standard output failed", shellPath(*target));
    return {};
  };
  auto damaged = [&](const std::string& got, int64_t size) {
    return Errorf("content of {} is damaged: got {} ({} bytes), want {} ({} bytes)", shellPath(*target), got, size,
                  want, entry->size());
  };
  // Large contents stream by their hash, checked as they go: one ReadFile
  // would hold the whole file, and the server refuses it above its limit.
  auto stream = [&]() -> Err {
    store::Sha256 sum;
    Err e = repo->ReadContent(ctx, want, [&](std::string_view piece) -> Err {
      sum.Write(piece);
      return emit(piece);
    });
    if (e) return e;
    // Held bytes go out before the check, so a message about damage follows everything that was
    // received.
    if (consoleOut) o << escaper.Finish();
    // The pieces are already printed at this point, so a mismatch is reported after them, with a
    // newline first if the output stopped within a line.
    if (sum.ContentHash() != want || n != entry->size()) {
      if (n > 0 && last != '\n') o << "\n";
      return damaged(sum.ContentHash(), n);
    }
    return {};
  };
  Err e;
  // A size of exactly 4194304 bytes (4 << 20) still takes the single read. Without a content hash
  // there is nothing to stream by, so ReadFile is the one way whatever the size.
  if (entry->size() > kSingleReadLimit && !want.empty()) {
    e = stream();
  } else {
    v1::ReadFileRequest req;
    req.set_commit_id(commitID);
    req.set_path(*target);
    auto file = repo->ReadFile(ctx, req);
    // The server's own limit can be lower than kSingleReadLimit. Nothing has been printed yet, so
    // starting over as a stream repeats no bytes.
    if (!file && StatusCodeOf(file.error()) == StatusCode::ResourceExhausted && !want.empty()) {
      e = stream();
    } else if (!file) {
      return lookupError(file.error(), *target);
    } else {
      const std::string& data = file->data();
      // One answer is all there is: it must be the whole file.
      if (!want.empty()) {
        // Unlike in the stream, the whole content is at hand and is checked before any of it is
        // shown.
        std::string got = store::RawContentHash(data);
        if (got != want) return damaged(got, static_cast<int64_t>(data.size()));
      }
      e = emit(data);
      if (!e && consoleOut) o << escaper.Finish();
    }
  }
  if (e) return e;
  // The next prompt must begin on a fresh line; an empty file therefore prints one newline.
  if (n == 0 || last != '\n') o << "\n";
  // Buffered output may fail only when it is flushed, so the stream is tested once more
  // afterwards.
  o.flush();
  if (!o) return Errorf("write {}: standard output failed", shellPath(*target));
  return {};
}

Err Shell::stat(const Context& ctx, std::string_view typed) {
  auto target = resolve(typed);
  if (!target) return target.error();
  std::string text;
  if (*target == root) {
    auto entry = resolveEntry(ctx, *target);
    // The root is reported as a directory whether or not the server knows it; this lookup serves
    // to bring out failures other than NotFound.
    if (!entry && !isNotFound(entry.error())) return entry.error();
    text = "path: " + TerminalSafeLine(*target) + "\nshell_path: " + TerminalSafeLine(shellPath(*target)) +
           "\nkind: directory\n";
    out() << text;
    return {};
  }
  auto entry = resolveEntry(ctx, *target);
  if (!entry) return lookupError(entry.error(), *target);
  const v1::TreeEntry& e = *entry;
  std::string kind = "unspecified";
  if (e.kind() == v1::ENTRY_KIND_FILE) kind = "file";
  if (e.kind() == v1::ENTRY_KIND_DIRECTORY) kind = "directory";
  // Tested last so that it overrides the kind set above.
  if (store::isLinkEntry(e)) kind = "symlink";
  text = "path: " + TerminalSafeLine(e.path()) + "\nshell_path: " + TerminalSafeLine(shellPath(e.path())) +
         "\nkind: " + kind + "\n";
  // Unset fields are left out, so an empty file has no size line. The mode is octal: 420 prints as
  // 644.
  if (e.mode() != 0) text += fmt::format("mode: {:o}\n", e.mode());
  if (e.size() != 0) text += fmt::format("size: {}\n", e.size());
  if (!e.content_hash().empty()) text += "content_hash: " + TerminalSafeLine(e.content_hash()) + "\n";
  if (!e.tree_id().empty()) text += "tree_id: " + TerminalSafeLine(e.tree_id()) + "\n";
  if (!e.blob_id().empty()) text += "blob_id: " + TerminalSafeLine(e.blob_id()) + "\n";
  out() << text;
  return {};
}

Err Shell::write(const Context& ctx, std::string_view typed, std::string_view data) {
  auto target = resolve(typed);
  if (!target) return target.error();
  if (!mutator) return MakeError("mutations are unavailable in this shell scope");
  auto r = mutator->WriteFile(ctx, *target, data);
  if (!r) return r.error();
  return finishMutation(ctx, "write", *r);
}

// The edits go on as given: no path is resolved or held against the projection here.
Err Shell::mutate(const Context& ctx, const std::string& operation, std::vector<v1::FileEdit> edits) {
  if (!mutator) return MakeError("mutations are unavailable in this shell scope");
  auto r = mutator->Apply(ctx, operation, std::move(edits));
  if (!r) return r.error();
  return finishMutation(ctx, operation, *r);
}

Err Shell::finishMutation(const Context& ctx, const std::string& operation, const MutationResult& r) {
  if (!r.NewRefCommitID.empty()) {
    commitID = r.NewRefCommitID;
  } else {
    // Without a commit in the result the head of the main line is asked for. If that fails the
    // change has already been accepted, and commitID stays at the earlier commit.
    v1::GetRefRequest req;
    req.set_ref_name(kMainRef);
    auto head = repo->GetRef(ctx, req);
    if (!head) return head.error();
    commitID = head->commit_id();
  }
  std::string line = colorize("ok", 32) + " " + pastTense(operation) + " through changeset " +
                     TerminalSafeLine(r.Changeset);
  if (!r.ChangesetURL.empty()) line += " " + TerminalSafeLine(r.ChangesetURL);
  out() << line << "\n";
  return {};
}

}  // namespace tw::shell
