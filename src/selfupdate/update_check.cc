// The daily update notice, its record and the upgrade instruction.
#include "selfupdate/update_check.h"

#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "buildinfo/build_info.h"
#include "cli/alias.h"
#include "cli/completion.h"
#include "cli/output.h"
#include "selfupdate/release.h"

namespace tw::selfupdate {
namespace {

using namespace std::chrono_literals;

constexpr auto kDay = std::chrono::hours(24);

// State of the lookups that may outlive the command. Never destroyed: a
// lookup still running at exit must find it intact.
struct ExitState {
  std::mutex mu;  // held while a record is written
  bool exiting = false;
  int running = 0;
};
ExitState& exitState() {
  static ExitState* s = new ExitState;
  return *s;
}

std::function<SysTime()>& clockFunc() {
  static auto* f = new std::function<SysTime()>(Now);
  return *f;
}

struct Record {
  SysTime checkedAt;
  std::string latest;
};

// The record, or none when it is missing, unreadable, or dated more than a
// day ahead (a clock that once ran fast must not silence the notice).
std::optional<Record> readRecord(const std::string& path, SysTime now) {
  if (path.empty()) return std::nullopt;
  auto doc = ReadJSONFile(path);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto at = doc->find("checked_at");
  if (at == doc->end() || !at->is_string()) return std::nullopt;
  auto t = ParseRFC3339(at->get<std::string>());
  if (!t || *t > now + kDay) return std::nullopt;
  Record r{*t, ""};
  auto latest = doc->find("latest");
  if (latest != doc->end()) {
    if (!latest->is_string()) return std::nullopt;
    r.latest = latest->get<std::string>();
  }
  return r;
}

// Less than a day old; a time slightly ahead counts as recent.
bool recent(const Record& r, SysTime now) { return now - r.checkedAt < kDay; }

}  // namespace

void SetUpdateCheckClockForTest(std::function<SysTime()> now) { clockFunc() = now ? std::move(now) : Now; }

bool updateCheckDisabled() {
  const char* v = std::getenv("TW_NO_UPDATE_CHECK");
  std::string t = TrimSpace(v ? v : "");
  return !t.empty() && t != "0";
}

bool updateNoticeWanted(const std::vector<std::string>& args, const std::string& current) {
  if (updateCheckDisabled() || !ParseVersion(current) || cli::WantsJSON(args)) return false;
  for (const auto& a : args) {
    if (a == "--quiet") return false;
  }
  auto idx = cli::aliasExpansionIndex(args);
  if (!idx) return true;
  const std::string& word = args[*idx];
  return !(word == "help" || word == "doctor" || word == "schema" || word == "upgrade" || word == "version" ||
           word == "completion" || word == cli::kCompleteCmdName || word == cli::kCompleteNoDescCmdName);
}

std::string updateCheckPath(const cli::Runner& r) {
  std::string home = r.homeDir();
  if (home.empty()) return "";
  return home + "/.tarnwick/update-check.json";
}

Err writeUpdateCheckState(const std::string& recordPath, SysTime checkedAt, const std::string& tag) {
  if (recordPath.empty()) return MakeError("no home directory to keep the update-check record in");
  Json doc = Json::object();
  doc["checked_at"] = FormatRFC3339Nano(checkedAt);
  doc["latest"] = tag;
  return WriteJSONFile(recordPath, doc, 0600);
}

namespace {

// The latest tag within `limit`, or "" when the lookup fails or the base is
// refused (then nothing is sent).
std::string fetchLatestRelease(const Context& ctx, std::chrono::nanoseconds limit) {
  auto [c, cancel] = ctx.WithTimeout(std::chrono::duration_cast<Clock::duration>(limit));
  std::string base = DownloadBase();
  std::string tag;
  if (auto u = ValidateReleaseBaseURL(base)) {
    auto found = LatestReleaseTag(c, NewReleaseHTTPClient(*u, limit), base);
    if (found) tag = *found;
  }
  cancel();
  return tag;
}

// Records an attempt unless the program is on its way out.
void recordAttempt(const std::string& recordPath, const std::string& tag) {
  if (recordPath.empty()) return;
  ExitState& s = exitState();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.exiting) (void)writeUpdateCheckState(recordPath, clockFunc()(), tag);
}

}  // namespace

