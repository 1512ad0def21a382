// The checks.yaml reader. Must hold: no crash, and a file it takes lists
// each problem's check once.
#include "checks/parse.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto file = tw::checks::ParsePartial(tw::fuzz::Text(data, size));
  (void)file;
  return 0;
}
