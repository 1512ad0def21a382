// The agent daemon: one stream to the server (registration, upkeep,
// reconnection), the dispatch of what the server sends, the conversation
// event outbox, detaching and standby. Included by the daemon's own files and
// its tests only: it brings in the generated agent messages.
#ifndef TW_AGENTD_DAEMON_H_
#define TW_AGENTD_DAEMON_H_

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
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "agentd/check_runs.h"
#include "agentd/clock.h"
#include "agentd/conversation_keys.h"
#include "agentd/host.h"
#include "agentd/lazy_workspaces.h"
#include "agentd/outbox.h"
#include "agentd/runtime.h"
#include "base/coded_error.h"
#include "base/context.h"
#include "base/err.h"
#include "base/files.h"
#include "base/own_dir.h"
#include "base/result.h"
#include "base/tasks.h"
#include "checkexec/runner.h"
#include "checks/plan.h"
#include "mountd/records.h"
#include "proto/core/v1/agent.grpc.pb.h"
#include "secretmask/masker.h"
#include "rpc/conn.h"

namespace tw::agentd {

struct ConversationMeta;

namespace v1 = tarnwick::core::v1;

inline constexpr size_t kSendQueueCapacity = 128;
// Messages up to this size may be written on the sending thread: within the
// stream's first flow-control window, so the write never waits on the peer.
inline constexpr size_t kSendNowMaxBytes = 32u << 10;
inline constexpr size_t kOutboxMaxEvents = 10000;
// Events above this many bytes in one outbox push out the oldest ones, like
// the count limit: runtime items may carry up to 16 MiB of JSON each.
inline constexpr size_t kOutboxMaxBytes = 64u << 20;

// The daemon's timings.
struct Timings {
  Duration reconnectDelay = std::chrono::seconds(2);
  Duration heartbeat = std::chrono::seconds(15);
  Duration watchdogTick = std::chrono::seconds(10);
  Duration watchdogLimit = std::chrono::seconds(50);
  Duration idleTickCap = std::chrono::seconds(60);
  // How long a daemon whose folder was moved away keeps its stream for the
  // answers under way (a refused turn, an errored check run) to be
  // acknowledged before it stops.
  Duration fatalStopGrace = std::chrono::seconds(5);
};

// The writing side of one stream, as the sender task sees it.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  virtual bool Write(const v1::DaemonMessage& msg) = 0;
  virtual void CloseSend() = 0;
};

// The bounded queue through which every task writes to one stream; one
// sender task does the writing.
class SendQueue {
 public:
  SendQueue(const Context& streamCtx, StreamWriter* writer, size_t capacity);
  ~SendQueue();  // waits for the sender task
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // Hands the message to the sender, waiting for room; fails once the
  // sender has stopped (its error, else a closed-queue error) or when the
  // caller's context ends.
  Err Send(const Context& ctx, v1::DaemonMessage msg);
  // As Send without waiting: false when the queue is full or closed.
  bool TrySend(v1::DaemonMessage msg);
  // As Send, but a small message finding nothing queued or being written is
  // written on the caller's thread, a wake-up of the sender less; the caller
  // then waits for that one write. Order is kept: what is queued meanwhile
  // goes out after it.
  Err SendNow(const Context& ctx, v1::DaemonMessage msg);
  // A streaming update that supersedes the last one of its key while that
  // one still waits in the queue: each carries the whole text so far, so a
  // slow stream holds one per key instead of a queue full of large texts.
  // Written as SendNow when the queue is idle.
  Err SendLatest(const Context& ctx, const std::string& key, v1::DaemonMessage msg);
  // The error that stopped the sender, if any.
  Err SendErr() const;
  size_t capacity() const { return capacity_; }
  // Unique per queue in the process (a new queue may reuse a freed one's
  // address).
  uint64_t serial() const { return serial_; }
  // Waits until the sender task has stopped.
  void Join();
  Latch& done() { return done_; }

 private:
  void run();
  // Writes `msg` here when the queue is idle and it is small (true, the
  // write's outcome in *err); false: nothing done.
  bool writeIfIdle(v1::DaemonMessage& msg, Err* err);

