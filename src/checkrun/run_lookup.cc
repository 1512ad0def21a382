// Check run lookups over a session.
#include "checkrun/run_lookup.h"

#include <grpcpp/grpcpp.h>

#include "base/coded_error.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "checkrun/latest_runs.h"
#include "checkrun/run_log.h"
#include "proto/core/v1/check.grpc.pb.h"
#include "rpc/call.h"

namespace tw::checkrun {
namespace v1 = tarnwick::core::v1;
namespace {

// Compares the whole name, then only the part after the last slash: "unit" matches
// "acme/app/unit", but "app/unit" does not.
bool nameMatches(const std::string& name, const std::string& key) {
  if (name == key) return true;
  size_t slash = name.rfind('/');
  return slash != std::string::npos && name.compare(slash + 1, std::string::npos, key) == 0;
}

}  // namespace

// Resolves the text to a changeset, fetches it, then lists the runs of its current patchset and
// keeps the latest of each check. The first step that fails ends the lookup with its error.
Result<latestRuns> latestCheckRuns(cli::Session& s, const std::string& changeset) {
  auto target = cli::resolveChangesetTargetWithConfig(s.runner(), &s.Config(), changeset);
  if (!target) return target.error();
  latestRuns out;
  if (Err e = s.GetChangeset(target->ChangesetID, &out.changeset)) return e;
  v1::ListCheckRunsRequest req;
  req.set_changeset_id(out.changeset.id());
  req.set_patchset_id(out.changeset.current_patchset_id());
  auto& stub = s.Client<v1::CheckService>();
  auto listed = rpc::Call(s.Conn(), s.Ctx(), "CheckService/ListCheckRuns",
                          [&](grpc::ClientContext& c, v1::ListCheckRunsResponse* o) {
                            return stub.ListCheckRuns(&c, req, o);
                          });
  if (!listed) return listed.error();
  out.runs = LatestPatchsetCheckRuns(listed->runs(), out.changeset.current_patchset_id());
  return out;
}

Result<v1::CheckRun> resolveCheckRun(cli::Session& s, const std::string& changeset, const std::string& keyIn) {
  std::string key = TrimSpace(keyIn);
  // The prefix alone decides, before names are looked at, so such a key is never compared with
  // check names.
  if (key.starts_with("run_")) {
    v1::GetCheckRunRequest req;
    req.set_run_id(key);
    auto& stub = s.Client<v1::CheckService>();
    return rpc::Call(s.Conn(), s.Ctx(), "CheckService/GetCheckRun",
                     [&](grpc::ClientContext& c, v1::CheckRun* o) { return stub.GetCheckRun(&c, req, o); });
  }
  auto latest = latestCheckRuns(s, changeset);
  if (!latest) return latest.error();
  // These point into latest->runs, which outlives them; the run returned is a copy.
  std::vector<const v1::CheckRun*> found;
  std::vector<std::string> names;
  for (const auto& run : latest->runs) {
    // The list is for the error message and is made fit for a terminal, while matching uses the
    // name as the server sent it.
    names.push_back(TerminalSafeLine(run.check_name()));
    if (nameMatches(run.check_name(), key)) found.push_back(&run);
  }
  // A full match does not outrank a match on the last segment: with checks "unit" and "app/unit",
  // the key "unit" finds two and is ambiguous.
  if (found.size() == 1) return *found[0];
  if (found.size() > 1) {
    return UserError("ambiguous_check", "more than one check is called " + TerminalSafeLine(key),
                     "Use the full name or the run id from tw check list.");
  }
  return UserError("check_not_found", "no check " + TerminalSafeLine(key) + " on the changeset's current patchset",
                   "Checks there: " + (names.empty() ? std::string("none") : Join(names, ", ")) +
                       ". tw check list shows them.");
}

Result<v1::CheckRun> resolveCheckRun(const cli::Runner& r, const Context& ctx, const rpc::Conn& conn,
                                     const std::string& changeset, const std::string& key,
                                     const cli::UserConfig& cfg) {
  // The session lasts for this one lookup, and the result is returned by value, so it does not
  // depend on the session afterwards.
  cli::Session s(r, cfg, conn, tokenContext(ctx, cfg));
  return resolveCheckRun(s, changeset, key);
}

}  // namespace tw::checkrun
