// CheckService's runs and logs: GetCheckRun; StreamCheckRun (a finished
// run's log, then the end; a running run's log so far, then each piece
// appended, until the run finishes or the client goes away); RerunCheck (a
// queued run with the next attempt of the same check and patchset);
// AllowPatchsetSecrets (owners and admins of the slice's account: the
// allowance is recorded and the patchset's runs held for secrets rerun).
//
// Control ops:
//   check.log          {"run_id", "text"}: appends the text to the run's
//                      log, one chunk per line -> {"chunks": N}
//   check.log_file     {"run_id", "path", "chunk_bytes"}: the run's log is
//                      the file's bytes, read as it streams, in chunks of
//                      chunk_bytes (default 65536) -> {}
//   check.finish       {"run_id", "status" (default passed), "summary",
//                      "duration_ms"}: ends a running run -> {"status"}
//   check.stream_fault {"run_id", "after_chunks", "code", "message"}: the
//                      next stream of the run fails with the status after
//                      that many chunks -> {}
//   check.await_secrets {"run_id"}: the run waits for its patchset's
//                      secrets to be allowed -> {}
//   check.daemon       {"daemon_id", "online", "last_seen_at"}: the
//                      daemon's state on every run it holds -> {"runs": N}
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "proto/core/v1/check.pb.h"
#include "server/call.h"
#include "server/changeset_model.h"
#include "server/method.h"
#include "server/model.h"
#include "server/services.h"
#include "server/test_server.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;
using grpc::StatusCode;

// Where a run's log is read from when it is a file. chunkBytes must not be 0: streamFile would
// read into an empty buffer and end at once, so check.log_file puts the default in its place.
struct logFile {
  std::string path;
  size_t chunkBytes = 65536;
};

// A failure planned for one stream. afterChunks counts the chunks that stream has sent, not
// sequence numbers; 0 fails it before the first chunk.
struct streamFault {
  int64_t afterChunks = 0;
  StatusCode code = StatusCode::UNAVAILABLE;
  std::string message;
};

struct allowance {
  std::string by, at;
};

// Logs and the other state of check runs, beside the changeset store.
struct CheckRunState {
  explicit CheckRunState(Model&) {}
  // Entry i of a run's log has sequence number i + 1; AppendCheckRunLog keeps it so by only ever
  // adding at the end.
  std::map<std::string, std::vector<api::CheckRunLog>> logs;  // by run id
  // By run id. An entry here takes the place of the run's chunks in logs when the run is streamed.
  std::map<std::string, logFile> logFiles;
  // By run id, at most one each; the stream that meets a fault removes it.
  std::map<std::string, streamFault> faults;
  // Ids of runs held for secrets; allowPatchsetSecrets takes out those it reruns.
  std::set<std::string> awaitingSecrets;
  std::map<std::string, allowance> allowed;  // by patchset id
};


// A run on a changeset the caller may read.
grpc::Status readableRun(CallCtx& ctx, const std::string& runID, api::CheckRun** out) {
  // The caller must hold the model's lock, and the pointer handed out is good only until a run is
  // added to the same changeset, as it points into a vector.
  api::CheckRun* run = FindCheckRun(ctx.server(), runID);
  api::Changeset* cs = nullptr;
  Slice* s = nullptr;
  // A run that does not exist and one the caller may not read get the same answer, so the error
  // does not tell which it was.
  if (run == nullptr || !ReadableChangeset(ctx, run->changeset_id(), &cs, &s).ok()) {
    return Fail(StatusCode::NOT_FOUND, "check run " + runID + " not found");
  }
  *out = run;
  return grpc::Status::OK;
}

grpc::Status getCheckRun(CallCtx& ctx, const api::GetCheckRunRequest& req, api::CheckRun* resp) {
  auto lock = ctx.model().Acquire();
  api::CheckRun* run = nullptr;
  if (auto st = readableRun(ctx, req.run_id(), &run); !st.ok()) return st;
  *resp = *run;
  return grpc::Status::OK;
}

