// RepositoryService's history methods over the content model's main line:
// GetCommit, ResolveCommit (full id, sha256: prefix, bare prefix),
// ListCommits (limit, page tokens, path and slice filters, following moves)
// and BlameFile, attributed with the client's own line-diff engine.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "diffutil/line_script.h"
#include "proto/core/v1/repository.pb.h"
#include "server/content_model.h"
#include "server/model.h"
#include "server/services.h"
#include "server/test_server.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;

// Read-only handlers answer history queries by walking a list of commit ids from the head to older
// commits and loading each one through the content model. Each handler rejects bad arguments
// first, and a request naming a slice has that slice's paths copied out before the walk begins.
// Listing and blame both carry state from newer to older commits, the tracked names in one and the
// line mapping in the other, so their walks must start at the head and keep that order. Commits
// leave through one shared converter.
constexpr std::string_view kPagePrefix = "before:";
constexpr int kDefaultLimit = 20;
constexpr int kMaxLimit = 1000;

grpc::Status status(grpc::StatusCode code, std::string msg) { return grpc::Status(code, std::move(msg)); }

bool mainRef(const std::string& ref) { return ref.empty() || ref == kMainRef; }

// The changed paths are passed separately from the commit so that a listing can report only those
// inside a slice.
void toProto(const ContentCommit& c, const std::vector<std::string>& changed, api::Commit* out) {
  out->set_id(c.id);
  // The first parent goes ahead of any extra ones, so the first entry in parent_ids is the commit
  // blame compares against.
  if (!c.parent.empty()) out->add_parent_ids(c.parent);
  for (const auto& p : c.info.extraParents) out->add_parent_ids(p);
  out->set_root_tree_id(c.rootTreeID);
  out->set_author(c.info.author);
  out->set_message(c.info.message);
  out->set_created_at(c.createdAt);
  for (const auto& p : changed) out->add_changed_paths(p);
  if (c.info.gitImport) {
    auto* g = out->mutable_git_import();
    g->set_git_commit_id(c.info.gitImport->gitCommitID);
    g->set_author_name(c.info.gitImport->authorName);
    g->set_author_email(c.info.gitImport->authorEmail);
    g->set_authored_at(c.info.gitImport->authoredAt);
    g->set_message(c.info.gitImport->message);
  }
  out->set_changeset_id(c.info.changesetID);
}

// The included paths of a slice the caller may read.
grpc::Status sliceScope(CallCtx& ctx, const api::SliceRef& ref, std::vector<std::string>* included) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  const Slice* s = m.FindSlice(ref.account(), ref.slice());
  if (s == nullptr || !m.CanRead(ctx.subjectId(), *s)) {
    return status(grpc::StatusCode::NOT_FOUND, "slice " + ref.account() + ":" + ref.slice() + " not found");
  }
  *included = s->includedPaths;
  return grpc::Status::OK;
}

// An empty prefix list matches nothing, so a caller that takes empty to mean unfiltered has to
// test for that first.
bool within(const std::string& path, const std::vector<std::string>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return PathWithin(path, p); });
}

grpc::Status getCommit(CallCtx& ctx, const api::GetCommitRequest& req, api::Commit* resp) {
  if (req.commit_id().empty()) return status(grpc::StatusCode::INVALID_ARGUMENT, "commit_id is required");
  auto c = Content(ctx.server()).FindCommit(req.commit_id());
  if (!c) return status(grpc::StatusCode::NOT_FOUND, "commit " + req.commit_id() + " not found");
  toProto(*c, *c->changedPaths, resp);
  return grpc::Status::OK;
}

