// What the agent daemon and the automation runner read back or take from
// the server: a conversation's meta file, the runner's job records (read at
// its start to report lost runs), a claim answer, and the agent runtime's
// thread and turn answers. The first input byte picks which. Must hold: a
// meta file read back writes and reads back to the same meta; a record that
// is no job record of this runner is removed unread and never reported.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "agentd/codex_client.h"
#include "agentd/conversation.h"
#include "base/http_client.h"
#include "fuzz_check.h"
#include "runner/job.h"
#include "runner/runner.h"

using tw::fuzz::Check;

namespace {

const std::string& scratch() {
  static const tw::fuzz::Scratch dir("tw-fuzz-daemon");
  return dir.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view all = tw::fuzz::Text(data, size);
  const std::string_view text = all.substr(1);
  const std::string& root = scratch();
  std::error_code ec;
  switch (data[0] % 4) {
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
    default:
      (void)tw::agentd::ParseThreadID(text);
      (void)tw::agentd::ParseTurnID(text);
      (void)tw::agentd::CodexErrorMessage(text);
  }
  return 0;
}
