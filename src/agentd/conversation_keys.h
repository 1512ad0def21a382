// The child keys the daemon mints for its conversations (API keys scoped
// to one slice and role), and the keys of re-attached lazy workspaces that
// no conversation has taken yet, recorded by id (never by secret) while a
// busy mount still uses them. Included through daemon.h.
#ifndef TW_AGENTD_CONVERSATION_KEYS_H_
#define TW_AGENTD_CONVERSATION_KEYS_H_

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "agentd/host.h"
#include "base/context.h"
#include "base/err.h"
#include "base/result.h"
#include "rpc/conn.h"

namespace tw::agentd {

// A key the server made: its id, its secret, when it expires.
struct MintedKey {
  std::string id, secret;
  std::chrono::system_clock::time_point expiresAt{};
};

// The key a re-attached lazy workspace was mounted with.
struct ReattachedKey {
  std::string keyID, secret, role, runHome;
  std::chrono::system_clock::time_point expiresAt{};
};

// What the keys take from the daemon. Each is read when needed.
struct ConversationKeyDeps {
  std::function<Result<rpc::Conn>(const Context&, const std::string&)> dial;
  std::function<Context(const Context&)> authContext;
  // The daemon id the server gave (keys are minted for it).
  std::function<std::string()> daemonID;
  // The daemon's working folder.
  std::function<std::string()> workingDir;
  // A conversation's run home, "" for an invalid id.
  std::function<std::string(const std::string&)> runHomeDir;
};

class ConversationKeys {
 public:
  // `host` belongs to the daemon and outlives this.
  ConversationKeys(const HostCallbacks& host, ConversationKeyDeps deps);
  ConversationKeys(const ConversationKeys&) = delete;
  ConversationKeys& operator=(const ConversationKeys&) = delete;

  Result<MintedKey> mintConversationChildKey(const Context& ctx, const std::string& id, const std::string& account,
                                             const std::string& slice, const std::string& role);
  // Best effort, within 10 seconds; a done `ctx` is replaced.
  void revokeConversationChildKey(const Context& ctx, const std::string& keyID);

  // The re-attached keys no conversation has taken, by conversation id.
  void setReattachedKey(const std::string& id, ReattachedKey k);
  std::optional<ReattachedKey> takeReattachedKey(const std::string& id);
  std::map<std::string, ReattachedKey> takeAllReattachedKeys();

  // `.tw-agent/mount-keys/<id>.json`: the key id and run home of a
  // re-attached workspace that stayed mounted, in use, while no
  // conversation took its key, until the key is revoked or taken.
  std::string mountKeyPath(const std::string& id) const;
  Err recordMountKey(const std::string& id, const ReattachedKey& k);
  void forgetMountKey(const std::string& id);
  // At start, after the remounts: the recorded keys join the re-attached
  // ones (a key whose workspace was just mounted again with a new one is
  // revoked).
  void adoptRecordedMountKeys();

 private:
  const HostCallbacks& host_;
  ConversationKeyDeps deps_;
  std::mutex mu_;
  std::map<std::string, ReattachedKey> reattached_;
};

}  // namespace tw::agentd

#endif  // TW_AGENTD_CONVERSATION_KEYS_H_