// Sends the file piece by piece without the model's lock, holding one chunk in memory at a time.
// With the default size, a file of 150000 bytes goes out as 65536, 65536 and 18928 bytes, numbered
// 1 to 3.
grpc::Status streamFile(CallCtx& ctx, const logFile& file, std::optional<streamFault> fault,
                        MessageWriter<api::CheckRunLog>& out) {
  std::ifstream in(file.path, std::ios::binary);
  if (!in) return Fail(StatusCode::INTERNAL, "cannot read " + file.path);
  std::string buf(file.chunkBytes, '\0');
  api::CheckRunLog piece;
  for (int64_t seq = 1;; ++seq) {
    // At this point seq - 1 chunks have been sent, so afterChunks 2 fails at seq 3. The test comes
    // before the read, so the fault also strikes when the file ends right there.
    if (fault && seq > fault->afterChunks) return Fail(fault->code, fault->message);
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and sets the stream's fail state, yet gcount still
    // tells how many bytes arrived. The read after it gets 0, which ends the stream normally.
    std::streamsize n = in.gcount();
    if (n <= 0) return grpc::Status::OK;
    piece.set_seq(seq);
    piece.set_chunk(buf.substr(0, static_cast<size_t>(n)));
    if (!out.Write(piece) || ctx.Cancelled()) return Fail(StatusCode::CANCELLED, "client went away");
  }
}

// Checks access and picks up the fault and file settings once, then either hands over to
// streamFile or polls the run's log until the run finishes. Locks are held only to copy state out,
// never while writing to the client, so control ops can append to or finish the run in the
// meantime.
grpc::Status streamCheckRun(CallCtx& ctx, const api::StreamCheckRunRequest& req,
                            MessageWriter<api::CheckRunLog>& out) {
  Model& m = ctx.model();
  std::optional<streamFault> fault;
  std::optional<logFile> file;
  {
    auto lock = m.Acquire();
    api::CheckRun* run = nullptr;
    if (auto st = readableRun(ctx, req.run_id(), &run); !st.ok()) return st;
    auto& state = m.Ext<CheckRunState>();
    // The fault is taken out as it is read, so a client that retries after the failure gets an
    // undisturbed stream. A caller refused above does not use it up.
    if (auto it = state.faults.find(req.run_id()); it != state.faults.end()) {
      fault = it->second;
      state.faults.erase(it);
    }
    if (auto it = state.logFiles.find(req.run_id()); it != state.logFiles.end()) file = it->second;
  }
  if (file) return streamFile(ctx, *file, fault, out);
  // The cursor starts at the client's after_seq, but sent starts at 0 for each stream: resuming
  // after 5 with a fault after 2 chunks sends 6 and 7, then fails.
  int64_t after = req.after_seq();
  int64_t sent = 0;
  for (;;) {
    std::vector<api::CheckRunLog> fresh;
    bool finished = false;
    {
      auto lock = m.Acquire();
      // Looked up again on each turn, because a pointer kept from an earlier one could dangle once
      // a rerun makes the vector grow.
      api::CheckRun* run = FindCheckRun(ctx.server(), req.run_id());
      if (run == nullptr) return Fail(StatusCode::NOT_FOUND, "check run " + req.run_id() + " not found");
      // Status and chunks are read under one lock, so a run seen as finished comes with all that
      // was logged up to then.
      finished = IsFinishedCheckStatus(run->status());
      for (const auto& c : m.Ext<CheckRunState>().logs[req.run_id()]) {
        if (c.seq() > after) fresh.push_back(c);
      }
    }
    for (const auto& c : fresh) {
      if (fault && sent >= fault->afterChunks) return Fail(fault->code, fault->message);
      if (!out.Write(c)) return Fail(StatusCode::CANCELLED, "client went away");
      after = c.seq();
      ++sent;
    }
    // Catches a fault that falls due with no further chunk to trigger it: one after 0 chunks on an
    // empty log, or after exactly as many as have been sent.
    if (fault && sent >= fault->afterChunks) return Fail(fault->code, fault->message);
    // Pieces appended before the run finished were taken above.
    if (finished && fresh.empty()) return grpc::Status::OK;
    // Waits only when there was nothing to send; after sending, the loop looks again at once. A
    // false Sleep is taken as the client having gone.
    if (!finished && fresh.empty() && !ctx.Sleep(std::chrono::milliseconds(10))) {
      return Fail(StatusCode::CANCELLED, "client went away");
    }
  }
}

