// ChangesetService over a small store of changesets: GetChangeset (by id,
// handle, or the commit a changeset landed as) and DiffChangeset, which
// computes the diff between two patchsets' trees (or a patchset and its base
// commit) with the client's own line-diff engine.
//
// Control op:
//   changeset.put   a Changeset in ProtoJSON form (id and authoring_slice
//                   required; the slice must exist). A file edit may carry
//                   "data": its bytes are stored as a blob and the edit gets
//                   their content_hash and blob_id. A patchset without
//                   changed_paths gets its edits' paths (and renames' old
//                   paths); an empty handle is the id without "cs_", cut to
//                   10 characters; an empty current_patchset_id names the
//                   last patchset. Replaces a changeset of the same id
//                   -> {"id": ...}
#include <map>
#include <optional>
#include <set>
#include <string>

#include <google/protobuf/util/json_util.h>

#include "base/strings.h"
#include "diffutil/line_diff.h"
#include "proto/core/v1/changeset.pb.h"
#include "server/changeset_store.h"
#include "server/content_model.h"
#include "server/model.h"
#include "server/services.h"
#include "server/test_server.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;

struct ChangesetStore {
  explicit ChangesetStore(Model&) {}
  std::map<std::string, api::Changeset> byID;
};

grpc::Status notFound(const std::string& sel) {
  return grpc::Status(grpc::StatusCode::NOT_FOUND, "changeset " + sel + " not found");
}

// The changeset a selector names, if the caller may read its slice.
grpc::Status findChangeset(CallCtx& ctx, const std::string& selIn, api::Changeset* out) {
  std::string sel = selIn;
  // A web link names the changeset by its handle after "/cs/".
  if (auto at = sel.rfind("/cs/"); at != std::string::npos) {
    sel = sel.substr(at + 4);
    sel = sel.substr(0, sel.find_first_of("/?#"));
  }
  if (sel.empty()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "changeset_id is required");
  Model& m = ctx.model();
  auto lock = m.Acquire();
  auto& store = m.Ext<ChangesetStore>();
  const api::Changeset* found = nullptr;
  for (const auto& [id, cs] : store.byID) {
    if (id == sel || cs.handle() == sel || "cs_" + cs.handle() == sel ||
        (!cs.commit_id().empty() && cs.commit_id() == sel)) {
      found = &cs;
      break;
    }
  }
  if (!found) return notFound(selIn);
  const Slice* slice = m.FindSlice(found->authoring_slice().account(), found->authoring_slice().slice());
  if (slice == nullptr || !m.CanRead(ctx.subjectId(), *slice)) {
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no read access to changeset " + selIn);
  }
  *out = *found;
  return grpc::Status::OK;
}

grpc::Status getChangeset(CallCtx& ctx, const api::GetChangesetRequest& req, api::Changeset* resp) {
  return findChangeset(ctx, req.changeset_id(), resp);
}

const api::Patchset* patchsetBySelector(const api::Changeset& cs, const std::string& sel) {
  for (const auto& p : cs.patchsets()) {
    if (p.id() == sel || p.handle() == sel || std::to_string(p.number()) == sel) return &p;
  }
  return nullptr;
}

const api::Patchset* currentPatchset(const api::Changeset& cs) {
  for (const auto& p : cs.patchsets()) {
    if (p.id() == cs.current_patchset_id()) return &p;
  }
  return cs.patchsets_size() > 0 ? &cs.patchsets(cs.patchsets_size() - 1) : nullptr;
}

using Tree = std::map<std::string, std::string>;

Tree commitTree(ContentModel& cm, const std::string& commitID) {
  Tree t;
  if (commitID.empty()) return t;
  auto c = cm.FindCommit(commitID);
  if (!c) return t;
  for (const auto& [path, f] : c->files) {
    if (!f.directory) t[path] = cm.FindBlob(f.hash)->data;
  }
  return t;
}

// The patchset's base tree with its edits applied in order.
Tree patchsetTree(ContentModel& cm, const api::Patchset& ps) {
  Tree t = commitTree(cm, ps.base_commit_id());
  for (const auto& e : ps.file_edits()) {
    std::string op = ToLowerASCII(TrimSpace(e.op()));
    if (op == "delete") {
      t.erase(e.path());
    } else if (op == "rename" || op == "move") {
      auto it = t.find(e.old_path());
      std::string data = it == t.end() ? std::string() : it->second;
      if (it != t.end()) t.erase(it);
      if (auto b = cm.FindBlob(e.content_hash())) data = b->data;
      t[e.path()] = std::move(data);
    } else if (op != "mkdir") {
      auto b = cm.FindBlob(e.content_hash());
      t[e.path()] = b ? b->data : std::string();
    }
  }
  return t;
}