  Context ctx_;
  StreamWriter* writer_;
  size_t capacity_;
  uint64_t serial_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  struct Entry {
    v1::DaemonMessage msg;
    std::string latestKey;  // set: SendLatest may replace it
  };
  std::deque<Entry> ch_;
  Err sendErr_;
  bool stopped_ = false;
  bool writing_ = false;  // a write is under way (the sender's or a SendNow's)
  Latch done_;
  std::mutex joinMu_;
  Context::Registration cancelReg_;
  std::thread thread_;
};

// The error of a queue whose sender has stopped without one.
const Err& ErrQueueClosed();
// The server ended the stream (status OK).
const Err& ErrEndOfStream();
// ServeConnection's answer after a detach went through.
const Err& ErrDetached();
// Every text of the event made valid UTF-8.
void makeEventValidUTF8(v1::AgentEvent& ev);
// What an event counts for against the outbox's byte bound.
size_t eventBytes(const v1::AgentEvent& ev);

// When the last server message of a stream arrived.
class InboundState {
 public:
  void Mark(TimePoint t);
  TimePoint LastSeen() const;

 private:
  mutable std::mutex mu_;
  TimePoint last_{};
};

// Set, limit positive, now not before it, and more than the limit ago.
bool InboundStale(TimePoint lastSeen, TimePoint now, Duration limit);

// A conversation's durable events: numbered, kept until the server
// acknowledges them, sent again on each new stream.
class ConversationOutbox {
 public:
  explicit ConversationOutbox(std::string conversationID) : id_(std::move(conversationID)) {}
  const std::string& conversationID() const { return id_; }

  struct Snapshot {
    int64_t nextClientSeq = 0, ackedClientSeq = 0, flushedSeq = 0;
    std::vector<int64_t> pendingSeqs;
    size_t pendingBytes = 0;
  };
  Snapshot Inspect() const;

 private:
  friend class Daemon;
  std::string id_;
  mutable std::mutex outMu_;
  int64_t nextClientSeq_ = 0;
  OutboxState<v1::AgentEvent> st_;
  size_t pendingBytes_ = 0;
  // Loaded at start without learning the server's highest client_seq: the
  // events are numbered from 0 and held until the next registration settles
  // the numbering (read without outMu_ on each flush).
  std::atomic<bool> seqBaseUnknown_{false};
  // The highest client_seq taken back from disk at start: those events keep
  // their numbers (the server may hold them), only later ones move.
  int64_t recoveredTop_ = 0;
  // A record of the last turn's events could not be written: the turn's
  // record stays, so that the next start reports the turn, until the
  // server has acknowledged everything after the turn ended.
  bool recordLost_ = false;
  bool turnOpen_ = false;
  // The standing record is a refused turn's, opened after this number (-1:
  // none is), naming the numbers of the refusals it stands for.
  int64_t refusedFrom_ = -1;
  std::vector<int64_t> refusedSeqs_;
  // The last event record write failed: the next failure is not logged
  // again (a full disk fails every event), the next success is.
  bool recordFailing_ = false;
};

// The event said in place of one of the conversation's that was lost
// (dropped from a full outbox, or its record lost from disk) before the
// server had it.
v1::AgentEvent LostEvent(const std::string& conversationID, int64_t seq);

class Conversation;  // conversation.h
struct ConversationMeta;
class Session;       // runtime.h

// 16 lowercase hex digits from the random source, else "p" and the pid.
std::string NewInstanceID();

v1::DaemonMessage RegisterDaemonMessage(const std::string& name, const std::string& runtime,
                                        const std::string& version, const std::string& instanceID,
                                        int checkConcurrency, bool allowHostExec,
                                        const std::vector<std::string>& containerRuntimes);

// How a detach attempt ended.
enum class DetachOutcome { kDetached, kStayConnected, kUnsupported };

