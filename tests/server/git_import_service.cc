// RepositoryService's server-side Git import: ImportGitRepositoryStream and
// ImportGitRepository open (or clone) the source with git, select commits
// by mode and limit, commit each one's tree under the mount and stream the
// phases; a later call resumes what an earlier one completed. The import
// switches (import.behaviour) make the stream drop, fall silent or end
// without a result.
#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>
#include <atomic>
#include <unistd.h>

#include <fmt/format.h>

#include "base/process.h"
#include "base/repo_path.h"
#include "base/strings.h"
#include "base/text.h"
#include "proto/core/v1/repository.pb.h"
#include "server/content_model.h"
#include "server/git_import.h"
#include "server/model.h"
#include "server/services.h"
#include "server/test_server.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;
namespace fs = std::filesystem;


// Imports Git history by running the git command and replaying each selected commit as one commit
// of the content model. Both handlers build a serverImport, whose Run checks the request, takes
// the lock of its import key, opens the source, lists commits oldest first and hands those not yet
// recorded to importOne. That method compares trees, lands the difference and reports phases
// through a callback, whose false answer ends the call as cancelled. The record under the key
// outlives the call, which is how a later one resumes; GitImports::mu guards it.
Result<std::string> git(const std::string& dir, std::vector<std::string> args) {
  ProcessOptions o;
  o.argv = {"git"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.dir = dir;
  auto r = RunProcess(o);
  if (!r) return r.error();
  // Git ran but exited with an error, so its stderr becomes the message. The branch above covers a
  // process that could not be run.
  if (!r->status.Success()) return Errorf("git {}: {}", Join(args, " "), TrimSpace(r->err));
  return std::move(r->out);
}

// A bare clone in a temporary folder, removed with this object.
struct sourceRepo {
  // Where git commands run: the source folder itself, or repo.git inside temp.
  std::string dir;
  // Set only when a clone is made. For a source that is already a folder it stays empty, and the
  // destructor then leaves the caller's repository alone.
  fs::path temp;
  ~sourceRepo() {
    // With an error_code a failed removal does not throw out of the destructor.
    std::error_code ec;
    if (!temp.empty()) fs::remove_all(temp, ec);
  }
};

// Keeps the clone folders of concurrent calls in one process apart; the process id in the name
// does so between processes.
std::atomic<int> tempCounter{0};

grpc::Status gitFailure(const Err& e) { return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, e.Text()); }

// What decides whether a path changed between two commits: with the same blob id and mode, its
// content need not be read.
struct treeFileAt {
  std::string blob;
  uint32_t mode = 0;
};
using gitTree = std::map<std::string, treeFileAt>;

// Lists a commit's blobs by their path from the repository's root. With -z, records end in NUL and
// paths come unquoted, so a name holding a newline or a quote arrives as it is.
Result<gitTree> readTree(const std::string& dir, const std::string& commit) {
  auto out = git(dir, {"ls-tree", "-r", "-z", "--full-tree", commit});
  if (!out) return out.error();
  gitTree t;
  // The length is given because a bare "\0" literal would make an empty view.
  for (const auto& rec : Split(*out, std::string_view("\0", 1))) {
    if (rec.empty()) continue;
    // The first tab ends the mode, type and id; a later one belongs to the path.
    auto tab = rec.find('\t');
    auto fields = Fields(rec.substr(0, tab));
    // A submodule is listed with the type commit, so it is left out here.
    if (tab == std::string::npos || fields.size() < 3 || fields[1] != "blob") continue;
    // Git prints modes in octal: "100755" read in base 8 gives 0100755, the form FileChange and
    // the listing use.
    t[rec.substr(tab + 1)] = treeFileAt{fields[2], static_cast<uint32_t>(std::stoul(fields[0], nullptr, 8))};
  }
  return t;
}

