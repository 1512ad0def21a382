// Executing one claimed job: its folder, environment, working folder, the
// script under its time limit, the masked log and the outcome.
#ifndef TW_RUNNER_JOB_H_
#define TW_RUNNER_JOB_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "base/files.h"
#include "base/result.h"
#include "runner/runner.h"

namespace tw::runner {

// The default time limit of a script.
inline constexpr std::chrono::minutes kDefaultJobTimeout{5};

// Refuses a run id that cannot be part of a folder name: empty, "." or "..",
// or holding anything but letters, digits, ".", "_" and "-".
Err CheckRunID(const std::string& runID);

// The script's working folder below `work`: the automation's folder (less
// its account) and working_dir. Fails when either would lead out of `work`.
Result<std::string> JobWorkingDir(const std::string& work, const runnerClaimJob& job);

// The script's environment: `host` ("NAME=value", RepoCodeEnv of this
// process's) less credential names, then the job's own entries in their
// order; a name given twice keeps its last value.
std::vector<std::string> JobEnvironment(const std::vector<std::string>& host, const runnerClaimJob& job,
                                        const std::string& bridgeURL, const std::string& eventFile,
                                        const std::string& secretsDir);

// The time limit of a job.
std::chrono::milliseconds JobTimeout(int64_t timeoutMs);

// The outcome of a finished script: "succeeded" with no error, or "failed"
// with the time-limit text or how it ended (masked by the caller).
struct JobOutcome {
  std::string outcome;
  std::string error;
};
JobOutcome ScriptOutcome(bool exitedZero, bool timedOut, std::chrono::milliseconds limit,
                         const std::string& howEnded);

struct JobSettings {
  // How long the output may stay open after bash ended (held by processes
  // it started) before every process of the job is ended.
  Duration outputGrace = std::chrono::seconds(2);
  // Where the job records go (JobRecord); empty: none are kept.
  std::string recordDir;
  // The runner's own sign-in, masked in every job's log like its secrets.
  std::string ownerToken;
};

// The outcome text of a job whose script killed the process keeping it.
inline constexpr const char* kJobKilledSupervisor = "the job killed its supervisor";
// The job stopped the process keeping it (SIGSTOP), which then did not end
// when told to within its grace period: the whole job was killed.
inline constexpr const char* kJobStoppedSupervisor =
    "the job stopped its supervisor; every process it started was killed after the grace period";
// The outcome text of a job lost when its runner was killed.
inline constexpr const char* kRunnerStopped = "the runner stopped";

// What the runner keeps on disk about a job while it runs (0600, in a
// folder of its own): enough for the next runner to report it lost.
struct JobRecord {
  std::string runID;
  std::string runToken;
  std::string base;  // the server that gave the run token
  int64_t ownerPid = 0;
  uint64_t ownerStart = 0;  // the runner's start time (ProcessStartTicks)
  // Once the script has ended: the outcome to report ("" before).
  std::string outcome;
  std::string error;
};
Err WriteJobRecord(const std::string& dir, const JobRecord& r);
void RemoveJobRecord(const std::string& dir, const std::string& runID);

// What a runner's start did with the run of a record a stopped runner left:
// reported (no error), refused for good by the server (the refusal; the
// record is gone too), or not reported (the error; the record stays for the
// next start).
struct LostRun {
  std::string runID;
  Err err;
  bool refused = false;
};
// At a runner's start: removes the job folders in `tempDir` of runners
// that no longer run, and for each record in `dir` of such a runner that
// names this server reports its run (the recorded outcome, else failed
// with "the runner stopped") and removes it once reported or refused for
// good; a file that is no such record is removed unread.
// `note` is told of each file removed so (a line each). The folder is
// never a link followed: see OpenJobRecordDir.
std::vector<LostRun> RecoverLostJobs(const RunnerHTTP& h, const std::string& dir, const std::string& tempDir,
                                     const std::function<void(const std::string&)>& note = {});
// The records' folder, made when missing: refused when it is a link, no
// folder or another user's, never followed.
Result<UniqueFd> OpenJobRecordDir(const std::string& dir);
// Reports a run a killed runner left: its recorded outcome, or failed with
// kRunnerStopped.
Err FinishLostRun(const RunnerHTTP& h, const JobRecord& r);

// The folder that holds the job folders: the system's temporary folder,
// of which every run gets a private copy without other runs' folders.
std::string JobTempDir();

// Runs one job to its end and reports it. The error is the job's (the
// loop prints it); `loop` is cancelled by a signal.
Err executeRunnerJob(const Context& loop, const RunnerHTTP& h, const runnerClaimJob& job, const JobSettings& s);

}  // namespace tw::runner

#endif  // TW_RUNNER_JOB_H_
