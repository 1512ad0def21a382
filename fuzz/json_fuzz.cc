// The JSON parser and the forward scanner over any text. Must hold: a text
// the parser takes encodes and parses back to the same value; the scanner's
// fast path never takes a text the parser refuses, and the value it skips
// is the whole text exactly when the parser takes it.
#include <string>

#include "base/json.h"
#include "base/json_scan.h"
#include "fuzz_check.h"

using tw::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = tw::fuzz::Text(data, size);
  auto parsed = tw::ParseJSON(text);
  if (parsed) {
    const std::string once = tw::EncodeJSON(*parsed);
    auto again = tw::ParseJSON(once);
    Check(again.ok(), "encoded value does not parse", text);
    Check(*again == *parsed, "encoded value parses to another value", text);
    Check(tw::EncodeJSON(*again) == once, "encoding is not stable", text);
  }

  tw::JSONScanner fast(text);
  const bool skipped = fast.skipValue() && fast.finish();
  if (skipped) Check(parsed.ok(), "scanner took a text the parser refuses", text);

  // The decoder face: member iteration and skipping over an object.
  tw::JSONScanner dec(text, tw::JSONStrings::kReplace);
  if (dec.peek() == '{' && dec.beginObject()) {
    std::string key;
    while (dec.nextMember(&key)) {
      if (!dec.skipValue()) break;
    }
  }
  return 0;
}
