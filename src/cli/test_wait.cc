#include "cli/test_wait.h"

#include <cstdlib>

#include "base/strings.h"

namespace tw::cli {

double testWaitScale(const Runner& r) { return testWaitScaleOf(r.Getenv("TW_TEST_WAIT_SCALE")); }

double testWaitScaleOf(std::string_view textIn) {
  std::string text = TrimSpace(textIn);
  if (text.empty()) return 1;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // Only ever shortens waits.
  if (end != text.c_str() && *end == '\0' && v >= 0 && v <= 1) return v;
  return 1;
}

}  // namespace tw::cli
