// Child processes started from an argument vector (never through a shell):
// run to completion with captured output, start with pipes for a
// conversation, or start detached (a browser).
#ifndef TW_BASE_PROCESS_H_
#define TW_BASE_PROCESS_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "base/result.h"

namespace tw {

// Writes all of `data` to the descriptor; a closed pipe fails with EPIPE
// instead of ending the process with SIGPIPE.
Err WriteAllNoSigpipe(int fd, std::string_view data);

// What a child's standard stream is connected to.
enum class Stdio {
  Null,     // /dev/null
  Inherit,  // this process's stream
  Pipe,     // a pipe to this process (captured by RunProcess)
  Stdout,   // standard error only: wherever standard output goes
};

struct ProcessOptions {
  // The program and its arguments. A program name without "/" is looked up
  // in this process's PATH.
  std::vector<std::string> argv;
  // The child's whole environment as "NAME=value"; unset: this process's.
  std::optional<std::vector<std::string>> env;
  // The child's working directory; empty: this process's.
  std::string dir;
  // Standard input: Pipe feeds `input` (RunProcess, RunStreamed) or gives a
  // writable end (Process::Start).
  Stdio in = Stdio::Null;
  std::string input;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Pipe;
  // Put the child in a process group of its own, so that stopping it stops
  // what it started too.
  bool newProcessGroup = false;
  // Run the child under a keeper of its own (a session of its own, and the
  // child subreaper of everything the child starts), so that every process
  // of the run, also one that left its group or session, is found and
  // killed when the run is stopped or has ended: Wait and RunStreamed kill
  // what is left once the child has exited. The keeper stops the run when
  // the thread that started it ends: start and wait on the same thread.
  // Descriptors this process did not mark close-on-exec do not reach the
  // child.
  bool contain = false;
  // Repository code (implies contain): it gains no privileges through exec
  // (no_new_privs, which also marks its processes), and where this machine
  // allows unprivileged user and mount namespaces (IsolationAvailable) it
  // runs in namespaces of its own, with the paths in `hide` (folders or
  // files; absent ones are passed over) covered by empty ones, and cannot
  // read the memory, environment, folder or descriptors of any process
  // outside them. Should the run kill its keeper, this process (a child
  // subreaper from its first such run on) adopts what the run left and
  // kills every process that carries the mark: supervisorLost says so.
  bool isolate = false;
  std::vector<std::string> hide;
  // Isolated: folders (absolute) that alone stay in sight in the folder
  // that holds each, which is covered like those of `hide`: what is made
  // in that folder later, also after the start, is out of sight too. Each
  // is bound back as it was (its mounts included). Made before `hide`.
  std::vector<std::string> showOnly;
  // Isolated: files (absolute) bound read-only over others, each a source
  // and the target it shows at (a regular file), bound after `showOnly`
  // and before `hide`: a secret kept where the run sees nothing (tw's own
  // folder) shown at a place of the run's own, and nowhere else.
  std::vector<std::pair<std::string, std::string>> bindFiles;
  // Isolated: folders (the temporary folders) the program gets a private,
  // writable copy of, holding what was in them at its start less the
  // entries whose names begin with one of `privateOmit` (other runs'
  // folders) and are not in `privateKeep` (its own). What others make
  // there later, it never sees. Covered before `hide`.
  std::vector<std::string> privateDirs;
  std::vector<std::string> privateOmit;
  std::vector<std::string> privateKeep;
  // Isolated: a folder of the run's own (removed with it) in which each
  // private folder's own files are kept on disk, in a folder per private
  // folder made at the start. Empty: they are kept in memory, at most a
  // tenth of it per private folder.
  std::string privateStore;
  // Isolated: folders made read-only for the program, every mount below
  // them included (the owner's homes), but for those of `writable` (and the
  // private folders) that lie below them, which stay as they were. One that
  // is, or lies below, a folder of `writable` is left alone. Made before
  // `hide`.
  std::vector<std::string> readOnly;
  std::vector<std::string> writable;
  // Isolated: folders the program reads and never changes, every mount
  // below them included, even where they lie in its working folder or one
  // of `writable` (tw's metadata of a workspace the run edits). One that
  // is not a folder is passed over. Made after `bindFiles`.
  std::vector<std::string> readOnlyInside;
  // Isolated: files of lines naming folders whose state is hidden (the
  // agent daemons' list), and the lines (beginning with "/") the paths to
  // hide were worked out from. Read again once the run's mounts are made,
  // a list with a line beginning with "/" that is not among them names
  // state the run would see: Start fails and nothing runs.
  std::vector<std::string> stateLists;
  std::vector<std::string> stateListed;
  // Isolated: folders the program cannot rename or move (bound onto
  // themselves after every other mount: the agent daemons' folders), and
  // those of them it cannot add to or take from either (read-only at their
  // top; the mounts in them as they were).
  std::vector<std::string> pinned;
  std::vector<std::string> pinnedReadOnly;
  // Set when what the run must not see could not be worked out: Start
  // fails with it and nothing runs.
  Err refused;
};

// Whether repository code runs in namespaces of its own here: unprivileged
// user and mount namespaces work (asked once per process; the variable
// TW_TEST_NO_USERNS set makes the answer no, for tests).
bool IsolationAvailable();
// Whether isolated repository code also gets a PID namespace of its own
// (a /proc of its own where the system lets it mount one): it can see and
// signal only the run's processes, `kill -9 -1` included, and not its
// keeper. The variable TW_TEST_NO_PIDNS set makes the answer no.
bool PidIsolationAvailable();

// How a child ended.
struct ExitStatus {
  int code = -1;   // exit code; -1 when a signal ended it
  int signal = 0;  // the signal that ended it, or 0
  bool overTime = false;  // killed at the time limit its runner set
  bool Success() const { return code == 0; }
  // "exit status 3", "signal: killed".
  std::string String() const;
};

// A child that did not exit with 0.
class ExitError : public ErrorNode {
 public:
  explicit ExitError(ExitStatus status) : status_(status) {}
  std::string Text() const override { return status_.String(); }
  const ExitStatus& status() const { return status_; }

