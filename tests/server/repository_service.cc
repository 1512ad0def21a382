// RepositoryService over the content model: batch and single reads, path
// resolution, paged listings, the checkout stream (full, delta, with
// contents) and the main line's ref.
#include <algorithm>
#include <map>
#include <set>
#include <string>

#include <google/protobuf/util/message_differencer.h>

#include "proto/core/v1/repository.pb.h"
#include "server/content_model.h"
#include "server/convert.h"
#include "server/model.h"
#include "server/services.h"
#include "server/test_server.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;

// Answers reads of the content model: files, single paths, directory pages, checkout streams and
// the main ref. The unary tree reads first go through openTree, which turns a commit or root tree
// id and an optional slice into a treeView, and then look up paths only through that view.
// Checkout builds on the model's listings instead: it sends a header, then entries in parts, then
// removed paths for a delta, then contents if asked for. ContentBehaviour settings bend the
// answers on purpose, so that a client meets short, reordered, looping or broken replies. Handlers
// reach the model through the call context and keep no state of their own.
constexpr std::string_view kCursorPrefix = "after:";
constexpr int kDefaultPageSize = 1000;
// Counts content bytes only, not the encoded message. A single blob above this size still travels,
// so a part can be larger than 1 MiB.
constexpr int64_t kContentsPartBytes = 1 << 20;
// A blob of exactly 4 MiB (4194304 bytes) is still sent inline; one byte more and it is skipped.
constexpr size_t kInlineContentMax = 4 << 20;


// The tree a read names: a commit of the main line, seen through the slice
// when one is given (paths outside it do not exist).
struct treeView {
  // The view owns its commit, and fileAt hands out pointers into it, so the view must outlive
  // them.
  ContentCommit commit;
  std::vector<std::string> included;  // empty: the whole repository
  std::string sliceID;

  // With included {"/acme/app"}, "/acme/app/main.cc" is visible but the parent "/acme" is not.
  bool Visible(std::string_view path) const {
    if (included.empty()) return true;
    return std::any_of(included.begin(), included.end(), [&](const std::string& p) { return PathWithin(path, p); });
  }
};

// Copies the slice out while the lock is held, so callers can use it after the lock is gone. A
// slice the caller may not read gives the same NOT_FOUND as one that does not exist, so the answer
// does not reveal it.
grpc::Status openSlice(CallCtx& ctx, const api::SliceRef& ref, Slice* out) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  const Slice* s = m.FindSlice(ref.account(), ref.slice());
  if (s == nullptr || !m.CanRead(ctx.subjectId(), *s)) return NotFound("slice " + ref.account() + ":" + ref.slice());
  *out = *s;
  return grpc::Status::OK;
}

// Fills the view for one read. When both ids are given the commit wins and the root tree id is
// ignored. The tree is looked up before the slice, so an unknown commit is reported even if the
// slice is unknown too.
grpc::Status openTree(CallCtx& ctx, const std::string& commitID, const std::string& rootTreeID,
                      const api::SliceRef* ref, treeView* out) {
  ContentModel& cm = Content(ctx.server());
  if (commitID.empty() && rootTreeID.empty()) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "commit_id or root_tree_id is required");
  }
  // A root tree alone names the tree; a commit names its own.
  auto c = commitID.empty() ? cm.FindTree(rootTreeID) : cm.FindCommit(commitID);
  if (!c) return NotFound(commitID.empty() ? "tree " + rootTreeID : "commit " + commitID);
  out->commit = std::move(*c);
  // Without a slice, included stays empty, which Visible reads as the whole repository.
  if (ref) {
    Slice s;
    if (auto st = openSlice(ctx, *ref, &s); !st.ok()) return st;
    out->included = s.includedPaths;
    out->sliceID = s.id;
  }
  return grpc::Status::OK;
}

// Null covers three cases the callers report alike: a path outside the slice, a missing path and a
// directory.
const TreeFile* fileAt(const treeView& t, const std::string& path) {
  if (!t.Visible(path)) return nullptr;
  auto it = t.commit.files.find(path);
  return it == t.commit.files.end() || it->second.directory ? nullptr : &it->second;
}

