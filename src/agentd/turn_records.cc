// Open turns and unacknowledged events on disk. A file per conversation
// under .tw-agent/open-turns says a turn runs, until its closing event is on
// disk; each durable event is a file under .tw-agent/outbox/<id> until the
// server acknowledges it. A daemon that starts after one that was killed or
// stopped puts the events back into their outboxes with their numbers (the
// server keeps one event per number, so one it has is not stored twice) and
// sends the closing event the server waits for when the turn has none.
// Both are sealed with the daemon's key (record_key.h): a record it did not
// write is refused, logged and removed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "agentd/conversation.h"
#include "agentd/daemon.h"
#include "agentd/record_key.h"
#include "base/coded_error.h"
#include "base/files.h"
#include "base/process.h"
#include "base/reserved_file.h"
#include "base/strings.h"

namespace tw::agentd {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEventSuffix = ".event";
// An event record holds one event of at most an item's 16 MiB text and its
// data; anything larger is no record of this daemon's.
constexpr off_t kMaxEventRecordBytes = 40 << 20;

std::string eventRecordName(int64_t seq) { return fmt::format("{:020}{}", seq, kEventSuffix); }

// The client_seq an event record's name gives, 0 for a name that is not one.
int64_t eventRecordSeq(const std::string& name) {
  if (name.size() != 20 + std::string_view(kEventSuffix).size() || !HasSuffix(name, kEventSuffix)) return 0;
  int64_t seq = 0;
  for (size_t i = 0; i < 20; ++i) {
    if (name[i] < '0' || name[i] > '9' || seq > (int64_t{1} << 50)) return 0;
    seq = seq * 10 + (name[i] - '0');
  }
  return seq;
}

// The event a record holds: a regular file of this user's, no link, of a
// sane size, sealed by this daemon for this conversation and number (a
// record it did not write is refused: `refused` says why), holding an event
// of this conversation under its own number.
std::optional<v1::AgentEvent> readEventRecord(const std::string& workingDir, const std::string& path,
                                              const std::string& id, int64_t seq, std::string* refused) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  UniqueFd owned(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_size > kMaxEventRecordBytes) {
    return std::nullopt;
  }
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  auto opened = OpenDaemonBytes(workingDir, bytes, id + "/" + eventRecordName(seq));
  if (!opened) {
    *refused = opened.error().Text();
    return std::nullopt;
  }
  v1::AgentEvent ev;
  if (!ev.ParseFromString(*opened) || ev.conversation_id() != id || ev.client_seq() != seq || ev.ephemeral()) {
    return std::nullopt;
  }
  return ev;
}

// Whether `path` is a folder of this user's itself, not a link to one: the
// record folders are read and emptied only then.
bool ownFolder(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// An open-turn record is a few numbers; anything larger is none of ours.
constexpr size_t kMaxOpenTurnRecordBytes = 1 << 12;
// The room reserved for a conversation's next open-turn record
// ("<id>.slot" beside the records): more than a record takes, within what
// a record may be.
constexpr const char* kTurnSlotSuffix = ".slot";
constexpr size_t kTurnSlotBytes = 2048;
// How many refusals (the latest) a refused turn's record names: well
// within its room.
constexpr size_t kMaxRefusalsRecorded = 24;

}  // namespace

std::string Daemon::openTurnPath(const std::string& id) const {
  if (TrimSpace(WorkingDir).empty() || !ValidConversationID(id)) return "";
  return (fs::path(WorkingDir) / ".tw-agent" / "open-turns" / (id + ".json")).string();
}

std::string Daemon::outboxRecordDir(const std::string& id) const {
  if (TrimSpace(WorkingDir).empty() || !ValidConversationID(id)) return "";
  return (fs::path(WorkingDir) / ".tw-agent" / "outbox" / id).string();
}

// Room for a refused open-turn record, taken while there is room: at the
// conversation's start and before each turn's record, so that a full disk
// refuses any turn (the first too) with its record in place.
void Daemon::reserveTurnRoom(Conversation& conv) {
  if (openTurnPath(conv.ID).empty()) return;
  auto dir = openAgentFolder({".tw-agent", "open-turns"});
  if (!dir) return;
  const std::string folder = fs::path(openTurnPath(conv.ID)).parent_path().string();
  if (Err r = KeepReservedFile(dir->get(), conv.ID + kTurnSlotSuffix, kTurnSlotBytes, 0600, folder)) {
    writeErr("agent could not reserve room for the next turn of " + conv.ID + ": " + r.Text() + "\n");
  }
}

