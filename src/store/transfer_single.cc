// Fetching one file: by blob stream when the hash is known, else (or when
// the blob service cannot serve it) by path; every byte verified.
#include <fmt/format.h>

#include "base/coded_error.h"
#include "proto/core/v1/repository.pb.h"
#include "store/blob_stream.h"
#include "store/content_hash.h"
#include "store/transfer_manager.h"

namespace tw::store {
namespace {

// Fetches one file and checks its bytes before they are handed on. streamTargetToCache pipes a
// blob into the cache and turns to fetchSingleTarget when the blob service lacks the blob or the
// method and a path is known. fetchSingleTarget holds the bytes in memory: it tries the blob by
// hash, then ReadFile by path, and when that answer would be too large, readResolvedBlob looks up
// the content hash and reads the blob. A file the server lacks comes back as not fetched rather
// than as an error.
bool notFoundOrUnimplemented(const Err& e) {
  StatusCode c = StatusCodeOf(e);
  return c == StatusCode::NotFound || c == StatusCode::Unimplemented;
}

}  // namespace

// Gives no value when there is no cache, no hash or no such object, and an error when the bytes do
// not hash to their name. FetchFilesToCache fetches again in either case.
Result<std::optional<std::string>> readVerifiedCachedBytes(const ObjectCache* cache, const std::string& hash) {
  if (!cache || hash.empty()) return std::optional<std::string>();
  auto data = cache->ReadIfPresent(hash);
  if (!data || !*data) return data;
  std::string got = RawContentHash(**data);
  if (got != hash) return cachedHashMismatch(got, hash);
  return data;
}

Result<std::string> putVerifiedCachedBytes(const ObjectCache* cache, const std::string& path,
                                           const std::string& expectedHash, std::string data) {
  if (cache) {
    // The cache returns the hash of the bytes it was given, so the comparison below needs no
    // second hashing here. Wrong bytes are then already stored, but under their own hash, not the
    // expected one.
    auto obj = cache->PutBytes(data, Existing::Verify);
    if (!obj) return obj.error();
    if (!expectedHash.empty() && obj->ContentHash != expectedHash) {
      return contentHashMismatch(path, obj->ContentHash, expectedHash);
    }
    return data;
  }
  // Without a cache nothing else has hashed the bytes, so it is done here, and only when there is
  // a hash to compare with.
  if (!expectedHash.empty()) {
    std::string got = RawContentHash(data);
    if (got != expectedHash) return contentHashMismatch(path, got, expectedHash);
  }
  return data;
}

Result<std::pair<int64_t, bool>> TransferManager::streamTargetToCache(const Context& ctx, const std::string& commitID,
                                                                      const std::string& rootTreeID,
                                                                      const std::string& path, const std::string& hash,
                                                                      int64_t size) const {
  // Streaming needs somewhere to write; without a cache the file is read into memory further down.
  if (Blob && !hash.empty() && Cache) {
    Err err;
    auto reader = blobStreamReader::Open(ctx, *Blob, SliceRef, hash);
    if (reader) {
      // Hashed while it is written: never held whole in memory.
      auto obj = Cache->PutReader(**reader, Existing::Verify);
      if (obj) {
        // A target without a path is named by its hash in the message.
        if (obj->ContentHash != hash) return contentHashMismatch(path.empty() ? hash : path, obj->ContentHash, hash);
        return std::make_pair(obj->Size, true);
      }
      err = obj.error();
    } else {
      err = reader.error();
    }
    // Another route needs a path, and only a missing blob or method justifies it. Other failures,
    // such as a lost connection or a passed deadline, are returned as they are.
    if (path.empty() || !notFoundOrUnimplemented(err)) return err;
  }
  if (path.empty()) return Errorf("cannot fetch hash-only target {} without BlobServiceClient", hash);
  auto r = fetchSingleTarget(ctx, commitID, rootTreeID, path, hash, size);
  if (!r) return r.error();
  return std::make_pair(static_cast<int64_t>(r->Data.size()), r->Fetched);
}

Result<FetchedTarget> TransferManager::fetchSingleTarget(const Context& ctx, const std::string& commitID,
                                                         const std::string& rootTreeID, const std::string& path,
                                                         const std::string& hash, int64_t size) const {
  if (Blob && !hash.empty()) {
    auto data = readBlobStreamBytes(ctx, *Blob, SliceRef, hash, 0, 0);
    if (data) {
      auto stored = putVerifiedCachedBytes(Cache, path, hash, std::move(*data));
      if (!stored) return stored.error();
      return FetchedTarget{std::move(*stored), true};
    }
    // The blob service may not know the hash while the repository can still serve the path, so
    // these two codes go on to ReadFile.
    if (!notFoundOrUnimplemented(data.error())) return data.error();
  }
  if (!Repo || !Repo->CanReadFile()) return Errorf("repository client cannot read {}", path);
  v1::ReadFileRequest req;
  req.set_commit_id(commitID);
  req.set_root_tree_id(rootTreeID);
  req.set_path(path);
  if (SliceRef) *req.mutable_slice() = *SliceRef;
  // An unknown size of 0 still gets the allowance of one MiB.
  boundedRead bound = boundRead(ctx, size);
  auto resp = Repo->ReadFile(bound.ctx, req, rpc::CallOptions{.compress = true});
  bound.cancel();
  if (!resp) resp = bound.stalled(resp.error(), ctx, "RepositoryService/ReadFile");
  if (resp) {
    auto stored = putVerifiedCachedBytes(Cache, path, hash, std::move(*resp->mutable_data()));
    if (!stored) return stored.error();
    return FetchedTarget{std::move(*stored), true};
  }
  StatusCode code = StatusCodeOf(resp.error());
  // The default FetchedTarget has Fetched false, so callers neither count the file nor record
  // bytes for it.
  if (code == StatusCode::NotFound) return FetchedTarget{};
  if (code == StatusCode::ResourceExhausted && Blob && Repo->CanResolvePath()) {
    bool fetched = false;
    // The ReadFile error goes along so that it can be returned if the path resolves to no content.
    auto data = readResolvedBlob(ctx, commitID, path, hash, resp.error(), &fetched);
    if (!data) return data.error();
    return FetchedTarget{std::move(*data), fetched};
  }
  return resp.error();
}

// A file too large for ReadFile: resolve its path and read its blob.
Result<std::string> TransferManager::readResolvedBlob(const Context& ctx, const std::string& commitID,
                                                        const std::string& path, const std::string& hash,
                                                        const Err& readErr, bool* fetched) const {
  v1::ResolvePathRequest req;
  req.set_commit_id(commitID);
  req.set_path(path);
  if (SliceRef) *req.mutable_slice() = *SliceRef;
  auto resp = Repo->ResolvePath(ctx, req, rpc::CallOptions{});
  if (!resp) {
    // The empty string alone could also be an empty file; fetched, left false here, is what tells
    // the two apart.
    if (StatusCodeOf(resp.error()) == StatusCode::NotFound) return std::string();
    return resp.error();
  }
  // An answer naming no content does not tell the file is missing: the
  // read failed, and its error stands.
  if (!resp->has_entry() || resp->entry().content_hash().empty()) return readErr;
  auto data = readBlobStreamBytes(ctx, *Blob, SliceRef, resp->entry().content_hash(), 0, 0);
  if (!data) return data.error();
  // The caller's hash wins when given, so a path that now resolves to other content fails as a
  // mismatch. Without one, the resolved hash is the check, so even a target that came without a
  // hash is verified on this route.
  auto stored = putVerifiedCachedBytes(Cache, path, hash.empty() ? resp->entry().content_hash() : hash, std::move(*data));
  if (!stored) return stored.error();
  *fetched = true;
  return stored;
}

}  // namespace tw::store