// All or nothing: the first path that is missing, too much for the batch or refused by ServeRead
// fails the whole call. A path asked for twice is answered twice and counts twice towards the
// limit.
grpc::Status readFiles(CallCtx& ctx, const api::ReadFilesRequest& req, api::ReadFilesResponse* resp) {
  treeView t;
  if (auto st = openTree(ctx, req.commit_id(), req.root_tree_id(), req.has_slice() ? &req.slice() : nullptr, &t);
      !st.ok()) {
    return st;
  }
  ContentModel& cm = Content(ctx.server());
  // One copy of the settings serves the whole call, so the limit and the reshaping below come from
  // the same state.
  ContentBehaviour b = cm.Behaviour();
  int64_t total = 0;
  for (const auto& p : req.paths()) {
    const TreeFile* f = fileAt(t, p);
    if (!f) return NotFound("file " + p);
    total += f->size;
    // The limit is inclusive. With a limit of 100, files of 60 and 40 bytes pass, while 60 and 41
    // fail at the second file, before its contents are read.
    if (total > b.readFilesMaxBytes) {
      return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "batch too large");
    }
    if (auto st = cm.ServeRead(f->hash); !st.ok()) return st;
    auto* e = resp->add_files();
    e->set_path(p);
    e->set_data(cm.FindBlob(f->hash)->data);
    e->set_content_hash(f->hash);
  }
  auto* files = resp->mutable_files();
  // The reshaping runs on the finished list. RemoveLast needs at least one entry, hence the check
  // for a request without paths.
  if (b.readFilesEntries == "drop_last" && !files->empty()) files->RemoveLast();
  if (b.readFilesEntries == "reverse") std::reverse(files->begin(), files->end());
  return grpc::Status::OK;
}

grpc::Status readFile(CallCtx& ctx, const api::ReadFileRequest& req, api::ReadFileResponse* resp) {
  treeView t;
  if (auto st = openTree(ctx, req.commit_id(), req.root_tree_id(), req.has_slice() ? &req.slice() : nullptr, &t);
      !st.ok()) {
    return st;
  }
  const TreeFile* f = fileAt(t, req.path());
  if (!f) return NotFound("file " + req.path());
  ContentModel& cm = Content(ctx.server());
  if (f->size > cm.Behaviour().readFileMaxBytes) {
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "file too large for one response");
  }
  if (auto st = cm.ServeRead(f->hash); !st.ok()) return st;
  const std::string& data = cm.FindBlob(f->hash)->data;
  // The clamp keeps the unsigned subtraction below from wrapping. For 10 bytes of data, a setting
  // of 3 sends 7 bytes, 25 sends none and -1 sends all 10. The hash sent is still that of the full
  // file, so a client can notice the cut.
  int64_t shortBy = std::clamp<int64_t>(cm.Behaviour().readFileShortBy, 0, static_cast<int64_t>(data.size()));
  resp->set_data(data.substr(0, data.size() - static_cast<size_t>(shortBy)));
  resp->set_content_hash(f->hash);
  return grpc::Status::OK;
}

grpc::Status resolvePath(CallCtx& ctx, const api::ResolvePathRequest& req, api::ResolvePathResponse* resp) {
  treeView t;
  if (auto st = openTree(ctx, req.commit_id(), req.root_tree_id(), req.has_slice() ? &req.slice() : nullptr, &t);
      !st.ok()) {
    return st;
  }
  // A path outside the slice is not looked up at all and ends in the same NOT_FOUND as a missing
  // one.
  auto e = t.Visible(req.path()) ? Content(ctx.server()).Entry(t.commit.id, req.path()) : std::nullopt;
  if (!e) return NotFound("path " + req.path());
  const std::string& shape = Content(ctx.server()).Behaviour().resolvePathEntry;
  // Only a path that exists gets here, so the client sees success with no entry set.
  if (shape == "omit") return grpc::Status::OK;
  *resp->mutable_entry() = *e;
  if (shape == "no_hash") resp->mutable_entry()->clear_content_hash();
  return grpc::Status::OK;
}