bool lowerHex(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

grpc::Status resolveCommit(CallCtx& ctx, const api::ResolveCommitRequest& req, api::ResolveCommitResponse* resp) {
  if (!mainRef(req.ref_name())) return status(grpc::StatusCode::NOT_FOUND, "ref " + req.ref_name() + " not found");
  std::string_view digits = req.commit_id();
  if (digits.starts_with("sha256:")) digits.remove_prefix(7);
  // Uppercase digits are refused. Sixty-four digits is a complete SHA-256, so a full id goes
  // through the same prefix search as a short one.
  if (!lowerHex(digits) || digits.size() < 4 || digits.size() > 64) {
    return status(grpc::StatusCode::INVALID_ARGUMENT,
                  "commit id " + req.commit_id() + " is not a commit id or a hexadecimal prefix of one");
  }
  ContentModel& cm = Content(ctx.server());
  std::vector<std::string> matches;
  for (const auto& id : cm.MainLine()) {
    // Skips the seven characters of "sha256:" in the stored id, so both "sha256:ab12" and "ab12"
    // match an id whose digits begin with ab12.
    if (std::string_view(id).substr(7).starts_with(digits)) matches.push_back(id);
  }
  if (matches.empty()) return status(grpc::StatusCode::NOT_FOUND, "no commit matches " + req.commit_id());
  if (matches.size() > 1) {
    return status(grpc::StatusCode::FAILED_PRECONDITION,
                  "COMMIT_PREFIX_AMBIGUOUS: " + req.commit_id() + " matches " + std::to_string(matches.size()) +
                      " commits");
  }
  auto c = cm.FindCommit(matches[0]);
  toProto(*c, *c->changedPaths, resp->mutable_commit());
  resp->set_matched_prefix(std::string(digits));
  return grpc::Status::OK;
}

// The paths a path filter follows into older commits: a commit that moved
// a tracked path (or a folder holding it) makes the old name tracked too.
void followMoves(const ContentCommit& c, std::vector<std::string>* tracked) {
  // Additions are gathered apart because growing the tracked list inside the loop would invalidate
  // its iterators, and would let one commit's moves chain into each other.
  std::vector<std::string> add;
  for (const auto& [to, from] : c.info.moves) {
    for (const auto& t : *tracked) {
      if (PathWithin(t, to)) add.push_back(from + t.substr(to.size()));
      else if (PathWithin(to, t)) add.push_back(from);
    }
  }
  for (auto& a : add) {
    if (std::find(tracked->begin(), tracked->end(), a) == tracked->end()) tracked->push_back(std::move(a));
  }
}

grpc::Status listCommits(CallCtx& ctx, const api::ListCommitsRequest& req, api::ListCommitsResponse* resp) {
  if (!mainRef(req.ref_name())) return status(grpc::StatusCode::NOT_FOUND, "ref " + req.ref_name() + " not found");
  if (req.limit() < 0) return status(grpc::StatusCode::INVALID_ARGUMENT, "limit must not be negative");
  // Zero means the default of 20, and larger requests are cut to 1000 without an error.
  int limit = req.limit() == 0 ? kDefaultLimit : std::min(req.limit(), kMaxLimit);
  std::vector<std::string> included;
  if (req.has_slice()) {
    if (auto st = sliceScope(ctx, req.slice(), &included); !st.ok()) return st;
  }
  ContentModel& cm = Content(ctx.server());
  std::vector<std::string> line = cm.MainLine();
  size_t start = 0;
  if (!req.page_token().empty()) {
    std::string_view tok = req.page_token();
    auto it = tok.starts_with(kPagePrefix) ? std::find(line.begin(), line.end(), tok.substr(kPagePrefix.size()))
                                           : line.end();
    // A token naming a commit that is not on the main line is refused, as is one without the
    // prefix.
    if (it == line.end()) return status(grpc::StatusCode::INVALID_ARGUMENT, "invalid page_token");
    start = static_cast<size_t>(it - line.begin());
  }
  // Following moves is on unless the request explicitly turns it off.
  bool follow = !req.has_follow_moves() || req.follow_moves();
  std::vector<std::string> tracked;
  if (!req.path().empty()) tracked.push_back(req.path());
  // Moves are followed from the head, so a later page tracks the same names.
  for (size_t i = 0; i < line.size(); i++) {
    auto c = cm.FindCommit(line[i]);
    std::vector<std::string> changed;
    for (const auto& p : *c->changedPaths) {
      if (!included.empty() && !within(p, included)) continue;
      changed.push_back(p);
    }
    // With no filter every commit matches, even one with no changed paths. With only a slice, at
    // least one change must lie inside it.
    bool match = !changed.empty() || (included.empty() && tracked.empty());
    if (!tracked.empty()) {
      // The candidates are already limited to the slice, so with both filters a single path has to
      // satisfy both.
      match = std::any_of(changed.begin(), changed.end(), [&](const std::string& p) {
        return std::any_of(tracked.begin(), tracked.end(), [&](const std::string& t) { return PathWithin(p, t); });
      });
    }
    // Runs after matching, so this commit is judged by the names known so far and older ones also
    // by the names it moved from. It must also come before the skip below, or moves in commits of
    // earlier pages would be missed.
    if (follow && !tracked.empty()) followMoves(*c, &tracked);
    if (i < start || !match) continue;
    // The page ends only when one more match turns up, so exactly 20 matches at limit 20 give no
    // token. The token names that unsent commit, and the next page starts with it.
    if (resp->commits_size() == limit) {
      resp->set_next_page_token(std::string(kPagePrefix) + c->id);
      break;
    }
    toProto(*c, changed, resp->add_commits());
  }
  return grpc::Status::OK;
}

// Blame of one file at the head along first parents: each line goes to the
// newest commit whose change to the file (against its first parent, across
// moves) added it.
grpc::Status blameFile(CallCtx& ctx, const api::BlameFileRequest& req, api::BlameFileResponse* resp) {
  if (req.path().empty()) return status(grpc::StatusCode::INVALID_ARGUMENT, "path is required");
  if (!mainRef(req.ref_name())) return status(grpc::StatusCode::NOT_FOUND, "ref " + req.ref_name() + " not found");
  if (req.has_slice()) {
    std::vector<std::string> included;
    if (auto st = sliceScope(ctx, req.slice(), &included); !st.ok()) return st;
    // A path outside the slice gets the same reply as a file that does not exist.
    if (!within(req.path(), included)) return status(grpc::StatusCode::NOT_FOUND, "file " + req.path() + " not found");
  }
  ContentModel& cm = Content(ctx.server());
  ContentBehaviour behaviour = cm.Behaviour();
  // A line a merge brought in is the merge's, against its first parent.
  std::vector<std::string> line = cm.FirstParentLine();
  // Yields nothing when the path is absent from that commit or is a directory there.
  auto dataAt = [&](const ContentCommit& c, const std::string& path) -> std::optional<std::string> {
    auto it = c.files.find(path);
    if (it == c.files.end() || it->second.directory) return std::nullopt;
    return cm.FindBlob(it->second.hash)->data;
  };
  if (line.empty()) return status(grpc::StatusCode::NOT_FOUND, "file " + req.path() + " not found");
  auto head = cm.FindCommit(line[0]);
  auto headData = dataAt(*head, req.path());
  if (!headData) return status(grpc::StatusCode::NOT_FOUND, "file " + req.path() + " not found");

  std::vector<std::string_view> headLines = diffutil::splitLines(*headData);
  // Holds -1 until a line's commit is found.
  std::vector<int> owner(headLines.size(), -1);  // index into `line`
  // origin[i]: the head line that line i of the current version is.
  std::vector<size_t> origin(headLines.size());
  for (size_t i = 0; i < origin.size(); i++) origin[i] = i;
  std::string path = req.path();
  // A copy, because the walk overwrites it with older versions while headLines still points into
  // headData.
  std::string curData = *headData;
  size_t examined = 0;
  for (size_t ci = 0; ci < line.size() && !origin.empty(); ci++) {
    auto c = cm.FindCommit(line[ci]);
    examined++;
    auto assignAll = [&] {
      for (size_t o : origin) {
        if (o != SIZE_MAX) owner[o] = static_cast<int>(ci);
      }
      origin.clear();
    };
    // The binary search relies on changedPaths being sorted. Commits that leave the file alone
    // still count towards the history limit.
    if (!std::binary_search(c->changedPaths->begin(), c->changedPaths->end(), path)) {
      if (behaviour.blameHistoryLimit > 0 && examined >= static_cast<size_t>(behaviour.blameHistoryLimit)) {
        assignAll();
        // Truncated is set only if older commits remain: stopping at index 1 of 5 sets it,
        // stopping at the last one does not.
        resp->set_truncated(ci + 1 < line.size());
      }
      continue;
    }
    std::string oldPath = path;
    if (auto m = c->info.moves.find(path); m != c->info.moves.end()) oldPath = m->second;
    std::optional<ContentCommit> parent = c->parent.empty() ? std::nullopt : cm.FindCommit(c->parent);
    std::optional<std::string> oldData = parent ? dataAt(*parent, oldPath) : std::nullopt;
    // With no parent, or no such file in it, every line still unclaimed was added here.
    if (!oldData) {
      assignAll();
      break;
    }
    // Both versions share one interner so that equal lines get equal ids and the diff can compare
    // them.
    diffutil::LineInterner interner;
    auto a = interner.InternAll(diffutil::splitLines(*oldData));
    auto b = interner.InternAll(diffutil::splitLines(curData));
    const diffutil::EditScript script = diffutil::lineScript(a, b);
    // Kept lines carry their head line into the parent's version; added
    // ones belong to this commit.
    std::vector<size_t> older(a.size(), SIZE_MAX);
    size_t i = 0, j = 0;
    for (char op : script) {
      if (op == ' ') {
        older[i++] = origin[j++];
      } else if (op == '-') {
        i++;
      } else {
        if (origin[j] != SIZE_MAX) owner[origin[j]] = static_cast<int>(ci);
        j++;
      }
    }
    origin = std::move(older);
    curData = std::move(*oldData);
    // Older commits know the file by its earlier name, so the search continues under that.
    path = oldPath;
    bool any = std::any_of(origin.begin(), origin.end(), [](size_t o) { return o != SIZE_MAX; });
    // Done before the limit check, so a blame whose lines are all settled is not reported as
    // truncated.
    if (!any) origin.clear();
    if (behaviour.blameHistoryLimit > 0 && examined >= static_cast<size_t>(behaviour.blameHistoryLimit) &&
        !origin.empty()) {
      for (size_t o : origin) {
        if (o != SIZE_MAX) owner[o] = static_cast<int>(ci);
      }
      origin.clear();
      resp->set_truncated(ci + 1 < line.size());
    }
  }
  // Lines still owned by nobody came with the oldest commit read.
  for (auto& o : owner) {
    // Every owner must be a valid index by now, since the ranges below use it to look up commit
    // ids.
    if (o < 0) o = static_cast<int>(examined == 0 ? 0 : examined - 1);
  }

  resp->set_commit_id(head->id);
  resp->set_path(req.path());
  resp->set_line_count(static_cast<int32_t>(headLines.size()));
  std::vector<int> named;
  for (size_t n = 0; n < owner.size();) {
    size_t m = n;
    while (m < owner.size() && owner[m] == owner[n]) m++;
    auto* r = resp->add_ranges();
    r->set_start_line(static_cast<int32_t>(n + 1));
    r->set_line_count(static_cast<int32_t>(m - n));
    r->set_commit_id(line[static_cast<size_t>(owner[n])]);
    if (std::find(named.begin(), named.end(), owner[n]) == named.end()) named.push_back(owner[n]);
    n = m;
  }
  for (int idx : named) {
    auto c = cm.FindCommit(line[static_cast<size_t>(idx)]);
    toProto(*c, *c->changedPaths, resp->add_commits());
  }
  // A test switch that makes the last range run far past the file's end, so 3 lines become
  // 1000000003, while the response's own line_count stays correct.
  if (behaviour.blameOverlongRange && resp->ranges_size() > 0) {
    auto* last = resp->mutable_ranges(resp->ranges_size() - 1);
    last->set_line_count(last->line_count() + 1000000000);
  }
  return grpc::Status::OK;
}

}  // namespace

// The template types given for each method have to agree with the request and response parameters
// of its handler.
void RegisterHistoryService(TestServer& server) {
  server.Handle<api::GetCommitRequest, api::Commit>("RepositoryService/GetCommit", getCommit);
  server.Handle<api::ResolveCommitRequest, api::ResolveCommitResponse>("RepositoryService/ResolveCommit",
                                                                       resolveCommit);
  server.Handle<api::ListCommitsRequest, api::ListCommitsResponse>("RepositoryService/ListCommits", listCommits);
  server.Handle<api::BlameFileRequest, api::BlameFileResponse>("RepositoryService/BlameFile", blameFile);
}

}  // namespace tw::testserver