Err Daemon::markTurnOpen(Conversation& conv) {
  std::string path = openTurnPath(conv.ID);
  if (path.empty()) return {};
  const std::string name = fs::path(path).filename().string();
  auto dir = openAgentFolder({".tw-agent", "open-turns"});
  int64_t from = 0;
  std::vector<int64_t> refusals;
  {
    std::lock_guard<std::mutex> lock(conv.Outbox.outMu_);
    conv.Outbox.turnOpen_ = true;
    // An earlier turn's record that stands until the server has its events,
    // some of which are on no disk, covers this turn as well: the next
    // start reports what is missing from its first number on.
    // A refused turn's record names its refusals: this turn is written
    // again as an open turn from the same number, or refused in turn.
    struct stat st;
    ConversationOutbox& ob = conv.Outbox;
    if (ob.recordLost_ && dir && ::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (ob.refusedFrom_ < 0) return {};
      from = ob.refusedFrom_;
      refusals = ob.refusedSeqs_;
    } else {
      ob.recordLost_ = false;
      ob.refusedFrom_ = -1;
      ob.refusedSeqs_.clear();
      from = ob.nextClientSeq_;
    }
  }
  Json j = {{"conversation_id", conv.ID},
            {"owner_pid", static_cast<int64_t>(::getpid())},
            {"owner_start", ProcessStartTicks(::getpid()).value_or(0)},
            {"from_seq", from}};
  const std::string folder = fs::path(path).parent_path().string();
  const std::string slot = conv.ID + kTurnSlotSuffix;
  reserveTurnRoom(conv);
  auto sealed = SealDaemonRecord(WorkingDir, j, name);
  Err e = !sealed ? sealed.error()
          : dir   ? WriteCompactJSONFile(fdPath(*dir) + "/" + name, *sealed, 0600)
                  : dir.error();
  if (!e) {
    {
      std::lock_guard<std::mutex> lock(conv.Outbox.outMu_);
      conv.Outbox.refusedFrom_ = -1;
      conv.Outbox.refusedSeqs_.clear();
    }
    return {};
  }
  // Named by the record's own path, not the descriptor it was written through.
  if (int code = FileErrno(e); dir && code != 0) e = SysError("write", path, code);
  // The turn is refused; the refusal lives in memory until the server has
  // it. The record goes in the room reserved for it (or over the refused
  // record standing there, which came from that room), so that a daemon
  // stopped before then leaves the turn to the next start to report.
  bool kept = false;
  std::string how;
  {
    // The refusal is the conversation's next event.
    std::lock_guard<std::mutex> lock(conv.Outbox.outMu_);
    refusals.push_back(conv.Outbox.nextClientSeq_ + 1);
  }
  if (refusals.size() > kMaxRefusalsRecorded) refusals.erase(refusals.begin());
  j = {{"conversation_id", conv.ID},
       {"owner_pid", static_cast<int64_t>(::getpid())},
       {"owner_start", ProcessStartTicks(::getpid()).value_or(0)},
       {"from_seq", from},
       {"refused", true},
       {"refused_seqs", refusals}};
  sealed = SealDaemonRecord(WorkingDir, std::move(j), name);
  if (sealed && dir) {
    if (Err r = FillRoomFor(dir->get(), slot, sealed->dump(), name, folder)) {
      if (!IsNotExist(r)) how = "; the room reserved for it could not be used: " + r.Text();
    } else {
      kept = true;
      how = "; written in the room reserved for it";
    }
  }
  writeErr("open turn record write failed for " + conv.ID + ": " + e.Text() + how + "\n");
  std::lock_guard<std::mutex> lock(conv.Outbox.outMu_);
  conv.Outbox.turnOpen_ = false;
  // The record goes once the server has everything sent since.
  if (kept) {
    conv.Outbox.recordLost_ = true;
    conv.Outbox.refusedFrom_ = from;
    conv.Outbox.refusedSeqs_ = std::move(refusals);
  }
  return e;
}

