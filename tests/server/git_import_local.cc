// The local import's publish calls: BeginGitImport opens (or resumes) the
// record of a slice, mount and source; ImportGitCommitBatch makes each input
// a main-line commit, answering a batch it already applied with the same
// commits; CompleteGitImport closes the record.
#include <algorithm>

#include <fmt/format.h>

#include "base/repo_path.h"
#include "proto/core/v1/repository.pb.h"
#include "server/content_model.h"
#include "server/git_import.h"
#include "server/model.h"
#include "server/test_server.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;


// The canonical mount, checked to lie in a slice the caller reads.
grpc::Status checkTarget(CallCtx& ctx, const api::SliceRef& ref, const std::string& mountPath, std::string* mount) {
  auto m = Canonical(mountPath);
  if (!m) return Fail(grpc::StatusCode::INVALID_ARGUMENT, "invalid mount path: " + m.error().Text());
  *mount = *m;
  Model& model = ctx.model();
  auto lock = model.Acquire();
  const Slice* s = model.FindSlice(ref.account(), ref.slice());
  if (s == nullptr || !model.CanRead(ctx.subjectId(), *s)) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "slice " + ref.account() + ":" + ref.slice() + " not found");
  }
  if (!std::any_of(s->includedPaths.begin(), s->includedPaths.end(),
                   [&](const std::string& p) { return PathWithin(*mount, p); })) {
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "the mount lies outside the slice");
  }
  return grpc::Status::OK;
}

std::string recordKey(const api::SliceRef& ref, const std::string& mount, const std::string& source) {
  return fmt::format("local|{}:{}|{}|{}", ref.account(), ref.slice(), mount, source);
}

grpc::Status begin(CallCtx& ctx, const api::BeginGitImportRequest& req, api::BeginGitImportResponse* resp) {
  std::string mount;
  if (auto st = checkTarget(ctx, req.authoring_slice(), req.mount_path(), &mount); !st.ok()) return st;
  if (req.source().empty()) return Fail(grpc::StatusCode::INVALID_ARGUMENT, "source is required");
  GitImports& gi = Imports(ctx.server());
  ContentModel& cm = Content(ctx.server());
  const std::string key = recordKey(req.authoring_slice(), mount, req.source());
  std::lock_guard<std::mutex> lock(gi.mu);
  auto& rec = gi.records[key];
  if (!req.resume()) rec = ImportRecord{};
  rec.key = key;
  rec.complete = false;
  // Positions count in the selection of the run that begins here (a later
  // shallow import's one commit is position 1 again); the commits an
  // earlier run landed are known by their Git ids.
  rec.lastPosition = 0;
  std::string id = fmt::format("gitimport_{}", gi.nextID++);
  rec.importIDs.push_back(id);
  gi.keyOfID[id] = key;
  resp->set_import_id(id);
  resp->set_target_ref("refs/global/main");
  resp->set_mount_path(mount);
  for (const auto& c : rec.commits) {
    auto* out = resp->add_completed_commits();
    out->set_git_commit_id(c.gitCommitID);
    out->set_native_commit_id(c.nativeCommitID);
    out->set_message(c.message);
    resp->set_final_commit_id(c.nativeCommitID);
  }
  for (const auto& e : cm.Listing(cm.Head(), {mount})) {
    if (e.content_hash().empty()) continue;
    auto* f = resp->add_mounted_files();
    f->set_path(e.path());
    f->set_mode(e.mode());
    f->set_content_hash(e.content_hash());
  }
  return grpc::Status::OK;
}

ImportRecord* recordOf(GitImports& gi, const std::string& id) {
  auto k = gi.keyOfID.find(id);
  if (k == gi.keyOfID.end()) return nullptr;
  return &gi.records[k->second];
}

