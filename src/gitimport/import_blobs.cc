// The local import's blob upload: cat-file reader, chunk queue, upload
// tasks.
#include "gitimport/import_blobs.h"

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/coded_error.h"
#include "base/strings.h"
#include "base/text.h"
#include "gitimport/git_proc.h"
#include "gitimport/import_queue.h"
#include "proto/core/v1/blob.pb.h"
#include "rpc/call.h"
#include "store/blob_stream.h"
#include "store/clients.h"
#include "store/content_hash.h"
#include "store/reader.h"

namespace tw::gitimport {
namespace v1 = tarnwick::core::v1;
namespace {

// gitBlobID is the name git printed in its cat-file header. It is not the content hash the server
// uses; uploadLocalImportBlobs links the two through meta.
struct rawBlob {
  std::string gitBlobID;
  std::string data;
};

struct chunk {
  std::vector<rawBlob> blobs;
  // Sum of the data sizes in blobs. The same figure goes to the queue's Send and later to Done, so
  // the two must agree or the byte budget drifts.
  int64_t bytes = 0;
};

// Chunks from the reader to the upload tasks: at most 3 waiting, and at
// most kBytesInFlight bytes waiting or being uploaded (a larger chunk goes
// when nothing else is in flight).
using chunkQueue = ImportQueue<chunk>;
ImportQueueOptions chunkQueueOptions() { return {.capacity = 3, .byteBudget = kBytesInFlight, .stopOnCancel = true}; }

// Asks which hashes the server holds, sends the small missing blobs in one request, then streams
// the large ones one at a time. Every entry of hashes needs a key in data, because data.at throws
// otherwise, and the strings pointed to must outlive the call.
Err uploadLocalImportChunk(const Context& ctx, const blobUploadTarget& target, const std::vector<std::string>& hashes,
                           const std::map<std::string, const std::string*>& data, int retries,
                           const notePrinter& note, const importTiming& t) {
  if (hashes.empty()) return {};
  std::set<std::string> present;
  v1::GetBlobStatusRequest sreq;
  for (const auto& h : hashes) sreq.add_content_hashes(h);
  if (target.slice) *sreq.mutable_slice() = *target.slice;
  Err e = retryLocalImportCall(ctx, retries, note, "check blob status", t, [&]() -> Err {
    auto resp = target.blob->GetBlobStatus(ctx, sreq);
    if (!resp) {
      // A server without status lookups gets every blob.
      if (StatusCodeOf(resp.error()) == StatusCode::Unimplemented) return {};
      return resp.error();
    }
    for (const auto& b : resp->blobs()) {
      // An entry without an id, or in a state other than "available", does not count as present,
      // so its bytes are sent again.
      if (!b.id().empty() && b.state() == "available") present.insert(b.content_hash());
    }
    return {};
  });
  if (e) return e;
  v1::UploadBlobsRequest ureq;
  if (target.slice) *ureq.mutable_slice() = *target.slice;
  std::vector<std::string> large;
  for (const auto& h : hashes) {
    if (present.count(h)) continue;
    const std::string& bytes = *data.at(h);
    // Exactly 4 MiB (4194304 bytes) still goes into the batch request; 4194305 bytes goes to the
    // stream.
    if (static_cast<int64_t>(bytes.size()) > kInlineBlob) {
      large.push_back(h);
      continue;
    }
    auto* entry = ureq.add_blobs();
    entry->set_content_hash(h);
    entry->set_data(bytes);
  }
  if (ureq.blobs_size() > 0) {
    rpc::CallOptions co;
    co.compress = true;
    e = retryLocalImportCall(ctx, retries, note, "upload blobs", t, [&]() -> Err {
      // The deadline is made inside the retried function, so each attempt gets its own 180 seconds
      // instead of sharing what an earlier one left over.
      auto [actx, cancel] = ctx.WithTimeout(std::chrono::seconds(180));
      auto r = target.blob->UploadBlobs(actx, ureq, co);
      cancel();
      return r ? Err() : r.error();
    });
    if (e) return e;
  }
  for (const auto& h : large) {
    const std::string& bytes = *data.at(h);
    e = retryLocalImportCall(ctx, retries, note, "upload large blob", t, [&]() -> Err {
      // A new reader for each attempt makes a retry start at the first byte again, not where the
      // failed attempt stopped.
      store::StringReader reader(bytes);
      auto r = store::uploadBlobReader(ctx, *target.blob, target.slice, h, static_cast<int64_t>(bytes.size()), reader);
      return r ? Err() : r.error();
    });
    if (e) return e;
  }
  return {};
}

}  // namespace

// Ids are written by a second thread while this one reads the contents. With a single thread both
// sides could block: git on a full output pipe, this process on a full input pipe. An error from
// before or add ends the read and is returned as it is.
Err streamLocalGitBlobs(const Context& ctx, const std::string& dir, const std::vector<std::string>& ids,
                        const std::function<Err(int64_t)>& before,
                        const std::function<Err(const std::string&, std::string)>& add) {
  if (ids.empty()) return {};
  auto git = gitProcess::Start(ctx, dir, {"cat-file", "--batch"});
  if (!git) return git.error();
  gitProcess& g = **git;
  // Set by the writer thread and read here only after the join, so it needs no lock.
  Err writeErr;
  std::thread writer([&] {
    std::string buf;
    for (const auto& id : ids) {
      buf += id + "\n";
      // With 40-digit ids a line is 41 bytes, so a write happens after 100 ids (4100 bytes); the
      // remainder is written after the loop.
      if (buf.size() >= 4096) {
        if ((writeErr = WriteAllNoSigpipe(g.stdinFd(), buf))) break;
        buf.clear();
      }
    }
    if (!writeErr) writeErr = WriteAllNoSigpipe(g.stdinFd(), buf);
    // End of input is what lets git exit after the last object, so stdin is closed after a failed
    // write too.
    g.CloseStdin();
  });
  pipeReader in(g.stdoutFd(), 4096);
  auto read = [&]() -> Err {
    std::string header, data, nl;
    for (size_t i = 0; i < ids.size(); i++) {
      Err rerr;
      if (!in.ReadUntil('\n', &header, &rerr)) return rerr ? rerr : MakeError("unexpected end of git cat-file output");
      auto f = Fields(header);
      // A found blob has three fields: id, type and size. A missing object gives only "<id>
      // missing", two fields, and ends up here as well.
      if (f.size() != 3 || f[1] != "blob") return Errorf("unexpected git cat-file header {:?}", TrimSpace(header));
      int64_t size = -1;
      try {
        size_t used = 0;
        size = std::stoll(f[2], &used);
        // stoll stops at the first character that is no digit: "12x" gives 12 with used at 2 of 3,
        // which is turned into -1 and refused below.
        if (used != f[2].size()) size = -1;
      } catch (const std::exception&) {
        size = -1;
      }
      if (size < 0) return Errorf("invalid git blob size {:?}", f[2]);
      if (size > kMaxImportBlob) {
        return Errorf("git blob {} is {} bytes, exceeds {} byte limit", f[0], size, kMaxImportBlob);
      }
      if (Err e = before(size)) return e;
      if (!in.ReadExact(static_cast<size_t>(size), &data, &rerr)) return rerr;
      // Git puts one newline after the contents that the size does not count. Left unread, it
      // would become the start of the next header.
      if (!in.ReadExact(1, &nl, &rerr) || nl != "\n") return Errorf("malformed git cat-file payload for {}", f[0]);
      if (Err e = add(f[0], std::move(data))) return e;
      data = std::string();
    }
    return {};
  };
  Err rerr = read();
  // The kill must come before the join: the writer may be blocked on a pipe git has stopped
  // reading, and the join would then wait forever.
  if (rerr) g.Kill();
  writer.join();
  if (rerr) {
    (void)g.Wait("git cat-file --batch");
    return rerr;
  }
  if (writeErr) {
    g.Kill();
    (void)g.Wait("git cat-file --batch");
    return writeErr;
  }
  return g.Wait("git cat-file --batch");
}

// This thread reads from git and builds chunks; three tasks hash and upload them. The mutex guards
// meta, taskErr, uploaded and lastLine. On an error meta may already hold the blobs of the chunks
// that went through.
Err uploadLocalImportBlobs(const Context& ctx, const std::string& dir, const std::vector<std::string>& ids,
                           blobMetaMap& meta, const blobUploadTarget& target, int retries, const notePrinter& note,
                           const importTiming& t) {
  if (ids.empty()) return {};
  auto [child, cancel] = ctx.WithCancel();
  chunkQueue queue(child, chunkQueueOptions());
  std::mutex mu;
  Err taskErr;
  size_t uploaded = 0;
  Clock::time_point lastLine = t.Now();
  auto task = [&] {
    chunk c;
    while (queue.Receive(&c)) {
      std::vector<std::string> hashes;
      std::map<std::string, const std::string*> data;
      std::vector<localImportBlobMeta> metas;
      for (const auto& b : c.blobs) {
        store::BlobHasher h;
        h.Write(b.data);
        localImportBlobMeta m{h.BlobID(), h.RawContentHash(), h.Size()};
        // Equal contents in one chunk are sent once, but each blob still gets its own entry in
        // metas, which runs parallel to c.blobs. The map points into c.blobs, so the chunk must
        // stay untouched until the upload returns.
        if (data.emplace(m.ContentHash, &b.data).second) hashes.push_back(m.ContentHash);
        metas.push_back(std::move(m));
      }
      Err e = uploadLocalImportChunk(child, target, hashes, data, retries, note, t);
      queue.Done(c.bytes);
      std::lock_guard<std::mutex> lock(mu);
      if (e) {
        // The first failure is kept, since later ones may only be the result of the cancel that
        // follows it.
        if (!taskErr) taskErr = e;
        cancel();
        return;
      }
      for (size_t i = 0; i < c.blobs.size(); i++) meta[c.blobs[i].gitBlobID] = metas[i];
      uploaded += c.blobs.size();
      Clock::time_point now = t.Now();
      // The second condition gives a last line at the full count even when less than two seconds
      // have passed.
      if (ids.size() > 4096 && (now - lastLine >= std::chrono::seconds(2) || uploaded == ids.size())) {
        if (note) note(fmt::format("  uploaded {}/{} blobs", uploaded, ids.size()));
        lastLine = now;
      }
      // Drops the uploaded contents now, so they are not held while Receive waits for the next
      // chunk.
      c = chunk();
    }
  };
  std::vector<std::thread> tasks;
  for (int i = 0; i < 3; i++) tasks.emplace_back(task);
  chunk building;
  Err readErr = streamLocalGitBlobs(
      child, dir, ids,
      [&](int64_t size) -> Err {
        // A blob that would push the chunk over a limit sends the chunk off first. 4 MiB plus 4
        // MiB is exactly 8 MiB and stays together. An empty chunk takes a blob of whatever size,
        // so one of 9 MiB gets its own chunk.
        if (!building.blobs.empty() &&
            (building.bytes + size > kChunkBytes || building.blobs.size() >= kChunkBlobs)) {
          chunk full = std::move(building);
          // The move empties the vector but leaves the old number in bytes, so the next chunk
          // needs this reset to count from zero.
          building = chunk();
          int64_t bytes = full.bytes;
          if (Err e = queue.Send(std::move(full), bytes)) return e;
        }
        // Asked before the contents are read, so the chunk still being built is held to the byte
        // budget too.
        return queue.WaitRoom(building.bytes + size);
      },
      [&](const std::string& id, std::string data) -> Err {
        building.bytes += static_cast<int64_t>(data.size());
        building.blobs.push_back(rawBlob{id, std::move(data)});
        return {};
      });
  if (!readErr && !building.blobs.empty()) {
    int64_t bytes = building.bytes;
    readErr = queue.Send(std::move(building), bytes);
  }
  queue.Close();
  for (auto& th : tasks) th.join();
  cancel();
  // A task's error goes first, because its cancel also stops the reader, whose error would then
  // hide the cause.
  if (taskErr) return taskErr;
  if (readErr) return readErr;
  // Asks the caller's context, as child has just been cancelled here. Without it, a caller's
  // cancel that merely ended the tasks' loops could pass for success.
  return ctx.Error();
}

}  // namespace tw::gitimport