grpc::Status listDirectory(CallCtx& ctx, const api::ListDirectoryRequest& req, api::ListDirectoryResponse* resp) {
  treeView t;
  if (auto st = openTree(ctx, req.commit_id(), req.root_tree_id(), req.has_slice() ? &req.slice() : nullptr, &t);
      !st.ok()) {
    return st;
  }
  // Trailing slashes are dropped so the path compares equal to listed ones: "/a/b//" becomes
  // "/a/b", and "/" stays as it is.
  std::string dir = req.path();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  ContentModel& cm = Content(ctx.server());
  ContentBehaviour b = cm.Behaviour();
  // Holds the listing for the rest of the call; the pages below store pointers to its entries, not
  // copies.
  auto shared = cm.SharedListing(t.commit.id, t.included);
  const auto& listing = *shared;
  // A file's path lists that one entry.
  for (const auto& e : listing) {
    if (e.path() == dir && e.kind() != api::ENTRY_KIND_DIRECTORY) {
      *resp->add_entries() = e;
      resp->set_recursive(req.recursive() && !b.listOneLevel);
      return grpc::Status::OK;
    }
  }
  // Two ways to be a directory: an entry of its own, which lets an empty folder list as empty, or
  // something below it, which covers a folder that has no entry in this listing.
  bool exists = std::any_of(listing.begin(), listing.end(), [&](const api::TreeEntry& e) {
    return e.path() == dir && e.kind() == api::ENTRY_KIND_DIRECTORY;
  });
  bool any = std::any_of(listing.begin(), listing.end(),
                         [&](const api::TreeEntry& e) { return PathWithin(e.path(), dir) && e.path() != dir; });
  if (!exists && !any) return NotFound("directory " + dir);
  std::string after;
  if (!req.cursor().empty()) {
    // A cursor is the prefix plus the last path already sent, so "after:/a/b" resumes behind
    // "/a/b". Other forms are refused rather than read as a start from the top.
    if (req.cursor().rfind(kCursorPrefix, 0) != 0) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid cursor");
    after = req.cursor().substr(kCursorPrefix.size());
  }
  // Zero and negative sizes both mean the default.
  int pageSize = req.page_size() > 0 ? req.page_size() : kDefaultPageSize;
  bool recursive = req.recursive() && !b.listOneLevel;
  // Every page of the listing, as the cursors that end them.
  std::vector<std::vector<const api::TreeEntry*>> pages(1);
  for (const auto& e : listing) {
    if (e.path() == dir || !PathWithin(e.path(), dir)) continue;
    // The part below the folder decides the level. For dir "/a", "/a/b" leaves "b" and "/a/b/c"
    // leaves "b/c", whose slash drops it from a one-level listing. The root is its own separator,
    // so only one character is cut there.
    std::string_view rest = std::string_view(e.path()).substr(dir == "/" ? 1 : dir.size() + 1);
    if (!recursive && rest.find('/') != std::string_view::npos) continue;
    // A page is opened only when one more entry needs it, so 2000 entries at 1000 a page make two
    // pages and no empty third. An empty listing still has its one empty page.
    if (static_cast<int>(pages.back().size()) == pageSize) pages.emplace_back();
    pages.back().push_back(&e);
  }
  auto cursorAfter = [&](size_t i) { return std::string(kCursorPrefix) + pages[i].back()->path(); };
  // Skips the pages that end at or before the cursor, which relies on the listing being sorted by
  // path. With pages [/a, /b] and [/c, /d], "after:/b" picks the second page. A cursor behind the
  // last entry runs off the end and gives an empty answer with no next cursor.
  size_t at = 0;
  while (!after.empty() && at < pages.size() && !pages[at].empty() && pages[at].back()->path() <= after) at++;
  if (at < pages.size()) {
    for (const auto* e : pages[at]) {
      // Matters when the cursor falls inside a page, for instance after the client changed its
      // page size: "after:/a" on page [/a, /b] sends only "/b".
      if (after.empty() || e->path() > after) *resp->add_entries() = *e;
    }
    if (at + 1 < pages.size()) resp->set_next_cursor(cursorAfter(at));
    // Stray entries join the last page of a recursive listing only, so they come once per full
    // walk. The size 6 is the length of "stray\n".
    if (at + 1 == pages.size() && recursive) {
      for (const auto& stray : b.listStrayPaths) {
        api::TreeEntry* e = resp->add_entries();
        e->set_path(stray);
        e->set_kind(api::ENTRY_KIND_FILE);
        e->set_content_hash(cm.PutBlob("stray\n"));
        e->set_size(6);
      }
    }
    // The third page points back at the second.
    if (b.listCursorLoop && at == 2) resp->set_next_cursor(cursorAfter(0));
    // The second page sends the client back where it was.
    if (b.listCursorRepeat && at == 1) resp->set_next_cursor(req.cursor());
  }
  // Runs last, so replaced hashes also reach stray entries. The response holds copies, and the
  // shared listing keeps its real hashes.
  for (auto& e : *resp->mutable_entries()) {
    if (auto h = b.listedHashes.find(e.path()); h != b.listedHashes.end()) e.set_content_hash(h->second);
  }
  resp->set_recursive(recursive);
  return grpc::Status::OK;
}

