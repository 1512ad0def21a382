// The numbered outbox shared by conversation events and check-run updates:
// messages kept in client_seq order until the server acknowledges them,
// sent at once while a stream is up and again on each new stream. Included
// by daemon.h.
#ifndef TW_AGENTD_OUTBOX_H_
#define TW_AGENTD_OUTBOX_H_

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tw::agentd {

// One outbox's messages and marks, guarded by its owner's lock.
template <class Msg>
struct OutboxState {
  std::deque<Msg> pending;  // ascending client_seq
  int64_t ackedClientSeq = 0;
  int64_t flushedSeq = 0;   // highest client_seq handed to flushQueue
  uint64_t flushQueue = 0;  // serial of the queue flushedSeq refers to
  // One flush at a time; a flush asked for meanwhile is done by the
  // running one before it stops.
  bool flushing = false;
  bool flushAgain = false;

  // Raises the acknowledged mark and drops what it covers; `dropped` sees
  // each removed message.
  void Ack(int64_t seq, const std::function<void(const Msg&)>& dropped = {}) {
    if (seq > ackedClientSeq) ackedClientSeq = seq;
    while (!pending.empty() && pending.front().client_seq() <= ackedClientSeq) {
      if (dropped) dropped(pending.front());
      pending.pop_front();
    }
  }
};

// At most this many stand-ins for missing numbers are made per round of a
// flush: a gap of any size costs a bounded amount of memory.
inline constexpr size_t kOutboxLostPerRound = 512;

// Sends the outbox's due messages in order on the current queue. A new
// queue (another stream) starts again after the acknowledged mark. Nothing
// waits for room in the queue while holding `mu`: acknowledgements, applied
// by the receiving task, are never held up by a full queue. `Queue` offers
// serial() and Send(ctx, DaemonMessage) -> Err; `wrap` makes the message.
// With `lost`, each number missing below a due message (one the outbox
// dropped before it was sent) is sent as lost(number) in its place: the
// server acknowledges only up to its first missing number, so a silent gap
// would hold back every later acknowledgement.
template <class Msg, class Queue, class DaemonMsg>
void FlushOutbox(std::mutex& mu, OutboxState<Msg>& st, const std::function<std::shared_ptr<Queue>()>& current,
                 const std::function<DaemonMsg(Msg)>& wrap, const std::function<bool(Queue&, DaemonMsg)>& send,
                 const std::function<Msg(int64_t)>& lost = {}) {
  std::unique_lock<std::mutex> lock(mu);
  if (st.flushing) {
    st.flushAgain = true;
    return;
  }
  st.flushing = true;
  for (;;) {
    st.flushAgain = false;
    std::shared_ptr<Queue> q = current();
    if (!q) break;
    if (q->serial() != st.flushQueue) {
      st.flushQueue = q->serial();
      st.flushedSeq = st.ackedClientSeq;
    }
    std::vector<Msg> due;
    int64_t next = std::max(st.flushedSeq, st.ackedClientSeq) + 1;
    size_t stand = 0;
    for (const auto& m : st.pending) {
      if (m.client_seq() <= st.flushedSeq) continue;
      if (lost) {
        for (; next < m.client_seq() && stand < kOutboxLostPerRound; ++next, ++stand) due.push_back(lost(next));
        if (next < m.client_seq()) break;  // the rest of the gap in the next round
      }
      due.push_back(m);
      next = m.client_seq() + 1;
    }
    if (due.empty()) {
      if (st.flushAgain) continue;
      break;
    }
    lock.unlock();
    bool failed = false;
    for (auto& m : due) {
      int64_t seq = m.client_seq();
      if (!send(*q, wrap(std::move(m)))) {
        failed = true;
        break;
      }
      std::lock_guard<std::mutex> relock(mu);
      if (st.flushQueue == q->serial() && seq > st.flushedSeq) st.flushedSeq = seq;
    }
    lock.lock();
    if (failed) break;
  }
  st.flushing = false;
}

}  // namespace tw::agentd

#endif  // TW_AGENTD_OUTBOX_H_
