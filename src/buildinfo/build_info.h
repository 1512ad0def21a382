// What the build recorded about itself: version, commit, date, compiler.
#ifndef TW_BUILDINFO_BUILD_INFO_H_
#define TW_BUILDINFO_BUILD_INFO_H_

#include <string>

namespace tw {

struct BuildInfo {
  std::string version;    // a release tag such as v0.4.0, else "dev"
  std::string commit;     // revision the build came from, or ""
  std::string buildDate;  // RFC 3339 in UTC, or ""
  std::string compiler;   // the compiler that built the program
  bool dirty = false;     // the working tree had uncommitted changes
};

// The same answer on every call: only values fixed in the program.
const BuildInfo& cliVersionInfo();

// Self-update settings fixed at build time.
struct ReleaseSettings {
  std::string downloadBase;      // the release download site
  std::string installScriptURL;  // the install script named in hints
  std::string upgradeKey;        // release key `tw upgrade` passes to the installer
  std::string installerKey;      // the installer's own release key
};
const ReleaseSettings& releaseSettings();

// The system and architecture this program was built for, in the names the
// release assets use ("linux", "amd64").
std::string BuildOS();
std::string BuildArch();

}  // namespace tw

#endif  // TW_BUILDINFO_BUILD_INFO_H_
