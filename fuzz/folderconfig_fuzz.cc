// The folder configuration readers: owners.yaml and merge.yaml. The first
// input byte picks the reader. Must hold: a parsed file names its folder
// normalised, and merge rules answer a lookup for any path.
#include "folderconfig/merge_rules.h"
#include "folderconfig/owners.h"
#include "fuzz_check.h"

using tw::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text = tw::fuzz::Text(data + 1, size - 1);
  if (data[0] & 1) {
    auto f = tw::owners::Parse("/acme/a", text);
    if (f) Check(f->Dir == "/acme/a", "owners file of another folder", text);
    (void)tw::owners::normalizeDir(text.substr(0, 100));
  } else {
    auto f = tw::mergerules::Parse("/acme/a", text);
    if (f) {
      (void)f->Match("/acme/a/x.txt");
      (void)f->Match("/acme/a/dir/deep/file.lock");
      (void)f->Match("/elsewhere");
    }
  }
  return 0;
}