class Daemon {
 public:
  Daemon(const Context& ctx, HostCallbacks host);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Set by the command line before Run.
  HostCallbacks Host;
  std::shared_ptr<Runtime> RuntimeImpl;
  std::string WorkingDir;
  // The daemon's locked .tw-agent, held open by the caller while Run runs
  // (-1: none, as in tests). Should WorkingDir/.tw-agent stop naming it (the
  // folder renamed away or replaced), another daemon could lock the new one
  // and both act on one workspace: the daemon stops with
  // agent_folder_replaced.
  int HeldAgentFolder = -1;
  // Its conversations folder, held the same way (-1: none): the
  // workspaces the daemon keeps, moves and deletes are in it, and a folder
  // put at its path is no longer the daemon's.
  int HeldConversationsFolder = -1;
  std::string Name;
  std::vector<std::string> AllowedSlices;
  std::string InstanceID;
  Duration DetachAfter{0};
  bool Quiet = false;
  bool Lazy = false;
  std::optional<CheckSlots> Slots;
  std::atomic<bool> Detaching{false};
  std::atomic<bool> StandbyUnsupported{false};
  std::atomic<bool> DoorbellOpen{false};

  // Injection points (tests); the defaults are the real ones.
  // Runs this program again: (context, folder, variables, arguments).
  std::function<WorkspaceInitResult(const Context&, const std::string&, const EnvMap&,
                                    const std::vector<std::string>&)>
      RunTWFn;
  // The executable re-run for mounts (empty: this process's own).
  std::string SelfExe;
  std::function<Result<v1::StandbyPollResponse>(const Context&)> StandbyPollFn;
  std::shared_ptr<DaemonClock> clock = std::make_shared<RealClock>();
  Timings timings;
  // Environment lookups of the daemon (TARNWICK_*); default: the process's.
  std::function<std::string(const std::string&)> Getenv;
  // The container runtime name for registration ("" when none).
  std::function<std::string(const Context&)> DetectContainerRuntime;

  // The connection loop; returns when the daemon is to exit, always
  // without error.
  Err Run(const Context& ctx, const std::string& runtimeName, Duration idleTimeout, bool checksOnly);
  // One stream from dial to end.
  Err ServeConnection(const Context& ctx, const std::string& name, const std::string& runtimeName, bool first);

  std::string CurrentDaemonID() const;
  bool AllowsSlice(const std::string& account, const std::string& slice) const;

  // Activity accounting.
  void markActivity();
  void beginWork();
  void endWork();
  bool isIdle(TimePoint now, Duration timeout) const;
  int activeWork() const;

  // Dispatch and the outbox.
  // Writes the event's record (recordOutboxEvent) and logs a failure once
  // per run of failures; under ob.outMu_. False when it was not written.
  bool recordOutboxEventLogged(ConversationOutbox& ob, const v1::AgentEvent& ev);
  void HandleServerMessage(const Context& streamCtx, const Context::CancelFunc& streamCancel,
                           const v1::ServerMessage& msg);
  // `closesTurn`: the open turn's closing event; once it is on disk the
  // turn's record goes.
  void emitConversationEvent(Conversation& conv, v1::AgentEvent ev, bool closesTurn = false);
  Err sendDaemonMessage(const Context& ctx, v1::DaemonMessage msg);
  void sendSystemError(const Context& ctx, const std::string& conversationID, const Err& err);
  std::shared_ptr<Conversation> FindConversation(const std::string& id) const;
  // createConversation for tests: none when the id is refused.
  std::shared_ptr<Conversation> AddConversation(const std::string& id);

  // Conversations (conversation_table.cc): the table, loading at start and
  // the meta files.
  void LoadExistingConversations();
  Err writeConversationMeta(Conversation& conv);
  // The daemon's own copy of a conversation's identity (slice, role, key
  // id), kept outside the folder the runtime writes in.
  std::string conversationStatePath(const std::string& id) const;
  // The daemon's own record of a conversation, read or removed through
  // openAgentFolder (a link in place of .tw-agent/conversations is refused),
  // its seal checked: one it did not write is refused, with a line on
  // standard error.
  Result<ConversationMeta> readOwnConversationMeta(const std::string& id);
  void removeOwnConversationMeta(const std::string& id) const;
  // A conversation this daemon hosted (its own record says so) whose folder
  // under conversations/ is gone: the coded error naming the folder, else
  // none. Its records wait for the folder to be put back.
  Err conversationFolderMissing(const std::string& id);
  size_t ConversationCount() const;
  // A folder of the daemon's under its working folder, `rel` one name per
  // step, each made 0700 when missing and opened from the one before
  // without following a link: a link someone put in place of one after the
  // start is refused, never followed. The path through the descriptor
  // (fdPath) reaches what was opened, whatever is renamed meanwhile.
  Result<UniqueFd> openAgentFolder(const std::vector<std::string>& rel) const;
  // A folder below the daemon's own .tw-agent (the one it holds, wherever
  // it is now) to remove records from: a record of what the server has is
  // removed even while the daemon stops for a moved folder, so that no
  // later start reports it again.
  Result<UniqueFd> openRecordsToRemove(const std::vector<std::string>& rel) const;
  static std::string fdPath(const UniqueFd& fd);

