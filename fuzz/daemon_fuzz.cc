// What the agent daemon and the automation runner read back or take from
// the server: a conversation's meta file, the runner's job records (read at
// its start to report lost runs), a claim answer, and the agent runtime's
// thread and turn answers, and the daemon's check-run and open-turn records
// read back at its start. The first input byte picks which. Must hold: a
// meta file read back writes and reads back to the same meta; a record that
// is no job record of this runner is removed unread and never reported; no
// check-run record outlives two starts of a daemon, and an open-turn record
// none, unless the process that wrote it still runs.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "agentd/codex_client.h"
#include "agentd/conversation.h"
#include "agentd/daemon.h"
#include "base/json.h"
#include "base/http_client.h"
#include "fuzz_check.h"
#include "runner/job.h"
#include "runner/runner.h"
#include "store/content_hash.h"

using tw::fuzz::Check;

namespace {

const std::string& scratch() {
  static const tw::fuzz::Scratch dir("tw-fuzz-daemon");
  return dir.path();
}

// A daemon working in the scratch folder. The folders a check-run record
// names are looked for in the temporary folder, here the scratch folder,
// and no container runtime is found on PATH: a record can make the daemon
// remove nothing outside the scratch folder.
tw::agentd::Daemon& daemon() {
  static tw::agentd::Daemon* d = [] {
    const std::string tmp = scratch() + "/tmp";
    std::filesystem::create_directories(tmp);
    setenv("TMPDIR", tmp.c_str(), 1);
    setenv("PATH", tmp.c_str(), 1);
    auto* made = new tw::agentd::Daemon(tw::Context::Background(), tw::agentd::HostCallbacks{});
    made->WorkingDir = scratch() + "/work";
    made->Quiet = true;
    return made;
  }();
  return *d;
}

// The files left in `dir` whose writer does not run any more.
std::vector<std::string> orphans(const std::string& dir) {
  std::vector<std::string> left;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    auto doc = tw::Json::parse(tw::fuzz::ReadFile(e.path().string()), nullptr, false);
    int64_t pid = 0;
    if (doc.is_object() && doc.contains("owner_pid") && doc["owner_pid"].is_number_integer()) {
      pid = doc["owner_pid"].get<int64_t>();
    }
    if (pid <= 0 || pid == ::getpid() || pid > (int64_t{1} << 30) || ::kill(static_cast<pid_t>(pid), 0) != 0) {
      left.push_back(e.path().filename().string());
    }
  }
  return left;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view all = tw::fuzz::Text(data, size);
  const std::string_view text = all.substr(1);
  const std::string& root = scratch();
  std::error_code ec;
  switch (data[0] % 6) {
    case 0: {
      const std::string path = root + "/meta.json";
      tw::fuzz::WriteFile(path, text);
      auto meta = tw::agentd::readConversationMeta(path);
      if (!meta) break;
      auto again = tw::agentd::ConversationMeta::FromJSON(meta->ToJSON());
      Check(again.ok() && *again == *meta, "meta changes through JSON", all);
      break;
    }
    case 1: {
      // A record under the run id it names (the first line), its text the rest.
      const size_t nl = text.find('\n');
      std::string runID(text.substr(0, std::min<size_t>(nl, 64)));
      if (runID.empty() || runID.find('/') != std::string::npos || runID == "." || runID == ".." ||
          runID.find('\0') != std::string::npos) {
        break;
      }
      const std::string dir = root + "/jobs";
      const std::string temp = root + "/temp";
      std::filesystem::remove_all(dir, ec);
      std::filesystem::create_directories(temp, ec);
      tw::fuzz::WriteFile(dir + "/" + runID + ".json", nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1));
      // No server answers at this address: a record naming it is reported
      // as lost (its report fails at once), any other is kept or removed.
      static const tw::HttpClient client(tw::runner::RunnerClientOptions());
      tw::runner::RunnerHTTP h{.client = &client,
                               .base = "http://127.0.0.1:1",
                               .wait = [](const tw::Context&, tw::runner::Duration) { return tw::Err(); }};
      auto reported = tw::runner::RecoverLostJobs(h, dir, temp);
      Check(reported.size() <= 1, "more runs reported than records", all);
      for (const auto& lost : reported) Check(lost.runID == runID, "a run reported under another id", all);
      break;
    }
    case 2: {
      auto job = tw::runner::ParseClaimJob(text);
      (void)job;
      break;
    }
    case 4: {
      // A check-run record, under the name the daemon gives its run id
      // (odd selector) or under a name of the input's own.
      auto& d = daemon();
      const std::string dir = d.WorkingDir + "/.tw-agent/check-runs";
      std::filesystem::remove_all(dir, ec);
      std::string name = "run.json";
      auto doc = tw::Json::parse(text, nullptr, false);
      if ((data[0] / 6) % 2 == 1 && doc.is_object() && doc.contains("run_id") && doc["run_id"].is_string()) {
        const auto id = doc["run_id"].get<std::string>();
        name = id.size() > 100 ? "h" + tw::store::RawContentHash(id).substr(tw::store::kContentHashPrefix.size())
                                : tw::store::HexEncode(reinterpret_cast<const unsigned char*>(id.data()), id.size());
        name += ".json";
      }
      tw::fuzz::WriteFile(dir + "/" + name, text);
      d.Checks().RecoverCheckRuns();
      d.Checks().RecoverCheckRuns();
      Check(orphans(dir).empty(), "a check-run record outlives two starts", all);
      break;
    }
    case 5: {
      // An open-turn record under the name the first line gives, of a
      // conversation the daemon has (odd selector) or not.
      auto& d = daemon();
      const size_t nl = text.find('\n');
      const std::string id(text.substr(0, std::min<size_t>(nl, 80)));
      if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos ||
          id.find('\0') != std::string::npos) {
        break;
      }
      const std::string dir = d.WorkingDir + "/.tw-agent/open-turns";
      std::filesystem::remove_all(dir, ec);
      tw::fuzz::WriteFile(dir + "/" + id, nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1));
      if ((data[0] / 6) % 2 == 1 && id.size() > 5 && id.ends_with(".json")) {
        (void)d.AddConversation(id.substr(0, id.size() - 5));
      }
      d.RecoverOpenTurns();
      Check(orphans(dir).empty(), "an open-turn record outlives a start", all);
      break;
    }
    default:
      (void)tw::agentd::ParseThreadID(text);
      (void)tw::agentd::ParseTurnID(text);
      (void)tw::agentd::CodexErrorMessage(text);
  }
  return 0;
}
