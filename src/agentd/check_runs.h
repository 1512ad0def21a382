// The daemon's check runs: each spec of a run_checks message takes a check
// slot, runs in a scratch folder of its own and reports numbered updates
// through its outbox; a record on disk lets a later daemon end a run this
// one left open. Included through daemon.h.
#ifndef TW_AGENTD_CHECK_RUNS_H_
#define TW_AGENTD_CHECK_RUNS_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agentd/host.h"
#include "agentd/outbox.h"
#include "base/context.h"
#include "base/err.h"
#include "base/files.h"
#include "base/result.h"
#include "checkexec/runner.h"
#include "checks/plan.h"
#include "proto/core/v1/agent.grpc.pb.h"
#include "rpc/conn.h"
#include "secretmask/masker.h"

namespace tw::agentd {

namespace v1 = tarnwick::core::v1;

// A check run's outbox keeps at most this many updates while it has log
// chunks to drop; the daemon keeps at most this many finished runs' outboxes.
inline constexpr size_t kCheckRunOutboxMaxPending = 256;
inline constexpr size_t kCheckRunOutboxMax = 128;

class RepoClient;  // check_tree.h
class SendQueue;   // daemon.h

// A unix:// address, or one whose host is localhost or a loopback IP.
bool IsLoopbackDialAddr(const std::string& addr);
// The configured address; else a loopback address the message names.
Result<std::string> ResolveRunChecksServerAddr(const std::string& configured, const std::string& message);
checks::CheckSpec CheckSpecFromProto(const v1::CheckRunSpec* spec);
// The container runtime of this machine as a list of its name (or none).
std::vector<std::string> DetectContainerRuntimes();
// The masker of the spec's secret env values (none when none qualifies).
std::shared_ptr<const secretmask::Masker> CheckSecretMasker(const v1::CheckRunSpec* spec);
// One line, at most 200 bytes cut on a character boundary, valid UTF-8.
std::string OneLineSummary(const std::string& text);
// The trimmed, non-blank run ids in order.
std::vector<std::string> RunCheckIDs(const v1::RunChecks* msg);

// The summary of a run the daemon's stop cut short (or a later start found
// left open).
inline constexpr std::string_view kDaemonStoppedSummary = "the daemon stopped";

// The updates of one check run that the server has not acknowledged.
class CheckRunOutbox {
 public:
  explicit CheckRunOutbox(std::string runID) : runID_(std::move(runID)) {}
  struct Snapshot {
    int64_t ackedClientSeq = 0, flushedSeq = 0;
    std::vector<int64_t> pendingSeqs;
    bool terminal = false;
  };
  Snapshot Inspect() const;
  std::vector<v1::CheckRunUpdate> PendingUpdates() const {
    std::lock_guard<std::mutex> lock(outMu_);
    return {st_.pending.begin(), st_.pending.end()};
  }

 private:
  friend class CheckRuns;
  void AppendLocked(v1::CheckRunUpdate u);
  // Drops the oldest log chunks above the bound; never a running or final
  // update.
  void DropOverflowLocked();
  void AckLocked(int64_t seq);

  std::string runID_;
  mutable std::mutex outMu_;
  OutboxState<v1::CheckRunUpdate> st_;
  bool terminal_ = false;
};

// What the daemon keeps on disk about one check run (check_records.cc):
// enough for a later daemon to end it should this one stop first.
struct CheckRunRecord {
  std::string runID;
  int64_t seq = 0;  // the last client_seq emitted
  int64_t ownerPid = 0;  // the daemon running it (0: this one, filled in)
  uint64_t ownerStart = 0;
  std::string scratch, home;  // its folders
  int64_t keeperPid = 0;      // the keeper of its processes
  uint64_t keeperStart = 0;
  std::string runtime, container, envFile;  // a container run's
  // The final update, once made.
  bool final = false;
  std::string status;
  int32_t exitCode = 0;
  std::string summary;
  int64_t finalSeq = 0;
  // A start found it left open and sent its final update.
  bool recovered = false;
};

// The bounded queue of check slots; capacity 0 means unbounded.
struct CheckSlots {
  int capacity = 0;
};
// TARNWICK_CHECK_CONCURRENCY: a positive decimal gives that many slots.
std::optional<CheckSlots> CheckSlotsFromEnv(const std::function<std::string(const std::string&)>& getenv);

// The check runner: (context, folder, check, options).
using RunCheckFunc = std::function<Result<checkexec::RunResult>(const Context&, const std::string&,
                                                                const checks::CheckSpec&, const checkexec::RunOptions&)>;

// What the check runs take from the daemon that hosts them. Each is read
// when needed: the daemon's settings may change until it runs.
struct CheckRunDeps {
  // The daemon's context: a run ends with it.
  std::function<Context()> baseCtx;
  // The current stream's queue; none between streams.
  std::function<std::shared_ptr<SendQueue>()> queue;
  // The check slots; none (or capacity 0) for no bound.
  std::function<std::optional<CheckSlots>()> slots;
  // The daemon's working folder, "" for none (then nothing is recorded).
  std::function<std::string()> workingDir;
  std::function<Result<rpc::Conn>(const Context&, const std::string&)> dial;
  std::function<Context(const Context&)> authContext;
  // A diagnostic line on standard error.
  std::function<void(const std::string&)> writeErr;
  // The records' folder (.tw-agent/check-runs) as the daemon opens its own
  // folders (through the held .tw-agent, refused once that is no longer at
  // its path); without it, opened from the working folder.
  std::function<Result<UniqueFd>()> recordDir;
  // The same folder to remove records from: reached even while the daemon
  // stops for a moved folder, so that a run the server has the end of is
  // not reported again; without it, recordDir.
  std::function<Result<UniqueFd>()> removalDir;
};

// The check runs of one daemon: the runs under way and lately done, their
// outboxes, records and slots.
class CheckRuns {
 public:
  // `host` belongs to the daemon and outlives this.
  CheckRuns(const HostCallbacks& host, CheckRunDeps deps);
  CheckRuns(const CheckRuns&) = delete;
  CheckRuns& operator=(const CheckRuns&) = delete;