// A commit whose trees git will not list: the service names the entry at
// fault (an empty name, or one name twice), reading the trees raw, and
// refuses the commit (InvalidArgument) in those terms.
grpc::Status unreadableTree(const std::string& dir, const std::string& commit, const Err& gitErr) {
  // Folders still to read, the last one added first. The walk starts at the commit's top tree,
  // whose path is empty.
  std::vector<std::pair<std::string, std::string>> todo{{commit + "^{tree}", ""}};  // tree, its path
  while (!todo.empty()) {
    auto [id, path] = todo.back();
    todo.pop_back();
    auto raw = git(dir, {"cat-file", "tree", id});
    if (!raw) break;
    std::string_view rest = *raw;
    std::set<std::string> names;
    while (!rest.empty()) {
      size_t space = rest.find(' ');
      // An entry is a mode, a space, a name, a NUL and 20 raw id bytes. For "40000 src" the space
      // is at 5 and the NUL at 9, so the entry takes 9 + 21 = 30 bytes. A cut-off entry ends the
      // reading of this tree.
      size_t nul = rest.find('\0', space == std::string_view::npos ? 0 : space);
      if (space == std::string_view::npos || nul == std::string_view::npos || rest.size() < nul + 21) break;
      std::string name(rest.substr(space + 1, nul - space - 1));
      std::string where = path.empty() ? "at the top of the tree" : "in the folder " + path;
      std::string what;
      if (name.empty()) what = "an entry with an empty name " + where;
      // The set belongs to one tree, so the same name in two different folders is no duplicate.
      if (what.empty() && !names.insert(name).second) what = "two entries named \"" + name + "\" " + where;
      if (!what.empty()) {
        return Fail(grpc::StatusCode::INVALID_ARGUMENT,
                    "git commit " + commit.substr(0, 12) + " has " + what + ", which no checkout holds");
      }
      // Mode 40000 marks a subfolder. Its raw id becomes 40 hex digits, which cat-file accepts as
      // a name; unsigned char keeps bytes from 0x80 up from turning negative.
      if (rest.substr(0, space) == "40000") {
        std::string sub;
        for (unsigned char c : rest.substr(nul + 1, 20)) sub += fmt::format("{:02x}", c);
        todo.push_back({sub, path.empty() ? name : path + "/" + name});
      }
      rest.remove_prefix(nul + 21);
    }
  }
  // The walk found neither fault, or could not read a tree, so git's first error stands.
  return gitFailure(gitErr);
}

struct commitMeta {
  std::string author, email, date, subject, message;
  std::vector<std::string> parents;
};

// Asks git for six fields split by NULs, written as %x00 because an argument cannot itself hold a
// NUL. The full message comes last, so surplus parts can only belong to it.
Result<commitMeta> readMeta(const std::string& dir, const std::string& commit) {
  auto out = git(dir, {"log", "-1", "--format=%P%x00%an%x00%ae%x00%aI%x00%s%x00%B", commit});
  if (!out) return out.error();
  auto parts = Split(*out, std::string_view("\0", 1));
  if (parts.size() < 6) return Errorf("unexpected git log output for {}", commit);
  std::string body = parts[5];
  // Joins a message that was split at NULs of its own. The count and character form is needed,
  // since a "\0" literal would append nothing.
  for (size_t i = 6; i < parts.size(); i++) body += std::string(1, '\0') + parts[i];
  while (!body.empty() && std::string_view(" \t\r\n").find(body.back()) != std::string_view::npos) body.pop_back();
  return commitMeta{parts[1], parts[2], parts[3], parts[4], body, Fields(parts[0])};
}

// The state of one import call. It holds references to the call's context and request, so it must
// not outlive them, and importOne relies on mount_ and key_, which Run sets first.
class serverImport {
 public:
  serverImport(CallCtx& ctx, const api::ImportGitRepositoryRequest& req, std::function<bool(const api::ImportGitRepositoryProgress&)> send)
      : ctx_(ctx), req_(req), send_(std::move(send)), cm_(Content(ctx.server())), imports_(Imports(ctx.server())) {}

  grpc::Status Run(api::ImportGitRepositoryResponse* result);

