// Fuzz target for the hunk parser and the compaction of unified diff text,
// in libFuzzer's form. The first input byte picks the context (a signed
// value), the rest is the diff text. Checks, for any input: no crash; a
// negative context or empty text comes back unchanged; compacting is
// idempotent; the lines that start with "+" or "-" are kept, in order; a
// parsed header prints and parses back to the same numbers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "diffutil/compact.h"

namespace {

void check(bool ok, const char* what, std::string_view input) {
  if (ok) return;
  std::fprintf(stderr, "hunk fuzz: %s\ninput (%zu bytes): %.*s\n", what, input.size(), static_cast<int>(input.size()),
               input.data());
  std::abort();
}

std::vector<std::string_view> changeLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && (line[0] == '+' || line[0] == '-')) out.push_back(line);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  using namespace tw::diffutil;
  const int context = static_cast<int8_t>(data[0]) % 16;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl + 1 - pos);
    pos += line.size();
    hunkHeader h = parseHunkHeader(line);
    if (!h.ok) {
      check(h.oldStart == 0 && h.oldCount == 0 && h.newStart == 0 && h.newCount == 0, "failed parse left numbers",
            text);
      continue;
    }
    hunkHeader again = parseHunkHeader(fmt::format("@@ -{},{} +{},{} @@\n", h.oldStart, h.oldCount, h.newStart,
                                                   h.newCount));
    check(again.ok && again.oldStart == h.oldStart && again.oldCount == h.oldCount && again.newStart == h.newStart &&
              again.newCount == h.newCount,
          "header does not parse back", text);
  }

  const std::string once = compactUnifiedDiff(text, context);
  if (context < 0 || text.empty()) check(once == text, "negative context or empty text changed", text);
  check(compactUnifiedDiff(once, context) == once, "compaction is not idempotent", text);
  check(changeLines(once) == changeLines(text), "change lines lost or reordered", text);
  return 0;
}
