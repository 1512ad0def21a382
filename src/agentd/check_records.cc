// The daemon's records of its check runs: one file per run under
// .tw-agent/check-runs while the run lasts and until the server has
// acknowledged its final update. A daemon that starts finds the runs an
// earlier one left open (it was killed, or stopped before the server had
// the end), removes what is left of them (the container, the environment
// file, the folders: each only when it is what this daemon makes for a
// run) and sends the final update the server waits for. The records live
// in .tw-agent, which repository code the daemon runs does not see where
// the system allows user namespaces; each is sealed with the daemon's key
// (a record it did not write is refused) and every field is checked all
// the same.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "agentd/check_runs.h"
#include "agentd/record_key.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/own_dir.h"
#include "base/process.h"
#include "base/reserved_file.h"
#include "base/repo_code.h"
#include "base/strings.h"
#include "checkexec/container_args.h"
#include "checkexec/runtime.h"
#include "store/content_hash.h"

namespace tw::agentd {
namespace {

namespace fs = std::filesystem;

// Room reserved beside a run's record ("<name>.room") while it runs, so
// that a full disk still takes its record. One page: written over in
// place, a record in it is never seen half old, half new.
constexpr const char* kRoomSuffix = ".room";
constexpr size_t kRecordRoomBytes = 4096;

// A file name for any run id: its bytes in hex, or for a long one the hex
// of its digest.
std::string recordName(std::string_view id) {
  if (id.size() > 100) return "h" + store::RawContentHash(id).substr(store::kContentHashPrefix.size());
  return store::HexEncode(reinterpret_cast<const unsigned char*>(id.data()), id.size());
}

Json recordJSON(const CheckRunRecord& r) {
  Json j = {{"run_id", r.runID},
            {"seq", r.seq},
            {"owner_pid", r.ownerPid},
            {"owner_start", r.ownerStart},
            {"scratch", r.scratch},
            {"home", r.home},
            {"keeper_pid", r.keeperPid},
            {"keeper_start", r.keeperStart},
            {"runtime", r.runtime},
            {"container", r.container},
            {"env_file", r.envFile}};
  if (r.recovered) j["recovered"] = true;
  if (r.final) {
    j["final"] = {{"status", r.status}, {"exit_code", r.exitCode}, {"summary", r.summary}, {"seq", r.finalSeq}};
  }
  return j;
}

// A record is a few hundred bytes (a summary at most a few KiB); anything
// much larger is no record of this daemon's.
constexpr size_t kMaxRecordBytes = 256 << 10;

const char* const kFinalStatuses[] = {"passed", "failed", "errored", "canceled"};

// A record as this daemon writes it, every field checked: anything else
// is no record (and is removed unread).
std::optional<CheckRunRecord> recordFrom(const Json& j) {
  if (!j.is_object() || !j.contains("run_id") || !j["run_id"].is_string()) return std::nullopt;
  CheckRunRecord r;
  try {
    r.runID = j["run_id"].get<std::string>();
    r.seq = j.value("seq", int64_t{0});
    r.ownerPid = j.value("owner_pid", int64_t{0});
    r.ownerStart = j.value("owner_start", uint64_t{0});
    r.scratch = j.value("scratch", std::string());
    r.home = j.value("home", std::string());
    r.keeperPid = j.value("keeper_pid", int64_t{0});
    r.keeperStart = j.value("keeper_start", uint64_t{0});
    r.runtime = j.value("runtime", std::string());
    r.container = j.value("container", std::string());
    r.envFile = j.value("env_file", std::string());
    r.recovered = j.value("recovered", false);
    if (j.contains("final") && j["final"].is_object()) {
      const Json& f = j["final"];
      r.final = true;
      r.status = f.value("status", std::string());
      r.exitCode = f.value("exit_code", int32_t{-1});
      r.summary = f.value("summary", std::string());
      r.finalSeq = f.value("seq", int64_t{0});
    }
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  if (TrimSpace(r.runID).empty() || r.seq < 0 || r.seq > (int64_t{1} << 40) || r.ownerPid < 0 ||
      r.ownerPid > (1 << 30)) {
    return std::nullopt;
  }
  if (r.final) {
    bool known = std::find(std::begin(kFinalStatuses), std::end(kFinalStatuses), r.status) != std::end(kFinalStatuses);
    if (!known || r.finalSeq < 1 || r.finalSeq > r.seq + 1) return std::nullopt;
  }
  return r;
}

// The folder check runs are made in: the daemon's temporary folder.
std::string checkTempDir() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  return CleanPath(ec ? std::string("/tmp") : base.string());
}

// Whether a path named by a record is one this daemon made for a run: an
// entry directly in its temporary folder, named with `prefix`, of the given
// kind (not a link), this user's.
bool ownRunEntry(const std::string& path, std::string_view prefix, bool folder) {
  if (path.empty() || path[0] != '/' || CleanPath(path) != path) return false;
  std::string parent = DirName(path), name = BaseName(path);
  if (parent != checkTempDir() || !HasPrefix(name, prefix) || name.size() == prefix.size()) return false;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  return folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

// The records' folder, opened folder by folder from the working folder:
// a link in place of .tw-agent or check-runs is refused, never followed.
Result<UniqueFd> openRecordDir(const std::string& workingDir) {
  auto agent = OpenOwnDir((fs::path(workingDir) / ".tw-agent").string(), 0700);
  if (!agent) return agent.error();
  return OpenOwnDirAt(agent->get(), "check-runs", 0700, (fs::path(workingDir) / ".tw-agent" / "check-runs").string());
}

}  // namespace

std::string CheckRuns::checkRunRecordDir() const {
  std::string workingDir = deps_.workingDir();
  if (workingDir.empty()) return "";
  return (fs::path(workingDir) / ".tw-agent" / "check-runs").string();
}

Err CheckRuns::reserveCheckRunRoom(const std::string& runID) {
  std::string dir = checkRunRecordDir();
  if (dir.empty()) return {};
  auto fd = (deps_.recordDir ? deps_.recordDir() : openRecordDir(deps_.workingDir()));
  if (!fd) return fd.error();
  return KeepReservedFile(fd->get(), recordName(runID) + kRoomSuffix, kRecordRoomBytes, 0600, dir);
}

Err CheckRuns::writeCheckRunRecord(CheckRunRecord& r, std::string* logged) {
  std::string dir = checkRunRecordDir();
  if (dir.empty()) return {};
  if (r.ownerPid == 0) {
    r.ownerPid = ::getpid();
    r.ownerStart = ProcessStartTicks(::getpid()).value_or(0);
  }
  const std::string name = recordName(r.runID) + ".json";
  const std::string room = recordName(r.runID) + kRoomSuffix;
  auto fd = (deps_.recordDir ? deps_.recordDir() : openRecordDir(deps_.workingDir()));
  if (!fd) return logRecordFailure(r.runID, fd.error(), "", logged);
  auto sealed = SealDaemonRecord(deps_.workingDir(), recordJSON(r), name);
  if (!sealed) return logRecordFailure(r.runID, sealed.error(), "", logged);
  // Room for the next write is taken while there is some (the run's first
  // write took it, or the run was refused).
  (void)KeepReservedFile(fd->get(), room, kRecordRoomBytes, 0600, dir);
  Err e = WriteCompactJSONFile(FdDirPath(fd->get()) + "/" + name, *sealed, 0600);
  if (!e) return {};
  // Named by the record's own path, not the file it was written through.
  if (int code = FileErrno(e)) {
    e = SysError("write", dir + "/" + name, code);
  } else {
    e = MakeError(ShowRealDir(e.Text(), fd->get(), dir));
  }
  // The disk is full: the record goes in the room reserved for it (or over
  // itself, when it was put there from that room).
  if (Err filled = FillRoomFor(fd->get(), room, sealed->dump(), name, dir)) {
    return logRecordFailure(r.runID, e, "; the room reserved for it could not be used: " + filled.Text(), logged);
  }
  (void)logRecordFailure(r.runID, e, "; written in the room reserved for it", logged);
  return {};
}

Err CheckRuns::logRecordFailure(const std::string& runID, const Err& e, const std::string& how,
                                std::string* logged) {
  // A run whose record fails the same way at each step says so once.
  std::string line = "check run record write failed for " + runID + ": " + e.Text() + how + "\n";
  if (logged == nullptr || *logged != line) deps_.writeErr(line);
  if (logged != nullptr) *logged = std::move(line);
  return e;
}

void CheckRuns::removeCheckRunRecord(const std::string& runID) {
  if (checkRunRecordDir().empty()) return;
  auto fd = deps_.removalDir ? deps_.removalDir()
            : deps_.recordDir ? deps_.recordDir()
                              : openRecordDir(deps_.workingDir());
  if (!fd) return;
  ::unlinkat(fd->get(), (recordName(runID) + ".json").c_str(), 0);
  ::unlinkat(fd->get(), (recordName(runID) + kRoomSuffix).c_str(), 0);
}

void CheckRuns::RecoverCheckRuns() {
  std::string shown = checkRunRecordDir();
  if (shown.empty()) return;
  auto held = (deps_.recordDir ? deps_.recordDir() : openRecordDir(deps_.workingDir()));
  if (!held) {
    deps_.writeErr("check run records not read: " + held.error().Text() + "\n");
    return;
  }
  // Every entry is reached through the held folder.
  const std::string dir = FdDirPath(held->get());
  auto names = ReadDirNamesAt(held->get(), shown);
  if (!names) return;
  // The runtime is looked up again, never taken from a record.
  std::optional<std::string> runtimePath;
  for (const auto& name : *names) {
    std::string path = dir + "/" + name;
    auto reject = [&] {
        ::unlinkat(held->get(), name.c_str(), 0);
    };
    struct stat st;
    if (!HasSuffix(name, ".json") || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<size_t>(st.st_size) > kMaxRecordBytes) {
      reject();
      continue;
    }
    // Sealed with the daemon's key: a record it did not write is refused
    // before a field of it is looked at.
    auto doc = ReadSealedDaemonRecord(deps_.workingDir(), path, kMaxRecordBytes);
    if (!doc) {
      // Named by the record's own path, not the folder it was read through.
      deps_.writeErr("check run record " + name + " refused: " + ShowRealDir(doc.error().Text(), held->get(), shown) +
                     "\n");
      reject();
      continue;
    }
    auto rec = recordFrom(*doc);
    // A record's name is its run id's: one written under another name (or
    // by another hand) is no record of this daemon.
    if (!rec || recordName(rec->runID) + ".json" != name) {
      reject();
      continue;
    }
    // The folder's lock is this daemon's: whoever wrote the record has
    // stopped, whatever its owner fields say.
    std::string id = TrimSpace(rec->runID);
    // The keeper died with its daemon (parent-death signal) and took the
    // run's processes with it: no process is signalled on a record's word.
    if (!rec->container.empty()) {
      if (!runtimePath) {
        auto rt = checkexec::DetectRuntime(Context::Background());
        runtimePath = rt.OK() ? rt.Path : std::string();
      }
      if (!runtimePath->empty() && HasPrefix(rec->container, "tarnwick-run-")) {
        checkexec::removeContainer(*runtimePath, rec->container);
      }
    }
    if (ownRunEntry(rec->envFile, "tarnwick-ci-env-", false)) ::unlink(rec->envFile.c_str());
    for (const auto& [folder, prefix] : {std::pair<const std::string&, const char*>{rec->home, "tw-check-home-"},
                                         std::pair<const std::string&, const char*>{rec->scratch, "tarnwick-check-"}}) {
      if (!ownRunEntry(folder, prefix, true)) continue;
      if (Err e = RemoveAllForce(folder)) deps_.writeErr("check folder remove failed for " + folder + ": " + e.Text() + "\n");
    }
    // The final update the server waits for: the one the run had made, or
    // "the daemon stopped"; it stays recorded until the server has it. A
    // record an earlier start already recovered is sent once more and
    // dropped: no record outlives two starts that could not deliver it.
    bool again = rec->recovered;
    if (!rec->final) {
      rec->final = true;
      rec->status = "errored";
      rec->exitCode = -1;
      rec->summary = kDaemonStoppedSummary;
      rec->finalSeq = rec->seq + 1;
    }
    rec->ownerPid = 0;
    rec->scratch.clear();
    rec->home.clear();
    rec->keeperPid = 0;
    rec->keeperStart = 0;
    rec->runtime.clear();
    rec->container.clear();
    rec->envFile.clear();
    rec->recovered = true;
    if (again) {
      removeCheckRunRecord(rec->runID);
    } else {
      (void)writeCheckRunRecord(*rec);
    }
    {
      // A redelivered run_checks must not run it again here.
      std::lock_guard<std::mutex> lock(mu_);
      rememberRecentCheckRunLocked(id);
    }
    int64_t seq = rec->finalSeq - 1;
    emitCheckRunTerminal(id, seq, rec->status, rec->exitCode, OneLineSummary(rec->summary));
  }
}

}  // namespace tw::agentd