 private:
  // Passes on the answer of send_: false asks the import to stop.
  bool say(const std::string& phase, int64_t current = 0, int64_t total = 0) {
    api::ImportGitRepositoryProgress p;
    p.set_phase(phase);
    p.set_current(current);
    p.set_total(total);
    return send_(p);
  }
  grpc::Status open(sourceRepo* repo);
  grpc::Status importOne(const std::string& dir, const std::string& commit, const std::string& prev, int64_t pos,
                         int64_t total, ImportedCommit* out);

  CallCtx& ctx_;
  const api::ImportGitRepositoryRequest& req_;
  std::function<bool(const api::ImportGitRepositoryProgress&)> send_;
  ContentModel& cm_;
  GitImports& imports_;
  std::string mount_;
  std::string key_;
};

grpc::Status serverImport::open(sourceRepo* repo) {
  std::string src = req_.source();
  std::error_code ec;
  if (!HasPrefix(src, "file://") && fs::is_directory(src, ec)) {
    // Fails outside a repository, so a plain folder is refused before any commit is listed.
    if (auto r = git(src, {"rev-parse", "--git-dir"}); !r) return gitFailure(r.error());
    repo->dir = src;
    return grpc::Status::OK;
  }
  if (!HasPrefix(src, "file://")) return Fail(grpc::StatusCode::INVALID_ARGUMENT, "source must be a folder or a file:// URL: " + src);
  if (!say("cloning")) return grpc::Status(grpc::StatusCode::CANCELLED, "call ended");
  repo->temp = fs::temp_directory_path() / fmt::format("tw-testserver-import-{}-{}", ::getpid(), tempCounter++);
  // Clears what an earlier process with the same id may have left, as git will not clone into a
  // folder that has content.
  fs::remove_all(repo->temp, ec);
  fs::create_directories(repo->temp, ec);
  std::vector<std::string> args = {"clone", "--bare"};
  if (req_.mode() == "shallow") {
    args.insert(args.end(), {"--depth", "1"});
  } else if (req_.max_commits() > 0) {
    // Depth N is enough for the N commits Run selects: in topological order a child precedes its
    // parents, so the Nth commit listed is at most N - 1 steps from HEAD.
    args.insert(args.end(), {"--depth", std::to_string(req_.max_commits())});
  }
  args.insert(args.end(), {"--", src, (repo->temp / "repo.git").string()});
  if (auto r = git("", args); !r) return gitFailure(r.error());
  repo->dir = (repo->temp / "repo.git").string();
  return grpc::Status::OK;
}

