// The service never keeps a tree that no checkout can hold: a patchset, a
// landing or an imported commit that would leave a file where a folder is,
// or anything below a file, is refused, unless the same edits remove the
// other; what is refused adds nothing.
#include <gtest/gtest.h>

#include "proto/core/v1/changeset.grpc.pb.h"
#include "proto/core/v1/repository.grpc.pb.h"
#include "server/changeset_model.h"
#include "server/content_model.h"
#include "server/test_server.h"
#include "server/test_util.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;

// Provokes clashes between files and folders at three points: edits sent as a patchset, a submit
// onto a head that has moved, and FindClash called directly on a file tree. The fixture seeds an
// admin and a slice, starts the server and commits a.txt and src/m.c, the file and the folder that
// the clashes are mostly built on. The service tests create a changeset, update it and, for a
// landing, submit it over gRPC. They then look into the server's model to see that a refusal left
// no patchset or did not move the head.
class TreeShapeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.Seed(Json::parse(R"({
      "users": [{"username": "alice", "token": "tok-alice"}],
      "accounts": [{"name": "acme", "members": [{"username": "alice", "role": "admin"}]}],
      "slices": [{"account": "acme", "name": "app", "included_paths": ["/acme/app"]}]})")));
    ASSERT_FALSE(server_.Start());
    channel_ = DialInsecure(server_.address());
    // Only files are committed; src exists as a folder merely because m.c lies in it.
    Content(server_).Commit({{"/acme/app/a.txt", FileChange{"a\n"}}, {"/acme/app/src/m.c", FileChange{"m\n"}}});
    // Edits name their content by hash alone, so the blob is stored beforehand and its hash kept
    // for the upserts.
    blob_ = Content(server_).PutBlob("x\n");
  }
  // For mkdir and delete the hash stays empty, as they carry no content.
  static api::FileEdit edit(const std::string& op, const std::string& path, const std::string& hash = "") {
    api::FileEdit e;
    e.set_op(op);
    e.set_path(path);
    e.set_content_hash(hash);
    return e;
  }
  std::string create() {
    api::CreateChangesetRequest req;
    req.mutable_authoring_slice()->set_account("acme");
    req.mutable_authoring_slice()->set_slice("app");
    req.set_target_ref("refs/global/main");
    req.set_title("t");
    api::Changeset cs;
    auto ctx = CallContext("tok-alice");
    // This has to be an EXPECT: gtest's ASSERT macros return without a value and cannot be used in
    // a function that returns a string.
    EXPECT_TRUE(api::ChangesetService::NewStub(channel_)->CreateChangeset(ctx.get(), req, &cs).ok());
    return cs.id();
  }
  // Hands the status back unchecked, because some callers expect a refusal and compare its
  // message.
  grpc::Status update(const std::string& id, const std::vector<api::FileEdit>& edits, api::Patchset* ps) {
    api::UpdateChangesetRequest req;
    req.set_changeset_id(id);
    for (const auto& e : edits) *req.add_file_edits() = e;
    auto ctx = CallContext("tok-alice");
    return api::ChangesetService::NewStub(channel_)->UpdateChangeset(ctx.get(), req, ps);
  }
  int patchsets(const std::string& id) {
    // Server threads use the same model, so the lock is held until the count has been read. The ID
    // must belong to an existing changeset, since the result of Find is used directly.
    auto lock = server_.model().Acquire();
    return ChangesetsOf(server_).Find(id)->patchsets_size();
  }

  TestServer server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::string blob_;
};

TEST_F(TreeShapeTest, PatchsetsThatBreakTheTreeAreRefused) {
  struct Case {
    const char* name;
    std::vector<api::FileEdit> edits;
    std::string refusal;  // empty: accepted
  };
  // The message names the lower path first and then the file. It need not be the path that was
  // edited: putting a file at src is reported through src/m.c, which was there before.
  const Case cases[] = {
      {"below a file", {edit("upsert", "/acme/app/a.txt/sub", blob_)},
       "path /acme/app/a.txt/sub would lie below the file /acme/app/a.txt"},
      {"a file over a folder", {edit("upsert", "/acme/app/src", blob_)},
       "path /acme/app/src/m.c would lie below the file /acme/app/src"},
      {"a folder below a file", {edit("mkdir", "/acme/app/a.txt/d")},
       "path /acme/app/a.txt/d would lie below the file /acme/app/a.txt"},
      {"a folder moved onto a file's place", {edit("mkdir", "/acme/app/d4"), edit("upsert", "/acme/app/d4/x", blob_),
                                              edit("upsert", "/acme/app/d4", blob_)},
       "path /acme/app/d4/x would lie below the file /acme/app/d4"},
      {"the file removed in the same edits", {edit("delete", "/acme/app/a.txt"), edit("upsert", "/acme/app/a.txt/sub", blob_)},
       ""},
      {"the folder removed in the same edits", {edit("delete", "/acme/app/src"), edit("upsert", "/acme/app/src", blob_)}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a changeset of its own, so earlier edits have no influence and the patchset
    // count is exactly 0 or 1.
    std::string id = create();
    api::Patchset ps;
    grpc::Status st = update(id, c.edits, &ps);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st.ok()) << st.error_message();
      EXPECT_EQ(1, patchsets(id));
      continue;
    }
    EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(st.error_message(), c.refusal);
    // A new changeset has no patchsets, so 0 shows that the refused update added none.
    EXPECT_EQ(0, patchsets(id));
  }
}