// Builds the next run of the old one's check on its patchset without storing it; the caller
// appends it. The number follows the highest attempt, not the old run's: rerunning attempt 1 when
// 1, 2 and 3 exist gives 4. Summary, duration, finish time and log are not carried over.
api::CheckRun rerunOf(Model& m, std::vector<api::CheckRun>& runs, const api::CheckRun& old) {
  int32_t attempt = 0;
  for (const auto& r : runs) {
    if (r.patchset_id() == old.patchset_id() && r.check_name() == old.check_name()) {
      attempt = std::max(attempt, r.attempt());
    }
  }
  api::CheckRun run;
  run.set_id(m.NewID("run"));
  run.set_changeset_id(old.changeset_id());
  run.set_patchset_id(old.patchset_id());
  run.set_check_name(old.check_name());
  run.set_provenance(old.provenance());
  // The daemon goes along, so check.daemon reaches the rerun as well.
  run.set_daemon_id(old.daemon_id());
  run.set_daemon_name(old.daemon_name());
  run.set_daemon_online(old.daemon_online());
  run.set_daemon_last_seen_at(old.daemon_last_seen_at());
  run.set_attempt(attempt + 1);
  run.set_status("queued");
  run.set_created_at(m.NowText());
  return run;
}

grpc::Status rerunCheck(CallCtx& ctx, const api::RerunCheckRequest& req, api::CheckRun* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  api::CheckRun* old = nullptr;
  if (auto st = readableRun(ctx, req.run_id(), &old); !st.ok()) return st;
  auto& runs = ChangesetsOf(ctx.server()).checkRuns()[old->changeset_id()];
  api::CheckRun fresh = rerunOf(m, runs, *old);  // before the push: `old` points into `runs`
  runs.push_back(fresh);
  *resp = fresh;
  return grpc::Status::OK;
}

// Allowing secrets needs a role in the slice's account on top of read access to the changeset. The
// response lists the reruns it caused, which may be none.
grpc::Status allowPatchsetSecrets(CallCtx& ctx, const api::AllowPatchsetSecretsRequest& req,
                                  api::AllowPatchsetSecretsResponse* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  api::Changeset* cs = nullptr;
  Slice* s = nullptr;
  if (auto st = ReadableChangeset(ctx, req.changeset_id(), &cs, &s); !st.ok()) return st;
  // No role at all is refused just like a role other than owner or admin.
  auto role = m.RoleIn(s->account, ctx.subjectId());
  if (!role || (*role != "owner" && *role != "admin")) {
    return Fail(StatusCode::PERMISSION_DENIED,
                "only owners and admins of " + s->account + " may allow secrets for contributor patchsets");
  }
  std::string patchset = req.patchset_id().empty() ? cs->current_patchset_id() : req.patchset_id();
  bool known = false;
  // Applies to the current patchset as well as a named one, so an allowance is never recorded for
  // a patchset the changeset does not hold.
  for (const auto& p : cs->patchsets()) known = known || p.id() == patchset;
  if (!known) return Fail(StatusCode::NOT_FOUND, "patchset " + patchset + " not found on " + cs->id());
  auto& state = m.Ext<CheckRunState>();
  // Allowing the same patchset again overwrites who allowed it and when.
  allowance& a = state.allowed[patchset];
  a.by = ctx.subjectId();
  a.at = m.NowText();
  auto& runs = ChangesetsOf(ctx.server()).checkRuns()[cs->id()];
  // Reruns are gathered first and appended after the loop, since adding to runs while iterating
  // over it would invalidate the iteration.
  std::vector<api::CheckRun> reruns;
  for (const auto& r : runs) {
    // erase returns how many ids it removed, so it both tests for and clears the hold; a second
    // call finds nothing to rerun. The patchset is compared first, which keeps the hold on runs of
    // other patchsets.
    if (r.patchset_id() != patchset || !state.awaitingSecrets.erase(r.id())) continue;
    reruns.push_back(rerunOf(m, runs, r));
  }
  for (const auto& r : reruns) {
    runs.push_back(r);
    *resp->add_rerun_checks() = r;
  }
  resp->set_changeset_id(cs->id());
  resp->set_patchset_id(patchset);
  resp->set_allowed_by_subject_id(a.by);
  resp->set_allowed_at(a.at);
  return grpc::Status::OK;
}

