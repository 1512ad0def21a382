// Attaching blob ids to edits: status in slices, pending uploads from the
// caller's sources or the object cache, every byte checked against its hash
// before it counts as sent.
#include "store/blob_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/coded_error.h"
#include "base/files.h"
#include "proto/core/v1/blob.pb.h"
#include "proto/core/v1/changeset.pb.h"
#include "store/blob_stream.h"
#include "store/content_hash.h"
#include "store/text.h"

namespace tw::store {
namespace {

using Clock = std::chrono::steady_clock;

// Only what an edit writes needs a blob: deletes, moves, copies and new
// folders carry none.
bool needsBlobID(const v1::FileEdit* e) {
  // Works by exclusion: an op not named here counts as a write. Null edits and edits that already
  // have an id need nothing.
  return e && e->op() != "delete" && e->op() != "rename" && e->op() != "copy" && e->op() != "mkdir" &&
         e->blob_id().empty();
}

// Compares the file type bits alone: 0120777 masks to 0120000, a link, while 0100644 masks to
// 0100000, a regular file.
bool isSymlinkMode(uint32_t mode) { return (mode & 0170000) == 0120000; }

// Stores a working file's content in the cache, replacing a damaged object.
Err cacheWorkingFile(const ObjectCache& cache, const std::string& hash, const workingFile& wf) {
  Result<Object> obj = Object{};
  if (isSymlinkMode(wf.Mode)) {
    // A link's content is its target text, not the file it points to. readlink adds no terminator,
    // so the buffer is cut to the returned length.
    std::string target(4096, '\0');
    ssize_t n = ::readlink(wf.AbsPath.c_str(), target.data(), target.size());
    if (n < 0) {
      Err e = SysError("readlink", wf.AbsPath);
      return Wrap(e, fmt::format("read symlink {}", wf.Path));
    }
    target.resize(static_cast<size_t>(n));
    obj = cache.PutBytes(target, Existing::Verify);
  } else {
    obj = cache.PutFile(wf.AbsPath, Existing::Verify);
  }
  if (!obj) {
    int64_t size = wf.Size;
    struct stat st{};
    // The size only feeds the error text. When the recorded one is not positive it is looked up,
    // with lstat so that a link is measured itself.
    if (size <= 0 && !wf.AbsPath.empty() && ::lstat(wf.AbsPath.c_str(), &st) == 0) size = st.st_size;
    return ExplainNoRoom(Wrap(obj.error(), fmt::format("cache workspace file {}", wf.Path)),
                         "saving the edits for upload", size);
  }
  // The file was edited after it was hashed. Its present content is not what the edit names, so
  // the upload stops here.
  if (obj->ContentHash != hash) {
    return Errorf("workspace file {} changed before upload: got hash {}, want {}", wf.Path, obj->ContentHash, hash);
  }
  return {};
}

// Makes sure the cache holds a content that a working file has.
Err ensureCachedBlobFromWorkingFile(const ObjectCache& cache, const std::string& hash, const workingFile* wf) {
  // Tests presence only; damage is found later, when the object is read and hashed.
  if (cache.Exists(hash)) return {};
  // No file to take the content from is not an error yet: the caller's stat reports the object if
  // it is missing.
  if (!wf || wf->AbsPath.empty()) return {};
  return cacheWorkingFile(cache, hash, *wf);
}

// A cached object that does not hold what its name says is stored again
// from its working file when there is one; otherwise the mismatch stands.
Err repairCachedBlob(const ObjectCache& cache, const std::string& hash, const workingFile* wf, const Err& mismatch) {
  // Only a wrong hash is worth a repair. Other errors, and a mismatch with no file to restore
  // from, come back as they were.
  if (!mismatch.Has<HashMismatchError>() || !wf || wf->AbsPath.empty()) return mismatch;
  return cacheWorkingFile(cache, hash, *wf);
}

// Reads the object at most twice: a mismatch on the first pass triggers a repair, and one on the
// second is returned.
Result<std::string> readCachedVerified(const ObjectCache& cache, const std::string& hash, const workingFile* wf) {
  for (int attempt = 0;; attempt++) {
    // Read unchecked: a damaged object is repaired from its working file.
    auto data = cache.ReadIfPresent(hash);
    // An absent object comes back as an empty optional, not an error; it is turned into ENOENT so
    // that both cases leave through the next line.
    if (data && !*data) data = Result<std::optional<std::string>>(SysError("open", cache.Path(hash).value(), ENOENT));
    if (!data) return Wrap(data.error(), fmt::format("read cached object {}", hash));
    std::string got = RawContentHash(**data);
    if (got == hash) return std::move(**data);
    Err mismatch = cachedHashMismatch(got, hash);
    if (attempt > 0) return mismatch;
    if (Err e = repairCachedBlob(cache, hash, wf, mismatch)) return e;
  }
}

// Small objects are verified in memory before anything is sent, larger ones while they stream.
// Either way a damaged object gets one repair from its working file.
Result<v1::UploadBlobResponse> uploadCachedBlob(const Context& ctx, const BlobServiceClient& blob,
                                                const v1::SliceRef* ref, const ObjectCache& cache,
                                                const std::string& hash, const workingFile* wf) {
  auto path = cache.Path(hash);
  if (!path) return path.error();
  for (int attempt = 0;; attempt++) {
    // Measured on each pass, since a repair may leave an object of another size, even one that now
    // fits in a single message.
    struct stat st;
    if (::stat(path->c_str(), &st) != 0) {
      Err e = SysError("stat", *path);
      return Wrap(e, fmt::format("stat cached object {}", hash));
    }
    if (st.st_size <= kSingleRequestLimit) {
      auto data = readCachedVerified(cache, hash, wf);
      if (!data) return data.error();
      return uploadBlobBytes(ctx, blob, ref, hash, *data);
    }
    // Opened anew on each pass, so the second reads what the repair stored and starts at the first
    // byte. The descriptor must outlive the reader that borrows it.
    auto fd = cache.Open(hash);
    if (!fd) return Wrap(fd.error(), fmt::format("open cached object {}", hash));
    FdReader file(fd->get(), *path);
    // Checked while it streams: a damaged object never completes upstream.
    VerifyingReader r(file, hash, [&](const std::string& got) { return cachedHashMismatch(got, hash); });
    auto resp = uploadBlobReader(ctx, blob, ref, hash, st.st_size, r);
    // Only a hash mismatch on the first pass leads to another try; a transport error is returned
    // at once.
    if (resp || attempt > 0 || !resp.error().Has<HashMismatchError>()) return resp;
    if (Err e = repairCachedBlob(cache, hash, wf, resp.error())) return e;
  }
}

Err sourceMismatch(const std::string& hash, const std::string& got) { return contentHashMismatch(hash, got, hash); }

// Loads the whole content and hashes it before returning, so callers get either matching bytes or
// an error.
Result<std::string> readSourceVerified(const std::string& hash, const BlobUploadSource& src) {
  auto data = src.ReadBytes();
  if (!data) return data.error();
  std::string got = RawContentHash(*data);
  if (got != hash) return sourceMismatch(hash, got);
  return data;
}

Result<v1::UploadBlobResponse> uploadFromSource(const Context& ctx, const BlobServiceClient& blob,
                                                const v1::SliceRef* ref, const std::string& hash,
                                                const BlobUploadSource& src) {
  OpenedSource opened;
  // The recorded size decides whether opening is worthwhile, the opened size whether to stream. A
  // file that has since shrunk to 4 MiB or less takes the in-memory path below.
  if (src.OpenReader && src.Size > kSingleRequestLimit) {
    auto o = src.OpenReader();
    if (!o) return o.error();
    opened = std::move(*o);
    if (opened.size > kSingleRequestLimit) {
      VerifyingReader r(*opened.reader, hash, [&](const std::string& got) { return sourceMismatch(hash, got); });
      return uploadBlobReader(ctx, blob, ref, hash, opened.size, r);
    }
  }
  auto data = readSourceVerified(hash, src);
  if (!data) return data.error();
  // The bytes can still be over the limit, for instance when the source has no OpenReader. They
  // are already verified, so a plain reader is enough for the stream.
  if (static_cast<int64_t>(data->size()) <= kSingleRequestLimit) return uploadBlobBytes(ctx, blob, ref, hash, *data);
  StringReader r(*data);
  return uploadBlobReader(ctx, blob, ref, hash, static_cast<int64_t>(data->size()), r);
}

// Asks which hashes the server holds, in slices of 512; Unimplemented stops
// asking and leaves the rest missing.
Err blobStatus(const Context& ctx, const BlobServiceClient& blob, const v1::SliceRef* ref,
               const std::vector<std::string>& hashes, std::map<std::string, std::string>& known) {
  // With slices of 512, 1100 hashes take three requests, of 512, 512 and 76.
  for (size_t i = 0; i < hashes.size(); i += kStatusSliceSize) {
    v1::GetBlobStatusRequest req;
    for (size_t j = i; j < std::min(hashes.size(), i + kStatusSliceSize); j++) req.add_content_hashes(hashes[j]);
    if (ref) *req.mutable_slice() = *ref;
    auto resp = blob.GetBlobStatus(ctx, req);
    if (!resp) {
      // Not an error: the answers gathered so far stay, and the caller uploads whatever is not in
      // the map.
      if (StatusCodeOf(resp.error()) == StatusCode::Unimplemented) return {};
      return resp.error();
    }
    for (const auto& rec : resp->blobs()) {
      // A record without an id, or in another state, is left out, so its content is uploaded
      // again.
      if (!rec.id().empty() && rec.state() == "available") known[rec.content_hash()] = rec.id();
    }
  }
  return {};
}

}  // namespace

// Twice the hardware threads, held between 4 and 16: 6 threads give 12, 32 give 16. The thread
// count may be reported as 0, which gives 4.
int defaultUploadWorkers() {
  int n = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(2 * n, 4, 16);
}

// Collects the hashes, asks the server which it has, prepares and uploads the rest, then writes
// the ids. No edit is changed until the uploads have succeeded.
Err AttachAndUploadBlobs(const TransferManager& tm, const Context& ctx, const std::vector<v1::FileEdit*>& edits,
                         const UploadSources* sources, const WorkingFiles* files, int workers, blobUploadStats& stats) {
  stats = blobUploadStats{};
  // Edits that share a content count once, so it is asked for and uploaded a single time.
  std::set<std::string> unique;
  for (const auto* e : edits) {
    if (needsBlobID(e) && !e->content_hash().empty()) unique.insert(e->content_hash());
  }
  // Comes before the client check, so a manager without a client will do when there is no hash to
  // look up.
  if (unique.empty()) return {};
  if (!tm.Blob) return Errorf("blob upload needs a BlobServiceClient");
  std::vector<std::string> hashes(unique.begin(), unique.end());
  stats.UniqueBlobs = static_cast<int64_t>(hashes.size());

  auto statusStart = Clock::now();
  std::map<std::string, std::string> known;
  Err statusErr = blobStatus(ctx, *tm.Blob, tm.SliceRef, hashes, known);
  // Taken before the error is returned, so the time of a failed lookup is recorded too.
  stats.BlobStatus = Clock::now() - statusStart;
  if (statusErr) return statusErr;
  stats.RemoteHits = static_cast<int64_t>(known.size());
  std::vector<std::string> missing;
  for (const auto& h : hashes) {
    if (!known.count(h)) missing.push_back(h);
  }
  int w = workers >= 1 ? workers : defaultUploadWorkers();
  // Reports no more workers than there are blobs: 16 allowed and 3 missing gives 3. The upload
  // itself still gets the uncapped number.
  stats.UploadWorkers = std::min<int64_t>(w, static_cast<int64_t>(missing.size()));

  // The first working file of each content, for reading it into the cache.
  std::map<std::string, const workingFile*> byHash;
  if (files) {
    for (const auto* e : edits) {
      if (!e || e->content_hash().empty()) continue;
      auto it = files->find(e->path());
      // emplace keeps the first file when several have the same content. The pointers lead into
      // the caller's map, which must not change until the uploads end.
      if (it != files->end() && !it->second.AbsPath.empty()) byHash.emplace(e->content_hash(), &it->second);
    }
  }

  std::vector<pendingBlobUpload> pending;
  for (const auto& h : missing) {
    pendingBlobUpload p;
    p.hash = h;
    // A source given by the caller wins over the cache, which is then not needed for this hash.
    if (sources && sources->count(h)) {
      const BlobUploadSource& src = sources->at(h);
      p.size = src.Size;
      // No content is read yet: both closures run during the upload. They hold a reference to the
      // source, so the caller's map must live until then.
      p.read = [h, &src] { return readSourceVerified(h, src); };
      p.uploadOne = [&ctx, &tm, h, &src] { return uploadFromSource(ctx, *tm.Blob, tm.SliceRef, h, src); };
    } else {
      if (!tm.Cache) return Errorf("missing blob upload source and object cache for hash {}", h);
      const workingFile* wf = byHash.count(h) ? byHash[h] : nullptr;
      // Done for each hash before any upload starts, so a file that can't be cached fails the call
      // with nothing sent.
      if (Err e = ensureCachedBlobFromWorkingFile(*tm.Cache, h, wf)) return e;
      auto path = tm.Cache->Path(h);
      if (!path) return path.error();
      struct stat st;
      if (::stat(path->c_str(), &st) != 0) {
        Err e = SysError("stat", *path);
        return Wrap(e, fmt::format("stat cached object {}", h));
      }
      p.size = st.st_size;
      const ObjectCache& cache = *tm.Cache;
      p.read = [h, &cache, wf] { return readCachedVerified(cache, h, wf); };
      p.uploadOne = [&ctx, &tm, h, wf] { return uploadCachedBlob(ctx, *tm.Blob, tm.SliceRef, *tm.Cache, h, wf); };
    }
    pending.push_back(std::move(p));
  }

  auto uploadStart = Clock::now();
  std::map<std::string, v1::UploadBlobResponse> responses;
  Err uploadErr = uploadBlobsInBatches(ctx, *tm.Blob, tm.SliceRef, pending, w, responses);
  stats.Upload = Clock::now() - uploadStart;
  // Counted even if the upload failed, so the stats show what did arrive; the error is returned
  // after this loop.
  for (const auto& [hash, resp] : responses) {
    // A response without an id does not count as uploaded; the last loop then fails on the edit
    // that needs it.
    if (resp.blob_id().empty()) continue;
    known[hash] = resp.blob_id();
    stats.UploadedBlobs++;
    stats.UploadedBytes += resp.size();
  }
  if (uploadErr) return uploadErr;

  // Each edit that shares a hash gets the same id. Edits that came with an id are passed over and
  // keep theirs.
  for (auto* e : edits) {
    if (!needsBlobID(e)) continue;
    auto it = known.find(e->content_hash());
    if (e->content_hash().empty() || it == known.end()) {
      return Errorf("blob upload did not return blob id for {}", e->path().empty() ? e->content_hash() : e->path());
    }
    e->set_blob_id(it->second);
  }
  return {};
}

// Passes no sources, so content the server lacks must come from the cache, filled from the working
// files. The cache may be null as long as nothing is missing.
Err attachBlobIDsFromFilesWithStats(const Context& ctx, const BlobServiceClient& blob, const v1::SliceRef* ref,
                                    const ObjectCache* cache, const std::vector<v1::FileEdit*>& edits,
                                    const WorkingFiles* files, int workers, blobUploadStats& stats) {
  TransferManager tm;
  tm.Blob = &blob;
  tm.SliceRef = ref;
  tm.Cache = cache;
  return AttachAndUploadBlobs(tm, ctx, edits, nullptr, files, workers, stats);
}

UploadSources BlobLocalFileSources(const std::vector<localUploadFile>& files) {
  UploadSources out;
  for (const auto& f : files) {
    // The first file with a given hash serves for all its duplicates; files without a hash are
    // skipped.
    if (f.ContentHash.empty() || out.count(f.ContentHash)) continue;
    BlobUploadSource src;
    src.Size = f.Size;
    // Copied into both closures, so the sources stay usable after the list of files is gone.
    std::string path = f.LocalPath;
    // Opened again by path after hashing: never through a link that took
    // the file's place, never blocking on a FIFO that did.
    src.ReadBytes = [path]() -> Result<std::string> {
      return ReadRegularFile(path, std::numeric_limits<size_t>::max());
    };
    src.OpenReader = [path]() -> Result<OpenedSource> {
      // Owns the descriptor together with the reader that borrows it, as both must outlive this
      // lambda. The order of the members matters: fd is initialized first, and r takes its number.
      struct FileSource : Reader {
        UniqueFd fd;
        FdReader r;
        FileSource(UniqueFd f, std::string p) : fd(std::move(f)), r(fd.get(), std::move(p)) {}
        ReadResult Read(char* buf, size_t len) override { return r.Read(buf, len); }
      };
      auto fd = openRegularFileNoFollow(path);
      if (!fd) return fd.error();
      struct stat st;
      // Measures the open descriptor, not the path, so the size belongs to the file being read
      // even if the path is replaced meanwhile.
      if (::fstat(fd->get(), &st) != 0) return SysError("stat", path);
      OpenedSource o;
      o.size = st.st_size;
      o.reader = std::make_unique<FileSource>(std::move(*fd), path);
      return o;
    };
    out.emplace(f.ContentHash, std::move(src));
  }
  return out;
}

}  // namespace tw::store
