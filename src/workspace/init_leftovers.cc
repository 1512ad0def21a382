// Clearing what an interrupted tw init wrote, and only that.
#include "workspace/init_leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "base/coded_error.h"
#include "base/files.h"
#include "base/repo_path.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "store/path_modes.h"
#include "workspace/confined.h"
#include "workspace/operation.h"
#include "workspace/paths.h"

namespace tw::workspace {
namespace {

constexpr uint32_t kLeftoverFileMode = 0100644;
constexpr size_t kLeftoversNamed = 10;

void addLeftoverFolder(std::set<std::string>& folders, std::string rel) {
  while (!rel.empty() && folders.insert(rel).second) {
    auto slash = rel.rfind('/');
    rel = slash == std::string::npos ? "" : rel.substr(0, slash);
  }
}

std::string leftoverParent(const std::string& rel) {
  auto slash = rel.rfind('/');
  return slash == std::string::npos ? "" : rel.substr(0, slash);
}

// What the folder holds, sorted into the init's own entries and the rest.
struct leftovers {
  std::vector<std::string> files;    // the init's, to remove
  std::vector<std::string> folders;  // the init's, removed once empty
  std::vector<std::string> others;   // anything else ("/" after a folder)
};

class leftoverWalk {
 public:
  leftoverWalk(const ConfinedRoot& h, const wsmeta::OperationRecord& rec) : h_(h), pid_(rec.Pid) {
    for (const auto& f : rec.Files) {
      if (f.To) files_[f.Path] = *f.To;
      addLeftoverFolder(folders_, leftoverParent(f.Path));
    }
    for (const auto& d : rec.Folders) addLeftoverFolder(folders_, d);
  }