// The run a control op names, under the lock the caller holds.
Result<api::CheckRun*> namedRun(TestServer& server, const char* op, const Json& args) {
  // A missing run_id becomes an empty id and is looked up like any other. The pointer returned is
  // for use under the same lock only.
  std::string id = args.value("run_id", std::string());
  api::CheckRun* run = FindCheckRun(server, id);
  if (run == nullptr) return Errorf("{}: unknown run {}", op, id);
  return run;
}

void registerControlOps(TestServer& server) {
  server.AddControlOp("check.log", [&server](const Json& args) -> Result<Json> {
    Model& m = server.model();
    auto lock = m.Acquire();
    auto run = namedRun(server, "check.log", args);
    if (!run) return run.error();
    // AppendCheckRunLog takes no lock itself and relies on the one held here.
    AppendCheckRunLog(m, (*run)->id(), args.value("text", std::string()));
    // The size of the whole log, not the number of chunks this call added.
    return Json{{"chunks", m.Ext<CheckRunState>().logs[(*run)->id()].size()}};
  });
  // Only the path is recorded. The file is opened when a client streams the run, so an unreadable
  // path shows up there as INTERNAL and not as an error of this op.
  server.AddControlOp("check.log_file", [&server](const Json& args) -> Result<Json> {
    Model& m = server.model();
    auto lock = m.Acquire();
    auto run = namedRun(server, "check.log_file", args);
    if (!run) return run.error();
    logFile f{args.value("path", std::string()), args.value("chunk_bytes", size_t{65536})};
    if (f.chunkBytes == 0) f.chunkBytes = 65536;
    m.Ext<CheckRunState>().logFiles[(*run)->id()] = f;
    return Json::object();
  });
  // Open streams of the run notice the new status on their next poll, send what is left and end.
  // They end only for a status IsFinishedCheckStatus accepts; the op stores whatever it is given.
  server.AddControlOp("check.finish", [&server](const Json& args) -> Result<Json> {
    Model& m = server.model();
    auto lock = m.Acquire();
    auto run = namedRun(server, "check.finish", args);
    if (!run) return run.error();
    (*run)->set_status(args.value("status", std::string("passed")));
    // A key left out keeps what the run already has, rather than clearing it.
    if (args.contains("summary")) (*run)->set_summary(args.value("summary", std::string()));
    if (args.contains("duration_ms")) (*run)->set_duration_ms(args.value("duration_ms", int64_t{0}));
    (*run)->set_finished_at(m.NowText());
    return Json{{"status", (*run)->status()}};
  });
  // Arms the next stream of the run; arming again before one starts replaces the earlier fault.
  server.AddControlOp("check.stream_fault", [&server](const Json& args) -> Result<Json> {
    Model& m = server.model();
    auto lock = m.Acquire();
    auto run = namedRun(server, "check.stream_fault", args);
    if (!run) return run.error();
    streamFault f;
    f.afterChunks = args.value("after_chunks", int64_t{0});
    // Without a code the fault is Unavailable. An unknown code name is refused before anything is
    // stored, so an earlier fault stays armed.
    auto code = ParseStatusCode(args.value("code", std::string("Unavailable")));
    if (!code) return Errorf("check.stream_fault: unknown status code {}", args.value("code", std::string()));
    f.code = *code;
    f.message = args.value("message", std::string("log stream broke"));
    m.Ext<CheckRunState>().faults[(*run)->id()] = f;
    return Json::object();
  });
  server.AddControlOp("check.await_secrets", [&server](const Json& args) -> Result<Json> {
    Model& m = server.model();
    auto lock = m.Acquire();
    auto run = namedRun(server, "check.await_secrets", args);
    if (!run) return run.error();
    m.Ext<CheckRunState>().awaitingSecrets.insert((*run)->id());
    return Json::object();
  });
  // Goes over the runs of all changesets, since one daemon may hold runs in several. A daemon no
  // run mentions is not an error; the count is then 0.
  server.AddControlOp("check.daemon", [&server](const Json& args) -> Result<Json> {
    auto lock = server.model().Acquire();
    std::string id = args.value("daemon_id", std::string());
    int n = 0;
    for (auto& [cs, runs] : ChangesetsOf(server).checkRuns()) {
      for (auto& r : runs) {
        if (r.daemon_id() != id) continue;
        // The run's present value is the default, so either key can be sent alone without
        // disturbing the other.
        r.set_daemon_online(args.value("online", r.daemon_online()));
        r.set_daemon_last_seen_at(args.value("last_seen_at", r.daemon_last_seen_at()));
        ++n;
      }
    }
    return Json{{"runs", n}};
  });
}

}  // namespace

