// Open turns on disk: a file per conversation under .tw-agent/open-turns
// while a turn runs, so that a daemon that starts after one that was killed
// or stopped mid-turn sends the closing event the server waits for.
#include <unistd.h>

#include <filesystem>

#include "agentd/conversation.h"
#include "agentd/daemon.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"

namespace tw::agentd {
namespace {

namespace fs = std::filesystem;

}  // namespace

std::string Daemon::openTurnPath(const std::string& id) const {
  if (TrimSpace(WorkingDir).empty() || !ValidConversationID(id)) return "";
  return (fs::path(WorkingDir) / ".tw-agent" / "open-turns" / (id + ".json")).string();
}

void Daemon::markTurnOpen(const std::string& id) {
  std::string path = openTurnPath(id);
  if (path.empty()) return;
  Json j = {{"conversation_id", id},
            {"owner_pid", static_cast<int64_t>(::getpid())},
            {"owner_start", ProcessStartTicks(::getpid()).value_or(0)}};
  Err e = MakeDirAll(fs::path(path).parent_path().string(), 0700);
  if (!e) e = WriteCompactJSONFile(path, j, 0600);
  if (e) writeErr("open turn record write failed for " + id + ": " + e.Text() + "\n");
}

void Daemon::markTurnClosed(const std::string& id) {
  std::string path = openTurnPath(id);
  if (path.empty()) return;
  std::error_code ec;
  fs::remove(path, ec);
}

void Daemon::RecoverOpenTurns() {
  if (TrimSpace(WorkingDir).empty()) return;
  std::string dir = (fs::path(WorkingDir) / ".tw-agent" / "open-turns").string();
  auto names = ReadDirNames(dir);
  if (!names) return;
  for (const auto& name : *names) {
    std::string id = HasSuffix(name, ".json") ? name.substr(0, name.size() - 5) : std::string();
    if (openTurnPath(id).empty()) {
      // No record this daemon wrote: removed unread.
      std::error_code ec;
      fs::remove(fs::path(dir) / name, ec);
      continue;
    }
    auto doc = ReadJSONFile(dir + "/" + name);
    int64_t pid = 0;
    uint64_t start = 0;
    try {
      if (doc && doc->is_object()) {
        pid = doc->value("owner_pid", int64_t{0});
        start = doc->value("owner_start", uint64_t{0});
      }
    } catch (const Json::exception&) {
      pid = 0;
    }
    // A turn of another daemon that still runs in this folder is its own.
    auto now = pid > 0 && pid != ::getpid() ? ProcessStartTicks(static_cast<pid_t>(pid)) : std::nullopt;
    if (now && *now == start) continue;
    if (auto conv = FindConversation(id)) {
      v1::AgentEvent closing;
      closing.set_conversation_id(id);
      closing.set_final(true);
      closing.set_role("system");
      closing.set_type("error");
      closing.set_text("the daemon stopped");
      emitConversationEvent(*conv, std::move(closing));
    }
    markTurnClosed(id);
  }
}

}  // namespace tw::agentd