// The changes from one listing to another: changed or added entries, and
// removed paths (a removed folder stands for everything below it).
void listingDelta(const std::vector<api::TreeEntry>& before, const std::vector<api::TreeEntry>& after,
                  std::vector<api::TreeEntry>* changed, std::vector<std::string>* removed) {
  auto byPath = [](const api::TreeEntry& a, const api::TreeEntry& b) { return a.path() < b.path(); };
  std::set<std::string> gone;
  // The merge walk is right only for sorted input. Stray entries appended to a checkout listing
  // can break the order, and then the maps below do the same work.
  if (std::is_sorted(before.begin(), before.end(), byPath) && std::is_sorted(after.begin(), after.end(), byPath)) {
    // Listings come sorted by path: one walk over both, no copies.
    size_t i = 0, j = 0;
    while (i < before.size() || j < after.size()) {
      // The smaller path moves on alone. From [/a, /b] to [/b, /c]: "/a" is gone, "/b" is on both
      // sides and compared, and "/c" is added once the old listing has run out.
      if (j == after.size() || (i < before.size() && before[i].path() < after[j].path())) {
        gone.insert(before[i++].path());
      } else if (i == before.size() || after[j].path() < before[i].path()) {
        changed->push_back(after[j++]);
      } else {
        if (!google::protobuf::util::MessageDifferencer::Equals(before[i], after[j])) changed->push_back(after[j]);
        i++;
        j++;
      }
    }
  } else {
    // Order does not matter here: entries are matched by path through the map, and changed ones
    // keep the order of the new listing.
    std::map<std::string, const api::TreeEntry*> old;
    for (const auto& e : before) old[e.path()] = &e;
    std::set<std::string> now;
    for (const auto& e : after) {
      now.insert(e.path());
      auto it = old.find(e.path());
      if (it == old.end() || it->second->SerializeAsString() != e.SerializeAsString()) changed->push_back(e);
    }
    for (const auto& [path, e] : old) {
      if (!now.count(path)) gone.insert(path);
    }
  }
  // Drops paths that a removed ancestor already covers. If /a, /a/x and /b/y are gone, only /a and
  // /b/y are reported.
  for (const auto& path : gone) {
    bool parentGone = false;
    // Climbs through the ancestors: "/a/b/c" checks "/a/b", then "/a". The walk stops at the
    // leading slash, so the root is not tested and slash - 1 cannot wrap.
    for (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0 && !parentGone;
         slash = path.rfind('/', slash - 1)) {
      parentGone = gone.count(path.substr(0, slash)) > 0;
    }
    if (!parentGone) removed->push_back(path);
  }
}

