// The local import driver: checks, the prepared repository, the skip walk
// over what the server already has, a producer task (git reading and blob
// upload) and the publisher (the command's task) joined by a queue of two
// batches, completion and the report.
#include "gitimport/local_import.h"

#include <errno.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/coded_error.h"
#include "base/ids.h"
#include "base/process.h"
#include "base/repo_path.h"
#include "base/signal_watch.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "cli/session.h"
#include "cli/user_config.h"
#include "gitimport/git_proc.h"
#include "gitimport/git_read.h"
#include "gitimport/import_blobs.h"
#include "gitimport/import_common.h"
#include "gitimport/import_queue.h"
#include "proto/core/v1/repository.grpc.pb.h"
#include "proto/core/v1/slice.grpc.pb.h"
#include "rpc/call.h"
#include "store/clients.h"
#include "store/content_hash.h"

namespace tw::gitimport {
namespace v1 = tarnwick::core::v1;
namespace fs = std::filesystem;
namespace {

// Weight counts file entries rather than bytes: a commit's snapshot entries plus its deletions, or
// plus the mounted files for the first commit. With 15000 pending, a commit of 6000 would make
// 21000, so the 15000 are sent first.
constexpr int64_t kBatchWeight = 20000;
// Tested before a commit is added, so one commit may carry the list past it: 4000 pending plus 500
// new blobs gives 4500, and the next commit flushes first.
constexpr size_t kPendingBlobs = 4096;

struct preparedLocalBatch {
  // Positions count from 1 in the selected order. When commits imported earlier lie in between,
  // the span from firstPos to lastPos is wider than the number of commits held.
  std::vector<v1::ImportGitCommitInput> commits;
  int firstPos = 0, lastPos = 0;
  std::string lastGitID;
};

// The producer's batches on their way to the publisher: at most two wait;
// the publisher drains what is handed over until the producer closes it.
using batchQueue = ImportQueue<preparedLocalBatch>;
constexpr ImportQueueOptions kBatchQueue{.capacity = 2};

// Reads commits from git, uploads their blobs and cuts them into batches.
class producer {
 public:
  // The queue, folder name, note printer, timing, mounted files and parent map are kept as
  // references, so they must outlive the producer and the thread that runs it.
  producer(const Context& ctx, batchQueue& q, const std::string& dir, const std::string& mount, int batchSize,
           int retries, const notePrinter& note, const importTiming& t, const mountedFileMap& mounted,
           bool guardMount, bool replace, const gitParentMap& parents, blobUploadTarget target)
      : ctx_(ctx), q_(q), dir_(dir), mount_(mount), batchSize_(batchSize), retries_(retries), note_(note), t_(t),
        mounted_(mounted), guardMount_(guardMount), replace_(replace), parents_(parents), target_(target) {}

  // What the first imported commit removed or overwrote under the mount.
  const mountReplacement& replaced() const { return replaced_; }

  // Where the producer's time went, for --verbose.
  struct timing {
    // Upload and waitPublisher are separate stretches within total, which is what lets git time be
    // found by subtraction. The blobs count includes those of an upload that failed.
    Clock::duration total{}, upload{}, waitPublisher{};
    size_t blobs = 0, batches = 0;
  };
  // Written by the producer's thread without a lock, so read it only after that thread is joined.
  const timing& times() const { return times_; }

  // Wraps run so that total is recorded on its error returns as well.
  Err Run(const std::optional<std::pair<std::string, int>>& initial, const std::vector<localGitCommitPair>& pairs) {
    const Clock::time_point start = Clock::now();
    Err e = run(initial, pairs);
    times_.total = Clock::now() - start;
    return e;
  }

 private:
  // The first commit goes in as a whole snapshot, then the others as deltas in selected order. The
  // closing flush sends the last batch, which no later commit would push out.
  Err run(const std::optional<std::pair<std::string, int>>& initial, const std::vector<localGitCommitPair>& pairs) {
    if (initial) {
      const auto& [id, pos] = *initial;
      auto meta = localGitCommitMetadata(ctx_, dir_, id);
      if (!meta) return Errorf("read git commit {} metadata: {}", ShortCommitID(id), meta.error().Text());
      auto tree = localGitSnapshotMetadata(ctx_, dir_, id, mount_);
      if (!tree) return wrapKeepingCode(tree.error(), fmt::format("read git commit {} tree", ShortCommitID(id)));
      pendingLocalCommit c;
      c.gitCommitID = id;
      c.position = pos;
      c.meta = std::move(*meta);
      c.isInitial = true;
      c.snapshot = std::move(tree->snapshot);
      // Must come before add, which may flush and so upload blobs for a mount that is about to be
      // refused.
      if (Err e = refuseForeignFiles(c.snapshot)) return e;
      // Mounted files count too, since each may become a deletion: 300 files in the commit over 50
      // mounted ones weigh 350.
      int64_t weight = static_cast<int64_t>(c.snapshot.size() + mounted_.size());
      if (Err e = add(std::move(c), weight, tree->blobs)) return e;
    }
    if (Err e = streamLocalGitDeltas(ctx_, dir_, pairs, mount_,
                                     [&](std::vector<std::string> blobs, pendingLocalCommit c) -> Err {
                                       int64_t w = static_cast<int64_t>(c.snapshot.size() + c.deleted.size());
                                       return add(std::move(c), w, blobs);
                                     })) {
      return e;
    }
    return flush();
  }

