// tw sync in a mounted lazy workspace through the real binary, with the
// edits made through the mount: the up-to-date answer, the layer moved
// onto the head with its strategies and merge rules, the refusal without a
// changeset, the sync patchset of a draft, and a workspace whose daemon is
// gone.
#include <sys/stat.h>

#include <chrono>

#include "e2e/mount/mount_fixture.h"
#include "mountd/manifest_file.h"
#include "proto/core/v1/changeset.pb.h"
#include "proto/core/v1/repository.pb.h"
#include "server/changeset_model.h"
#include "server/fault.h"

namespace tw::e2e {
namespace {

namespace api = tarnwick::core::v1;

class LazySyncE2E : public MountE2E {
 protected:
  void SetUp() override {
    MountE2E::SetUp();
    // Nothing is fetched ahead in the background, so that the journal
    // shows only what sync itself reads.
    SetEnv("TW_READAHEAD", "off");
  }

  Json readJSON(const fs::path& p) { return ParseJSON(readFile(p)).value(); }

  // Everything a refused sync must leave as it was: the layer, the
  // metadata files and the record.
  std::map<std::string, std::string> untouched(const fs::path& state) {
    std::map<std::string, std::string> out;
    for (const char* dir : {"local", "tw"}) {
      if (!fs::exists(state / dir)) continue;
      for (const auto& e : fs::recursive_directory_iterator(state / dir)) {
        if (e.is_regular_file()) out[e.path().string()] = readFile(e.path());
      }
    }
    out["mount.json"] = readFile(state / "mount.json");
    return out;
  }

  // A draft changeset of alice's on alice:home that the workspace's state
  // names, with one patchset on the workspace's base.
  void draft(const std::string& mnt) {
    std::string base = record(mnt)["base_commit"];
    Json cs = {{"id", "cs_eeee5555"},
               {"authoring_slice", {{"account", "alice"}, {"slice", "home"}}},
               {"author", "alice"},
               {"status", "draft"},
               {"base_commit_id", base},
               {"patchsets", Json::array({{{"id", "ps_1"}, {"number", 1}, {"base_commit_id", base}}})}};
    auto res = server().Control("changeset.put", cs);
    ASSERT_TRUE(res.ok()) << res.error().Text();
    fs::path state = fs::path(mnt) / ".tw" / "state.json";
    Json st = readJSON(state);
    st["current_changeset_id"] = "cs_eeee5555";
    st["current_patchset_id"] = "ps_1";
    writeFile(state, st.dump(2));
  }
  const api::Changeset* stored(const std::string& id = "cs_eeee5555") {
    return testserver::ChangesetsOf(server()).Find(id);
  }

  // The dependency tree dep_1 on alice:home at the workspace's base, whose
  // one changeset cs_aaaa1111 changes a.txt to `edited`; the workspace is
  // on it and holds its edit. With `child`, cs_bbbb2222 on it adds b.txt
  // holding that text, and the workspace is on the child.
  void tree(const std::string& mnt, const std::string& edited, const std::string& child = "") {
    std::string base = record(mnt)["base_commit"];
    auto& content = testserver::Content(server());
    auto changeset = [&](const std::string& id, const std::string& ps, const std::string& path,
                         const std::string& text) {
      Json edit = {{"op", "upsert"},
                   {"path", path},
                   {"content_hash", content.PutBlob(text)},
                   {"blob_id", testserver::ContentModel::BlobID(text)},
                   {"mode", 0100644}};
      return Json{{"id", id},
                  {"status", "draft"},
                  {"author", "alice"},
                  {"current_patchset_id", ps},
                  {"patchsets", Json::array({{{"id", ps}, {"number", 1}, {"base_commit_id", base},
                                              {"file_edits", Json::array({edit})}}})}};
    };
    Json entries = Json::array(
        {{{"changeset_id", "cs_aaaa1111"}, {"changeset", changeset("cs_aaaa1111", "ps_a1", "/alice/a.txt", edited)}}});
    if (!child.empty()) {
      entries.push_back({{"changeset_id", "cs_bbbb2222"},
                         {"parent_changeset_id", "cs_aaaa1111"},
                         {"changeset", changeset("cs_bbbb2222", "ps_b1", "/alice/b.txt", child)}});
    }
    Json t = {{"id", "dep_1"},
              {"authoring_slice", {{"account", "alice"}, {"slice", "home"}}},
              {"status", "open"},
              {"base_commit_id", base},
              {"root_entry_id", "cs_aaaa1111"},
              {"entries", entries}};
    auto res = server().Control("changeset.put_stack", t);
    ASSERT_TRUE(res.ok()) << res.error().Text();
    fs::path state = fs::path(mnt) / ".tw" / "state.json";
    Json st = readJSON(state);
    st["current_changeset_id"] = child.empty() ? "cs_aaaa1111" : "cs_bbbb2222";
    st["current_patchset_id"] = child.empty() ? "ps_a1" : "ps_b1";
    st["active_stack_id"] = "dep_1";
    writeFile(state, st.dump(2));
    writeFile(fs::path(mnt) / "alice" / "a.txt", edited);
    if (!child.empty()) writeFile(fs::path(mnt) / "alice" / "b.txt", child);
  }

