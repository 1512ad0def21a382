/*
 * Checks the records against real files in a temporary mounts root. Records built by one helper
 * are written with WriteRecord, some are then moved, damaged or linked by hand, and the results of
 * ReadRecord, Records and FindRecord are compared with exact values. The lazy marker is tested
 * apart from them, in a bare folder without a root. Error texts, codes and hints are compared word
 * for word, so rewording one in the code means changing it here too.
 */
#include "mountd/records.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/test_tmpdir.h"
#include "mountd/error.h"
#include "proto/core/v1/common.pb.h"

namespace tw::mountd {
namespace {

namespace fs = std::filesystem;

// Fills what the tests have in common and leaves the optional members empty, so that they stay out
// of the written JSON.
Record rec(std::string id, std::string mountPath) {
  Record r;
  r.ID = std::move(id);
  r.MountPath = std::move(mountPath);
  r.Account = "acme";
  r.Slice = "web";
  r.BaseCommit = "sha256:00";
  r.CreatedAt = "2024-01-02T03:04:05Z";
  return r;
}

TEST(IDs, Validate) {
  auto id = NewID();
  ASSERT_TRUE(id);
  EXPECT_TRUE(IsValidID(*id)) << *id;
  // An Err tests false when there is no error, so this expects the id to be accepted.
  EXPECT_FALSE(ValidateID("0123456789abcdef"));
  // Upper case, one digit short, one digit long, empty, and a path that would climb out of the
  // root.
  for (const char* bad : {"0123456789ABCDEF", "0123456789abcde", "0123456789abcdef0", "", "../../etc/passwd"}) {
    SCOPED_TRACE(bad);
    Err e = ValidateID(bad);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.Is(ErrInvalidID()));
    EXPECT_EQ(e.Text(), std::string("invalid mount workspace id: \"") + bad + "\"");
    // A refused id still gives a path, but a fixed one under the root: none of its characters
    // reach the file system.
    EXPECT_EQ(StateDir("/root", bad), "/root/_invalid_mount_id");
  }
}

TEST(Records, WriteReadAndForm) {
  tw::testing::TempDir tmp;
  const std::string root = tmp / "mounts";
  Record r = rec("0123456789abcdef", "/w");
  r.Files = 3;
  r.Prefetch = {"src/**"};
  r.ReadOnly = true;
  ASSERT_FALSE(WriteRecord(root, r));
  const std::string path = root + "/0123456789abcdef/mount.json";
  // The whole text is pinned: key order, indentation and the final newline. `server_addr` appears
  // though empty, while `mounted_at` and the other unset optional members do not.
  EXPECT_EQ(ReadFile(path).value_or(""), R"({
  "id": "0123456789abcdef",
  "account": "acme",
  "slice": "web",
  "mount_path": "/w",
  "server_addr": "",
  "base_commit": "sha256:00",
  "files": 3,
  "created_at": "2024-01-02T03:04:05Z",
  "read_only": true,
  "prefetch": [
    "src/**"
  ]
}
)");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root + "/0123456789abcdef").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto back = ReadRecord(root, r.ID);
  ASSERT_TRUE(back) << back.error().Text();
  // Compares every member, so one that is set here but missing from ToJSON or FromJSON would show
  // up.
  EXPECT_EQ(*back, r);
  EXPECT_EQ(r.Ref().account(), "acme");
  EXPECT_EQ(r.Ref().slice(), "web");

  EXPECT_TRUE(WriteRecord(root, rec("BAD", "/x")).Is(ErrInvalidID()));
  // The id is well formed but has no folder, which must read as not-exist and not as damage.
  EXPECT_TRUE(IsNotExist(ReadRecord(root, "fedcba9876543210").error()));
}

