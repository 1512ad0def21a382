// The daily update notice: at most once a day an ordinary command asks the
// release site for the latest tag in the background, and after the command a
// newer release is announced on standard error. The last lookup is kept in
// ~/.tarnwick/update-check.json, which `tw version` reads too.
//
// Cost when nothing is due: the argument test and one small file read; no
// thread, no HTTP client.
#ifndef TW_SELFUPDATE_UPDATE_CHECK_H_
#define TW_SELFUPDATE_UPDATE_CHECK_H_

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "base/time_format.h"
#include "cli/runner.h"

namespace tw::selfupdate {

// One background check: the running version and a slot for the tag found
// (empty when the lookup failed). Shared by the command and the lookup's
// thread, which may outlive the command.
struct UpdateCheck {
  std::string current;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> result;
};

// Starts the lookup when a check is wanted for these arguments and this
// version and the record is missing, unreadable or a day old; else null.
std::shared_ptr<UpdateCheck> startUpdateCheck(const Context& ctx, const std::vector<std::string>& args,
                                              const cli::Runner& r);
// Waits at most 300 ms for the tag and announces a newer release on the
// runner's standard error. Null does nothing.
void finish(const std::shared_ptr<UpdateCheck>& check, const cli::Runner& r);

// The latest release tag the record knows, asking the site (2 s) when the
// record is missing or a day old; "" when unknown or turned off.
std::string latestKnownRelease(const Context& ctx, const cli::Runner& r);
// "update: v1.2.3 is available; run tw upgrade\n" when a newer release than
// `version` is known, else "".
std::string versionUpdateLine(const Context& ctx, const cli::Runner& r, const std::string& version);

// Asks the release site for the latest tag within `limit` and records the
// attempt; "" when it fails or the base is refused.
std::string lookUpLatestRelease(const Context& ctx, const std::string& recordPath, std::chrono::nanoseconds limit);
// Writes the record (0600, its folder 0700 when made).
Err writeUpdateCheckState(const std::string& recordPath, SysTime checkedAt, const std::string& tag);
// ~/.tarnwick/update-check.json under the runner's home; "" when no home is
// known (nothing is recorded then: the working directory may be a workspace).
std::string updateCheckPath(const cli::Runner& r);

// TW_NO_UPDATE_CHECK is set to something other than blanks or 0.
bool updateCheckDisabled();
bool updateNoticeWanted(const std::vector<std::string>& args, const std::string& current);
// This program lives under a Homebrew Cellar folder of tarnwick.
bool homebrewInstalled();
// "tw upgrade", or the reinstall text for a Homebrew installation.
std::string upgradeInstruction();

// For the program's exit: waits for a record being written, stops later
// writes, and tells whether a lookup is still running. When one is, the
// program must end without running static destructors (the lookup may still
// be using the TLS library), by _exit after flushing its streams.
bool PrepareExit();

// Times a record is judged against (tests replace it).
void SetUpdateCheckClockForTest(std::function<SysTime()> now);

}  // namespace tw::selfupdate

#endif  // TW_SELFUPDATE_UPDATE_CHECK_H_
