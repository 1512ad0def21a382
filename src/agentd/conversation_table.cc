// The daemon's table of conversations, loading them at start, and their
// meta files: `.agent-meta.json` in the conversation folder for the runtime
// and tools to read, and the daemon's own copy under `.tw-agent`, from which
// the slice, role and key id are taken back (the runtime can write in the
// conversation folder).
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "agentd/conversation.h"
#include "agentd/daemon.h"
#include "agentd/record_key.h"
#include "base/files.h"
#include "base/own_dir.h"
#include "base/coded_error.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "rpc/call.h"

#include <grpcpp/channel.h>

namespace tw::agentd {
namespace fs = std::filesystem;

std::shared_ptr<Conversation> Daemon::FindConversation(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = conversations_.find(id);
  return it == conversations_.end() ? nullptr : it->second;
}

std::shared_ptr<Conversation> Daemon::AddConversation(const std::string& id) {
  auto c = createConversation(id);
  return c ? *c : nullptr;
}

size_t Daemon::ConversationCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return conversations_.size();
}

Result<std::shared_ptr<Conversation>> Daemon::createConversation(const std::string& id) {
  auto f = ConversationPaths(WorkingDir, id);
  if (!f) return f.error();
  std::lock_guard<std::mutex> lock(mu_);
  auto& c = conversations_[id];
  if (!c) c = std::make_shared<Conversation>(id, f->dir, f->subdir);
  return c;
}

std::string Daemon::conversationStatePath(const std::string& id) const {
  if (TrimSpace(WorkingDir).empty() || !ValidConversationID(id)) return {};
  return (fs::path(WorkingDir) / ".tw-agent" / "conversations" / (id + ".json")).string();
}

Result<ConversationMeta> Daemon::readOwnConversationMeta(const std::string& id) {
  std::string priv = conversationStatePath(id);
  if (priv.empty()) return MakeError("no record of conversation " + id);
  auto dir = openAgentFolder({".tw-agent", "conversations"});
  if (!dir) return dir.error();
  const std::string name = fs::path(priv).filename().string();
  const std::string path = fdPath(*dir) + "/" + name;
  struct stat st;
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return readConversationMeta(path);  // its not-found error
  auto doc = ReadSealedDaemonRecord(WorkingDir, path, 1 << 20);
  if (!doc) {
    // Written by another hand: neither its slice nor its key is used.
    writeErr("agent refused its record of conversation " + id + ": " +
             ShowRealDir(doc.error().Text(), dir->get(), fs::path(priv).parent_path().string()) + "\n");
    return doc.error();
  }
  return ConversationMeta::FromJSON(*doc);
}

Err Daemon::conversationFolderMissing(const std::string& id) {
  if (!ValidConversationID(id) || TrimSpace(WorkingDir).empty()) return {};
  const std::string folder = (fs::path(WorkingDir) / "conversations" / id).string();
  struct stat st;
  if (::lstat(folder.c_str(), &st) == 0 || errno != ENOENT) return {};
  auto own = readOwnConversationMeta(id);
  if (!own || TrimSpace(own->conversation_id) != id) return {};
  return Error("conversation_folder_missing",
               "conversation folder " + TerminalSafeLine(folder) + " is missing: it was moved or removed",
               "Put the folder back at that path and start the daemon again; what the conversation had not yet "
               "sent is kept until then.");
}

void Daemon::removeOwnConversationMeta(const std::string& id) const {
  std::string priv = conversationStatePath(id);
  if (priv.empty()) return;
  if (auto dir = openAgentFolder({".tw-agent", "conversations"})) {
    ::unlinkat(dir->get(), fs::path(priv).filename().string().c_str(), 0);
  }
}

Err Daemon::writeConversationMeta(Conversation& conv) {
  std::lock_guard<std::mutex> writing(conv.metaWriteMu);
  ConversationMeta m = conv.meta();
  std::string priv = conversationStatePath(conv.ID);
  if (!priv.empty()) {
    auto dir = openAgentFolder({".tw-agent", "conversations"});
    if (!dir) return dir.error();
    auto sealed = SealDaemonRecord(WorkingDir, m.ToJSON(), fs::path(priv).filename().string());
    if (!sealed) return sealed.error();
    if (Err e = WriteJSONFile(fdPath(*dir) + "/" + fs::path(priv).filename().string(), *sealed, 0600)) return e;
  }
  // Before the workspace exists only the daemon's copy is written.
  std::error_code ec;
  if (!fs::is_directory(conv.workdir, ec)) return {};
  return writeMetaFile((fs::path(conv.workdir) / ".agent-meta.json").string(), m);
}

