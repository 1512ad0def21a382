// The scan's walk: folders listed on the walking thread, the files of each
// folder looked at through its descriptor by a pool of threads.
#include "workspace/scan_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/tasks.h"
#include "workspace/confined.h"
#include "workspace/paths.h"

namespace tw::workspace {
namespace {

// Files looked at on the walking thread before the pool starts: a small
// workspace never starts a thread.
constexpr size_t kInlineFiles = 512;
// Folders waiting for the pool, each holding its descriptor open.
constexpr size_t kMaxQueuedFolders = 256;
constexpr int kMaxStatWorkers = 20;

std::string childRelOf(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

std::string_view leafOf(std::string_view rel) {
  auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

// The first failure in walk order: the one at the lowest candidate position.
struct firstFailure {
  size_t at = SIZE_MAX;
  Err err;
  void keep(size_t position, Err e) {
    if (position < at) {
      at = position;
      err = std::move(e);
    }
  }
};

// Fills a candidate from its metadata: a link's target is read beneath the
// folder. A file that is neither (it changed its kind since the listing)
// gets mode 0 and is dropped.
Err fillCandidate(int dirFd, const char* name, const struct stat& st, workspaceScanCandidate& c,
                  const ConfinedRoot& h) {
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256), '\0');
    for (;;) {
      ssize_t n = ::readlinkat(dirFd, name, target.data(), target.size());
      if (n < 0) return SysError("readlink", h.Abs(c.relPath));
      if (static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    c.mode = 0120000;
    c.size = static_cast<int64_t>(target.size());
    c.linkTarget = std::move(target);
  } else if (S_ISREG(st.st_mode)) {
    c.stat = FileStatOf(st);
    c.mode = c.stat.Mode;
    c.size = c.stat.Size;
  } else {
    c.mode = 0;
  }
  return {};
}

// The files of one folder and the folder's descriptor.
struct folderFiles {
  UniqueFd dir;
  std::vector<std::pair<size_t, workspaceScanCandidate*>> files;  // position, candidate
};

// Looks at the files of folders handed to it, and hashes those that need
// it, on up to `workers` threads started when the walk has found more than a
// few hundred files.
class statPool {
 public:
  statPool(const Context& ctx, const ConfinedRoot& h, int workers, walkHashing* hashing)
      : ctx_(ctx), h_(h), workers_(workers), hashing_(hashing) {}
  ~statPool() { (void)finish(); }
  statPool(const statPool&) = delete;
  statPool& operator=(const statPool&) = delete;

  void submit(folderFiles f) {
    if (threads_.empty() && (workers_ <= 1 || inlineFiles_ + f.files.size() <= kInlineFiles)) {
      inlineFiles_ += f.files.size();
      lookAt(f);
      return;
    }
    std::unique_lock<std::mutex> lock(mu_);
    if (threads_.empty()) {
      for (int i = 0; i < workers_; ++i) threads_.emplace_back([this] { work(); });
    }
    space_.wait(lock, [&] { return queue_.size() < kMaxQueuedFolders; });
    queue_.push_back(std::move(f));
    ready_.notify_one();
  }

  // Waits for every folder handed in: the first failure in walk order to
  // look at a file, and the first to hash one.
  std::pair<firstFailure, firstFailure> finish() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
    std::lock_guard<std::mutex> lock(mu_);
    if (hashing_ != nullptr && hashed_ > 0) {
      hashing_->hashed = hashed_;
      hashing_->duration = lastHashed_ - firstHashed_;
    }
    return {std::move(failed_), std::move(hashFailed_)};
  }

 private:
  using Clock = std::chrono::steady_clock;

  void work() {
    for (;;) {
      folderFiles f;
      {
        std::unique_lock<std::mutex> lock(mu_);
        ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return;
        f = std::move(queue_.front());
        queue_.pop_front();
      }
      space_.notify_one();
      lookAt(f);
    }
  }

  void lookAt(folderFiles& f) {
    for (auto& [position, c] : f.files) {
      std::string name(leafOf(c->relPath));
      struct stat st;
      Err err;
      if (::fstatat(f.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        err = SysError("lstat", h_.Abs(c->relPath));
      } else {
        err = fillCandidate(f.dir.get(), name.c_str(), st, *c, h_);
      }
      if (err) {
        std::lock_guard<std::mutex> lock(mu_);
        failed_.keep(position, std::move(err));
        continue;
      }
      if (hashing_ != nullptr && c->mode != 0) hashOne(f.dir.get(), position, *c);
    }
  }

  void hashOne(int dirFd, size_t position, workspaceScanCandidate& c) {
    if (!c.linkTarget && hashing_->vouch && hashing_->vouch(c)) return;
    const auto started = Clock::now();
    Err err = ctx_.Error();
    if (!err) {
      auto obj = hashing_->hash(dirFd, c);
      if (obj) {
        c.hash = std::move(obj->ContentHash);
      } else {
        const std::string abs = h_.Abs(c.relPath);
        err = Wrap(obj.error(), "hash workspace file " + abs);
      }
    }
    const auto done = Clock::now();
    std::lock_guard<std::mutex> lock(mu_);
    if (hashed_++ == 0 || started < firstHashed_) firstHashed_ = started;
    if (done > lastHashed_) lastHashed_ = done;
    if (err) hashFailed_.keep(position, std::move(err));
  }

  const Context& ctx_;
  const ConfinedRoot& h_;
  int workers_;
  walkHashing* hashing_;
  size_t inlineFiles_ = 0;
  std::mutex mu_;
  std::condition_variable ready_, space_;
  std::deque<folderFiles> queue_;
  std::vector<std::thread> threads_;
  bool closed_ = false;
  firstFailure failed_, hashFailed_;
  size_t hashed_ = 0;
  Clock::time_point firstHashed_{}, lastHashed_{};
};

struct treeWalker {
  const Context& ctx;
  const ConfinedRoot& h;
  Ignore& ignore;
  const TrackedFiles& trackedFiles;
  const std::vector<std::string>& included;
  walkResult& out;
  statPool& pool;
  std::optional<std::set<std::string>> tracked;  // gathered when a nested workspace is met

  std::optional<std::set<std::string>> trackedFileSet;  // gathered when a writer's hidden file is met

  bool trackedDir(const std::string& rel) {
    if (!tracked) tracked = trackedDirectoriesOf(trackedFiles);
    return tracked->count(rel) > 0;
  }

  // A file tw was writing under its hidden name when it was stopped is no
  // file of the user's (the next writer removes it), unless the base holds
  // a file of that name.
  bool leftByAWriter(const std::string& name, const std::string& rel) {
    if (!IsConfinedTempLeaf(name)) return false;
    if (!trackedFileSet) {
      trackedFileSet.emplace();
      if (trackedFiles) trackedFiles([&](std::string_view, std::string_view r) { trackedFileSet->emplace(r); });
    }
    return trackedFileSet->count(rel) == 0;
  }

  // A folder holding its own workspace: a real .tw folder with slice.json.
  bool nestedWorkspace(int dirFd, const std::vector<DirEntry>& entries) {
    for (const auto& e : entries) {
      if (e.name != ".tw") continue;
      if (e.type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(dirFd, ".tw", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return false;
      } else if (e.type != DT_DIR) {
        return false;
      }
      struct stat st;
      return ::fstatat(dirFd, ".tw/slice.json", &st, 0) == 0;
    }
    return false;
  }

  // The folder's .gitignore, read through its descriptor, for the ignore
  // rules; a link is left to the rules' own confined read.
  void tellRules(int dirFd, const std::string& rel, const std::vector<DirEntry>& entries) {
    auto it = std::find_if(entries.begin(), entries.end(), [](const DirEntry& e) { return e.name == ".gitignore"; });
    if (it == entries.end()) {
      ignore.SetFolderRules(rel, std::nullopt);
      return;
    }
    if (it->type == DT_LNK) return;
    UniqueFd fd(::openat(dirFd, ".gitignore", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      ignore.SetFolderRules(rel, std::nullopt);
      return;
    }
    std::string data;
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ignore.SetFolderRules(rel, std::nullopt);
        return;
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    ignore.SetFolderRules(rel, data);
  }

  // `outside`: the folder lies beside every included path, and is walked
  // only to name the files in it; what cannot be read there is passed over.
  Err walk(UniqueFd dir, const std::string& rel, bool isRoot, bool outside = false) {
    auto entries = ReadDirEntriesAt(dir.get(), h.Abs(rel));
    if (!entries) return outside ? Err() : entries.error();
    if (!isRoot && nestedWorkspace(dir.get(), *entries) && !trackedDir(rel)) {
      out.nested.push_back(rel);
      return {};
    }
    std::sort(entries->begin(), entries->end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    tellRules(dir.get(), rel, *entries);
    folderFiles files;
    for (const auto& e : *entries) {
      if (Err err = ctx.Error()) return err;
      std::string childRel = childRelOf(rel, e.name);
      unsigned char type = e.type;
      if (type == DT_UNKNOWN) {
        // The file system gave no type: the kind alone is looked up here,
        // the rest by the pool.
        struct stat st;
        if (::fstatat(dir.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return SysError("lstat", h.Abs(childRel));
        type = IFTODT(st.st_mode);
      }
      const bool isDir = type == DT_DIR;
      if (shouldSkip(childRel) || ignore.Skip(childRel, isDir)) continue;
      if (!isDir && leftByAWriter(e.name, childRel)) continue;
      // A walked path is workspace-relative: its global path is itself with
      // a leading slash. Only what lies under an included path belongs to
      // the slice; a file anywhere else (at the top, in a folder beside the
      // slice's) is no changeset's, and is named as such, never scanned.
      std::string global = "/" + childRel;
      const bool under =
          !outside && std::any_of(included.begin(), included.end(), [&](const std::string& p) { return Contains(p, global); });
      if (isDir) {
        const bool above = !outside && !under && std::any_of(included.begin(), included.end(), [&](const std::string& p) {
                             return Contains(global, p);
                           });
        UniqueFd child(::openat(dir.get(), e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child.valid() && !under && !above) continue;
        if (!child.valid()) return SysError("open", h.Abs(childRel));
        if (Err err = walk(std::move(child), childRel, false, !under && !above)) return err;
        continue;
      }
      if (!under) {
        // A folder's rules are no file of the user's to hold; a pipe or
        // device there is nothing the slice could name.
        if ((type == DT_REG || type == DT_LNK) && e.name != ".gitignore") out.outsideSlice.push_back(global);
        continue;
      }
      // Pipes, sockets and devices are no files a changeset can hold: they
      // are named, never taken for files that were deleted.
      if (type != DT_REG && type != DT_LNK) {
        out.special.push_back(std::move(childRel));
        continue;
      }
      workspaceScanCandidate& c = out.candidates.emplace_back();
      c.relPath = std::move(childRel);
      files.files.emplace_back(out.candidates.size() - 1, &c);
    }
    if (!files.files.empty()) {
      files.dir = std::move(dir);
      pool.submit(std::move(files));
    }
    return {};
  }
};

}  // namespace

int statWorkers() { return std::min(AvailableProcessors(), kMaxStatWorkers); }

Err walkWorkspaceTree(const Context& ctx, const ConfinedRoot& h, Ignore& ignore, const TrackedFiles& tracked,
                      const Config& ws, walkHashing* hashing, walkResult& out) {
  auto root = h.OpenDir("");
  if (!root) return root.error();
  const int workers = hashing != nullptr && hashing->workers >= 1 ? hashing->workers : statWorkers();
  statPool pool(ctx, h, workers, hashing);
  treeWalker w{ctx, h, ignore, tracked, IncludedPaths(ws), out, pool, std::nullopt, std::nullopt};
  Err walkErr = w.walk(std::move(*root), "", true);
  auto [failed, hashFailed] = pool.finish();
  if (walkErr) failed.keep(out.candidates.size(), std::move(walkErr));
  if (hashing != nullptr && hashing->hashed > 0) {
    hashing->hashWorkers = static_cast<int>(std::min<size_t>(static_cast<size_t>(workers), hashing->hashed));
  }
  // Files that changed their kind since their folder was listed are left
  // out, as they would have been had the walk come later.
  if (std::any_of(out.candidates.begin(), out.candidates.end(), [](const auto& c) { return c.mode == 0; })) {
    ScanCandidates kept;
    for (auto& c : out.candidates) {
      if (c.mode != 0) kept.push_back(std::move(c));
    }
    out.candidates = std::move(kept);
  }
  for (const auto& c : out.candidates) out.bytes += c.size;
  if (hashing != nullptr) hashing->err = std::move(hashFailed.err);
  return failed.err;
}

}  // namespace tw::workspace
