// The environment rule of repository code, what it does not see, and the
// run's private folders.
#include "base/repo_code.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "base/coded_error.h"
#include "base/files.h"
#include "base/filepath.h"
#include "base/shell_word.h"
#include "base/strings.h"
#include "base/temp_dir.h"

extern char** environ;

namespace tw {
namespace {

namespace fs = std::filesystem;

// Makes every folder below `root` (and root) searchable and writable by its
// owner, so that what it holds can be removed. Links are never followed.
void openUpFolders(const std::string& root) {
  std::error_code ec;
  (void)::fchmodat(AT_FDCWD, root.c_str(), 0700, AT_SYMLINK_NOFOLLOW);
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->is_directory(sec) && !it->is_symlink(sec)) {
      (void)::fchmodat(AT_FDCWD, it->path().c_str(), 0700, AT_SYMLINK_NOFOLLOW);
    }
  }
}

bool contains(const auto& list, std::string_view s) {
  return std::find(std::begin(list), std::end(list), s) != std::end(list);
}

// Whether one word of a name marks a credential.
bool credentialWord(const std::string& w) {
  if (w == "PAT") return true;
  if (contains(kHarmlessWords, w)) return false;
  static constexpr std::string_view kMarks[] = {"KEY",    "TOKEN",  "SECRET", "PASS",       "PWD",    "AUTH",
                                                "JWT",    "COOKIE", "BEARER", "CREDENTIAL", "WEBHOOK"};
  for (std::string_view m : kMarks) {
    if (w.find(m) != std::string::npos) return true;
  }
  return false;
}

struct hiddenRegistry {
  std::mutex mu;
  std::vector<std::string> paths;
};

hiddenRegistry& registered() {
  static hiddenRegistry* r = new hiddenRegistry;
  return *r;
}

// The user's home folders: from the user database, and HOME.
std::vector<std::string> homes() {
  std::vector<std::string> out;
  auto add = [&](const char* h) {
    if (h == nullptr || h[0] != '/') return;
    std::string c = CleanPath(h);
    if (c == "/" || std::find(out.begin(), out.end(), c) != out.end()) return;
    out.push_back(c);
  };
  struct passwd pw, *found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) add(pw.pw_dir);
  add(::getenv("HOME"));
  return out;
}

// Whether `inner` is `outer` or lies below it.
bool within(const std::string& inner, const std::string& outer) {
  return inner == outer || (HasPrefix(inner, outer) && inner.size() > outer.size() && inner[outer.size()] == '/');
}

// This process's start time (clock ticks since boot), in run folder names.
uint64_t ownStart() {
  static const uint64_t start = ProcessStartTicks(::getpid()).value_or(0);
  return start;
}

// The owner a run folder's name records after `prefix`: "<pid>-<start>-XXXXXX".
bool ownerOf(std::string_view rest, pid_t* pid, uint64_t* start) {
  std::vector<std::string> parts = Split(rest, "-");
  if (parts.size() < 3) return false;
  const std::string& p = parts[parts.size() - 3];
  const std::string& s = parts[parts.size() - 2];
  if (parts.back().size() != 6 || p.empty() || s.empty() || p.size() > 9 || s.size() > 19) return false;
  if (p.find_first_not_of("0123456789") != std::string::npos || s.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *pid = static_cast<pid_t>(std::stol(p));
  *start = std::stoull(s);
  return true;
}

}  // namespace

bool IsTwSecretEnvName(std::string_view name, bool allowToken) {
  static constexpr std::string_view kSecret[] = {
      "TARNWICK_TOKEN",         "TARNWICK_API_TOKEN",          "TARNWICK_RUNNER_TOKEN", "TARNWICK_INTERNAL_TOKEN",
      "TARNWICK_SECRETS_KEY",   "TARNWICK_TRIGGER_SECRET",     "TARNWICK_WEBHOOK_SECRET", "TARNWICK_DOORBELL_SECRET",
      "TW_SERVICE_PRIVATE_KEY", "TW_SERVICE_PRIVATE_KEY_FILE", "CLERK_SECRET_KEY",      "DATABASE_URL",
  };
  std::string k = ToUpperASCII(TrimSpace(name));
  if (k == "TW_TOKEN" || k == "TW_TOKEN_FILE") return !allowToken;
  return contains(kSecret, k);
}