void Daemon::markTurnClosed(const std::string& id) {
  if (openTurnPath(id).empty()) return;
  if (auto dir = openRecordsToRemove({"open-turns"})) ::unlinkat(dir->get(), (id + ".json").c_str(), 0);
}

Err Daemon::recordOutboxEvent(const std::string& id, const v1::AgentEvent& ev) {
  std::string dir = outboxRecordDir(id);
  if (dir.empty()) return {};
  std::string bytes;
  if (!ev.SerializeToString(&bytes)) return MakeError("event does not serialize");
  const std::string name = eventRecordName(ev.client_seq());
  auto sealed = SealDaemonBytes(WorkingDir, bytes, id + "/" + name);
  if (!sealed) return sealed.error();
  auto held = openAgentFolder({".tw-agent", "outbox", id});
  if (!held) return held.error();
  // Outlives the daemon's death, which is what it is for; a crash of the
  // machine may lose the last ones, and their turn is then reported.
  Err e = WriteAtomicFile(fdPath(*held) + "/" + name, *sealed, 0600, {.sync = false});
  // Named by the record's own path, not the descriptor it was written through.
  if (int code = FileErrno(e)) return SysError("write", dir + "/" + name, code);
  return e;
}

bool Daemon::recordOutboxEventLogged(ConversationOutbox& ob, const v1::AgentEvent& ev) {
  Err e = recordOutboxEvent(ob.id_, ev);
  if (!e) {
    if (ob.recordFailing_) writeErr("agent event records of " + ob.id_ + " are written again\n");
    ob.recordFailing_ = false;
    return true;
  }
  if (!ob.recordFailing_) {
    writeErr("agent event record write failed for " + ob.id_ + ": " + e.Text() +
             " (said once until a record is written again)\n");
  }
  ob.recordFailing_ = true;
  return false;
}

void Daemon::dropOutboxRecord(const std::string& id, int64_t seq) {
  if (outboxRecordDir(id).empty()) return;
  if (auto dir = openRecordsToRemove({"outbox", id})) ::unlinkat(dir->get(), eventRecordName(seq).c_str(), 0);
}

void Daemon::dropConversationRecords(const std::string& id) {
  if (!agentFolderHeld()) return;
  std::string dir = outboxRecordDir(id);
  if (dir.empty()) return;
  std::error_code ec;
  fs::remove_all(dir, ec);
  markTurnClosed(id);
  fs::remove(fs::path(openTurnPath(id)).replace_extension(kTurnSlotSuffix), ec);
}

std::vector<std::pair<int64_t, bool>> Daemon::recoverOutboxRecords(Conversation& conv) {
  std::vector<std::pair<int64_t, bool>> found;
  std::string dir = outboxRecordDir(conv.ID);
  auto names = dir.empty() ? Result<std::vector<std::string>>(MakeError("none")) : ReadDirNames(dir);
  if (!names) return found;
  std::vector<v1::AgentEvent> events;
  for (const auto& name : *names) {
    int64_t seq = eventRecordSeq(name);
    std::string refused;
    auto ev = seq > 0 ? readEventRecord(WorkingDir, dir + "/" + name, conv.ID, seq, &refused) : std::nullopt;
    if (!refused.empty()) {
      writeErr("agent refused its record of an event of conversation " + conv.ID + ": " + refused + "\n");
    }
    if (!ev) {
      // No record this daemon wrote: removed unread.
      std::error_code ec;
      fs::remove(fs::path(dir) / name, ec);
      continue;
    }
    found.emplace_back(seq, ev->final());
    events.push_back(std::move(*ev));
  }
  std::sort(found.begin(), found.end());
  std::sort(events.begin(), events.end(),
            [](const v1::AgentEvent& a, const v1::AgentEvent& b) { return a.client_seq() < b.client_seq(); });
  ConversationOutbox& ob = conv.Outbox;
  std::lock_guard<std::mutex> lock(ob.outMu_);
  for (auto& ev : events) {
    if (ev.client_seq() <= ob.st_.ackedClientSeq) {
      // The server has it.
      dropOutboxRecord(conv.ID, ev.client_seq());
      continue;
    }
    if (!ob.st_.pending.empty() && ob.st_.pending.back().client_seq() >= ev.client_seq()) continue;
    ob.nextClientSeq_ = std::max(ob.nextClientSeq_, ev.client_seq());
    ob.recoveredTop_ = std::max(ob.recoveredTop_, ev.client_seq());
    ob.pendingBytes_ += eventBytes(ev);
    ob.st_.pending.push_back(std::move(ev));
  }
  if (!ob.seqBaseUnknown_.load()) closeOutboxGaps(ob);
  return found;
}