  // The check runner (tests play checks through it); default checkexec::Run.
  RunCheckFunc RunCheck;

  // Runs the message's checks, at most one per slot at a time; returns when
  // all are done.
  void HandleRunChecks(const v1::RunChecks& msg);
  void HandleCancelCheckRun(const v1::CancelCheckRun& msg);
  void HandleCheckRunAck(const v1::CheckRunAck& ack);
  // At start: ends the check runs an earlier daemon in this folder left
  // open (kills what they left running, removes their folders, sends their
  // final update: "the daemon stopped" when they had none).
  void RecoverCheckRuns();
  // Sends every outbox's pending updates again (a new stream).
  void ResendPending();
  // No run handled, under way or waiting for the server's acknowledgement.
  bool ChecksIdle() const;
  // The daemon stops: every run under way (and any that comes later) ends
  // errored "the daemon stopped" (": `why`" when given), said on the stream
  // while it is up.
  void StopAll(const std::string& why) const;

  void emitCheckRunRunning(const std::string& runID, int64_t& seq);
  void emitCheckRunLog(const std::string& runID, int64_t& seq, const std::string& text);
  void emitCheckRunTerminal(const std::string& runID, int64_t& seq, const std::string& status, int32_t exitCode,
                            const std::string& summary);
  void emitCheckRunError(const std::string& runID, int64_t seq, const Err& err);

  // For tests.
  std::shared_ptr<CheckRunOutbox> FindCheckRunOutbox(const std::string& runID) const;
  size_t CheckRunOutboxCount() const;
  bool CheckRunActive(const std::string& runID) const;
  // The most check slots held at once so far.
  int CheckSlotsPeak() const;

 private:
  void handleCheckRunSpec(const v1::RunChecks& msg, const RepoClient& client, const v1::CheckRunSpec* spec);
  Err materializeCheckTree(const Context& ctx, const RepoClient& client, const std::string& rootTreeID,
                           const std::vector<std::string>& paths, const std::string& scratch);
  void emitSetupFailureForRunChecks(const v1::RunChecks& msg, const Err& err);
  bool startCheckRun(const std::string& runID, Context::CancelFunc cancel);
  void clearCheckRun(const std::string& runID);
  void rememberRecentCheckRunLocked(const std::string& runID);
  bool acquireCheckSlot(const Context& ctx, int capacity);
  void releaseCheckSlot();
  void sendCheckRunUpdate(v1::CheckRunUpdate u);
  std::shared_ptr<CheckRunOutbox> ensureCheckRunOutbox(const std::string& runID);
  bool isCurrentCheckRunOutbox(const std::string& runID, const std::shared_ptr<CheckRunOutbox>& ob) const;
  void flushCheckRunPending(CheckRunOutbox& ob);
  void enforceCheckRunOutboxLimit();
  std::optional<std::string> oldestEvictableCheckRunOutbox(const std::vector<std::string>& runIDs);
  void removeCheckRunOutboxLocked(const std::string& runID);
  // The records' folder (.tw-agent/check-runs), "" without a working folder.
  std::string checkRunRecordDir() const;
  // Room for a run's record on a full disk, taken before the run starts:
  // a run that cannot have it is not run.
  Err reserveCheckRunRoom(const std::string& runID);
  // Writes the record, into its room when the disk is full; a failure is
  // logged, once while `logged` (the run's last line) says it already.
  Err writeCheckRunRecord(CheckRunRecord& r, std::string* logged = nullptr);
  Err logRecordFailure(const std::string& runID, const Err& e, const std::string& how, std::string* logged);
  void removeCheckRunRecord(const std::string& runID);

  const HostCallbacks& host_;
  CheckRunDeps deps_;
  // Set by StopAll, with its summary (mutable: a stop is asked for from
  // const paths, see Daemon::agentFolderHeld).
  mutable std::atomic<bool> stopping_{false};
  mutable std::string stoppedSummary_;  // under mu_
  std::string stoppedSummary() const;
  std::atomic<int32_t> activeHandlers_{0};

  mutable std::mutex mu_;  // runs and outboxes
  std::map<std::string, std::shared_ptr<CheckRunOutbox>> checkRunOutboxes_;
  std::deque<std::string> checkRunOutboxOrder_;
  std::map<std::string, Context::CancelFunc> checkRuns_;
  std::set<std::string> recentCheckRuns_;
  std::deque<std::string> recentCheckRunOrder_;

  mutable std::mutex slotMu_;
  std::condition_variable slotCv_;
  int slotsInUse_ = 0;
  int slotsPeak_ = 0;
};

}  // namespace tw::agentd

#endif  // TW_AGENTD_CHECK_RUNS_H_