  // Child keys and run homes (child_keys.cc).
  Result<EnvMap> ensureConversationChildKey(const Context& ctx, Conversation& conv);
  EnvMap conversationEnvMap(const std::string& secret, const std::string& runHome) const;
  // The clock of key expiry (tests move it).
  std::function<std::chrono::system_clock::time_point()> WallNow;

  // Conversation workspaces (conversation_workspace.cc).
  bool conversationWorkspaceUsable(const std::string& id, const std::string& workdir);
  void ReattachLazyWorkspaces(const Context& ctx);
  // After loading: the lazy workspaces re-attached for conversations that
  // were not loaded serve nothing (a message for the id is refused, a start
  // mounts with a key of its own); each is unmounted and its key revoked.
  // One that cannot be unmounted keeps its key, unless the daemon is
  // stopping.
  void releaseUnloadedReattachments(bool stopping = false);
  // Why a turn that has taken the run lock must not run: the conversation
  // failed while the message waited for it, or its lazy workspace is no
  // longer mounted (the runtime would work in the bare mount point, and the
  // capture take the workspace for emptied). Nothing when it may run.
  Err conversationTurnErr(Conversation& conv);
  void HandleCloseWorkspace(const v1::CloseWorkspace& msg);
  void HandleReconcileWorkspaces(const v1::ReconcileWorkspaces& msg);

  // Turns (turn.cc).
  // `claimed` is the record the reading thread made for the start: a close
  // read after the start and handled before this runs has closed it, and
  // the start then makes nothing (without one the start makes its own).
  void HandleStartConversation(const Context& ctx, const v1::StartConversation& msg,
                               std::shared_ptr<Conversation> claimed = nullptr);
  // `ticket` is the turn ticket the reading thread took from `claimed` (the
  // conversation found then); without one the message takes its own.
  void HandleUserMessage(const Context& ctx, const v1::DeliverUserMessage& msg,
                         std::shared_ptr<Conversation> claimed = nullptr, int64_t ticket = -1);
  void closeConversationSession(Conversation& conv);

  // Closes the open turns an earlier daemon left on disk and puts its
  // unacknowledged events back (turn_records.cc).
  void RecoverOpenTurns();
  // Whether the records of a conversation not loaded are kept, its folder
  // missing (conversationFolderMissing): said once per conversation.
  bool keptForMissingFolder(const std::string& id);
  // The check runs and the conversations' keys.
  CheckRuns& Checks() { return checks_; }
  ConversationKeys& Keys() { return keys_; }
  // The conversations' lazy workspaces.
  LazyWorkspaces& LazyMounts() { return lazy_; }

  // Detach and standby.
  DetachOutcome TryDetach(const Context& streamCtx);
  Err Standby(const Context& ctx);

  std::shared_ptr<SendQueue> currentQueue() const;

  // False, after stopping the daemon with agent_folder_replaced (once, said
  // on standard error), when WorkingDir/.tw-agent or WorkingDir/conversations
  // no longer names the held folder. Asked before records are acted on and on each watchdog tick.
  bool agentFolderHeld() const;
  // A stop asked for (an interrupt or terminate signal): the check runs
  // under way end errored "the daemon stopped", said on the stream, then
  // `now` is called (at most timings.fatalStopGrace later); called again,
  // `now` at once.
  void Stop(Context::CancelFunc now);