// Two changes each fine on their own base: the second lands on a head that
// the first changed, and is refused there as a conflict with the main line.
TEST_F(TreeShapeTest, ALandingOntoAMovedHeadIsRefused) {
  // Both changesets are created before either lands, so neither starts out from the other's
  // change.
  std::string first = create(), second = create();
  api::Patchset p1, p2;
  ASSERT_TRUE(update(first, {edit("upsert", "/acme/app/z", blob_)}, &p1).ok());
  // This makes z a folder, while the first change makes it a file. It passes because z is not yet
  // on the main line.
  ASSERT_TRUE(update(second, {edit("upsert", "/acme/app/z/x", blob_)}, &p2).ok());
  auto submit = [&](const std::string& id, const api::Patchset& ps) {
    api::SubmitChangesetRequest req;
    req.set_changeset_id(id);
    // Names the patchset the caller believes to be current, here the only one.
    req.set_expected_current_patchset_id(ps.id());
    api::SubmitChangesetResponse resp;
    auto ctx = CallContext("tok-alice");
    return api::ChangesetService::NewStub(channel_)->SubmitChangeset(ctx.get(), req, &resp);
  };
  ASSERT_TRUE(submit(first, p1).ok());
  // Taken after the first landing, so the comparison at the end covers the second submit alone.
  std::string head = Content(server_).Head();
  grpc::Status st = submit(second, p2);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  // Both sides of the clash are listed: the file that landed first and the path that would lie
  // below it.
  EXPECT_EQ(st.error_message(), "merge conflict with the main line in /acme/app/z, /acme/app/z/x");
  EXPECT_EQ(Content(server_).Head(), head);
}

TEST_F(TreeShapeTest, FindClashLooksOnlyWhereTheChangesTouch) {
  ContentModel& cm = Content(server_);
  FileTree files = cm.FindCommit(cm.Head())->files;
  using Changes = std::map<std::string, std::optional<FileChange>>;
  FileChange folder;
  // Marks the change as a folder of its own, with no file in it.
  folder.directory = true;
  struct Case {
    const char* name;
    Changes changes;
    // The file comes first and the path below it second, the reverse of the order in the refusal
    // message; nullopt means no clash.
    std::optional<std::pair<std::string, std::string>> want;
  };
  // A change of nullopt removes the path. The map sorts src ahead of src/m.c, so in "the folder
  // emptied first" the removal comes after the new file and must still count.
  const Case cases[] = {
      {"a sibling", {{"/acme/app/b.txt", FileChange{"b"}}}, std::nullopt},
      {"an empty folder below a file", {{"/acme/app/a.txt/e", folder}},
       std::make_pair(std::string("/acme/app/a.txt"), std::string("/acme/app/a.txt/e"))},
      {"a file over a folder", {{"/acme/app/src", FileChange{"s"}}},
       std::make_pair(std::string("/acme/app/src"), std::string("/acme/app/src/m.c"))},
      {"the folder emptied first", {{"/acme/app/src", FileChange{"s"}}, {"/acme/app/src/m.c", std::nullopt}},
       std::nullopt},
      {"a file and a path below it, both new", {{"/acme/app/n", FileChange{"n"}}, {"/acme/app/n/o", FileChange{"o"}}},
       std::make_pair(std::string("/acme/app/n"), std::string("/acme/app/n/o"))},
      // A name that only begins like a folder's is no path below it.
      {"a longer name", {{"/acme/app/a.txt.bak/x", FileChange{"x"}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, cm.FindClash(files, c.changes));
  }
}

}  // namespace
}  // namespace tw::testserver