// Searches the runs of every changeset, as they are kept by changeset id and not by run id. The
// caller holds the model's lock, and must not use the pointer after adding runs to that changeset.
api::CheckRun* FindCheckRun(TestServer& server, const std::string& runID) {
  for (auto& [id, runs] : ChangesetsOf(server).checkRuns()) {
    for (auto& r : runs) {
      if (r.id() == runID) return &r;
    }
  }
  return nullptr;
}

// Cuts the text at newlines and stores each line as a chunk with its newline put back: on an empty
// log, "a\nb" becomes "a\n" with number 1 and "b\n" with number 2. The caller holds the model's
// lock.
void AppendCheckRunLog(Model& m, const std::string& runID, const std::string& text) {
  auto& chunks = m.Ext<CheckRunState>().logs[runID];
  for (const auto& line : Split(text, "\n")) {
    api::CheckRunLog piece;
    piece.set_run_id(runID);
    // Numbers run on without gaps from 1, which lets streamCheckRun use the last number sent as
    // its cursor.
    piece.set_seq(static_cast<int64_t>(chunks.size()) + 1);
    piece.set_stream("stdout");
    piece.set_chunk(line + "\n");
    piece.set_created_at(m.NowText());
    chunks.push_back(std::move(piece));
  }
}

// Decides when streamCheckRun may end. Both spellings of canceled count; any other status, the
// empty one included, means the run is still going.
bool IsFinishedCheckStatus(std::string_view status) {
  return status == "passed" || status == "failed" || status == "errored" || status == "skipped" ||
         status == "canceled" || status == "cancelled";
}

void RegisterCheckRunHandlers(TestServer& server) {
  server.Handle<api::GetCheckRunRequest, api::CheckRun>("CheckService/GetCheckRun", getCheckRun);
  server.HandleServerStream<api::StreamCheckRunRequest, api::CheckRunLog>("CheckService/StreamCheckRun",
                                                                          streamCheckRun);
  server.Handle<api::RerunCheckRequest, api::CheckRun>("CheckService/RerunCheck", rerunCheck);
  server.Handle<api::AllowPatchsetSecretsRequest, api::AllowPatchsetSecretsResponse>(
      "CheckService/AllowPatchsetSecrets", allowPatchsetSecrets);
  registerControlOps(server);
}

}  // namespace tw::testserver
