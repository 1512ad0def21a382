// SliceService tags: CreateTag marks the head of the main line, or a given
// commit of it, with a name that is unique within the slice (AlreadyExists
// otherwise) for callers with write access to the slice; the slice's
// definition version at that moment is recorded. ListTags answers newest
// first. A slice the caller may not read is NotFound.
#include <string>

#include "base/strings.h"
#include "proto/core/v1/slice.pb.h"
#include "server/content_model.h"
#include "server/model.h"
#include "server/services.h"
#include "server/slice_state.h"
#include "server/test_server.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;
using grpc::StatusCode;

// Both handlers follow one path: take the model lock, resolve the slice for the caller, then work
// on the tag list kept in that slice's state. Creating appends a record after its checks pass, and
// listing reads the same list from the back, so the order of the list is the order of creation.
// Both turn stored records into replies through this one conversion.
void toProto(const SliceTagRecord& t, api::Tag* out) {
  out->mutable_slice()->set_account(t.account);
  out->mutable_slice()->set_slice(t.slice);
  out->set_name(t.name);
  out->set_commit_id(t.commitId);
  out->set_definition_version(t.definitionVersion);
  out->set_message(t.message);
  out->set_created_by(t.createdBy);
  out->set_created_at(t.createdAt);
}

grpc::Status createTag(CallCtx& ctx, const api::CreateTagRequest& req, api::Tag* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  // Resolved before the write check, so a caller who cannot read the slice gets NOT_FOUND and
  // never learns from PERMISSION_DENIED that it exists.
  Slice* s = ReadableSlice(m, ctx.subjectId(), req.slice().account(), req.slice().slice());
  if (s == nullptr) {
    return grpc::Status(StatusCode::NOT_FOUND, "slice " + req.slice().account() + ":" + req.slice().slice() + " not found");
  }
  SliceState& st = SliceStateOf(ctx.server());
  if (!st.MayWrite(ctx.subjectId(), *s)) {
    return grpc::Status(StatusCode::PERMISSION_DENIED,
                        "tagging needs write access to slice " + s->account + ":" + s->name);
  }
  std::string name = req.name();
  // A padded name is refused, not trimmed: " v1" fails here, so it can't sit beside "v1" as a
  // look-alike.
  if (TrimSpace(name).empty() || name != TrimSpace(name)) {
    return grpc::Status(StatusCode::INVALID_ARGUMENT, "tag name is required and may not have surrounding blanks");
  }
  // A reference, so the push_back below changes the stored list. The lock stays held from this
  // scan to the append, which keeps two calls from adding the same name. Names compare exactly:
  // "V1" and "v1" are different tags.
  auto& tags = st.Of(*s).tags;
  for (const auto& t : tags) {
    if (t.name == name) return grpc::Status(StatusCode::ALREADY_EXISTS, "tag " + name + " already exists");
  }
  ContentModel& cm = Content(ctx.server());
  // Head may come back empty; the error then names the commit as "head".
  std::string commit = req.commit_id().empty() ? cm.Head() : req.commit_id();
  if (commit.empty() || !cm.FindCommit(commit)) {
    return grpc::Status(StatusCode::NOT_FOUND, "commit " + (commit.empty() ? "head" : commit) +
                                                   " is not on the slice's history");
  }
  SliceTagRecord rec;
  rec.account = s->account;
  rec.slice = s->name;
  rec.name = name;
  rec.commitId = commit;
  rec.message = req.message();
  rec.createdBy = UsernameOrID(m, ctx.subjectId());
  rec.createdAt = m.NowText();
  // Copied now, so later changes to the slice's version leave the tag as it was.
  rec.definitionVersion = s->version;
  // Appending at the end is what lets listTags get newest first by walking backwards.
  tags.push_back(rec);
  toProto(rec, resp);
  return grpc::Status::OK;
}

grpc::Status listTags(CallCtx& ctx, const api::ListTagsRequest& req, api::ListTagsResponse* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  Slice* s = ReadableSlice(m, ctx.subjectId(), req.slice().account(), req.slice().slice());
  if (s == nullptr) {
    return grpc::Status(StatusCode::NOT_FOUND, "slice " + req.slice().account() + ":" + req.slice().slice() + " not found");
  }
  const auto& tags = SliceStateOf(ctx.server()).Of(*s).tags;
  for (auto it = tags.rbegin(); it != tags.rend(); ++it) toProto(*it, resp->add_tags());
  return grpc::Status::OK;
}

}  // namespace

void RegisterTagHandlers(TestServer& server) {
  server.Handle<api::CreateTagRequest, api::Tag>("SliceService/CreateTag", createTag);
  server.Handle<api::ListTagsRequest, api::ListTagsResponse>("SliceService/ListTags", listTags);
}

}  // namespace tw::testserver
