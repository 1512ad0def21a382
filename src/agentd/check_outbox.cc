// Check-run outboxes: one per run, holding the run's updates until the
// server acknowledges them, resent on every new stream; at most 256 pending
// updates (only log chunks are dropped) and 128 outboxes (only finished
// runs' are evicted).
#include <algorithm>

#include "agentd/check_runs.h"
#include "agentd/daemon.h"
#include "base/strings.h"
#include "base/text.h"

namespace tw::agentd {
namespace {

// Updates with a status or the final mark are not log chunks and so are kept when the outbox
// overflows.
bool isLogChunk(const v1::CheckRunUpdate& u) { return u.status().empty() && !u.final(); }

}  // namespace

CheckRunOutbox::Snapshot CheckRunOutbox::Inspect() const {
  std::lock_guard<std::mutex> lock(outMu_);
  Snapshot s;
  s.ackedClientSeq = st_.ackedClientSeq;
  s.flushedSeq = st_.flushedSeq;
  s.terminal = terminal_;
  for (const auto& u : st_.pending) s.pendingSeqs.push_back(u.client_seq());
  return s;
}

// The caller holds outMu_. Nothing here sets terminal_ back, so once a final update has been added
// the run counts as finished for acknowledgement and eviction.
void CheckRunOutbox::AppendLocked(v1::CheckRunUpdate u) {
  if (u.final()) terminal_ = true;
  st_.pending.push_back(std::move(u));
  DropOverflowLocked();
}

// Removes the oldest log chunks first, which can be the one just added if no other is pending.
// When no log chunk is left the list is allowed to stay above the limit. The caller holds outMu_.
void CheckRunOutbox::DropOverflowLocked() {
  while (st_.pending.size() > kCheckRunOutboxMaxPending) {
    auto it = std::find_if(st_.pending.begin(), st_.pending.end(), isLogChunk);
    if (it == st_.pending.end()) return;
    st_.pending.erase(it);
  }
}

void CheckRunOutbox::AckLocked(int64_t seq) { st_.Ack(seq); }

// ---- emitting

void CheckRuns::emitCheckRunRunning(const std::string& runID, int64_t& seq) {
  if (TrimSpace(runID).empty()) return;
  v1::CheckRunUpdate u;
  u.set_run_id(runID);
  u.set_status("running");
  // seq belongs to the caller and moves on before use: from 0 the first update gets 1. Log and
  // terminal updates continue the same count, while a call that returns early leaves it as it was.
  u.set_client_seq(++seq);
  sendCheckRunUpdate(std::move(u));
}

void CheckRuns::emitCheckRunLog(const std::string& runID, int64_t& seq, const std::string& text) {
  if (TrimSpace(runID).empty() || text.empty()) return;
  v1::CheckRunUpdate u;
  u.set_run_id(runID);
  u.set_log_chunk(text);
  u.set_stream("stdout");
  u.set_client_seq(++seq);
  sendCheckRunUpdate(std::move(u));
}

void CheckRuns::emitCheckRunTerminal(const std::string& runID, int64_t& seq, const std::string& status, int32_t exitCode,
                                  const std::string& summary) {
  if (TrimSpace(runID).empty()) return;
  v1::CheckRunUpdate u;
  u.set_run_id(runID);
  u.set_status(status);
  u.set_exit_code(exitCode);
  u.set_final(true);
  u.set_summary(summary);
  u.set_client_seq(++seq);
  sendCheckRunUpdate(std::move(u));
}

// seq is a copy here, so this should be the last thing sent for a run: from 4, the log gets 5 and
// the terminal update 6, but the caller still holds 4. With an empty error text the log is skipped
// and the terminal update gets 5.
void CheckRuns::emitCheckRunError(const std::string& runID, int64_t seq, const Err& err) {
  if (!err) return;
  emitCheckRunLog(runID, seq, err.Text());
  emitCheckRunTerminal(runID, seq, "errored", -1, OneLineSummary(err.Text()));
}

void CheckRuns::sendCheckRunUpdate(v1::CheckRunUpdate u) {
  std::string id = TrimSpace(u.run_id());
  if (id.empty()) return;
  u.set_run_id(ToValidUTF8(id));
  // Check output may be binary: a string field that is not UTF-8 makes the
  // server refuse the whole stream, again on every resend.
  if (!ValidUTF8(u.log_chunk())) u.set_log_chunk(ToValidUTF8(u.log_chunk()));
  if (!ValidUTF8(u.summary())) u.set_summary(ToValidUTF8(u.summary()));
  if (!ValidUTF8(u.status())) u.set_status(ToValidUTF8(u.status()));
  std::shared_ptr<CheckRunOutbox> ob;
  for (;;) {
    ob = ensureCheckRunOutbox(u.run_id());
    std::lock_guard<std::mutex> lock(ob->outMu_);
    // Between the lookup and the lock another thread may have removed this outbox. An update added
    // to it then would not be found by ResendPending, so the lookup is repeated. Here mu_ is taken
    // while outMu_ is held; no code in these methods may do it the other way round, or two threads
    // could block each other.
    if (!isCurrentCheckRunOutbox(u.run_id(), ob)) continue;
    ob->AppendLocked(std::move(u));
    break;
  }
  // Only after the lock above is released, since the flush is handed outMu_ to lock for itself.
  flushCheckRunPending(*ob);
  enforceCheckRunOutboxLimit();
}

std::shared_ptr<CheckRunOutbox> CheckRuns::ensureCheckRunOutbox(const std::string& runID) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& ob = checkRunOutboxes_[runID];
  if (!ob) {
    ob = std::make_shared<CheckRunOutbox>(runID);
    // Noted only at creation, so the list runs from the oldest outbox to the newest, the order
    // eviction goes by.
    checkRunOutboxOrder_.push_back(runID);
  }
  return ob;
}

