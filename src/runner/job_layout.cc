// The pure parts of a job: run id check, working folder, environment,
// time limit and outcome texts.
#include "runner/job.h"

#include "automationspec/parse.h"
#include "base/filepath.h"
#include "base/repo_code.h"
#include "base/strings.h"
#include "base/time_format.h"

namespace tw::runner {
namespace {

// A relative slash path cleaned, or an error when it leaves its folder.
Result<std::string> insideRel(std::string_view what, std::string p) {
  while (!p.empty() && p[0] == '/') p.erase(0, 1);
  // A path of slashes alone ends up here and means the folder itself.
  if (p.empty()) return std::string();
  auto clean = PathInside(p);
  if (!clean) return Errorf("job {} {:?} leads out of the job folder", what, p);
  // "." and "" both stand for the folder itself; callers test only for the empty form.
  if (*clean == ".") return std::string();
  return *clean;
}

}  // namespace

// Without a slash in the allowed set, an id stays a single path segment. The limit of 200 leaves
// room for additions such as the ".json" of a record's file name.
Err CheckRunID(const std::string& runID) {
  bool ok = !runID.empty() && runID != "." && runID != ".." && runID.size() <= 200;
  for (char c : runID) {
    // Plain ASCII ranges do not depend on the locale, and each byte of a non-ASCII character is
    // refused.
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                c == '_' || c == '-');
  }
  if (!ok) return Errorf("job run id {:?} cannot name a job folder", runID);
  return {};
}

// With work "/w", account "acme", folder "/acme/ci" and working_dir "../lib", the account is cut
// off, "ci/../lib" is cleaned to "lib" and the result is "/w/lib". A working_dir of "../../lib"
// fails.
Result<std::string> JobWorkingDir(const std::string& work, const runnerClaimJob& job) {
  std::string folder = job.folder;
  // The account's own segment, matched whole: /acme-x is not below /acme.
  std::string account = "/" + job.account;
  // The size test comes first so that the index stays in range. A folder equal to the account
  // becomes empty, which means `work` itself.
  if (HasPrefix(folder, account) && (folder.size() == account.size() || folder[account.size()] == '/')) {
    folder.erase(0, account.size());
  }
  // Checked before working_dir is joined, so a folder that leads out fails even if working_dir
  // would lead back in.
  auto rel = insideRel("folder", folder);
  if (!rel) return rel.error();
  std::string dir = work;
  if (!rel->empty()) dir += "/" + *rel;
  std::string wd = TrimSpace(job.working_dir);
  if (!wd.empty() && wd != ".") {
    // Relative to the folder; it may climb, but not out of work.
    while (!wd.empty() && wd[0] == '/') wd.erase(0, 1);
    // The two are joined before cleaning, so ".." is judged against `work` and not against the
    // folder. A leading slash was dropped, so "/src" also means below the folder.
    auto whole = insideRel("working_dir", rel->empty() ? wd : *rel + "/" + wd);
    if (!whole) return whole.error();
    dir = whole->empty() ? work : work + "/" + *whole;
  }
  return dir;
}

// The order of the appends decides which value wins: secrets over inputs, inputs over env, env
// over the names set here, and those over the host's.
std::vector<std::string> JobEnvironment(const std::vector<std::string>& host, const runnerClaimJob& job,
                                        const std::string& bridgeURL, const std::string& eventFile,
                                        const std::string& secretsDir) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& kv : host) {
    auto eq = kv.find('=');
    std::string name = kv.substr(0, eq);
    // An entry without "=" counts as a name with an empty value.
    std::string value = eq == std::string::npos ? "" : kv.substr(eq + 1);
    // No credential of the runner's machine reaches a job.
    if (IsCredentialEnv(name, value)) continue;
    entries.emplace_back(name, std::move(value));
  }
  entries.emplace_back("TARNWICK_BRIDGE_URL", bridgeURL);
  entries.emplace_back("TARNWICK_EVENT_FILE", eventFile);
  entries.emplace_back("TARNWICK_SECRETS_DIR", secretsDir);
  entries.emplace_back("TARNWICK_RUN_ID", job.run_id);
  entries.emplace_back("TARNWICK_ACCOUNT", job.account);
  entries.emplace_back("TARNWICK_AUTOMATION_ID", job.automation_id);
  entries.emplace_back("TARNWICK_FOLDER", job.folder);
  entries.emplace_back("TARNWICK_EVENT", job.event_kind);
  // Left out when empty, so this step adds no blank variable.
  if (!job.commit_id.empty()) entries.emplace_back("TARNWICK_COMMIT", job.commit_id);
  if (!job.definition_commit_id.empty()) entries.emplace_back("TARNWICK_DEFINITION_COMMIT", job.definition_commit_id);
  if (!job.target_ref.empty()) entries.emplace_back("TARNWICK_REF", job.target_ref);
  for (const auto& [k, v] : job.env) entries.emplace_back(k, v);
  // If two inputs map to the same variable name, the one later in key order wins.
  for (const auto& [k, v] : job.inputs) entries.emplace_back(automationspec::InputEnvName(k), v);
  for (const auto& [k, v] : job.secrets) entries.emplace_back(k, v);

  // One entry per name, at its first place, with its last value.
  std::map<std::string, size_t> at;
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& [k, v] : entries) {
    // emplace leaves an existing entry alone and returns it, so the stored index stays that of the
    // first place. A=1, B=2, A=3 comes out as A=3, B=2.
    auto [it, fresh] = at.emplace(k, out.size());
    if (fresh) {
      out.emplace_back(k, std::move(v));
    } else {
      out[it->second].second = std::move(v);
    }
  }
  std::vector<std::string> env;
  env.reserve(out.size());
  for (auto& [k, v] : out) env.push_back(k + "=" + v);
  return env;
}

std::chrono::milliseconds JobTimeout(int64_t timeoutMs) {
  // ParseClaimJob sets no lower bound, so zero and negative limits arrive here and get the
  // default.
  if (timeoutMs < 1) return kDefaultJobTimeout;
  return std::chrono::milliseconds(timeoutMs);
}

JobOutcome ScriptOutcome(bool exitedZero, bool timedOut, std::chrono::milliseconds limit,
                         const std::string& howEnded) {
  if (exitedZero && !timedOut) return {"succeeded", ""};
  // The time limit outranks the exit status: a script that exited with zero but ran out of time
  // has still failed.
  if (timedOut) return {"failed", "bash runner timed out after " + FormatDuration(limit)};
  return {"failed", howEnded};
}

}  // namespace tw::runner
