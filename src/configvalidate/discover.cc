// Finding the .tarnwick/ files a validation run checks: the paths given, or
// the working directory and then the workspace root. Folders are walked with
// the entry types of the listing (no stat per entry), and .git, .tw, .tmp
// and node_modules are never entered.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/coded_error.h"
#include "base/files.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "configvalidate/validate.h"
#include "configvalidate/validate_cmd.h"
#include "proto/config/v1/validate.pb.h"
#include "wsmeta/workspace_meta.h"

namespace tw::configvalidate {
namespace {

bool skippedFolder(std::string_view name) {
  return name == ".tw" || name == ".git" || name == ".tmp" || name == "node_modules";
}

// The kind of a file named `name` directly inside a folder named `parent`,
// without building the path: the walk asks this of every entry.
int kindOfEntry(std::string_view parent, std::string_view name) {
  // Zero means the entry is no configuration file. checks.yaml counts in a folder named .tarnwick
  // and gives 0 in any other folder.
  if (parent != ".tarnwick") return 0;
  if (name == "automations.yaml") return cfgpb::CONFIG_KIND_AUTOMATIONS;
  if (name == "checks.yaml") return cfgpb::CONFIG_KIND_CHECKS;
  if (name == "owners.yaml") return cfgpb::CONFIG_KIND_OWNERS;
  if (name == "merge.yaml") return cfgpb::CONFIG_KIND_MERGE;
  return 0;
}

// Collects the files of one run. Walk finds entries and Add records them, with seen_ keeping each
// path to a single entry. The base serves only to shorten paths for display and is compared as
// text, so it must already be cleaned. The kind filter is applied by the walk and not by Add,
// whose other callers decide for themselves.
class discovery {
 public:
  discovery(std::string base, int kindFilter) : base_(std::move(base)), filter_(kindFilter) {}

  void Add(const std::string& path, int kind) {
    // Cleaned before the lookup, so a/./x and a/x count as one file and the kind given first
    // stays. Links are not resolved, so a file reached under two names is listed twice.
    std::string clean = CleanPath(path);
    if (!seen_.insert(clean).second) return;
    files_.push_back({clean, displayPath(clean), kind});
  }

