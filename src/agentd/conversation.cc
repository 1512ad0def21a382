// The conversation record: folders, readiness, identity, key fields and the
// meta file.
#include "agentd/conversation.h"

#include <sys/stat.h>

#include <filesystem>

#include "base/coded_error.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/text.h"

namespace tw::agentd {
namespace {

// Turns conversation ids into folders and meta records into JSON and back, and keeps the live
// state of one conversation. That state is guarded by stateMu_; stored cancel functions are copied
// out under the lock and called after it is released, because cancelling can run callbacks that
// take the same lock. A message takes a ticket when it is read, waits for readiness and then for
// its ticket, and must hand the ticket back when done. Closing releases both kinds of waiters and
// cancels the contexts made by initContext.
Err invalidID(const std::string& message) {
  return Error("invalid_conversation_id", message, "Try creating a new conversation.");
}

bool hasControl(const std::string& s) {
  // The unsigned type matters: with a signed char, the bytes of a letter such as é (0xC3 0xA9)
  // would be negative, fall below 0x20 and count as control characters.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

Json ConversationMeta::ToJSON() const {
  Json v = Json::object();
  v["conversation_id"] = conversation_id;
  v["title"] = title;
  v["thread_id"] = thread_id;
  v["slice_account"] = slice_account;
  v["slice_name"] = slice_name;
  v["slice_id"] = slice_id;
  // Leaving out an empty member loses nothing, as FromJSON reads a missing one back as an empty
  // string.
  if (!role.empty()) v["role"] = role;
  if (!child_key_id.empty()) v["child_key_id"] = child_key_id;
  return v;
}

Result<ConversationMeta> ConversationMeta::FromJSON(const Json& v) {
  if (!v.is_object()) return MakeError("conversation metadata is not a JSON object");
  ConversationMeta m;
  // A missing or null member leaves the field empty, so an empty object decodes to an empty
  // record. A value of another type, such as a number for title, fails the whole decoding.
  auto take = [&](const char* key, std::string& out) -> Err {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return {};
    if (!it->is_string()) return Errorf("conversation metadata: {} is not a string", key);
    out = it->get<std::string>();
    return {};
  };
  // This table must keep pace with ToJSON: a member written there but not paired here would be
  // dropped on the next load.
  for (auto [key, out] : {std::pair{"conversation_id", &m.conversation_id}, {"title", &m.title},
                          {"thread_id", &m.thread_id}, {"slice_account", &m.slice_account},
                          {"slice_name", &m.slice_name}, {"slice_id", &m.slice_id}, {"role", &m.role},
                          {"child_key_id", &m.child_key_id}}) {
    if (Err e = take(key, *out)) return e;
  }
  return m;
}

Result<ConversationFolders> ConversationPaths(const std::string& workingDir, const std::string& id) {
  std::string t = TrimSpace(id);
  if (t.empty()) return invalidID("agent conversation id is empty");
  // The dot test uses the trimmed id, so " .x" is refused too, while the other tests and the
  // folder names use the id as given. The length counts bytes, not characters.
  bool bad = id == "." || id == ".." || id.find('/') != std::string::npos || id.find('\\') != std::string::npos ||
             std::filesystem::path(id).is_absolute() || HasPrefix(t, ".") || hasControl(id) ||
             id.size() > kMaxConversationIDBytes || !ValidUTF8(id);
  if (bad) return invalidID("invalid agent conversation id: " + id);
  ConversationFolders f;
  f.subdir = "conversations/" + id;
  f.dir = (std::filesystem::path(workingDir) / "conversations" / id).string();
  return f;
}

// Stricter than ConversationPaths, since surrounding blanks are refused: "abc " fails here because
// it differs from its trimmed form. The "/" merely fills the working folder argument, as the
// checks look at the id alone.
bool ValidConversationID(const std::string& id) {
  std::string t = TrimSpace(id);
  return !t.empty() && t == id && static_cast<bool>(ConversationPaths("/", t));
}

Result<ConversationMeta> readConversationMeta(const std::string& path) {
  auto text = ReadRegularFile(path, 1 << 20);
  if (!text) return text.error();
  Json v;
  try {
    // Malformed text makes the parser throw; the catch turns that into an error naming the file,
    // so callers deal with a Result only.
    v = Json::parse(*text);
  } catch (const Json::exception& e) {
    return Errorf("parse {}: {}", path, e.what());
  }
  return ConversationMeta::FromJSON(v);
}

Err writeMetaFile(const std::string& path, const ConversationMeta& meta) {
  // The folder must already be there: a meta write never brings back a
  // workspace that a close moved away.
  struct stat st {};
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (::stat(dir.c_str(), &st) != 0) return SysError("stat", dir);
  return WriteJSONFile(path, meta.ToJSON(), 0600);
}

// ---- the record ----

Conversation::Conversation(std::string id, std::string dir, std::string subdir)
    : ID(id), workdir(std::move(dir)), workspaceSubdir(std::move(subdir)), Outbox(id) {
  // initContext ties each run to this context, so cancelling it ends them all.
  auto [ctx, cancel] = Context::Background().WithCancel();
  lifeCtx_ = ctx;
  lifeCancel_ = cancel;
}

// Ends runs still tied to the life context even when markClosed was not called.
Conversation::~Conversation() {
  if (lifeCancel_) lifeCancel_();
}

Err Conversation::waitReady(const Context& ctx) {
  {
    // Ready already (every message after the first): no wake-up to arrange.
    std::lock_guard<std::mutex> lock(stateMu_);
    if (readyClosed_) return readyErr_;
  }
  // The callback locks stateMu_ before notifying; otherwise a cancel could fall between the check
  // of the condition and the sleep, and its wake-up would be lost. It is registered before this
  // function takes the lock, which the callback needs for itself.
  auto reg = ctx.OnCancel([this] {
    std::lock_guard<std::mutex> lock(stateMu_);
    readyCv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(stateMu_);
  readyCv_.wait(lock, [&] { return readyClosed_ || ctx.Done(); });
  // Readiness wins when both have happened: the context's error is returned only if readiness
  // never fired.
  if (!readyClosed_) return ctx.Error();
  return readyErr_;
}

// False both before readiness fires and after a failed start; readyFired tells the two apart.
bool Conversation::isReady() const {
  std::lock_guard<std::mutex> lock(stateMu_);
  return readyClosed_ && !readyErr_;
}

bool Conversation::readyFired() const {
  std::lock_guard<std::mutex> lock(stateMu_);
  return readyClosed_;
}

void Conversation::setReady(Err err) {
  std::lock_guard<std::mutex> lock(stateMu_);
  readyErr_ = std::move(err);
  readyClosed_ = true;
  readyCv_.notify_all();
}

// Waiters for readiness get Canceled unless it had already fired, in which case the earlier
// outcome stays. Waiters for a ticket are let through by closed_.
void Conversation::markClosed() {
  Context::CancelFunc cancel;
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    closed_ = true;
    if (!readyClosed_) {
      readyErr_ = Canceled();
      readyClosed_ = true;
      readyCv_.notify_all();
    }
    cancel = lifeCancel_;
    turnCv_.notify_all();
  }
  if (cancel) cancel();
}

uint64_t Conversation::takeTurnTicket() {
  std::lock_guard<std::mutex> lock(stateMu_);
  return nextTicket_++;
}

void Conversation::waitTurnTicket(uint64_t ticket) {
  std::unique_lock<std::mutex> lock(stateMu_);
  ++ticketWaiters_;
  // A return does not say whether the turn came up or the conversation closed, so the caller has
  // to ask isClosed.
  turnCv_.wait(lock, [&] { return closed_ || servingTicket_ >= ticket; });
  --ticketWaiters_;
}

int Conversation::turnTicketWaiters() const {
  std::lock_guard<std::mutex> lock(stateMu_);
  return ticketWaiters_;
}

// Tickets may finish out of order. If 1 finishes while 0 is being served, it is parked in the set;
// when 0 finishes, the loop removes both and serving moves to 2. Each ticket taken must end here,
// even for a message that is not run, or later ones wait until the close.
void Conversation::doneTurnTicket(uint64_t ticket) {
  std::lock_guard<std::mutex> lock(stateMu_);
  doneTickets_.insert(ticket);
  while (!doneTickets_.empty() && *doneTickets_.begin() == servingTicket_) {
    doneTickets_.erase(doneTickets_.begin());
    ++servingTicket_;
  }
  turnCv_.notify_all();
}

bool Conversation::isClosed() const {
  std::lock_guard<std::mutex> lock(stateMu_);
  return closed_;
}

std::pair<Context, Context::CancelFunc> Conversation::initContext(const Context& ctx) {
  auto [run, cancel] = ctx.WithCancel();
  Context life = Context::Background();
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    life = lifeCtx_;
    // After a close the caller still gets a usable pair, but its context is already cancelled.
    if (closed_) {
      cancel();
      return {run, cancel};
    }
  }
  auto reg = std::make_shared<Context::Registration>(life.OnCancel(cancel));
  // Finishing a run drops its hook on the life context before cancelling, so hooks do not pile up
  // over a long conversation. Callers should therefore call this function even when a run ends
  // normally.
  Context::CancelFunc done = [reg, c = cancel]() mutable {
    *reg = Context::Registration();
    c();
  };
  return {run, done};
}

void Conversation::setConversationInfo(const std::string& title, const std::string& account,
                                       const std::string& slice, const std::string& sliceID,
                                       const std::string& role) {
  std::string r = ToLowerASCII(TrimSpace(role));
  if (r.empty()) r = "contributor";
  std::lock_guard<std::mutex> lock(stateMu_);
  // The first call fills empty fields and so never counts as a change. Later, going from
  // "contributor" to "owner" does, as does another account or slice name; a new slice id alone
  // does not.
  bool roleChanged = !role_.empty() && role_ != r;
  bool sliceChanged = !sliceAccount_.empty() && (sliceAccount_ != account || sliceName_ != slice);
  if (roleChanged || sliceChanged) {
    key_.secret.clear();
    key_.expiresAt = {};
  }
  title_ = title;
  sliceAccount_ = account;
  sliceName_ = slice;
  sliceID_ = sliceID;
  role_ = r;
}

// One lock covers all fields, so the snapshot never mixes two updates. Only the key's id goes in,
// not its secret.
ConversationMeta Conversation::meta() const {
  std::lock_guard<std::mutex> lock(stateMu_);
  ConversationMeta m;
  m.conversation_id = ID;
  m.title = title_;
  m.thread_id = codexThreadID_;
  m.slice_account = sliceAccount_;
  m.slice_name = sliceName_;
  m.slice_id = sliceID_;
  m.role = role_;
  m.child_key_id = key_.id;
  return m;
}

std::string Conversation::getTitle() const {
  std::lock_guard<std::mutex> lock(stateMu_);
  return title_;
}
std::string Conversation::getChildKeyID() const {
  std::lock_guard<std::mutex> lock(stateMu_);
  return key_.id;
}
std::string Conversation::getRunHome() const {
  std::lock_guard<std::mutex> lock(stateMu_);
  return runHome_;
}
std::string Conversation::getThreadID() const {
  std::lock_guard<std::mutex> lock(stateMu_);
  return codexThreadID_;
}
std::string Conversation::getRole() const {
  std::lock_guard<std::mutex> lock(stateMu_);
  return role_;
}
void Conversation::setThreadID(const std::string& id) {
  std::lock_guard<std::mutex> lock(stateMu_);
  codexThreadID_ = id;
}
void Conversation::setRunHome(const std::string& path) {
  std::lock_guard<std::mutex> lock(stateMu_);
  runHome_ = path;
}
bool Conversation::lazyWorkspace() const {
  std::lock_guard<std::mutex> lock(stateMu_);
  return lazyWorkspace_;
}
void Conversation::setLazyWorkspace(bool lazy) {
  std::lock_guard<std::mutex> lock(stateMu_);
  lazyWorkspace_ = lazy;
}
Conversation::Key Conversation::childKey() const {
  std::lock_guard<std::mutex> lock(stateMu_);
  return key_;
}
void Conversation::setChildKey(Key k) {
  std::lock_guard<std::mutex> lock(stateMu_);
  key_ = std::move(k);
}

void Conversation::setCancel(Context::CancelFunc f, uint64_t ticket) {
  bool cancelled;
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    cancel_ = f;
    // Covers a cancel that arrived before the turn had a function to store. As both sides work
    // under stateMu_, the cancel either finds cancel_ set or leaves its ticket to be seen here.
    cancelled = cancelledTicket_ == ticket;
  }
  if (cancelled) f();
}
void Conversation::clearCancel() {
  std::lock_guard<std::mutex> lock(stateMu_);
  cancel_ = nullptr;
}
// Reaches only a turn that has stored its function; unlike cancelTurnFromServer it leaves no mark
// for one yet to begin.
void Conversation::cancelRun() {
  Context::CancelFunc f;
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    f = cancel_;
  }
  if (f) f();
}

// With tickets 0 to 4 taken and 0 to 2 done, ticket 3 is marked and 4 still runs. With none
// outstanding nothing is marked, so the next message is unaffected.
void Conversation::cancelTurnFromServer() {
  Context::CancelFunc f;
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    // The oldest message not done is the turn under way or the next to run.
    if (servingTicket_ < nextTicket_) cancelledTicket_ = servingTicket_;
    f = cancel_;
  }
  if (f) f();
}

bool Conversation::turnCancelled(uint64_t ticket) const {
  std::lock_guard<std::mutex> lock(stateMu_);
  return cancelledTicket_ == ticket;
}

bool Conversation::markUserSeq(int64_t seq) {
  if (seq <= 0) return true;
  std::lock_guard<std::mutex> lock(stateMu_);
  // insert reports whether the number was new: 7 gives true the first time and false on a repeat.
  return processedUserSeqs_.insert(seq).second;
}

std::shared_ptr<Session> Conversation::session() const {
  std::lock_guard<std::mutex> lock(stateMu_);
  return session_;
}

// The parameter holds the old session after the swap, so closing it is left to the caller, outside
// the lock.
std::shared_ptr<Session> Conversation::swapSession(std::shared_ptr<Session> s) {
  std::lock_guard<std::mutex> lock(stateMu_);
  std::swap(session_, s);
  return s;
}

}  // namespace tw::agentd