  // The refusal of a mount holding files the first commit does not hold as
  // they are, decided before any blob goes up: paths missing from the
  // commit need nothing read; same-named files are compared by hashing the
  // commit's blobs here.
  Err refuseForeignFiles(const localSnapshot& snapshot) {
    // Nothing to refuse when an earlier run already published here, when replacing was asked for,
    // or when the mount is empty.
    if (!guardMount_ || replace_ || mounted_.empty()) return {};
    mountReplacement found;
    std::map<std::string, std::vector<std::string>> byBlob;  // Git blob id -> paths to compare
    for (const auto& [path, m] : mounted_) {
      auto s = snapshot.find(path);
      if (s == snapshot.end()) {
        found.removed.push_back(path);
      } else if (s->second.Mode != m.Mode) {
        found.overwritten.push_back(path);
      } else {
        byBlob[s->second.GitBlobID].push_back(path);
      }
    }
    // Only paths present on both sides with equal modes get here. Grouping them by Git blob id
    // lets a blob shared by several paths be read and hashed once.
    if (!byBlob.empty()) {
      std::vector<std::string> ids;
      for (const auto& [id, paths] : byBlob) ids.push_back(id);
      Err e = streamLocalGitBlobs(
          ctx_, dir_, ids, [](int64_t) -> Err { return {}; },
          [&](const std::string& id, std::string data) -> Err {
            // A Git blob id cannot be compared with the server's content hash, so the raw bytes
            // are hashed the way the store does it.
            const std::string hash = store::RawContentHash(data);
            for (const auto& path : byBlob[id]) {
              if (mounted_.at(path).ContentHash != hash) found.overwritten.push_back(path);
            }
            return {};
          });
      if (e) return e;
      // Mode mismatches were added first and content mismatches in blob order, so the list is put
      // into path order here.
      std::sort(found.overwritten.begin(), found.overwritten.end());
    }
    if (found.size() > 0) return mountNotEmptyError(mount_, found);
    return {};
  }

  // Keeps a coded error whole, so its code and hint reach the caller; a plain error gains the text
  // saying what was being read.
  static Err wrapKeepingCode(const Err& e, const std::string& what) {
    if (AsError(e)) return e;  // a refused path names its commit already
    return Errorf("{}: {}", what, e.Text());
  }

  // Queues one commit and cuts the batch before it when a limit would be passed. Commits keep
  // their order of arrival, which later deltas depend on.
  Err add(pendingLocalCommit c, int64_t weight, const std::vector<std::string>& blobs) {
    // A commit is never split, so an empty batch accepts one of whatever weight. With a batch size
    // of 250, the 251st commit first sends the 250 before it.
    if (!pending_.empty() && (static_cast<int>(pending_.size()) >= batchSize_ || weight_ + weight > kBatchWeight ||
                              pendingBlobs_.size() >= kPendingBlobs)) {
      if (Err e = flush()) return e;
    }
    pending_.push_back(std::move(c));
    weight_ += weight;
    for (const auto& b : blobs) {
      // Skips blobs uploaded by an earlier batch (in meta_) and those already listed for this one
      // (in pendingSet_), so unchanged content is not sent again.
      if (!meta_.count(b) && pendingSet_.insert(b).second) pendingBlobs_.push_back(b);
    }
    // A commit this heavy travels alone: at 25000 the test above has already flushed whatever was
    // pending, and this sends it without waiting for company.
    if (weight > kBatchWeight) return flush();
    return {};
  }