bool IsCredentialEnvName(std::string_view name) {
  std::string k = ToUpperASCII(TrimSpace(name));
  if (k.empty() || contains(kHarmlessNames, k)) return false;
  if (IsTwSecretEnvName(k, false) || contains(kCredentialPointerNames, k) || contains(kSessionNames, k)) return true;
  if (k.find("_SESSION") != std::string::npos) return true;
  if (HasPrefix(k, "AWS_") || HasPrefix(k, "AZURE_") || HasPrefix(k, "VAULT_")) return true;
  // Word by word: KEYBOARD and TOKENIZERS carry nothing, SECRETKEY and
  // DBPASS do.
  std::string word;
  for (size_t i = 0; i <= k.size(); ++i) {
    char c = i < k.size() ? k[i] : '_';
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      word += c;
      continue;
    }
    if (!word.empty() && credentialWord(word)) return true;
    word.clear();
  }
  return false;
}

namespace {

bool keyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A URL's user-info holds a password, or a user that is a key.
bool urlCarriesCredential(std::string_view v) {
  for (size_t at = v.find("://"); at != std::string_view::npos; at = v.find("://", at + 3)) {
    size_t start = at + 3;
    size_t end = v.find_first_of("/?#, \t\n;\"'", start);
    std::string_view authority = v.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    size_t sign = authority.rfind('@');
    if (sign == std::string_view::npos) continue;
    std::string_view info = authority.substr(0, sign);
    size_t colon = info.find(':');
    if (colon != std::string_view::npos && colon + 1 < info.size()) return true;
    if (colon == std::string_view::npos && info.size() >= 20 && std::all_of(info.begin(), info.end(), keyChar)) {
      return true;
    }
  }
  return false;
}

// A connection string's password field with a value.
bool passwordField(std::string_view v) {
  std::string low = ToLowerASCII(v);
  for (std::string_view field : {"password=", "pwd=", "passwd="}) {
    for (size_t at = low.find(field); at != std::string::npos; at = low.find(field, at + 1)) {
      bool starts = at == 0 || std::string_view(";&? \t").find(low[at - 1]) != std::string_view::npos;
      size_t val = at + field.size();
      if (starts && val < low.size() && low[val] != ';' && low[val] != '&') return true;
    }
  }
  return false;
}

}  // namespace

bool IsCredentialEnvValue(std::string_view value) { return urlCarriesCredential(value) || passwordField(value); }

bool IsCredentialEnv(std::string_view name, std::string_view value) {
  return IsCredentialEnvName(name) || IsCredentialEnvValue(value);
}

std::vector<std::string> RepoCodeEnv(const std::vector<std::string>& host, const std::string& home,
                                     const std::string& tmp) {
  std::vector<std::string> out;
  out.reserve(host.size() + 2);
  for (const auto& e : host) {
    size_t eq = e.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string_view name(e.data(), eq);
    if (name == "HOME" || name == "TMPDIR" || name == "XDG_RUNTIME_DIR" ||
        IsCredentialEnv(name, std::string_view(e).substr(eq + 1))) {
      continue;
    }
    out.push_back(e);
  }
  out.push_back("HOME=" + home);
  out.push_back("TMPDIR=" + tmp);
  out.push_back("XDG_RUNTIME_DIR=" + tmp);
  return out;
}

void HideFromRepoCode(const std::string& path) {
  if (path.empty() || path[0] != '/') return;
  hiddenRegistry& r = registered();
  std::lock_guard<std::mutex> lock(r.mu);
  std::string c = CleanPath(path);
  if (std::find(r.paths.begin(), r.paths.end(), c) == r.paths.end()) r.paths.push_back(c);
}

namespace {

// Where files of this user are: a path named by a variable counts only
// below one of these, never a system folder a strange value might name.
std::vector<std::string> userPlaces() {
  std::vector<std::string> places = homes();
  places.push_back(SystemTempDir());
  places.push_back("/tmp");
  if (const char* run = ::getenv("XDG_RUNTIME_DIR"); run != nullptr && run[0] == '/') places.push_back(CleanPath(run));
  return places;
}

bool inUserPlace(const std::string& c, const std::vector<std::string>& places) {
  return std::any_of(places.begin(), places.end(),
                     [&](const std::string& place) { return c != place && within(c, place); });
}

// tw's content cache folders: the default below each home and those the
// cache variables name.
std::vector<std::string> contentCacheRoots(const std::vector<std::string>& places) {
  std::vector<std::string> out;
  for (const auto& h : homes()) out.push_back(h + "/.cache/tarnwick");
  auto named = [&](const char* var, const char* below) {
    const char* v = ::getenv(var);
    if (v == nullptr || v[0] != '/') return;
    std::string c = CleanPath(std::string(v) + below);
    if (inUserPlace(c, places)) out.push_back(c);
  };
  named("TW_CLIENT_CACHE_DIR", "");
  named("TARNWICK_CLIENT_CACHE_DIR", "");
  named("XDG_CACHE_HOME", "/tarnwick");
  return out;
}

}  // namespace

