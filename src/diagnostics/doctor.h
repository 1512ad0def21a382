// tw doctor: checks in one pass what tw needs (release, saved config,
// server, sign-in, workspace, slice access) and says what to do about what
// is wrong. It changes nothing; its exit code tells whether a check failed.
#ifndef TW_DIAGNOSTICS_DOCTOR_H_
#define TW_DIAGNOSTICS_DOCTOR_H_

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "base/json.h"
#include "base/time_format.h"
#include "cli/output.h"
#include "cli/runner.h"

namespace tw::diagnostics {

struct doctorCheck {
  std::string Name;     // version, config, server, auth, workspace, slice
  std::string Status;   // ok, warn, fail, skip
  std::string Summary;  // one line
  std::string Hint;     // what to do; left out of JSON when empty

  Json ToJSON() const;
  bool operator==(const doctorCheck&) const = default;
};

struct doctorOutput {
  bool OK = false;  // no check failed (warnings and skips do not count)
  std::vector<doctorCheck> Checks;

  static std::vector<std::string> JSONFields() { return {"ok", "checks"}; }
  Json ToJSON() const;
};

// Runs the checks, writes the text or JSON form and fails with
// doctor_found_problems when a check failed.
Err runDoctor(const Context& ctx, const std::string& slice, const cli::Runner& r, const cli::Options& opts);

// The sign-in result for a token of `kind` whose server answered: the
// summary's tail and status by the expiry, seen from `now`. Separate so the
// expiry rules can be tried against any clock.
doctorCheck signedInCheck(const std::string& subject, const std::vector<std::string>& accounts,
                          bool needsUsername, const std::string& kind, std::optional<SysTime> expiry, SysTime now,
                          const std::string& webHome);

// "Mon, 02 Jan 2006 15:04:05 MST" and "2006-01-02 15:04" in local time.
std::string rfc1123Local(SysTime t);
std::string shortLocal(SysTime t);

// Marks, summaries and hints, one result per line; "no problems found" when
// none failed.
void writeDoctorText(bool ok, const std::vector<doctorCheck>& checks, std::ostream& out);

}  // namespace tw::diagnostics

#endif  // TW_DIAGNOSTICS_DOCTOR_H_