TEST(Records, ListingSkipsWhatCannotBeRead) {
  tw::testing::TempDir tmp;
  const std::string root = tmp / "mounts";
  // The fallback holds one record, so a failed listing would give size 1 and not pass for an empty
  // one.
  EXPECT_EQ(Records(root).value_or({Record{}}).size(), 0u) << "a missing root lists nothing";
  ASSERT_FALSE(WriteRecord(root, rec("000000000000000b", "/b")));
  ASSERT_FALSE(WriteRecord(root, rec("000000000000000a", "/a/b")));
  ASSERT_FALSE(WriteRecord(root, rec("000000000000000c", "/a")));
  // A record whose id names another folder, a damaged one, a bad name, a link.
  Record other = rec("0000000000000001", "/z");
  ASSERT_FALSE(WriteRecord(root, other));
  // The file still says ...0001 while its folder now says ...0002.
  fs::rename(root + "/0000000000000001", root + "/0000000000000002");
  ASSERT_FALSE(WriteAtomicFile(root + "/0000000000000003/mount.json", "{", 0600));
  ASSERT_FALSE(WriteAtomicFile(root + "/not-an-id/mount.json", rec("0000000000000004", "/y").ToJSON().dump(), 0600));
  // The link leads to a good record, yet /b must be listed once.
  fs::create_directory_symlink(root + "/000000000000000b", root + "/0000000000000005");

  auto mismatch = ReadRecord(root, "0000000000000002");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Text(),
            "invalid mount workspace id: record id \"0000000000000001\" does not match \"0000000000000002\"");

  auto list = Records(root);
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<std::string> paths;
  for (const auto& r : *list) paths.push_back(r.MountPath);
  // Written as /b, /a/b, /a and expected in path order, which shows that neither writing order nor
  // id order decides.
  EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/a/b", "/b"}));
}

TEST(Records, Find) {
  tw::testing::TempDir tmp;
  const std::string root = tmp / "mounts";
  ASSERT_FALSE(WriteRecord(root, rec("000000000000000a", "/w")));
  ASSERT_FALSE(WriteRecord(root, rec("000000000000000b", "/w/inner")));
  // The cases cover nesting, an exact mount path, an empty argument that stands for the working
  // folder, spaces around a path and an id, and an id that beats the working folder. The last,
  // /wx, shares only its first letters with /w.
  struct Case {
    const char* cwd;
    const char* arg;
    const char* wantID;  // nullptr: not found
  } cases[] = {
      {"/", "/w/inner/x", "000000000000000b"},
      {"/", "/w/x", "000000000000000a"},
      {"/", "/w", "000000000000000a"},
      {"/w/inner", "", "000000000000000b"},
      {"/w", "  inner/deep ", "000000000000000b"},
      {"/w/inner", " 000000000000000a ", "000000000000000a"},
      {"/", "/wx", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cwd) + " " + c.arg);
    auto r = FindRecord(root, c.cwd, c.arg);
    if (c.wantID) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->ID, c.wantID);
    } else {
      // The one refused case is /wx, so its message can be spelled out here; a second one would
      // need its own text in the table.
      ASSERT_FALSE(r);
      auto coded = AsError(r.error());
      ASSERT_TRUE(coded);
      EXPECT_EQ(coded->Code, "not_a_lazy_workspace");
      EXPECT_EQ(coded->Message, "no lazy workspace at /wx");
      EXPECT_EQ(coded->Hint, "Run tw mount list to see lazy workspaces, or tw mount <slice> <dir> to make one.");
    }
  }
}

TEST(LazyMarker, ID) {
  tw::testing::TempDir tmp;
  // Without a `.tw` folder the answer is empty, the same as for a bad marker.
  EXPECT_EQ(LazyWorkspaceID(tmp.path()), "");
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"id":"0123456789abcdef"})", "0123456789abcdef"},
      {R"({"id":"0123456789ABCDEF"})", ""},
      {R"({"id":7})", ""},
      {"{", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case replaces the marker of the one before, so a stale good id would be noticed in the
    // cases that expect none.
    ASSERT_FALSE(WriteAtomicFile(tmp / ".tw/lazy.json", c.text, 0644));
    EXPECT_EQ(LazyWorkspaceID(tmp.path()), c.want);
  }
}

}  // namespace
}  // namespace tw::mountd
