// fs upload: a local file, or a folder with --recursive, into the home slice
// as one changeset; unchanged files skipped, --delete mirrors removals,
// --dry-run only reports.
#include <algorithm>
#include <chrono>
#include <ostream>

#include <fmt/format.h>

#include "base/coded_error.h"
#include "base/filepath.h"
#include "base/repo_path.h"
#include "base/shell_word.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "cli/text_args.h"
#include "cli/validators.h"
#include "homefs/fs_diff_output.h"
#include "homefs/fs_run.h"
#include "homefs/home_scope.h"
#include "homefs/mutator.h"
#include "homefs/remote_tree.h"
#include "homefs/upload_plan.h"
#include "proto/core/v1/changeset.pb.h"
#include "proto/core/v1/repository.grpc.pb.h"
#include "proto/core/v1/slice.pb.h"
#include "rpc/call.h"
#include "store/blob_upload.h"
#include "store/transfer_manager.h"

#include <grpcpp/channel.h>

namespace tw::homefs {
namespace v1 = tarnwick::core::v1;
namespace {

using Clock = std::chrono::steady_clock;

// The steady clock does not jump when the system time is set, so the difference cannot turn
// negative. Fractions of a millisecond are dropped.
long long msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

Result<std::string> mainHead(const Context& ctx, const rpc::Conn& conn) {
  auto stub = v1::RepositoryService::NewStub(conn.Channel());
  v1::GetRefRequest req;
  req.set_ref_name(kMainRef);
  auto head = rpc::Call(conn, ctx, "RepositoryService/GetRef",
                        [&](grpc::ClientContext& c, v1::Ref* o) { return stub->GetRef(&c, req, o); });
  if (!head) return head.error();
  // This may be empty when the ref has no commit yet; listRemoteEntriesMap then gives an empty
  // map.
  return head->commit_id();
}

// The refusal of a delete that would leave nothing under the destination,
// with a way on that works from here: the home root itself cannot be
// removed, so there the hint names the folder holding the first file.
Err unsafeDelete(const remoteFileMutator& m, const localUploadPlan& plan, const fsUploadDiff& d,
                 const std::string& local, const fsUploadOptions& o) {
  // Requires a non-empty d.Deleted, because the hint is built from its first path; runFSUpload
  // checks that before calling.
  std::string why = "the local source " + local + " has no files";
  if (!o.excludes.empty()) why += " left once the --exclude patterns are applied";
  std::string root = plan.RemoteRoot;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  auto home = homeSliceRoot(m.slice.get());
  std::string hint = o.excludes.empty() ? "Check the local path" : "Check the local path and the --exclude patterns";
  if (home && *home == root) {
    // The first level below the root that holds the first file.
    std::string first = d.Deleted.front();
    // The search starts after the root and its slash. With root "/zorn" and first
    // "/zorn/notes/a.md" it starts at 6, finds the slash at 11 and gives "/zorn/notes". A file
    // directly under the root has no further slash and is named itself.
    size_t slash = first.find('/', root.size() + 1);
    std::string below = slash == std::string::npos ? first : first.substr(0, slash);
    hint += "; to remove what lies under the home root, remove its folders and files one at a time, such as tw fs rm " +
            below + ".";
  } else {
    hint += "; to remove the remote folder run tw fs rm " + root + ".";
  }
  return UserError("unsafe_delete",
                   fmt::format("refusing to delete all {} remote files under {}: {}", d.Deleted.size(), root, why),
                   hint);
}

// Reports with the same record type as a real mutation, so JSON readers see the usual fields plus
// the lists of added, modified and deleted paths.
Err writeDryRun(const remoteFileMutator& m, const fsUploadDiff& d, const std::vector<std::string>& changed,
                const cli::Runner& r, const cli::Options& opts) {
  fileMutationOutput rec;
  rec.Operation = "upload";
  rec.Slice = homeSliceLabel(m.slice.get());
  rec.UpToDate = changed.empty();
  rec.ChangedPaths = changed;
  rec.SkippedPaths = d.Unchanged;
  rec.DryRun = true;
  rec.AddedPaths = d.Added;
  rec.ModifiedPaths = d.Modified;
  rec.DeletedPaths = d.Deleted;
  // JSON is handled before Quiet, so asking for both still prints the document.
  if (opts.JSONOutput()) return cli::WriteJSONOutput(r.out(), opts, rec.ToJSON());
  if (opts.Quiet) return {};
  writeChangeLines(r.out(), r.colorEnabled(opts), d.Added, d.Modified, d.Deleted);
  r.out() << fmt::format("dry-run for {}: {} to add, {} to modify, {} to delete, {} unchanged\n",
                         TerminalSafeLine(rec.Slice), d.Added.size(), d.Modified.size(), d.Deleted.size(),
                         d.Unchanged);
  return {};
}

// The edits an upload makes, by path alone (before any content is sent).
std::vector<v1::FileEdit> shapeEdits(const fsUploadDiff& d) {
  std::vector<v1::FileEdit> out;
  auto add = [&](const char* op, const std::string& path) {
    v1::FileEdit e;
    e.set_op(op);
    e.set_path(path);
    out.push_back(std::move(e));
  };
  // The operations and their order mirror the edits runFSUpload builds later. If they drift apart,
  // the shape check no longer judges what is really sent.
  for (const auto& f : d.Uploads) add("upsert", f.RemotePath);
  for (const auto& dir : d.Mkdirs) add("mkdir", dir);
  for (const auto& path : d.Deleted) add("delete", path);
  return out;
}

}  // namespace

// Turns hashed local files into upsert edits and sends the contents they refer to. ContentHash
// must already be filled in by hashLocalUploadFiles, since it is copied into the edits as it
// stands.
Result<std::vector<v1::FileEdit>> uploadHashedLocalFiles(const Context& ctx, const rpc::Conn& conn,
                                                         const v1::SliceRef& ref,
                                                         const std::vector<localUploadFile>& files, int workers,
                                                         const cli::UserConfig& cfg, store::blobUploadStats& stats) {
  std::vector<v1::FileEdit> edits;
  edits.reserve(files.size());
  for (const auto& f : files) {
    v1::FileEdit e;
    e.set_op("upsert");
    e.set_path(f.RemotePath);
    e.set_content_hash(f.ContentHash);
    e.set_mode(f.Mode);
    edits.push_back(std::move(e));
  }
  std::vector<v1::FileEdit*> ptrs;
  // Pointers are taken only once the vector is complete; adding an edit afterwards could move the
  // elements and leave them dangling.
  for (auto& e : edits) ptrs.push_back(&e);
  store::BlobServiceClient blob(conn);
  store::TransferManager tm;
  // The manager holds plain pointers to the client and the slice ref, so both have to outlive the
  // upload call below.
  tm.Blob = &blob;
  tm.SliceRef = &ref;
  store::UploadSources sources = store::BlobLocalFileSources(files);
  if (Err e = store::AttachAndUploadBlobs(tm, ctx.WithToken(cfg.Token), ptrs, &sources, nullptr, workers, stats)) {
    return e;
  }
  return edits;
}

// Works from cheap to costly: check options, plan and hash local files, list the destination,
// compute the difference, check its shape, and only then send contents and apply one changeset.
// Everything before the contents are sent leaves the remote side unchanged, which lets a dry run
// share those steps.
Err runFSUpload(const Context& ctx, const std::string& localArg, const std::string& remoteArg, const cli::Runner& r,
                const cli::Options& opts, const fsUploadOptions& o) {
  if (o.concurrency < 1) {
    return UserError("invalid_args", "upload concurrency must be positive", "Pass --concurrency 1 or higher.");
  }
  auto m = homeFileMutator(ctx, r);
  if (!m) return m.error();
  const std::string local = localUploadSourcePath(r.cwd(), localArg);
  auto plan = buildLocalUploadPlan(m->slice.get(), local, remoteArg, o.recursive, o.excludes);
  if (!plan) return plan.error();
  if (o.deleteMissing && !plan->IsDir) {
    return UserError("invalid_args", "--delete can only be used when uploading a directory with --recursive",
                     "Pass --recursive with a local directory source.");
  }
  // With --delete an empty source goes on, because the outcome depends on the remote side: either
  // there is nothing to remove, or unsafeDelete refuses with an explanation.
  if (plan->Files.empty() && plan->Directories.empty() && !o.deleteMissing) {
    return UserError("empty_upload", "no files or directories to upload",
                     "Choose a non-empty source or a destination below the home root.");
  }
  auto t0 = Clock::now();
  // Fills in the hashes inside plan->Files, which both the comparison and the upload edits read
  // later.
  if (Err e = hashLocalUploadFiles(ctx, plan->Files, hashWorkers(plan->Files.size(), o.concurrency))) return e;
  long long hashMs = msSince(t0);

  Context call = ctx.WithToken(m->cfg.Token);
  t0 = Clock::now();
  // The destination is listed even with --force alone: the shape check
  // needs it, and one listing costs less than asking for every file.
  auto head = mainHead(call, m->conn);
  if (!head) return head.error();
  store::RepositoryServiceClient repo(m->conn);
  auto remote = listRemoteEntriesMap(call, repo, *head, plan->RemoteRoot);
  if (!remote) return remote.error();
  // One file onto a folder: it goes into the folder only when asked, and
  // the folder is never offered for removal.
  if (!plan->IsDir) {
    // The map holds the destination itself under its own path, so this finds what is there now.
    // Uploading a.md onto the folder /zorn/docs stops here and suggests /zorn/docs/a.md.
    auto there = remote->byPath.find(plan->RemoteRoot);
    if (there != remote->byPath.end() && there->second.kind() == v1::ENTRY_KIND_DIRECTORY) {
      std::string into = plan->RemoteRoot + "/" + BaseName(local);
      return UserError("remote_is_folder",
                       PathForMessage(plan->RemoteRoot) + " is a folder, so the file is not put in its place",
                       "To put it in the folder as " + PathForMessage(into) + ", run tw fs upload " +
                           ShellWord(localArg) + " " + ShellWord(plan->RemoteRoot + "/") + ".");
    }
  }
  // False only for a plain forced upload. With --delete the remote entries are needed to find what
  // to remove, and with --dry-run to tell added from modified, so --force alone does not skip the
  // comparison there.
  const bool compare = !(o.force && !o.deleteMissing && !o.dryRun);
  long long listMs = msSince(t0);
  fsUploadDiff d = computeFSUploadDiff(plan->IsDir, plan->RemoteRoot, plan->Files, plan->Directories,
                                       compare ? &remote->byPath : nullptr, o.force, o.deleteMissing, o.excludes);
  // An empty (or mistyped) source, or one the patterns leave empty, would
  // wipe the whole destination.
  if (o.deleteMissing && plan->Files.empty() && !d.Deleted.empty()) return unsafeDelete(*m, *plan, d, local, o);
  std::vector<std::string> changed = d.Added;
  changed.insert(changed.end(), d.Modified.begin(), d.Modified.end());
  changed.insert(changed.end(), d.Deleted.begin(), d.Deleted.end());
  // The three lists are joined one after another, so they are sorted to give a single order by
  // path.
  std::sort(changed.begin(), changed.end());
  mutationOptions mo;
  mo.Output = opts;
  mo.NoSubmit = o.noSubmit;
  mo.Title = o.message;
  mo.SkippedCount = d.Unchanged;
  // A borrowed pointer into remote, which must stay alive and unmodified until applyWithOptions
  // returns.
  mo.Listed = &remote->byPath;
  mo.ListedRoot = plan->RemoteRoot;
  // A dry run shows only what an upload can do.
  if (Err e = store::CheckTreeShape(shapeEdits(d), mutationTreeLookup(call, m->conn, *head, mo), fsClashHint)) {
    return e;
  }
  if (o.dryRun) return writeDryRun(*m, d, changed, r, opts);

  // Nothing to change ends here, without sending contents or creating a changeset; the number of
  // unchanged files is still reported.
  if (changed.empty()) return m->writeUpToDateWithSkipped("upload", d.Unchanged, opts);
  t0 = Clock::now();
  store::blobUploadStats stats;
  // Contents go up before the changeset is made, since its upserts name them by hash. The plain
  // context is enough, as the function adds the token itself.
  auto edits = uploadHashedLocalFiles(ctx, m->conn, m->slice->ref(), d.Uploads, o.concurrency, m->cfg, stats);
  if (!edits) return edits.error();
  long long uploadMs = msSince(t0);
  for (const auto& dir : d.Mkdirs) {
    v1::FileEdit e;
    e.set_op("mkdir");
    e.set_path(dir);
    edits->push_back(std::move(e));
  }
  for (const auto& path : d.Deleted) {
    v1::FileEdit e;
    e.set_op("delete");
    e.set_path(path);
    edits->push_back(std::move(e));
  }
  t0 = Clock::now();
  // The result is kept rather than returned at once, so the timings below are printed for a failed
  // changeset too.
  Err applied = m->applyWithOptions(ctx, "upload", std::move(*edits), mo);
  if (opts.Verbose || opts.Debug || opts.Trace) {
    // Goes to the error stream to keep JSON on standard output parseable. The last value is
    // measured while printing, from the restart of t0 just before the changeset was applied.
    r.errOut() << fmt::format(
        "upload diagnostics: files={} uploads={} unique_blobs={} remote_hits={} uploaded_blobs={} uploaded_bytes={} "
        "workers={} hash_ms={} list_ms={} upload_ms={} status_ms={} changeset_ms={}\n",
        plan->Files.size(), d.Uploads.size(), stats.UniqueBlobs, stats.RemoteHits, stats.UploadedBlobs,
        stats.UploadedBytes, stats.UploadWorkers, hashMs, listMs, uploadMs,
        std::chrono::duration_cast<std::chrono::milliseconds>(stats.BlobStatus).count(), msSince(t0));
  }
  return applied;
}

// Flag values are written into a shared options object when the command line is parsed, which
// happens after this function returns. The Run closure holds a share of it, so the flag targets
// live as long as the command does.
std::unique_ptr<cli::Command> fsUploadCommand(const cli::Runner& r, cli::Options* opts,
                                              std::shared_ptr<bool> noSubmit) {
  auto cmd = std::make_unique<cli::Command>("upload <local-path> <absolute-remote-path>",
                                            "Upload a local file or directory into the home slice");
  cmd->Long =
      "Upload a local file, or with --recursive a local directory tree, into the signed-in home slice as one\n"
      "changeset.\n\n"
      "Files whose content hash and mode already match the remote tree are skipped unless --force is given.\n"
      "--exclude (repeatable) leaves matching local paths out, --dry-run only reports what would change, and\n"
      "--delete with --recursive also removes remote files under the destination that do not exist locally\n"
      "(remote files matching an --exclude pattern are kept).";
  // Exactly two arguments are required, which is what lets Run read a[0] and a[1] without checking
  // the size.
  cmd->Args = cli::ExactArgs(2, "tw fs upload ./local /account/path [--recursive]");
  auto o = std::make_shared<fsUploadOptions>();
  auto& f = cmd->Flags();
  f.Bool("recursive", "r", false, "upload a directory recursively", &o->recursive);
  f.Int("concurrency", "", store::defaultUploadWorkers(), "maximum concurrent file uploads", &o->concurrency);
  f.StringArray("exclude", "", {}, "glob pattern to exclude relative to the local source (repeatable)", &o->excludes);
  f.String("message", "m", "", "custom changeset title for the upload", &o->message);
  f.Bool("dry-run", "", false, "preview which files would be added, modified, deleted, or skipped without uploading",
         &o->dryRun);
  f.Bool("delete", "", false, "with --recursive, delete remote files under the destination that do not exist locally",
         &o->deleteMissing);
  f.Bool("force", "", false, "upload all local files even when remote content already matches", &o->force);
  cli::SendsText(cmd.get(), {"<local-path>", "exclude"});
  // opts is captured as a plain pointer, so the options it points to must outlive the command.
  cmd->Run = [r, opts, noSubmit, o](const Context& ctx, cli::Command&, const std::vector<std::string>& a) -> Err {
    // Works on a copy so that the parsed flags stay untouched. noSubmit lives outside these
    // options and is read only now, once its flag has its final value.
    fsUploadOptions run = *o;
    run.noSubmit = *noSubmit;
    return runFSUpload(ctx, a[0], a[1], r, *opts, run);
  };
  return cmd;
}

}  // namespace tw::homefs
