// What the service keeps at a landing whatever the client does: a patchset
// whose base the main line left behind lands as a three-way line merge of
// each path against that base, or is refused naming the paths and stays a
// draft; a changeset stacked on another lands after it, against its base
// patchset's files, and a base changeset waiting for publication lands
// first.
#include <array>

#include <gtest/gtest.h>

#include "proto/core/v1/changeset.grpc.pb.h"
#include "server/changeset_model.h"
#include "server/content_model.h"
#include "server/test_server.h"
#include "server/test_util.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;

// Builds a seven-line file in which only the first and last lines vary. The five fixed lines
// between them keep edits at the two ends apart, so a line merge can take both. lines("1", "7") is
// the common starting text.
std::string lines(const std::string& first, const std::string& last) {
  return first + "\n2\n3\n4\n5\n6\n" + last + "\n";
}

class LandingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.Seed(Json::parse(R"({
      "users": [{"username": "alice", "token": "tok-alice"}],
      "accounts": [{"name": "acme", "members": [{"username": "alice", "role": "admin"}]}],
      "slices": [{"account": "acme", "name": "app", "included_paths": ["/acme/app"]}]})")));
    ASSERT_FALSE(server_.Start());
    channel_ = DialInsecure(server_.address());
    // The commit that patchsets are based on by default. The length 4 is needed for the binary
    // file: built from the literal alone, the string would stop at the NUL and hold only "a".
    base_ = Content(server_).Commit({{"/acme/app/f.txt", FileChange{lines("1", "7")}},
                                     {"/acme/app/bin", FileChange{std::string("a\0b\n", 4)}}});
  }
  // A draft changeset (in tree dep_1 when `parent` or `tree` is given) with
  // one patchset of upserts on `base`, or on the parent's patchset.
  void put(const std::string& id, const std::map<std::string, std::optional<std::string>>& files,
           const std::string& parent = "", const std::string& parentPatchset = "") {
    // An entry with text becomes an upsert and an empty optional becomes a delete. The mode is
    // octal, a regular file readable by all and writable by its owner.
    Json edits = Json::array();
    for (const auto& [path, data] : files) {
      if (data) {
        edits.push_back({{"op", "upsert"}, {"path", path}, {"data", *data}, {"mode", 0100644}});
      } else {
        edits.push_back({{"op", "delete"}, {"path", path}});
      }
    }
    // The base commit is recorded even for a stacked patchset. The parent's patchset is then added
    // as its actual base through base_kind and base_patchset_id.
    Json ps = {{"id", "ps_" + id}, {"number", 1}, {"base_commit_id", base_}, {"file_edits", edits}};
    if (!parentPatchset.empty()) {
      ps["base_kind"] = "patchset";
      ps["base_patchset_id"] = parentPatchset;
    }
    auto r = server_.Control("changeset.put", {{"id", id},
                                               {"authoring_slice", {{"account", "acme"}, {"slice", "app"}}},
                                               {"status", "draft"},
                                               {"author", "alice"},
                                               {"stack_id", "dep_1"},
                                               {"patchsets", Json::array({ps})}});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    // entries_ grows with each call and the whole list is sent again below, so parents must be put
    // before their children. A test that starts over has to clear the list itself.
    entries_.push_back({{"changeset_id", id}});
    if (!parent.empty()) {
      entries_.back()["parent_changeset_id"] = parent;
      entries_.back()["parent_patchset_id"] = parentPatchset;
    }
    r = server_.Control("changeset.put_stack", {{"id", "dep_1"},
                                                {"authoring_slice", {{"account", "acme"}, {"slice", "app"}}},
                                                {"status", "open"},
                                                {"base_commit_id", base_},
                                                {"entries", entries_}});
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
  // Reads the current patchset id just before submitting, so the expected id matches what the
  // server holds and any refusal has another cause.
  grpc::Status submit(const std::string& id) {
    api::SubmitChangesetRequest req;
    req.set_changeset_id(id);
    req.set_expected_current_patchset_id(changeset(id).current_patchset_id());
    api::SubmitChangesetResponse resp;
    auto ctx = CallContext("tok-alice");
    return api::ChangesetService::NewStub(channel_)->SubmitChangeset(ctx.get(), req, &resp);
  }
  // Copies the changeset out of the store under the lock, without a request to the server. The id
  // must exist, since the result of Find is dereferenced unchecked.
  api::Changeset changeset(const std::string& id) {
    auto lock = server_.model().Acquire();
    return *ChangesetsOf(server_).Find(id);
  }
  // Unlike changeset(), this goes through the service as a client would. The publication test
  // relies on that to move a waiting landing forward.
  api::Changeset read(const std::string& id) {
    api::GetChangesetRequest req;
    req.set_changeset_id(id);
    api::Changeset out;
    auto ctx = CallContext("tok-alice");
    EXPECT_TRUE(api::ChangesetService::NewStub(channel_)->GetChangeset(ctx.get(), req, &out).ok());
    return out;
  }
  // Gives a file's text at a commit, or at the head when none is named. "<absent>" sets a missing
  // path apart from an empty file.
  std::string at(const std::string& path, std::string commit = "") {
    ContentModel& cm = Content(server_);
    auto c = cm.FindCommit(commit.empty() ? cm.Head() : commit);
    auto it = c->files.find(path);
    if (it == c->files.end()) return "<absent>";
    return cm.FindBlob(it->second.hash)->data;
  }
  // Moves the main line directly, without a changeset, as if somebody else had landed. An empty
  // optional removes the path; the result is the new head's id.
  std::string mainLine(const std::map<std::string, std::optional<std::string>>& files) {
    std::map<std::string, std::optional<FileChange>> changes;
    for (const auto& [path, data] : files) {
      changes[path] = data ? std::optional<FileChange>(FileChange{*data}) : std::nullopt;
    }
    return Content(server_).Commit(changes);
  }

  TestServer server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::string base_;
  // Starts as an array because a default Json is null, and an empty list has to be sent as a list.
  Json entries_ = Json::array();
};

