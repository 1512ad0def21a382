// Build information, fixed at configure time (see CMakeLists.txt here).
#include "buildinfo/build_info.h"

namespace tw {

const BuildInfo& cliVersionInfo() {
  static const BuildInfo info = [] {
    BuildInfo b;
    b.version = TW_BUILD_VERSION;
    if (b.version.empty()) b.version = "dev";
    b.commit = TW_BUILD_COMMIT;
    b.buildDate = TW_BUILD_DATE;
    b.compiler = std::string("g++ ") + __VERSION__;
    b.dirty = TW_BUILD_DIRTY;
    return b;
  }();
  return info;
}

const ReleaseSettings& releaseSettings() {
  static const ReleaseSettings s{TW_DOWNLOAD_BASE_DEFAULT, TW_INSTALL_SCRIPT_URL_DEFAULT,
                                 TW_RELEASE_PUBLIC_KEY_DEFAULT, TW_SELFUPDATE_PUBLIC_KEY_DEFAULT};
  return s;
}

}  // namespace tw
