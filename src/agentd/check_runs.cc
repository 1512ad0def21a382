// Check runs in the daemon: each spec of a run_checks message takes a check
// slot, gets its part of the result tree in a private scratch folder, runs
// there with the check runner and reports numbered, masked updates through
// its outbox. Also the small helpers registration and dispatch use.
#include "agentd/check_runs.h"

#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "agentd/check_tree.h"
#include "base/coded_error.h"
#include "base/deadline.h"
#include "base/line_summary.h"
#include "base/process.h"
#include "base/repo_code.h"
#include "base/strings.h"
#include "base/test_pause.h"
#include "base/text.h"
#include "checkexec/runtime.h"
#include "rpc/target_policy.h"
#include "secretmask/masker.h"

namespace tw::agentd {
namespace {

namespace fs = std::filesystem;

// Bound on the finished run ids startCheckRun refuses to start again. Once 256 are held, the next
// new id pushes out the oldest, and a redelivery of that one would run again.
constexpr size_t kRecentCheckRuns = 256;

// A server's milliseconds; a count too large for the clock saturates.
Duration millis(int64_t ms) { return SaturatingDuration(ms, std::chrono::milliseconds(1)); }

// A new 0700 folder in the system's temporary folder.
Result<std::string> makeTempDir(const std::string& pattern) {
  // Picks the folder the same way as recovery's checkTempDir, /tmp included. The two must agree,
  // since recovery removes only what lies directly in its own answer.
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  // mkdtemp writes the chosen letters over the six X's in place, so tmpl is both template and
  // result. The caller's pattern stays as the prefix recovery matches a leftover folder by.
  std::string tmpl = (base / (pattern + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return SysError("mkdtemp", tmpl);
  return tmpl;
}

bool isContextCancellation(const Err& e) {
  // A repository call cut short by the cancellation reports its own status:
  // that counts as a failure of the run, not as its cancellation.
  return e.Is(Canceled()) && StatusOf(e) == nullptr;
}

}  // namespace

bool IsLoopbackDialAddr(const std::string& addr) {
  std::string a = TrimSpace(addr);
  if (a.empty()) return false;
  if (auto sep = a.find("://"); sep != std::string::npos) {
    if (EqualFoldASCII(a.substr(0, sep), "unix")) return true;
    a = a.substr(sep + 3);
  }
  if (auto slash = a.find('/'); slash != std::string::npos) a = a.substr(0, slash);
  std::string host = rpc::extractDialHost(a);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.erase(host.begin());
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.pop_back();
  host = TrimSpace(host);
  if (host.empty()) return false;
  return rpc::isLoopbackHost(host);
}

// The configured address wins and is taken as it is, loopback or not. The message's address is
// used only when none is configured, and then only if it is loopback, so a message cannot send the
// daemon to another host.
Result<std::string> ResolveRunChecksServerAddr(const std::string& configured, const std::string& message) {
  std::string c = TrimSpace(configured), m = TrimSpace(message);
  if (!c.empty()) return c;
  if (!m.empty()) {
    if (IsLoopbackDialAddr(m)) return m;
    return Errorf("refusing untrusted check server address {}", GoQuote(m));
  }
  return MakeError("check server address is not configured");
}

// A null spec gives a default CheckSpec. Scope is left for handleCheckRunSpec to set, because it
// comes from the message and not from the spec; secret_env is read apart, by CheckSecretMasker.
checks::CheckSpec CheckSpecFromProto(const v1::CheckRunSpec* spec) {
  checks::CheckSpec c;
  if (spec == nullptr) return c;
  c.Name = spec->name();
  c.Run = spec->command();
  c.Image = spec->image();
  // A build with a blank dockerfile counts as no build. That matters later: a check with no image,
  // build or setup runs on the host.
  if (spec->has_build() && !TrimSpace(spec->build().dockerfile()).empty()) {
    checks::ImageBuild b;
    b.ContextDir = spec->build().context_dir();
    b.Dockerfile = spec->build().dockerfile();
    b.Inputs.assign(spec->build().inputs().begin(), spec->build().inputs().end());
    b.Timeout = millis(spec->build().timeout_ms());
    c.Build = std::move(b);
  }
  c.Setup.assign(spec->setup().begin(), spec->setup().end());
  for (const auto& s : spec->services()) {
    checks::ServiceSpec svc;
    svc.Name = s.name();
    svc.Image = s.image();
    svc.Env.insert(s.env().begin(), s.env().end());
    svc.Ready = s.ready();
    svc.ReadyTimeout = millis(s.ready_timeout_ms());
    svc.Memory = s.memory();
    c.Services.push_back(std::move(svc));
  }
  c.Cache.assign(spec->cache().begin(), spec->cache().end());
  c.WorkingDir = spec->working_dir();
  c.MaterializePaths.assign(spec->materialize_paths().begin(), spec->materialize_paths().end());
  c.Env.insert(spec->env().begin(), spec->env().end());
  c.Network = spec->network();
  c.Memory = spec->memory();
  c.CPUs = spec->cpus();
  // Zero and negative timeouts both become zero; 1500 becomes a second and a half.
  c.Timeout = spec->timeout_ms() < 1 ? Duration::zero() : millis(spec->timeout_ms());
  return c;
}

std::vector<std::string> DetectContainerRuntimes() {
  auto info = checkexec::DetectRuntime(Context::Background());
  if (!info.OK() || info.Name.empty()) return {};
  return {info.Name};
}

// Collects the values, not the names, of the variables listed in secret_env. A listed name that
// env does not set is skipped.
std::shared_ptr<const secretmask::Masker> CheckSecretMasker(const v1::CheckRunSpec* spec) {
  if (spec == nullptr) return nullptr;
  std::vector<std::string> values;
  for (const auto& name : spec->secret_env()) {
    auto it = spec->env().find(name);
    if (it != spec->env().end()) values.push_back(it->second);
  }
  return secretmask::New(values);
}

std::string OneLineSummary(const std::string& text) {
  // Cut on a character boundary and made valid: a strict server refuses a
  // message with a bad string, ending the stream on every resend.
  return ToValidUTF8(oneLineSummary(text));
}

// Blank ids are left out; repeated ones are kept, in the message's order.
std::vector<std::string> RunCheckIDs(const v1::RunChecks* msg) {
  std::vector<std::string> ids;
  if (msg == nullptr) return ids;
  for (const auto& c : msg->checks()) {
    std::string id = TrimSpace(c.run_id());
    if (!id.empty()) ids.push_back(id);
  }
  return ids;
}

// ---- the runs

CheckRuns::CheckRuns(const HostCallbacks& host, CheckRunDeps deps) : host_(host), deps_(std::move(deps)) {}

// Blocks until each check of the message has ended. A failure before the workers start is reported
// for the message's runs one by one, so that the server is not left waiting on them.
void CheckRuns::HandleRunChecks(const v1::RunChecks& msg) {
  // Counted before any run is registered: until startCheckRun adds an id, this count is all that
  // keeps ChecksIdle from answering true.
  activeHandlers_.fetch_add(1);
  struct done {
    std::atomic<int32_t>& n;
    ~done() { n.fetch_sub(1); }
  } guard{activeHandlers_};
  Context base = deps_.baseCtx();
  auto addr = ResolveRunChecksServerAddr(host_.ServerAddr, msg.server_addr());
  if (!addr) return emitSetupFailureForRunChecks(msg, addr.error());
  auto conn = deps_.dial(base, *addr);
  if (!conn) return emitSetupFailureForRunChecks(msg, Wrap(conn.error(), "dial repository service"));
  GrpcRepoClient grpc(*conn);
  std::string account = TrimSpace(msg.slice().account());
  CheckTreeRepoClient view(&grpc, account);
  // The view wraps the same client and is used only when the slice names an account. The cast
  // gives both arms one reference type.
  const RepoClient& client = account.empty() ? static_cast<const RepoClient&>(grpc) : view;

  size_t workers = static_cast<size_t>(msg.checks_size());
  auto slots = deps_.slots();
  // With 5 checks and 2 slots, two threads start on checks 0 and 1, and whichever ends first takes
  // check 2. Without a positive capacity each check gets its own thread. The slot is still taken
  // per run, because handlers running at once share the count.
  if (slots && slots->capacity > 0) workers = std::min(workers, static_cast<size_t>(slots->capacity));
  std::mutex nextMu;
  int next = 0;
  auto worker = [&] {
    for (;;) {
      int i;
      {
        std::lock_guard<std::mutex> lock(nextMu);
        if (next >= msg.checks_size()) return;
        i = next++;
      }
      handleCheckRunSpec(msg, client, &msg.checks(i));
    }
  };
  std::vector<std::thread> threads;
  for (size_t i = 0; i < workers; ++i) threads.emplace_back(worker);
  // The workers use msg, client and the counter by reference from this stack frame, so they must
  // be joined before it returns.
  for (auto& t : threads) t.join();
}

// Registers the run, does the work in a lambda that ends in one final update on each path, then
// cleans up in one place. The id is registered before the wait for a slot, so a cancel also
// reaches a queued run.
void CheckRuns::handleCheckRunSpec(const v1::RunChecks& msg, const RepoClient& client, const v1::CheckRunSpec* spec) {
  if (spec == nullptr) return;
  std::string runID = TrimSpace(spec->run_id());
  if (runID.empty()) return;
  Context base = deps_.baseCtx();
  auto [heldCtx, cancel] = base.WithCancel();
  const Context& runCtx = heldCtx;  // a name the lambdas below can capture
  // False for an id that is running or recently ended: a redelivered check is dropped without an
  // update.
  if (!startCheckRun(runID, cancel)) {
    cancel();
    return;
  }
  auto masker = CheckSecretMasker(spec);
  auto mask = [&](const std::string& text) { return secretmask::Mask(masker.get(), text); };
  int64_t seq = 0;
  bool slot = false;
  std::string scratch;
  std::optional<RunDirs> home;
  // Kept on disk from the running update on, so that a later daemon can
  // end the run should this one stop first.
  CheckRunRecord rec;
  rec.runID = runID;
  std::string recordLogged;  // the last line said of its record
  auto save = [&] {
    rec.seq = seq;
    return writeCheckRunRecord(rec, &recordLogged);
  };
  // The final state is saved before it is sent, so a daemon killed between the two leaves a record
  // that repeats this result. With seq at 7 the record says 8, the number the final update takes.
  // A run that ended before its first save has rec.seq 0 and gets no record here.
  auto terminal = [&](const std::string& status, int32_t exitCode, const std::string& summary) {
    if (rec.seq > 0) {
      rec.final = true;
      rec.status = status;
      rec.exitCode = exitCode;
      rec.summary = summary;
      rec.finalSeq = seq + 1;
      (void)save();
    }
    emitCheckRunTerminal(runID, seq, status, exitCode, summary);
  };
  auto reportError = [&](const Err& e) {
    emitCheckRunLog(runID, seq, mask(e.Text()));
    terminal("errored", -1, OneLineSummary(mask(e.Text())));
  };
  // Cut short by the daemon's stop, not by the server: the run errored,
  // as a later start would say of a daemon killed during it.
  auto daemonStopped = [&] { return stopping_.load() || base.Done(); };
  auto endCanceled = [&] {
    if (daemonStopped()) return terminal("errored", -1, OneLineSummary(mask(stoppedSummary())));
    terminal("canceled", -1, mask("canceled"));
  };
  [&] {
    // Closes a gap with StopAll, which sets stopping_ and copies the cancel functions under one
    // lock. A run registered after that copy is never canceled by it, but is sure to see the flag
    // here.
    if (stopping_.load()) return endCanceled();
    if (auto slots = deps_.slots(); slots && slots->capacity > 0) {
      // A run canceled while queued ends here with its final update alone, never having been
      // reported as running, and slot stays false so that nothing is released for it.
      if (!acquireCheckSlot(runCtx, slots->capacity)) return endCanceled();
      slot = true;
    }
    emitCheckRunRunning(runID, seq);
    // The daemon's folder moved away, or no room for the run's record on a
    // full disk: the run would be no one's to end should this daemon stop,
    // so it is not run, and says so while the stream is up.
    auto unrecordable = [&](const Err& e) {
      bool moved = AsError(e) && AsError(e)->Code == "agent_folder_replaced";
      return reportError(::tw::Error("agent_state_unwritable", "the daemon could not record the check run: " + e.Text(),
                                      moved ? "Put the daemon's folder back and start it again."
                                            : "Free space in the daemon's folder (.tw-agent) and run the check again."));
    };
    if (Err e = reserveCheckRunRoom(runID)) return unrecordable(e);
    TestPausePoint("check-room-reserved");
    // Only a replaced folder stops the run at this point. Other write failures are logged by
    // writeCheckRunRecord and the run goes on.
    if (Err e = save(); e) {
      if (auto coded = AsError(e); coded && coded->Code == "agent_folder_replaced") return unrecordable(e);
    }
    auto dir = makeTempDir("tarnwick-check-");
    if (!dir) return reportError(dir.error());
    scratch = *dir;
    // Recorded before the tree is written into it, so that a daemon killed during that work leaves
    // a folder the next start can find.
    rec.scratch = scratch;
    (void)save();
    if (Err e = materializeCheckTree(deps_.authContext(runCtx), client, msg.result_tree_id(),
                                     {spec->materialize_paths().begin(), spec->materialize_paths().end()}, scratch)) {
      // Both tests are needed: a canceled error while the run's own context is still live is a
      // failure and is reported as errored.
      if (isContextCancellation(e) && runCtx.Done()) return endCanceled();
      return reportError(e);
    }
    checks::CheckSpec check = CheckSpecFromProto(spec);
    check.Scope = msg.slice_id();
    checkexec::RunOptions ro;
    // Masked before the log is cut, so that no part of a secret shows at a
    // cut.
    ro.masker = masker;
    // Called back with what the run has started. The container and environment file are saved here
    // because recovery removes them by these names.
    ro.started = [&](const checkexec::RunStarted& st) {
      rec.keeperPid = st.keeper;
      rec.keeperStart = ProcessStartTicks(st.keeper).value_or(0);
      rec.runtime = st.runtime;
      rec.container = st.container;
      rec.envFile = st.envFile;
      (void)save();
    };
    // Setup commands alone are enough to make this false, even with no image or build named.
    bool hostCheck = check.Image.empty() && !check.Build && check.Setup.empty();
    if (hostCheck) {
      // The check's own HOME and TMPDIR.
      auto h = RunDirs::Make("tw-check-home-");
      if (!h) return reportError(h.error());
      home = std::move(*h);
      rec.home = home->root();
      (void)save();
      // Points into the optional declared outside the lambda, so the folders outlive the run that
      // uses them.
      ro.dirs = &*home;
    }
    auto run = RunCheck ? RunCheck(runCtx, scratch, check, ro) : checkexec::Run(runCtx, scratch, check, ro);
    checkexec::RunResult r;
    if (!run) {
      r.Status = "errored";
      r.ExitCode = -1;
      r.Summary = OneLineSummary(run.error().Text());
      r.Log = run.error().Text();
    } else {
      r = std::move(*run);
    }
    // A cancellation overrides the check's own result: one that passed just as the cancel came is
    // still reported as canceled with exit code -1. Its log is sent all the same.
    if (runCtx.Done()) {
      r.Status = daemonStopped() ? "errored" : "canceled";
      r.ExitCode = -1;
      r.Summary = daemonStopped() ? stoppedSummary() : "canceled";
    }
    if (!r.Log.empty()) emitCheckRunLog(runID, seq, mask(r.Log));
    terminal(r.Status, r.ExitCode, OneLineSummary(mask(r.Summary)));
  }();
  // Cleanup comes after the final update, so a folder that cannot be removed is only logged and
  // does not change the result.
  if (home) {
    std::string path = home->root();
    if (Err e = home->Remove()) deps_.writeErr(fmt::format("check home remove failed for {}: {}\n", path, e.Text()));
  }
  if (!scratch.empty()) {
    if (Err e = RemoveAllForce(scratch)) {
      deps_.writeErr(fmt::format("check workspace remove failed for {}: {}\n", scratch, e.Text()));
    }
  }
  if (slot) releaseCheckSlot();
  cancel();
  // Comes last because it may delete the record: while the folders exist, the record is what lets
  // a later start find them.
  clearCheckRun(runID);
}

Err CheckRuns::materializeCheckTree(const Context& ctx, const RepoClient& client, const std::string& rootTreeID,
                                 const std::vector<std::string>& paths, const std::string& scratch) {
  // Stays null when the host offers no cache. Held here so that the raw pointer passed below
  // remains valid for the whole call.
  std::shared_ptr<store::ObjectCache> cache;
  if (host_.ObjectCache) {
    auto c = host_.ObjectCache();
    if (!c) return c.error();
    cache = *c;
  }
  return MaterializeCheckTree(ctx, &client, cache.get(), host_.FetchCheckBatch, host_.CheckTreeWriter, rootTreeID,
                              paths, scratch);
}

void CheckRuns::emitSetupFailureForRunChecks(const v1::RunChecks& msg, const Err& err) {
  for (const auto& spec : msg.checks()) {
    std::string id = TrimSpace(spec.run_id());
    // Goes through the same registration as a real run, so an id already running or recently ended
    // is not reported as failed. clearCheckRun then remembers it, and a redelivery is refused.
    if (id.empty() || !startCheckRun(id, [] {})) continue;
    emitCheckRunError(id, 0, err);
    clearCheckRun(id);
  }
}

bool CheckRuns::startCheckRun(const std::string& runID, Context::CancelFunc cancel) {
  std::string id = TrimSpace(runID);
  if (id.empty()) return false;
  std::lock_guard<std::mutex> lock(mu_);
  // Looked up and added under one lock, so two handlers given the same id cannot both start it.
  if (checkRuns_.count(id) || recentCheckRuns_.count(id)) return false;
  checkRuns_[id] = std::move(cancel);
  return true;
}

void CheckRuns::clearCheckRun(const std::string& runID) {
  std::string id = TrimSpace(runID);
  if (id.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  checkRuns_.erase(id);
  // Done under the same lock as the erase, so there is no moment when the id is in neither set and
  // could be started again.
  rememberRecentCheckRunLocked(id);
  // The server had the final update before the run was done: nothing is
  // left to end.
  if (!checkRunOutboxes_.count(id)) removeCheckRunRecord(id);
}

// The caller holds mu_. The set answers lookups and the queue keeps the age order; both must hold
// the same ids.
void CheckRuns::rememberRecentCheckRunLocked(const std::string& runID) {
  if (recentCheckRuns_.count(runID)) {
    // A repeated id moves to the newest place. Left in twice, its older entry would later drop it
    // from the set while the newer one was still queued.
    recentCheckRunOrder_.erase(std::find(recentCheckRunOrder_.begin(), recentCheckRunOrder_.end(), runID));
  }
  recentCheckRuns_.insert(runID);
  recentCheckRunOrder_.push_back(runID);
  while (recentCheckRunOrder_.size() > kRecentCheckRuns) {
    recentCheckRuns_.erase(recentCheckRunOrder_.front());
    recentCheckRunOrder_.pop_front();
  }
}

void CheckRuns::HandleCancelCheckRun(const v1::CancelCheckRun& msg) {
  std::string id = TrimSpace(msg.run_id());
  if (id.empty()) return;
  Context::CancelFunc cancel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = checkRuns_.find(id);
    // A cancel for a run not registered yet is dropped, not kept for when the run arrives.
    if (it == checkRuns_.end()) return;
    cancel = it->second;
  }
  // Called on a copy, outside mu_, so that nothing the cancel sets off runs under that lock.
  if (cancel) cancel();
}

bool CheckRuns::acquireCheckSlot(const Context& ctx, int capacity) {
  // The callback takes slotMu_ before notifying; otherwise a cancel could fall between the
  // waiter's test and its sleep, and the wakeup would be lost. Declared before the lock, the
  // registration is dropped only after slotMu_ is released.
  auto reg = ctx.OnCancel([this] {
    std::lock_guard<std::mutex> lock(slotMu_);
    slotCv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(slotMu_);
  slotCv_.wait(lock, [&] { return ctx.Done() || slotsInUse_ < capacity; });
  // Cancellation wins even when a slot is free. No slot was counted, so the caller must not
  // release one.
  if (ctx.Done()) return false;
  ++slotsInUse_;
  slotsPeak_ = std::max(slotsPeak_, slotsInUse_);
  return true;
}

void CheckRuns::releaseCheckSlot() {
  std::lock_guard<std::mutex> lock(slotMu_);
  --slotsInUse_;
  // Wakes all waiters: a single wakeup could go to a canceled one, which leaves without using the
  // slot or passing the wakeup on.
  slotCv_.notify_all();
}

int CheckRuns::CheckSlotsPeak() const {
  std::lock_guard<std::mutex> lock(slotMu_);
  return slotsPeak_;
}

bool CheckRuns::ChecksIdle() const {
  if (activeHandlers_.load() > 0) return false;
  std::lock_guard<std::mutex> lock(mu_);
  // An outbox still present keeps the daemon busy even after its run has ended.
  return checkRuns_.empty() && checkRunOutboxes_.empty();
}

void CheckRuns::StopAll(const std::string& why) const {
  std::vector<Context::CancelFunc> cancels;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The reason and the flag are set before any cancel is called, so a run woken by it reports
    // errored with this text and not "canceled".
    stoppedSummary_ = why.empty() ? std::string(kDaemonStoppedSummary) : std::string(kDaemonStoppedSummary) + ": " + why;
    stopping_.store(true);
    for (const auto& [id, cancel] : checkRuns_) cancels.push_back(cancel);
  }
  for (auto& c : cancels) {
    if (c) c();
  }
}

std::string CheckRuns::stoppedSummary() const {
  std::lock_guard<std::mutex> lock(mu_);
  // The plain text serves when the base context ended without a call to StopAll.
  return stoppedSummary_.empty() ? std::string(kDaemonStoppedSummary) : stoppedSummary_;
}

bool CheckRuns::CheckRunActive(const std::string& runID) const {
  std::lock_guard<std::mutex> lock(mu_);
  return checkRuns_.count(TrimSpace(runID)) > 0;
}

}  // namespace tw::agentd
