// The automations.yaml reader. Must hold: a usable file comes with no file
// error, an unusable one with an error and no problems; every automation it
// takes converts to JSON.
#include "automationspec/parse.h"
#include "fuzz_check.h"

using tw::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = tw::fuzz::Text(data, size);
  auto parsed = tw::automationspec::ParsePartial(text);
  if (!parsed.file) {
    Check(static_cast<bool>(parsed.err), "no file and no error", text);
    Check(parsed.problems.empty(), "problems without a file", text);
    return 0;
  }
  Check(!parsed.err, "a file and an error", text);
  for (const auto& [name, a] : parsed.file->Automations) (void)tw::automationspec::ToJSON(a);
  // The small readers of values inside the file.
  (void)tw::automationspec::ParseUsesRef(text.substr(0, 200));
  (void)tw::automationspec::ParseRunsOnTarget(text.substr(0, 200));
  (void)tw::automationspec::ParseHashFilesPatterns(text.substr(0, 200));
  return 0;
}
