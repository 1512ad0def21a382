// The conversation messages of the stream: start (key, workspace, started),
// a user message (one runtime turn, its events, the capture), cancel; the
// runtime session of a conversation and the transcript a new thread gets.
#include <fmt/format.h>

#include <future>

#include "agentd/conversation.h"
#include "agentd/daemon.h"
#include "agentd/instructions.h"
#include "agentd/runtime.h"
#include "agentd/turn.h"
#include "base/strings.h"
#include "base/test_pause.h"
#include "base/text.h"
#include <grpcpp/channel.h>

#include "rpc/call.h"

namespace tw::agentd {
namespace {

constexpr size_t kTranscriptMaxBytes = 24000;

}  // namespace

std::string RenderTranscript(const std::vector<v1::ConversationEvent>& events) {
  std::vector<std::string> entries;
  for (const auto& ev : events) {
    std::string text = TrimSpace(ev.text());
    if (text.empty()) continue;
    std::string label;
    if (ev.type() == "message") {
      label = ev.role() == "user" ? "User" : ev.role() == "agent" ? "Assistant" : "System";
    } else if (ev.type() == "tool_call") {
      label = "Tool call";
    } else {
      continue;
    }
    entries.push_back("[" + label + "] " + text);
  }
  if (entries.empty()) return {};
  std::string joined = Join(entries, "\n\n");
  if (joined.size() > kTranscriptMaxBytes) {
    std::string tail = joined.substr(joined.size() - kTranscriptMaxBytes);
    // Drop what is not valid UTF-8, such as a character cut at the start.
    std::string clean;
    for (size_t i = 0; i < tail.size();) {
      DecodedRune r = DecodeRune(std::string_view(tail).substr(i));
      if (r.size == 0) break;
      if (!(r.rune == 0xFFFD && r.size == 1)) clean.append(tail, i, r.size);
      i += r.size;
    }
    joined = std::move(clean);
  }
  return "You are resuming an existing conversation. The transcript so far is below; use it as context and do not "
         "repeat work already completed.\n\n--- transcript start ---\n" +
         joined + "\n--- transcript end ---";
}

void Daemon::closeConversationSession(Conversation& conv) {
  if (auto s = conv.swapSession(nullptr)) s->Close();
}

Result<std::shared_ptr<Session>> Daemon::ensureSession(const Context& base, const Context& turn, Conversation& conv,
                                                       const std::function<Result<EnvMap>()>& env) {
  if (auto s = conv.session(); s && s->Alive()) return s;
  // A runtime that never answers its handshake would otherwise hold the
  // turn, and a close waiting for it, until the daemon stops.
  auto [life, endLife] = base.WithCancel();
  auto cutOpening = turn.OnCancel([endLife = endLife] { endLife(); });
  auto vars = env();
  if (!vars) return vars.error();
  Context ctx = WithRuntimeEnv(life, *vars);
  if (auto old = conv.swapSession(nullptr)) old->Close();
  std::string thread = conv.getThreadID();
  std::string instructions =
      WorkspaceInstructions(ConversationIncludedPaths(conv.workdir).value_or(std::vector<std::string>{}));
  std::string id = conv.ID;
  if (!RuntimeImpl) return MakeError("this daemon has no agent runtime");
  TranscriptFunc transcript = [this, id](const Context& c) { return fetchConversationTranscript(c, id); };
  if (thread.empty()) {
    // Nothing to resume: the new thread needs the transcript for certain,
    // so it is fetched while the runtime starts instead of after.
    auto fetched = std::async(std::launch::async, [this, ctx, id] { return fetchConversationTranscript(ctx, id); })
                       .share();
    transcript = [fetched](const Context&) { return fetched.get(); };
  }
  auto s = RuntimeImpl->OpenSession(ctx, conv.workdir, thread, instructions, transcript);
  cutOpening = Context::Registration();
  if (!s) return turn.Done() ? turn.Error() : s.error();
  if (auto stale = conv.swapSession(*s)) stale->Close();
  return *s;
}

Result<std::string> Daemon::fetchConversationTranscript(const Context& ctx, const std::string& id) {
  auto conn = dial(ctx, Host.ServerAddr);
  if (!conn) return conn.error();
  v1::GetConversationEventsRequest req;
  req.set_conversation_id(id);
  auto stub = v1::AgentService::NewStub(conn->Channel());
  auto resp = rpc::Call(*conn, authContext(ctx), "AgentService/GetConversationEvents",
                        [&](grpc::ClientContext& c, v1::GetConversationEventsResponse* out) {
                          return stub->GetConversationEvents(&c, req, out);
                        });
  if (!resp) return resp.error();
  return RenderTranscript({resp->events().begin(), resp->events().end()});
}

void Daemon::HandleStartConversation(const Context& ctx, const v1::StartConversation& msg,
                                     std::shared_ptr<Conversation> claimed) {
  std::string id = TrimSpace(msg.conversation_id());
  if (!RuntimeImpl) {
    sendSystemError(ctx, id,
                    MakeError("this daemon runs checks only (tw agent start --ci); start a conversation on another "
                              "daemon"));
    return;
  }
  if (!claimed) {
    auto created = createConversation(id);
    if (!created) {
      sendSystemError(ctx, id, created.error());
      return;
    }
    claimed = *created;
  }
  Conversation& conv = *claimed;
  std::lock_guard<std::mutex> starting(conv.startMu);
  auto [run, cancel] = conv.initContext(ctx);
  struct Cancel {
    Context::CancelFunc f;
    ~Cancel() { f(); }
  } done{cancel};
  // A close waits for this start to return, then revokes the key and
  // removes or archives what it made.
  auto abandoned = [&] { return conv.isClosed(); };
  if (abandoned()) return;
  auto fail = [&](Err err) {
    conv.setReady(err);
    sendSystemError(ctx, id, err);
    releaseFailedConversationKey(conv);
  };
  std::string account = msg.has_slice() ? TrimSpace(msg.slice().account()) : std::string();
  std::string slice = msg.has_slice() ? TrimSpace(msg.slice().slice()) : std::string();
  if (account.empty() || slice.empty()) {
    fail(Error("invalid_agent_conversation", "server started an agent conversation without a valid slice",
               "Try creating a new conversation."));
    return;
  }
  std::string ref = account + ":" + slice;
  if (!AllowsSlice(account, slice)) {
    fail(Error("slice_not_allowed", "daemon is not allowed to run conversations for " + ref,
               "Restart tw agent start without --slice or add --slice for this slice."));
    return;
  }
  conv.setConversationInfo(TrimSpace(msg.title()), account, slice, TrimSpace(msg.slice_id()), msg.role());
  StartFootprint before = startFootprint(conv);
  auto env = ensureConversationChildKey(run, conv);
  if (!env) {
    fail(Wrap(env.error(), "agent credential delegation failed"));
    return;
  }
  if (abandoned()) return;
  auto started = [&] {
    persistConversationMeta(conv);
    reserveTurnRoom(conv);
    if (!currentQueue()) return;
    v1::DaemonMessage m;
    m.mutable_started()->set_conversation_id(id);
    m.mutable_started()->set_workspace_subdir(conv.workspaceSubdir);
    (void)sendDaemonMessage(ctx, std::move(m));
  };
  if (conv.isReady() && conversationWorkspaceUsable(id, conv.workdir)) {
    if (abandoned()) return;
    started();
    return;
  }
  Err err = hydrateWorkspaceWithEnv(run, conv, ref, *env);
  if (abandoned()) return;
  if (err) {
    undoFailedStart(conv, before);
    fail(err);
    return;
  }
  conv.setReady({});
  started();
}

void Daemon::HandleUserMessage(const Context& ctx, const v1::DeliverUserMessage& msg,
                               std::shared_ptr<Conversation> claimed, int64_t ticket) {
  std::string id = TrimSpace(msg.conversation_id());
  auto conv = claimed ? std::move(claimed) : FindConversation(id);
  if (!conv) {
    Err missing = conversationFolderMissing(id);
    sendSystemError(ctx, id, missing ? missing : Errorf("agent conversation is not ready: {}", id));
    return;
  }
  uint64_t myTicket = ticket >= 0 ? static_cast<uint64_t>(ticket) : conv->takeTurnTicket();
  struct TicketRelease {
    Conversation& c;
    uint64_t t;
    ~TicketRelease() { c.doneTurnTicket(t); }
  } release{*conv, myTicket};
  if (Err e = conv->waitReady(ctx)) {
    sendSystemError(ctx, id, e);
    return;
  }
  conv->waitTurnTicket(myTicket);
  std::lock_guard<std::mutex> runLock(conv->runMu);
  Context base = BaseCtx();
  if (base.Done()) return;
  // Closed while this message waited for the turn before it: the key is
  // revoked and the folders are gone.
  if (conv->isClosed()) return;
  if (!conv->markUserSeq(msg.seq())) return;
  // On disk while the turn runs: should the daemon stop before the turn has
  // its closing event, the next start sends one.
  if (Err e = markTurnOpen(*conv)) {
    return sendSystemError(ctx, id,
                           Error("agent_state_unwritable", "the daemon could not record the turn: " + e.Text(),
                                 "Free space in the daemon's folder (.tw-agent) and send the message again."));
  }
  // A turn that ends without its closing event (closed, or failed before
  // it ran) leaves no record, unless one of its events could not be
  // recorded: the next start then reports it.
  struct openTurn {
    Daemon& d;
    Conversation& conv;
    const Context& base;
    ~openTurn() {
      bool lost = false;
      {
        std::lock_guard<std::mutex> lock(conv.Outbox.outMu_);
        ConversationOutbox& ob = conv.Outbox;
        ob.turnOpen_ = false;
        // The server acknowledged the turn's last event before the turn
        // was done here: no acknowledgement is left to end the record.
        if (ob.recordLost_ && ob.st_.pending.empty()) {
          ob.recordLost_ = false;
          ob.refusedFrom_ = -1;
          ob.refusedSeqs_.clear();
        }
        lost = ob.recordLost_;
      }
      if (!base.Done() && !lost) d.markTurnClosed(conv.ID);
    }
  } turnRecord{*this, *conv, base};
  auto closingCanceled = [&] {
    v1::AgentEvent closing;
    closing.set_conversation_id(id);
    closing.set_final(true);
    closing.set_role("agent");
    closing.set_type("status");
    closing.set_text("canceled");
    emitConversationEvent(*conv, std::move(closing), true);
  };
  // Cancelled by the server before it began: nothing is opened or run.
  if (conv->turnCancelled(myTicket)) return closingCanceled();
  if (Err e = conversationTurnErr(*conv)) return sendSystemError(ctx, id, e);
  auto key = ensureConversationKey(base, *conv);
  if (!key) {
    if (base.Done()) return;  // the next start reports the turn
    sendSystemError(ctx, id, Wrap(key.error(), "agent credential delegation failed"));
    return;
  }
  auto [turn, cancelTurn] = base.WithCancel();
  conv->setCancel(cancelTurn, myTicket);
  auto session = ensureSession(base, turn, *conv, [&] { return runtimeEnvMap(*conv, key->secret, key->runHome); });
  if (!session && turn.Done() && !base.Done()) {
    // Cancelled or closed while the runtime was opening.
    conv->clearCancel();
    if (!conv->isClosed()) closingCanceled();
    return;
  }
  if (!session) {
    conv->clearCancel();
    cancelTurn();
    // Cut short by the daemon's own stop: the turn's record stays, and the
    // next start reports "the daemon stopped" for it.
    if (base.Done()) return;
    sendSystemError(ctx, id, Wrap(session.error(), "agent runtime failed"));
    return;
  }
  std::string thread = (*session)->ThreadID();
  if (!thread.empty() && thread != conv->getThreadID()) {
    conv->setThreadID(thread);
    persistConversationMeta(*conv);
  }
  // A close that came while the key was being made found no turn to
  // cancel: it waits for this handler, then closes the session.
  if (conv->isClosed()) {
    conv->clearCancel();
    cancelTurn();
    return;
  }
  // A cancel while the key or the session was being made: the turn never
  // reaches the runtime, whose session stays as it is.
  bool ran = !turn.Done();
  Err err = !ran ? Canceled() : (*session)->RunTurn(turn, msg.text(), [&, turnCtx = turn](RuntimeEvent&& e) {
    NormalizeWorkspaceEventLinks(e, conv->workdir);
    v1::AgentEvent ev;
    ev.set_conversation_id(id);
    ev.set_role(e.Role.empty() ? "agent" : e.Role);
    ev.set_type(e.Type.empty() ? "delta" : e.Type);
    ev.set_text(std::move(e.Text));
    ev.set_data_json(std::move(e.Data));
    ev.set_final(e.Final);
    ev.set_item_id(std::move(e.ItemID));
    ev.set_ephemeral(e.Ephemeral);
    EmitAgentTurnEvent(turnCtx, *conv, std::move(ev));
  });
  conv->clearCancel();
  bool cancelled = static_cast<bool>(err) && (err.Is(Canceled()) || turn.Done());
  cancelTurn();
  // A daemon that is stopping closes it in any case: its stop may have
  // looked for sessions before this one was stored.
  if (err && (ran || base.Done())) closeConversationSession(*conv);
  TestPausePoint("turn-answered");
  if (base.Done()) return;
  if (cancelled) return closingCanceled();
  v1::AgentEvent closing;
  closing.set_conversation_id(id);
  closing.set_final(true);
  if (err) {
    closing.set_role("system");
    closing.set_type("error");
    closing.set_text("agent runtime failed: " + err.Text());
  } else {
    if (!capturePatchset(base, *conv)) return;
    TestPausePoint("turn-captured");
    closing.set_role("system");
    closing.set_type("turn_complete");
  }
  emitConversationEvent(*conv, std::move(closing), true);
  TestPausePoint("turn-sent");
}

void Daemon::HandleCancelConversation(const v1::CancelConversation& msg) {
  if (auto conv = FindConversation(TrimSpace(msg.conversation_id()))) conv->cancelTurnFromServer();
}

void Daemon::EmitAgentTurnEvent(const Context& ctx, Conversation& conv, v1::AgentEvent ev) {
  if (!ev.ephemeral()) {
    emitConversationEvent(conv, std::move(ev));
    return;
  }
  // A streaming update carries its item's whole text so far: it is sent
  // once, never kept, and lost while the stream is down.
  auto q = currentQueue();
  if (!q) return;
  makeEventValidUTF8(ev);
  std::string key = ev.conversation_id() + "\n" + ev.item_id();
  v1::DaemonMessage m;
  *m.mutable_event() = std::move(ev);
  (void)q->SendLatest(ctx, key, std::move(m));
}

bool Daemon::capturePatchset(const Context& ctx, Conversation& conv) {
  if (!Host.CaptureChangeset) return true;
  std::string title = conv.getTitle();
  if (title.empty()) title = "agent: " + conv.ID;
  // Through the outbox like the turn's other events: with the stream down
  // the outcome waits for the next one instead of being lost.
  auto direct = [&](const std::string& type, const std::string& text) {
    v1::AgentEvent ev;
    ev.set_conversation_id(conv.ID);
    ev.set_role("system");
    ev.set_type(type);
    ev.set_text(text);
    emitConversationEvent(conv, std::move(ev));
  };
  if (Err e = conversationWorkspaceGoneErr(conv, true)) {
    direct("error", "patchset capture failed: " + e.Text());
    return true;
  }
  auto env = ensureConversationChildKey(ctx, conv);
  if (!env) {
    if (ctx.Done()) return false;
    direct("error", "patchset capture failed: " + env.error().Text());
    return true;
  }
  auto res = Host.CaptureChangeset(ctx, conv.workdir, *env, title);
  if (!res) {
    // A capture the daemon's own stop cancelled did not fail.
    if (ctx.Done()) return false;
    direct("error", "patchset capture failed: " + res.error().Text());
    return true;
  }
  if (res->captured) direct("status", res->summary);
  return true;
}

}  // namespace tw::agentd
