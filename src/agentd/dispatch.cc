// What the server sends on the agent stream, routed by payload, and the
// conversation event outbox that survives lost streams.
#include <fmt/format.h>

#include "agentd/daemon.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/text.h"

namespace tw::agentd {
namespace {

size_t eventBytes(const v1::AgentEvent& ev) {
  return ev.text().size() + ev.data_json().size() + ev.item_id().size() + ev.conversation_id().size() +
         ev.role().size() + ev.type().size();
}

// Protobuf refuses to parse a string field holding invalid UTF-8: one such
// event would break every stream it is sent on.
void makeValidUTF8(v1::AgentEvent& ev) {
  auto fix = [](const std::string& s) { return ValidUTF8(s) ? s : ToValidUTF8(s); };
  ev.set_conversation_id(fix(ev.conversation_id()));
  ev.set_role(fix(ev.role()));
  ev.set_type(fix(ev.type()));
  ev.set_text(fix(ev.text()));
  ev.set_data_json(fix(ev.data_json()));
  ev.set_item_id(fix(ev.item_id()));
}

}  // namespace

void Daemon::HandleServerMessage(const Context& streamCtx, const Context::CancelFunc& streamCancel,
                                 const v1::ServerMessage& msg) {
  auto ownTask = [this](bool work, std::function<void()> fn) {
    if (work) {
      beginWork();
    } else {
      markActivity();
    }
    startTask([this, work, fn = std::move(fn)] {
      fn();
      if (work) endWork();
    });
  };
  switch (msg.payload_case()) {
    case v1::ServerMessage::kRegistered:
      return;
    case v1::ServerMessage::kStart: {
      std::string id = msg.start().conversation_id();
      ownTask(true, [this, streamCtx, id] {
        sendSystemError(streamCtx, id,
                        MakeError(
                            "this daemon runs checks only (tw agent start --ci); start a conversation on another "
                            "daemon"));
      });
      return;
    }
    case v1::ServerMessage::kUserMessage: {
      std::string id = msg.user_message().conversation_id();
      ownTask(true, [this, streamCtx, id] {
        sendSystemError(streamCtx, id, MakeError(fmt::format("agent conversation is not ready: {}", id)));
      });
      return;
    }
    case v1::ServerMessage::kCancel:
      markActivity();
      return;
    case v1::ServerMessage::kPing: {
      // The receiving task never waits on the queue: with the queue full a
      // ping answer is dropped, the heartbeat speaks for the stream.
      auto q = currentQueue();
      if (!q) {
        streamCancel();
        return;
      }
      v1::DaemonMessage hb;
      hb.mutable_heartbeat();
      if (!q->TrySend(std::move(hb)) && q->done().Raised()) streamCancel();
      return;
    }
    case v1::ServerMessage::kAck:
      HandleEventAck(msg.ack());
      return;
    case v1::ServerMessage::kClose:
    case v1::ServerMessage::kReconcile:
      ownTask(false, [] {});
      return;
    case v1::ServerMessage::kRunChecks: {
      const auto& rc = msg.run_checks();
      std::vector<std::string> ids;
      for (const auto& c : rc.checks()) {
        std::string id = TrimSpace(c.run_id());
        if (!id.empty()) ids.push_back(TerminalSafeLine(id));
      }
      writeErr(fmt::format("agent received RunChecks: checks={} run_ids=[{}]\n", rc.checks_size(),
                           fmt::join(ids, " ")));
      ownTask(true, [] {});
      return;
    }
    case v1::ServerMessage::kCancelCheck:
    case v1::ServerMessage::kCheckAck:
      markActivity();
      return;
    case v1::ServerMessage::PAYLOAD_NOT_SET:
      return;
  }
}

std::shared_ptr<Conversation> Daemon::AddConversation(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& c = conversations_[id];
  if (!c) c = std::make_shared<Conversation>(id);
  return c;
}

std::shared_ptr<Conversation> Daemon::FindConversation(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = conversations_.find(id);
  return it == conversations_.end() ? nullptr : it->second;
}

ConversationOutbox::Snapshot ConversationOutbox::Inspect() const {
  std::lock_guard<std::mutex> lock(outMu_);
  Snapshot s;
  s.nextClientSeq = nextClientSeq_;
  s.ackedClientSeq = ackedClientSeq_;
  s.flushedSeq = flushedSeq_;
  s.pendingBytes = pendingBytes_;
  for (const auto& ev : pending_) s.pendingSeqs.push_back(ev.client_seq());
  return s;
}

void Daemon::emitConversationEvent(Conversation& conv, v1::AgentEvent ev) {
  makeValidUTF8(ev);
  ConversationOutbox& ob = conv.Outbox;
  {
    std::lock_guard<std::mutex> lock(ob.outMu_);
    ev.set_client_seq(++ob.nextClientSeq_);
    ob.pendingBytes_ += eventBytes(ev);
    ob.pending_.push_back(std::move(ev));
    bool overflow = false;
    while (ob.pending_.size() > kOutboxMaxEvents || (ob.pendingBytes_ > kOutboxMaxBytes && ob.pending_.size() > 1)) {
      ob.pendingBytes_ -= eventBytes(ob.pending_.front());
      ob.pending_.pop_front();
      overflow = true;
    }
    if (overflow) writeErr("agent outbound buffer overflow for " + ob.id_ + "; dropping oldest event\n");
  }
  flushPending(conv);
}

// Sends the outbox's due events in order. Nothing waits for room in the
// queue while holding the outbox lock: acknowledgements, which the receiving
// task applies, are never held up by a full queue.
void Daemon::flushPending(Conversation& conv) {
  ConversationOutbox& ob = conv.Outbox;
  std::unique_lock<std::mutex> lock(ob.outMu_);
  if (ob.flushing_) {
    ob.flushAgain_ = true;
    return;
  }
  ob.flushing_ = true;
  for (;;) {
    ob.flushAgain_ = false;
    std::shared_ptr<SendQueue> q = currentQueue();
    if (!q) break;
    if (q->serial() != ob.flushQueue_) {
      ob.flushQueue_ = q->serial();
      ob.flushedSeq_ = ob.ackedClientSeq_;
    }
    std::vector<v1::AgentEvent> due;
    for (const auto& ev : ob.pending_) {
      if (ev.client_seq() > ob.flushedSeq_) due.push_back(ev);
    }
    if (due.empty()) {
      if (ob.flushAgain_) continue;
      break;
    }
    lock.unlock();
    bool failed = false;
    for (auto& ev : due) {
      int64_t seq = ev.client_seq();
      v1::DaemonMessage m;
      *m.mutable_event() = std::move(ev);
      if (q->Send(Context::Background(), std::move(m))) {
        failed = true;
        break;
      }
      std::lock_guard<std::mutex> relock(ob.outMu_);
      if (ob.flushQueue_ == q->serial() && seq > ob.flushedSeq_) ob.flushedSeq_ = seq;
    }
    lock.lock();
    if (failed) break;
  }
  ob.flushing_ = false;
}

void Daemon::HandleEventAck(const v1::EventAck& ack) {
  auto conv = FindConversation(TrimSpace(ack.conversation_id()));
  if (!conv) return;
  ConversationOutbox& ob = conv->Outbox;
  std::lock_guard<std::mutex> lock(ob.outMu_);
  if (ack.acked_client_seq() > ob.ackedClientSeq_) ob.ackedClientSeq_ = ack.acked_client_seq();
  while (!ob.pending_.empty() && ob.pending_.front().client_seq() <= ob.ackedClientSeq_) {
    ob.pendingBytes_ -= eventBytes(ob.pending_.front());
    ob.pending_.pop_front();
  }
}

void Daemon::resendPendingAll() {
  std::vector<std::shared_ptr<Conversation>> convs;
  std::vector<std::shared_ptr<CheckRunOutbox>> outboxes;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [id, c] : conversations_) convs.push_back(c);
    for (auto& [id, o] : checkRunOutboxes_) outboxes.push_back(o);
  }
  for (auto& c : convs) flushPending(*c);
  for (auto& o : outboxes) o->Flush();
}

Err Daemon::sendDaemonMessage(const Context& ctx, v1::DaemonMessage msg) {
  auto q = currentQueue();
  if (!q) return Canceled();
  return q->Send(ctx, std::move(msg));
}

void Daemon::sendSystemError(const Context& ctx, const std::string& conversationID, const Err& err) {
  if (TrimSpace(conversationID).empty()) return;
  v1::AgentEvent ev;
  ev.set_conversation_id(conversationID);
  ev.set_role("system");
  ev.set_type("error");
  ev.set_text(err.Text());
  ev.set_final(true);
  if (auto conv = FindConversation(conversationID)) {
    emitConversationEvent(*conv, std::move(ev));
    return;
  }
  makeValidUTF8(ev);
  v1::DaemonMessage m;
  *m.mutable_event() = std::move(ev);
  (void)sendDaemonMessage(ctx, std::move(m));
}

}  // namespace tw::agentd