  size_t calls(const std::string& method) { return server().journal().Count(method); }
  std::string commit(const std::map<std::string, std::optional<FileChange>>& changes) {
    return testserver::Content(server()).Commit(changes);
  }
  static std::string shortID(const std::string& id) { return id.substr(7, 12); }
};

TEST_F(LazySyncE2E, OnTheHeadItReportsUpToDateAndWritesNothing) {
  std::string mnt = mountHome();
  std::string head = record(mnt)["base_commit"];
  fs::path state = stateOf(mnt);
  RunResult r = TwIn(mnt, {"sync", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json out = ParseOut(r);
  EXPECT_EQ(out["status"], "up_to_date");
  EXPECT_EQ(out["previous_base_commit_id"], head);
  EXPECT_EQ(out["new_base_commit_id"], head);
  EXPECT_EQ(out["local_paths"], Json::array());
  EXPECT_EQ(out["merge_strategy"], "line");

  // Local edits are listed, a rename by both its paths, and still nothing
  // is written.
  writeFile(fs::path(mnt) / "alice" / "a.txt", "mine\n");
  fs::rename(fs::path(mnt) / "alice" / "src" / "util.go", fs::path(mnt) / "alice" / "src" / "util2.go");
  auto before = untouched(state);
  server().journal().Clear();
  r = TwIn(fs::path(mnt) / "alice", {"sync", "--json", "--merge", "ours"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  out = ParseOut(r);
  EXPECT_EQ(out["status"], "up_to_date");
  EXPECT_EQ(out["local_paths"], Json::array({"/alice/a.txt", "/alice/src/util.go", "/alice/src/util2.go"}));
  EXPECT_EQ(out["local_path_count"], 3);
  EXPECT_EQ(out["merge_strategy"], "ours");
  EXPECT_EQ(untouched(state), before);
  EXPECT_EQ(calls("RepositoryService/GetRef"), 1u);
  EXPECT_EQ(calls("ChangesetService/UpdateChangeset"), 0u);
  EXPECT_EQ(calls("RepositoryService/Checkout"), 0u);

  r = TwIn(mnt, {"sync", "--quiet"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "");

  // A binding whose slice definition differs from the record's takes the
  // moving sync on the spot: still up to date, the binding kept as it is.
  fs::path slice = fs::path(mnt) / ".tw" / "slice.json";
  Json bound = ParseJSON(readFile(slice)).value();
  bound["definition_hash"] = "other";
  writeFile(slice, bound.dump(2));
  r = TwIn(mnt, {"sync", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseOut(r)["status"], "up_to_date");
  EXPECT_EQ(readJSON(slice)["definition_hash"], "other");
  EXPECT_EQ(readJSON(slice)["base_commit_id"], head);
  EXPECT_EQ(record(mnt)["base_commit"], head);
  EXPECT_EQ(readFile(fs::path(mnt) / "alice" / "a.txt"), "mine\n");
}

// The head moved: the layer follows it without a file being fetched, the
// local edits stay, and the metadata and the record name the head.
TEST_F(LazySyncE2E, TheLayerMovesOntoTheHeadAndKeepsLocalEdits) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  std::string prev = record(mnt)["base_commit"];
  writeFile(a / "src" / "main.go", "package main // mine\n");
  writeFile(a / "mine.txt", "only here\n");
  std::string head = commit({{"/alice/a.txt", file("hello again\n")},
                             {"/alice/new.txt", file("new\n")},
                             {"/alice/src/util.go", std::nullopt}});
  server().journal().Clear();
  RunResult r = TwIn(mnt, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "synced alice:home from " + shortID(prev) + " to " + shortID(head) +
                       "\nupdated 3 remote path(s)\npreserved 2 local path(s)\n");
  // The head's listing came once; no content was read for the move.
  EXPECT_EQ(calls("RepositoryService/ReadFiles"), 0u);
  EXPECT_EQ(calls("RepositoryService/ReadFile"), 0u);
  EXPECT_EQ(calls("ChangesetService/UpdateChangeset"), 0u);

  EXPECT_EQ(readFile(a / "a.txt"), "hello again\n");
  EXPECT_EQ(readFile(a / "new.txt"), "new\n");
  EXPECT_FALSE(fs::exists(a / "src" / "util.go"));
  EXPECT_EQ(readFile(a / "src" / "main.go"), "package main // mine\n");
  EXPECT_EQ(readFile(a / "mine.txt"), "only here\n");
  EXPECT_EQ(record(mnt)["base_commit"], head);
  EXPECT_EQ(readJSON(fs::path(mnt) / ".tw" / "state.json")["base_commit_id"], head);
  EXPECT_EQ(readJSON(fs::path(mnt) / ".tw" / "slice.json")["base_commit_id"], head);
  Json snap = readJSON(fs::path(mnt) / ".tw" / "base_snapshot.json");
  EXPECT_EQ(snap["commit_id"], head);
  EXPECT_FALSE(fs::exists(fs::path(mnt) / ".tw" / "conflicts.json"));

  // The move took a checkpoint first.
  r = TwIn(mnt, {"checkpoint", "list", "--json"});
  EXPECT_NE(r.out.find("before tw moved the workspace to " + shortID(head)), std::string::npos) << r.out;

  r = TwIn(mnt, {"sync", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json out = ParseOut(r);
  EXPECT_EQ(out["status"], "up_to_date");
  EXPECT_EQ(out["local_paths"], Json::array({"/alice/mine.txt", "/alice/src/main.go"}));
}

// A sync gives the files it changes or adds the time of the move, as a
// checkout writes them, and leaves every other file's time as it was, so
// that make, ninja and rsync redo only what changed: seen at once through
// the attributes the kernel keeps, after a remount, after a second sync and
// after a restore and rewind.
TEST_F(LazySyncE2E, ASyncLeavesTheTimesOfTheFilesItDoesNotChange) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  auto mtimeNs = [](const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  };
  auto now = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const std::vector<std::string> names = {"a.txt", "src/main.go", "src/util.go", "bin/run.sh"};
  std::map<std::string, int64_t> was;
  for (const auto& n : names) was[n] = mtimeNs(a / n);
  EXPECT_EQ(readFile(a / "src" / "main.go"), "package main\n");

  int64_t start = now();
  commit({{"/alice/src/main.go", file("package main // 2\n")}, {"/alice/new.txt", file("new\n")}});
  RunResult r = TwIn(mnt, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(readFile(a / "src" / "main.go"), "package main // 2\n");
  EXPECT_GE(mtimeNs(a / "src" / "main.go"), start);
  EXPECT_GE(mtimeNs(a / "new.txt"), start);
  for (const char* n : {"a.txt", "src/util.go", "bin/run.sh"}) EXPECT_EQ(mtimeNs(a / n), was[n]) << n;
  was["src/main.go"] = mtimeNs(a / "src" / "main.go");
  was["new.txt"] = mtimeNs(a / "new.txt");

  ASSERT_EQ(Tw({"unmount", mnt}).exitCode, 0);
  ASSERT_EQ(Tw({"mount", mnt}).exitCode, 0);
  for (const auto& [n, t] : was) EXPECT_EQ(mtimeNs(a / n), t) << n << " after a remount";

  start = now();
  commit({{"/alice/src/util.go", file("package util // 2\n")}});
  r = TwIn(mnt, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_GE(mtimeNs(a / "src" / "util.go"), start);
  was["src/util.go"] = mtimeNs(a / "src" / "util.go");
  for (const auto& [n, t] : was) EXPECT_EQ(mtimeNs(a / n), t) << n << " after a second sync";

  writeFile(a / "mine.txt", "mine\n");
  ASSERT_EQ(TwIn(mnt, {"checkpoint"}).exitCode, 0);
  ASSERT_EQ(TwIn(mnt, {"restore", "--all"}).exitCode, 0);
  ASSERT_EQ(TwIn(mnt, {"rewind", "1"}).exitCode, 0);
  EXPECT_EQ(readFile(a / "mine.txt"), "mine\n");
  for (const auto& [n, t] : was) EXPECT_EQ(mtimeNs(a / n), t) << n << " after a restore and rewind";
}

// The head's listing sent as changes since the base's: a changed, an added
// and a removed file, and a folder removed whole.
TEST_F(LazySyncE2E, TheHeadsListingMayComeAsADelta) {
  ASSERT_TRUE(server().Control("content.behaviour", Json{{"checkout_deltas", true}}).ok());
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  std::string head = commit({{"/alice/a.txt", file("hello again\n")},
                             {"/alice/docs/new.txt", file("new\n")},
                             {"/alice/bin/run.sh", std::nullopt},
                             {"/alice/src/main.go", std::nullopt},
                             {"/alice/src/util.go", std::nullopt}});
  server().journal().Clear();
  RunResult r = TwIn(mnt, {"sync", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseOut(r)["updated_paths"], Json::array({"/alice/a.txt", "/alice/bin/run.sh", "/alice/docs/new.txt",
                                                  "/alice/src/main.go", "/alice/src/util.go"}));
  auto checkouts = server().journal().Entries("RepositoryService/Checkout");
  ASSERT_EQ(checkouts.size(), 1u);
  EXPECT_FALSE(checkouts[0].Request<api::CheckoutRequest>().since_commit_id().empty());
  EXPECT_EQ(readFile(a / "a.txt"), "hello again\n");
  EXPECT_EQ(readFile(a / "docs" / "new.txt"), "new\n");
  EXPECT_FALSE(fs::exists(a / "bin" / "run.sh"));
  EXPECT_FALSE(fs::exists(a / "src"));
  EXPECT_EQ(readFile(a / "link"), "hello again\n");
  EXPECT_EQ(record(mnt)["base_commit"], head);
}

// A base listed under another slice definition brings that definition into
// the record, whether the layer is rebased or switched onto it: the next listing is asked as changes against
// the definition the base was really listed under. Named with the mount's
// definition, changes made for that definition would be applied to a base
// listed under another one (here: bin/ would stay missing).
TEST_F(LazySyncE2E, ABaseListedUnderAnotherDefinitionIsRecordedWithIt) {
  ASSERT_TRUE(server().Control("content.behaviour", Json{{"checkout_deltas", true}}).ok());
  for (bool general : {false, true}) {
    SCOPED_TRACE(general ? "general road" : "moving sync");
    std::string name = general ? "code2" : "code1";
    server().model().PutSlice({.account = "alice", .name = name, .includedPaths = {"/alice/src", "/alice/bin"}});
    std::string mnt = mountDir(name);
    ASSERT_EQ(Tw({"mount", "alice:" + name, mnt}).exitCode, 0);
    fs::path a = fs::path(mnt) / "alice";
    fs::path tw = fs::path(mnt) / ".tw";
    Json wide = record(mnt);
    std::string run = readFile(a / "bin" / "run.sh");
    auto redefine = [&](const std::vector<std::string>& paths) {
      std::vector<std::string> args = {"slice", "update", "alice:" + name};
      for (const auto& p : paths) args.insert(args.end(), {"--include", p});
      RunResult r = Tw(args);
      ASSERT_EQ(r.exitCode, 0) << r.Describe();
    };
    auto sync = [&](bool behind = false) {
      // A state naming the mount's base sends sync down the general road
      // (the layer stands elsewhere), which switches the mount.
      if (behind) {
        Json st = readJSON(tw / "state.json");
        st["base_commit_id"] = wide["base_commit"];
        writeFile(tw / "state.json", st.dump(2));
      }
      RunResult r = TwIn(mnt, {"sync", "--json"});
      ASSERT_EQ(r.exitCode, 0) << r.Describe();
    };

    redefine({"/alice/src"});
    commit({{"/alice/src/main.go", file("package main // " + name + "\n")}});
    sync();
    EXPECT_FALSE(fs::exists(a / "bin" / "run.sh"));
    Json narrow = record(mnt);
    EXPECT_NE(narrow["definition_hash"], wide["definition_hash"]);
    EXPECT_EQ(narrow["included_paths"], Json::array({"/alice/src"}));

    redefine({"/alice/src", "/alice/bin"});
    commit({{"/alice/src/util.go", file("package util // " + name + "\n")}});
    sync(general);
    EXPECT_EQ(readFile(a / "bin" / "run.sh"), run);
    EXPECT_EQ(readFile(a / "src" / "util.go"), "package util // " + name + "\n");
    EXPECT_EQ(record(mnt)["definition_hash"], wide["definition_hash"]);
    EXPECT_EQ(record(mnt)["included_paths"], wide["included_paths"]);

    // The next listing comes as changes against that definition.
    std::string head = commit({{"/alice/bin/run.sh", file("#!/bin/sh\necho " + name + "\n", 0100755)}});
    std::string base = record(mnt)["base_commit"];
    server().journal().Clear();
    sync();
    auto checkouts = server().journal().Entries("RepositoryService/Checkout");
    ASSERT_EQ(checkouts.size(), 1u);
    auto req = checkouts[0].Request<api::CheckoutRequest>();
    EXPECT_EQ(req.since_commit_id(), base);
    EXPECT_EQ(req.since_definition_hash(), wide["definition_hash"]);
    EXPECT_EQ(readFile(a / "bin" / "run.sh"), "#!/bin/sh\necho " + name + "\n");
    EXPECT_EQ(readFile(a / "src" / "main.go"), "package main // " + name + "\n");
    EXPECT_EQ(record(mnt)["base_commit"], head);
  }
}

TEST_F(LazySyncE2E, ConflictsWithoutADraftChangeNothing) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  std::string prev = record(mnt)["base_commit"];
  writeFile(a / "a.txt", "mine\n");
  writeFile(a / "src" / "main.go", "package mine\n");
  commit({{"/alice/a.txt", file("theirs\n")}, {"/alice/src/main.go", file("package theirs\n")},
          {"/alice/new.txt", file("new\n")}});
  fs::path state = stateOf(mnt);
  auto before = untouched(state);
  RunResult r = TwIn(mnt, {"sync"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(r.err,
            "the latest commit conflicts with 2 of your uncommitted edits (/alice/a.txt, /alice/src/main.go); nothing "
            "was changed\nhint: Run tw create --message <title> first, then run tw sync again: the conflicts are then "
            "recorded on the changeset.\n");
  EXPECT_EQ(untouched(state), before);
  EXPECT_EQ(calls("ChangesetService/UpdateChangeset"), 0u);
  EXPECT_EQ(readFile(a / "a.txt"), "mine\n");
  EXPECT_FALSE(fs::exists(a / "new.txt"));
  EXPECT_EQ(record(mnt)["base_commit"], prev);
}

// What fails before the layer moves changes nothing: the head unreadable,
// the sync patchset refused (its expected patchset is stale), a head
// listing with a path outside the slice.
TEST_F(LazySyncE2E, AFailureBeforeTheMoveChangesNothing) {
  using testserver::Fault;
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string code;
  } cases[] = {
      {"head unavailable",
       [this] {
         server().faults().Add("RepositoryService/GetRef",
                               Fault{.code = grpc::StatusCode::UNAVAILABLE, .times = Fault::kAlways});
       },
       "server_unavailable"},
      {"patchset refused",
       [this] {
         server().faults().Add("ChangesetService/UpdateChangeset",
                               Fault{.code = grpc::StatusCode::FAILED_PRECONDITION,
                                     .message = "expected patchset ps_1 is not current"});
       },
       ""},
      {"head path outside the slice",
       [this] {
         ASSERT_TRUE(
             server().Control("content.behaviour", Json{{"checkout_stray_paths", Json::array({"/bob/x"})}}).ok());
       },
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string mnt = mountHome("mnt" + std::to_string(n++));
    fs::path a = fs::path(mnt) / "alice";
    draft(mnt);
    writeFile(a / "mine.txt", "mine\n");
    std::string prev = record(mnt)["base_commit"];
    std::string ours = readFile(a / "a.txt");
    commit({{"/alice/a.txt", file("theirs " + c.name + "\n")}});
    fs::path state = stateOf(mnt);
    auto before = untouched(state);
    c.arrange();
    RunResult r = TwIn(mnt, {"sync", "--json"});
    server().faults().Clear();
    ASSERT_TRUE(server().Control("content.behaviour", Json{{"checkout_stray_paths", Json::array()}}).ok());
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    if (!c.code.empty()) {
      EXPECT_EQ(ParseJSON(r.err).value()["error"]["code"], c.code) << r.err;
    }
    EXPECT_EQ(untouched(state), before);
    EXPECT_EQ(stored()->patchsets_size(), 1);
    EXPECT_EQ(readFile(a / "a.txt"), ours);
    EXPECT_EQ(readFile(a / "mine.txt"), "mine\n");
    EXPECT_EQ(record(mnt)["base_commit"], prev);
  }
}

// Each strategy on a conflicting edit, each in a workspace of its own on
// the head of that moment.
TEST_F(LazySyncE2E, TheStrategiesSettleConflictsOnTheLayer) {
  struct Case {
    std::string merge;
    std::string local;
    std::string remote;
    std::string want;
    std::string listedIn;  // the result's list that names the path
  } cases[] = {
      {"line", "1 mine\n2\n3\n4\n5\n", "1\n2\n3\n4\n5 theirs\n", "1 mine\n2\n3\n4\n5 theirs\n", "merged_paths"},
      {"ours", "mine\n", "theirs\n", "mine\n", "local_paths"},
      {"theirs", "mine\n", "theirs\n", "theirs\n", "updated_paths"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.merge);
    commit({{"/alice/m.txt", file("1\n2\n3\n4\n5\n")}});
    std::string mnt = mountHome("s" + std::to_string(n++));
    fs::path m = fs::path(mnt) / "alice" / "m.txt";
    writeFile(m, c.local);
    commit({{"/alice/m.txt", file(c.remote)}});
    RunResult r = TwIn(mnt, {"sync", "--json", "--merge", c.merge});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    Json out = ParseOut(r);
    EXPECT_EQ(out["status"], "synced");
    EXPECT_EQ(out["conflict_count"], 0);
    EXPECT_EQ(readFile(m), c.want);
    EXPECT_EQ(out[c.listedIn], Json::array({"/alice/m.txt"}));
  }
}

// A rule of a merge.yaml on the head settles what the line merge cannot,
// though neither side changed the rule file.
TEST_F(LazySyncE2E, AMergeRuleOnTheHeadSettlesAConflict) {
  commit({{"/alice/.tarnwick/merge.yaml", file("version: 1\nrules:\n  - paths: ['*.lock']\n    merge: newest\n")},
          {"/alice/deps.lock", file("v1\n")}});
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  writeFile(a / "deps.lock", "v1 mine\n");
  writeFile(a / "a.txt", "mine\n");
  commit({{"/alice/deps.lock", file("v2\n")}, {"/alice/a.txt", file("theirs\n")}});
  RunResult r = TwIn(mnt, {"sync", "--json"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_NE(r.err.find("conflicts with 1 of your uncommitted edits (/alice/a.txt)"), std::string::npos) << r.err;

  writeFile(a / "a.txt", "hello\n");  // the edit undone: only the rule's path is left
  r = TwIn(mnt, {"sync", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json out = ParseOut(r);
  EXPECT_EQ(out["status"], "synced");
  EXPECT_EQ(out["conflict_count"], 0);
  EXPECT_EQ(readFile(a / "deps.lock"), "v2\n");
  EXPECT_EQ(readFile(a / "a.txt"), "theirs\n");
}

// With a draft changeset the conflicts are recorded in a sync patchset,
// and the marker files are read through the mount; --merge manual leaves
// even a mergeable edit to the user.
TEST_F(LazySyncE2E, ADraftGetsASyncPatchsetAndMarkersThroughTheMount) {
  commit({{"/alice/m.txt", file("1\n2\n3\n4\n5\n")}});
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  std::string prev = record(mnt)["base_commit"];
  draft(mnt);
  writeFile(a / "m.txt", "1 mine\n2\n3\n4\n5\n");
  writeFile(a / "b.txt", "mine only\n");
  std::string head = commit({{"/alice/m.txt", file("1\n2\n3\n4\n5 theirs\n")}, {"/alice/new.txt", file("n\n")}});
  RunResult r = TwIn(mnt, {"sync", "--merge", "manual"});
  EXPECT_EQ(r.exitCode, 3) << r.Describe();
  EXPECT_EQ(r.out, "synced alice:home from " + shortID(prev) + " to " + shortID(head) +
                       "\nupdated 1 remote path(s)\npreserved 2 local path(s)\ncreated sync patchset 2 for "
                       "eeee5555\nconflicts: 1 path(s)\n  /alice/m.txt\n");
  std::string marker =
      "<<<<<<< tarnwick local\n1 mine\n2\n3\n4\n5\n||||||| tarnwick base\n1\n2\n3\n4\n5\n=======\n1\n2\n3\n4\n5 "
      "theirs\n>>>>>>> tarnwick remote\n";
  EXPECT_EQ(readFile(a / "m.txt"), marker);
  EXPECT_EQ(readFile(a / "new.txt"), "n\n");
  EXPECT_EQ(readFile(a / "b.txt"), "mine only\n");

  auto req = server().journal().Entries("ChangesetService/UpdateChangeset");
  ASSERT_EQ(req.size(), 1u);
  auto u = req[0].Request<api::UpdateChangesetRequest>();
  EXPECT_EQ(u.patchset_kind(), "sync");
  EXPECT_EQ(u.expected_current_patchset_id(), "ps_1");
  EXPECT_EQ(u.base_commit_id(), head);
  ASSERT_EQ(u.file_edits_size(), 2);
  EXPECT_EQ(u.file_edits(0).path(), "/alice/b.txt");
  EXPECT_EQ(u.file_edits(1).path(), "/alice/m.txt");
  EXPECT_EQ(u.file_edits(1).content_hash(), testserver::ContentModel::ContentHash(marker));
  ASSERT_EQ(u.conflicts_size(), 1);
  EXPECT_EQ(u.conflicts(0).conflict_class(), "content");

  const api::Changeset* cs = stored();
  ASSERT_NE(cs, nullptr);
  Json st = readJSON(fs::path(mnt) / ".tw" / "state.json");
  EXPECT_EQ(st["current_patchset_id"], cs->current_patchset_id());
  EXPECT_EQ(st["base_commit_id"], head);
  Json conflicts = readJSON(fs::path(mnt) / ".tw" / "conflicts.json");
  EXPECT_EQ(conflicts["patchset_id"], cs->current_patchset_id());
  EXPECT_EQ(conflicts["conflicts"][0]["path"], "/alice/m.txt");

  // On the head with a conflict recorded: the moving sync runs again, makes
  // no patchset and clears the record.
  writeFile(a / "m.txt", "1 mine\n2\n3\n4\n5 theirs\n");
  r = TwIn(mnt, {"sync", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json out = ParseOut(r);
  EXPECT_EQ(out["status"], "up_to_date");
  EXPECT_EQ(out["local_paths"], Json::array({"/alice/b.txt", "/alice/m.txt"}));
  EXPECT_EQ(out.count("patchset_id"), 0u);
  EXPECT_FALSE(fs::exists(fs::path(mnt) / ".tw" / "conflicts.json"));
  EXPECT_EQ(server().journal().Entries("ChangesetService/UpdateChangeset").size(), 1u);
}

// The daemon refuses to move the layer after the server took the sync
// patchset: state.json already names that patchset, so the next sync is
// not refused as stale and moves the layer then.
TEST_F(LazySyncE2E, AFailedMoveAfterThePatchsetKeepsItsIDForTheNextSync) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  std::string prev = record(mnt)["base_commit"];
  draft(mnt);
  writeFile(a / "mine.txt", "mine\n");
  std::string head = commit({{"/alice/a.txt", file("theirs\n")}});
  fs::create_directories(stateOf(mnt) / "local" / "index.tmp" / "blocker");
  RunResult r = TwIn(mnt, {"sync"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  const api::Changeset* cs = stored();
  ASSERT_NE(cs, nullptr);
  ASSERT_EQ(cs->patchsets_size(), 2);
  Json st = readJSON(fs::path(mnt) / ".tw" / "state.json");
  EXPECT_EQ(st["current_patchset_id"], cs->current_patchset_id());
  EXPECT_EQ(st["base_commit_id"], prev);
  EXPECT_EQ(record(mnt)["base_commit"], prev);
  EXPECT_EQ(readFile(a / "a.txt"), "hello\n");

  fs::remove_all(stateOf(mnt) / "local" / "index.tmp");
  r = TwIn(mnt, {"sync", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseOut(r)["patchset_number"], 3);
  EXPECT_EQ(readFile(a / "a.txt"), "theirs\n");
  EXPECT_EQ(record(mnt)["base_commit"], head);
}

// On a dependency tree the general sequence runs with the lazy driver: the
// tree is restacked onto the head and the mount switched to the tree's
// files there, without rewriting a file on disk.
TEST_F(LazySyncE2E, ATreeIsRestackedAndTheMountSwitched) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  tree(mnt, "hello from the tree\n");
  // Standing on the head, a tree still takes the general road.
  RunResult r = TwIn(mnt, {"sync", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseOut(r)["status"], "up_to_date");

  std::string head = commit({{"/alice/src/main.go", file("package main // head\n")}});
  r = TwIn(mnt, {"sync", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json out = ParseOut(r);
  EXPECT_EQ(out["status"], "synced");
  EXPECT_EQ(out["updated_changesets"], Json::array({"cs_aaaa1111"}));
  EXPECT_EQ(out["updated_paths"], Json::array({"/alice/src/main.go"}));
  EXPECT_EQ(readFile(a / "a.txt"), "hello from the tree\n");
  EXPECT_EQ(readFile(a / "src" / "main.go"), "package main // head\n");
  EXPECT_EQ(record(mnt)["base_commit"], head);
  Json st = readJSON(fs::path(mnt) / ".tw" / "state.json");
  EXPECT_EQ(st["base_commit_id"], head);
  EXPECT_EQ(st["active_stack_id"], "dep_1");
  EXPECT_EQ(st["current_patchset_id"], stored("cs_aaaa1111")->current_patchset_id());
  r = TwIn(mnt, {"status", "--local", "--json"});
  EXPECT_EQ(ParseOut(r)["changed_paths"], Json::array({"/alice/a.txt"})) << r.out;
}

// On a two-entry tree, after the sync restacked both entries, the local
// status measures the child's edits against its parent as the
// server-backed one does: only b.txt, not the parent's a.txt too.
TEST_F(LazySyncE2E, AfterATwoEntryTreeSyncTheLocalStatusKeepsToTheChild) {
  std::string mnt = mountHome();
  tree(mnt, "from a\n", "from b\n");
  const Json mine = Json::array({"/alice/b.txt"});
  // A status before the sync keeps the tree as it was then.
  RunResult r = TwIn(mnt, {"status", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseOut(r)["changed_paths"], mine) << r.out;

  std::string head = commit({{"/alice/src/main.go", file("package main // head\n")}});
  r = TwIn(mnt, {"sync", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseOut(r)["status"], "synced");
  Json st = readJSON(fs::path(mnt) / ".tw" / "state.json");
  EXPECT_EQ(st["base_commit_id"], head);
  EXPECT_EQ(st["current_changeset_id"], "cs_bbbb2222");
  EXPECT_EQ(st["current_patchset_id"], stored("cs_bbbb2222")->current_patchset_id());
  EXPECT_NE(st["current_patchset_id"], "ps_b1");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"status", "--json", "--local"}, {"status", "--json"}}) {
    SCOPED_TRACE(args.back());
    r = TwIn(mnt, args);
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(ParseOut(r)["changed_paths"], mine) << r.out;
  }
}

// A tree that landed is left: the layer takes the head's side of every
// path the move asks about.
TEST_F(LazySyncE2E, ALandedTreeIsLeftForTheHead) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  tree(mnt, "landed text\n");
  std::string head = commit({{"/alice/a.txt", file("landed text\n")}, {"/alice/new.txt", file("n\n")}});
  ASSERT_TRUE(server().Control("changeset.set_status", Json{{"id", "cs_aaaa1111"}, {"status", "submitted"}}).ok());
  ASSERT_TRUE(server().Control("changeset.stack_status", Json{{"id", "dep_1"}, {"status", "closed"}}).ok());
  RunResult r = TwIn(mnt, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.out.find("aaaa1111 landed; workspace is now on the latest commit\n"), std::string::npos) << r.out;
  EXPECT_EQ(readFile(a / "a.txt"), "landed text\n");
  EXPECT_EQ(readFile(a / "new.txt"), "n\n");
  EXPECT_EQ(record(mnt)["base_commit"], head);
  Json st = readJSON(fs::path(mnt) / ".tw" / "state.json");
  EXPECT_EQ(st.value("active_stack_id", ""), "");
  r = TwIn(mnt, {"sync", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseOut(r)["status"], "up_to_date");
  EXPECT_EQ(ParseOut(r)["local_paths"], Json::array());
}

// No daemon serves the workspace: the sync fails with the mount hint
// before anything is written, on the server or locally.
TEST_F(LazySyncE2E, WithoutADaemonNothingIsWritten) {
  std::string mnt = mountHome();
  fs::path state = stateOf(mnt);
  ASSERT_EQ(Tw({"unmount", mnt}).exitCode, 0);
  // The folder keeps the workspace's metadata, as if the mount were gone.
  fs::create_directories(fs::path(mnt) / ".tw");
  for (const auto& e : fs::directory_iterator(state / "tw")) {
    fs::copy_file(e.path(), fs::path(mnt) / ".tw" / e.path().filename());
  }
  commit({{"/alice/a.txt", file("theirs\n")}});
  auto before = untouched(state);
  for (const auto& args : std::vector<std::vector<std::string>>{{"sync"}, {"sync", "--merge", "theirs"}}) {
    RunResult r = TwIn(mnt, args);
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_EQ(r.err.rfind("cannot reach the mount of the lazy workspace at " + mnt + ": ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\nhint: Mount it again: tw mount alice:home " + mnt + ".\n"), std::string::npos) << r.err;
  }
  EXPECT_EQ(untouched(state), before);
  EXPECT_EQ(calls("ChangesetService/UpdateChangeset"), 0u);
}

// The metadata names an older base than the layer (as when a move was cut
// short before its metadata was written): the general sync runs from
// base_snapshot.json with the lazy driver, and layer, record and metadata
// all end on the head with the local edit kept.
TEST_F(LazySyncE2E, ARecordedBaseBehindTheLayerTakesTheGeneralRoad) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  fs::path tw = fs::path(mnt) / ".tw";
  std::map<std::string, std::string> old;
  for (const char* f : {"state.json", "slice.json", "base_snapshot.json"}) old[f] = readFile(tw / f);
  std::string first = record(mnt)["base_commit"];
  std::string layer = commit({{"/alice/src/main.go", file("package main // layer\n")}});
  ASSERT_EQ(TwIn(mnt, {"sync"}).exitCode, 0);
  ASSERT_EQ(record(mnt)["base_commit"], layer);
  for (const auto& [f, data] : old) writeFile(tw / f, data);
  writeFile(a / "mine.txt", "mine\n");
  std::string head = commit({{"/alice/a.txt", file("theirs\n")}});

  server().journal().Clear();
  RunResult r = TwIn(mnt, {"sync", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json out = ParseOut(r);
  EXPECT_EQ(out["previous_base_commit_id"], first) << r.out;
  EXPECT_EQ(out["new_base_commit_id"], head);
  EXPECT_EQ(out["status"], "synced");
  EXPECT_EQ(out["conflict_count"], 0);
  EXPECT_EQ(readFile(a / "a.txt"), "theirs\n");
  EXPECT_EQ(readFile(a / "src" / "main.go"), "package main // layer\n");
  EXPECT_EQ(readFile(a / "mine.txt"), "mine\n");
  EXPECT_EQ(record(mnt)["base_commit"], head);
  EXPECT_EQ(readJSON(tw / "state.json")["base_commit_id"], head);
  EXPECT_EQ(readJSON(tw / "slice.json")["base_commit_id"], head);
  EXPECT_EQ(readJSON(tw / "base_snapshot.json")["commit_id"], head);
  r = TwIn(mnt, {"status", "--local", "--json"});
  EXPECT_EQ(ParseOut(r)["changed_paths"], Json::array({"/alice/mine.txt"})) << r.out;
}

}  // namespace
}  // namespace tw::e2e