// Lands one commit as the difference between its tree and what came before: the files under the
// mount when prev is empty, else the tree of prev. Checks and progress messages come ahead of the
// Commit call, so a refusal or a cancelled call up to there leaves the main line untouched. The
// caller must not hold imports_.mu, which is locked in here and is not recursive.
grpc::Status serverImport::importOne(const std::string& dir, const std::string& commit, const std::string& prev,
                                     int64_t pos, int64_t total, ImportedCommit* out) {
  auto meta = readMeta(dir, commit);
  if (!meta) return gitFailure(meta.error());
  api::ImportGitRepositoryProgress p;
  p.set_phase("reading_commit");
  p.set_current(pos);
  p.set_total(total);
  p.set_git_commit_id(commit);
  p.set_message(meta->subject);
  if (!send_(p)) return grpc::Status(grpc::StatusCode::CANCELLED, "call ended");
  auto tree = readTree(dir, commit);
  if (!tree) return unreadableTree(dir, commit, tree.error());
  // The files now under the mount (the first commit) or the previous
  // commit's tree: what this commit changes against.
  std::map<std::string, std::optional<FileChange>> changes;
  // Filled only for the first selected commit. Entries without a content hash are left out, so
  // they are neither removed nor counted as foreign.
  std::map<std::string, std::pair<std::string, uint32_t>> before;  // global path -> hash, mode
  gitTree prevTree;
  if (prev.empty()) {
    for (const auto& e : cm_.Listing(cm_.Head(), {mount_})) {
      if (!e.content_hash().empty()) before[e.path()] = {e.content_hash(), e.mode()};
    }
  } else {
    auto pt = readTree(dir, prev);
    if (!pt) return gitFailure(pt.error());
    prevTree = std::move(*pt);
  }
  std::set<std::string> seen;
  for (const auto& [path, f] : *tree) {
    std::string global = mount_ + "/" + path;
    // The service keeps no path a checkout could not hold: one in a
    // workspace's metadata folder or in Git's own is refused as an
    // unreadable tree is, naming the commit and the path.
    if (Err bad = CheckRepoPath(path); bad && bad.As<RepoPathError>() != nullptr) {
      RepoPathFault f = bad.As<RepoPathError>()->fault();
      if (f == RepoPathFault::kReservedTw || f == RepoPathFault::kReservedGit) {
        return Fail(grpc::StatusCode::INVALID_ARGUMENT,
                    fmt::format("git commit {} has the path {:?}, which {}", commit.substr(0, 12), path,
                                f == RepoPathFault::kReservedTw ? "holds the reserved .tw segment"
                                                                : "holds a segment Git takes for its own .git folder"));
      }
    }
    if (!Contains(mount_, global) || global.find("/../") != std::string::npos) {
      return Fail(grpc::StatusCode::INVALID_ARGUMENT, fmt::format("path {:?} of {} lies outside the mount", path, commit));
    }
    // Noted before the unchanged files are skipped below; otherwise a file that stays the same
    // would look missing and be deleted.
    seen.insert(global);
    if (!prev.empty()) {
      // Both sides are Git trees here, so comparing blob ids and modes settles it without reading
      // content.
      auto it = prevTree.find(path);
      if (it != prevTree.end() && it->second.blob == f.blob && it->second.mode == f.mode) continue;
    }
    auto data = git(dir, {"cat-file", "blob", f.blob});
    if (!data) return gitFailure(data.error());
    // The mount's files are known by the content model's hash and not by Git's blob id, so for the
    // first commit each blob has to be read and hashed to compare.
    std::string hash = ContentModel::ContentHash(*data);
    if (prev.empty()) {
      auto b = before.find(global);
      if (b != before.end() && b->second.first == hash && b->second.second == f.mode) continue;
    }
    FileChange c;
    c.data = std::move(*data);
    c.mode = f.mode;  // a link: a file entry whose mode marks it a link
    changes[global] = std::move(c);
  }
  if (prev.empty()) {
    for (const auto& [path, hm] : before) {
      // An empty value is a deletion: the file is under the mount but not in the commit's tree.
      if (!seen.count(path)) changes[path] = std::nullopt;
    }
    // Files under the mount that this import did not put there (it has
    // no commit yet) go only when the caller asked for the replacement.
    std::vector<std::string> foreign;
    // Counts files that would be removed or overwritten. One that already has the same content and
    // mode is not in changes and needs no permission.
    for (const auto& [path, hm] : before) {
      if (changes.count(path)) foreign.push_back(path);
    }
    bool own = false;
    {
      std::lock_guard<std::mutex> lock(imports_.mu);
      // True when an earlier call landed commits under this key. A resumed shallow import whose
      // source has moved on gets here: the new HEAD is not recorded, but the files count as the
      // import's own.
      own = !imports_.records[key_].commits.empty();
    }
    if (!foreign.empty() && !own && !req_.replace()) {
      std::string few;
      // Names three paths at most: with five foreign files the message gives the total 5, three
      // paths and then dots.
      for (size_t i = 0; i < foreign.size() && i < 3; i++) few += (i ? ", " : "") + foreign[i];
      if (foreign.size() > 3) few += ", ...";
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                          fmt::format("{} holds {} file(s) this import did not put there: {}; set replace to "
                                      "remove or overwrite them",
                                      mount_, foreign.size(), few));
    }
    if (!foreign.empty() && !say("replaced", static_cast<int64_t>(foreign.size()))) {
      return grpc::Status(grpc::StatusCode::CANCELLED, "call ended");
    }
  } else {
    for (const auto& [path, f] : prevTree) {
      // A renamed file is two changes: the new path was added by the loop above, and the old one
      // is deleted here.
      if (!tree->count(path)) changes[mount_ + "/" + path] = std::nullopt;
    }
  }
  // The same message object is reused, so position, total, commit id and subject stay set through
  // the later phases.
  p.set_phase("uploading_blobs");
  p.set_changed_path_count(static_cast<int32_t>(changes.size()));
  if (!send_(p)) return grpc::Status(grpc::StatusCode::CANCELLED, "call ended");
  p.set_phase("submitting");
  if (!send_(p)) return grpc::Status(grpc::StatusCode::CANCELLED, "call ended");
  // Checked against the whole head and not just the mount, so a file elsewhere on the main line
  // that stands where a folder is needed is found too.
  if (auto head = cm_.FindCommit(cm_.Head())) {
    if (auto clash = cm_.FindClash(head->files, changes)) {
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "commit " + commit + ": " + ClashMessage(*clash));
    }
  }
  CommitInfo info;
  info.author = meta->author + " <" + meta->email + ">";
  info.message = meta->message;
  info.gitImport = GitImportRecord{commit, meta->author, meta->email, meta->date, meta->message};
  // The commit's parents are what its Git parents became; its change is
  // recorded against the first, whichever commit came before it.
  {
    // For a merge of A and B, both imported, A's native commit becomes the first parent and B's an
    // extra one. Parents beyond max_commits have no record and are passed over.
    std::lock_guard<std::mutex> lock(imports_.mu);
    const auto& rec = imports_.records[key_];
    for (size_t i = 0; i < meta->parents.size(); i++) {
      auto known = rec.byGitID.find(meta->parents[i]);
      if (known == rec.byGitID.end()) continue;
      if (i == 0) {
        info.firstParent = rec.commits[known->second].nativeCommitID;
      } else {
        info.extraParents.push_back(rec.commits[known->second].nativeCommitID);
      }
    }
  }
  std::string native = cm_.Commit(changes, info);
  *out = ImportedCommit{commit, native, meta->subject, static_cast<int>(pos)};
  p.set_phase("published");
  p.set_native_commit_id(native);
  // Replaces the count sent earlier with the number of paths the content model recorded for the
  // commit it made.
  if (auto made = cm_.FindCommit(native)) p.set_changed_path_count(static_cast<int32_t>(made->changedPaths->size()));
  if (!send_(p)) return grpc::Status(grpc::StatusCode::CANCELLED, "call ended");
  return grpc::Status::OK;
}

