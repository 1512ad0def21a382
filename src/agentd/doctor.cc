// agent doctor: six checks of this machine, each a status and one line.
#include "agentd/doctor.h"
#include "agentd/tool_run.h"

#include <sys/statvfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "agentd/host.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "checkexec/isolation.h"
#include "cli/test_wait.h"
#include "cli/user_config.h"
#include "cli/validators.h"

namespace tw::agentd {
namespace {

// Judges whether this host can run the daemon by asking replaceable probes and turning their
// answers into records of name, status and detail. The command takes the saved sign-in or
// TW_TOKEN, fills absent probes through MergeDoctorProbes, runs the checks in a fixed order and
// prints them as JSON or text. DoctorFailure counts "fail" alone, so a "warn" leaves the command
// successful. The sign-in check has to stay first, since agentDoctorChecks rewrites the front
// record when the token came from the environment.
constexpr uint64_t kGiB = uint64_t{1} << 30;
// Each tool gets this long to print its version.
constexpr auto kToolLimit = std::chrono::seconds(3);

// An unreadable config is reported ahead of a blank token, and that ahead of an expiry. The
// describer may be empty and a token may carry no expiry; both skip the expiry test. A subject
// that trims to nothing gives plain "signed in".
DoctorCheck doctorSignedIn(const std::string& token, const std::string& subjectID, const Err& readErr,
                           const TokenDescriber& describe) {
  const char* name = "signed in";
  if (readErr) return {name, "fail", "cannot read config: " + readErr.Text() + "; run tw auth login"};
  if (TrimSpace(token).empty()) return {name, "fail", "not signed in; run tw auth login"};
  if (describe) {
    auto d = describe(token);
    if (d.expiry && *d.expiry < Now()) return {name, "fail", "saved sign-in has expired; run tw auth login"};
  }
  std::string subject = TrimSpace(subjectID);
  return {name, "ok", subject.empty() ? "signed in" : "signed in as " + subject};
}

DoctorCheck doctorRuntime(const Context& ctx, const DoctorProbes& p) {
  const char* name = "container runtime";
  checkexec::RuntimeInfo info = p.DetectRuntime(ctx);
  // An error outranks a path: a runtime that is installed but does not answer can have both and
  // still gets "warn". It is no failure, because checks without image or build run on the host.
  if (info.err || info.Path.empty()) {
    std::string why = info.err ? info.err.Text() : "no usable container runtime";
    return {name, "warn", why + "; checks with image or build will error"};
  }
  if (info.Rootless) {
    return {name, "ok", info.Name == "podman" ? "podman (rootless; keep-id)" : info.Name + " (rootless)"};
  }
  return {name, "ok",
          fmt::format("{} (rootful; checks run as uid {}:{})", info.Name, static_cast<long>(::getuid()),
                      static_cast<long>(::getgid()))};
}

// Rounds to one decimal, so a printed amount can look as if it met a limit it missed: 1 GiB less
// one byte prints as "1.0 GiB" and still fails in doctorDisk, which compares bytes.
std::string gib(uint64_t bytes) { return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / kGiB); }

DoctorCheck doctorDisk(const DoctorProbes& p) {
  const char* name = "disk";
  std::error_code ec;
  std::string tmp = std::filesystem::temp_directory_path(ec).string();
  if (ec || tmp.empty()) tmp = "/tmp";
  Result<uint64_t> tmpFree = p.FreeBytes(tmp);
  auto root = p.CacheRoot();
  // The cache folder may not exist yet and statvfs needs an existing path, so the nearest existing
  // parent is measured. When no cache root is found, its error takes the place of a measurement
  // and the branches below treat both alike.
  Result<uint64_t> cacheFree = root ? p.FreeBytes(nearestExistingAncestor(*root)) : Result<uint64_t>(root.error());
  // Has to come before the general failure branch, which would print the sentinel as an ordinary
  // error. One unknown side is enough to drop the other side's amount.
  if ((!tmpFree && tmpFree.error().Is(ErrDiskSpaceUnknown())) ||
      (!cacheFree && cacheFree.error().Is(ErrDiskSpaceUnknown()))) {
    return {name, "warn", "unknown"};
  }
  if (!tmpFree || !cacheFree) {
    std::vector<std::string> parts;
    if (!tmpFree) parts.push_back("temp: " + tmpFree.error().Text());
    if (!cacheFree) parts.push_back("cache: " + cacheFree.error().Text());
    return {name, "warn", Join(parts, "; ")};
  }
  std::string detail = "temp: " + gib(*tmpFree) + " free; cache: " + gib(*cacheFree) + " free";
  // The tighter of the two decides. With 4.9 GiB for temp and 20 for cache, least is 4.9: not
  // under 1 but under 5, so "warn". Exactly 5 GiB is "ok".
  uint64_t least = std::min(*tmpFree, *cacheFree);
  if (least < kGiB) return {name, "fail", detail};
  if (least < 5 * kGiB) return {name, "warn", detail};
  return {name, "ok", detail};
}

DoctorCheck doctorToolchains(const Context& ctx, const DoctorProbes& p, Clock::duration limit) {
  struct Tool {
    const char* name;
    const char* arg;
  };
  static const Tool kTools[] = {{"go", "version"}, {"node", "--version"}, {"git", "--version"}};
  std::vector<std::string> versions, missing;
  for (const auto& t : kTools) {
    auto path = p.LookPath(t.name);
    if (!path) {
      missing.push_back(t.name);
      continue;
    }
    // A new context for each tool gives it the full limit, however long the one before took: at 3
    // seconds, three hung tools can take about 9 in all.
    auto [tctx, cancel] = ctx.WithTimeout(limit);
    auto out = p.CommandOutput(tctx, *path, {t.arg});
    cancel();
    // A failed run and blank output both end as an empty line and count as missing, even though
    // the program is on PATH.
    std::string line = out ? TrimSpace(*out) : std::string();
    if (line.empty()) {
      missing.push_back(t.name);
    } else {
      versions.push_back(line);
    }
  }
  const char* name = "host toolchains";
  std::string joined = Join(versions, "; ");
  if (missing.empty()) return {name, "ok", joined};
  std::string detail = joined;
  if (!versions.empty()) detail += "; ";
  detail += "missing: " + Join(missing, ", ") + "; checks without image or build run on this host and need them";
  return {name, "warn", detail};
}

DoctorCheck doctorRuntimeBinary(const DoctorProbes& p) {
  if (p.LookPath("codex")) return {"agent runtime", "ok", "codex found on PATH"};
  return {"agent runtime", "fail", "codex is not on PATH"};
}

DoctorCheck doctorLoginExposure(const std::string& token, const std::string& configPath, const Err& readErr) {
  const char* name = "agent isolation";
  // Agents share the OS user, so they can read the sign-in whatever its kind; the status turns on
  // how far it can be limited. The API key prefix gives "ok", other tokens "warn". With TW_TOKEN
  // set, configPath holds that name instead of a file path.
  std::string t = TrimSpace(token);
  if (readErr || t.empty()) return {name, "warn", "not signed in; see signed in"};
  if (HasPrefix(t, auth::apiKeyPrefix)) {
    return {name, "ok",
            "agents run as this OS user and can read the API key in " + configPath +
                "; keep it limited to the daemon's slices (tw auth keys list shows its scope)"};
  }
  return {name, "warn",
          "agents get their own short-lived key, but they run as this OS user and can read your full sign-in in " +
              configPath +
              "; run the daemon as a separate OS user signed in with a limited key (tw auth keys create --slice "
              "<account/slice> --role writer, then tw auth use-key)"};
}

// Whether host checks and runner jobs can read this user's files.
DoctorCheck doctorRepoCode(const DoctorProbes& p) {
  const char* name = "repository code";
  // Goes from the strongest isolation to the weakest. PID isolation is not asked about unless user
  // namespaces work, so the last return stands for a machine without user namespaces, whatever the
  // PID probe would say.
  if (p.RepoCodeIsolation() && p.RepoCodePidIsolation()) {
    return {name, "ok",
            "host checks and runner jobs run in user namespaces of their own, which hide this user's tw folder and "
            "credential folders"};
  }
  if (p.RepoCodeIsolation()) {
    return {name, "warn",
            "host checks and runner jobs run in user namespaces of their own, which hide this user's tw folder and "
            "credential folders, but PID namespaces do not work on this machine: they can signal every process of "
            "this user (kill -9 -1 ends the daemon and your shell); run the daemon and the runner as a user of "
            "their own (sudo useradd --create-home tw-runner, then sudo -iu tw-runner tw auth login)"};
  }
  return {name, "warn",
          "host checks and runner jobs can read this user's files, its saved sign-in included: unprivileged user "
          "namespaces do not work on this machine; run the daemon and the runner as a user of their own (sudo "
          "useradd --create-home tw-runner, then sudo -iu tw-runner tw auth login)"};
}

// Bounded by the context's limit (tool_run.h).
Result<std::string> commandOutput(const Context& ctx, const std::string& program,
                                  const std::vector<std::string>& args) {
  ToolRun r = RunTool(ctx, program, args);
  // Output gathered before an error is dropped, so a tool that prints something and then hits the
  // limit counts as failed, not as a version.
  if (r.err) return r.err;
  return std::move(r.output);
}

}  // namespace