// A checkout of a root tree alone (no slice, no commit): the entries at and
// below each requested path (all of them for none), then the contents.
grpc::Status checkoutTree(CallCtx& ctx, const api::CheckoutRequest& req, MessageWriter<api::CheckoutResponse>& out) {
  ContentModel& cm = Content(ctx.server());
  ContentBehaviour b = cm.Behaviour();
  // These refusals come before the tree lookup and before anything is written, so the client gets
  // a plain error and no header.
  if (b.checkoutRefusal == "unimplemented") {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "checkout of a tree is not offered");
  }
  if (b.checkoutRefusal == "invalid_argument") {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "checkout of a tree needs a slice");
  }
  auto c = cm.FindTree(req.root_tree_id());
  if (!c) return NotFound("tree " + req.root_tree_id());
  std::vector<std::string> want(req.paths().begin(), req.paths().end());
  std::vector<api::TreeEntry> entries;
  for (auto& e : cm.Listing(c->id, {})) {
    bool in = want.empty() || std::any_of(want.begin(), want.end(), [&](const std::string& w) {
                return w == "/" || PathWithin(e.path(), w);
              });
    if (in) entries.push_back(std::move(e));
  }
  api::CheckoutResponse header;
  // A patchset's result tree belongs to no commit.
  if (cm.FindCommit(c->id)) header.mutable_header()->set_commit_id(c->id);
  if (!out.Write(header)) return grpc::Status(grpc::StatusCode::CANCELLED, "call ended");
  // The header is already out at this point, so the client sees a stream that starts well and then
  // fails.
  if (b.checkoutRefusal == "break_after_first") return grpc::Status(grpc::StatusCode::INTERNAL, "stream broken");
  // The setting must be above zero, because the loop advances by it. Five entries at two per part
  // go out as 2, 2 and 1; no entries send no part.
  for (size_t i = 0; i < entries.size(); i += static_cast<size_t>(b.checkoutEntriesPerPart)) {
    api::CheckoutResponse part;
    for (size_t j = i; j < std::min(entries.size(), i + static_cast<size_t>(b.checkoutEntriesPerPart)); j++) {
      *part.mutable_entries()->add_entries() = entries[j];
    }
    if (!out.Write(part)) return grpc::Status(grpc::StatusCode::CANCELLED, "call ended");
  }
  if (!req.include_content()) return grpc::Status::OK;
  std::set<std::string> sent;
  api::CheckoutResponse part;
  int64_t partBytes = 0;
  for (const auto& e : entries) {
    // Entries without a hash have no contents to send. Recording the hash on first sight means
    // that files with equal contents cost one transfer.
    if (e.content_hash().empty() || !sent.insert(e.content_hash()).second) continue;
    auto blob = cm.FindBlob(e.content_hash());
    if (!blob || b.lostContents.count(e.content_hash()) || blob->data.size() > kInlineContentMax) continue;
    // Sends the collected part first if this blob would take it over the limit: 600 KiB followed
    // by 500 KiB makes 1100 KiB, above 1024, so the first leaves on its own. The check on
    // partBytes stops a large blob from pushing out a part with nothing counted in it.
    if (partBytes > 0 && partBytes + static_cast<int64_t>(blob->data.size()) > kContentsPartBytes) {
      if (!out.Write(part)) return grpc::Status(grpc::StatusCode::CANCELLED, "call ended");
      part.Clear();
      partBytes = 0;
    }
    auto* pc = part.mutable_contents()->add_contents();
    pc->set_content_hash(e.content_hash());
    pc->set_data(blob->data);
    partBytes += static_cast<int64_t>(blob->data.size());
  }
  if (partBytes > 0 && !out.Write(part)) return grpc::Status(grpc::StatusCode::CANCELLED, "call ended");
  return grpc::Status::OK;
}