// The changes of one input, checked before anything lands.
grpc::Status changesOf(ContentModel& cm, const std::string& mount, const api::ImportGitCommitInput& in,
                       std::map<std::string, std::optional<FileChange>>* out) {
  for (const auto& e : in.edits()) {
    auto p = Canonical(e.path());
    // The mount itself is only ever removed: a file there that the
    // import replaces with its folder.
    if (!p || *p != e.path() || !Contains(mount, *p) || (*p == mount && e.op() != "delete")) {
      return Fail(grpc::StatusCode::INVALID_ARGUMENT, fmt::format("path {:?} of {} is not under the mount {}", e.path(), in.git_commit_id(), mount));
    }
    // No import keeps a path a checkout could not hold (in a workspace's
    // metadata folder, or in Git's own); a delete may still name one.
    if (Err bad = CheckRepoPath(e.path()); bad && e.op() != "delete" && bad.As<RepoPathError>() != nullptr) {
      RepoPathFault f = bad.As<RepoPathError>()->fault();
      if (f == RepoPathFault::kReservedTw || f == RepoPathFault::kReservedGit) {
        return Fail(grpc::StatusCode::INVALID_ARGUMENT,
                    fmt::format("git commit {} has the path {:?}, which {}", in.git_commit_id().substr(0, 12), e.path(),
                                f == RepoPathFault::kReservedTw ? "holds the reserved .tw segment"
                                                                : "holds a segment Git takes for its own .git folder"));
      }
    }
    if (e.op() == "delete") {
      (*out)[e.path()] = std::nullopt;
    } else if (e.op() == "upsert") {
      auto blob = cm.FindBlob(e.content_hash());
      if (!blob || blob->state != "available") {
        return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                            fmt::format("blob {} of {} is not uploaded", e.content_hash(), e.path()));
      }
      if (!e.blob_id().empty() && e.blob_id() != blob->id) {
        return Fail(grpc::StatusCode::INVALID_ARGUMENT, fmt::format("blob id {} does not match the content of {}", e.blob_id(), e.path()));
      }
      FileChange c;
      c.storedHash = e.content_hash();
      // A link lands as the client's links do: a file entry whose mode
      // marks it a link, which a checkout makes a link.
      c.mode = e.mode() == 0 ? 0100644 : e.mode();
      (*out)[e.path()] = c;
    } else {
      return Fail(grpc::StatusCode::INVALID_ARGUMENT, fmt::format("unknown file edit op {:?}", e.op()));
    }
  }
  return grpc::Status::OK;
}