  // Visits the folder and everything under it; links to folders are not
  // followed. The first error ends the walk.
  Err Walk(const std::string& root) {
    std::string clean = CleanPath(root);
    // The starting folder is judged by its own name too: a walk from node_modules finds nothing
    // and reports no error.
    if (skippedFolder(BaseName(clean))) return {};
    int fd = ::open(clean.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return SysError("open", clean);
    return walkFd(UniqueFd(fd), clean);
  }

  bool wanted(int kind) const { return kind != 0 && (filter_ == 0 || kind == filter_); }
  std::vector<discoveredConfigFile>& files() { return files_; }

 private:
  std::string displayPath(const std::string& clean) const {
    if (clean == base_) return ".";
    // The slash keeps /w/app2 from passing as part of /w/app. For the base "/" another slash would
    // give "//", which no cleaned path starts with. Paths outside the base are shown in full.
    std::string prefix = base_ == "/" ? "/" : base_ + "/";
    if (HasPrefix(clean, prefix)) return clean.substr(prefix.size());
    return clean;
  }

  Err walkFd(UniqueFd fd, const std::string& dir) {
    // fdopendir takes over the descriptor only on success. Until then fd must keep it, so that a
    // failure closes it; afterwards closedir does, and release() prevents a second close.
    DIR* d = ::fdopendir(fd.get());
    if (d == nullptr) return SysError("open", dir);
    fd.release();
    std::unique_ptr<DIR, int (*)(DIR*)> hold(d, ::closedir);
    std::string parent = BaseName(dir);
    std::vector<std::string> subdirs;
    for (;;) {
      // readdir returns null both at the end and on failure, and only errno tells them apart, so
      // it is cleared before every call.
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (e == nullptr) {
        if (errno != 0) return SysError("readdirent", dir);
        break;
      }
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      unsigned char type = e->d_type;
      // Some file systems leave the type out of the listing, and only then is a stat needed. It
      // does not follow links, so a link to a folder is not taken for a folder.
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          return SysError("lstat", JoinPath(dir, name));
        }
        type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      if (type == DT_DIR) {
        if (skippedFolder(name)) continue;
        subdirs.emplace_back(name);
      }
      int kind = kindOfEntry(parent, name);
      if (wanted(kind)) Add(JoinPath(dir, name), kind);
    }
    // Entries are examined before any subfolder is opened, so one folder's
    // listing is open at a time.
    int dfd = ::dirfd(d);
    // Makes the order of the visit, and so which error comes first, independent of the order of
    // the listing.
    std::sort(subdirs.begin(), subdirs.end());
    for (const std::string& sub : subdirs) {
      std::string path = dir == "/" ? "/" + sub : dir + "/" + sub;
      // Opened relative to the parent's descriptor, which stays open until this call returns, so
      // the walk holds one per level of depth. O_NOFOLLOW makes the open fail if the folder was
      // replaced by a link after the listing.
      int cfd = ::openat(dfd, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (cfd < 0) {
        if (errno == ENOENT) continue;  // gone since the listing
        return SysError("open", path);
      }
      if (Err err = walkFd(UniqueFd(cfd), path)) return err;
    }
    return {};
  }

  std::string base_;
  int filter_;
  std::set<std::string> seen_;
  std::vector<discoveredConfigFile> files_;
};

std::string kindFileName(int kind) {
  switch (kind) {
    case cfgpb::CONFIG_KIND_AUTOMATIONS: return "automations";
    case cfgpb::CONFIG_KIND_CHECKS: return "checks";
    case cfgpb::CONFIG_KIND_OWNERS: return "owners";
    case cfgpb::CONFIG_KIND_MERGE: return "merge";
    default: return "unknown";
  }
}

}  // namespace

// Turns the arguments into a sorted list without duplicates, or a coded error when nothing is
// found. Without paths it searches the working directory and then perhaps the workspace root; with
// paths it looks only at those.
Result<std::vector<discoveredConfigFile>> discoverConfigFiles(const cli::Runner& r,
                                                              const std::vector<std::string>& paths, int kindFilter,
                                                              bool automationMode) {
  std::string base = r.cwd();
  if (!IsAbsPath(base)) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) != nullptr) base = JoinPath(buf, base);
  }
  base = CleanPath(base);
  discovery d(base, kindFilter);

  if (paths.empty()) {
    (void)d.Walk(base);
    if (d.files().empty()) {
      // Reached only when the first walk found no file of the wanted kind. From /w/app in a
      // workspace at /w, the second walk covers /w; if the root is the base itself, the walk is
      // not repeated.
      auto root = wsmeta::FindRoot(base);
      if (root.ok() && CleanPath(*root) != base) (void)d.Walk(*root);
    }
  }
  for (const std::string& p : paths) {
    std::string full = IsAbsPath(p) ? p : JoinPath(base, p);
    struct stat st;
    // stat follows links, so a given path may be a link to a file or folder. The message names the
    // path as typed, while the cause has the full one.
    if (::stat(full.c_str(), &st) != 0) {
      Err cause = SysError("stat", full);
      return Err(Error("file_not_found", "cannot read " + p + ": " + cause.Text()));
    }
    if (S_ISDIR(st.st_mode)) {
      if (Err err = d.Walk(full)) return err;
      continue;
    }
    auto k = KindFromPath(full);
    int kind = k ? static_cast<int>(*k) : 0;
    // A file named outright is taken even if its kind is unknown, as kind 0 without a filter. With
    // a filter, an unknown kind takes the filter's kind, and a file known to be of another kind is
    // passed over silently.
    if (kindFilter == 0) {
      d.Add(full, kind);
    } else if (kind == 0 || kind == kindFilter) {
      d.Add(full, kindFilter);
    }
  }

  auto& files = d.files();
  if (files.empty()) {
    // Checked ahead of the filter, so this mode has its own error code and hint whatever the
    // filter is.
    if (automationMode) {
      return Err(Error("no_automation_files", "no .tarnwick/automations.yaml files found",
                       "Pass a path to .tarnwick/automations.yaml or a folder containing one."));
    }
    if (kindFilter == 0) {
      return Err(Error("no_config_files", "no .tarnwick/ configuration files found",
                       "Pass an explicit path or directory containing .tarnwick/{automations,checks,owners,merge}.yaml "
                       "files."));
    }
    return Err(Error("no_config_files", "no .tarnwick/" + kindFileName(kindFilter) + ".yaml files found",
                     "Pass an explicit path or directory containing .tarnwick/ config files."));
  }
  std::sort(files.begin(), files.end(), [](const discoveredConfigFile& a, const discoveredConfigFile& b) {
    if (a.displayPath != b.displayPath) return a.displayPath < b.displayPath;
    return a.absPath < b.absPath;
  });
  // files is a reference into d, so a plain return would copy the list. It can be moved out
  // because d ends here.
  return std::move(files);
}

}  // namespace tw::configvalidate