// Turns the drop_code switch into a status. "Aborted" gives ABORTED; a name outside the table
// falls back to UNAVAILABLE.
grpc::Status statusNamed(const std::string& name) {
  static const std::map<std::string, grpc::StatusCode> kCodes = {
      {"Unavailable", grpc::StatusCode::UNAVAILABLE},
      {"DeadlineExceeded", grpc::StatusCode::DEADLINE_EXCEEDED},
      {"Aborted", grpc::StatusCode::ABORTED},
      {"Internal", grpc::StatusCode::INTERNAL},
      {"Unknown", grpc::StatusCode::UNKNOWN},
      {"PermissionDenied", grpc::StatusCode::PERMISSION_DENIED}};
  auto it = kCodes.find(name);
  return grpc::Status(it == kCodes.end() ? grpc::StatusCode::UNAVAILABLE : it->second,
                      "connection reset by peer");
}

// Works in a fixed order: validate, take the switches, lock the key, open the source, list, then
// import or skip each commit. The result grows commit by commit, so after an error it holds only
// the commits handled before it.
grpc::Status serverImport::Run(api::ImportGitRepositoryResponse* result) {
  auto mount = Canonical(req_.mount_path());
  if (!mount) return Fail(grpc::StatusCode::INVALID_ARGUMENT, "invalid mount path: " + mount.error().Text());
  mount_ = *mount;
  if (req_.mode() != "shallow" && req_.mode() != "deep") return Fail(grpc::StatusCode::INVALID_ARGUMENT, "mode must be shallow or deep");
  if (req_.max_commits() < 0) return Fail(grpc::StatusCode::INVALID_ARGUMENT, "max_commits must be non-negative");
  {
    Model& m = ctx_.model();
    auto lock = m.Acquire();
    const Slice* s = m.FindSlice(req_.authoring_slice().account(), req_.authoring_slice().slice());
    if (s == nullptr || !m.CanRead(ctx_.subjectId(), *s)) {
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "slice not found");
    }
    bool covered = std::any_of(s->includedPaths.begin(), s->includedPaths.end(),
                               [&](const std::string& p) { return PathWithin(mount_, p); });
    if (!covered) return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "the mount lies outside the slice");
  }
  // Taken after validation, so a request refused above uses up no drop or silence.
  ImportBehaviour b = imports_.TakeCallBehaviour();
  // Mode is part of the key, so shallow and deep imports of one source keep separate records. The
  // commit limit is not, so a resumed call with a larger limit finds the earlier commits.
  const std::string key = fmt::format("server|{}:{}|{}|{}|{}", req_.authoring_slice().account(),
                                      req_.authoring_slice().slice(), mount_, req_.source(), req_.mode());
  key_ = key;
  // One call at a time works on an import; a later one waits for it.
  std::unique_lock<std::mutex> held(imports_.KeyLock(key), std::try_to_lock);
  if (b.waiting || !held.owns_lock()) {
    if (!say("waiting")) return grpc::Status(grpc::StatusCode::CANCELLED, "call ended");
  }
  // Polls every 5 ms instead of blocking in lock(), which could not notice that the client has
  // gone.
  while (!held.owns_lock()) {
    if (ctx_.Cancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "call ended");
    held = std::unique_lock<std::mutex>(imports_.KeyLock(key), std::try_to_lock);
    if (!held.owns_lock()) ctx_.Sleep(std::chrono::milliseconds(5));
  }
  // Declared after the key lock, so a temporary clone is removed before the next call on this
  // import may start.
  sourceRepo repo;
  if (auto st = open(&repo); !st.ok()) return st;
  if (!say("listing_commits")) return grpc::Status(grpc::StatusCode::CANCELLED, "call ended");
  std::vector<std::string> selected;
  if (req_.mode() == "shallow") {
    auto head = git(repo.dir, {"rev-parse", "HEAD"});
    if (!head) return gitFailure(head.error());
    selected.push_back(TrimSpace(*head));
  } else {
    std::vector<std::string> args = {"rev-list", "--topo-order"};
    // Applied while the list still runs newest first, so the limit keeps the newest commits and
    // not the oldest.
    if (req_.max_commits() > 0) args.push_back(fmt::format("--max-count={}", req_.max_commits()));
    args.push_back("HEAD");
    auto out = git(repo.dir, args);
    if (!out) return gitFailure(out.error());
    for (const auto& line : Split(*out, "\n")) {
      if (!TrimSpace(line).empty()) selected.push_back(TrimSpace(line));
    }
    // Oldest first from here on, so a commit's parents are recorded by the time importOne looks
    // them up.
    std::reverse(selected.begin(), selected.end());
  }
  const int64_t total = static_cast<int64_t>(selected.size());
  if (!say("listed_commits", 0, total)) return grpc::Status(grpc::StatusCode::CANCELLED, "call ended");

  result->set_source(req_.source());
  result->set_mount_path(mount_);
  result->set_mode(req_.mode());
  result->set_target_ref("refs/global/main");
  int published = 0;
  for (size_t i = 0; i < selected.size(); i++) {
    const std::string& commit = selected[i];
    const int64_t pos = static_cast<int64_t>(i) + 1;
    std::optional<ImportedCommit> done;
    {
      std::lock_guard<std::mutex> lock(imports_.mu);
      auto& rec = imports_.records[key];
      // A fresh run forgets the old record only now, once the source has been opened and listed,
      // so a failure before this keeps it. The test for the first commit stops later rounds from
      // wiping what this call recorded. The files an earlier run left then count as foreign again.
      if (!req_.resume() && published == 0 && i == 0) {
        rec = ImportRecord{};
      }
      rec.key = key;
      auto it = rec.byGitID.find(commit);
      if (it != rec.byGitID.end()) done = rec.commits[it->second];
    }
    if (done) {
      api::ImportGitRepositoryProgress p;
      p.set_phase("skipped");
      p.set_current(pos);
      p.set_total(total);
      p.set_git_commit_id(commit);
      p.set_native_commit_id(done->nativeCommitID);
      if (!send_(p)) return grpc::Status(grpc::StatusCode::CANCELLED, "call ended");
    } else {
      // Skipped commits do not count as published. With silentAfterCommits 2 the call goes silent
      // when a third commit needs importing; with 0, before the first.
      if (b.silentTimes > 0 && published == b.silentAfterCommits) {
        say("working", pos, total);
        while (!ctx_.Cancelled()) ctx_.Sleep(std::chrono::milliseconds(20));
        return grpc::Status(grpc::StatusCode::CANCELLED, "client went away");
      }
      ImportedCommit ic;
      // The comparison is with the commit before it in the list, which need not be its Git parent:
      // the list lays branches out in one line, and the mount holds that commit's tree.
      if (auto st = importOne(repo.dir, commit, i == 0 ? "" : selected[i - 1], pos, total, &ic); !st.ok()) return st;
      {
        std::lock_guard<std::mutex> lock(imports_.mu);
        auto& rec = imports_.records[key];
        // The index is taken before the push: with two commits recorded the new one gets 2, its
        // place once added.
        rec.byGitID[commit] = rec.commits.size();
        rec.commits.push_back(ic);
      }
      done = ic;
      published++;
      // The commit is already recorded, so a resumed call skips it. With five commits,
      // dropAfterCommits 2 and dropTimes 2, the first call lands commits 1 and 2, the second 3 and
      // 4, and the third lands 5. No drop follows the last commit.
      if (b.dropTimes > 0 && published == b.dropAfterCommits && pos < total) return statusNamed(b.dropCode);
    }
    // Skipped commits are listed as well, so a resumed call answers with the whole selection, and
    // the last one names the final commit.
    auto* c = result->add_commits();
    c->set_git_commit_id(done->gitCommitID);
    c->set_native_commit_id(done->nativeCommitID);
    c->set_message(done->message);
    result->set_final_commit_id(done->nativeCommitID);
  }
  return grpc::Status::OK;
}