grpc::Status checkout(CallCtx& ctx, const api::CheckoutRequest& req, MessageWriter<api::CheckoutResponse>& out) {
  // Only a request with neither slice nor commit takes the tree path; as soon as one of them is
  // set, the root tree id is not used and the slice must be readable.
  if (!req.has_slice() && req.commit_id().empty() && !req.root_tree_id().empty()) return checkoutTree(ctx, req, out);
  Slice s;
  if (auto st = openSlice(ctx, req.slice(), &s); !st.ok()) return st;
  ContentModel& cm = Content(ctx.server());
  ContentBehaviour b = cm.Behaviour();
  std::string commitID = req.commit_id().empty() ? cm.Head() : req.commit_id();
  if (commitID.empty()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "the repository has no commit yet");
  if (!cm.FindCommit(commitID)) return NotFound("commit " + commitID);
  // The commit's listing is shared, not copied, unless stray entries join it.
  auto shared = cm.SharedListing(commitID, s.includedPaths);
  std::vector<api::TreeEntry> withStrays;
  if (!b.checkoutStrayPaths.empty()) withStrays = *shared;
  // Bound before the strays are added. It refers to the vector itself, so the push_back calls
  // below show through it even when the elements move.
  const std::vector<api::TreeEntry>& listing = b.checkoutStrayPaths.empty() ? *shared : withStrays;
  for (const auto& stray : b.checkoutStrayPaths) {
    api::TreeEntry e;
    e.set_path(stray);
    e.set_name(stray.substr(stray.rfind('/') + 1));
    e.set_kind(api::ENTRY_KIND_FILE);
    e.set_mode(0100644);
    e.set_size(5);
    e.set_content_hash(cm.PutBlob("stray"));
    withStrays.push_back(e);
  }

  // If one of these conditions fails, the client gets a full checkout with delta false in the
  // header, not an error. The definition hash has to match because both listings are cut by the
  // slice's present paths; a client with an older definition holds a different set of files.
  bool delta = b.checkoutDeltas && !req.since_commit_id().empty() &&
               req.since_definition_hash() == s.definitionHash && cm.FindCommit(req.since_commit_id());
  std::vector<api::TreeEntry> changed;
  std::vector<std::string> removed;
  if (delta) listingDelta(*cm.SharedListing(req.since_commit_id(), s.includedPaths), listing, &changed, &removed);
  const std::vector<api::TreeEntry>& entries = delta ? changed : listing;

  auto send = [&](const api::CheckoutResponse& m) { return out.Write(m); };
  api::CheckoutResponse header;
  ToProto(s, header.mutable_header()->mutable_slice());
  header.mutable_header()->set_commit_id(commitID);
  header.mutable_header()->set_delta(delta);
  if (!send(header)) return grpc::Status(grpc::StatusCode::CANCELLED, "call ended");
  // A false return from Sleep is taken as the end of the call, and nothing more is written.
  if (b.checkoutHeaderPauseMs > 0 && !ctx.Sleep(std::chrono::milliseconds(b.checkoutHeaderPauseMs))) {
    return grpc::Status(grpc::StatusCode::CANCELLED, "client stopped reading after the header");
  }

  for (size_t i = 0; i < entries.size(); i += static_cast<size_t>(b.checkoutEntriesPerPart)) {
    api::CheckoutResponse part;
    auto* pe = part.mutable_entries();
    for (size_t j = i; j < std::min(entries.size(), i + static_cast<size_t>(b.checkoutEntriesPerPart)); j++) {
      *pe->add_entries() = entries[j];
    }
    if (!send(part)) return grpc::Status(grpc::StatusCode::CANCELLED, "call ended");
  }
  // Filled only for a delta. All removed paths go in one part, after the changed entries.
  if (!removed.empty()) {
    api::CheckoutResponse part;
    for (const auto& p : removed) part.mutable_removed()->add_paths(p);
    if (!send(part)) return grpc::Status(grpc::StatusCode::CANCELLED, "call ended");
  }
  // Walks the same entries as above, so a delta carries contents for changed entries only.
  if (req.include_content()) {
    std::set<std::string> sent;
    api::CheckoutResponse part;
    int64_t partBytes = 0;
    auto flush = [&]() {
      // Tests the list and not the byte count, so a part that holds just an empty file's contents
      // is still sent. With nothing collected it reports success without writing.
      if (part.contents().contents().empty()) return true;
      bool ok = send(part);
      part.Clear();
      partBytes = 0;
      return ok;
    };
    for (const auto& e : entries) {
      if (e.content_hash().empty() || !sent.insert(e.content_hash()).second) continue;
      auto blob = cm.FindBlob(e.content_hash());
      // Contents above 4 MiB travel only in blob streams.
      if (!blob || b.lostContents.count(e.content_hash()) || blob->data.size() > kInlineContentMax) continue;
      // flush runs only when the part would overflow, and a false result means that the write
      // failed.
      if (partBytes > 0 && partBytes + static_cast<int64_t>(blob->data.size()) > kContentsPartBytes && !flush()) {
        return grpc::Status(grpc::StatusCode::CANCELLED, "call ended");
      }
      auto* c = part.mutable_contents()->add_contents();
      c->set_content_hash(e.content_hash());
      c->set_data(blob->data);
      partBytes += static_cast<int64_t>(blob->data.size());
    }
    if (!flush()) return grpc::Status(grpc::StatusCode::CANCELLED, "call ended");
  }
  return grpc::Status::OK;
}

// Knows the main ref alone. In a repository without commits the call still succeeds, with an empty
// commit id.
grpc::Status getRef(CallCtx& ctx, const api::GetRefRequest& req, api::Ref* resp) {
  if (req.ref_name() != kMainRef) return NotFound("ref " + req.ref_name());
  resp->set_name(req.ref_name());
  resp->set_commit_id(Content(ctx.server()).Head());
  return grpc::Status::OK;
}

}  // namespace

// The method names are plain strings, so the compiler does not notice a misspelt one. Checkout is
// the one handler that gets a writer and may send several messages.
void RegisterRepositoryService(TestServer& server) {
  server.Handle<api::ReadFilesRequest, api::ReadFilesResponse>("RepositoryService/ReadFiles", readFiles);
  server.Handle<api::ReadFileRequest, api::ReadFileResponse>("RepositoryService/ReadFile", readFile);
  server.Handle<api::ResolvePathRequest, api::ResolvePathResponse>("RepositoryService/ResolvePath", resolvePath);
  server.Handle<api::ListDirectoryRequest, api::ListDirectoryResponse>("RepositoryService/ListDirectory",
                                                                       listDirectory);
  server.HandleServerStream<api::CheckoutRequest, api::CheckoutResponse>("RepositoryService/Checkout", checkout);
  server.Handle<api::GetRefRequest, api::Ref>("RepositoryService/GetRef", getRef);
}

}  // namespace tw::testserver
