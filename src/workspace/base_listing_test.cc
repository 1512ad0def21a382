#include "workspace/base_listing.h"

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "base/files.h"
#include "store/test_tmpdir.h"

namespace tw::workspace {
namespace {

namespace fs = std::filesystem;

// A note holds only for the commit, binding, definition and base file it
// was written for: each differing part, or a base file replaced by the same
// bytes, leaves it untrusted.
TEST(BaseListingTest, ANoteHoldsOnlyForWhatItWasWrittenFor) {
  store::testing::TempDir tmp;
  const std::string root = tmp / "ws";
  const std::string base = root + "/.tw/base_snapshot.json";
  Config ws;
  ws.Account = "acme";
  ws.Slice = "app";
  ws.SliceID = "sl_1";
  ws.IncludedPaths = std::vector<std::string>{"/acme/app"};
  struct change {
    const char* name;
    std::function<void(Config&, std::string& commit, std::string& definition)> make;
    bool holds;
  };
  const std::vector<change> cases = {
      {"as written", [](Config&, std::string&, std::string&) {}, true},
      {"another commit", [](Config&, std::string& c, std::string&) { c = "sha256:other"; }, false},
      {"another definition", [](Config&, std::string&, std::string& d) { d = "def-2"; }, false},
      {"no definition named", [](Config&, std::string&, std::string& d) { d.clear(); }, false},
      {"other included paths",
       [](Config& w, std::string&, std::string&) { w.IncludedPaths = std::vector<std::string>{"/acme/other"}; },
       false},
      {"paths not recorded", [](Config& w, std::string&, std::string&) { w.IncludedPaths.reset(); }, false},
      {"another slice id", [](Config& w, std::string&, std::string&) { w.SliceID = "sl_2"; }, false},
      {"another slice", [](Config& w, std::string&, std::string&) { w.Slice = "web"; }, false},
      {"the base written again with the same bytes",
       [&](Config&, std::string&, std::string&) {
         auto text = ReadFile(base);
         ASSERT_TRUE(text);
         ASSERT_FALSE(WriteAtomicFile(base, *text, 0644));
       },
       false},
      {"the base gone", [&](Config&, std::string&, std::string&) { fs::remove(base); }, false},
      {"the note not JSON",
       [&](Config&, std::string&, std::string&) { ASSERT_FALSE(WriteAtomicFile(root + "/.tw/base_listing.json", "{", 0644)); },
       false},
      // Refused by its size alone: reading 8 GiB to find that out would
      // exhaust the memory of the sync that asks.
      {"the note far too large",
       [&](Config&, std::string&, std::string&) {
         fs::resize_file(root + "/.tw/base_listing.json", uint64_t{8} << 30);
       },
       false},
      {"the note a folder",
       [&](Config&, std::string&, std::string&) {
         forgetBaseListing(root);
         fs::create_directories(root + "/.tw/base_listing.json");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::create_directories(root + "/.tw");
    ASSERT_FALSE(WriteAtomicFile(base, "{\"commit_id\":\"sha256:one\",\"files\":{}}\n", 0644));
    noteBaseListing(root, ws, "sha256:one", "def-1");
    Config now = ws;
    std::string commit = "sha256:one", definition = "def-1";
    c.make(now, commit, definition);
    EXPECT_EQ(baseListingHolds(root, now, commit, definition), c.holds);
  }

  // Noted for a definition the server did not name: no note is left.
  fs::remove_all(root + "/.tw/base_listing.json");
  noteBaseListing(root, ws, "sha256:one", "def-1");
  ASSERT_TRUE(fs::is_regular_file(root + "/.tw/base_listing.json"));
  noteBaseListing(root, ws, "sha256:one", "");
  EXPECT_FALSE(fs::exists(root + "/.tw/base_listing.json"));
}

}  // namespace
}  // namespace tw::workspace
