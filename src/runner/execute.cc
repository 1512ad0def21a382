// executeRunnerJob: bridge, job folder, checkout, script, log, outcome and
// clean-up, in that order.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "base/deadline.h"
#include "base/files.h"
#include "base/process.h"
#include "base/repo_code.h"
#include "base/strings.h"
#include "base/temp_dir.h"
#include "runner/archive.h"
#include "runner/bridge.h"
#include "runner/job.h"
#include "runner/log_lines.h"
#include "secretmask/masker.h"

namespace tw::runner {
namespace {

// Reports of the runner's own go out even after a signal: the job that a
// signal stopped is still reported.
const Context& reportContext() {
  static const Context ctx = Context::Background();
  return ctx;
}

Err finishRun(const RunnerHTTP& h, const std::string& token, const std::string& outcome, const std::string& error) {
  Json body = {{"runToken", token}, {"outcome", outcome}, {"error", error}, {"finish", true}};
  return callRunnerRPC(reportContext(), h, "FinishRun", body);
}

// Sends log batches in order on a task of its own, so the script's output
// is read and masked while the previous batch travels; at most a few
// batches wait, which holds the script back when the service is slow.
class logSender {
 public:
  logSender(const RunnerHTTP& h, std::string token) : h_(h), token_(std::move(token)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~logSender() { Close(); }

  void Push(std::vector<std::string> lines) {
    size_t bytes = 0;
    for (const auto& l : lines) bytes += l.size();
    std::unique_lock<std::mutex> lock(mu_);
    // Bounded in bytes as well as batches: what waits, and the burst that
    // takes it, stay a few MiB whatever the lines' length.
    room_.wait(lock, [&] { return queue_.empty() || (queue_.size() < kQueued && queued_ + bytes <= kQueuedBytes); });
    queued_ += bytes;
    queue_.push_back(std::move(lines));
    // Wake-ups cost more than the work of a batch: only an idle sender is woken.
    if (queue_.size() == 1) ready_.notify_one();
  }
  // Waits until every batch was sent (or failed).
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return;
      closed_ = true;
      ready_.notify_one();
    }
    thread_.join();
  }

 private:
  static constexpr size_t kQueued = 16;  // batches waiting, at most
  static constexpr size_t kQueuedBytes = 4u << 20;  // their text, at most (one batch may be larger)