Result<UniqueFd> Daemon::openRecordsToRemove(const std::vector<std::string>& rel) const {
  std::vector<std::string> full = {".tw-agent"};
  full.insert(full.end(), rel.begin(), rel.end());
  if (HeldAgentFolder < 0) return openAgentFolder(full);
  int f = ::fcntl(HeldAgentFolder, F_DUPFD_CLOEXEC, 0);
  if (f < 0) return SysError("open", WorkingDir + "/.tw-agent");
  UniqueFd fd(f);
  std::string shown = WorkingDir + "/.tw-agent";
  for (const auto& name : rel) {
    shown += "/" + name;
    // Nothing is made to remove nothing from.
    struct stat st;
    if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return SysError("open", shown);
    auto next = OpenOwnDirAt(fd.get(), name, 0700, shown);
    if (!next) return next.error();
    fd = std::move(*next);
  }
  return fd;
}

Result<UniqueFd> Daemon::openAgentFolder(const std::vector<std::string>& rel) const {
  if (TrimSpace(WorkingDir).empty()) return MakeError("the daemon has no working folder");
  // Nothing is acted on in a folder another daemon may hold.
  if (!agentFolderHeld()) return fatalErr();
  size_t from = 0;
  int f;
  // The held folder itself, whatever the path names by now: one moved away
  // meanwhile is never made again at its old path.
  int held = -1;
  if (!rel.empty() && rel[0] == ".tw-agent") held = HeldAgentFolder;
  if (!rel.empty() && rel[0] == "conversations") held = HeldConversationsFolder;
  if (held >= 0) {
    f = ::fcntl(held, F_DUPFD_CLOEXEC, 0);
    if (f < 0) return SysError("open", WorkingDir + "/" + rel[0]);
    from = 1;
  } else {
    f = ::open(WorkingDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (f < 0) return SysError("open", WorkingDir);
  }
  UniqueFd fd(f);
  std::string shown = from == 1 ? WorkingDir + "/" + rel[0] : WorkingDir;
  for (size_t i = from; i < rel.size(); ++i) {
    const std::string& name = rel[i];
    shown += "/" + name;
    auto next = OpenOwnDirAt(fd.get(), name, 0700, shown);
    if (!next) {
      // Something put in place of the daemon's folder (a link, a file,
      // another user's folder) is refused, and said here as well as to
      // whoever asked.
      if (FileErrno(next.error()) == 0) writeErr("agent refused its folder: " + next.error().Text() + "\n");
      return next.error();
    }
    fd = std::move(*next);
  }
  return fd;
}

std::string Daemon::fdPath(const UniqueFd& fd) { return "/proc/self/fd/" + std::to_string(fd.get()); }

void Daemon::persistConversationMeta(Conversation& conv) {
  if (Err e = writeConversationMeta(conv)) {
    writeErr("agent metadata persist failed for conversation " + conv.ID + ": " + e.Text() + "\n");
  }
}

void Daemon::LoadExistingConversations() {
  std::string root = (fs::path(WorkingDir) / "conversations").string();
  auto names = ReadDirNames(root);
  if (!names) return;
  std::sort(names->begin(), names->end());
  // After a failure the rest are not asked (each would wait as long again
  // before the daemon connects): the next registration settles them all.
  bool ask = true;
  for (const auto& name : *names) {
    std::error_code ec;
    if (!fs::is_directory(fs::path(root) / name, ec) || !ValidConversationID(name)) continue;
    auto pub = readConversationMeta((fs::path(root) / name / ".agent-meta.json").string());
    if (!pub || TrimSpace(pub->conversation_id) != name) continue;
    // Slice, role and key id come from the daemon's own copy; a folder the
    // daemon has no copy of is not one it hosted.
    auto own = readOwnConversationMeta(name);
    if (!own || TrimSpace(own->conversation_id) != name) continue;
    auto f = ConversationPaths(WorkingDir, name);
    if (!f) continue;
    auto conv = std::make_shared<Conversation>(name, f->dir, f->subdir);
    conv->setConversationInfo(own->title, own->slice_account, own->slice_name, own->slice_id, own->role);
    conv->setThreadID(own->thread_id);
    std::string fileKey = TrimSpace(own->child_key_id);
    if (auto k = keys_.takeReattachedKey(name)) {
      if (!fileKey.empty() && fileKey != k->keyID) keys_.revokeConversationChildKey(Context::Background(), fileKey);
      Conversation::Key key;
      key.id = k->keyID;
      if (conv->getRole() == k->role) {
        key.secret = k->secret;
        key.expiresAt = k->expiresAt;
      }
      conv->setChildKey(key);
      conv->setRunHome(k->runHome);
      // The file must name the key the conversation holds now, secret or
      // not: it is how the next start of the daemon revokes it.
      persistConversationMeta(*conv);
      keys_.forgetMountKey(name);
    } else {
      Conversation::Key key;
      key.id = fileKey;
      conv->setChildKey(key);
      // A run home left by an earlier run holds the conversation's lazy
      // workspace record: a close finds the workspace through it.
      std::string home = conversationRunHomeDir(name);
      if (!home.empty() && fs::is_directory(home, ec)) conv->setRunHome(home);
    }
    conv->setReady(loadedWorkspaceErr(*conv));
    if (Err e = resumeOutboxNumbering(*conv, ask); e && ask) {
      writeErr("agent could not read the events of conversation " + name + ": " + e.Text() + "\n");
      ask = false;
    }
    std::lock_guard<std::mutex> lock(mu_);
    conversations_.emplace(name, conv);
  }
}

Err Daemon::loadedWorkspaceErr(Conversation& conv) {
  auto lazy = lazy_.lazyWorkspaceForConversation(conv.getRunHome(), conv.workdir);
  conv.setLazyWorkspace(lazy.has_value());
  if (!lazy || lazy_.lazyMountServed(lazy->home, lazy->record)) return {};
  // Not mounted again: the folder is the bare mount point, and a turn there
  // would take the workspace for emptied.
  return workspaceNotMountedErr(conv);
}

// The server keeps one event per client_seq: a reloaded conversation goes
// on numbering after the highest it holds, or its new events would be taken
// for repeats of old ones.
Err Daemon::resumeOutboxNumbering(Conversation& conv, bool ask) {
  Result<int64_t> top = ask ? serverClientSeqTop(conv.ID) : Result<int64_t>(MakeError("not asked"));
  if (!top) {
    conv.Outbox.seqBaseUnknown_ = true;
    return top.error();
  }
  settleOutboxNumbering(conv, *top);
  return {};
}

Result<int64_t> Daemon::serverClientSeqTop(const std::string& id) {
  if (TrimSpace(Host.ServerAddr).empty()) return 0;
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(10));
  struct Cancel {
    Context::CancelFunc f;
    ~Cancel() { f(); }
  } done{cancel};
  auto conn = dial(ctx, Host.ServerAddr);
  if (!conn) return conn.error();
  v1::GetConversationEventsRequest req;
  req.set_conversation_id(id);
  auto stub = v1::AgentService::NewStub(conn->Channel());
  auto resp = rpc::Call(*conn, authContext(ctx), "AgentService/GetConversationEvents",
                        [&](grpc::ClientContext& c, v1::GetConversationEventsResponse* out) {
                          return stub->GetConversationEvents(&c, req, out);
                        });
  if (!resp) {
    if (StatusCodeOf(resp.error()) == StatusCode::NotFound) return 0;
    return resp.error();
  }
  int64_t top = 0;
  for (const auto& ev : resp->events()) top = std::max(top, ev.client_seq());
  return top;
}