bool CheckRuns::isCurrentCheckRunOutbox(const std::string& runID, const std::shared_ptr<CheckRunOutbox>& ob) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = checkRunOutboxes_.find(runID);
  return it != checkRunOutboxes_.end() && it->second == ob;
}

void CheckRuns::flushCheckRunPending(CheckRunOutbox& ob) {
  FlushOutbox<v1::CheckRunUpdate, SendQueue, v1::DaemonMessage>(
      ob.outMu_, ob.st_, deps_.queue,
      [](v1::CheckRunUpdate u) {
        v1::DaemonMessage m;
        *m.mutable_check_update() = std::move(u);
        return m;
      },
      [](SendQueue& q, v1::DaemonMessage m) { return !q.Send(Context::Background(), std::move(m)); });
}

void CheckRuns::ResendPending() {
  std::vector<std::shared_ptr<CheckRunOutbox>> outboxes;
  {
    // Only the pointers are gathered under mu_; flushing with it held would reverse the lock
    // order. The shared pointers keep an outbox alive if it is removed meanwhile.
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [id, o] : checkRunOutboxes_) outboxes.push_back(o);
  }
  for (auto& o : outboxes) flushCheckRunPending(*o);
}

void CheckRuns::HandleCheckRunAck(const v1::CheckRunAck& ack) {
  std::string id = TrimSpace(ack.run_id());
  if (id.empty()) return;
  std::shared_ptr<CheckRunOutbox> ob;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = checkRunOutboxes_.find(id);
    // An acknowledgement for an outbox already removed, such as a repeated one, is ignored.
    if (it == checkRunOutboxes_.end()) return;
    ob = it->second;
  }
  std::lock_guard<std::mutex> lock(ob->outMu_);
  ob->AckLocked(ack.acked_client_seq());
  // Both are needed: a running check with nothing pending will send more, and a finished one may
  // still wait for its final update to be acknowledged.
  if (ob->st_.pending.empty() && ob->terminal_) {
    std::lock_guard<std::mutex> dl(mu_);
    auto it = checkRunOutboxes_.find(id);
    if (it != checkRunOutboxes_.end() && it->second == ob) removeCheckRunOutboxLocked(id);
  }
}

// The caller holds mu_. The map and the order list change together, or eviction would go by ids
// that are gone.
void CheckRuns::removeCheckRunOutboxLocked(const std::string& runID) {
  checkRunOutboxes_.erase(runID);
  auto it = std::find(checkRunOutboxOrder_.begin(), checkRunOutboxOrder_.end(), runID);
  if (it != checkRunOutboxOrder_.end()) checkRunOutboxOrder_.erase(it);
  // The server has the final update (or it was given up): once the run is
  // done too, no later daemon has anything to end.
  if (!checkRuns_.count(runID)) removeCheckRunRecord(runID);
}

void CheckRuns::enforceCheckRunOutboxLimit() {
  for (;;) {
    std::vector<std::string> order;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (checkRunOutboxes_.size() <= kCheckRunOutboxMax) return;
      order.assign(checkRunOutboxOrder_.begin(), checkRunOutboxOrder_.end());
    }
    // The search runs without mu_, because it takes each outbox's own lock. That is why the victim
    // is looked up again before it is removed.
    auto victim = oldestEvictableCheckRunOutbox(order);
    if (!victim) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (checkRunOutboxes_.count(*victim)) removeCheckRunOutboxLocked(*victim);
  }
}

// Prefers a finished run with nothing left to send. Given A finished with updates pending, B still
// running and C finished and empty, C is chosen; without C it is A, whose pending updates are then
// lost. With only running checks there is no victim, and the count stays above the limit.
std::optional<std::string> CheckRuns::oldestEvictableCheckRunOutbox(const std::vector<std::string>& runIDs) {
  std::optional<std::string> firstTerminal;
  for (const auto& id : runIDs) {
    std::shared_ptr<CheckRunOutbox> ob;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = checkRunOutboxes_.find(id);
      if (it == checkRunOutboxes_.end()) continue;
      ob = it->second;
    }
    std::lock_guard<std::mutex> lock(ob->outMu_);
    if (!ob->terminal_) continue;
    if (ob->st_.pending.empty()) return id;
    if (!firstTerminal) firstTerminal = id;
  }
  return firstTerminal;
}

std::shared_ptr<CheckRunOutbox> CheckRuns::FindCheckRunOutbox(const std::string& runID) const {
  std::lock_guard<std::mutex> lock(mu_);
  // Trimmed because sendCheckRunUpdate files outboxes under the trimmed id.
  auto it = checkRunOutboxes_.find(TrimSpace(runID));
  return it == checkRunOutboxes_.end() ? nullptr : it->second;
}

size_t CheckRuns::CheckRunOutboxCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return checkRunOutboxes_.size();
}

}  // namespace tw::agentd
