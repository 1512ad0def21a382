// Shared setup of the diagnostics end-to-end tests: files and modes read
// back, JSON on a stream, and the JSON error document.
#ifndef TW_TESTS_E2E_DIAGNOSTICS_DIAGNOSTICS_E2E_H_
#define TW_TESTS_E2E_DIAGNOSTICS_DIAGNOSTICS_E2E_H_

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "harness/tw_fixture.h"

namespace tw::e2e {

namespace fs = std::filesystem;

class DiagnosticsE2E : public TwTest {
 protected:
  fs::path configPath() const { return home() / ".tarnwick" / "config.json"; }
  void WriteConfigText(const std::string& text) { WriteFile(configPath(), text); }
  static int Mode(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }
  // The error member of the JSON error document on standard error.
  static Json ErrorDoc(const RunResult& r) {
    auto j = ParseJSON(r.err);
    EXPECT_TRUE(j && j->is_object() && j->contains("error")) << r.Describe();
    return j && j->contains("error") ? (*j)["error"] : Json();
  }
};

}  // namespace tw::e2e

#endif  // TW_TESTS_E2E_DIAGNOSTICS_DIAGNOSTICS_E2E_H_
