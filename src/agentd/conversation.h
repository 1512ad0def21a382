// One hosted agent conversation: its folders, readiness, identity, child
// key, runtime session and event outbox, and the files through which it
// survives a restart of the daemon. Included by the daemon's files only.
#ifndef TW_AGENTD_CONVERSATION_H_
#define TW_AGENTD_CONVERSATION_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "agentd/daemon.h"
#include "base/context.h"
#include "base/err.h"
#include "base/json.h"
#include "base/result.h"

namespace tw::agentd {

class Session;

// Longest conversation id the daemon takes: it names two folders.
inline constexpr size_t kMaxConversationIDBytes = 128;

// The content of conversations/<id>/.agent-meta.json, members in this
// order; role and child_key_id are left out when empty.
struct ConversationMeta {
  std::string conversation_id, title, thread_id, slice_account, slice_name, slice_id, role, child_key_id;
  Json ToJSON() const;
  static Result<ConversationMeta> FromJSON(const Json& v);
  bool operator==(const ConversationMeta&) const = default;
};

struct ConversationFolders {
  std::string subdir;  // "conversations/<id>"
  std::string dir;     // <working folder>/conversations/<id>
};

// The folders of a conversation, or invalid_conversation_id: blank ids,
// ".", "..", absolute or slashed ids, and (they would be joined into paths)
// dot names such as ".archived", control characters and ids above
// kMaxConversationIDBytes.
Result<ConversationFolders> ConversationPaths(const std::string& workingDir, const std::string& id);
// Whether ConversationPaths takes the trimmed id.
bool ValidConversationID(const std::string& id);
// The mount records' folder of a run home (the daemon's own when empty).
std::string MountsRootForHome(const std::string& home);

// The file in a conversation's run home (0600, written whole) that holds
// its key for the runtime, which TW_TOKEN_FILE names: no process's
// environment holds the key.
inline constexpr const char* kRuntimeKeyFile = ".tw-token";

// "conv-" and the id, at most 64 bytes, cut on a character boundary.
std::string ChildKeyName(const std::string& id);

// Reads and decodes a meta file.
Result<ConversationMeta> readConversationMeta(const std::string& path);
// Writes the meta as JSON (two-space indentation, final line feed) through
// a temporary `.<name>-*.tmp` file in the same folder, mode 0600, renamed
// into place; the temporary file never outlives a failure.
Err writeMetaFile(const std::string& path, const ConversationMeta& meta);

class Conversation {
 public:
  Conversation(std::string id, std::string workdir, std::string subdir);
  ~Conversation();
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  const std::string ID;
  const std::string workdir;
  const std::string workspaceSubdir;
  ConversationOutbox Outbox;

  // Readiness: fired once; an error means the start failed.
  Err waitReady(const Context& ctx);
  bool isReady() const;
  void setReady(Err err);
  bool readyFired() const;

  void markClosed();
  bool isClosed() const;
  // A context ended by `ctx`, by the close of the conversation, or by the
  // returned cancel function.
  std::pair<Context, Context::CancelFunc> initContext(const Context& ctx);

  // The role is trimmed and lower-cased ("contributor" when empty); a change
  // of role, account or slice forgets the key's secret (its id is kept so it
  // can still be revoked).
  void setConversationInfo(const std::string& title, const std::string& account, const std::string& slice,
                           const std::string& sliceID, const std::string& role);
  ConversationMeta meta() const;
  std::string getTitle() const;
  std::string getChildKeyID() const;
  std::string getRunHome() const;
  std::string getThreadID() const;
  std::string getRole() const;
  void setThreadID(const std::string& id);
  void setRunHome(const std::string& path);
  // Whether the workspace is a lazy mount (as the start or the loading
  // found it): a turn then checks that the mount is still there.
  bool lazyWorkspace() const;
  void setLazyWorkspace(bool lazy);

  struct Key {
    std::string id, secret;
    std::chrono::system_clock::time_point expiresAt{};  // epoch: unknown
  };
  Key childKey() const;
  void setChildKey(Key k);

  // Stores the cancel function of the turn of `ticket`; called at once when
  // a cancel of the server already named that turn (cancelTurnFromServer).
  void setCancel(Context::CancelFunc f, uint64_t ticket);
  void clearCancel();
  void cancelRun();
  // The server's cancel: cancels the running turn, and also the turn whose
  // message was read before the cancel and is next to run but has not begun
  // (it waits for readiness, for the turn before it, for its key or
  // session). Messages read after the cancel are not touched.
  void cancelTurnFromServer();
  // Whether the server cancelled the turn of `ticket` before it began.
  bool turnCancelled(uint64_t ticket) const;

  // True when the message is to be handled: seq <= 0 always, else once.
  bool markUserSeq(int64_t seq);

  // The stored session (none when there is none).
  std::shared_ptr<Session> session() const;
  // Swaps in a session; returns the one it replaces.
  std::shared_ptr<Session> swapSession(std::shared_ptr<Session> s);

  // User messages run in the order they were read: the reading thread takes
  // a ticket, the turn waits until every earlier ticket is done. A closed
  // conversation lets every waiter through at once.
  uint64_t takeTurnTicket();
  void waitTurnTicket(uint64_t ticket);
  void doneTurnTicket(uint64_t ticket);
  // How many messages wait for their ticket now (past their readiness wait).
  int turnTicketWaiters() const;

  // One turn at a time; a close or reconcile waits for the turn under way
  // before it closes the session and revokes the key.
  std::mutex runMu;
  // Held by a start for its whole run: a close or reconcile waits for it
  // before it disposes of the workspace, or the start would write on after.
  std::mutex startMu;
  std::mutex keyMu;  // key checks and replacements, one at a time
  // Held from the meta snapshot to the end of its writes: two writers (a
  // repeated start, a key rotation) never leave the older snapshot on disk.
  std::mutex metaWriteMu;

 private:
  mutable std::mutex stateMu_;
  std::condition_variable readyCv_;
  std::condition_variable turnCv_;
  uint64_t nextTicket_ = 0;
  std::set<uint64_t> doneTickets_;  // finished ahead of an earlier one
  uint64_t servingTicket_ = 0;      // every ticket below it is done
  // The ticket the server's last cancel named (none: UINT64_MAX).
  uint64_t cancelledTicket_ = UINT64_MAX;
  int ticketWaiters_ = 0;
  bool readyClosed_ = false;
  Err readyErr_;
  bool closed_ = false;
  Context lifeCtx_ = Context::Background();
  Context::CancelFunc lifeCancel_;
  std::string title_, sliceAccount_, sliceName_, sliceID_, role_;
  Key key_;
  std::string runHome_;
  bool lazyWorkspace_ = false;
  std::set<int64_t> processedUserSeqs_;
  Context::CancelFunc cancel_;
  std::string codexThreadID_;
  std::shared_ptr<Session> session_;
};

}  // namespace tw::agentd

#endif  // TW_AGENTD_CONVERSATION_H_