// Sends the phases as they happen and closes with a "done" message that carries the result. A
// failed run ends with its status and no "done".
grpc::Status importStream(CallCtx& ctx, const api::ImportGitRepositoryRequest& req,
                          MessageWriter<api::ImportGitRepositoryProgress>& out) {
  api::ImportGitRepositoryResponse result;
  // Read apart from the switches Run takes, because this one is not used up by a call and holds
  // until it is changed.
  bool noResult = Imports(ctx.server()).Behaviour().noResult;
  serverImport run(ctx, req, [&](const api::ImportGitRepositoryProgress& p) { return out.Write(p); });
  if (auto st = run.Run(&result); !st.ok()) return st;
  api::ImportGitRepositoryProgress done;
  done.set_phase("done");
  done.set_total(result.commits_size());
  done.set_current(result.commits_size());
  if (!noResult) *done.mutable_result() = result;
  if (!out.Write(done)) return grpc::Status(grpc::StatusCode::CANCELLED, "call ended");
  return grpc::Status::OK;
}

// Runs the same import with the progress discarded. As the callback is always true, a cancelled
// call is noticed only in the waiting and silent loops.
grpc::Status importUnary(CallCtx& ctx, const api::ImportGitRepositoryRequest& req,
                         api::ImportGitRepositoryResponse* resp) {
  serverImport run(ctx, req, [](const api::ImportGitRepositoryProgress&) { return true; });
  return run.Run(resp);
}

}  // namespace