 private:
  ExitStatus status_;
};

struct ProcessResult {
  ExitStatus status;
  std::string out;  // captured standard output (Stdio::Pipe)
  std::string err;  // captured standard error (Stdio::Pipe)
  // An ExitError when the child did not exit with 0, else empty.
  Err ExitErr() const;
};

// The program's path: `name` itself when it holds "/", else the first
// executable file of that name in PATH. Fails with
// `exec: "name": executable file not found in $PATH`.
Result<std::string> LookPath(const std::string& name);

// A started child. Destroying one that was not waited for kills it (the
// whole group when it has its own) and reaps it.
class Process {
 public:
  static Result<Process> Start(const ProcessOptions& opts);

  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // The child's process id (for a contained child, the program's, not the
  // keeper's).
  pid_t pid() const { return contained_ ? mainPid_ : pid_; }
  // The keeper's process id for a contained child, else the child's.
  pid_t keeperPid() const { return pid_; }
  // Pipe ends owned by this object (-1 unless the stream is Stdio::Pipe).
  int stdinFd() const { return in_; }
  int stdoutFd() const { return out_; }
  int stderrFd() const { return err_; }
  // Closes the child's standard input, which many programs read to its end.
  void CloseStdin();

  // Sends a signal to the child, or to its group when it has its own. For a
  // contained child any signal kills every process of the run.
  Err Signal(int sig) const;
  // Waits for the child to end. When `ctx` ends first the child is killed
  // (SIGKILL), reaped, and the context's error is returned. A contained
  // child's leftovers are killed once it has ended.
  Result<ExitStatus> Wait(const Context& ctx = Context::Background());
  // A contained run whose child had ended left processes running that
  // were killed (known once waited for).
  bool killedLeftovers() const { return leftovers_; }
  // The keeper ended without its last report: something killed it (the
  // run itself, most likely). What the run left was killed where it could
  // be told (ProcessOptions::isolate).
  bool supervisorLost() const { return lost_; }
  // The keeper did not end within kKeeperGrace of being told to stop (the
  // run stopped it, most likely) and was killed; supervisorLost is set too.
  bool supervisorStuck() const { return stuck_; }
  static constexpr std::chrono::milliseconds kKeeperGrace{2000};
  // Gives the child up: it is neither killed nor reaped by this object.
  pid_t Release();