Json DoctorCheck::ToJSON() const { return Json{{"name", Name}, {"status", Status}, {"detail", Detail}}; }

const Err& ErrDiskSpaceUnknown() {
  static const Err kErr = MakeError("disk space is unknown");
  return kErr;
}

// f_bavail counts the blocks open to unprivileged users, leaving out any reserve for root, in
// units of f_frsize. Both are widened before the multiplication so that narrower fields cannot
// overflow it.
Result<uint64_t> DoctorFreeBytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return Errorf("statfs {}: {}", path, ErrnoText(errno));
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

std::string nearestExistingAncestor(const std::string& path) {
  // Normalising works on the text alone: a/b/../c/ becomes a/c/ without following links. The
  // trailing slash is cut because the parent of "a/c/" is "a/c", the same folder again; "/" keeps
  // its own.
  std::string p = std::filesystem::path(path).lexically_normal().string();
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  for (;;) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return p;
    std::string parent = std::filesystem::path(p).parent_path().string();
    // Ends the loop at the top: "/" is its own parent and a bare relative name has an empty one.
    // In the second case the returned path may not exist.
    if (parent.empty() || parent == p) return p;
    p = parent;
  }
}

DoctorProbes MergeDoctorProbes(const DoctorProbes* given) {
  DoctorProbes p;
  // Works on a copy, so the caller's probes stay as given. The empty ones are then filled one by
  // one, since calling an empty std::function throws.
  if (given != nullptr) p = *given;
  if (!p.DetectRuntime) p.DetectRuntime = [](const Context& ctx) { return checkexec::DetectRuntime(ctx); };
  if (!p.CacheRoot) p.CacheRoot = [] { return checkexec::CacheRoot(); };
  if (!p.FreeBytes) p.FreeBytes = DoctorFreeBytes;
  if (!p.LookPath) p.LookPath = [](const std::string& name) { return LookPath(name); };
  if (!p.CommandOutput) p.CommandOutput = commandOutput;
  if (!p.RepoCodeIsolation) p.RepoCodeIsolation = [] { return IsolationAvailable(); };
  if (!p.RepoCodePidIsolation) p.RepoCodePidIsolation = [] { return PidIsolationAvailable(); };
  return p;
}

