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

}  // namespace tw
