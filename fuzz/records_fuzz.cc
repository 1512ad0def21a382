// Records of lazy workspaces read back from their state folder: mount.json
// and the base manifest file. The first input byte picks which. Must hold:
// a record read back converts to JSON and back to the same record; a
// manifest read back looks its entries up.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/json.h"
#include "fuzz_check.h"
#include "lazyfs/manifest.h"
#include "mountd/manifest_file.h"
#include "mountd/records.h"

using tw::fuzz::Check;

namespace {

const std::string& scratch() {
  static const tw::fuzz::Scratch dir("tw-fuzz-records");
  return dir.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view all = tw::fuzz::Text(data, size);
  const std::string_view text = all.substr(1);
  const std::string& root = scratch();
  if (data[0] & 1) {
    const std::string id = "0123456789abcdef";
    // The state folder of the id, as the records' own writer names it.
    tw::mountd::Record probe;
    probe.ID = id;
    probe.MountPath = root + "/ws";
    if (tw::Err e = tw::mountd::WriteRecord(root, probe)) return 0;
    std::string path;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root, ec)) {
      if (e.path().filename() == "mount.json") path = e.path().string();
    }
    if (path.empty()) return 0;
    tw::fuzz::WriteFile(path, text);
    auto rec = tw::mountd::ReadRecord(root, id);
    if (rec) {
      auto again = tw::mountd::Record::FromJSON(rec->ToJSON());
      Check(again.ok() && *again == *rec, "record changes through JSON", all);
    }
    (void)tw::mountd::Records(root);
    (void)tw::mountd::DamagedRecords(root);
  } else {
    const std::string path = root + "/manifest";
    tw::fuzz::WriteFile(path, text);
    auto m = tw::mountd::ReadManifest(path, "c0ffee");
    if (m) {
      Check((*m)->CommitID() == "c0ffee", "manifest of another commit", all);
      (void)(*m)->Lookup("");
      (void)(*m)->Lookup("a/b");
    }
  }
  return 0;
}
