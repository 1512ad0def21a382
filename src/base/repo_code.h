// The one way tw runs code that comes from a repository (host checks,
// automation jobs, local worker runs): an environment that carries no
// sign-in and no credential of this machine, a HOME and a TMPDIR of the
// run's own, this machine's credential folders out of its sight where the
// system allows it, and (through ProcessOptions::isolate) nothing it
// starts outliving it.
#ifndef TW_BASE_REPO_CODE_H_
#define TW_BASE_REPO_CODE_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "base/process.h"
#include "base/result.h"

namespace tw {

// tw's own service secrets, which no child of tw ever sees (the agent
// runtime included): TW_TOKEN and TW_TOKEN_FILE (unless `allowToken`),
// TARNWICK_TOKEN and the
// other service tokens and keys. Trimmed, compared in upper case, exactly.
bool IsTwSecretEnvName(std::string_view name, bool allowToken);

// Whether a variable of this machine's environment carries a sign-in or a
// credential, which repository code never inherits. Trimmed and compared
// in upper case, the name is cut into words at every character that is no
// letter or digit; it is a credential's when
//  - it is one of tw's own secrets (IsTwSecretEnvName), begins with AWS_,
//    AZURE_ or VAULT_, or names a credential file or program
//    (kCredentialPointerNames);
//  - or a word holds KEY, TOKEN, SECRET, PASS (PASSWORD, PASSWD,
//    PASSPHRASE), PWD, AUTH, JWT, COOKIE, BEARER, CREDENTIAL or WEBHOOK,
//    or is PAT, unless the word is one of kHarmlessWords;
//  - or it holds "_SESSION" (BW_SESSION, OP_SESSION_x, the session bus's
//    DBUS_SESSION_BUS_ADDRESS) or names a session service (kSessionNames);
// and it is not one of kHarmlessNames.
bool IsCredentialEnvName(std::string_view name);

// Whether a value carries a credential whatever its name: a URL with
// user-info holding a password (scheme://user:pw@host, redis://:pw@host)
// or a user that is a key (20 or more letters, digits, "-" and "_", as a
// DSN's), or a connection string's password field (Password=, Pwd=,
// Passwd=, after its start, ";", "&", "?" or a space, any case).
bool IsCredentialEnvValue(std::string_view value);

// The one rule for a variable of this machine's environment that reaches
// repository code or a service definition: dropped when its name or its
// value carries a credential.
bool IsCredentialEnv(std::string_view name, std::string_view value);

// Variables that lead to the login session's services.
inline constexpr std::string_view kSessionNames[] = {"DBUS_STARTER_ADDRESS", "DBUS_STARTER_BUS_TYPE"};

// Names that point at credential files or programs.
inline constexpr std::string_view kCredentialPointerNames[] = {
    "KUBECONFIG",  "NETRC",          "DOCKER_CONFIG", "GNUPGHOME",    "GPG_AGENT_INFO",
    "KRB5CCNAME",  "KRB5_KTNAME",    "BOTO_CONFIG",   "CLOUDSDK_CONFIG", "NPM_CONFIG_USERCONFIG",
};
// Words the credential words would catch that mark nothing.
inline constexpr std::string_view kHarmlessWords[] = {"AUTHOR", "AUTHORS", "KEYBOARD", "KEYMAP",
                                                      "SECRETARY", "TOKENIZERS"};
// Whole names the rule would catch that carry nothing: the shell's folders.
inline constexpr std::string_view kHarmlessNames[] = {"PWD", "OLDPWD"};

// The environment repository code starts from: `host` ("NAME=value") less
// entries without a name, credentials (IsCredentialEnv), HOME, TMPDIR and
// XDG_RUNTIME_DIR, in order, then HOME=`home`, TMPDIR=`tmp` and
// XDG_RUNTIME_DIR=`tmp` (private and empty at the start: no session
// service's socket). The variables the check or job declares go over it
// (they may set HOME again).
std::vector<std::string> RepoCodeEnv(const std::vector<std::string>& host, const std::string& home,
                                     const std::string& tmp);

// The credential folders and files of this machine's user, and tw's own
// state (its sign-in, its lazy workspaces' layers and records), below their
// home (from the user database, and HOME when it differs).
inline constexpr std::string_view kHiddenHomeEntries[] = {
    ".tarnwick",      ".local/share/tarnwick", ".ssh",   ".gnupg",  ".aws",    ".azure",
    ".kube",          ".docker",               ".config/gcloud", ".config/gh", ".git-credentials", ".netrc",
    ".npmrc",         ".pypirc",               ".cargo/credentials.toml",
    // Stores of other tools' sign-ins and keys.
    ".vault-token", ".pgpass", ".my.cnf", ".mylogin.cnf", ".s3cfg", ".config/rclone", ".terraformrc",
    ".terraform.d/credentials.tfrc.json", ".m2/settings.xml", ".m2/settings-security.xml", ".config/Bitwarden CLI",
    ".config/Bitwarden", ".config/op", ".password-store", ".local/share/keyrings", ".config/hub",
    ".config/git/credentials", ".gradle/gradle.properties",
    // Browser profiles (cookies, saved passwords): Firefox and the
    // Chromium family.
    ".mozilla", ".config/google-chrome", ".config/google-chrome-beta", ".config/google-chrome-unstable",
    ".config/chromium", ".config/BraveSoftware", ".config/microsoft-edge", ".config/vivaldi", ".config/opera",
    "snap/firefox", "snap/chromium", ".var/app/org.mozilla.firefox", ".var/app/com.google.Chrome",
    ".var/app/org.chromium.Chromium",
};

// The name prefixes of the folders and files tw makes for runs in the
// temporary folder (homes, trees, environment files, job folders): in its
// private copy of the temporary folders a run sees none but its own.
inline constexpr std::string_view kRunEntryPrefixes[] = {
    "tw-check-home-", "tarnwick-check-", "tarnwick-ci-env-", "tarnwick-runner-", "tw-local-automation-",
};

// The folder beside a run's TMPDIR, in the run's own folder (RunDirs), that
// holds what the run writes directly in its private temporary folders
// (ProcessOptions::privateStore).
inline constexpr std::string_view kPrivateStoreName = ".tw-private-tmp";

// Adds a folder or file of tw's own state (the agent daemon's records) to
// what repository code run by this process never sees.
void HideFromRepoCode(const std::string& path);

// The list of the agent daemons' working folders of this user, one absolute
// path a line, in the home's .tarnwick (which repository code never sees).
inline constexpr std::string_view kDaemonFoldersFile = ".tarnwick/agent-daemons";
// The entries of a daemon's working folder that are its state and its
// conversations' workspaces and homes.
inline constexpr std::string_view kDaemonStateEntries[] = {".tw-agent", "conversations", "run-homes"};

// A line "/folder" lists a folder; a line "@<mark> /folder" beside it
// names the mark of the record key its daemon made (which repository code,
// able to replace the folder, cannot know). A list that exists but cannot
// be read as a small regular file (a link, a named pipe, too large) is
// damaged: agent_registry_damaged, and it is left as it is, never
// rewritten, so that no daemon drops out of it.
struct DaemonFolderEntry {
  bool listed = false;
  std::string keyMark;  // empty: listed by a tw that kept no mark
};
// What this user's list says of `workDir` (absolute).
Result<DaemonFolderEntry> RegisteredDaemonFolder(const std::string& workDir);
// Records `workDir` as an agent daemon's working folder in this user's list
// (under a lock, written whole), with the mark of its record key, dropping
// folders that hold no daemon's state any more: repository code that any
// tw process of the user runs (another daemon's checks, a runner's jobs,
// tw ci) then never sees that daemon's state nor its conversations'
// workspaces.
Err RegisterDaemonFolder(const std::string& workDir, const std::string& keyMark = {});
// The daemon working folders of the list in each home.
Result<std::vector<std::string>> RegisteredDaemonFolders();

// The folder that holds the secrets of the agent daemon working in
// `workDir` (its record key, its runtimes' keys): below the .tarnwick of
// `home`, which every run of repository code has covered from its start,
// named after the folder's path. A daemon's working folder that comes into
// a run's sight later (a daemon started after the run), or that a run
// renames, shows none of its secrets.
inline constexpr std::string_view kDaemonSecretsFolder = ".tarnwick/agent-secrets";
std::string DaemonSecretsDirIn(const std::string& home, const std::string& workDir);
// The same in the home the daemon list is kept in ($HOME, else the user
// database's), made (0700) when there is none.
Result<std::string> DaemonSecretsDir(const std::string& workDir);

// The entries of tw's content cache that tw reads back as its own (objects,
// listings, pins, temporary files): below each home's .cache/tarnwick and
// the cache folder TW_CLIENT_CACHE_DIR, TARNWICK_CLIENT_CACHE_DIR or
// XDG_CACHE_HOME names. Its check-cache stays in sight of checks.
inline constexpr std::string_view kHiddenCacheEntries[] = {"objects", "listings", "pins", "tmp"};

// What repository code that works in `dir` does not see (`hide`): the
// entries above below each home, the content cache's entries
// (kHiddenCacheEntries), the files and sockets that this process's
// credential variables name (IsCredentialEnvName; absolute paths, also
// ":"-separated, below a home, the temporary folder or XDG_RUNTIME_DIR),
// the control sockets of tw's lazy workspace servers (tw-mount* in
// XDG_RUNTIME_DIR, tarnwick-<uid>* folders in the temporary folder), and
// what HideFromRepoCode added, every registered daemon's state and
// workspaces (kDaemonStateEntries), and the login session's runtime folder
// (XDG_RUNTIME_DIR and /run/user/<uid>: the session bus, the agents'
// sockets, the keyring's) when it is this user's folder and does not hold
// the temporary folder, less any that is `dir` or holds it. A daemon's
// conversations or run-homes folder that holds `dir` is covered all the
// same, with only the run's own folder in it shown (`showOnly`): a
// conversation made after the run's start stays out of sight too.
// A damaged list of daemon folders leaves `refused` set: the run must not
// start, as the state it would have to hide is not known.
// `lists` are the daemon lists read and `listed` their lines naming
// folders (ProcessOptions::stateLists, stateListed): a daemon listed
// between this reading and the run's mounts fails the start.
// Every registered daemon's folder is in `pinnedReadOnly` (the run cannot
// rename, move, add to or take from it: ProcessOptions::pinned), or only
// in `pinned` (not renamed nor moved) when one of the run's own folders
// lies in it outside the daemon's conversations and run-homes.
struct RepoCodeHiding {
  std::vector<std::string> hide;
  std::vector<std::string> showOnly;
  std::vector<std::string> pinned, pinnedReadOnly;
  std::vector<std::string> lists;
  std::vector<std::string> listed;
  Err refused;
};
RepoCodeHiding RepoCodeHiddenPaths(const std::string& dir);
// The same for a run that also owns the folders `keep` (absolute: its home
// in a daemon's run-homes, say): they stay in sight like `dir`.
RepoCodeHiding RepoCodeHiddenPaths(const std::string& dir, const std::vector<std::string>& keep);

// The repository-code runs of this user that see one of `folders`
// (absolute paths of folders that exist) as it is: its processes carry
// no_new_privs, their mount namespace is not this process's and has the
// .tarnwick of the home the daemon list is kept in hidden (a run of a tw
// process of this home), and no cover over the folder (the run began
// before the folder was listed to hide, or before it existed). Every
// process of such runs that this process may inspect, as this machine
// numbers them. A daemon whose state such a run sees does not
// start while it lasts.
std::vector<pid_t> RunsSeeing(const std::vector<std::string>& folders);

// Makes `po` (its argv, env and dir set) run as repository code:
// contained, isolated, with RepoCodeHiddenPaths(po.dir) hidden (`hide`,
// `showOnly`) and a
// private copy of the temporary folders (this process's and /tmp) without
// other runs' entries (kRunEntryPrefixes): those that hold its folder, HOME
// or TMPDIR stay, and what it writes in them directly is kept on disk in
// the folder that holds its TMPDIR when that is a folder of the run's own
// (kPrivateStoreName; else in memory, capped); and the owner's homes read-only but for its folder and
// those the caller put in `po.writable` (a home that is, or lies below, one
// of them stays writable). Where the namespaces work it first makes
// $HOME/.tarnwick (0700, where tw reads its sign-in) and the content
// cache's objects and listings folders when there are none, so that a run
// cannot plant them.
void RunAsRepoCode(ProcessOptions& po);
// The same for a run that also owns the folders `own` (absolute): kept in
// sight (RepoCodeHiddenPaths' `keep`) and writable. The agent runtime's
// home and its own settings folder are such.
void RunAsRepoCode(ProcessOptions& po, const std::vector<std::string>& own);

// Whether the file system of a run's TMPDIR (in `env`), where its private
// temporary folders' files are kept too, has less than kTempSpaceLow left:
// the run filled it, most likely. Looked at before its folders go.
inline constexpr uint64_t kTempSpaceLow = 1 << 20;
bool TempSpaceFilled(const std::vector<std::string>& env);

// A run's private folder, `<parent>/<prefix><pid>-<start>-XXXXXX` (0700,
// named after this process and its start time), holding `home` and `tmp`
// (0700), removed with everything in it when the object goes. The first
// Make of a prefix in a folder removes what earlier processes, since gone,
// left under that prefix (SweepStaleRunDirs).
class RunDirs {
 public:
  // `parent` empty: the system's temporary folder.
  static Result<RunDirs> Make(std::string_view prefix, const std::string& parent = "");
  RunDirs(RunDirs&& o) noexcept : root_(std::move(o.root_)) { o.root_.clear(); }
  RunDirs& operator=(RunDirs&& o) noexcept;
  RunDirs(const RunDirs&) = delete;
  RunDirs& operator=(const RunDirs&) = delete;
  ~RunDirs() { (void)Remove(); }

  const std::string& root() const { return root_; }
  std::string home() const { return root_ + "/home"; }
  std::string tmp() const { return root_ + "/tmp"; }
  // Removes the folder now (once); its error, if any.
  Err Remove();

 private:
  explicit RunDirs(std::string root) : root_(std::move(root)) {}
  std::string root_;
};

// Removes the run folders directly in `parent` whose names begin with
// `prefix` and end with the pid and start time of a process that no longer
// runs: folders (not links) of this user only. The names removed.
std::vector<std::string> SweepStaleRunDirs(const std::string& parent, std::string_view prefix);

// Removes a folder and everything in it, also what a run made unreadable or
// unwritable inside it, without following links. A missing folder is no
// error.
Err RemoveAllForce(const std::string& path);

}  // namespace tw

#endif  // TW_BASE_REPO_CODE_H_