  // Uploads the pending blobs, turns the pending commits into edits and hands the batch over. The
  // upload must come first, because the edits are built from meta_ and the publisher may send the
  // batch as soon as it is queued.
  Err flush() {
    if (pending_.empty()) return {};
    if (!pendingBlobs_.empty()) {
      const Clock::time_point up = Clock::now();
      Err e = uploadLocalImportBlobs(ctx_, dir_, pendingBlobs_, meta_, target_, retries_, note_, t_);
      // Added before the error check so that a failed upload's time still shows in the
      // diagnostics.
      times_.upload += Clock::now() - up;
      times_.blobs += pendingBlobs_.size();
      if (e) return e;
    }
    preparedLocalBatch b;
    // The first commit is compared with what the server holds under the mount; each later one
    // carries just its own deletions and upserts.
    for (const auto& c : pending_) {
      auto edits = c.isInitial ? diffInitialLocalSnapshot(mounted_, c.snapshot, meta_)
                               : buildDeltaLocalEdits(mount_, c.gitCommitID, c.deleted, c.upsertGitPaths,
                                                      c.snapshot, meta_);
      if (!edits) return edits.error();
      if (c.isInitial && guardMount_) {
        // Files under the mount that the first commit does not hold as they
        // are were put there by someone else: replaced only when asked.
        for (const auto& e : *edits) {
          if (e.op() == "delete") {
            replaced_.removed.push_back(e.path());
          } else if (mounted_.count(e.path())) {
            replaced_.overwritten.push_back(e.path());
          }
        }
        // This pass also fills the record behind replaced(): with replacing on, refuseForeignFiles
        // returned early without comparing anything, so the counts for the summary come from these
        // edits.
        if (replaced_.size() > 0 && !replace_) return mountNotEmptyError(mount_, replaced_);
      }
      v1::ImportGitCommitInput in;
      in.set_git_commit_id(c.gitCommitID);
      in.set_position(c.position);
      in.set_message(c.meta.Subject);
      in.set_description(c.meta.Body);
      in.set_full_message(c.meta.FullMessage);
      in.set_author_name(c.meta.AuthorName);
      in.set_author_email(c.meta.AuthorEmail);
      in.set_authored_at(c.meta.AuthoredAt);
      for (auto& e : *edits) *in.add_edits() = std::move(e);
      // A commit absent from the parent map is sent with no parent ids.
      if (auto p = parents_.find(c.gitCommitID); p != parents_.end()) {
        for (const auto& id : p->second) in.add_parent_git_commit_ids(id);
      }
      b.commits.push_back(std::move(in));
    }
    b.firstPos = pending_.front().position;
    b.lastPos = pending_.back().position;
    b.lastGitID = pending_.back().gitCommitID;
    // Everything that belongs to one batch is reset together; meta_ stays, as later batches rely
    // on it to skip uploaded blobs.
    pending_.clear();
    pendingBlobs_.clear();
    pendingSet_.clear();
    weight_ = 0;
    times_.batches++;
    // Send waits while the queue is full, so this time shows how far the publisher lags behind.
    const Clock::time_point wait = Clock::now();
    Err e = q_.Send(std::move(b));
    times_.waitPublisher += Clock::now() - wait;
    return e;
  }

  Context ctx_;
  batchQueue& q_;
  const std::string& dir_;
  std::string mount_;
  int batchSize_, retries_;
  const notePrinter& note_;
  const importTiming& t_;
  const mountedFileMap& mounted_;
  bool guardMount_, replace_;
  const gitParentMap& parents_;
  // Filled in flush while the first commit is handled; stays empty on a resumed run, where the
  // mount is not guarded.
  mountReplacement replaced_;
  blobUploadTarget target_;
  std::vector<pendingLocalCommit> pending_;
  std::vector<std::string> pendingBlobs_;
  // The same ids as pendingBlobs_, kept for quick lookup while the vector keeps the order in which
  // they were first seen. Both must be cleared together.
  std::set<std::string> pendingSet_;
  int64_t weight_ = 0;
  blobMetaMap meta_;  // for the whole run: a blob goes up once
  timing times_;
};

// Drops the fraction: 1.9 ms gives 1.
long long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// One source for the ref, so that begin, each batch and completion name the same one.
std::string targetRef() { return "refs/global/main"; }

// The import once checked, connected and begun.
struct localRun {
  // Filled by position with a braced list in runLocalGitImport, so the order of the fields must
  // match that list. The references point at that function's parameters and locals, so the run
  // must not outlive the call.
  const cli::Runner& r;
  const cli::Options& opts;
  const localImportSettings& s;
  const importTiming& t;
  const notePrinter& note;
  rpc::Conn conn;
  Context call;
  v1::SliceRef slice;
  std::string mount;
  preparedRepo repo;
  std::vector<std::string> selected;
  // Holds the skipped commits first, then the published ones as the server confirms each batch.
  v1::ImportGitRepositoryResponse result;
  mountReplacement replaced;
  gitParentMap parents;
  // Whether the mount's files are this source's: an earlier run of this
  // import published commits there.
  bool ownsMount = false;