  void loop() {
    for (;;) {
      std::vector<std::vector<std::string>> taken;
      {
        std::unique_lock<std::mutex> lock(mu_);
        ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
        if (queue_.empty()) return;
        // Every batch waiting goes out in one burst.
        while (!queue_.empty()) {
          taken.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
        queued_ = 0;
        room_.notify_one();
      }
      send(taken);
    }
  }

  // The body written directly, members in name order as the encoder would
  // put them: a document tree per line costs more than the rest of the
  // job's output handling.
  std::string encode(const std::vector<std::string>& lines) const {
    std::string body;
    body.reserve(128 * lines.size() + 64);
    body += "{\"lines\":[";
    for (size_t i = 0; i < lines.size(); ++i) {
      body += i == 0 ? "{\"stream\":\"stdout\",\"text\":" : ",{\"stream\":\"stdout\",\"text\":";
      AppendJSONString(body, lines[i], false);
      body += '}';
    }
    body += "],\"runToken\":";
    AppendJSONString(body, token_, false);
    body += '}';
    return body;
  }

  // Several batches are sent as one pipelined burst, each its own
  // AppendRunLog in order: the service's answers come back together rather
  // than one round trip per batch. A batch without a successful answer is
  // then sent alone with the retry schedule (after the burst's later ones,
  // should the service have refused it but taken those). A lost batch does
  // not fail the job.
  void send(const std::vector<std::vector<std::string>>& batches) {
    std::vector<std::string> bodies;
    bodies.reserve(batches.size());
    for (const auto& b : batches) bodies.push_back(encode(b));
    std::vector<bool> done(bodies.size(), false);
    if (bodies.size() > 1) {
      std::vector<HttpRequest> reqs(bodies.size());
      for (size_t i = 0; i < bodies.size(); ++i) {
        reqs[i].method = "POST";
        reqs[i].url = h_.base + "/tarnwick.core.v1.AutomationRunService/AppendRunLog";
        reqs[i].headers.Set("Content-Type", "application/json");
        reqs[i].body = std::move(bodies[i]);
        // An answer past this would be taken for a failure and its batch sent
        // twice: the limit is far above what AppendRunLog answers.
        reqs[i].maxBodyBytes = kRelayBodyBytes;
      }
      auto burst = h_.client->DoPipelined(reportContext(), reqs);
      for (size_t i = 0; i < burst.answered.size(); ++i) {
        done[i] = burst.answered[i].status >= 200 && burst.answered[i].status < 300;
      }
      for (size_t i = 0; i < reqs.size(); ++i) bodies[i] = std::move(reqs[i].body);
    }
    for (size_t i = 0; i < bodies.size(); ++i) {
      if (!done[i]) (void)callRunnerRPCEncoded(reportContext(), h_, "AppendRunLog", bodies[i]);
    }
  }

  const RunnerHTTP& h_;
  std::string token_;
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<std::vector<std::string>> queue_;
  size_t queued_ = 0;  // the text bytes in queue_
  bool closed_ = false;
  std::thread thread_;
};

// Writes one of the job's files; an error names it by its place in the job
// folder (`shown`). Checked to the close: a file cut short would run as it
// is.
Err writeJobFile(const std::string& path, const std::string& shown, std::string_view bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return SysError("write", shown);
  UniqueFd f(fd);
  if (Err e = WriteAll(fd, bytes, shown)) return e;
  if (::fchmod(fd, mode) != 0) return SysError("chmod", shown);
  if (::close(f.release()) != 0) return SysError("write", shown);
  return {};
}

}  // namespace

std::string JobTempDir() { return SystemTempDir(); }

Err FinishLostRun(const RunnerHTTP& h, const JobRecord& r) {
  if (r.outcome.empty()) return finishRun(h, r.runToken, "failed", kRunnerStopped);
  return finishRun(h, r.runToken, r.outcome, r.error);
}

Err executeRunnerJob(const Context& loop, const RunnerHTTP& h, const runnerClaimJob& job, const JobSettings& s) {
  // 1. The masker: the secrets, the run token and the runner's own key.
  std::vector<std::string> values;
  for (const auto& [k, v] : job.secrets) values.push_back(v);
  if (!job.run_token.empty()) values.push_back(job.run_token);
  if (!s.ownerToken.empty()) values.push_back(s.ownerToken);
  std::shared_ptr<const secretmask::Masker> masker = secretmask::New(values);
  auto mask = [&](const std::string& t) { return secretmask::Mask(masker.get(), t); };

  // A job whose server-given names would place files or the script
  // outside its folder is refused before anything is made.
  Err refused = CheckRunID(job.run_id);
  if (!refused) {
    if (auto wd = JobWorkingDir("/work", job); !wd) refused = wd.error();
  }
  if (refused) {
    (void)finishRun(h, job.run_token, "errored", mask(refused.Text()));
    return refused;
  }

  // Kept until the job was reported: a runner killed before that leaves it
  // for the next one to report. Removed last, after the job folder.
  JobRecord record{job.run_id, job.run_token, h.base, ::getpid(), ProcessStartTicks(::getpid()).value_or(0), "", ""};
  if (Err e = WriteJobRecord(s.recordDir, record)) {
    // A run a killed runner could not report is not started; nor may an
    // older record of the run report another outcome.
    RemoveJobRecord(s.recordDir, job.run_id);
    Err failed = Wrap(e, "job record");
    (void)finishRun(h, job.run_token, "errored", mask(failed.Text()));
    return failed;
  }
  struct dropRecord {
    const std::string& dir;
    const std::string& id;
    bool keep = false;
    ~dropRecord() {
      if (!keep) RemoveJobRecord(dir, id);
    }
  } recordDropper{s.recordDir, job.run_id};

  // 2. The bridge, closed last.
  auto bridge = startRunnerBridge(h, job.run_token, masker);
  if (!bridge) {
    (void)finishRun(h, job.run_token, "errored", "start runner bridge: " + bridge.error().Text());
    return bridge.error();
  }
  struct closeBridge {
    RunnerBridge* b;
    ~closeBridge() { b->Close(); }
  } bridgeCloser{bridge->get()};

  // 3. The job folder, which also holds the job's own HOME and TMPDIR
  // (home, tmp); removed with everything in it when the job ends.
  Err layoutErr;
  auto made = RunDirs::Make("tarnwick-runner-" + job.run_id + "-", JobTempDir());
  std::optional<RunDirs> folder;
  if (!made) {
    layoutErr = made.error();
  } else {
    folder = std::move(*made);
    const std::string& root = folder->root();
    if (::mkdir((root + "/work").c_str(), 0755) != 0) layoutErr = SysError("mkdir", root + "/work");
    if (!layoutErr && ::mkdir((root + "/secrets").c_str(), 0700) != 0) layoutErr = SysError("mkdir", root + "/secrets");
  }
  if (layoutErr) {
    // The run must not stay running for ever.
    (void)finishRun(h, job.run_token, "errored", mask("job folder: " + layoutErr.Text()));
    return layoutErr;
  }
  const std::string root = folder->root();
  const std::string work = root + "/work";
  const std::string secretsDir = root + "/secrets";
  (*bridge)->SetSpoolDir(root);

  // 4. Secrets, event and script. A job missing one of them, or running a
  // script cut short, would go its own way: a failed write fails the run.
  Err written;
  for (const auto& [name, value] : job.secrets) {
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) continue;
    written = writeJobFile(secretsDir + "/" + name, "secrets/" + name, value, 0400);
    if (written) break;
  }
  const std::string eventFile = root + "/event.json";
  if (!written) {
    written = writeJobFile(eventFile, "event.json", TrimSpace(job.event_json).empty() ? "{}" : job.event_json, 0600);
  }
  const std::string script = root + "/script.sh";
  if (!written) written = writeJobFile(script, "script.sh", job.script, 0700);
  if (written) {
    (void)finishRun(h, job.run_token, "errored", mask("job folder: " + written.Text()));
    return written;
  }

