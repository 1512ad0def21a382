// Build information, fixed at configure time (see CMakeLists.txt here).
#include "buildinfo/build_info.h"

namespace tw {

const BuildInfo& cliVersionInfo() {
  // Built on the first call and shared by later ones; C++ makes this initialization run once even
  // when threads race for it.
  static const BuildInfo info = [] {
    BuildInfo b;
    b.version = TW_BUILD_VERSION;
    // A build configured without a version still reports a name.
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
  // Filled by position, so the order must follow the fields of ReleaseSettings. They are strings
  // throughout, and a swapped pair would still compile.
  static const ReleaseSettings s{TW_DOWNLOAD_BASE_DEFAULT, TW_INSTALL_SCRIPT_URL_DEFAULT,
                                 TW_RELEASE_PUBLIC_KEY_DEFAULT, TW_SELFUPDATE_PUBLIC_KEY_DEFAULT};
  return s;
}

std::string BuildOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string BuildArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

}  // namespace tw