grpc::Status batch(CallCtx& ctx, const api::ImportGitCommitBatchRequest& req, api::ImportGitCommitBatchResponse* resp) {
  std::string mount;
  if (auto st = checkTarget(ctx, req.authoring_slice(), req.mount_path(), &mount); !st.ok()) return st;
  GitImports& gi = Imports(ctx.server());
  ContentModel& cm = Content(ctx.server());
  std::lock_guard<std::mutex> lock(gi.mu);
  ImportRecord* rec = recordOf(gi, req.import_id());
  if (rec == nullptr) return grpc::Status(grpc::StatusCode::NOT_FOUND, "import " + req.import_id() + " not found");
  if (rec->key.rfind(recordKey(req.authoring_slice(), mount, ""), 0) != 0) {
    return Fail(grpc::StatusCode::INVALID_ARGUMENT, "the import belongs to another slice or mount");
  }
  if (rec->complete) return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "import already completed");
  // Check the whole batch first: it lands whole or not at all.
  std::vector<std::map<std::string, std::optional<FileChange>>> changes(static_cast<size_t>(req.commits_size()));
  int last = rec->lastPosition;
  for (int i = 0; i < req.commits_size(); i++) {
    const auto& in = req.commits(i);
    if (rec->byGitID.count(in.git_commit_id())) continue;
    if (in.position() <= last) {
      return Fail(grpc::StatusCode::INVALID_ARGUMENT, fmt::format("commit {} at position {} comes after position {}", in.git_commit_id(),
                                 in.position(), last));
    }
    last = in.position();
    if (auto st = changesOf(cm, mount, in, &changes[static_cast<size_t>(i)]); !st.ok()) return st;
  }
  // Nor does any commit of it leave a file where a folder is or anything
  // below a file.
  FileTree tree;
  if (auto head = cm.FindCommit(cm.Head())) tree = head->files;
  for (int i = 0; i < req.commits_size(); i++) {
    const auto& step = changes[static_cast<size_t>(i)];
    if (auto clash = cm.FindClash(tree, step)) {
      return Fail(grpc::StatusCode::INVALID_ARGUMENT,
                  fmt::format("commit {}: {}", req.commits(i).git_commit_id(), ClashMessage(*clash)));
    }
    for (const auto& [path, c] : step) {
      if (!c) {
        tree.Erase(path);
        continue;
      }
      TreeFile f;
      f.hash = c->storedHash;
      f.mode = c->mode;
      tree.Set(path, f);
    }
  }
  for (int i = 0; i < req.commits_size(); i++) {
    const auto& in = req.commits(i);
    auto done = rec->byGitID.find(in.git_commit_id());
    ImportedCommit ic;
    if (done != rec->byGitID.end()) {
      ic = rec->commits[done->second];
    } else {
      CommitInfo info;
      info.author = in.author_name() + " <" + in.author_email() + ">";
      info.message = in.full_message().empty() ? in.message() : in.full_message();
      info.gitImport = GitImportRecord{in.git_commit_id(), in.author_name(), in.author_email(), in.authored_at(),
                                       info.message};
      // The commit's parents are what its Git parents became in this
      // import; a parent it did not import leaves the head as the first.
      for (int p = 0; p < in.parent_git_commit_ids_size(); p++) {
        auto known = rec->byGitID.find(in.parent_git_commit_ids(p));
        if (known == rec->byGitID.end()) continue;
        const std::string& native = rec->commits[known->second].nativeCommitID;
        if (p == 0) {
          info.firstParent = native;
        } else {
          info.extraParents.push_back(native);
        }
      }
      ic = ImportedCommit{in.git_commit_id(), cm.Commit(changes[static_cast<size_t>(i)], info), in.message(),
                          in.position()};
      rec->byGitID[ic.gitCommitID] = rec->commits.size();
      rec->commits.push_back(ic);
      rec->lastPosition = in.position();
    }
    auto* out = resp->add_commits();
    out->set_git_commit_id(ic.gitCommitID);
    out->set_native_commit_id(ic.nativeCommitID);
    out->set_message(ic.message);
    resp->set_final_commit_id(ic.nativeCommitID);
  }
  return grpc::Status::OK;
}

grpc::Status complete(CallCtx& ctx, const api::CompleteGitImportRequest& req, api::CompleteGitImportResponse* resp) {
  std::string mount;
  if (auto st = checkTarget(ctx, req.authoring_slice(), req.mount_path(), &mount); !st.ok()) return st;
  GitImports& gi = Imports(ctx.server());
  std::lock_guard<std::mutex> lock(gi.mu);
  ImportRecord* rec = recordOf(gi, req.import_id());
  if (rec == nullptr) return grpc::Status(grpc::StatusCode::NOT_FOUND, "import " + req.import_id() + " not found");
  rec->complete = true;
  resp->set_final_commit_id(req.final_commit_id());
  return grpc::Status::OK;
}

}  // namespace

void RegisterLocalGitImportHandlers(TestServer& server) {
  server.Handle<api::BeginGitImportRequest, api::BeginGitImportResponse>("RepositoryService/BeginGitImport", begin);
  server.Handle<api::ImportGitCommitBatchRequest, api::ImportGitCommitBatchResponse>(
      "RepositoryService/ImportGitCommitBatch", batch);
  server.Handle<api::CompleteGitImportRequest, api::CompleteGitImportResponse>("RepositoryService/CompleteGitImport",
                                                                               complete);
}

}  // namespace tw::testserver