namespace {

// The list file of the home this process writes in: $HOME, else the user
// database's.
std::string daemonListPath() {
  const char* h = ::getenv("HOME");
  if (h != nullptr && h[0] == '/') return CleanPath(h) + "/" + std::string(kDaemonFoldersFile);
  auto all = homes();
  return all.empty() ? "" : all[0] + "/" + std::string(kDaemonFoldersFile);
}

bool holdsDaemonState(const std::string& folder) {
  struct stat st;
  std::string state = folder + "/.tw-agent";
  return ::lstat(state.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// The list of daemon folders in one home: the folders, and the marks of
// their record keys.
struct daemonList {
  std::vector<std::string> folders;
  std::vector<std::string> lines;  // as written, those beginning with "/"
  std::vector<std::pair<std::string, std::string>> marks;  // folder, mark
};

Err damagedDaemonList(const std::string& path, const Err& cause) {
  Error e("agent_registry_damaged",
          fmt::format("the list of agent daemon folders {} cannot be read: {}; no repository code is run and no "
                      "daemon started while the folders it must hide are unknown",
                      path, cause.Text()),
          fmt::format("move it aside (mv {} {}), then start each of your agent daemons again (tw agent start "
                      "in its folder): each lists its folder anew",
                      ShellWord(path), ShellWord(path + ".damaged")));
  e.Cause = cause;
  return Err(std::move(e));
}

// The list at `path`: none when there is no file; a file that is not a
// small regular file (a link, a named pipe, a huge file) is damaged.
Result<daemonList> readDaemonList(const std::string& path) {
  daemonList out;
  auto text = ReadRegularFile(path, 1 << 20);
  if (!text) {
    if (IsNotExist(text.error())) return out;
    return damagedDaemonList(path, text.error());
  }
  auto add = [&](const std::string& line) -> std::string {
    std::string c = CleanPath(line);
    if (c == "/") return "";
    if (std::find(out.folders.begin(), out.folders.end(), c) == out.folders.end()) out.folders.push_back(c);
    return c;
  };
  for (const auto& line : Split(*text, "\n")) {
    if (!line.empty() && line[0] == '/') {
      out.lines.push_back(line);
      add(line);
    } else if (HasPrefix(line, "@")) {
      size_t sp = line.find(' ');
      if (sp == std::string::npos || sp == 1 || sp + 1 >= line.size() || line[sp + 1] != '/') continue;
      std::string folder = add(line.substr(sp + 1));
      if (!folder.empty()) out.marks.emplace_back(folder, line.substr(1, sp - 1));
    }
  }
  return out;
}

}  // namespace

namespace {

// Whether anything is at `path` (a missing folder is not a forgotten one).
bool pathPresent(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Whether `path` is a folder (not a link) of this user's.
bool ownFolder(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// Removes the secrets folder of the daemon that worked in `workDir`, in
// `home`: only a folder of this user's (not a link) in a secrets folder
// that is one.
void removeDaemonSecrets(const std::string& home, const std::string& workDir) {
  std::string secrets = DaemonSecretsDirIn(home, workDir);
  if (!ownFolder(CleanPath(home) + "/" + std::string(kDaemonSecretsFolder)) || !ownFolder(secrets)) return;
  (void)RemoveAllForce(secrets);
}

}  // namespace

Result<DaemonFolderEntry> RegisteredDaemonFolder(const std::string& workDir) {
  DaemonFolderEntry out;
  std::string path = daemonListPath();
  if (path.empty()) return out;
  auto list = readDaemonList(path);
  if (!list) return list.error();
  std::string own = CleanPath(workDir);
  out.listed = std::find(list->folders.begin(), list->folders.end(), own) != list->folders.end();
  for (const auto& [f, m] : list->marks) {
    if (f == own) out.keyMark = m;
  }
  return out;
}

Err RegisterDaemonFolder(const std::string& workDir, const std::string& keyMark) {
  if (workDir.empty() || workDir[0] != '/') return Errorf("daemon folder {} is not absolute", workDir);
  if (keyMark.find_first_of(" \n") != std::string::npos) return Errorf("record key mark {} holds a blank", keyMark);
  std::string path = daemonListPath();
  if (path.empty()) return Errorf("no home to record the daemon's folder in");
  std::string dir = DirName(path);
  if (Err e = MakeDirAll(dir, 0700)) return e;
  std::string lockPath = path + ".lock";
  int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return SysError("open", lockPath);
  struct unlockAtEnd {
    int fd;
    ~unlockAtEnd() { ::close(fd); }
  } unlocker{lock};
  if (::flock(lock, LOCK_EX) != 0) return SysError("lock", lockPath);
  // A damaged list is left as it is: written anew, it would drop every
  // other daemon.
  auto list = readDaemonList(path);
  if (!list) return list.error();
  std::string own = CleanPath(workDir);
  std::string text;
  bool listed = false;
  std::vector<std::string> dropped;
  for (const auto& f : list->folders) {
    // A folder that is not there at all (moved away for a while, on a disk
    // not mounted) keeps its place and its key: only a folder that is
    // there and holds no daemon's state any more is forgotten.
    if (f != own && !holdsDaemonState(f) && pathPresent(f)) {
      dropped.push_back(f);
      continue;
    }
    listed = listed || f == own;
    text += f + "\n";
    std::string mark = f == own ? keyMark : "";
    for (const auto& [mf, m] : list->marks) {
      if (mf == f && f != own) mark = m;
    }
    if (!mark.empty()) text += "@" + mark + " " + f + "\n";
  }
  if (!listed) {
    text += own + "\n";
    if (!keyMark.empty()) text += "@" + keyMark + " " + own + "\n";
  }
  if (Err e = WriteAtomicFile(path, text, 0600)) return e;
  // The secrets of the daemons dropped (their folders hold no daemon's
  // state any more) go with them.
  const std::string home = DirName(dir);
  for (const auto& f : dropped) {
    if (!holdsDaemonState(f) && pathPresent(f)) removeDaemonSecrets(home, f);
  }
  return {};
}

std::string DaemonSecretsDirIn(const std::string& home, const std::string& workDir) {
  const std::string clean = CleanPath(workDir);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(clean.data(), clean.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* const kHex = "0123456789abcdef";
  std::string name;
  for (unsigned int i = 0; i < len && i < 16; ++i) {
    name.push_back(kHex[digest[i] >> 4]);
    name.push_back(kHex[digest[i] & 15]);
  }
  return CleanPath(home) + "/" + std::string(kDaemonSecretsFolder) + "/" + name;
}

Result<std::string> DaemonSecretsDir(const std::string& workDir) {
  if (workDir.empty() || workDir[0] != '/') return Errorf("daemon folder {} is not absolute", workDir);
  std::string list = daemonListPath();
  if (list.empty()) return Errorf("no home to keep the daemon's secrets in");
  // The list sits in the home's .tarnwick: the home is two levels up.
  std::string home = DirName(DirName(list));
  std::string dir = DaemonSecretsDirIn(home, workDir);
  if (Err e = MakeDirAll(dir, 0700)) return e;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return SysError("lstat", dir);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return Errorf("the daemon's secrets folder {} is not a folder of this user's closed to others", dir);
  }
  return dir;
}

namespace {

// The daemon lists of every home: their paths, the folders they name and
// their lines as written.
struct daemonLists {
  std::vector<std::string> paths, folders, lines;
};

Result<daemonLists> readDaemonLists() {
  daemonLists out;
  for (const auto& h : homes()) {
    std::string path = h + "/" + std::string(kDaemonFoldersFile);
    auto list = readDaemonList(path);
    if (!list) return list.error();
    out.paths.push_back(path);
    for (auto& f : list->folders) {
      if (std::find(out.folders.begin(), out.folders.end(), f) == out.folders.end()) out.folders.push_back(std::move(f));
    }
    out.lines.insert(out.lines.end(), list->lines.begin(), list->lines.end());
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> RegisteredDaemonFolders() {
  auto lists = readDaemonLists();
  if (!lists) return lists.error();
  return std::move(lists->folders);
}

RepoCodeHiding RepoCodeHiddenPaths(const std::string& dir) { return RepoCodeHiddenPaths(dir, {}); }

RepoCodeHiding RepoCodeHiddenPaths(const std::string& dir, const std::vector<std::string>& keep) {
  RepoCodeHiding out;
  std::vector<std::string> ownFolders;
  if (!dir.empty()) ownFolders.push_back(CleanPath(dir));
  for (const auto& k : keep) {
    if (!k.empty() && k[0] == '/') ownFolders.push_back(CleanPath(k));
  }
  std::vector<std::string> all;
  const std::vector<std::string> places = userPlaces();
  for (const auto& h : homes()) {
    for (std::string_view e : kHiddenHomeEntries) all.push_back(h + "/" + std::string(e));
  }
  for (const auto& root : contentCacheRoots(places)) {
    for (std::string_view e : kHiddenCacheEntries) all.push_back(root + "/" + std::string(e));
  }
  {
    hiddenRegistry& r = registered();
    std::lock_guard<std::mutex> lock(r.mu);
    all.insert(all.end(), r.paths.begin(), r.paths.end());
  }
  // Every daemon's state and its conversations' workspaces and homes, not
  // only this process's: a run must not plant records another daemon acts
  // on, nor write in a workspace whose next capture uploads it. A run in a
  // conversation's workspace (or home) keeps it, and loses sight of the
  // others, also those made after its start: the folder is covered and
  // only the run's own entry shown in it.
  auto lists = readDaemonLists();
  if (!lists) out.refused = lists.error();
  if (lists) {
    out.lists = lists->paths;
    out.listed = lists->lines;
    for (const auto& d : lists->folders) {
      // Nor rename or move a daemon's folder (its daemon would stop), nor
      // put anything in it (which its next start refuses), unless the run
      // works in it outside the daemon's state.
      bool worksIn = std::any_of(ownFolders.begin(), ownFolders.end(), [&](const std::string& o) {
        if (!within(o, d)) return false;
        return std::none_of(std::begin(kDaemonStateEntries), std::end(kDaemonStateEntries),
                            [&](std::string_view e) { return e != ".tw-agent" && within(o, d + "/" + std::string(e)); });
      });
      (worksIn ? out.pinned : out.pinnedReadOnly).push_back(d);
      for (std::string_view e : kDaemonStateEntries) {
        std::string p = d + "/" + std::string(e);
        bool holdsOwn = false;
        if (e != ".tw-agent") {
          for (const auto& o : ownFolders) {
            if (o == p || !within(o, p)) continue;
            std::string rest = o.substr(p.size() + 1);
            std::string shown = p + "/" + rest.substr(0, rest.find('/'));
            if (std::find(out.showOnly.begin(), out.showOnly.end(), shown) == out.showOnly.end()) {
              out.showOnly.push_back(shown);
            }
            holdsOwn = true;
          }
        }
        if (!holdsOwn) all.push_back(p);
      }
    }
  }
  // The control sockets of tw's lazy workspace servers, which take orders
  // from any process of the user: those in the runtime folder, and the
  // runtime folders made in the temporary folder when there is none.
  auto entries = [&](const std::string& dir, const std::function<bool(const std::string&)>& match) {
    auto names = ReadDirNames(dir);
    if (!names) return;
    for (const auto& n : *names) {
      if (match(n)) all.push_back(dir + "/" + n);
    }
  };
  if (const char* run = ::getenv("XDG_RUNTIME_DIR"); run != nullptr && run[0] == '/') {
    entries(CleanPath(run), [](const std::string& n) { return HasPrefix(n, "tw-mount"); });
  }
  // The login session's runtime folder: the session bus (whose services
  // start processes outside every namespace), the agents' and the
  // keyring's sockets. Only a folder of this user's that does not hold the
  // temporary folder, where the run's own folders are.
  {
    std::vector<std::string> runtime = {"/run/user/" + std::to_string(::geteuid())};
    if (const char* run = ::getenv("XDG_RUNTIME_DIR"); run != nullptr && run[0] == '/') runtime.push_back(CleanPath(run));
    const std::string temp = CleanPath(SystemTempDir());
    for (const auto& r : runtime) {
      struct stat st;
      if (r == "/" || within(temp, r) || within("/tmp", r) || ::lstat(r.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
          st.st_uid != ::geteuid()) {
        continue;
      }
      bool aHome = false;
      for (const auto& h : homes()) aHome = aHome || within(h, r);
      if (!aHome) all.push_back(r);
    }
  }
  const std::string runDir = "tarnwick-" + std::to_string(::getuid());
  entries(SystemTempDir(), [&](const std::string& n) { return n == runDir || HasPrefix(n, runDir + "-"); });
  // The files and sockets the credential variables of this process name
  // (SSH_AUTH_SOCK's agent, GOOGLE_APPLICATION_CREDENTIALS' key), in the
  // places files of this user are.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv = *e;
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos || !IsCredentialEnvName(kv.substr(0, eq))) continue;
    std::string value(kv.substr(eq + 1));
    if (HasPrefix(value, "FILE:")) value.erase(0, 5);  // KRB5CCNAME
    for (const auto& v : Split(value, ":")) {
      if (v.empty() || v[0] != '/') continue;
      std::string c = CleanPath(v);
      if (inUserPlace(c, places)) all.push_back(c);
    }
  }
  // A run never loses sight of its own folders.
  for (auto& p : all) {
    if (std::any_of(ownFolders.begin(), ownFolders.end(), [&](const std::string& o) { return within(o, p); })) continue;
    if (std::find(out.hide.begin(), out.hide.end(), p) == out.hide.end()) out.hide.push_back(std::move(p));
  }
  return out;
}

namespace {

// One line of a mount table (/proc/<pid>/mountinfo): its root in the file
// system, where it is mounted (escapes decoded), its type and source.
struct mountLine {
  std::string root, point, type, source;
};

std::vector<mountLine> readMountTable(const std::string& path) {
  std::vector<mountLine> out;
  auto text = ReadRegularFile(path, 16 << 20);
  if (!text) return out;
  for (const auto& line : Split(*text, "\n")) {
    // id parent major:minor root mount-point options [optional...] - type source ...
    auto fields = Split(line, " ");
    auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 3) continue;
    out.push_back({UnescapeMountField(fields[3]), UnescapeMountField(fields[4]), *(dash + 1), *(dash + 2)});
  }
  return out;
}

// Whether the mount a path lies on is one of the isolator's covers: an
// empty folder over hidden state, or a private temporary folder (in
// memory, or a store folder of the run's own) that shows only what was
// there at the run's start.
bool isCover(const mountLine& m) {
  if (m.type == "tmpfs" && (m.source == "tw-hidden" || m.source == "tw-private")) return true;
  std::string store = "/" + std::string(kPrivateStoreName) + "/";
  size_t at = m.root.rfind(store);
  return at != std::string::npos && m.root.find('/', at + store.size()) == std::string::npos;
}

// Whether `folder` is out of sight in the mount table `table`: the mount
// it lies on (the last one at the deepest mount point at or above it) is a
// cover.
bool coveredIn(const std::vector<mountLine>& table, const std::string& folder) {
  const mountLine* on = nullptr;
  for (const auto& m : table) {
    if (m.point != "/" && !within(folder, m.point)) continue;
    if (on == nullptr || m.point.size() >= on->point.size()) on = &m;
  }
  return on != nullptr && isCover(*on);
}

}  // namespace

std::vector<pid_t> RunsSeeing(const std::vector<std::string>& folders) {
  std::vector<pid_t> out;
  std::vector<std::string> real;
  for (const auto& f : folders) {
    char buf[PATH_MAX];
    if (::realpath(f.c_str(), buf) != nullptr) real.emplace_back(buf);
  }
  // Runs of tw processes that keep their state in this home: each covers
  // its .tarnwick from its start.
  std::string list = daemonListPath();
  char tarnwick[PATH_MAX];
  if (real.empty() || list.empty() || ::realpath(DirName(list).c_str(), tarnwick) == nullptr) return out;
  char own[64] = {};
  if (::readlink("/proc/self/ns/mnt", own, sizeof own - 1) < 0) return out;
  auto names = ReadDirNames("/proc");
  if (!names) return out;
  std::map<std::string, bool> seeing;  // by mount namespace
  const std::string uid = std::to_string(::getuid());
  for (const auto& n : *names) {
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string proc = "/proc/" + n;
    // Runs of repository code carry no_new_privs; only this user's.
    auto status = ReadRegularFile(proc + "/status", 64 << 10);
    if (!status) continue;
    bool marked = false, mine = false;
    for (const auto& line : Split(*status, "\n")) {
      if (HasPrefix(line, "NoNewPrivs:")) marked = TrimSpace(line.substr(11)) == "1";
      if (HasPrefix(line, "Uid:")) {
        auto ids = Split(TrimSpace(line.substr(4)), "\t");
        mine = !ids.empty() && ids[0] == uid;
      }
    }
    if (!marked || !mine) continue;
    char ns[64] = {};
    if (::readlink((proc + "/ns/mnt").c_str(), ns, sizeof ns - 1) < 0 || std::strcmp(ns, own) == 0) continue;
    auto known = seeing.find(ns);
    if (known == seeing.end()) {
      auto table = readMountTable(proc + "/mountinfo");
      bool ofThisHome = std::any_of(table.begin(), table.end(), [&](const mountLine& m) {
        return m.point == tarnwick && m.source == "tw-hidden";
      });
      bool sees = ofThisHome && std::any_of(real.begin(), real.end(), [&](const std::string& f) {
                    return !coveredIn(table, f);
                  });
      known = seeing.emplace(ns, sees).first;
    }
    if (known->second) out.push_back(static_cast<pid_t>(std::stol(n)));
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// The temporary folders a run gets private copies of, outer ones first,
// and the entries of its own in them.
void privateTempDirs(ProcessOptions& po, const std::string& dir) {
  std::vector<std::string> own;
  if (!dir.empty()) own.push_back(CleanPath(dir));
  if (po.env) {
    for (const auto& e : *po.env) {
      for (std::string_view name : {"HOME=", "TMPDIR="}) {
        if (HasPrefix(e, name) && e.size() > name.size() && e[name.size()] == '/') {
          own.push_back(CleanPath(e.substr(name.size())));
        }
      }
    }
  }
  std::vector<std::string> temps = {CleanPath(SystemTempDir()), "/tmp"};
  std::sort(temps.begin(), temps.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
  for (const auto& t : temps) {
    if (t.empty() || t[0] != '/' || t == "/") continue;
    if (std::find(po.privateDirs.begin(), po.privateDirs.end(), t) != po.privateDirs.end()) continue;
    // A run that works in the temporary folder itself, or above it, sees it
    // as it is. One whose HOME or TMPDIR is that folder gets its private
    // copy all the same: it reads no other run's folders there.
    if (!dir.empty() && (CleanPath(dir) == "/" || within(t, CleanPath(dir)))) continue;
    po.privateDirs.push_back(t);
    for (const auto& o : own) {
      if (!within(o, t) || o == t) continue;
      std::string rest = o.substr(t.size() + 1);
      po.privateKeep.push_back(rest.substr(0, rest.find('/')));
    }
  }
  for (std::string_view p : kRunEntryPrefixes) po.privateOmit.emplace_back(p);
  // What the run writes directly in a private folder goes to disk in the
  // run's own folder, the one that holds its TMPDIR (a RunDirs, removed
  // with it: this user's and closed to others), not to memory.
  std::string tmp;
  if (po.env) {
    for (const auto& e : *po.env) {
      if (HasPrefix(e, "TMPDIR=/")) tmp = CleanPath(e.substr(7));
    }
  }
  std::string area = tmp.empty() ? "" : CleanPath(tmp + "/..");
  struct stat st;
  bool ours = !area.empty() && area != "/" && ::lstat(area.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
              st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
  for (const auto& d : po.privateDirs) ours = ours && !within(d, area);
  for (const auto& h : homes()) ours = ours && !within(h, area);
  if (IsolationAvailable() && ours) {
    // Made afresh for each start: a folder that outlives its runs (a
    // conversation's run home) holds what an earlier start left there.
    std::string store = area + "/" + std::string(kPrivateStoreName);
    (void)RemoveAllForce(store);
    if (::mkdir(store.c_str(), 0700) == 0 || (::lstat(store.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
      po.privateStore = store;
    }
  }
}

}  // namespace

void RunAsRepoCode(ProcessOptions& po) { RunAsRepoCode(po, {}); }

void RunAsRepoCode(ProcessOptions& po, const std::vector<std::string>& own) {
  po.contain = true;
  po.isolate = true;
  if (IsolationAvailable()) {
    // tw's folder is hidden even where there is none yet: a run must not
    // leave one (a sign-in naming its own server) for tw to read later.
    if (const char* h = ::getenv("HOME"); h != nullptr && h[0] == '/' && CleanPath(h) != "/") {
      (void)MakeDirAll(CleanPath(h) + "/.tarnwick", 0700);
    }
    // Nor a content cache whose objects or listings tw would read back.
    std::string cache;
    for (const char* var : {"TW_CLIENT_CACHE_DIR", "TARNWICK_CLIENT_CACHE_DIR"}) {
      if (const char* v = ::getenv(var); cache.empty() && v != nullptr && v[0] == '/') cache = CleanPath(v);
    }
    if (const char* h = ::getenv("HOME"); cache.empty() && h != nullptr && h[0] == '/' && CleanPath(h) != "/") {
      cache = CleanPath(h) + "/.cache/tarnwick";
    }
    if (!cache.empty() && inUserPlace(cache, userPlaces())) {
      for (const char* e : {"/objects", "/listings"}) (void)MakeDirAll(cache + e, 0700);
    }
  }
  std::string dir = po.dir;
  if (dir.empty()) {
    std::error_code ec;
    dir = fs::current_path(ec).string();
  }
  RepoCodeHiding hiding = RepoCodeHiddenPaths(dir, own);
  // Unknown daemons' state cannot be hidden: the run does not start.
  if (IsolationAvailable()) po.refused = hiding.refused;
  po.hide = std::move(hiding.hide);
  po.showOnly = std::move(hiding.showOnly);
  po.stateLists = std::move(hiding.lists);
  po.stateListed = std::move(hiding.listed);
  po.pinned = std::move(hiding.pinned);
  po.pinnedReadOnly = std::move(hiding.pinnedReadOnly);
  privateTempDirs(po, dir);
  // The owner's home cannot be changed (its shell start-up files, programs
  // on PATH, user services, git settings), but for the run's folder and
  // the folders its caller named.
  po.readOnly = homes();
  if (!dir.empty()) po.writable.push_back(CleanPath(dir));
  for (const auto& o : own) {
    if (!o.empty() && o[0] == '/') po.writable.push_back(CleanPath(o));
  }
}

bool TempSpaceFilled(const std::vector<std::string>& env) {
  for (const auto& e : env) {
    if (!HasPrefix(e, "TMPDIR=/")) continue;
    struct statvfs st {};
    if (::statvfs(e.c_str() + 7, &st) != 0) return false;
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize < kTempSpaceLow;
  }
  return false;
}

Result<RunDirs> RunDirs::Make(std::string_view prefix, const std::string& parent) {
  std::string base = parent.empty() ? SystemTempDir() : parent;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  {
    // What earlier processes left under this prefix, once per process.
    static std::mutex mu;
    static std::set<std::string> swept;
    std::lock_guard<std::mutex> lock(mu);
    if (swept.insert(base + "\n" + std::string(prefix)).second) (void)SweepStaleRunDirs(base, prefix);
  }
  std::string tmpl = base + "/" + std::string(prefix) + std::to_string(::getpid()) + "-" +
                     std::to_string(ownStart()) + "-XXXXXX";
  // mkdtemp makes the folder 0700; its two folders are made 0700 whatever
  // the umask.
  if (::mkdtemp(tmpl.data()) == nullptr) return SysError("mkdtemp", tmpl);
  RunDirs d(tmpl);
  for (const char* sub : {"/home", "/tmp"}) {
    std::string p = tmpl + sub;
    if (::mkdir(p.c_str(), 0700) != 0) return SysError("mkdir", p);
    if (::chmod(p.c_str(), 0700) != 0) return SysError("chmod", p);
  }
  return d;
}

RunDirs& RunDirs::operator=(RunDirs&& o) noexcept {
  if (this != &o) {
    (void)Remove();
    root_ = std::move(o.root_);
    o.root_.clear();
  }
  return *this;
}

Err RunDirs::Remove() {
  if (root_.empty()) return {};
  std::string root = std::move(root_);
  root_.clear();
  return RemoveAllForce(root);
}

std::vector<std::string> SweepStaleRunDirs(const std::string& parent, std::string_view prefix) {
  std::vector<std::string> removed;
  auto names = ReadDirNames(parent);
  if (!names || prefix.empty()) return removed;
  for (const auto& name : *names) {
    if (!HasPrefix(name, prefix)) continue;
    pid_t pid = 0;
    uint64_t start = 0;
    if (!ownerOf(std::string_view(name).substr(prefix.size()), &pid, &start)) continue;
    if (start == 0 || (pid == ::getpid() && start == ownStart())) continue;
    if (ProcessStartTicks(pid) == start) continue;  // its owner still runs
    std::string path = parent + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (!RemoveAllForce(path)) removed.push_back(name);
  }
  return removed;
}

Err RemoveAllForce(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (!ec) return {};
  // A run may have taken away its owner's rights on folders it made.
  openUpFolders(path);
  ec.clear();
  fs::remove_all(path, ec);
  if (ec) return SysError("remove", path, ec.value());
  return {};
}

}  // namespace tw