 private:
  void CancelAll();
  // Why Run ended other than by a clean stop (see agentFolderHeld).
  Err fatalErr() const;

  void SetDaemonID(const std::string& id);
  static bool streamEndedCleanly(const Context& ctx, const Err& err);
  v1::DaemonMessage registerDaemonMessage(const std::string& name, const std::string& runtimeName);

  // Activity accounting.
  void requestIdleShutdown();
  bool IdleShutdownRequested() const;

  // Dispatch and the outbox.
  // The work for a message that runs long on the thread that read it, or
  // nothing (see RelayReader).
  std::function<void()> claimServerMessage(const Context& streamCtx, const v1::ServerMessage& msg);
  void flushPending(Conversation& conv);
  void HandleEventAck(const v1::EventAck& ack);
  void resendPendingAll();

  // Conversations (conversation_table.cc): the table, loading at start and
  // the meta files.
  Result<std::shared_ptr<Conversation>> createConversation(const std::string& id);
  // Why a conversation loaded from disk is not usable: a lazy workspace
  // that is not served. Nothing for a usable one.
  Err loadedWorkspaceErr(Conversation& conv);
  // The highest client_seq the server holds for a conversation (0 when it
  // knows none).
  Result<int64_t> serverClientSeqTop(const std::string& id);
  // Numbers a loaded conversation's events after the server's; when the
  // server cannot be asked, leaves that to the next registration (and
  // returns why).
  Err resumeOutboxNumbering(Conversation& conv, bool ask = true);
  // Moves the numbering after `top`; events held meanwhile are renumbered.
  void settleOutboxNumbering(Conversation& conv, int64_t top);
  void persistConversationMeta(Conversation& conv);

  // Child keys and run homes (child_keys.cc).
  // What ensureConversationChildKey makes sure of (the key, the run home),
  // without building the map: a turn on a running session does not use it.
  struct ConversationKeyUse {
    std::string secret, runHome;
  };
  Result<ConversationKeyUse> ensureConversationKey(const Context& ctx, Conversation& conv);
  Result<std::string> ensureConversationRunHome(Conversation& conv);
  // A conversation's key is in no process's environment. It is kept
  // (whole, 0600) in one file per conversation below the daemon's secrets
  // folder (keepConversationKey), which no isolated run sees:
  // - the runtime: TW_TOKEN_FILE names kRuntimeKeyFile in its run home;
  //   where it runs isolated that file is empty on disk and the kept file
  //   is bound over it, read-only, for the runtime alone
  //   (kRuntimeKeySourceVar); without isolation the file holds the key;
  Result<EnvMap> runtimeEnvMap(Conversation& conv, const std::string& secret, const std::string& runHome);
  // - what the daemon starts of tw for a conversation (tw mount and its
  //   server, workspace init), which is not isolated: TW_TOKEN_FILE names
  //   the kept file itself. `env` is conversationEnvMap's, whose HOME names
  //   one of the daemon's run-homes; a map with a key and no such home is
  //   refused.
  Result<EnvMap> keyInKeptFile(EnvMap env);
  Result<std::string> keepConversationKey(const std::string& id, const std::string& secret);
  void cleanupConversationRunHome(const std::string& id, const std::string& runHome);
  std::string conversationRunHomeDir(const std::string& id) const;