std::string lookUpLatestRelease(const Context& ctx, const std::string& recordPath, std::chrono::nanoseconds limit) {
  std::string tag = fetchLatestRelease(ctx, limit);
  recordAttempt(recordPath, tag);
  return tag;
}

std::shared_ptr<UpdateCheck> startUpdateCheck(const Context& ctx, const std::vector<std::string>& args,
                                              const cli::Runner& r) {
  const std::string& current = cliVersionInfo().version;
  if (!updateNoticeWanted(args, current)) return nullptr;
  // Without a home the record cannot be kept, and the once-a-day promise
  // with it: no check then.
  std::string path = updateCheckPath(r);
  if (path.empty()) return nullptr;
  if (auto rec = readRecord(path, clockFunc()()); rec && recent(*rec, clockFunc()())) return nullptr;

  auto check = std::make_shared<UpdateCheck>();
  check->current = current;
  {
    ExitState& s = exitState();
    std::lock_guard<std::mutex> lock(s.mu);
    s.running++;
  }
  std::thread([check, path, c = ctx.WithoutCancel()] {
    std::string tag = fetchLatestRelease(c, 3s);
    // Held from the answer to the end of the record, so an exit that comes
    // after the answer waits for the record (a write takes milliseconds),
    // and one that comes before it records nothing.
    ExitState& s = exitState();
    std::lock_guard<std::mutex> exitLock(s.mu);
    {
      std::lock_guard<std::mutex> lock(check->mu);
      check->result = tag;
    }
    check->cv.notify_all();
    if (!s.exiting) (void)writeUpdateCheckState(path, clockFunc()(), tag);
    s.running--;
  }).detach();
  return check;
}

void finish(const std::shared_ptr<UpdateCheck>& check, const cli::Runner& r) {
  if (!check) return;
  std::string tag;
  {
    std::unique_lock<std::mutex> lock(check->mu);
    if (!check->cv.wait_for(lock, 300ms, [&] { return check->result.has_value(); })) return;
    tag = *check->result;
  }
  // A pre-release is never advertised: tw upgrade installs it only by name.
  if (tag.empty() || !NewerReleaseOffered(tag, check->current)) return;
  auto& err = r.errOut();
  err << "\ntw " << tag << " is available (this is " << check->current << "). Run " << upgradeInstruction()
      << " to install it.\n";
  err.flush();
}

std::string latestKnownRelease(const Context& ctx, const cli::Runner& r) {
  if (updateCheckDisabled()) return "";
  std::string path = updateCheckPath(r);
  SysTime now = clockFunc()();
  auto rec = readRecord(path, now);
  if (!rec || !recent(*rec, now)) return lookUpLatestRelease(ctx, path, 2s);
  if (rec->latest.empty() || !ValidateReleaseTag(rec->latest)) return rec->latest;
  return "";
}

std::string versionUpdateLine(const Context& ctx, const cli::Runner& r, const std::string& version) {
  if (!ParseVersion(version)) return "";
  std::string latest = latestKnownRelease(ctx, r);
  if (latest.empty() || !NewerReleaseOffered(latest, version)) return "";
  return "update: " + latest + " is available; run " + upgradeInstruction() + "\n";
}

bool homebrewInstalled() {
  std::string path = ExecutablePath();
  if (path.empty()) return false;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    path = real;
    std::free(real);
  }
  std::replace(path.begin(), path.end(), '\\', '/');
  return path.find("/Cellar/tarnwick/") != std::string::npos;
}

std::string upgradeInstruction() {
  if (!homebrewInstalled()) return "tw upgrade";
  return "brew uninstall tarnwick, then curl -fsSL " + releaseSettings().installScriptURL +
         " | sh (Homebrew no longer gets tw releases)";
}

bool PrepareExit() {
  ExitState& s = exitState();
  std::lock_guard<std::mutex> lock(s.mu);
  s.exiting = true;
  return s.running > 0;
}

}  // namespace tw::selfupdate
