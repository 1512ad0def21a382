// The keeper of a contained child (ProcessOptions::contain), for
// process.cc only: a process forked from this one, in a session of its own
// and the child subreaper of everything the child starts, so that every
// process of the run, also one that left its group or session, stays below
// it and is found and killed when the run ends.
#ifndef TW_BASE_PROCESS_KEEPER_H_
#define TW_BASE_PROCESS_KEEPER_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace tw::keeper {

// What to put on one of the child's standard streams besides a descriptor.
inline constexpr int kInherit = -1;    // this process's stream
inline constexpr int kDevNull = -2;    // /dev/null
inline constexpr int kLikeStdout = -3;  // standard error only: where 1 goes

// Everything the child needs, prepared before the fork: nothing is
// allocated after it.
struct Spawn {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;  // null: this process's
  int fds[3] = {kInherit, kInherit, kInherit};
  // Repository code: the child gains no privileges through exec
  // (PR_SET_NO_NEW_PRIVS), and with `isolator` set it execs that program
  // (this one, /proc/self/exe) with `isolatorArgv` (IsolatorArgv), which
  // enters namespaces of its own and then execs the program. The isolator
  // reports on descriptor kIsolatorReport with the records below.
  bool noNewPrivs = false;
  const char* isolator = nullptr;
  char* const* isolatorArgv = nullptr;
  // The isolator's plan (IsolatorPlanText), which it reads on descriptor
  // kIsolatorPlan: never in its arguments, which every process of the run
  // could read in its process 1's /proc/1/cmdline.
  int isolatorPlan = -1;
};

// The descriptor on which the isolator reports a failure before it execs
// the program; in a PID namespace its process 1 reports there the
// program's start (kStarted), its end (kExited: the raw wait status) and
// whether it left processes running then (kLeftovers 1).
inline constexpr int kIsolatorReport = 3;
// The descriptor the isolator reads its plan from (and closes).
inline constexpr int kIsolatorPlan = 4;

// The keeper's reports, one record per event, in this order: kStarted (the
// child's pid) or a failure (kExecFailed, kChdirFailed: the errno); later
// kExited (the child's raw wait status; in a PID namespace first the
// program's, passed on from its process 1, then the child's); last, before the keeper exits,
// kLeftovers (1 when it killed processes the child started, else 0).
// kIsolateFailed (the errno) when the isolator could not enter its
// namespaces or hide a path.
enum Tag : int32_t {
  kStarted = 'P',
  kExecFailed = 'E',
  kChdirFailed = 'D',
  kIsolateFailed = 'I',
  // A list of state to hide (IsolatorPlan::stateLists) named a folder the
  // run does not hide once its mounts were made.
  kStateListChanged = 'S',
  kExited = 'X',
  kLeftovers = 'L'
};
struct Record {
  int32_t tag;
  int32_t value;
};

// Forks the keeper, which starts the child. `*reportRead` gets the read end
// of its reports. Any of SIGTERM, SIGINT, SIGHUP and SIGQUIT to the keeper
// (also the one it gets when the thread that started it ends) makes it kill
// every process below it and exit. Once the child has exited and nothing
// is left below it, it exits by itself.
Result<pid_t> Start(const Spawn& s, int* reportRead);

// What the isolator does before it execs the program (see ProcessOptions).
struct IsolatorPlan {
  std::vector<std::string> hide, privateDirs, privateOmit, privateKeep, readOnly, writable;
  // The program runs as the child of process 1 of a PID namespace of its
  // own (PidNamespaceWorks), which reports its start (kStarted) and its end
  // (kExited) on kIsolatorReport.
  bool pidNamespace = false;
  // Where the private folders' own files go (ProcessOptions::privateStore).
  std::string privateStore;
  // Folders shown alone in their covered parent (ProcessOptions::showOnly).
  std::vector<std::string> showOnly;
  // Files bound read-only over others, source and target in turn
  // (ProcessOptions::bindFiles).
  std::vector<std::string> bindFiles;
  // Folders made read-only even in a writable one
  // (ProcessOptions::readOnlyInside).
  std::vector<std::string> lockedDirs;
  // Lists whose lines beginning with "/" must all be among `stateListed`
  // once the mounts are made (ProcessOptions::stateLists).
  std::vector<std::string> stateLists, stateListed;
  // Folders bound onto themselves, last, so that the program cannot rename
  // or move them (ProcessOptions::pinned); those of `pinnedReadOnly` also
  // made read-only at their top.
  std::vector<std::string> pinned, pinnedReadOnly;
};

// The isolator's arguments for a program: this program's marker, whether
// it gets a PID namespace, then the program's path and arguments.
std::vector<std::string> IsolatorArgv(const IsolatorPlan& plan, const std::string& path,
                                      const std::vector<std::string>& argv);
// The plan's lists as the isolator reads them on kIsolatorPlan: each a
// count and its items, every one ended by a NUL.
std::string IsolatorPlanText(const IsolatorPlan& plan);

// Whether an isolator run here enters its namespaces and hides a path:
// asked once per process of a throw-away run of this program.
bool IsolationWorks();
// Whether it also enters a PID namespace with a /proc of its own (the
// variable TW_TEST_NO_PIDNS set makes the answer no, for tests).
bool PidNamespaceWorks();

}  // namespace tw::keeper

#endif  // TW_BASE_PROCESS_KEEPER_H_