  // Conversation workspaces (conversation_workspace.cc).
  Err hydrateWorkspaceWithEnv(const Context& ctx, Conversation& conv, const std::string& sliceRef, const EnvMap& env);
  WorkspaceInitResult workspaceInit(const Context& ctx, Conversation& conv, const std::string& sliceRef,
                                    const EnvMap& env);
  // What a conversation start finds before it makes anything, so that a
  // failed start removes only what it made.
  struct StartFootprint {
    bool workdir = false, runHome = false, state = false;
  };
  StartFootprint startFootprint(const Conversation& conv) const;
  // After a failed workspace preparation: revokes the conversation's key
  // and removes the folders and files the start made.
  void undoFailedStart(Conversation& conv, const StartFootprint& before);
  // After a start failed the conversation: once the turn under way is
  // done, closes its runtime session and revokes its key, which nothing
  // runs with any more. The key id stays, so that the next good start
  // replaces the key as a rotation does (a lazy mount signed in with it is
  // mounted again with the new one).
  void releaseFailedConversationKey(Conversation& conv);
  // Why the workspace is not to be worked in or captured: it is a lazy one
  // no longer mounted. A look at the mount point, no control call; only
  // with `askServer` one that its server must answer, which finds a mount
  // whose server died.
  Err conversationWorkspaceGoneErr(Conversation& conv, bool askServer);
  Err workspaceNotMountedErr(const Conversation& conv) const;
  // False when the workspace was left in place, still mounted: its run home
  // holds the mount's state and edits and must stay too.
  bool removeOrArchiveWorkspaceForConversation(const std::string& id, const std::string& workdir, bool del,
                                               const std::string& runHome);
  WorkspaceInitResult runTWWithEnv(const Context& ctx, const std::string& dir, const EnvMap& env,
                                   const std::vector<std::string>& args);
  std::vector<std::string> workspaceInitEnv() const;
  std::vector<std::string> workspaceInitEnvWithOverrides(const EnvMap& env) const;
  void remountLazyWorkspaces(const Context& ctx);

  // Open turns and unacknowledged events on disk (turn_records.cc):
  // `.tw-agent/open-turns/<id>.json` from a turn's start until its closing
  // event is on disk, and `.tw-agent/outbox/<id>/<client_seq>.event` for
  // each durable event until the server acknowledges it. At start the
  // events of each loaded conversation go back into its outbox with their
  // numbers, and an open turn whose closing event is not among them (or
  // whose events are not all there) is closed with the error "the daemon
  // stopped".
  std::string openTurnPath(const std::string& id) const;
  std::string outboxRecordDir(const std::string& id) const;
  // Fails when the record cannot be written: the turn would then leave
  // nothing behind a daemon that stops, and is not run.
  Err markTurnOpen(Conversation& conv);
  void reserveTurnRoom(Conversation& conv);
  void markTurnClosed(const std::string& id);
  // Writes the event's record (whole, renamed into place); the caller holds
  // the outbox lock.
  Err recordOutboxEvent(const std::string& id, const v1::AgentEvent& ev);
  void dropOutboxRecord(const std::string& id, int64_t seq);
  // A closed conversation's events and open turn: nothing is sent for it
  // any more.
  void dropConversationRecords(const std::string& id);
  // The recorded events of a loaded conversation put back into its outbox;
  // returns them as found on disk (seq, final), ascending.
  std::vector<std::pair<int64_t, bool>> recoverOutboxRecords(Conversation& conv);
  // Fills each number missing between the acknowledged mark and the
  // outbox's events (a record lost from disk leaves one) with an error
  // event saying so: the server acknowledges only up to its first missing
  // number, and one it never gets would hold back every later event for
  // good. The caller holds the outbox lock and knows the server's highest
  // number.
  void closeOutboxGaps(ConversationOutbox& ob);

  // Turns (turn.cc).
  void HandleCancelConversation(const v1::CancelConversation& msg);
  void EmitAgentTurnEvent(const Context& ctx, Conversation& conv, v1::AgentEvent ev);
  // False when the daemon's stop cut the capture short: nothing is said,
  // and the turn stays recorded for the next start to report.
  bool capturePatchset(const Context& ctx, Conversation& conv);
  Result<std::string> fetchConversationTranscript(const Context& ctx, const std::string& id);
  // The conversation's running session, else a new one with the runtime
  // variables `env` gives (asked for only then; its error is the
  // session's). The session lives under `ctx`; ending `turn` (a cancel, a
  // close) cuts an opening short.
  Result<std::shared_ptr<Session>> ensureSession(const Context& ctx, const Context& turn, Conversation& conv,
                                                 const std::function<Result<EnvMap>()>& env);

  // Detach and standby.
  Result<v1::StandbyPollResponse> standbyPollRPC(const Context& ctx);
  Result<rpc::Conn> pollConnection();
  void ClosePollConnection();
  v1::StandbyPollRequest standbyPollRequest() const;