v1::AgentEvent LostEvent(const std::string& conversationID, int64_t seq) {
  v1::AgentEvent lost;
  lost.set_conversation_id(conversationID);
  lost.set_client_seq(seq);
  lost.set_role("system");
  lost.set_type("error");
  lost.set_text("an event of this conversation was lost before the server had it");
  return lost;
}

void Daemon::closeOutboxGaps(ConversationOutbox& ob) {
  // The server holds nothing above the acknowledged mark here (it was set
  // from the highest number the server holds): a number missing above it
  // is an event lost from disk, said in its place.
  std::deque<v1::AgentEvent> filled;
  int64_t expect = ob.st_.ackedClientSeq + 1;
  for (auto& ev : ob.st_.pending) {
    for (; expect < ev.client_seq(); ++expect) {
      v1::AgentEvent lost = LostEvent(ob.id_, expect);
      (void)recordOutboxEventLogged(ob, lost);
      ob.pendingBytes_ += eventBytes(lost);
      filled.push_back(std::move(lost));
    }
    expect = ev.client_seq() + 1;
    filled.push_back(std::move(ev));
  }
  ob.st_.pending = std::move(filled);
}

namespace {

using Recorded = std::vector<std::pair<int64_t, bool>>;

// Whether a turn opened after event `from` ended, given its events on disk
// (seq, final) and the highest number the server holds (none: unknown):
// its closing event is on disk or with the server, and none of its events
// the server lacks is missing before it.
bool turnEnded(int64_t from, const Recorded& recorded, std::optional<int64_t> top) {
  int64_t expect = -1;  // the next number wanted above what the server holds
  for (const auto& [seq, isFinal] : recorded) {
    if (seq <= from) continue;
    if (top && seq <= *top) {
      // The server has it.
      if (isFinal) return true;
      continue;
    }
    if (expect < 0) expect = top ? std::max(from, *top) + 1 : seq;
    if (seq != expect) return false;  // an event the server lacks was not recorded
    expect = seq + 1;
    if (isFinal) return true;
  }
  return false;
}

// How many of a refused turn's refusals (each its turn's one event, held
// in memory only) neither the server holds nor a record sends again.
int unsentRefusals(const std::vector<int64_t>& refusals, const Recorded& recorded, std::optional<int64_t> top) {
  int n = 0;
  for (int64_t seq : refusals) {
    if (top && seq <= *top) continue;
    bool kept = std::any_of(recorded.begin(), recorded.end(), [&](const auto& r) { return r.first == seq; });
    if (!kept) ++n;
  }
  return n;
}

}  // namespace

bool Daemon::keptForMissingFolder(const std::string& id) {
  Err missing = conversationFolderMissing(id);
  if (!missing) return false;
  if (missingSaid_.insert(id).second) {
    writeErr("agent kept the records of conversation " + id + ": " + missing.Text() + "\n");
  }
  return true;
}