Json ImportBehaviour::ToJSON() const {
  return Json{{"drop_after_commits", dropAfterCommits}, {"drop_times", dropTimes}, {"drop_code", dropCode},
              {"silent_after_commits", silentAfterCommits}, {"silent_times", silentTimes},
              {"waiting", waiting}, {"no_result", noResult}};
}

// Changes only the switches the document names and keeps the others from base. It works on a copy,
// so a value of the wrong type gives an error and no half-applied set.
Result<ImportBehaviour> ImportBehaviour::FromJSON(const Json& doc, const ImportBehaviour& base) {
  ImportBehaviour b = base;
  try {
    if (doc.contains("drop_after_commits")) b.dropAfterCommits = doc["drop_after_commits"].get<int>();
    if (doc.contains("drop_times")) b.dropTimes = doc["drop_times"].get<int>();
    if (doc.contains("drop_code")) b.dropCode = doc["drop_code"].get<std::string>();
    if (doc.contains("silent_after_commits")) b.silentAfterCommits = doc["silent_after_commits"].get<int>();
    if (doc.contains("silent_times")) b.silentTimes = doc["silent_times"].get<int>();
    if (doc.contains("waiting")) b.waiting = doc["waiting"].get<bool>();
    if (doc.contains("no_result")) b.noResult = doc["no_result"].get<bool>();
  } catch (const std::exception& e) {
    return Errorf("import.behaviour: {}", e.what());
  }
  return b;
}