  // The daemon's lines: diagnostics on standard error, the online line on
  // standard output. Whole lines, one writer at a time.
  void writeErr(const std::string& text) const;
  void writeOut(const std::string& text);
  // A progress line on standard error unless quiet.
  void say(const std::string& line);

  // The defaults of the host callbacks.
  Result<rpc::Conn> dial(const Context& ctx, const std::string& addr) const;
  Result<rpc::Conn> dialStream(const Context& ctx, const std::string& addr) const;
  Result<rpc::Conn> dialLazy(const std::string& addr, bool insecure) const;
  Context authContext(const Context& ctx) const;
  bool usesNonLoopbackTLS(const std::string& addr) const;
  bool insecureFromContext(const Context& ctx) const;
  std::string envServerAddr() const;
  std::string version() const;

  Context BaseCtx() const;

  void runHeartbeat(Context streamCtx, Context::CancelFunc cancel);
  void runInboundWatchdog(Context streamCtx, Context::CancelFunc cancel, std::shared_ptr<InboundState> in);
  void runIdleMonitor(Context ctx, Context::CancelFunc cancel, Duration timeout);
  void runDetachWatch(Context streamCtx);
  std::vector<std::string> containerRuntimes() const;
  bool allowHostExec() const;
  std::string getenv(const std::string& name) const;

  mutable std::mutex mu_;  // queue, daemon id, maps
  std::shared_ptr<SendQueue> queue_;
  std::string daemonID_;
  std::map<std::string, std::shared_ptr<Conversation>> conversations_;
  // Conversations whose kept records were said at start (RecoverOpenTurns
  // only, before any other thread runs).
  std::set<std::string> missingSaid_;

  mutable std::mutex baseMu_;
  Context baseCtx_;
  // Ends Run (set while it runs), and why it ended when not cleanly.
  Context::CancelFunc stopRun_;
  mutable Err fatal_;
  // Ends Run once the answers under way are acknowledged (see
  // agentFolderHeld), at most timings.fatalStopGrace later.
  mutable std::thread fatalStop_;
  void joinFatalStop() const;
  // Starts that stop (once; false when one is under way): the check runs
  // end errored "the daemon stopped" (": `why`"); then, once the work under
  // way has ended and the outboxes are acknowledged (only the check runs'
  // unless `waitForTurns`), or the grace is over, `stop` is called.
  bool stopAfterWork(Context::CancelFunc stop, const std::string& why, bool waitForTurns) const;
  // Whether every event and check-run update handed to the stream was
  // acknowledged.
  bool outboxesAcked() const;

  mutable std::mutex idleMu_;
  // Told when a piece of work ends (activeWork_ falls).
  mutable std::condition_variable workEnded_;
  TimePoint lastActivity_{};
  int activeWork_ = 0;
  bool idleShutdown_ = false;

  std::mutex pollMu_;
  std::optional<rpc::Conn> pollConn_;

  mutable std::mutex writeMu_;

  CheckRuns checks_;
  ConversationKeys keys_;
  LazyWorkspaces lazy_;

  // Tasks started by dispatch and the idle monitor, joined when Run ends;
  // their threads are reused while parked, so a message costs a wake-up.
  TaskThreads tasks_;
  void startTask(std::function<void()> fn);
  void joinTasks();
};

// --detach-after for `agent start`.
Result<Duration> DetachAfterFor(bool checksOnly, bool flagGiven, Duration flagValue,
                                const std::function<std::string(const std::string&)>& getenv);
// TARNWICK_AGENT_POLL_INTERVAL when it is a duration of at least 10 ms.
std::optional<Duration> StandbyPollOverride(const std::function<std::string(const std::string&)>& getenv);
// The wait of a failed standby poll: 30 s doubled per earlier failure (at
// most 8 times), at most 5 minutes.
Duration StandbyFailureDelay(int failures);
// The delay after a successful poll without the doorbell.
Duration StandbyPollDelay(int64_t pollAfterMs);
// The detach watch's tick.
Duration DetachTick(Duration detachAfter);
// The idle monitor's tick.
Duration IdleTick(Duration timeout, Duration cap);

}  // namespace tw::agentd

#endif  // TW_AGENTD_DAEMON_H_
