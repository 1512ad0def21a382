// The daemon's records of its check runs: one file per run under
// .tw-agent/check-runs while the run lasts and until the server has
// acknowledged its final update. A daemon that starts finds the runs an
// earlier one left open (it was killed, or stopped before the server had
// the end), kills what they left running, removes their folders and sends
// the final update the server waits for.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "agentd/daemon.h"
#include "base/files.h"
#include "base/process.h"
#include "base/repo_code.h"
#include "base/strings.h"
#include "checkexec/container_args.h"
#include "store/content_hash.h"

namespace tw::agentd {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDaemonStopped = "the daemon stopped";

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
  if (r.final) {
    j["final"] = {{"status", r.status}, {"exit_code", r.exitCode}, {"summary", r.summary}, {"seq", r.finalSeq}};
  }
  return j;
}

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
  if (TrimSpace(r.runID).empty()) return std::nullopt;
  return r;
}

// Whether the process recorded as (pid, start) still runs.
bool stillRuns(int64_t pid, uint64_t start) {
  if (pid <= 0 || start == 0) return false;
  auto now = ProcessStartTicks(static_cast<pid_t>(pid));
  return now && *now == start;
}

// Stops a keeper left by an earlier daemon (it kills every process of its
// run) and waits a little for it to go.
void stopKeeper(int64_t pid, uint64_t start) {
  if (!stillRuns(pid, start)) return;
  ::kill(static_cast<pid_t>(pid), SIGTERM);
  for (int i = 0; i < 500 && stillRuns(pid, start); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

std::string Daemon::checkRunRecordDir() const {
  if (WorkingDir.empty()) return "";
  return (fs::path(WorkingDir) / ".tw-agent" / "check-runs").string();
}

void Daemon::writeCheckRunRecord(CheckRunRecord& r) {
  std::string dir = checkRunRecordDir();
  if (dir.empty()) return;
  if (r.ownerPid == 0) {
    r.ownerPid = ::getpid();
    r.ownerStart = ProcessStartTicks(::getpid()).value_or(0);
  }
  Err e = MakeDirAll(dir, 0700);
  if (!e) e = WriteCompactJSONFile(dir + "/" + recordName(r.runID) + ".json", recordJSON(r), 0600);
  if (e) writeErr("check run record write failed for " + r.runID + ": " + e.Text() + "\n");
}

void Daemon::removeCheckRunRecord(const std::string& runID) {
  std::string dir = checkRunRecordDir();
  if (dir.empty()) return;
  std::error_code ec;
  fs::remove(dir + "/" + recordName(runID) + ".json", ec);
}

void Daemon::RecoverCheckRuns() {
  std::string dir = checkRunRecordDir();
  if (dir.empty()) return;
  auto names = ReadDirNames(dir);
  if (!names) return;
  for (const auto& name : *names) {
    if (!HasSuffix(name, ".json")) continue;
    std::string path = dir + "/" + name;
    auto doc = ReadJSONFile(path);
    auto rec = doc ? recordFrom(*doc) : std::nullopt;
    if (!rec) {
      std::error_code ec;
      fs::remove(path, ec);
      continue;
    }
    // A run of another daemon that still runs in this folder is its own.
    if (rec->ownerPid != ::getpid() && stillRuns(rec->ownerPid, rec->ownerStart)) continue;
    std::string id = TrimSpace(rec->runID);
    stopKeeper(rec->keeperPid, rec->keeperStart);
    if (!rec->container.empty() && !rec->runtime.empty()) checkexec::removeContainer(rec->runtime, rec->container);
    if (!rec->envFile.empty()) ::unlink(rec->envFile.c_str());
    for (const std::string& folder : {rec->home, rec->scratch}) {
      if (folder.empty()) continue;
      if (Err e = RemoveAllForce(folder)) writeErr("check folder remove failed for " + folder + ": " + e.Text() + "\n");
    }
    // The final update the server waits for: the one the run had made, or
    // "the daemon stopped"; it stays recorded until the server has it.
    if (!rec->final) {
      rec->final = true;
      rec->status = "errored";
      rec->exitCode = -1;
      rec->summary = kDaemonStopped;
      rec->finalSeq = rec->seq + 1;
    }
    rec->ownerPid = 0;
    rec->scratch.clear();
    rec->home.clear();
    rec->keeperPid = 0;
    rec->container.clear();
    rec->envFile.clear();
    writeCheckRunRecord(*rec);
    {
      // A redelivered run_checks must not run it again here.
      std::lock_guard<std::mutex> lock(mu_);
      rememberRecentCheckRunLocked(id);
    }
    int64_t seq = rec->finalSeq - 1;
    emitCheckRunTerminal(id, seq, rec->status, rec->exitCode, rec->summary);
  }
}

}  // namespace tw::agentd