grpc::Status diffChangeset(CallCtx& ctx, const api::DiffChangesetRequest& req, api::DiffChangesetResponse* resp) {
  api::Changeset cs;
  if (auto st = findChangeset(ctx, req.changeset_id(), &cs); !st.ok()) return st;
  std::string toSel = !req.to_patchset().empty() ? req.to_patchset() : req.patchset();
  const api::Patchset* to = toSel.empty() ? currentPatchset(cs) : patchsetBySelector(cs, toSel);
  if (!to) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, toSel.empty() ? "changeset has no patchsets" : "patchset " + toSel + " not found");
  }
  const api::Patchset* from = nullptr;
  if (!req.from_patchset().empty()) {
    from = patchsetBySelector(cs, req.from_patchset());
    if (!from) return grpc::Status(grpc::StatusCode::NOT_FOUND, "patchset " + req.from_patchset() + " not found");
  }
  ContentModel& cm = Content(ctx.server());
  Tree a = from ? patchsetTree(cm, *from) : commitTree(cm, to->base_commit_id());
  Tree b = patchsetTree(cm, *to);
  std::set<std::string> paths;
  for (const auto& [p, d] : a) {
    auto it = b.find(p);
    if (it == b.end() || it->second != d) paths.insert(p);
  }
  for (const auto& [p, d] : b) {
    if (!a.count(p)) paths.insert(p);
  }
  std::string diff;
  for (const auto& p : paths) {
    auto ia = a.find(p), ib = b.find(p);
    diff += diffutil::UnifiedFileDiff(diffutil::File{p, ia != a.end(), ia != a.end() ? ia->second : ""},
                                      diffutil::File{p, ib != b.end(), ib != b.end() ? ib->second : ""});
  }
  resp->set_changeset_id(cs.id());
  resp->set_changeset_handle(cs.handle());
  if (from) {
    resp->set_from_patchset_id(from->id());
    resp->set_from_patchset_handle(from->handle());
  }
  resp->set_to_patchset_id(to->id());
  resp->set_to_patchset_handle(to->handle());
  for (const auto& p : paths) resp->add_changed_paths(p);
  resp->set_diff(diff);
  return grpc::Status::OK;
}

Result<Json> putChangeset(TestServer& server, const Json& argsIn) {
  Json args = argsIn;
  ContentModel& cm = Content(server);
  try {
    if (args.contains("patchsets")) {
      for (auto& ps : args["patchsets"]) {
        if (!ps.contains("file_edits")) continue;
        for (auto& e : ps["file_edits"]) {
          if (!e.contains("data")) continue;
          std::string data = e["data"].get<std::string>();
          e.erase("data");
          e["blob_id"] = ContentModel::BlobID(data);
          e["content_hash"] = cm.PutBlob(std::move(data));
        }
      }
    }
  } catch (const Json::exception& e) {
    return Errorf("changeset.put: {}", e.what());
  }
  api::Changeset cs;
  auto st = google::protobuf::util::JsonStringToMessage(args.dump(), &cs, google::protobuf::util::JsonParseOptions());
  if (!st.ok()) return Errorf("changeset.put: {}", std::string(st.message()));
  if (cs.id().empty()) return Errorf("changeset.put: id is required");
  Model& m = server.model();
  auto lock = m.Acquire();
  if (m.FindSlice(cs.authoring_slice().account(), cs.authoring_slice().slice()) == nullptr) {
    return Errorf("changeset.put: unknown authoring slice {}:{}", cs.authoring_slice().account(),
                  cs.authoring_slice().slice());
  }
  std::string id = cs.id();
  StoreChangeset(m, std::move(cs));
  return Json{{"id", id}};
}

}  // namespace

void StoreChangeset(Model& m, api::Changeset cs) {
  auto lock = m.Acquire();
  if (cs.handle().empty()) {
    std::string_view id = cs.id();
    if (id.starts_with("cs_")) id.remove_prefix(3);
    cs.set_handle(std::string(id.substr(0, 10)));
  }
  for (auto& ps : *cs.mutable_patchsets()) {
    if (ps.changed_paths_size() > 0) continue;
    std::set<std::string> paths;
    for (const auto& e : ps.file_edits()) {
      if (!e.path().empty()) paths.insert(e.path());
      if (e.op() == "rename" && !e.old_path().empty()) paths.insert(e.old_path());
    }
    for (const auto& p : paths) ps.add_changed_paths(p);
  }
  if (cs.current_patchset_id().empty() && cs.patchsets_size() > 0) {
    cs.set_current_patchset_id(cs.patchsets(cs.patchsets_size() - 1).id());
  }
  std::string id = cs.id();
  m.Ext<ChangesetStore>().byID[id] = std::move(cs);
}

void RegisterChangesetService(TestServer& server) {
  server.Handle<api::GetChangesetRequest, api::Changeset>("ChangesetService/GetChangeset", getChangeset);
  server.Handle<api::DiffChangesetRequest, api::DiffChangesetResponse>("ChangesetService/DiffChangeset",
                                                                       diffChangeset);
  server.AddControlOp("changeset.put", [&server](const Json& args) { return putChangeset(server, args); });
}

}  // namespace tw::testserver