  Err publishAll(const Context& ctx, const std::string& importID, const mountedFileMap& mounted,
                 const std::optional<std::pair<std::string, int>>& initial,
                 const std::vector<localGitCommitPair>& pairs);
};

// Runs the producer on its own thread while this one publishes, so git reading and uploading go on
// during a publish call. Batches are published strictly one after another, in order. Returns only
// once the thread is joined, since it uses locals of this function.
Err localRun::publishAll(const Context& ctx, const std::string& importID, const mountedFileMap& mounted,
                         const std::optional<std::pair<std::string, int>>& initial,
                         const std::vector<localGitCommitPair>& pairs) {
  // A context of its own lets a failed publish stop the producer without cancelling the whole
  // import.
  auto [pctx, cancelProducer] = call.WithCancel();
  batchQueue queue(pctx, kBatchQueue);
  store::BlobServiceClient blob(conn);
  blobUploadTarget target{&blob, &slice};
  // Written by the producer's thread and read here only after the join, so it needs no lock.
  Err produced;
  producer p(pctx, queue, repo.dir, mount, s.batchSize, s.retries, note, t, mounted, !ownsMount, s.replace, parents,
             target);
  std::thread task([&] {
    produced = p.Run(initial, pairs);
    // Closed on failure as well as success; otherwise the receive loop below would wait for ever.
    queue.Close();
  });
  Clock::duration publishing{};
  auto stub = v1::RepositoryService::NewStub(conn.Channel());
  const Clock::time_point start = Clock::now();
  int64_t publishedTotal = 0;
  Err publishErr;
  preparedLocalBatch b;
  while (queue.Receive(&b)) {
    // After a failure no later batch may be published, since its deltas build on the one that
    // failed. Receiving goes on so that a producer waiting on a full queue can finish and be
    // joined.
    if (publishErr) continue;  // drain what the producer still hands over
    v1::ImportGitCommitBatchRequest req;
    req.set_import_id(importID);
    *req.mutable_authoring_slice() = slice;
    req.set_mount_path(mount);
    req.set_target_ref(targetRef());
    for (auto& c : b.commits) *req.add_commits() = std::move(c);
    v1::ImportGitCommitBatchResponse resp;
    rpc::CallOptions co;
    co.compress = true;
    const Clock::time_point sent = Clock::now();
    // The request is built once outside the retried function, so each attempt sends the same batch
    // under the same import id.
    publishErr = retryLocalImportCall(call, s.retries, note, fmt::format("publish commits {}-{}", b.firstPos, b.lastPos),
                                      t, [&]() -> Err {
                                        // The 300 seconds are per attempt, not for all the retries
                                        // together.
                                        auto [actx, cancel] = call.WithTimeout(std::chrono::seconds(300));
                                        auto out = rpc::Call(conn, actx, "RepositoryService/ImportGitCommitBatch",
                                                             [&](grpc::ClientContext& c,
                                                                 v1::ImportGitCommitBatchResponse* o) {
                                                               return stub->ImportGitCommitBatch(&c, req, o);
                                                             },
                                                             co);
                                        cancel();
                                        if (!out) return out.error();
                                        resp = std::move(*out);
                                        return {};
                                      });
    publishing += Clock::now() - sent;
    if (publishErr) {
      // Ends the producer's work early; the loop then drains until the queue is closed.
      cancelProducer();
      continue;
    }
    for (const auto& c : resp.commits()) {
      *result.add_commits() = c;
      // Overwritten for each commit, so it ends as the last one the server confirmed and stays
      // right if a later batch fails.
      result.set_final_commit_id(c.native_commit_id());
    }
    publishedTotal += req.commits_size();
    // The floor of one millisecond keeps the rate below from dividing by zero.
    double secs = std::max(0.001, std::chrono::duration<double>(Clock::now() - start).count());
    // The first number is a position in the selection, not a count of this run: with 200 of 300
    // commits skipped and batches of 50, the first line reads 250/300. The rate counts this run
    // alone, so 500 commits in 4 seconds show as 125.0.
    note(fmt::format("published {}/{} {} -> {} ({} commit(s), {:.1f} commits/s)", b.lastPos, selected.size(),
                     ShortCommitID(b.lastGitID), TerminalSafeLine(ShortCommitID(result.final_commit_id())),
                     req.commits_size(), static_cast<double>(publishedTotal) / secs));
  }
  // The producer's error, times and replaced files may be read only after this.
  task.join();
  cancelProducer();
  if (opts.Verbose || opts.Debug || opts.Trace) {
    const auto& pt = p.times();
    // Git reading is what the producer spent neither uploading nor
    // waiting for the publisher.
    r.errOut() << fmt::format(
        "import diagnostics: commits={} batches={} blobs={} producer_ms={} git_ms={} upload_ms={} "
        "producer_wait_ms={} publish_ms={} total_ms={}\n",
        publishedTotal, pt.batches, pt.blobs, ms(pt.total), ms(pt.total - pt.upload - pt.waitPublisher),
        ms(pt.upload), ms(pt.waitPublisher), ms(publishing), ms(Clock::now() - start));
  }
  // Comes before the producer's error, which after a failed publish may be no more than the effect
  // of the cancellation above.
  if (publishErr) return publishErr;
  // The replaced files are reported only when the producer finished without error.
  if (!produced) replaced = p.replaced();
  return produced;
}

// The mount must lie in one of the slice's paths; said here with the way
// out, before the server is asked to record anything.
Err checkMountInSlice(const Context& call, const rpc::Conn& conn, const v1::SliceRef& ref, const std::string& mount) {
  auto stub = v1::SliceService::NewStub(conn.Channel());
  v1::ResolveSliceRequest req;
  *req.mutable_ref() = ref;
  auto got = rpc::Call(conn, call, "SliceService/ResolveSlice",
                       [&](grpc::ClientContext& c, v1::Slice* o) { return stub->ResolveSlice(&c, req, o); });
  if (!got) return got.error();
  const auto& paths = got->definition().included_paths();
  // A slice that lists no paths is taken as setting no limit.
  if (paths.empty()) return {};
  for (const auto& p : paths) {
    if (Contains(p, mount)) return {};
  }
  std::string name = TerminalSafeLine(ref.account() + ":" + ref.slice());
  std::string held;
  for (int i = 0; i < paths.size() && i < 3; i++) held += (i ? ", " : "") + TerminalSafeLine(paths[i]);
  if (paths.size() > 3) held += ", ...";
  // The mount's last component, used to suggest a path that would work: for team/x/lib and a slice
  // holding team/home the hint says --mount team/home/lib. With no slash, rfind gives npos, adding
  // 1 wraps to 0, and the whole mount is used.
  std::string leaf = mount.substr(mount.rfind('/') + 1);
  return UserError("invalid_mount",
                   fmt::format("{} is outside the slice {}, which holds {}", TerminalSafeLine(mount), name, held),
                   fmt::format("Import under one of its paths (--mount {}/{}), or pass a --slice that holds {}.",
                               TerminalSafeLine(paths[0]), TerminalSafeLine(leaf), TerminalSafeLine(mount)));
}

}  // namespace

constexpr const char* kMountNotEmptyHint =
    "Pass --replace to remove or overwrite them, or import under another --mount.";

// Merges both lists and sorts them, so the same set of files gives the same message. Five files
// are counted as 5 but named as the first three, followed by an ellipsis.
Err mountNotEmptyError(const std::string& mount, const mountReplacement& m) {
  std::vector<std::string> paths = m.removed;
  paths.insert(paths.end(), m.overwritten.begin(), m.overwritten.end());
  std::sort(paths.begin(), paths.end());
  std::string few;
  for (size_t i = 0; i < paths.size() && i < 3; i++) few += (i ? ", " : "") + TerminalSafeLine(paths[i]);
  if (paths.size() > 3) few += ", ...";
  return UserError("mount_not_empty",
                   fmt::format("{} holds {} file(s) this import did not put there: {}", TerminalSafeLine(mount),
                               paths.size(), few),
                   kMountNotEmptyHint);
}

// Both the status code and the wording must match, because a failed precondition can mean other
// things. The phrase searched for is therefore tied to the server's text, and a change there would
// let the plain error through.
Err mountNotEmptyFromServer(Err err) {
  const StatusError* st = StatusOf(err);
  if (st == nullptr || st->code != StatusCode::FailedPrecondition ||
      st->message.find("this import did not put there") == std::string::npos) {
    return err;
  }
  Error e("mount_not_empty", st->message, kMountNotEmptyHint);
  // Marks the text as the server's own; the original error stays reachable as the cause.
  e.MessageFromServer = true;
  e.Cause = err;
  return Err(std::move(e));
}

void printLocalImportSummary(std::ostream& w, const v1::ImportGitRepositoryResponse& r,
                             const mountReplacement& replaced) {
  w << fmt::format("imported {} commit(s) from {}\n", r.commits_size(), TerminalSafeLine(r.source()));
  w << fmt::format("mount: {}\n", TerminalSafeLine(r.mount_path()));
  if (replaced.size() > 0) {
    w << fmt::format("replaced: removed {} and overwrote {} file(s) already under the mount\n",
                     replaced.removed.size(), replaced.overwritten.size());
  }
  w << fmt::format("mode: {}\n", TerminalSafeLine(r.mode()));
  w << fmt::format("final commit: {}\n", TerminalSafeLine(r.final_commit_id()));
  const int n = r.commits_size();
  for (int i = 0; i < n; i++) {
    // For 25 commits this prints 0 to 4, then "15 more commits", then 20 to 24: i becomes n - 6 =
    // 19 and the loop's increment moves it to 20.
    if (n > 20 && i == 5) {
      w << fmt::format("  ... ({} more commits)\n", n - 10);
      i = n - 6;
      continue;
    }
    const auto& c = r.commits(i);
    w << fmt::format("  {} -> {} {}\n", TerminalSafeLine(ShortCommitID(c.git_commit_id())),
                     TerminalSafeLine(c.native_commit_id()), TerminalSafeLine(c.message()));
  }
}

// A folder is read in place and its clean-up does nothing; any other source is handed to git
// clone. Callers can run the clean-up either way.
Result<preparedRepo> prepareLocalImportRepo(const Context& ctx, const std::string& source, const std::string& mode,
                                            int64_t maxCommits, const notePrinter& note) {
  std::error_code ec;
  // With an error code passed, a path that is missing or cannot be examined gives false instead of
  // throwing, and is then tried as a clone source.
  if (fs::is_directory(source, ec)) {
    // Normalising resolves dots but can leave a trailing slash, which the loop removes; the length
    // test keeps the root folder as "/".
    std::string abs = fs::absolute(source, ec).lexically_normal().string();
    while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
    // Used only as a test that git accepts the folder; the output is ignored.
    auto r = localGitOutputBytes(ctx, abs, {"rev-parse", "--git-dir"});
    if (!r) return Errorf("{} is not a git repository: {}", source, r.error().Text());
    // Git reads the whole enclosing repository from any folder inside its
    // work tree: a subfolder would import all of it under the mount.
    auto prefix = localGitOutputBytes(ctx, abs, {"rev-parse", "--show-prefix"});
    if (!prefix) return prefix.error();
    // The prefix is empty at the top of the work tree, and something like "libs/net/" below it.
    if (!TrimSpace(*prefix).empty()) {
      auto top = localGitOutputBytes(ctx, abs, {"rev-parse", "--show-toplevel"});
      std::string topDir = top ? TrimSpace(*top) : std::string();
      return Err(Error("not_repository_top",
                       source + " is the folder " + TerminalSafeLine(TrimSuffix(TrimSpace(*prefix), "/")) +
                           " inside the Git repository at " + TerminalSafeLine(topDir) +
                           ": the import reads the whole repository, not one folder of it",
                       "Import the repository itself (tw import " + TerminalSafeLine(topDir) +
                           " --local --mount <path>), or make the folder a repository of its own."));
    }
    // The absolute path also serves as the source text, so an import of "." is recorded under its
    // full path.
    return preparedRepo{abs, abs, [] {}};
  }
  std::string tmpl = (fs::temp_directory_path(ec) / "tw-local-import-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer, and tmpl then
  // holds the real folder name.
  if (::mkdtemp(tmpl.data()) == nullptr) return Errorf("mkdtemp {}: {}", tmpl, std::strerror(errno));
  fs::path temp = tmpl;
  // Takes the path by value because the function is returned in preparedRepo and runs after this
  // scope is gone.
  auto remove = [temp] {
    std::error_code e;
    fs::remove_all(temp, e);
  };
  if (note) note("cloning repository locally...");
  ProcessOptions o;
  o.argv = {"git", "clone", "--bare"};
  // Shallow mode fetches one commit whatever maxCommits says. In deep mode a maximum of 50 gives
  // --depth 50, and 0 fetches the full history.
  if (mode == "shallow") {
    o.argv.insert(o.argv.end(), {"--depth", "1"});
  } else if (maxCommits > 0) {
    o.argv.insert(o.argv.end(), {"--depth", std::to_string(maxCommits)});
  }
  // The "--" ends option parsing, so a source beginning with a dash is read as a repository and
  // not as an option.
  o.argv.insert(o.argv.end(), {"--", source, (temp / "repo.git").string()});
  o.out = Stdio::Null;
  auto res = RunProcess(o, ctx);
  // Joins the two ways to fail: git could not be run, or it ran and exited with an error.
  Err failed = !res ? res.error() : res->ExitErr();
  if (failed) {
    // The caller gets no preparedRepo on failure, so the folder has to be removed here.
    remove();
    // A cancelled clone is reported as the cancellation, not as whatever git printed while being
    // stopped.
    if (Err stopped = ctx.Error()) return stopped;
    std::string msg = res ? TrimSpace(res->err) : std::string();
    return Errorf("git clone {}: {}", source, msg.empty() ? failed.Text() : msg);
  }
  return preparedRepo{(temp / "repo.git").string(), source, remove};
}

// Settles the arguments, prepares and lists the repository, connects, begins the import, publishes
// what is missing and completes it. Local problems such as a bad mode or an empty repository end
// the run before a connection is made.
Err runLocalGitImport(const Context& parent, const std::string& source, const std::string& mountArg,
                      const std::string& sliceArg, int64_t maxCommits, const cli::Runner& r, const cli::Options& opts,
                      const localImportSettings& settings) {
  auto cfg = cli::readUserConfig(r);
  if (!cfg) return cfg.error();
  auto mount = canonicalImportMount(mountArg);
  if (!mount) return mount.error();
  std::string sliceText = sliceArg;
  // With no slice given, the account is taken from the mount: account "team" gives "team:home".
  if (sliceText.empty()) {
    auto account = importAccountFromMount(*mount);
    if (!account) return account.error();
    sliceText = *account + ":home";
  }
  localImportSettings s = settings;
  // Case and surrounding spaces do not matter: " Deep " becomes "deep", and an empty mode becomes
  // "shallow".
  s.mode = ToLowerASCII(TrimSpace(s.mode));
  if (s.mode.empty()) s.mode = "shallow";
  if (s.mode != "shallow" && s.mode != "deep") {
    return Err(Error("invalid_mode", "import mode must be shallow or deep", "Pass --mode shallow or --mode deep."));
  }
  if (Err e = checkMaxCommits(maxCommits)) return e;
  // Zero or a negative size means the default of 250, and larger sizes are capped: 5000 becomes
  // 1000.
  if (s.batchSize <= 0) s.batchSize = 250;
  if (s.batchSize > 1000) s.batchSize = 1000;

  const bool quiet = opts.Quiet || opts.JSONOutput();
  std::mutex noteMu;
  // Called from the producer's thread as well as this one, so the lock keeps lines whole. Notes go
  // to the error stream, which leaves standard output to the summary or the JSON.
  notePrinter note = [&](const std::string& line) {
    if (quiet) return;
    std::lock_guard<std::mutex> lock(noteMu);
    r.errOut() << line << "\n" << std::flush;
  };
  const importTiming t = importTimingFor(r);

  // Ctrl-C or SIGTERM ends the run through its context rather than the
  // process, so that the temporary clone is removed as on any return (the
  // watch is made first: it is undone last).
  auto stoppable = parent.WithCancel();
  // Kept apart from parent so that the end of the function can tell a signal from a cancellation
  // by the caller.
  const Context& ctx = stoppable.first;
  SignalWatch signals(stoppable.second);
  // Wrapped in a function so that each early return below passes through the interruption check
  // after it.
  Err result = [&]() -> Err {
    auto repo = prepareLocalImportRepo(ctx, source, s.mode, maxCommits, note);
    if (!repo) return repo.error();
    // Copies the clean-up before repo is moved into the run. It is declared ahead of the
    // connection and the run, so it is destroyed after them, and the clone outlasts everything
    // that reads it.
    struct cleanupOnReturn {
      std::function<void()> fn;
      ~cleanupOnReturn() {
        if (fn) fn();
      }
    } cleanup{repo->cleanup};

    note("listing commits...");
    gitParentMap parents;
    auto selected = localGitSelectedCommits(ctx, repo->dir, s.mode, maxCommits, &parents);
    if (!selected) return Errorf("list git commits: {}", selected.error().Text());
    if (selected->empty()) {
      return Err(Error("empty_repo", "git repository has no commits",
                       "Point tw import at a repository with at least one commit."));
    }
    note(fmt::format("found {} commit(s)", selected->size()));

    auto conn = dialImportStream(ctx, r, cfg->ServerAddr);
    if (!conn) return conn.error();
    // Derived from ctx, so a signal cancels server calls as well as local git work.
    Context call = ctx.WithToken(cfg->Token);
    auto ref = cli::resolveSliceRefInput(r, call, &*conn, sliceText, *cfg);
    if (!ref) return ref.error();

    if (Err e = checkMountInSlice(call, *conn, *ref, *mount)) return e;

    // Moves the repository and the selected commits; from here on use run.repo and run.selected,
    // not the originals.
    localRun run{r, opts, s, t, note, *conn, call, *ref, *mount, std::move(*repo), std::move(*selected),
                 {}, {}, std::move(parents), false};
    auto stub = v1::RepositoryService::NewStub(conn->Channel());
    v1::BeginGitImportRequest breq;
    breq.set_source(run.repo.source);
    breq.set_mount_path(run.mount);
    *breq.mutable_authoring_slice() = run.slice;
    breq.set_mode(s.mode);
    breq.set_target_ref(targetRef());
    // The whole selection, including commits an earlier run already imported.
    breq.set_total_commits(static_cast<int32_t>(run.selected.size()));
    breq.set_resume(s.resume);
    v1::BeginGitImportResponse begun;
    if (Err e = retryLocalImportCall(call, s.retries, note, "begin import", t, [&]() -> Err {
          auto out = rpc::Call(*conn, call, "RepositoryService/BeginGitImport",
                               [&](grpc::ClientContext& c, v1::BeginGitImportResponse* o) {
                                 return stub->BeginGitImport(&c, breq, o);
                               });
          if (!out) return out.error();
          begun = std::move(*out);
          return {};
        })) {
      return e;
    }
    std::map<std::string, v1::ImportedGitCommit> completed;
    for (const auto& c : begun.completed_commits()) completed[c.git_commit_id()] = c;
    // One completed commit is enough to treat the mount as this import's own, which turns off the
    // check for foreign files.
    run.ownsMount = begun.completed_commits_size() > 0;
    // What the server holds under the mount now, used as the base for the first commit's
    // comparison.
    mountedFileMap mounted;
    for (const auto& f : begun.mounted_files()) mounted[f.path()] = localImportMountedFile{f.content_hash(), f.mode()};
    run.result.set_source(run.repo.source);
    run.result.set_mount_path(run.mount);
    run.result.set_mode(s.mode);
    run.result.set_target_ref(begun.target_ref().empty() ? targetRef() : begun.target_ref());
    // A starting value, replaced by the last skipped commit and then by each published one.
    run.result.set_final_commit_id(begun.final_commit_id());

    // Skip what an earlier run imported; every other commit is the change
    // from the commit before it in the selected order.
    std::optional<std::pair<std::string, int>> initial;
    std::vector<localGitCommitPair> pairs;
    size_t skipped = 0;
    for (size_t i = 0; i < run.selected.size(); i++) {
      const std::string& id = run.selected[i];
      auto done = completed.find(id);
      if (done != completed.end()) {
        *run.result.add_commits() = done->second;
        run.result.set_final_commit_id(done->second.native_commit_id());
        skipped++;
      } else if (i == 0) {
        initial = std::make_pair(id, 1);
      } else {
        // The base is the previous selected commit even if that one is skipped. For A, B, C with A
        // already imported, the pairs are A to B at position 2 and B to C at position 3, and there
        // is no initial commit.
        pairs.push_back(localGitCommitPair{static_cast<int>(i) + 1, run.selected[i - 1], id});
      }
    }
    // With no work left nothing is published, but completion is still sent below, so a run stopped
    // just before that step can be finished by running it again.
    const bool work = initial || !pairs.empty();
    if (skipped > 0) {
      note(work ? fmt::format("resumed: skipped {} already-imported commit(s)", skipped)
                : fmt::format("all {} commit(s) were already imported", skipped));
    }
    if (work) {
      if (Err e = run.publishAll(ctx, begun.import_id(), mounted, initial, pairs)) return e;
    }
    note("finalizing import and draining indexes...");
    v1::CompleteGitImportRequest creq;
    creq.set_import_id(begun.import_id());
    *creq.mutable_authoring_slice() = run.slice;
    creq.set_mount_path(run.mount);
    creq.set_target_ref(targetRef());
    creq.set_final_commit_id(run.result.final_commit_id());
    if (Err e = retryLocalImportCall(call, s.retries, note, "complete import", t, [&]() -> Err {
          auto out = rpc::Call(*conn, call, "RepositoryService/CompleteGitImport",
                               [&](grpc::ClientContext& c, v1::CompleteGitImportResponse* o) {
                                 return stub->CompleteGitImport(&c, creq, o);
                               });
          return out ? Err() : out.error();
        })) {
      return e;
    }
    note("import complete");
    // JSON output replaces the summary and is written even when quiet is set as well.
    if (opts.JSONOutput()) return writeImportJSON(r.out(), opts, run.result);
    if (!opts.Quiet) printLocalImportSummary(r.out(), run.result, run.replaced);
    return {};
  }();
  // A signal's cancellation reads as an interruption, whatever step it
  // cut short.
  if (result && ctx.Error() && !parent.Error()) {
    // Only a failed run is renamed: one that finished before the signal took effect stays a
    // success, and a cancellation from the caller keeps its own error.
    Error stopped("interrupted", "import interrupted",
                  "Run the same tw import again: it skips what the server already has.");
    stopped.Cause = Canceled();
    return Err(std::move(stopped));
  }
  return result;
}

}  // namespace tw::gitimport