void Daemon::settleOutboxNumbering(Conversation& conv, int64_t top) {
  ConversationOutbox& ob = conv.Outbox;
  std::lock_guard<std::mutex> lock(ob.outMu_);
  if (ob.seqBaseUnknown_) {
    // Held since the load, never sent: they follow the server's events.
    // Those taken back from disk keep their numbers. Moved from the
    // highest down, so that no record is written over one not yet moved.
    int64_t base = ob.recoveredTop_;
    int64_t shift = std::max<int64_t>(0, top - base);
    for (auto it = ob.st_.pending.rbegin(); shift > 0 && it != ob.st_.pending.rend(); ++it) {
      if (it->client_seq() <= base) break;
      int64_t old = it->client_seq();
      it->set_client_seq(old + shift);
      (void)recordOutboxEventLogged(ob, *it);
      dropOutboxRecord(ob.id_, old);
    }
    ob.nextClientSeq_ += shift;
    ob.seqBaseUnknown_ = false;
  }
  ob.nextClientSeq_ = std::max(ob.nextClientSeq_, top);
  // What the server holds already is acknowledged.
  ob.st_.Ack(top, [&](const v1::AgentEvent& ev) {
    ob.pendingBytes_ -= eventBytes(ev);
    dropOutboxRecord(ob.id_, ev.client_seq());
  });
  closeOutboxGaps(ob);
}

}  // namespace tw::agentd
