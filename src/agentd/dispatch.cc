// What the server sends on the agent stream, routed by payload, and the
// conversation event outbox that survives lost streams.
#include <fmt/format.h>

#include "agentd/conversation.h"
#include "agentd/daemon.h"
#include "base/strings.h"
#include "base/test_pause.h"
#include "base/terminal_text.h"
#include "base/text.h"

namespace tw::agentd {
size_t eventBytes(const v1::AgentEvent& ev) {
  return ev.text().size() + ev.data_json().size() + ev.item_id().size() + ev.conversation_id().size() +
         ev.role().size() + ev.type().size();
}

// Protobuf refuses to parse a string field holding invalid UTF-8: one such
// event would break every stream it is sent on.
void makeEventValidUTF8(v1::AgentEvent& ev) {
  // Valid texts are left in place: a streamed text can be many megabytes.
  auto fix = [](std::string* s) {
    if (!ValidUTF8(*s)) *s = ToValidUTF8(*s);
  };
  fix(ev.mutable_conversation_id());
  fix(ev.mutable_role());
  fix(ev.mutable_type());
  fix(ev.mutable_text());
  fix(ev.mutable_data_json());
  fix(ev.mutable_item_id());
}

// A user message's handling may wait (for its conversation's start, for the
// turn before it) and then runs a whole turn: the reader that meets one runs
// it itself once it has passed the reading on, the quickest way to the
// runtime. The work holds copies of what it uses.
std::function<void()> Daemon::claimServerMessage(const Context& streamCtx, const v1::ServerMessage& msg) {
  if (msg.payload_case() != v1::ServerMessage::kUserMessage) return nullptr;
  beginWork();
  // The turn ticket is taken here, on the reading thread, so turns keep the
  // order the messages arrived in.
  auto conv = FindConversation(TrimSpace(msg.user_message().conversation_id()));
  int64_t ticket = conv ? static_cast<int64_t>(conv->takeTurnTicket()) : -1;
  return [this, streamCtx, um = msg.user_message(), conv = std::move(conv), ticket] {
    HandleUserMessage(streamCtx, um, conv, ticket);
    endWork();
  };
}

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
      v1::StartConversation start = msg.start();
      // The record exists before the next message is read: a user message
      // right behind the start waits for it instead of finding nothing.
      // The task hosts that record: a close read before the task runs takes
      // it out of the table, and a record made afresh would outlive the close.
      std::shared_ptr<Conversation> claimed;
      if (RuntimeImpl) {
        if (auto c = createConversation(TrimSpace(start.conversation_id()))) claimed = *c;
      }
      ownTask(true, [this, streamCtx, start, claimed] { HandleStartConversation(streamCtx, start, claimed); });
      return;
    }
    case v1::ServerMessage::kUserMessage:
      if (auto work = claimServerMessage(streamCtx, msg)) startTask(std::move(work));
      return;
    case v1::ServerMessage::kCancel:
      markActivity();
      HandleCancelConversation(msg.cancel());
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
    case v1::ServerMessage::kClose: {
      v1::CloseWorkspace close = msg.close();
      ownTask(false, [this, close] { HandleCloseWorkspace(close); });
      return;
    }
    case v1::ServerMessage::kReconcile: {
      v1::ReconcileWorkspaces rec = msg.reconcile();
      ownTask(false, [this, rec] { HandleReconcileWorkspaces(rec); });
      return;
    }
    case v1::ServerMessage::kRunChecks: {
      const auto& rc = msg.run_checks();
      std::vector<std::string> ids;
      for (const auto& c : rc.checks()) {
        std::string id = TrimSpace(c.run_id());
        if (!id.empty()) ids.push_back(TerminalSafeLine(id));
      }
      writeErr(fmt::format("agent received RunChecks: checks={} run_ids=[{}]\n", rc.checks_size(),
                           fmt::join(ids, " ")));
      ownTask(true, [this, rc] { checks_.HandleRunChecks(rc); });
      return;
    }
    case v1::ServerMessage::kCancelCheck:
      markActivity();
      checks_.HandleCancelCheckRun(msg.cancel_check());
      return;
    case v1::ServerMessage::kCheckAck:
      markActivity();
      checks_.HandleCheckRunAck(msg.check_ack());
      return;
    case v1::ServerMessage::PAYLOAD_NOT_SET:
      return;
  }
}

