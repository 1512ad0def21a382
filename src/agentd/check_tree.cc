// Check tree path forms, the account-rooted repository view and the
// listing helpers.
#include "agentd/check_tree.h"

#include <filesystem>

#include <fmt/format.h>

#include "agentd/host.h"
#include "base/coded_error.h"
#include "base/filepath.h"
#include "base/repo_path.h"
#include "base/strings.h"
#include "base/text.h"
#include <grpcpp/channel.h>

#include "proto/core/v1/repository.grpc.pb.h"
#include "store/checkout_messages.h"

namespace tw::agentd {
namespace {

namespace fs = std::filesystem;

// Works on a copy and serves only the reserved-name test: a name such as a\.git must be caught
// there, while elsewhere the backslash stays part of the name.
std::string slashes(std::string s) {
  for (auto& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

// Messages parsed by the store's reader: one the generated code would
// refuse (a path that is not UTF-8) ends the tree's checkout as an error,
// not as the end of a complete listing.
class grpcCheckoutReader : public CheckoutReader {
 public:
  explicit grpcCheckoutReader(store::CheckoutMessages s) : s_(std::move(s)) {}
  // False means either the end of the stream or a message that could not be read. The error is
  // kept for Finish, so a caller must call Finish before it takes the listing as complete.
  bool Read(v1::CheckoutResponse* msg) override {
    auto got = s_.Next(msg);
    if (!got) {
      err_ = got.error();
      return false;
    }
    return *got;
  }
  // The stream is finished in either case, but the reading error wins: the status of the stream
  // may well be OK when one of its messages was refused.
  Err Finish() override {
    Err e = s_.Finish();
    return err_ ? err_ : e;
  }
  void Cancel() override { s_.Cancel(); }

 private:
  store::CheckoutMessages s_;
  Err err_;
};

}  // namespace

// What a client answers that does not override this. Unimplemented lets a caller tell a missing
// ability from a failed read.
Result<v1::ReadFilesResponse> RepoClient::ReadFiles(const Context&, const v1::ReadFilesRequest&,
                                                    const rpc::CallOptions&) const {
  return StatusError(StatusCode::Unimplemented, "repository client cannot read files in batches");
}

Result<std::unique_ptr<CheckoutReader>> RepoClient::Checkout(const Context&, const v1::CheckoutRequest&,
                                                             const rpc::CallOptions&) const {
  return StatusError(StatusCode::Unimplemented, "repository client cannot stream a checkout");
}

Result<v1::ListDirectoryResponse> GrpcRepoClient::ListDirectory(const Context& ctx, const v1::ListDirectoryRequest& req,
                                                                const rpc::CallOptions& opts) const {
  // Stubs are light wrappers around the shared channel, so one is made for each call instead of
  // being kept.
  auto stub = v1::RepositoryService::NewStub(conn_.Channel());
  return rpc::Call(
      conn_, ctx, "RepositoryService/ListDirectory",
      [&](grpc::ClientContext& c, v1::ListDirectoryResponse* out) { return stub->ListDirectory(&c, req, out); }, opts);
}

Result<v1::ReadFileResponse> GrpcRepoClient::ReadFile(const Context& ctx, const v1::ReadFileRequest& req,
                                                      const rpc::CallOptions& opts) const {
  auto stub = v1::RepositoryService::NewStub(conn_.Channel());
  return rpc::Call(
      conn_, ctx, "RepositoryService/ReadFile",
      [&](grpc::ClientContext& c, v1::ReadFileResponse* out) { return stub->ReadFile(&c, req, out); }, opts);
}

Result<v1::ReadFilesResponse> GrpcRepoClient::ReadFiles(const Context& ctx, const v1::ReadFilesRequest& req,
                                                        const rpc::CallOptions& opts) const {
  auto stub = v1::RepositoryService::NewStub(conn_.Channel());
  return rpc::Call(
      conn_, ctx, "RepositoryService/ReadFiles",
      [&](grpc::ClientContext& c, v1::ReadFilesResponse* out) { return stub->ReadFiles(&c, req, out); }, opts);
}

Result<std::unique_ptr<CheckoutReader>> GrpcRepoClient::Checkout(const Context& ctx, const v1::CheckoutRequest& req,
                                                                 const rpc::CallOptions& opts) const {
  // Of the caller's options only `compress` is passed on; the others come from the store's
  // settings for transfer streams.
  rpc::CallOptions o = store::transferStreamOptions(conn_, opts.compress);
  auto s = store::CheckoutMessages::Open(ctx, conn_, req, o, "the server's checkout of the check tree");
  if (!s) return s.error();
  return std::unique_ptr<CheckoutReader>(std::make_unique<grpcCheckoutReader>(std::move(*s)));
}

// ---- path forms

Err ensureNotReservedTwPath(const std::string& path) {
  // The repository path rule's names: a .tw or a .git component in any
  // form a file system folds to them.
  Err bad = CheckReservedNames(slashes(TypedPath(path)));
  if (!bad) return {};
  // The kind of fault only picks the wording. Anything but a .git fault, also an error that is not
  // a RepoPathError, is reported as reserved .tw metadata.
  const RepoPathError* rule = bad.As<RepoPathError>();
  if (rule != nullptr && rule->fault() == RepoPathFault::kReservedGit) {
    return Error("reserved_path", "path refers to reserved .git metadata: " + PathForMessage(path),
                 "Choose a path without a .git component: Git refuses such paths.");
  }
  return Error("reserved_path", "path refers to reserved .tw metadata: " + PathForMessage(path),
               "Choose a path outside .tw.");
}

// Gives the form the other helpers here expect: "/" for the root, otherwise a path without a
// leading slash, so "/a/b" becomes "a/b". An empty path and "." also mean the root, so a caller
// for whom empty is an error must test for it first.
Result<std::string> NormalizeCheckMaterializePath(const std::string& path) {
  // A backslash is a name character of the repository: c\d is one file.
  std::string p = TypedPath(path);
  if (p.empty() || p == "." || p == "/") return std::string("/");
  std::string rest = p[0] == '/' ? p.substr(1) : p;
  // No ".." at all, also one a Windows checkout would split out of a name.
  auto clean = PathInside(rest, {.noDotDot = true, .backslashSeparates = true});
  if (!clean) return Errorf("check materialize path {} contains .. segment", GoQuote(p));
  // Tested on the path as typed, so that the message shows what the caller gave.
  if (Err e = ensureNotReservedTwPath(p)) return e;
  // Catches spellings of the root that the first test lets through: "/." loses its slash, and the
  // rest is ".".
  if (*clean == ".") return std::string("/");
  return *clean;
}

// The absolute form used in requests: "a/b" and "/a/b" both give "/a/b", and an empty path gives
// "/". It refuses nothing; the rules on ".." and reserved names are kept by
// NormalizeCheckMaterializePath.
std::string logicalAbsPath(const std::string& path) {
  if (path.empty() || path == "/") return "/";
  if (path[0] == '/') return CleanPath(path);
  return "/" + CleanPath(path);
}

Result<std::string> entryLogicalPath(const v1::TreeEntry* entry) {
  if (entry == nullptr) return MakeError("tree entry is nil");
  // The server's path exactly: a name may end in blanks.
  const std::string& p = entry->path();
  // Must come before the normalizing, which would turn an empty path into "/" and so pass the
  // entry off as the root.
  if (p.empty()) return MakeError("tree entry path is empty");
  return NormalizeCheckMaterializePath(p);
}

// Expects the normalized form: "a/b/c" gives "a/b", and "a" gives "/" as it has no slash. With a
// leading slash, "/a" would give an empty string.
std::string checkMaterializeParentDir(const std::string& normalized) {
  auto slash = normalized.rfind('/');
  if (normalized == "/" || slash == std::string::npos) return "/";
  return normalized.substr(0, slash);
}

// Compares text only and does not resolve symbolic links, so both paths must already be absolute
// and normal.
Err ensureCheckLocalPathInside(const std::string& root, const std::string& target) {
  std::error_code ec;
  fs::path rel = fs::path(target).lexically_relative(fs::path(root));
  // Empty when no relative path exists, for example between an absolute and a relative one.
  if (rel.empty()) {
    return WrapText(MakeError("cannot make the path relative"),
                    "resolve check materialize path: cannot make " + target + " relative to " + root);
  }
  std::string r = rel.generic_string();
  // Looks for ".." as a whole component: root /d/x and target /d/xy give "../xy", which is
  // refused, while a file called "..a" is inside. A plain prefix test of the two paths would have
  // let /d/xy through.
  if (r == ".." || HasPrefix(r, "../") || rel.is_absolute()) {
    return Errorf("check materialize target escapes destination: {}", target);
  }
  return {};
}

// Maps a tree path to a local one without touching the disk: "/a/b" under /tmp/w gives /tmp/w/a/b.
// The root is allowed and gives the destination itself, which suits folders; for files see
// CheckTreeTarget.
Result<std::string> CheckTreeLocalPath(const std::string& dest, const std::string& logical) {
  auto norm = NormalizeCheckMaterializePath(logical);
  if (!norm) return norm.error();
  std::string rel = ".";
  if (*norm != "/") {
    if (Err e = ensureNotReservedTwPath(*norm)) return e;
    rel = *norm;
  }
  std::error_code ec;
  // A relative destination is taken from the process's current folder, so the result depends on
  // it.
  fs::path abs = fs::absolute(fs::path(dest), ec);
  if (ec) return Errorf("{}: {}", dest, ec.message());
  // Normalizing keeps a trailing slash, as in "/tmp/w/". The loop below removes it so that the
  // root maps to "/tmp/w"; the length test keeps a bare "/" from becoming empty.
  std::string absDest = abs.lexically_normal().string();
  while (absDest.size() > 1 && absDest.back() == '/') absDest.pop_back();
  std::string joined = rel == "." ? absDest : (fs::path(absDest) / rel).lexically_normal().string();
  // A second guard: ".." was refused above, but what counts is where the joined path ends up.
  if (Err e = ensureCheckLocalPathInside(absDest, joined)) return e;
  return joined;
}

// The stricter form of CheckTreeLocalPath for files: the root is refused, since a file cannot
// stand in for the destination folder.
Result<std::string> CheckTreeTarget(const std::string& dest, const std::string& logical) {
  auto local = CheckTreeLocalPath(dest, logical);
  if (!local) return local.error();
  std::error_code ec;
  fs::path absDest = fs::absolute(fs::path(dest), ec).lexically_normal();
  fs::path rel = fs::path(*local).lexically_relative(absDest);
  // `rel` is "." when the logical path was the root, and empty when the two paths have no
  // relation.
  if (ec || rel.empty() || rel == ".") {
    return Errorf("check materialize file target must be inside destination: {}", logical);
  }
  // Tests the names below the destination only, so a .tw or .git folder above the destination does
  // not matter.
  if (Err e = ensureNotReservedTwPath(rel.generic_string())) return e;
  return *local;
}

// ---- the account-rooted view

namespace {

// " /acme/ " gives "acme"; slashes inside are kept. Blank or only slashes gives "", which turns
// the mapping of StoragePath and LogicalPath off.
std::string viewAccount(const std::string& account) {
  std::string a = TrimSpace(account);
  size_t b = a.find_first_not_of('/');
  if (b == std::string::npos) return "";
  size_t e = a.find_last_not_of('/');
  return a.substr(b, e - b + 1);
}

}  // namespace

// With account "acme", "/" becomes "/acme" and "/f.txt" becomes "/acme/f.txt". The path is made
// absolute and cleaned also when there is no account.
std::string CheckTreeRepoClient::StoragePath(const std::string& path) const {
  std::string account = viewAccount(Account);
  std::string l = logicalAbsPath(path);
  if (account.empty()) return l;
  if (l == "/") return "/" + account;
  return "/" + JoinPath(account, l.substr(1));
}

// The way back from StoragePath: "/acme" gives "/" and "/acme/f.txt" gives "/f.txt". The slash in
// the prefix test keeps "/acme2/f" from losing part of its name; paths outside the account come
// back as they are.
std::string CheckTreeRepoClient::LogicalPath(const std::string& path) const {
  std::string account = viewAccount(Account);
  std::string l = logicalAbsPath(path);
  if (account.empty()) return l;
  std::string root = "/" + account;
  if (l == root) return "/";
  if (HasPrefix(l, root + "/")) return l.substr(root.size());
  return l;
}

Result<v1::ListDirectoryResponse> CheckTreeRepoClient::ListDirectory(const Context& ctx,
                                                                     const v1::ListDirectoryRequest& req,
                                                                     const rpc::CallOptions& opts) const {
  // Copied field by field, so a field added to the request message reaches the inner client only
  // once it is copied here too. ReadFile copies the whole message instead.
  v1::ListDirectoryRequest out;
  out.set_commit_id(req.commit_id());
  out.set_cursor(req.cursor());
  out.set_page_size(req.page_size());
  if (req.has_slice()) *out.mutable_slice() = req.slice();
  out.set_root_tree_id(req.root_tree_id());
  out.set_path(StoragePath(req.path()));
  auto resp = Inner->ListDirectory(ctx, out, opts);
  if (!resp) return resp.error();
  v1::ListDirectoryResponse view;
  view.set_next_cursor(resp->next_cursor());
  for (const auto& e : resp->entries()) {
    v1::TreeEntry* c = view.add_entries();
    *c = e;
    // Only the path changes. Without this, a caller that lists the returned folders in turn would
    // have the account put in front twice.
    c->set_path(LogicalPath(e.path()));
  }
  return view;
}

Result<v1::ReadFileResponse> CheckTreeRepoClient::ReadFile(const Context& ctx, const v1::ReadFileRequest& req,
                                                           const rpc::CallOptions& opts) const {
  v1::ReadFileRequest out = req;
  out.set_path(StoragePath(req.path()));
  return Inner->ReadFile(ctx, out, opts);
}

Result<v1::ReadFilesResponse> CheckTreeRepoClient::ReadFiles(const Context& ctx, const v1::ReadFilesRequest& req,
                                                             const rpc::CallOptions& opts) const {
  // Asked before the request is built, and answered with the same status as the default
  // RepoClient::ReadFiles.
  if (Inner == nullptr || !Inner->CanReadFiles()) {
    return StatusError(StatusCode::Unimplemented, "repository client cannot read files in batches");
  }
  v1::ReadFilesRequest out;
  out.set_commit_id(req.commit_id());
  out.set_root_tree_id(req.root_tree_id());
  if (req.has_slice()) *out.mutable_slice() = req.slice();
  for (const auto& p : req.paths()) out.add_paths(StoragePath(p));
  auto resp = Inner->ReadFiles(ctx, out, opts);
  if (!resp) return resp.error();
  // Entries come back under the paths they were asked by: the batch fetch
  // pairs them by path and position together.
  for (auto& f : *resp->mutable_files()) {
    // An empty path stays empty: LogicalPath would make "/" of it, and the entry would seem to be
    // the root.
    if (!f.path().empty()) f.set_path(LogicalPath(f.path()));
  }
  return resp;
}

// ---- listings

Result<std::vector<v1::TreeEntry>> listCheckDirectoryAll(const Context& ctx, const RepoClient& client,
                                                         const v1::ListDirectoryRequest& in) {
  // A copy, because the cursor changes from page to page; `in` keeps the path for the error text.
  v1::ListDirectoryRequest req;
  req.set_commit_id(in.commit_id());
  req.set_path(in.path());
  req.set_cursor(in.cursor());
  req.set_page_size(in.page_size());
  if (in.has_slice()) *req.mutable_slice() = in.slice();
  req.set_root_tree_id(in.root_tree_id());
  std::vector<v1::TreeEntry> all;
  // Every cursor sent so far: a server that comes back to one would page
  // for ever.
  std::set<std::string> seen{req.cursor()};
  for (;;) {
    auto resp = client.ListDirectory(ctx, req, {});
    // A failed page fails the whole listing. The entries gathered so far are dropped, so a caller
    // cannot take a part for the whole.
    if (!resp) return resp.error();
    for (auto& e : *resp->mutable_entries()) all.push_back(std::move(e));
    std::string next = resp->next_cursor();
    // A blank cursor ends the listing; any other is sent back exactly as received, not trimmed.
    if (TrimSpace(next).empty()) return all;
    // Catches longer loops too: for the cursors "", "a", "b", "a" the second "a" is already in the
    // set.
    if (!seen.insert(next).second) return Errorf("directory pagination did not advance for {}", in.path());
    req.set_cursor(next);
  }
}

// Finds one entry by listing its whole parent folder and searching that, so its cost grows with
// the size of the folder.
Result<v1::TreeEntry> lookupCheckTreeEntry(const Context& ctx, const RepoClient& client, const std::string& rootTreeID,
                                           const std::string& path) {
  auto norm = NormalizeCheckMaterializePath(path);
  if (!norm) return norm.error();
  // "a/b/c" splits into the folder "a/b" and the name "c"; "a" has no slash and is looked up in
  // the root.
  std::string parent = "/", name = *norm;
  if (auto slash = norm->rfind('/'); slash != std::string::npos) {
    parent = norm->substr(0, slash);
    name = norm->substr(slash + 1);
  }
  v1::ListDirectoryRequest req;
  req.set_path(logicalAbsPath(parent));
  req.set_root_tree_id(rootTreeID);
  // The size of a page, not a bound on the folder: further entries come through the cursor.
  req.set_page_size(1000);
  auto entries = listCheckDirectoryAll(ctx, client, req);
  if (!entries) return entries.error();
  for (const auto& e : *entries) {
    auto p = entryLogicalPath(&e);
    // An entry whose path is empty or refused has no `p`, hence the test before it is read. It
    // does not end the search, and such an entry can still match by its name, which is enough
    // within one folder.
    if ((p && *p == *norm) || e.name() == name) return e;
  }
  return Errorf("check materialize path not found: {}", *norm);
}

}  // namespace tw::agentd
