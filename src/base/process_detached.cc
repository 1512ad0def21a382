// Programs started detached: in a session of their own and handed to the
// system at once, so that nothing here waits on them or keeps them.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/process.h"
#include "base/repo_code.h"

extern char** environ;

namespace tw {
namespace {

// What the program's process tells through the report pipe when it cannot
// run: the step that failed and its errno.
struct failure {
  int step = 0;  // kChdir or kExec
  int errnum = 0;
};
constexpr int kChdir = 1;
constexpr int kExec = 2;

// The program's side, between the second fork and exec: system calls only,
// everything it needs made before the first fork.
[[noreturn]] void runDetached(const char* path, char* const* argv, char* const* envp, const char* dir,
                              const char* errLog, int report) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  // The report pipe kept above the standard streams, which are replaced
  // next (a caller may have started with them closed).
  if (report < 3) report = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
  int null = ::open("/dev/null", O_RDWR);
  // Only a regular file takes the errors: opened without waiting, so that a
  // pipe planted there cannot hold the start up, and not through a link.
  int log = errLog ? ::open(errLog, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK, 0600) : -1;
  struct stat st;
  if (log >= 0 && (::fstat(log, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(log);
    log = -1;
  }
  if (log >= 0) ::fcntl(log, F_SETFL, O_WRONLY | O_APPEND);
  ::dup2(null, 0);
  ::dup2(null, 1);
  ::dup2(log >= 0 ? log : null, 2);
  // The report pipe stays (closed by the exec), nothing else of this
  // process's does.
  if (report != 3) report = ::dup3(report, 3, O_CLOEXEC) == 3 ? 3 : report;
  ::close_range(report == 3 ? 4 : 3, ~0U, 0);
  failure f;
  if (dir && ::chdir(dir) != 0) {
    f = {kChdir, errno};
  } else {
    ::execve(path, argv, envp);
    f = {kExec, errno};
  }
  (void)!::write(report, &f, sizeof f);
  ::_exit(127);
}

}  // namespace

Err StartDetached(const DetachedOptions& opts) {
  if (opts.argv.empty()) return MakeError("exec: no command");
  std::string path = opts.path;
  if (path.empty()) {
    auto found = LookPath(opts.argv[0]);
    if (!found) return found.error();
    path = *found;
  }
  std::vector<char*> argv;
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Without an environment of its own the program gets this process's
  // without tw's secrets: a browser has no business with them.
  std::vector<std::string> inherited;
  if (!opts.env) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv(*e);
      if (!IsTwSecretEnvName(kv.substr(0, kv.find('=')), false)) inherited.emplace_back(kv);
    }
  }
  std::vector<char*> envp;
  for (const auto& e : opts.env ? *opts.env : inherited) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char** envArg = envp.data();
  const char* dir = opts.dir.empty() ? nullptr : opts.dir.c_str();
  const char* errLog = opts.errLog.empty() ? nullptr : opts.errLog.c_str();

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Errorf("pipe: {}", ErrnoText(errno));
  UniqueFd readEnd(p[0]), writeEnd(p[1]);
  // _Fork: no fork handlers, which other threads' locks could hang; the
  // children make system calls only.
  pid_t pid = ::_Fork();
  if (pid < 0) return SysError("fork/exec", path);
  if (pid == 0) {
    // A session of its own, and not this process's child: the second fork's
    // parent ends at once.
    ::setsid();
    pid_t program = ::_Fork();
    if (program == 0) runDetached(path.c_str(), argv.data(), envArg, dir, errLog, writeEnd.get());
    if (program < 0) {
      failure f{kExec, errno};
      (void)!::write(writeEnd.get(), &f, sizeof f);
    }
    ::_exit(0);
  }
  writeEnd = UniqueFd();
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  // Nothing comes once the program runs: the exec closed the pipe.
  failure f;
  ssize_t got;
  while ((got = ::read(readEnd.get(), &f, sizeof f)) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof f)) return {};
  if (f.step == kChdir) return SysError("chdir", opts.dir, f.errnum);
  return SysError("fork/exec", path, f.errnum);
}

Err StartDetached(const std::vector<std::string>& argv) {
  DetachedOptions opts;
  opts.argv = argv;
  return StartDetached(opts);
}

}  // namespace tw