ImportBehaviour GitImports::Behaviour() {
  std::lock_guard<std::mutex> lock(behaviourMu_);
  return behaviour_;
}

// Calls that already took their copy are not affected.
void GitImports::SetBehaviour(ImportBehaviour b) {
  std::lock_guard<std::mutex> lock(behaviourMu_);
  behaviour_ = std::move(b);
}

// Returns the switches as they were before the countdown: dropTimes 1 is handed out as 1 and
// stored as 0, so the next call does not drop. Both counters go down together, whether or not this
// call gets far enough to drop or fall silent.
ImportBehaviour GitImports::TakeCallBehaviour() {
  std::lock_guard<std::mutex> lock(behaviourMu_);
  ImportBehaviour now = behaviour_;
  if (behaviour_.dropTimes > 0) behaviour_.dropTimes--;
  if (behaviour_.silentTimes > 0) behaviour_.silentTimes--;
  return now;
}

// Makes the key's mutex on first use. locksMu_ guards only the map; the caller locks the returned
// mutex afterwards. Entries are not removed, so the reference stays valid as long as this object.
std::mutex& GitImports::KeyLock(const std::string& key) {
  std::lock_guard<std::mutex> lock(locksMu_);
  auto& slot = keyLocks_[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

GitImports& Imports(TestServer& server) { return server.model().Ext<GitImports>(); }

void RegisterGitImportService(TestServer& server) {
  server.HandleServerStream<api::ImportGitRepositoryRequest, api::ImportGitRepositoryProgress>(
      "RepositoryService/ImportGitRepositoryStream", importStream);
  server.Handle<api::ImportGitRepositoryRequest, api::ImportGitRepositoryResponse>(
      "RepositoryService/ImportGitRepository", importUnary);
  RegisterLocalGitImportHandlers(server);
  // Answers with the full set after the change; an empty document therefore just reads it. The
  // lambda keeps a reference to the server, which must outlive it.
  server.AddControlOp("import.behaviour", [&server](const Json& args) -> Result<Json> {
    auto b = ImportBehaviour::FromJSON(args, Imports(server).Behaviour());
    if (!b) return b.error();
    Imports(server).SetBehaviour(*b);
    return b->ToJSON();
  });
}

}  // namespace tw::testserver
