// The conversations' child keys: minted for one slice and role, valid 12
// hours, revoked when done with; and the keys of re-attached workspaces
// until a conversation takes them.
#include "agentd/conversation_keys.h"

#include <algorithm>
#include <filesystem>

#include <grpcpp/channel.h>

#include "agentd/conversation.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time_format.h"
#include "proto/core/v1/auth.grpc.pb.h"
#include "rpc/call.h"

namespace tw::agentd {
namespace fs = std::filesystem;

namespace {

// Sent to the server as expires_in_seconds, 12 * 3600 = 43200. The expiry a caller gets is the one
// the server answers with, not a time counted here.
constexpr int64_t kChildKeySeconds = 12 * 3600;

}  // namespace

ConversationKeys::ConversationKeys(const HostCallbacks& host, ConversationKeyDeps deps)
    : host_(host), deps_(std::move(deps)) {}

// The swap empties the table in one step under the lock, so a key goes out either here or through
// takeReattachedKey, never through both.
std::map<std::string, ReattachedKey> ConversationKeys::takeAllReattachedKeys() {
  std::map<std::string, ReattachedKey> all;
  std::lock_guard<std::mutex> lock(mu_);
  all.swap(reattached_);
  return all;
}

// Fails before dialing when the server address or the token is blank. The key is bound to the
// conversation, to this daemon's id and to one slice, whose key is built from account and name
// together.
Result<MintedKey> ConversationKeys::mintConversationChildKey(const Context& ctx, const std::string& id,
                                                           const std::string& account, const std::string& slice,
                                                           const std::string& role) {
  if (TrimSpace(host_.ServerAddr).empty() || TrimSpace(host_.Token).empty()) {
    return MakeError("agent daemon has no auth credentials to manage scoped keys");
  }
  auto conn = deps_.dial(ctx, host_.ServerAddr);
  if (!conn) return conn.error();
  v1::CreateApiKeyRequest req;
  req.set_name(ChildKeyName(id));
  req.add_slices(CanonicalSliceKey(account, slice));
  std::string r = TrimSpace(role);
  // A blank role asks for "contributor"; " reader " is sent as "reader".
  req.set_max_role(r.empty() ? "contributor" : r);
  req.set_expires_in_seconds(kChildKeySeconds);
  req.set_purpose("conversation " + id);
  req.set_daemon_id(deps_.daemonID());
  req.set_conversation_id(id);
  auto stub = v1::AuthService::NewStub(conn->Channel());
  auto resp = rpc::Call(*conn, deps_.authContext(ctx), "AuthService/CreateApiKey",
                        [&](grpc::ClientContext& c, v1::CreateApiKeyResponse* out) {
                          return stub->CreateApiKey(&c, req, out);
                        });
  if (!resp) return resp.error();
  MintedKey k;
  k.id = TrimSpace(resp->key().id());
  k.secret = TrimSpace(resp->secret());
  // Either part blank after trimming counts as incomplete. The revoke below runs under the
  // background context, so a caller that gives up meanwhile does not cut it short.
  if (k.id.empty() || k.secret.empty()) {
    // A key without its secret is of no use; do not leave it behind.
    if (!k.id.empty()) revokeConversationChildKey(Context::Background(), k.id);
    return MakeError("server returned incomplete child API key for conversation " + id);
  }
  // An expiry that does not parse is no error: the key is returned with expiresAt at its zero
  // value.
  if (auto t = ParseRFC3339(TrimSpace(resp->key().expires_at()))) k.expiresAt = *t;
  return k;
}

void ConversationKeys::revokeConversationChildKey(const Context& ctx, const std::string& keyID) {
  std::string id = TrimSpace(keyID);
  if (id.empty()) return;
  // A context derived from a done one is done from the start, and the call could not go out. A
  // live one is kept, so cancelling it still ends the revoke early.
  Context base = ctx.Done() ? Context::Background() : ctx;
  auto [cctx, cancel] = base.WithTimeout(std::chrono::seconds(10));
  if (TrimSpace(host_.ServerAddr).empty() || TrimSpace(host_.Token).empty()) {
    cancel();
    return;
  }
  auto conn = deps_.dial(cctx, host_.ServerAddr);
  if (conn) {
    v1::RevokeApiKeyRequest req;
    req.set_key_id(id);
    auto stub = v1::AuthService::NewStub(conn->Channel());
    (void)rpc::Call(*conn, deps_.authContext(cctx), "AuthService/RevokeApiKey",
                    [&](grpc::ClientContext& c, v1::RevokeApiKeyResponse* out) {
                      return stub->RevokeApiKey(&c, req, out);
                    });
  }
  // Releases the timeout here as on the early return above. A failed dial or call is not reported
  // to the caller.
  cancel();
}

void ConversationKeys::setReattachedKey(const std::string& id, ReattachedKey k) {
  if (TrimSpace(id).empty() || TrimSpace(k.keyID).empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  // The last key set for an id replaces an earlier one; nothing is revoked here.
  reattached_[id] = std::move(k);
}

// Finding and erasing under one lock means two callers cannot both get the same key. An unknown id
// gives nullopt.
std::optional<ReattachedKey> ConversationKeys::takeReattachedKey(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = reattached_.find(id);
  if (it == reattached_.end()) return std::nullopt;
  ReattachedKey k = std::move(it->second);
  reattached_.erase(it);
  return k;
}

// The empty string is the refusal, and callers test for it before touching a file. With the folder
// "/w" and the id "c1" the path is /w/.tw-agent/mount-keys/c1.json.
std::string ConversationKeys::mountKeyPath(const std::string& id) const {
  std::string workingDir = deps_.workingDir();
  if (TrimSpace(workingDir).empty() || !ValidConversationID(id)) return {};
  return (fs::path(workingDir) / ".tw-agent" / "mount-keys" / (id + ".json")).string();
}

Err ConversationKeys::recordMountKey(const std::string& id, const ReattachedKey& k) {
  std::string path = mountKeyPath(id);
  if (path.empty()) return MakeError("invalid agent conversation id: " + id);
  fs::path dir = fs::path(path).parent_path();
  // Parent first, since mount-keys lies inside it; 0700 is asked for on both levels.
  if (Err e = EnsureDirMode(dir.parent_path().string(), 0700)) return e;
  if (Err e = EnsureDirMode(dir.string(), 0700)) return e;
  // The id only: the secret never reaches a file.
  Json v = Json::object();
  v["key_id"] = k.keyID;
  // adoptRecordedMountKeys compares this with the run home it derives from the id, and drops the
  // record when they differ.
  v["run_home"] = k.runHome;
  return WriteJSONFile(path, v, 0600);
}

void ConversationKeys::forgetMountKey(const std::string& id) {
  std::string path = mountKeyPath(id);
  // With an error code, remove does not throw on a file system error, so forgetting an id that has
  // no record is harmless.
  std::error_code ec;
  if (!path.empty()) fs::remove(path, ec);
}

void ConversationKeys::adoptRecordedMountKeys() {
  fs::path dir = fs::path(deps_.workingDir()) / ".tw-agent" / "mount-keys";
  auto names = ReadDirNames(dir.string());
  if (!names) return;
  std::sort(names->begin(), names->end());
  for (const auto& name : *names) {
    // "c1.json" gives "c1"; a name without the suffix gives an empty id.
    std::string id = name.ends_with(".json") ? name.substr(0, name.size() - 5) : std::string();
    if (mountKeyPath(id).empty()) {
      // No record this daemon wrote: removed unread.
      std::error_code ec;
      fs::remove(dir / name, ec);
      continue;
    }
    ReattachedKey k;
    // Reads with a limit of 65536 bytes. An unreadable file, broken JSON or a member of the wrong
    // type leaves fields empty, and the check below then drops the record.
    if (auto text = ReadRegularFile((dir / name).string(), 1 << 16)) {
      try {
        Json v = Json::parse(*text);
        if (v.is_object()) {
          k.keyID = TrimSpace(v.value("key_id", ""));
          k.runHome = TrimSpace(v.value("run_home", ""));
        }
      } catch (const Json::exception&) {
      }
    }
    // The run home is the conversation's own, never another folder the
    // record names.
    if (k.keyID.empty() || k.keyID.size() > 256 || k.runHome != deps_.runHomeDir(id)) {
      // Only the file goes: the key id of a refused record is not acted on, not even to revoke it.
      forgetMountKey(id);
      continue;
    }
    // Mounted again just now with a fresh key: the mount that used this one
    // is gone. Otherwise it is handled as a key minted at this start, without
    // its secret: taken over by the conversation's loading, else revoked once
    // its mount is let go.
    bool remounted;
    {
      // Check and insert share one lock, so a key set by a remount in between cannot be
      // overwritten by the recorded one.
      std::lock_guard<std::mutex> lock(mu_);
      remounted = reattached_.count(id) > 0;
      // The file stays on disk for now; LoadExistingConversations forgets it once the conversation
      // has taken the key.
      if (!remounted) reattached_[id] = k;
    }
    // Done after the lock is released, because the revoke may wait up to 10 seconds on the network
    // and would hold up the other users of the table.
    if (remounted) {
      revokeConversationChildKey(Context::Background(), k.keyID);
      forgetMountKey(id);
    }
  }
}

}  // namespace tw::agentd
