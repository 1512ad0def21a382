// The pause points of tests.
#include "base/test_pause.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace tw {
namespace {

struct pauseSpec {
  std::string point;
  long long at = 0;
};

const pauseSpec& spec() {
  static const pauseSpec s = [] {
    pauseSpec out;
    const char* v = std::getenv("TW_TEST_PAUSE_AT");
    if (v == nullptr) return out;
    std::string text(v);
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return out;
    out.point = text.substr(0, colon);
    out.at = std::atoll(text.c_str() + colon + 1);
    return out;
  }();
  return s;
}

}  // namespace

void TestPausePoint(const char* point) {
  const pauseSpec& s = spec();
  if (s.point.empty() || s.point != point) return;
  static std::atomic<long long> passes{0};
  if (++passes != s.at) return;
  // Any thread may take the signal: the handler only raises a flag, set
  // up before the line is written so that no SIGCONT is missed.
  static std::atomic<bool> resumed{false};
  struct sigaction onCont {};
  onCont.sa_handler = [](int) { resumed.store(true); };
  sigemptyset(&onCont.sa_mask);
  struct sigaction before {};
  ::sigaction(SIGCONT, &onCont, &before);
  std::string line = "tw-test-pause: " + s.point + " " + std::to_string(s.at) + "\n";
  (void)!::write(2, line.data(), line.size());
  while (!resumed.load()) ::usleep(5000);
  ::sigaction(SIGCONT, &before, nullptr);
}

}  // namespace tw