  // 5. The checkout.
  if (!job.checkout.empty() && job.checkout != "none") {
    if (Err e = fetchAndExtractRunnerArchive(loop, h, job.run_token, work)) {
      (void)finishRun(h, job.run_token, "errored", mask("checkout failed: " + e.Text()));
      return e;
    }
  }

  // 6. The working folder (checked above).
  std::string dir = *JobWorkingDir(work, job);
  (void)MakeDirAll(dir, 0755);

  // 7-8. The script under its time limit, as repository code runs: no
  // credential of this machine in its environment, the job's own HOME and
  // TMPDIR, and contained, so that whatever it leaves running (which holds
  // the job's secrets) goes with the job, also a process that left its
  // session.
  auto limit = JobTimeout(job.timeout_ms);
  // A limit too long for the clock (timeout_ms near 2^63) never comes.
  auto [jobCtx, cancelJob] = loop.WithTimeout(ToDuration(limit));
  logSender sender(h, job.run_token);
  LogLines lines(masker, [&](std::vector<std::string> batch) { sender.Push(std::move(batch)); });
  StreamedRunOptions ro;
  ro.process.argv = {"bash", "-euo", "pipefail", script};
  ro.process.env = JobEnvironment(RepoCodeEnv(Environ(), folder->home(), folder->tmp()), job, (*bridge)->URL(),
                                  eventFile, secretsDir);
  ro.process.dir = dir;
  ro.process.in = Stdio::Null;
  ro.process.writable = {root};
  RunAsRepoCode(ro.process);
  ro.output = [&](std::string_view chunk) { lines.Write(chunk); };
  ro.waitDelay = std::chrono::duration_cast<Clock::duration>(s.outputGrace);
  auto run = RunStreamed(ro, jobCtx);
  bool timedOut = jobCtx.Error().Is(DeadlineExceeded()) && !loop.Error();
  cancelJob();

  // 9. The rest of the log.
  lines.Finish();
  sender.Close();

  // 10-11. The outcome.
  JobOutcome out;
  if (!run) {
    out = ScriptOutcome(false, timedOut, limit, mask(run.error().Text()));
  } else if (run->supervisorStuck) {
    // Neither the script's failure nor its time limit: what it ran was
    // killed whole, its exit says nothing.
    out = {"errored", kJobStoppedSupervisor};
  } else if (run->supervisorLost) {
    out = {"failed", kJobKilledSupervisor};
  } else {
    out = ScriptOutcome(run->status.Success(), timedOut, limit, mask(run->status.String()));
  }
  // Should the report fail, or the runner die before it is made, the next
  // runner sends this outcome.
  record.outcome = out.outcome;
  record.error = out.error;
  Err unkept = WriteJobRecord(s.recordDir, record);
  if (unkept) {
    // The record left would tell the next runner "the runner stopped",
    // which is not this run's outcome: it goes (freeing its room), and the
    // outcome is written again.
    RemoveJobRecord(s.recordDir, job.run_id);
    if (!WriteJobRecord(s.recordDir, record)) unkept = {};
  }
  Err reported = finishRun(h, job.run_token, out.outcome, out.error);
  // A refusal for good is the end of the run's record: sending it again
  // would be refused again, and the run is not one a stopped runner left.
  recordDropper.keep = reported && !ReportRefusedForGood(reported) && !unkept;
  if (unkept) {
    // Without a record no later runner can report the run: said here, with
    // whether this report reached the server.
    RemoveJobRecord(s.recordDir, job.run_id);
    std::string why = "job record: " + unkept.Text() + "; the outcome " + out.outcome;
    if (!reported) return MakeError(why + " was reported");
    return Wrap(reported, why + " could not be kept for a later report");
  }
  if (reported && !recordDropper.keep) return Wrap(reported, "the server refused the run's report");
  return reported;
}

}  // namespace tw::runner
