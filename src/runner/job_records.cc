// The runner's records of the jobs it runs: one file per job from the
// claim until the job was reported, so that the runner started after one
// that was killed reports the job it lost and removes its folder (whose
// secrets are written in plain text).
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "base/own_dir.h"
#include "base/process.h"
#include "base/repo_code.h"
#include "base/strings.h"
#include "runner/job.h"

namespace tw::runner {
namespace {

namespace fs = std::filesystem;

// A record is a few hundred bytes; anything much larger is no record.
constexpr size_t kMaxRecordBytes = 64 << 10;

std::string recordPath(const std::string& dir, const std::string& runID) { return dir + "/" + runID + ".json"; }

// The record, if it is one this runner could have written.
std::optional<JobRecord> readRecord(const std::string& path, const std::string& runID) {
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() != fs::file_type::regular || fs::file_size(path, ec) > kMaxRecordBytes) {
    return std::nullopt;
  }
  auto doc = ReadJSONFile(path);
  if (!doc || !doc->is_object()) return std::nullopt;
  JobRecord r;
  try {
    r.runID = doc->at("run_id").get<std::string>();
    r.runToken = doc->at("run_token").get<std::string>();
    r.base = doc->at("base").get<std::string>();
    r.ownerPid = doc->at("owner_pid").get<int64_t>();
    r.ownerStart = doc->at("owner_start").get<uint64_t>();
    r.outcome = doc->value("outcome", std::string());
    r.error = doc->value("error", std::string());
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  if (r.runID != runID || CheckRunID(r.runID) || r.runToken.empty() || r.runToken.size() > 4096 || r.base.empty() ||
      r.ownerPid <= 0 || r.ownerPid > 1 << 30 || r.error.size() > kMaxRecordBytes / 2) {
    return std::nullopt;
  }
  if (!r.outcome.empty() && r.outcome != "succeeded" && r.outcome != "failed" && r.outcome != "errored") {
    return std::nullopt;
  }
  return r;
}

}  // namespace

Result<UniqueFd> OpenJobRecordDir(const std::string& dir) { return OpenOwnDir(dir, 0700); }

Err WriteJobRecord(const std::string& dir, const JobRecord& r) {
  if (dir.empty()) return {};
  auto held = OpenJobRecordDir(dir);
  if (!held) return held.error();
  Json j = {{"run_id", r.runID},
            {"run_token", r.runToken},
            {"base", r.base},
            {"owner_pid", r.ownerPid},
            {"owner_start", r.ownerStart}};
  if (!r.outcome.empty()) {
    j["outcome"] = r.outcome;
    j["error"] = r.error;
  }
  if (Err e = WriteCompactJSONFile(recordPath(FdDirPath(held->get()), r.runID), j, 0600)) {
    return MakeError(ShowRealDir(e.Text(), held->get(), dir));
  }
  return {};
}

void RemoveJobRecord(const std::string& dir, const std::string& runID) {
  if (dir.empty()) return;
  auto held = OpenJobRecordDir(dir);
  if (held) ::unlinkat(held->get(), (runID + ".json").c_str(), 0);
}

std::vector<LostRun> RecoverLostJobs(const RunnerHTTP& h, const std::string& dir, const std::string& tempDir,
                                     const std::function<void(const std::string&)>& note) {
  // The folders of jobs whose runner is gone, secrets and all.
  (void)SweepStaleRunDirs(tempDir, "tarnwick-runner-");
  std::vector<LostRun> reported;
  if (dir.empty()) return reported;
  auto held = OpenJobRecordDir(dir);
  if (!held) {
    if (note) note("job records not read: " + held.error().Text());
    return reported;
  }
  auto names = ReadDirNamesAt(held->get(), dir);
  if (!names) return reported;
  for (const auto& name : *names) {
    if (!HasSuffix(name, ".json")) continue;
    std::string runID = name.substr(0, name.size() - 5);
    auto rec = readRecord(FdDirPath(held->get()) + "/" + name, runID);
    if (!rec) {
      // Nothing this runner wrote: taken away, never acted on.
      ::unlinkat(held->get(), name.c_str(), 0);
      if (note) note("removed " + dir + "/" + name + ": no job record of this runner");
      continue;
    }
    if (ProcessStartTicks(static_cast<pid_t>(rec->ownerPid)) == rec->ownerStart) continue;  // still running
    // A run token goes only to the server that gave it.
    if (rec->base != h.base) continue;
    LostRun lost{runID, FinishLostRun(h, *rec)};
    lost.refused = lost.err && ReportRefusedForGood(lost.err);
    // Kept for the next start when the server could not be reached.
    if (!lost.err || lost.refused) RemoveJobRecord(dir, runID);
    reported.push_back(std::move(lost));
  }
  return reported;
}

}  // namespace tw::runner
