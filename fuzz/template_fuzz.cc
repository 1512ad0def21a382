// The template language: parse and execute over a fixed JSON value. Must
// hold: no crash, however deep or recursive the template; a template that
// parses executes to an error or to output.
#include <sstream>

#include "base/json.h"
#include "fuzz_check.h"
#include "textout/template.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string_view text = tw::fuzz::Text(data, size);
  auto t = tw::textout::Template::Parse("f", text);
  if (!t) return 0;
  static const tw::Json kData = tw::Json::parse(R"({
    "name": "acme", "count": 3, "ratio": 0.5, "on": true, "none": null,
    "items": [{"id": "a", "n": 1}, {"id": "b", "n": 2}, "x", 7],
    "labels": {"k": "v", "esc": "<b>&\u001b[31m"}
  })");
  std::ostringstream out;
  (void)t->Execute(out, kData);
  return 0;
}