ConversationOutbox::Snapshot ConversationOutbox::Inspect() const {
  std::lock_guard<std::mutex> lock(outMu_);
  Snapshot s;
  s.nextClientSeq = nextClientSeq_;
  s.ackedClientSeq = st_.ackedClientSeq;
  s.flushedSeq = st_.flushedSeq;
  s.pendingBytes = pendingBytes_;
  for (const auto& ev : st_.pending) s.pendingSeqs.push_back(ev.client_seq());
  return s;
}

void Daemon::emitConversationEvent(Conversation& conv, v1::AgentEvent ev, bool closesTurn) {
  makeEventValidUTF8(ev);
  ConversationOutbox& ob = conv.Outbox;
  {
    std::lock_guard<std::mutex> lock(ob.outMu_);
    ev.set_client_seq(++ob.nextClientSeq_);
    // On disk before it can be sent, so that no acknowledgement comes
    // first: a daemon that stops before the server has it leaves it to the
    // next start.
    if (!recordOutboxEventLogged(ob, ev)) {
      ob.recordLost_ = true;
    } else if (closesTurn && !ob.recordLost_) {
      markTurnClosed(ob.id_);
    }
    ob.pendingBytes_ += eventBytes(ev);
    auto& pending = ob.st_.pending;
    pending.push_back(std::move(ev));
    // The oldest go first; their numbers are said lost when the outbox is
    // next sent (see FlushOutbox), so acknowledgements go on past them.
    bool overflow = false;
    while (pending.size() > kOutboxMaxEvents || (ob.pendingBytes_ > kOutboxMaxBytes && pending.size() > 1)) {
      ob.pendingBytes_ -= eventBytes(pending.front());
      dropOutboxRecord(ob.id_, pending.front().client_seq());
      pending.pop_front();
      overflow = true;
    }
    if (overflow) writeErr("agent outbound buffer overflow for " + ob.id_ + "; dropping oldest event\n");
  }
  flushPending(conv);
}

// Sends the outbox's due events in order (see FlushOutbox).
void Daemon::flushPending(Conversation& conv) {
  ConversationOutbox& ob = conv.Outbox;
  // Numbered from 0 until the registration's resend settles the numbering.
  if (ob.seqBaseUnknown_.load(std::memory_order_acquire)) return;
  FlushOutbox<v1::AgentEvent, SendQueue, v1::DaemonMessage>(
      ob.outMu_, ob.st_, [this] { return currentQueue(); },
      [](v1::AgentEvent ev) {
        v1::DaemonMessage m;
        *m.mutable_event() = std::move(ev);
        return m;
      },
      [](SendQueue& q, v1::DaemonMessage m) { return !q.SendNow(Context::Background(), std::move(m)); },
      [&ob](int64_t seq) { return LostEvent(ob.conversationID(), seq); });
}

void Daemon::HandleEventAck(const v1::EventAck& ack) {
  auto conv = FindConversation(TrimSpace(ack.conversation_id()));
  if (!conv) return;
  ConversationOutbox& ob = conv->Outbox;
  {
    std::lock_guard<std::mutex> lock(ob.outMu_);
    ob.st_.Ack(ack.acked_client_seq(), [&](const v1::AgentEvent& ev) {
      ob.pendingBytes_ -= eventBytes(ev);
      dropOutboxRecord(ob.id_, ev.client_seq());
    });
    // A turn some of whose events went unrecorded: once the server has
    // everything, there is nothing left to report.
    if (ob.recordLost_ && !ob.turnOpen_ && ob.st_.pending.empty()) {
      ob.recordLost_ = false;
      ob.refusedFrom_ = -1;
      ob.refusedSeqs_.clear();
      markTurnClosed(ob.id_);
    }
  }
  TestPausePoint("event-acked");
}

void Daemon::resendPendingAll() {
  std::vector<std::shared_ptr<Conversation>> convs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [id, c] : conversations_) convs.push_back(c);
  }
  for (auto& c : convs) {
    if (c->Outbox.seqBaseUnknown_.load(std::memory_order_acquire)) {
      // Loaded while the server could not be asked. Should it fail again
      // with the stream up, the events go out numbered as they are rather
      // than stay held.
      auto top = serverClientSeqTop(c->ID);
      if (!top) {
        writeErr("agent could not read the events of conversation " + c->ID + ": " + top.error().Text() +
                 "; numbering its new events from 1\n");
      }
      settleOutboxNumbering(*c, top ? *top : 0);
    }
    flushPending(*c);
  }
  checks_.ResendPending();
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
  makeEventValidUTF8(ev);
  v1::DaemonMessage m;
  *m.mutable_event() = std::move(ev);
  (void)sendDaemonMessage(ctx, std::move(m));
}

}  // namespace tw::agentd
