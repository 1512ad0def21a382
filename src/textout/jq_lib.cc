// Loading libjq at first use.
#include "textout/jq_lib.h"

#include <dlfcn.h>

#include "base/coded_error.h"

namespace tw::textout::jqlib {

namespace {

// The run-time name of the library (Debian's libjq1).
constexpr const char* kSoname = "libjq.so.1";

Err unavailable(const std::string& why) {
  return UserError("jq_unavailable", "cannot load the jq library: " + why,
                   "Install the jq library (the libjq1 package), or run the command with --json.");
}

}  // namespace

Result<Lib> LoadFrom(const std::string& soname) {
  void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return unavailable(why ? why : soname + ": cannot open shared object file");
  }
  // The handle stays open for the life of the process.
  Lib lib;
#define TW_JQ_RESOLVE(name)                                                   \
  lib.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));    \
  if (lib.name == nullptr) return unavailable(soname + ": no symbol " #name);
  TW_JQ_FUNCTIONS(TW_JQ_RESOLVE)
#undef TW_JQ_RESOLVE
  return lib;
}

Result<const Lib*> Load() {
  static const Result<Lib> loaded = LoadFrom(kSoname);
  if (!loaded) return loaded.error();
  return &*loaded;
}

}  // namespace tw::textout::jqlib
