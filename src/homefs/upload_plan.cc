// Planning, excluding, hashing and comparing local files for the home slice.
#include "homefs/upload_plan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "base/coded_error.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/glob.h"
#include "base/repo_path.h"
#include "base/strings.h"
#include "cli/progress.h"
#include "homefs/home_scope.h"
#include "proto/core/v1/repository.pb.h"
#include "proto/core/v1/slice.pb.h"
#include "store/content_hash.h"
#include "store/reader.h"

namespace tw::homefs {
namespace v1 = tarnwick::core::v1;
namespace {

// Turns a local source into an upload plan, fills in its content hashes, then compares it with a
// remote listing to get what to send, make and delete. Callers run the steps in that order: the
// comparison never counts a file with an empty hash as unchanged, so an unhashed plan uploads
// everything. The folder walk is recursive, with one state object collecting files and folders,
// and its first error abandons the plan. One exclusion matcher serves both the walk and the delete
// step, so a remote file is judged by the rules that left out its local twin.
constexpr const char* kSourceHint = "Upload regular files or directories.";
constexpr const char* kTreeHint = "Upload regular files or directories, or skip it with --exclude.";

// Any one execute bit is enough: 0750 becomes 0100755, while 0600 becomes 0100644. The other
// permission bits are dropped.
uint32_t localMode(mode_t m) { return (m & 0111) != 0 ? 0100755 : 0100644; }
uint32_t fileMode(uint32_t m) { return m == 0 ? 0100644 : m; }

// Applied to patterns and to the paths tested against them, so a local name containing a backslash
// is matched as if it had two segments.
std::string slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// The remote path a local file or folder would get: the home path rules,
// then the repository path rule, whose refusal names the local path and how
// to leave it out.
Result<std::string> plannedRemotePath(const v1::Slice* home, const std::string& remote, const std::string& local) {
  auto p = normalizeHomePath(home, remote, false);
  if (!p) return p;
  Err bad = CheckRepoPath(*p);
  if (!bad) return p;
  // From here the path was refused. The rule's code and message are kept and the local path is
  // added, since the remote path alone may not tell the user which file to fix.
  auto coded = AsError(bad);
  const RepoPathError* rule = bad.As<RepoPathError>();
  std::string comp = rule != nullptr ? rule->component() : std::string();
  // The component is quoted in the hint only if it can be pasted inside single quotes as it
  // stands: 1 to 64 printable ASCII characters, with no space and no single quote. Otherwise, or
  // when the error is not a RepoPathError, the general hint is used.
  bool plain = !comp.empty() && comp.size() <= 64 &&
               std::all_of(comp.begin(), comp.end(), [](char c) { return c > ' ' && c < 0x7f && c != '\''; });
  Error e(coded->Code, coded->Message + " (local " + PathForMessage(local) + ")",
          plain ? "Skip it with --exclude '" + comp + "', or rename it." : "Rename it, or skip it with --exclude.");
  e.Cause = bad;
  return Err(std::move(e));
}

// One instance is passed by reference through the whole recursion. It borrows home and excludes,
// so both must outlive the walk.
struct walkState {
  const v1::Slice* home;
  const uploadExcludes* excludes;
  std::string localRoot, remoteRoot;
  std::set<std::string> withContent;  // relative folders holding a kept entry ("" the root)
  std::vector<std::string> seenDirs;
  std::vector<localUploadFile> files;
};

std::string joinRel(const std::string& rel, const std::string& name) { return rel.empty() ? name : rel + "/" + name; }

// Handles one folder, named by its path relative to the source ("" for the source itself), and
// calls itself for each kept subfolder. Files are planned from their lstat data alone, without
// being opened.
Err walkDir(walkState& w, const std::string& rel) {
  std::string dirPath = rel.empty() ? w.localRoot : JoinPath(w.localRoot, rel);
  // O_DIRECTORY and O_NOFOLLOW make the open fail if the folder was replaced by a file or a link
  // after it was examined.
  UniqueFd dfd(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dfd.valid()) return SysError("open", dirPath);
  // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate goes
  // there, so dfd stays valid for the fstatat calls below.
  int dupFd = ::dup(dfd.get());
  if (dupFd < 0) return SysError("open", dirPath);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(dupFd), ::closedir);
  if (!dir) {
    ::close(dupFd);
    return SysError("open", dirPath);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it
  // has to be cleared first.
  errno = 0;
  while (struct dirent* de = ::readdir(dir.get())) {
    std::string name = de->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  if (errno != 0) return SysError("readdir", dirPath);
  // readdir gives no fixed order. Sorting makes the walk, and so the error reported first, the
  // same on every run.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string childRel = joinRel(rel, name);
    std::string childPath = JoinPath(w.localRoot, childRel);
    struct stat st;
    if (::fstatat(dfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return SysError("lstat", childPath);
    bool isDir = S_ISDIR(st.st_mode);
    // Tested before the file type, so an excluded link or FIFO does not fail the plan, and an
    // excluded folder is never entered.
    if (w.excludes->Matches(childRel, isDir)) continue;
    // Marks only the direct parent, and only for a kept entry. A folder whose entries are all
    // excluded therefore counts as empty and is planned as a folder to make. Subfolders count as
    // entries too: with only/empty/deepest, both "only" and "only/empty" are marked and just the
    // deepest is left.
    w.withContent.insert(rel);
    if (S_ISLNK(st.st_mode)) {
      return UserError("unsupported_local_file", "local source contains a symlink: " + childPath, kTreeHint);
    }
    if (isDir) {
      w.seenDirs.push_back(childRel);
      if (Err e = walkDir(w, childRel)) return e;
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      return UserError("unsupported_local_file", "local source contains a non-regular file: " + childPath, kTreeHint);
    }
    auto remote = plannedRemotePath(w.home, w.remoteRoot + "/" + childRel, childPath);
    if (!remote) return remote.error();
    localUploadFile f;
    f.LocalPath = childPath;
    f.RemotePath = *remote;
    f.Mode = localMode(st.st_mode);
    f.Size = st.st_size;
    w.files.push_back(std::move(f));
  }
  return {};
}

}  // namespace

std::string localUploadSourcePath(const std::string& base, const std::string& arg) {
  if (!arg.empty() && arg[0] == '/') return CleanPath(arg);
  return CleanPath(JoinPath(base, arg));
}

uploadExcludes::uploadExcludes(const std::vector<std::string>& patterns) {
  for (const auto& raw : patterns) {
    // The order matters: backslashes are turned first, then spaces trimmed, so that a trailing
    // backslash followed by a space still ends up as the final "/" tested below.
    std::string text = TrimSpace(slashes(raw));
    if (text.empty()) continue;
    pattern p;
    if (text.back() == '/') {
      p.dirOnly = true;
      text.pop_back();
    }
    if (HasPrefix(text, "./")) text = text.substr(2);
    p.prefix = text;
    p.anySegment = text.find('/') == std::string::npos;
    // The program's one glob matcher, linear in the path whatever the
    // pattern. A final "/**" also matches the folder itself (none of the
    // segments below it).
    if (auto g = Glob::Compile(text)) {
      p.globs.push_back(std::move(*g));
    } else if (!err_) {
      const auto* syntax = g.error().As<GlobSyntaxError>();
      err_ = UserError("invalid_exclude",
                       "--exclude " + PathForMessage(raw) + " is not a valid pattern: " +
                           (syntax != nullptr ? syntax->reason() : g.error().Text()),
                       "Fix the pattern, or split a long {a,b,...} list into several --exclude flags.");
    }
    if (HasSuffix(text, "/**")) {
      if (auto g = Glob::Compile(text.substr(0, text.size() - 3))) p.globs.push_back(std::move(*g));
    }
    patterns_.push_back(std::move(p));
  }
}

// Patterns are alternatives: the first that matches decides, and none can bring a path back in.
bool uploadExcludes::Matches(std::string_view relPathIn, bool isDir) const {
  if (patterns_.empty()) return false;
  std::string path = slashes(std::string(relPathIn));
  if (HasPrefix(path, "./")) path = path.substr(2);
  std::vector<std::string> segments = Split(path, "/");
  for (const pattern& p : patterns_) {
    if (p.dirOnly && !isDir) {
      // A file under a folder-only pattern is compared with the pattern's literal text: for
      // "build/", build/out.o matches and a plain file named build does not.
      if (HasPrefix(path, p.prefix + "/")) return true;
      continue;
    }
    for (const Glob& g : p.globs) {
      if (!p.anySegment) {
        if (g.Match(path)) return true;
        continue;
      }
      for (const auto& seg : segments) {
        if (g.Match(seg)) return true;
      }
    }
  }
  return false;
}

bool uploadExcludes::MatchesRemote(std::string_view root, std::string_view path) const {
  // The size test comes first so that path[root.size()] is in range. The "/" test keeps siblings
  // out: for root /zorn/u, the path /zorn/ux has "x" there.
  if (patterns_.empty() || path.size() <= root.size() || !HasPrefix(path, root) || path[root.size()] != '/') {
    return false;
  }
  std::string_view rel = path.substr(root.size() + 1);
  // Tries each folder above the file from the top down, as the walk would meet them. For
  // cache/x.tmp, "cache" is tested as a folder, then the whole path as a file.
  for (size_t slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', slash + 1)) {
    if (Matches(rel.substr(0, slash), true)) return true;
  }
  return Matches(rel, false);
}

bool matchesUploadExclude(const std::string& relPath, bool isDir, const std::vector<std::string>& patterns) {
  return uploadExcludes(patterns).Matches(relPath, isDir);
}

Result<localUploadPlan> buildLocalUploadPlan(const v1::Slice* home, const std::string& localPath,
                                             const std::string& remoteArg, bool recursive,
                                             const std::vector<std::string>& excludes) {
  uploadExcludes compiled(excludes);
  // A refused pattern stops the plan before the disk is touched; carrying on would upload what the
  // user meant to leave out.
  if (Err e = compiled.Error()) return e;
  struct stat st;
  if (::lstat(localPath.c_str(), &st) != 0) return SysError("lstat", localPath);
  if (S_ISLNK(st.st_mode)) {
    return UserError("unsupported_local_file", "local source is a symlink: " + localPath, kSourceHint);
  }
  localUploadPlan plan;
  if (!S_ISDIR(st.st_mode)) {
    if (!S_ISREG(st.st_mode)) {
      return UserError("unsupported_local_file", "local source is not a regular file: " + localPath, kSourceHint);
    }
    // A destination ending in "/" is the folder the file goes into, under
    // its own name.
    std::string typed = TypedPath(remoteArg);
    // For b.txt, "/zorn/up/" becomes "/zorn/up/b.txt". A lone "/" is left as typed.
    if (typed.size() > 1 && typed.back() == '/') typed += BaseName(localPath);
    auto remote = normalizeHomeWritePath(home, typed, false);
    if (!remote) return remote.error();
    plan.RemoteRoot = *remote;
    if (!compiled.Matches(BaseName(localPath), false)) {
      localUploadFile f;
      f.LocalPath = localPath;
      f.RemotePath = *remote;
      f.Mode = localMode(st.st_mode);
      f.Size = st.st_size;
      plan.Files.push_back(std::move(f));
    }
    return plan;
  }
  if (!recursive) {
    return UserError("recursive_required", "local source is a directory: " + localPath,
                     "Pass --recursive to upload directories.");
  }
  plan.IsDir = true;
  // The last argument is true here and false for a file source; the tests accept /zorn as a folder
  // destination and refuse it as a file's.
  auto remoteRoot = normalizeHomeWritePath(home, remoteArg, true);
  if (!remoteRoot) return remoteRoot.error();
  auto homeRoot = homeSliceRoot(home);
  if (!homeRoot) return homeRoot.error();
  plan.RemoteRoot = *remoteRoot;

  walkState w{home, &compiled, CleanPath(localPath), *remoteRoot, {}, {}, {}};
  if (Err e = walkDir(w, "")) return e;
  if (!w.files.empty() || !w.seenDirs.empty()) {
    std::sort(w.seenDirs.begin(), w.seenDirs.end());
    for (const auto& rel : w.seenDirs) {
      // A folder with content needs no entry of its own, as the paths below it imply it.
      if (w.withContent.count(rel)) continue;
      auto dir = plannedRemotePath(home, *remoteRoot + "/" + rel, JoinPath(w.localRoot, rel));
      if (!dir) return dir.error();
      plan.Directories.push_back(*dir);
    }
    // The walk's order is not path order: it enters folder "a" before it reaches "a.txt", yet
    // "a.txt" sorts before "a/x" because "." is lower than "/".
    std::sort(w.files.begin(), w.files.end(),
              [](const localUploadFile& a, const localUploadFile& b) { return a.RemotePath < b.RemotePath; });
    plan.Files = std::move(w.files);
  } else if (*remoteRoot != *homeRoot) {
    plan.Directories.push_back(*remoteRoot);
  }
  return plan;
}

int hashWorkers(size_t files, int limit) {
  // The limit is raised to 1 before the cast, since a negative int would become a huge size_t. 20
  // files with limit 4 give 4 workers, 3 files with limit 8 give 3, and limit 0 gives 1.
  return static_cast<int>(std::max<size_t>(1, std::min<size_t>(files, static_cast<size_t>(std::max(limit, 1)))));
}

// Workers draw indexes from one atomic counter, so each element is written by a single thread
// without a lock; the vector must not be resized meanwhile. On an error, files already done keep
// their new hash and size.
Err hashLocalUploadFiles(const Context& ctx, std::vector<localUploadFile>& files, int workers) {
  if (files.empty()) return {};
  cli::ProgressReporter progress = cli::StartProgress(ctx, "hashing", "files", static_cast<int64_t>(files.size()));
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  Err first;
  // Keeps the first error only. The others finish the file they are on and stop when they next see
  // the flag.
  auto fail = [&](Err e) {
    std::lock_guard<std::mutex> lock(mu);
    if (!first) first = std::move(e);
    failed = true;
  };
  auto work = [&] {
    for (;;) {
      if (failed) return;
      size_t i = next++;
      if (i >= files.size()) return;
      if (Err e = ctx.Error()) return fail(std::move(e));
      localUploadFile& f = files[i];
      auto fd = store::openRegularFileNoFollow(f.LocalPath);
      if (!fd) return fail(fd.error());
      store::FdReader r(fd->get(), f.LocalPath);
      store::HashedCount h = store::RawContentHashReader(r);
      if (h.err) return fail(h.err);
      if (Err e = fd->Close(f.LocalPath)) return fail(std::move(e));
      f.ContentHash = h.hash;
      // Replaces the size seen while planning, so that size and hash describe the same bytes even
      // if the file changed in between.
      f.Size = h.size;
      progress.Add(1);
    }
  };
  int n = hashWorkers(files.size(), workers);
  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread is a worker too; with n = 1 no thread is started.
  for (int i = 1; i < n; i++) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  if (first) return first;
  // Reports a cancellation that came after the last file was taken, when no worker would check for
  // it again.
  return ctx.Error();
}

fsUploadDiff computeFSUploadDiff(bool isDir, const std::string& remoteRoot, const std::vector<localUploadFile>& files,
                                 const std::vector<std::string>& dirs,
                                 const std::map<std::string, v1::TreeEntry>* remote, bool force, bool deleteMissing,
                                 const std::vector<std::string>& excludes) {
  fsUploadDiff d;
  std::set<std::string> local;
  for (const auto& f : files) local.insert(f.RemotePath);
  auto find = [&](const std::string& path) -> const v1::TreeEntry* {
    if (!remote) return nullptr;
    auto it = remote->find(path);
    return it == remote->end() ? nullptr : &it->second;
  };
  for (const auto& f : files) {
    const v1::TreeEntry* e = find(f.RemotePath);
    // Only a remote file can be unchanged or modified. A folder or link at the same path makes the
    // local file count as added.
    if (e && e->kind() == v1::ENTRY_KIND_FILE) {
      if (!force && !f.ContentHash.empty() && f.ContentHash == e->content_hash() &&
          fileMode(f.Mode) == fileMode(e->mode())) {
        d.Unchanged++;
        continue;
      }
      d.Uploads.push_back(f);
      d.Modified.push_back(f.RemotePath);
      continue;
    }
    d.Uploads.push_back(f);
    d.Added.push_back(f.RemotePath);
  }
  for (const auto& dir : dirs) {
    const v1::TreeEntry* e = find(dir);
    if (!force && e && e->kind() == v1::ENTRY_KIND_DIRECTORY) continue;
    d.Mkdirs.push_back(dir);
    d.Added.push_back(dir);
  }
  if (deleteMissing && isDir && remote && !remote->empty()) {
    std::string root = remoteRoot;
    while (!root.empty() && root.back() == '/') root.pop_back();
    // A mirror keeps what the user excluded: those remote files stay.
    uploadExcludes excluded(excludes);
    for (const auto& [path, e] : *remote) {
      // Only files are deleted, so remote folders and links stay. Adding "/" to the root keeps
      // /zorn/ux out of a mirror of /zorn/u.
      if (e.kind() != v1::ENTRY_KIND_FILE || !HasPrefix(path, root + "/") || local.count(path)) continue;
      if (excluded.MatchesRemote(root, path)) {
        d.KeptExcluded++;
        continue;
      }
      d.Deleted.push_back(path);
    }
  }
  // Added holds the files first and the folders after them, so it needs sorting even when both
  // inputs were sorted.
  std::sort(d.Added.begin(), d.Added.end());
  std::sort(d.Modified.begin(), d.Modified.end());
  std::sort(d.Deleted.begin(), d.Deleted.end());
  return d;
}

}  // namespace tw::homefs
