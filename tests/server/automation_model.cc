// Automation runs, their logs and scripts.
#include "server/automation_model.h"

#include "server/test_server.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;

std::string generatedChunk(int64_t seq, int64_t bytes) {
  std::string line = "line " + std::to_string(seq) + " ";
  if (bytes <= 0) return line + "\n";
  std::string out;
  out.reserve(static_cast<size_t>(bytes));
  while (static_cast<int64_t>(out.size()) < bytes - 1) out += line;
  out.resize(static_cast<size_t>(bytes - 1));
  out += '\n';
  return out;
}

}  // namespace

Json AutomationBehaviour::ToJSON() const {
  return Json{{"log_page_size", logPageSize},
              {"log_pages_ignore_cursor", logPagesIgnoreCursor},
              {"next_run_polls", nextRunPolls.size()}};
}

// Whatever is not listed here, such as "queued", counts as still going.
bool IsFinishedRunStatus(const std::string& status) {
  return status == "succeeded" || status == "failed" || status == "errored" || status == "canceled" ||
         status == "timed_out";
}

// Stored chunks are numbered after the generated ones, so the last stored chunk has the highest
// number; without any, the generated count is the last number.
int64_t AutomationRunRecord::LastSeq() const { return logs.empty() ? generated : logs.back().seq(); }

// Makes the generated chunks first, then goes on with the stored ones, in one rising sequence.
// With 3 generated, stored chunks 4 and 5, after 2 and limit 2, it returns 3 and 4.
std::vector<api::AutomationRunLog> AutomationRunRecord::LogsAfter(int64_t after, int limit) const {
  std::vector<api::AutomationRunLog> out;
  for (int64_t seq = after + 1; seq <= generated && static_cast<int>(out.size()) < limit; ++seq) {
    api::AutomationRunLog l;
    l.set_seq(seq);
    l.set_stream(generatedStream);
    l.set_chunk(generatedChunk(seq, generatedBytes));
    // Taken from the run and not from the clock, so reading a chunk twice gives the same time.
    l.set_created_at(run.created_at());
    out.push_back(std::move(l));
  }
  for (const auto& l : logs) {
    if (static_cast<int>(out.size()) >= limit) break;
    if (l.seq() > after) out.push_back(l);
  }
  return out;
}

// An id that is already known keeps its place in the order, its logs and its script; only the run
// message is replaced. The returned reference stays good when more runs are added, as std::map
// does not move its elements.
AutomationRunRecord& AutomationStore::Add(api::AutomationRun run) {
  auto lock = m_.Acquire();
  if (run.id().empty()) run.set_id(m_.NewID("run"));
  if (run.created_at().empty()) run.set_created_at(m_.NowText());
  if (run.status().empty()) run.set_status("queued");
  if (run.attempt() == 0) run.set_attempt(1);
  if (run.max_attempts() == 0) run.set_max_attempts(1);
  std::string id = run.id();
  if (!runs_.count(id)) order_.push_back(id);
  AutomationRunRecord& rec = runs_[id];
  rec.run = std::move(run);
  return rec;
}

AutomationRunRecord* AutomationStore::Find(const std::string& id) {
  auto lock = m_.Acquire();
  auto it = runs_.find(id);
  return it == runs_.end() ? nullptr : &it->second;
}

std::vector<AutomationRunRecord*> AutomationStore::NewestFirst() {
  auto lock = m_.Acquire();
  std::vector<AutomationRunRecord*> out;
  // at() is enough here, since Add puts each id into both containers.
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) out.push_back(&runs_.at(*it));
  return out;
}

// Numbers the chunk right after the last one: with 100 generated, the first stored chunk is 101.
// It takes no lock itself; Apply calls it with the lock held.
void AutomationStore::AppendLog(AutomationRunRecord& rec, const std::string& stream, const std::string& chunk) {
  api::AutomationRunLog l;
  l.set_seq(rec.LastSeq() + 1);
  l.set_stream(stream);
  l.set_chunk(chunk);
  l.set_created_at(m_.NowText());
  rec.logs.push_back(std::move(l));
}

// Applies the parts in a fixed order, whatever their order in the JSON. An error does not undo the
// parts already applied.
Err AutomationStore::Apply(AutomationRunRecord& rec, const Json& u) {
  if (!u.is_object()) return Errorf("a run update must be an object");
  auto lock = m_.Acquire();
  try {
    api::AutomationRun& run = rec.run;
    if (u.contains("generate_logs")) {
      // Generated chunks own the numbers from 1 up, so adding them after stored ones would give
      // two chunks the same number. Handled before "logs", so one update can hold both: a count of
      // 3 and two logs end at 5.
      if (!rec.logs.empty()) return Errorf("generate_logs goes before any other log chunk");
      const Json& g = u.at("generate_logs");
      rec.generated = g.value("count", int64_t{0});
      rec.generatedBytes = g.value("bytes", int64_t{80});
      rec.generatedStream = g.value("stream", std::string("stdout"));
    }
    if (u.contains("logs")) {
      for (const Json& l : u.at("logs")) {
        AppendLog(rec, l.value("stream", std::string("stdout")), l.value("chunk", std::string()));
      }
    }
    if (u.contains("outputs")) {
      for (auto it = u.at("outputs").begin(); it != u.at("outputs").end(); ++it) {
        (*run.mutable_outputs())[it.key()] = it.value().get<std::string>();
      }
    }
    if (u.contains("error")) run.set_error(u.at("error").get<std::string>());
    if (u.contains("details_url")) run.set_details_url(u.at("details_url").get<std::string>());
    if (u.contains("status")) {
      run.set_status(u.at("status").get<std::string>());
      // Set only once, so a later finishing status keeps the first time.
      if (IsFinishedRunStatus(run.status()) && run.finished_at().empty()) run.set_finished_at(m_.NowText());
    }
  } catch (const std::exception& e) {
    // A value of the wrong type, such as a number for "status", throws inside the JSON library and
    // comes back as an ordinary error.
    return Errorf("bad run update: {}", e.what());
  }
  return {};
}

AutomationStore& AutomationsOf(TestServer& server) { return server.model().Ext<AutomationStore>(); }

}  // namespace tw::testserver