  Err Walk(const std::string& dir, leftovers& out) {
    auto fd = h_.OpenDir(dir);
    if (!fd) return fd.error();
    auto entries = ReadDirEntriesAt(fd->get(), h_.Abs(dir));
    if (!entries) return entries.error();
    std::sort(entries->begin(), entries->end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    for (const auto& e : *entries) {
      if (dir.empty() && e.name == ".tw") continue;
      std::string rel = dir.empty() ? e.name : dir + "/" + e.name;
      struct stat st;
      if (::fstatat(fd->get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return SysError("lstat", h_.Abs(rel));
      }
      if (S_ISDIR(st.st_mode)) {
        if (!folders_.count(rel)) {
          out.others.push_back(rel + "/");
          continue;
        }
        if (Err err = Walk(rel, out)) return err;
        out.folders.push_back(rel);
        continue;
      }
      auto ours = written(rel, e.name, st);
      if (!ours) return ours.error();
      (*ours ? out.files : out.others).push_back(rel);
    }
    return {};
  }

 private:
  // Whether the entry is one the init wrote and nobody changed since: a
  // file holding what it planned there, or one of its temporary files.
  Result<bool> written(const std::string& rel, const std::string& name, const struct stat& st) {
    auto f = files_.find(rel);
    if (f == files_.end()) {
      return S_ISREG(st.st_mode) && pid_ > 0 && ConfinedTempWriter(name) == pid_;
    }
    auto now = workspaceDiskState(h_, rel);
    if (!now) return now.error();
    return !now->other && sameFileState(now->file, f->second);
  }

  const ConfinedRoot& h_;
  int64_t pid_;
  std::map<std::string, wsmeta::FileState> files_;
  std::set<std::string> folders_;
};

// A word the shell reads back as `s`.
std::string leftoverShellWord(const std::string& s) {
  if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.,/+:@%=") ==
                        std::string::npos) {
    return s;
  }
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A folder beside `root` that does not exist yet, to move the user's entries to.
std::string keptFolder(const std::string& root) {
  std::string base = root + ".kept";
  std::string at = base;
  struct stat st;
  for (int n = 2; ::lstat(at.c_str(), &st) == 0; n++) at = base + "-" + std::to_string(n);
  return at;
}

// The command that moves `others` out of `root` into a new folder beside
// it, keeping where each stood; empty when a name would not survive the
// terminal's escaping or there are too many to name.
std::string moveOutCommand(const std::string& root, const std::vector<std::string>& others) {
  if (others.size() > kLeftoversNamed) return "";
  std::string kept = keptFolder(root);
  std::map<std::string, std::vector<std::string>> byParent;
  for (auto rel : others) {
    if (!rel.empty() && rel.back() == '/') rel.pop_back();
    if (TerminalSafeLine(rel) != rel) return "";
    byParent[leftoverParent(rel)].push_back(root + "/" + rel);
  }
  std::vector<std::string> steps;
  for (const auto& [parent, paths] : byParent) {
    std::string to = parent.empty() ? kept : kept + "/" + parent;
    std::string mv = "mkdir -p " + leftoverShellWord(to) + " && mv -n";
    for (const auto& p : paths) mv += " " + leftoverShellWord(p);
    steps.push_back(mv + " " + leftoverShellWord(to + "/"));
  }
  if (TerminalSafeLine(kept) != kept) return "";
  return Join(steps, " && ");
}

Err otherEntries(const std::string& root, const wsmeta::OperationRecord& rec, const std::vector<std::string>& others,
                 const std::string& again) {
  std::vector<std::string> shown;
  for (size_t i = 0; i < others.size() && i < kLeftoversNamed; i++) shown.push_back(TerminalSafeLine(others[i]));
  std::string list = Join(shown, ", ");
  if (others.size() > kLeftoversNamed) list += " and " + std::to_string(others.size() - kLeftoversNamed) + " more";
  std::string who = TerminalSafeLine(rec.Command.empty() ? "tw init" : rec.Command);
  if (rec.Pid > 0) who += " (process " + std::to_string(rec.Pid) + ")";
  std::string cmd = moveOutCommand(root, others);
  std::string hint = cmd.empty() ? "Move them out of " + TerminalSafeLine(root) + ", then run " + again + "."
                                 : "Move them out of this folder (" + cmd + "), then run " + again + ".";
  return UserError("workspace_not_empty",
                   "the unfinished checkout an interrupted " + who + " left in " + TerminalSafeLine(root) +
                       " also holds what it did not write: " + list + "; nothing was removed",
                   hint);
}

// Removes a folder's contents and the folder, never following a link and
// never entering a folder of another file system. An entry named `keep`
// stays, and with it the folder.
void removeTwTree(int parentFd, const std::string& name, dev_t dev, const std::string& keep = "") {
  UniqueFd fd(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || st.st_dev != dev) return;
  auto entries = ReadDirEntriesAt(fd.get(), name);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (!keep.empty() && e.name == keep) continue;
    struct stat cst;
    if (::fstatat(fd.get(), e.name.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(cst.st_mode)) {
      removeTwTree(fd.get(), e.name, dev);
    } else {
      ::unlinkat(fd.get(), e.name.c_str(), 0);
    }
  }
  ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

void planInitCheckout(const Config& ws, const store::Listing& entries, wsmeta::OperationRecord& rec) {
  std::set<std::string> folders;
  for (const auto& inc : IncludedPaths(ws)) {
    auto rel = workspaceRelPath(ws, TypedPath(inc));
    if (rel) addLeftoverFolder(folders, *rel);
  }
  for (const auto& listed : entries) {
    v1::TreeEntry e = listed;
    if (store::linkAsFileEntry(e)) continue;
    auto rel = workspaceRelPath(ws, e.path());
    if (!rel) continue;
    auto clean = CleanConfinedRelPath(*rel);
    if (!clean || clean->empty()) continue;
    if (e.kind() == v1::ENTRY_KIND_DIRECTORY) {
      addLeftoverFolder(folders, *clean);
    } else if (e.kind() == v1::ENTRY_KIND_FILE) {
      rec.Files.push_back(wsmeta::OperationFile{*clean, std::nullopt,
                                                wsmeta::FileState{e.content_hash(), e.mode() == 0 ? kLeftoverFileMode : e.mode()}});
      addLeftoverFolder(folders, leftoverParent(*clean));
    }
  }
  rec.Folders.assign(folders.begin(), folders.end());
}

Err clearInterruptedInitAt(const std::string& root, const wsmeta::OperationRecord& rec, const std::string& again) {
  auto h = ConfinedRoot::Open(root);
  if (!h) return h.error();
  leftovers found;
  leftoverWalk walk(*h, rec);
  if (Err e = walk.Walk("", found)) return e;
  if (!found.others.empty()) return otherEntries(root, rec, found.others, again);
  for (const auto& rel : found.files) {
    if (Err e = h->Remove(rel)) return e;
  }
  // Deepest first (the walk lists a folder after what it holds); one the
  // user filled since stays.
  for (const auto& rel : found.folders) (void)h->Remove(rel);
  struct stat st;
  if (::fstat(h->fd(), &st) != 0) return SysError("stat", root);
  // .tw last: its record says what the folder holds until then. The lock
  // file stays: the caller holds it, and another init taking a new one
  // would run beside it.
  removeTwTree(h->fd(), ".tw", st.st_dev, "lock");
  return {};
}

}  // namespace tw::workspace