// Needs every probe set, as MergeDoctorProbes leaves them; the checks do not test for empty ones.
std::vector<DoctorCheck> runDoctorChecksWithLimit(const Context& ctx, bool automation, const DoctorProbes& probes,
                                                  const std::string& token, const std::string& subjectID,
                                                  const std::string& configPath, const Err& readErr,
                                                  const TokenDescriber& describe, Clock::duration toolLimit) {
  std::vector<DoctorCheck> out;
  out.push_back(doctorSignedIn(token, subjectID, readErr, describe));
  out.push_back(doctorRuntime(ctx, probes));
  out.push_back(doctorDisk(probes));
  out.push_back(doctorToolchains(ctx, probes, toolLimit));
  if (!automation) {
    out.push_back(doctorRuntimeBinary(probes));
    out.push_back(doctorLoginExposure(token, configPath, readErr));
  }
  out.push_back(doctorRepoCode(probes));
  return out;
}

std::vector<DoctorCheck> RunDoctorChecks(const Context& ctx, bool automation, const DoctorProbes& probes,
                                         const std::string& token, const std::string& subjectID,
                                         const std::string& configPath, const Err& readErr,
                                         const TokenDescriber& describe) {
  return runDoctorChecksWithLimit(ctx, automation, probes, token, subjectID, configPath, readErr, describe,
                                  kToolLimit);
}