void Daemon::RecoverOpenTurns() {
  if (TrimSpace(WorkingDir).empty()) return;
  if (!agentFolderHeld()) return;
  // Events of conversations this daemon did not load have nowhere to go;
  // what is no folder is no record.
  std::string outboxes = (fs::path(WorkingDir) / ".tw-agent" / "outbox").string();
  std::map<std::string, std::vector<std::pair<int64_t, bool>>> recorded;
  // The start refused links here; one put in place since is left alone.
  if (auto names = ownFolder(outboxes) ? ReadDirNames(outboxes) : Result<std::vector<std::string>>(MakeError("none"))) {
    for (const auto& name : *names) {
      auto conv = ValidConversationID(name) ? FindConversation(name) : nullptr;
      std::error_code ec;
      bool folder = fs::symlink_status(fs::path(outboxes) / name, ec).type() == fs::file_type::directory;
      if (conv && folder) {
        recorded[name] = recoverOutboxRecords(*conv);
        continue;
      }
      // A conversation whose folder is missing keeps its events for when
      // the folder is back.
      if (!conv && folder && keptForMissingFolder(name)) continue;
      fs::remove_all(fs::path(outboxes) / name, ec);
    }
  }
  std::string dir = (fs::path(WorkingDir) / ".tw-agent" / "open-turns").string();
  if (!ownFolder(dir)) return;
  auto names = ReadDirNames(dir);
  if (!names) return;
  for (const auto& name : *names) {
    if (HasSuffix(name, kTurnSlotSuffix)) {
      // Room reserved for a conversation's next turn: kept while the
      // conversation is.
      std::string slotOf = name.substr(0, name.size() - std::string_view(kTurnSlotSuffix).size());
      if (!openTurnPath(slotOf).empty() && FindConversation(slotOf)) continue;
    }
    std::string id = HasSuffix(name, ".json") ? name.substr(0, name.size() - 5) : std::string();
    if (!openTurnPath(id).empty() && !FindConversation(id) && keptForMissingFolder(id)) continue;
    if (openTurnPath(id).empty()) {
      // No record this daemon wrote: removed unread.
      std::error_code ec;
      fs::remove(fs::path(dir) / name, ec);
      continue;
    }
    // Read as any file someone could have put there: no link, no pipe or
    // device, nothing large. What cannot be read so (our records are small
    // regular files of 0600) is no record this daemon wrote: removed (a
    // link itself, never what it names).
    // Sealed by this daemon: one it did not write is refused (and removed)
    // before a field of it is looked at.
    auto doc = ReadSealedDaemonRecord(WorkingDir, dir + "/" + name, kMaxOpenTurnRecordBytes);
    if (!doc) {
      if (IsNotExist(doc.error())) continue;
      if (AsError(doc.error()).value_or(tw::Error()).Code == "record_not_sealed") {
        writeErr("agent refused its open-turn record of conversation " + id + ": " + doc.error().Text() + "\n");
      }
      std::error_code ec;
      fs::remove(fs::path(dir) / name, ec);
      continue;
    }
    int64_t from = -1;
    bool refused = false;
    std::vector<int64_t> refusals;
    try {
      if (doc->is_object()) {
        from = doc->value("from_seq", int64_t{-1});
        refused = doc->value("refused", false);
        if (refused) {
          for (const auto& seq : doc->value("refused_seqs", Json::array())) {
            if (seq.is_number_integer() && seq.get<int64_t>() > from && refusals.size() < kMaxRefusalsRecorded) {
              refusals.push_back(seq.get<int64_t>());
            }
          }
          // Written before the record named its refusals: the one refusal
          // is the number after `from`.
          if (refusals.empty()) refusals.push_back(from + 1);
        }
      }
    } catch (const Json::exception&) {
      from = -1;
      refused = false;
    }
    // This daemon holds the folder's lock: the daemon that wrote the record
    // has stopped, whatever its owner fields say.
    if (auto conv = FindConversation(id)) {
      std::optional<int64_t> top;
      if (!conv->Outbox.seqBaseUnknown_.load()) {
        std::lock_guard<std::mutex> lock(conv->Outbox.outMu_);
        top = conv->Outbox.st_.ackedClientSeq;
      }
      int reports = from >= 0 && refused                           ? unsentRefusals(refusals, recorded[id], top)
                    : from >= 0 && turnEnded(from, recorded[id], top) ? 0
                                                                      : 1;
      for (int i = 0; i < reports; ++i) {
        v1::AgentEvent closing;
        closing.set_conversation_id(id);
        closing.set_final(true);
        closing.set_role("system");
        closing.set_type("error");
        closing.set_text("the daemon stopped");
        emitConversationEvent(*conv, std::move(closing), true);
      }
    }
    markTurnClosed(id);
  }
}

}  // namespace tw::agentd