 private:
  Process() = default;
  static Result<Process> start(const ProcessOptions& opts, bool newSession);
  friend struct streamedRun;
  friend Result<ProcessResult> RunProcess(const ProcessOptions& opts, const Context& ctx);
  void closeAll();
  // Reads the keeper's reports: those waiting, or (blocking) up to its end.
  // False once the reports have ended.
  bool readReports(bool toEnd);
  // A contained run's end: kills what is left, reads the last reports and
  // reaps the keeper; the child's status.
  Result<ExitStatus> finishContained();
  // After the keeper was lost: kills the run's processes this process
  // adopted, until none is left.
  void sweepLost();
  // Kills a keeper that did not stop when told (SIGKILL, through the pidfd).
  void killStuckKeeper();
  pid_t pid_ = -1;  // the child, or the keeper of a contained child
  bool group_ = false;
  // Set by the thread that waits; read by Signal from any thread.
  std::atomic<bool> waited_{false};
  int in_ = -1, out_ = -1, err_ = -1;
  int pidfd_ = -1;
  bool contained_ = false;
  int report_ = -1;  // the keeper's reports
  pid_t mainPid_ = -1;
  std::optional<int> mainStatus_;  // the child's raw wait status
  bool leftovers_ = false;
  bool isolated_ = false;
  bool holdsSubreaper_ = false;
  bool lastReport_ = false;  // the keeper's kLeftovers record came
  bool lost_ = false;
  bool stuck_ = false;
};

// Starts the child, feeds `input` when `in` is Pipe, collects the piped
// output and waits. A non-zero exit is not an error here: see ExitErr. When
// `ctx` ends first the child is killed and the context's error returned.
// A contained child's leftovers are killed once it has exited, also those
// holding its output open: the output is what it wrote up to its exit.
Result<ProcessResult> RunProcess(const ProcessOptions& opts, const Context& ctx = Context::Background());

// A child whose standard output and standard error share one pipe, copied
// into a writer as the output arrives (on the calling thread).
struct StreamedRunOptions {
  // out and err are ignored: one pipe carries both.
  ProcessOptions process;
  std::function<void(std::string_view)> output;
  // Once the child has exited or been stopped, how long its output may stay
  // open (held by processes it started) before this end is closed and the
  // stop below runs once more. Zero: wait for the end of the output.
  Clock::duration waitDelay{0};
  // How the child is stopped when the context ends (its deadline included);
  // unset: SIGKILL to the child, or to its group when it has its own.
  std::function<void(Process&)> stop;
  // Called once the child runs (Process::pid, keeperPid).
  std::function<void(const Process&)> started;
};

struct StreamedRunResult {
  ExitStatus status;
  // The context ended before the child exited, and it was stopped.
  bool stopped = false;
  // The wait delay ran out with the output still open.
  bool outputLeftOpen = false;
  // A contained child had ended and processes it started were still
  // running: they were killed.
  bool killedLeftovers = false;
  // The run's keeper was killed before the run ended (Process::supervisorLost);
  // the run's processes were killed at once, not after the wait delay.
  bool supervisorLost = false;
  // Its keeper did not stop when told and was killed (Process::supervisorStuck).
  bool supervisorStuck = false;
};

// Runs the child to its end. Fails when it cannot start (or the context has
// already ended); a non-zero exit is in the status. While the delay runs the
// exited child is kept as a zombie, so its group id cannot be reused before
// the last stop.
Result<StreamedRunResult> RunStreamed(const StreamedRunOptions& opts, const Context& ctx);

// A function run in a forked copy of this process (no program started),
// bounded: the copy's data (heap) may grow by at most `dataBytes` beyond
// what the process holds at the fork, past which allocations fail, and it
// is killed when `ctx` ends. `body` gets a descriptor to write to; what it
// writes reaches `onData` as it arrives, on the calling thread (an error
// from onData kills the copy and is returned). The copy ends with body's
// return value as its exit code; how it ended is returned. A copy still
// running after `timeLimit` is killed, its status saying so (overTime).
struct ForkedRunOptions {
  std::function<int(int out)> body;
  std::function<Err(std::string_view)> onData;
  uint64_t dataBytes = 0;  // 0: no limit
  std::chrono::milliseconds timeLimit{0};  // 0: no limit
};
Result<ExitStatus> RunForked(const ForkedRunOptions& opts, const Context& ctx = Context::Background());

// How a program is started detached.
struct DetachedOptions {
  // The program and its arguments.
  std::vector<std::string> argv;
  // The file run; empty: argv[0] looked up as LookPath does.
  std::string path;
  // The program's whole environment as "NAME=value"; unset: this process's
  // without tw's own secrets (IsTwSecretEnvName).
  std::optional<std::vector<std::string>> env;
  // The program's working folder; empty: this process's.
  std::string dir;
  // A file its standard error is appended to (made 0600 when missing; a
  // link there is not followed, and /dev/null takes its place when it is no
  // regular file or cannot be opened); empty: /dev/null.
  std::string errLog;
};

// Starts a program in a session of its own and does not wait for it: it is
// not this process's child, so nothing here waits on it or keeps its
// folder busy. Its standard input and output are /dev/null, and no other
// descriptor of this process reaches it. Fails when the program could not
// be started (not found, a working folder it cannot enter, a failed exec).
Err StartDetached(const DetachedOptions& opts);
// The same with argv alone (a browser).
Err StartDetached(const std::vector<std::string>& argv);

// This process's environment as "NAME=value" entries.
std::vector<std::string> Environ();

// When a process that has not ended started (clock ticks since boot, from
// /proc); none for a process that is gone or a zombie. With the pid it
// names one process, whatever later reuse of the pid.
std::optional<uint64_t> ProcessStartTicks(pid_t pid);

}  // namespace tw

#endif  // TW_BASE_PROCESS_H_