std::vector<DoctorCheck> agentDoctorChecks(const Context& ctx, bool automation, const cli::Runner& r,
                                           const DoctorProbes* given) {
  auto cfg = cli::readPartialUserConfig(r);
  cli::UserConfig saved = cfg ? *cfg : cli::UserConfig{};
  Err readErr = cfg ? Err() : cfg.error();
  auto path = cli::userConfigPath(r);
  std::string configPath = path ? *path : std::string();
  // TW_TOKEN is the sign-in the daemon goes online with when it is set, so
  // it is the one checked (where it is kept is the variable, not the file).
  const std::string envToken = TrimSpace(r.Getenv("TW_TOKEN"));
  const bool fromEnv = !envToken.empty();
  // The environment token replaces all that came from the file. A read error left in place would
  // fail a sign-in that does not depend on the file, and the saved subject belongs to the other
  // token. A TW_TOKEN of blanks trims to empty and leaves the file in use.
  if (fromEnv) {
    saved.Token = envToken;
    saved.SubjectID.clear();
    readErr = {};
    configPath = "TW_TOKEN";
  }
  // Test runs of the binary shorten the tools' limit with the other waits.
  auto limit = std::chrono::duration_cast<Clock::duration>(kToolLimit * cli::testWaitScale(r));
  auto checks = runDoctorChecksWithLimit(ctx, automation, MergeDoctorProbes(given), saved.Token, saved.SubjectID,
                                         configPath, readErr, auth::describeToken, limit);
  // Rewords the first check, whose own texts speak of the saved sign-in. A status other than "ok"
  // means expiry here: readErr was cleared and the token is not blank, which leaves one failing
  // path in doctorSignedIn.
  if (fromEnv && !checks.empty()) {
    DoctorCheck& signedIn = checks.front();
    signedIn.Detail = signedIn.Status == "ok"
                          ? "signed in with TW_TOKEN"
                          : "the sign-in in TW_TOKEN has expired; set TW_TOKEN to a valid token, or unset it to use "
                            "the saved sign-in (tw auth login)";
  }
  return checks;
}

Err DoctorFailure(const std::vector<DoctorCheck>& checks) {
  int failed = 0;
  for (const auto& c : checks) failed += c.Status == "fail" ? 1 : 0;
  if (failed == 0) return {};
  return Err(Error("agent_doctor_failed", fmt::format("{} check(s) failed", failed), ""));
}

Err runAgentDoctor(const Context& ctx, bool automation, const cli::Runner& r, const cli::Options& opts,
                   const DoctorProbes* probes) {
  auto checks = agentDoctorChecks(ctx, automation, r, probes);
  // JSON output wins over Quiet. Quiet drops the text lines, but failed checks still come back as
  // the error.
  if (opts.JSONOutput()) {
    Json list = Json::array();
    for (const auto& c : checks) list.push_back(c.ToJSON());
    if (Err e = cli::WriteJSONOutput(r.out(), opts, Json{{"checks", list}})) return e;
  } else if (!opts.Quiet) {
    for (const auto& c : checks) r.out() << c.Status << "  " << c.Name << "  " << c.Detail << "\n";
  }
  return DoctorFailure(checks);
}

std::unique_ptr<cli::Command> agentDoctorCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<cli::Command>("doctor", "Check whether this machine can run an agent daemon");
  // The flags keep raw pointers to these booleans after this function returns, so they live on the
  // heap and the copies in the Run closure keep them alive. opts is held as a plain pointer and
  // must outlive the command.
  auto automation = std::make_shared<bool>(false);
  auto ci = std::make_shared<bool>(false);
  cmd->Flags().Bool("automation", "", false, "check an automation agent daemon", automation.get());
  cmd->Flags().Bool("ci", "", false, "deprecated alias for --automation", ci.get());
  cmd->Args = cli::NoArgs("tw agent doctor [--automation] [--json]");
  cmd->Run = [r, opts, automation, ci](const Context& ctx, cli::Command&, const std::vector<std::string>&) -> Err {
    return runAgentDoctor(ctx, *automation || *ci, r, *opts);
  };
  return cmd;
}

}  // namespace tw::agentd