// Each case runs the same steps: reset the files, put a changeset on that base, move the main
// line, submit. Either the merge lands on the moved head or nothing changes.
TEST_F(LandingTest, ABaseLeftBehindMergesOrIsRefused) {
  const std::string f = "/acme/app/f.txt", bin = "/acme/app/bin";
  struct Case {
    const char* name;
    // Both sides are edits to the same base. For "other lines", mine turns 1 into 1cs and theirs
    // turns 7 into 7main, so the landing has both.
    std::map<std::string, std::optional<std::string>> mine, theirs;
    std::string landed;    // f.txt after the landing; "" when refused
    std::string refusal;   // the paths named when refused
  };
  const std::vector<Case> cases = {
      {"other lines", {{f, lines("1cs", "7")}}, {{f, lines("1", "7main")}}, lines("1cs", "7main"), ""},
      {"the same change", {{f, lines("1cs", "7")}}, {{f, lines("1cs", "7")}}, lines("1cs", "7"), ""},
      {"other files", {{f, lines("1cs", "7")}}, {{"/acme/app/g.txt", "g\n"}}, lines("1cs", "7"), ""},
      {"the same line", {{f, lines("1cs", "7")}}, {{f, lines("1main", "7")}}, "", f},
      {"changed here, removed there", {{f, lines("1cs", "7")}}, {{f, std::nullopt}}, "", f},
      {"removed here, changed there", {{f, std::nullopt}}, {{f, lines("1", "7main")}}, "", f},
      {"binary on both sides", {{bin, std::string("a\0c\n", 4)}, {f, lines("1cs", "7")}},
       {{bin, std::string("a\0d\n", 4)}}, "", bin},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores both files, whatever the previous case landed or removed, and makes that commit the
    // new base.
    base_ = mainLine({{f, lines("1", "7")}, {bin, std::string("a\0b\n", 4)}});
    // Drops the earlier cases' changesets from the tree, so each case stands alone in it.
    entries_ = Json::array();
    std::string id = "cs_1a" + std::to_string(++n);
    put(id, c.mine);
    // Committed after the patchset was put, which is what leaves its base behind.
    std::string moved = mainLine(c.theirs);
    grpc::Status st = submit(id);
    if (!c.refusal.empty()) {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
      // Only conflicting paths are named. In the binary case the changeset also edits f.txt, which
      // the main line left alone, and the message lists bin only.
      EXPECT_EQ(st.error_message(), "merge conflict with the main line in " + c.refusal);
      EXPECT_EQ(Content(server_).Head(), moved);
      EXPECT_EQ(changeset(id).status(), "draft");
      // Still the one patchset that was put: a refused landing adds no merge patchset.
      EXPECT_EQ(changeset(id).patchsets_size(), 1);
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error_message();
    api::Changeset cs = changeset(id);
    EXPECT_EQ(cs.status(), "submitted");
    // The landing sits on the moved head and not on the patchset's old base, so the main line's
    // own commit stays in the history.
    EXPECT_EQ(Content(server_).FindCommit(cs.commit_id())->parent, moved);
    EXPECT_EQ(at(f), c.landed);
    // The merge patchset holds what landed, on the head it landed on.
    const api::Patchset& merged = cs.patchsets(cs.patchsets_size() - 1);
    EXPECT_EQ(merged.kind(), "submit_merge");
    EXPECT_EQ(merged.base_commit_id(), moved);
  }
}

// Two moves of one folder planned on the same head: the first lands, the
// second finds its source gone and is refused, leaving one copy.
TEST_F(LandingTest, AMoveWhoseSourceTheMainLineMovedIsRefused) {
  base_ = mainLine({{"/acme/app/d/a", "a\n"}, {"/acme/app/d/b", "b\n"}});
  // Written apart from put(), which knows only upserts and deletes. The changesets join no tree,
  // so neither has to wait for the other.
  auto putMove = [&](const std::string& id, const std::string& to) {
    Json ps = {{"id", "ps_" + id},
               {"number", 1},
               {"base_commit_id", base_},
               {"file_edits", Json::array({{{"op", "rename"}, {"old_path", "/acme/app/d"}, {"path", to}}})}};
    auto r = server_.Control("changeset.put", {{"id", id},
                                               {"authoring_slice", {{"account", "acme"}, {"slice", "app"}}},
                                               {"status", "draft"},
                                               {"author", "alice"},
                                               {"patchsets", Json::array({ps})}});
    ASSERT_TRUE(r.ok()) << r.error().Text();
  };
  putMove("cs_mv1", "/acme/app/x1");
  putMove("cs_mv2", "/acme/app/y1");
  ASSERT_TRUE(submit("cs_mv1").ok());
  const std::string landed = Content(server_).Head();
  grpc::Status st = submit("cs_mv2");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  // The message names the folder given as the move's source, not the files in it or the
  // destination.
  EXPECT_EQ(st.error_message(), "merge conflict with the main line in /acme/app/d");
  EXPECT_EQ(Content(server_).Head(), landed);
  EXPECT_EQ(at("/acme/app/x1/a"), "a\n");
  EXPECT_EQ(at("/acme/app/y1/a"), "<absent>");
  EXPECT_EQ(changeset("cs_mv2").status(), "draft");
}

TEST_F(LandingTest, AStackedChangesetLandsAfterItsBaseAndAgainstItsPatchset) {
  put("cs_aaaa0001", {{"/acme/app/f.txt", lines("1A", "7")}});
  // B's text already has A's 1A. Measured against A's patchset, B changes only the last line, from
  // 7 to 7B.
  put("cs_bbbb0002", {{"/acme/app/f.txt", lines("1A", "7B")}}, "cs_aaaa0001", "ps_cs_aaaa0001");
  grpc::Status st = submit("cs_bbbb0002");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(st.error_message(), "changeset cs_bbbb0002 stacks on cs_aaaa0001 (draft), which has not landed");
  EXPECT_EQ(Content(server_).Head(), base_);

  // A lands merged with another landing; B, never replayed, lands on that
  // against A's patchset: A's line once, nothing of the main line undone.
  auto midLine = [](const std::string& first, const std::string& last) {
    return first + "\n2\n3\n4M\n5\n6\n" + last + "\n";
  };
  mainLine({{"/acme/app/f.txt", midLine("1", "7")}});
  ASSERT_TRUE(submit("cs_aaaa0001").ok());
  EXPECT_EQ(at("/acme/app/f.txt"), midLine("1A", "7"));
  st = submit("cs_bbbb0002");
  ASSERT_TRUE(st.ok()) << st.error_message();
  // A's patchset has 1A and 7, B has 1A and 7B, and the main line now has 1A, 4M and 7. The merge
  // against A's patchset therefore adds only 7B and keeps 4M.
  EXPECT_EQ(at("/acme/app/f.txt"), midLine("1A", "7B"));
  EXPECT_EQ(Content(server_).FindCommit(changeset("cs_bbbb0002").commit_id())->parent,
            changeset("cs_aaaa0001").commit_id());
}

// B may be submitted while its base is accepted but not yet published. Publishing B must then
// bring A in first, as a commit of its own.
TEST_F(LandingTest, ABaseWaitingForPublicationLandsFirst) {
  put("cs_aaaa0001", {{"/acme/app/f.txt", lines("1A", "7")}});
  put("cs_bbbb0002", {{"/acme/app/f.txt", lines("1A", "7B")}}, "cs_aaaa0001", "ps_cs_aaaa0001");
  // The setting is changed between the two submits, so A is submitted with five polls and B with
  // one.
  ASSERT_TRUE(server_.Control("changeset.behaviour", {{"publish_polls", 5}}).ok());
  ASSERT_TRUE(submit("cs_aaaa0001").ok());
  ASSERT_TRUE(server_.Control("changeset.behaviour", {{"publish_polls", 1}}).ok());
  // Accepted to land: B may follow it.
  grpc::Status st = submit("cs_bbbb0002");
  ASSERT_TRUE(st.ok()) << st.error_message();
  // B's publication comes due first; A lands before it.
  for (int i = 0; i < 5 && changeset("cs_bbbb0002").status() != "submitted"; ++i) read("cs_bbbb0002");
  api::Changeset a = changeset("cs_aaaa0001"), b = changeset("cs_bbbb0002");
  ASSERT_EQ(b.status(), "submitted");
  ASSERT_EQ(a.status(), "submitted");
  EXPECT_EQ(Content(server_).FindCommit(b.commit_id())->parent, a.commit_id());
  // A's commit must hold A's change alone, with the last line still 7; B's 7B appears only at the
  // head.
  EXPECT_EQ(at("/acme/app/f.txt", a.commit_id()), lines("1A", "7"));
  EXPECT_EQ(at("/acme/app/f.txt"), lines("1A", "7B"));
}

// A move replaces nothing: onto a path that holds something (a file, or a
// folder it would merge into) or into itself it is refused; onto a path an
// earlier edit of the same patchset cleared it lands.
TEST(PatchsetMoves, AMoveNeverReplacesOrNestsIntoItself) {
  // The server is never started: PatchsetChanges is called directly on the content model, with no
  // changeset or landing involved.
  TestServer server;
  ContentModel& cm = Content(server);
  std::string head = cm.Commit({{"/acme/app/A/x", FileChange{"ax"}},
                                {"/acme/app/B/x", FileChange{"bx"}},
                                {"/acme/app/f", FileChange{"f"}}});
  // A copy of the starting tree. Nothing is committed in the loop, so every case begins from the
  // same files.
  const FileTree files = cm.FindCommit(head)->files;
  struct moveCase {
    const char* name;
    // The destination comes before the source: {"rename", "/acme/app/B", "/acme/app/A"} moves A to
    // B.
    std::vector<std::array<std::string, 3>> edits;  // op, path, old path
    std::string wantError;                          // empty: lands
  };
  // Edits take effect in order within a patchset. Deleting B first makes it free for A, while
  // moving f to g first makes g taken for the second move, although g is not in the starting tree.
  const moveCase cases[] = {
      {"folder onto a folder", {{"rename", "/acme/app/B", "/acme/app/A"}}, "destination /acme/app/B exists"},
      {"file onto a file", {{"rename", "/acme/app/B/x", "/acme/app/f"}}, "destination /acme/app/B/x exists"},
      {"folder into itself", {{"rename", "/acme/app/B/inner", "/acme/app/B"}}, "cannot move /acme/app/B into itself"},
      {"folder onto itself", {{"rename", "/acme/app/B", "/acme/app/B"}}, "cannot move /acme/app/B into itself"},
      {"into a folder", {{"rename", "/acme/app/B/A", "/acme/app/A"}}, ""},
      {"onto a path cleared first", {{"delete", "/acme/app/B", ""}, {"rename", "/acme/app/B", "/acme/app/A"}}, ""},
      {"onto a path made first",
       {{"rename", "/acme/app/g", "/acme/app/f"}, {"rename", "/acme/app/g", "/acme/app/A/x"}},
       "destination /acme/app/g exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::Patchset ps;
    for (const auto& [op, path, old] : c.edits) {
      auto* e = ps.add_file_edits();
      e->set_op(op);
      e->set_path(path);
      e->set_old_path(old);
    }
    auto changes = PatchsetChanges(cm, files, ps);
    if (c.wantError.empty()) {
      EXPECT_TRUE(changes.ok()) << changes.error().Text();
    } else {
      // Must be an ASSERT, since the next line reads an error that exists only when the call
      // failed.
      ASSERT_FALSE(changes.ok());
      EXPECT_EQ(changes.error().Text(), c.wantError);
    }
  }
}

}  // namespace
}  // namespace tw::testserver
