// `tw sync` and `tw workspace sync` through the real binary against the
// test server: remote changes taken, local edits kept (and copied away
// without a changeset), line merges, the refusal without a changeset, the
// sync patchset of a draft changeset with its conflicts, the strategies,
// the output forms, and bad input from the server.
#include <sys/stat.h>

#include <functional>
#include <map>

#include "proto/core/v1/changeset.pb.h"
#include "proto/core/v1/repository.pb.h"
#include "server/changeset_model.h"
#include "server/fault.h"
#include "server/journal.h"
#include "workspace_e2e.h"

namespace tw::e2e {
namespace {

namespace api = tarnwick::core::v1;

constexpr const char* kClean =
    "workspace: acme:app\nlocal: showing this workspace's own edits; --local\nstatus: clean\n";
using testserver::Fault;

class SyncE2E : public WorkspaceE2E {
 protected:
  // A checkout of acme:app: a.txt (five lines), b.txt, c.txt, run.sh (0755).
  fs::path Checkout() {
    Start();
    base_ = Commit({{"/acme/app/a.txt", File("1\n2\n3\n4\n5\n")},
                    {"/acme/app/b.txt", File("bee\n")},
                    {"/acme/app/c.txt", File("sea\n")},
                    {"/acme/app/run.sh", File("#!/bin/sh\n", 0100755)}});
    fs::path ws = MakeDir("ws");
    RunResult r = TwIn(ws, {"init", "acme:app"});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    return ws;
  }
  std::string Short(const std::string& id) { return id.substr(7, 12); }
  std::string SyncedLine(const std::string& from, const std::string& to) {
    return "synced acme:app from " + Short(from) + " to " + Short(to) + "\n";
  }
  // A draft changeset of alice's on acme:app with one patchset; the
  // workspace's state names it.
  std::string Draft(const fs::path& ws, const std::string& status = "draft") {
    Json cs = {{"id", "cs_dddd4444"},
               {"authoring_slice", {{"account", "acme"}, {"slice", "app"}}},
               {"author", "alice"},
               {"status", status},
               {"base_commit_id", base_},
               {"patchsets", Json::array({{{"id", "ps_1"}, {"number", 1}, {"base_commit_id", base_}}})}};
    auto res = server().Control("changeset.put", cs);
    EXPECT_TRUE(res.ok()) << res.error().Text();
    Json st = ReadJSON(ws / ".tw/state.json");
    st["current_changeset_id"] = "cs_dddd4444";
    st["current_patchset_id"] = "ps_1";
    WriteText(ws / ".tw/state.json", st.dump(2));
    return "cs_dddd4444";
  }
  // The bytes of the workspace's metadata files, to show nothing changed.
  std::string Metadata(const fs::path& ws) {
    std::string out;
    for (const char* f : {"slice.json", "state.json", "base_snapshot.json", "conflicts.json"}) {
      out += std::string(f) + ":" + (fs::exists(ws / ".tw" / f) ? ReadText(ws / ".tw" / f) : "-") + "\n";
    }
    return out;
  }
  size_t Calls(const std::string& method) { return server().journal().Count(method); }
  // Every file under .tw by name: its bytes and modification time.
  std::map<std::string, std::pair<std::string, int64_t>> TwFiles(const fs::path& ws) {
    std::map<std::string, std::pair<std::string, int64_t>> out;
    for (const auto& e : fs::recursive_directory_iterator(ws / ".tw")) {
      struct stat st {};
      if (!e.is_regular_file() || ::lstat(e.path().c_str(), &st) != 0) continue;
      out[fs::relative(e.path(), ws).string()] = {
          ReadText(e.path()), static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
    return out;
  }

  std::string base_;
};

TEST_F(SyncE2E, RemoteChangesAreTakenAndASecondSyncIsUpToDate) {
  fs::path ws = Checkout();
  std::string head = Commit({{"/acme/app/a.txt", File("1\n2\n3\n4\nfive\n")},
                             {"/acme/app/b.txt", std::nullopt},
                             {"/acme/app/d/new.txt", File("new\n")},
                             {"/acme/app/run.sh", File("#!/bin/sh\necho\n", 0100755)}});
  RunResult r = TwIn(ws / "acme", {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, SyncedLine(base_, head) + "updated 4 remote path(s)\n");
  EXPECT_EQ(ReadText(ws / "acme/app/a.txt"), "1\n2\n3\n4\nfive\n");
  EXPECT_FALSE(fs::exists(ws / "acme/app/b.txt"));
  EXPECT_EQ(ReadText(ws / "acme/app/d/new.txt"), "new\n");
  EXPECT_EQ(Mode(ws / "acme/app/run.sh"), 0755);
  EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["base_commit_id"], head);
  EXPECT_EQ(ReadJSON(ws / ".tw/slice.json")["base_commit_id"], head);
  Json snap = ReadJSON(ws / ".tw/base_snapshot.json");
  EXPECT_EQ(snap["commit_id"], head);
  EXPECT_EQ(snap["files"]["/acme/app/d/new.txt"]["content_hash"], HashOf("new\n"));
  EXPECT_FALSE(snap["files"].contains("/acme/app/b.txt"));
  EXPECT_EQ(TwIn(ws, {"status", "--local"}).out, kClean);
  // The new contents came in at most one batch.
  EXPECT_LE(Calls("RepositoryService/ReadFiles"), 1u);

  // Nothing to do: the first line only, with the same commit twice; an old
  // conflicts.json is removed.
  WriteText(ws / ".tw/conflicts.json", R"({"conflicts": []})");
  r = TwIn(ws, {"workspace", "sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, SyncedLine(head, head));
  EXPECT_FALSE(fs::exists(ws / ".tw/conflicts.json"));

  r = TwIn(ws, {"sync", "--quiet"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "");

  r = TwIn(ws, {"sync", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseJSON(r.out).value(), Json::parse(R"({"workspace": "acme:app", "previous_base_commit_id": ")" + head +
                                                  R"(", "new_base_commit_id": ")" + head + R"(",
      "status": "up_to_date", "updated_path_count": 0, "updated_paths": [], "local_path_count": 0,
      "local_paths": [], "merged_path_count": 0, "merged_paths": [], "conflict_count": 0, "conflict_paths": [],
      "merge_strategy": "line"})"));

  // A sync that changed something fails under --quiet, and prints nothing.
  Commit({{"/acme/app/c.txt", File("sea2\n")}});
  r = TwIn(ws, {"sync", "--quiet"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("workspace sync changed local state"), std::string::npos) << r.err;
  EXPECT_EQ(ReadText(ws / "acme/app/c.txt"), "sea2\n");
}

// Each metadata file of a base by inode and time: what a sync that changes
// nothing must leave as it is.
std::map<std::string, std::pair<ino_t, int64_t>> BaseFiles(const fs::path& ws) {
  std::map<std::string, std::pair<ino_t, int64_t>> out;
  for (const char* f : {"slice.json", "state.json", "base_snapshot.json", "base_snapshot.bin"}) {
    struct stat st {};
    if (::stat((ws / ".tw" / f).c_str(), &st) != 0) continue;
    out[f] = {st.st_ino, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }
  return out;
}

// A user's day: syncs with nothing new leave the metadata files untouched
// (with local edits, new files and a draft changeset too), and every sync
// that does move the base still writes it whole; status agrees at each step.
TEST_F(SyncE2E, AnUpToDateSyncWritesNoMetadata) {
  fs::path ws = Checkout();
  ASSERT_EQ(TwIn(ws, {"status", "--local"}).out, kClean);
  auto files = BaseFiles(ws);
  ASSERT_EQ(files.size(), 4u);
  RunResult r = TwIn(ws, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, SyncedLine(base_, base_));
  EXPECT_EQ(BaseFiles(ws), files);
  EXPECT_FALSE(fs::exists(ws / ".tw/commit.json"));
  EXPECT_FALSE(fs::exists(ws / ".tw/operation.json"));

  // Local edits and a new file: the sync keeps them as they are, copies
  // nothing away and asks the server no more than for a clean workspace;
  // the base stays, and so do its files.
  WriteText(ws / "acme/app/a.txt", "1\n2\n3\n4\nmine\n");
  WriteText(ws / "acme/app/new.txt", "new\n");
  const size_t auth = Calls("AuthService/GetAuthStatus");
  const size_t intents = Calls("ChangesetService/ListPathIntents");
  const size_t listed = Calls("ChangesetService/ListChangesets");
  r = TwIn(ws, {"sync", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseOut(r)["status"], "up_to_date");
  EXPECT_EQ(ParseOut(r)["local_paths"], Json::array({"/acme/app/a.txt", "/acme/app/new.txt"})) << r.out;
  EXPECT_FALSE(fs::exists(ws / ".tw/sync-backup"));
  EXPECT_EQ(Calls("AuthService/GetAuthStatus"), auth);
  EXPECT_EQ(Calls("ChangesetService/ListPathIntents"), intents);
  EXPECT_EQ(Calls("ChangesetService/ListChangesets"), listed);
  EXPECT_EQ(BaseFiles(ws), files);
  EXPECT_EQ(ReadText(ws / "acme/app/a.txt"), "1\n2\n3\n4\nmine\n");
  r = TwIn(ws, {"status", "--local", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseOut(r)["changed_paths"], Json::array({"/acme/app/a.txt", "/acme/app/new.txt"})) << r.out;

  // The main line moves: the base and all its files are written anew.
  std::string head = Commit({{"/acme/app/b.txt", File("bee2\n")}});
  r = TwIn(ws, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out.substr(0, r.out.find("your uncommitted")),
            SyncedLine(base_, head) + "updated 1 remote path(s)\npreserved 2 local path(s)\n");
  auto moved = BaseFiles(ws);
  for (const auto& [name, stamp] : moved) EXPECT_NE(stamp, files[name]) << name;
  Json snap = ReadJSON(ws / ".tw/base_snapshot.json");
  EXPECT_EQ(snap["commit_id"], head);
  EXPECT_EQ(snap["files"]["/acme/app/b.txt"]["content_hash"], HashOf("bee2\n"));
  EXPECT_EQ(ReadText(ws / "acme/app/b.txt"), "bee2\n");
  EXPECT_EQ(ReadText(ws / "acme/app/a.txt"), "1\n2\n3\n4\nmine\n");

  // A draft changeset of the edits: a sync with nothing new makes no
  // patchset and writes nothing; the changeset goes on.
  r = TwIn(ws, {"create", "-m", "mine", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  std::string cs = ParseOut(r)["changeset_id"].get<std::string>();
  moved = BaseFiles(ws);
  size_t updates = Calls("ChangesetService/UpdateChangeset");
  r = TwIn(ws, {"sync", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseOut(r)["status"], "up_to_date");
  EXPECT_FALSE(ParseOut(r).contains("patchset_id"));
  EXPECT_EQ(Calls("ChangesetService/UpdateChangeset"), updates);
  EXPECT_EQ(BaseFiles(ws), moved);
  EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["current_changeset_id"], cs);
  WriteText(ws / "acme/app/c.txt", "sea, mine\n");
  r = TwIn(ws, {"modify", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  r = TwIn(ws, {"status", "--local", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseOut(r)["changed_paths"], Json::array({"/acme/app/a.txt", "/acme/app/c.txt", "/acme/app/new.txt"}))
      << r.out;
}

// Metadata an older tw left (no binary form of the base, the base written
// indented) is read as it is by a sync with nothing new, which keeps the
// file; the next sync that moves the base writes the usual form again.
TEST_F(SyncE2E, AnUpToDateSyncKeepsAnOlderBaseFileReadable) {
  fs::path ws = Checkout();
  Json snap = ReadJSON(ws / ".tw/base_snapshot.json");
  WriteText(ws / ".tw/base_snapshot.json", snap.dump(2) + "\n");
  fs::remove(ws / ".tw/base_snapshot.bin");
  RunResult r = TwIn(ws, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, SyncedLine(base_, base_));
  EXPECT_EQ(ReadText(ws / ".tw/base_snapshot.json"), snap.dump(2) + "\n");
  EXPECT_EQ(TwIn(ws, {"status", "--local"}).out, kClean);

  std::string head = Commit({{"/acme/app/c.txt", File("sea2\n")}});
  r = TwIn(ws, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, SyncedLine(base_, head) + "updated 1 remote path(s)\n");
  EXPECT_EQ(ParseJSON(ReadText(ws / ".tw/base_snapshot.json")).value()["commit_id"], head);
  EXPECT_EQ(ReadText(ws / ".tw/base_snapshot.json").find('\n'), ReadText(ws / ".tw/base_snapshot.json").size() - 1);
  EXPECT_EQ(TwIn(ws, {"status", "--local"}).out, kClean);
}

// Once a sync has listed the head, a sync that finds the main line still
// there asks the server for the slice and the head only, lists nothing and
// leaves every file of .tw as it was; whatever makes the base's listing
// doubtful has the next sync list again, and say the same.
TEST_F(SyncE2E, ASyncOfNothingAsksForTheHeadOnlyAndWritesNothing) {
  fs::path ws = Checkout();
  RunResult r = TwIn(ws, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  const size_t lists = Calls("RepositoryService/ListDirectory");
  ASSERT_GT(lists, 0u);
  auto files = TwFiles(ws);
  ASSERT_TRUE(files.count(".tw/base_listing.json"));
  server().journal().Clear();
  r = TwIn(ws / "acme/app", {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, SyncedLine(base_, base_));
  std::vector<std::string> asked;
  for (const auto& e : server().journal().Entries()) asked.push_back(e.method.substr(e.method.rfind('.') + 1));
  EXPECT_EQ(asked, (std::vector<std::string>{"SliceService/ResolveSlice", "RepositoryService/GetRef"}));
  r = TwIn(ws, {"sync", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseOut(r)["status"], "up_to_date");
  EXPECT_EQ(ParseOut(r)["local_paths"], Json::array());
  EXPECT_EQ(Calls("RepositoryService/ListDirectory"), 0u);
  EXPECT_EQ(TwFiles(ws), files);

  // What each change leaves: the sync lists the slice again and answers
  // as before; the base's files stay as they were.
  struct change {
    const char* name;
    std::function<void()> make;
    std::string out;
    bool lists = true;
  };
  const std::vector<change> cases = {
      {"a note naming another commit",
       [&] {
         Json note = ReadJSON(ws / ".tw/base_listing.json");
         note["commit_id"] = "sha256:" + std::string(64, '0');
         WriteText(ws / ".tw/base_listing.json", note.dump());
       },
       SyncedLine(base_, base_)},
      {"a note that is not JSON", [&] { WriteText(ws / ".tw/base_listing.json", "{"); }, SyncedLine(base_, base_)},
      {"the base rewritten by another command",
       [&] {
         std::string text = ReadText(ws / ".tw/base_snapshot.json");
         fs::remove(ws / ".tw/base_snapshot.json");
         WriteText(ws / ".tw/base_snapshot.json", text);
       },
       SyncedLine(base_, base_)},
      {"another slice definition with the same paths",
       [&] { ASSERT_EQ(Tw({"slice", "update", "acme:app", "--required-approvals", "2"}).exitCode, 0); },
       SyncedLine(base_, base_)},
      // The note still holds: the edit is kept (and copied away) unlisted.
      {"a local edit", [&] { WriteText(ws / "acme/app/c.txt", "sea, mine\n"); },
       SyncedLine(base_, base_) + "preserved 1 local path(s)\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const std::string base = ReadText(ws / ".tw/base_snapshot.json");
    server().journal().Clear();
    r = TwIn(ws, {"sync"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(r.out.substr(0, r.out.find("your uncommitted")), c.out);
    EXPECT_EQ(Calls("RepositoryService/ListDirectory") > 0, c.lists);
    EXPECT_EQ(ReadText(ws / ".tw/base_snapshot.json"), base);
    EXPECT_EQ(TwIn(ws, {"status", "--local", "--json"}).exitCode, 0);
  }

  // Paths the slice no longer covers are refused as before, the main line
  // unmoved and the note as it was.
  fs::remove_all(ws / ".tw/sync-backup");
  WriteText(ws / "acme/app/c.txt", "sea\n");
  Commit({{"/acme/other/o.txt", File("o\n")}});
  ASSERT_EQ(TwIn(ws, {"sync"}).exitCode, 0);
  files = TwFiles(ws);
  RunResult redefined = Tw({"slice", "update", "acme:app", "--include", "/acme/other"});
  ASSERT_EQ(redefined.exitCode, 0) << redefined.Describe();
  r = TwIn(ws, {"sync"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
            "slice acme:app now covers /acme/other, and this workspace was made for /acme/app; its files were left as "
            "they are");
  EXPECT_EQ(TwFiles(ws), files);
}

// A sync that moves the base, killed at each step of its work: the next
// command finds the files and the metadata of one base, and a sync after it
// ends on the head with nothing lost. Killed once the new base is written
// but before its listing is noted, the note left names the old base: the
// next sync lists the head again rather than trust it.
TEST_F(SyncE2E, ASyncKilledWhileItMovesTheBaseIsRecovered) {
  fs::path ws = Checkout();
  WriteText(ws / "acme/app/mine.txt", "mine\n");
  int round = 0;
  for (const char* point : {"move-files:1", "commit:1", "commit:2", "commit:3", "sync-committed:1"}) {
    SCOPED_TRACE(point);
    std::string head = Commit({{"/acme/app/b.txt", File("bee" + std::to_string(++round) + "\n")}});
    auto sync = TwPaused({"sync"}, point, In(ws));
    ASSERT_TRUE(sync);
    sync->Kill();
    RunResult r = TwIn(ws, {"status", "--local", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    Json changed = ParseOut(r)["changed_paths"];
    std::string on = ReadJSON(ws / ".tw/state.json")["base_commit_id"];
    EXPECT_EQ(ReadJSON(ws / ".tw/base_snapshot.json")["commit_id"], on);
    EXPECT_EQ(ReadJSON(ws / ".tw/slice.json")["base_commit_id"], on);
    // The files agree with the base they are on: only the user's file shows.
    EXPECT_EQ(changed, Json::array({"/acme/app/mine.txt"})) << r.out;
    size_t lists = Calls("RepositoryService/ListDirectory");
    r = TwIn(ws, {"sync", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_GT(Calls("RepositoryService/ListDirectory"), lists);
    EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["base_commit_id"], head);
    EXPECT_EQ(ReadText(ws / "acme/app/b.txt"), "bee" + std::to_string(round) + "\n");
    EXPECT_EQ(ReadText(ws / "acme/app/mine.txt"), "mine\n");
    EXPECT_FALSE(fs::exists(ws / ".tw/commit.json"));
    lists = Calls("RepositoryService/ListDirectory");
    r = TwIn(ws, {"sync", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(ParseOut(r)["status"], "up_to_date");
    EXPECT_EQ(Calls("RepositoryService/ListDirectory"), lists);
  }
}

// Links whose targets leave the slice stand in the checkout as plain files
// holding the target text: a sync takes them for what the base holds, so
// it preserves nothing and backs nothing up, and a link the main line
// changes is written anew.
TEST_F(SyncE2E, LinksWrittenAsTheirTextAreNotLocalEdits) {
  Start();
  base_ = Commit({{"/acme/app/a.txt", File("a\n")},
                  {"/acme/app/up", File("../../../outside", 0120000)},
                  {"/acme/app/abs", File("/etc/hosts", 0120000)},
                  {"/acme/app/in", File("a.txt", 0120000)}});
  fs::path ws = MakeDir("ws");
  ASSERT_EQ(TwIn(ws, {"init", "acme:app", "--quiet"}).exitCode, 0);
  ASSERT_EQ(ReadText(ws / "acme/app/up"), "../../../outside");
  ASSERT_TRUE(fs::is_symlink(ws / "acme/app/in"));
  EXPECT_EQ(TwIn(ws, {"status", "--local"}).out, kClean);

  std::string head = Commit({{"/acme/app/a.txt", File("a2\n")}});
  RunResult r = TwIn(ws, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, SyncedLine(base_, head) + "updated 1 remote path(s)\n");
  EXPECT_FALSE(fs::exists(ws / ".tw/sync-backup"));
  r = TwIn(ws, {"sync", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseOut(r)["local_path_count"], 0) << r.out;

  std::string next = Commit({{"/acme/app/up", File("../../../elsewhere", 0120000)}});
  r = TwIn(ws, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, SyncedLine(head, next) + "updated 1 remote path(s)\n");
  EXPECT_EQ(ReadText(ws / "acme/app/up"), "../../../elsewhere");
  EXPECT_FALSE(fs::exists(ws / ".tw/sync-backup"));
  EXPECT_EQ(TwIn(ws, {"status", "--local"}).out, kClean);
}

// Objects are not synced to disk when stored, so a crash can leave one
// short: a sync never writes such an object into the workspace, takes the
// file from the server instead and repairs the object.
TEST_F(SyncE2E, ADamagedCachedObjectIsFetchedAgainNotWritten) {
  fs::path ws = Checkout();
  fs::path other = MakeDir("other");
  ASSERT_EQ(TwIn(other, {"init", "acme:app", "--quiet"}).exitCode, 0);
  std::string head = Commit({{"/acme/app/b.txt", File("bee two\n")}, {"/acme/app/d/new.txt", File("new\n")}});
  ASSERT_EQ(TwIn(other, {"sync", "--quiet"}).exitCode, 1);  // changed something
  for (const char* data : {"bee two\n", "new\n"}) {
    fs::path obj = ObjectPath(HashOf(data));
    ASSERT_TRUE(fs::exists(obj)) << data;
    fs::permissions(obj, fs::perms::owner_read | fs::perms::owner_write);
    WriteText(obj, "ne");
  }
  RunResult r = TwIn(ws, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, SyncedLine(base_, head) + "updated 2 remote path(s)\n");
  EXPECT_EQ(ReadText(ws / "acme/app/b.txt"), "bee two\n");
  EXPECT_EQ(ReadText(ws / "acme/app/d/new.txt"), "new\n");
  EXPECT_EQ(ReadText(ObjectPath(HashOf("bee two\n"))), "bee two\n");
  EXPECT_EQ(ReadText(ObjectPath(HashOf("new\n"))), "new\n");
  EXPECT_EQ(TwIn(ws, {"status", "--local"}).out, kClean);
}

TEST_F(SyncE2E, LocalEditsAreKeptCopiedAwayAndMerged) {
  fs::path ws = Checkout();
  WriteText(ws / "acme/app/a.txt", "1\nTWO\n3\n4\n5\n");  // merges with the remote edit of line 5
  WriteText(ws / "acme/app/mine.txt", "mine\n");
  std::string head = Commit({{"/acme/app/a.txt", File("1\n2\n3\n4\nfive\n")}, {"/acme/app/c.txt", File("sea2\n")}});
  RunResult r = TwIn(ws, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json snapshot = ReadJSON(ws / ".tw/base_snapshot.json");
  ASSERT_TRUE(fs::exists(ws / ".tw/sync-backup"));
  fs::path backup = fs::directory_iterator(ws / ".tw/sync-backup")->path();
  std::string backupRel = ".tw/sync-backup/" + backup.filename().string();
  EXPECT_EQ(r.out, SyncedLine(base_, head) +
                       "updated 1 remote path(s)\n"
                       "preserved 2 local path(s)\n"
                       "merged 1 path(s) with line strategy\n"
                       "your uncommitted edits were copied to " + backupRel + " first\n");
  EXPECT_EQ(ReadText(ws / "acme/app/a.txt"), "1\nTWO\n3\n4\nfive\n");
  EXPECT_EQ(ReadText(ws / "acme/app/c.txt"), "sea2\n");
  EXPECT_EQ(ReadText(ws / "acme/app/mine.txt"), "mine\n");
  EXPECT_EQ(ReadText(backup / "acme/app/a.txt"), "1\nTWO\n3\n4\n5\n");
  EXPECT_EQ(ReadText(backup / "acme/app/mine.txt"), "mine\n");
  EXPECT_EQ(Mode(backup), 0700);
  // The edits stay edits against the new base.
  r = TwIn(ws, {"status", "--local"});
  EXPECT_NE(r.out.find("modified  /acme/app/a.txt"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("added     /acme/app/mine.txt"), std::string::npos) << r.out;
  EXPECT_EQ(Calls("ChangesetService/UpdateChangeset"), 0u);
}

// A change of the execute bit on one side merges with the other side's
// edit, as Git merges modes beside the lines: the local bit with the main
// line's edit of other lines, and the main line's bit with a local edit.
TEST_F(SyncE2E, AnExecuteBitChangedOnOneSideMergesWithTheOtherSidesEdit) {
  fs::path ws = Checkout();
  WriteText(ws / "acme/app/a.txt", "1\nTWO\n3\n4\n5\n");
  fs::permissions(ws / "acme/app/a.txt", fs::perms::owner_exec, fs::perm_options::add);
  WriteText(ws / "acme/app/b.txt", "BEE\n");
  std::string head = Commit({{"/acme/app/a.txt", File("1\n2\n3\n4\nfive\n")},
                             {"/acme/app/b.txt", FileChange{"bee\n", 0100755}}});
  RunResult r = TwIn(ws, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.out.find("merged 2 path(s) with line strategy\n"), std::string::npos) << r.out;
  EXPECT_EQ(ReadText(ws / "acme/app/a.txt"), "1\nTWO\n3\n4\nfive\n");
  EXPECT_EQ(Mode(ws / "acme/app/a.txt") & 0100, 0100);
  EXPECT_EQ(ReadText(ws / "acme/app/b.txt"), "BEE\n");
  EXPECT_EQ(Mode(ws / "acme/app/b.txt") & 0100, 0100);
  // a.txt keeps its local bit as an edit; b.txt's bit is the base's now.
  r = TwIn(ws, {"status", "--local"});
  EXPECT_NE(r.out.find("/acme/app/a.txt  +1 -1  mode 100644 -> 100755"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("/acme/app/b.txt  +1 -1\n"), std::string::npos) << r.out;
}

// A file a changeset adds, removed again: status names it as not in the
// changeset (though nothing differs from the base), sync refuses naming the
// same path and changes nothing, tw modify records it, and then both agree
// the workspace is clean and sync takes the main line. The same for a
// changed file edited back to the base's bytes.
TEST_F(SyncE2E, AFileTheChangesetHoldsRemovedAgainIsNamedByStatusAndSync) {
  fs::path ws = Checkout();
  WriteText(ws / "acme/app/new.txt", "n\n");
  ASSERT_EQ(TwIn(ws, {"create", "-m", "one", "--quiet"}).exitCode, 0);
  RunResult r = TwIn(ws, {"status"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.out.find("added  /acme/app/new.txt"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("not in changeset"), std::string::npos) << r.out;

  fs::remove(ws / "acme/app/new.txt");
  r = TwIn(ws, {"status"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.out.find("status: clean\nnot in changeset "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(": 1 path(s); tw modify records them, tw sync refuses until then\n  /acme/app/new.txt\n"),
            std::string::npos)
      << r.out;
  r = TwIn(ws, {"status", "--json"});
  EXPECT_EQ(ParseJSON(r.out).value()["uncaptured_paths"], Json::array({"/acme/app/new.txt"})) << r.out;

  std::string head = Commit({{"/acme/app/c.txt", File("sea2\n")}});
  r = TwIn(ws, {"sync"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_NE(r.err.find("not captured in the active changeset (1 path(s): /acme/app/new.txt)"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("hint: Run tw modify"), std::string::npos) << r.err;
  EXPECT_EQ(ReadText(ws / "acme/app/c.txt"), "sea\n");

  // The hint works; then both say clean.
  ASSERT_EQ(TwIn(ws, {"modify"}).exitCode, 0);
  r = TwIn(ws, {"status"});
  EXPECT_EQ(r.out.find("not in changeset"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("status: clean\n"), std::string::npos) << r.out;
  r = TwIn(ws, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ReadText(ws / "acme/app/c.txt"), "sea2\n");
  EXPECT_FALSE(fs::exists(ws / "acme/app/new.txt"));

  // A change the changeset holds, edited back to the base's bytes.
  WriteText(ws / "acme/app/b.txt", "BEE\n");
  ASSERT_EQ(TwIn(ws, {"modify"}).exitCode, 0);
  WriteText(ws / "acme/app/b.txt", "bee\n");
  r = TwIn(ws, {"status"});
  EXPECT_NE(r.out.find("status: clean\nnot in changeset "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  /acme/app/b.txt\n"), std::string::npos) << r.out;
  Commit({{"/acme/app/c.txt", File("sea3\n")}});
  r = TwIn(ws, {"sync"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_NE(r.err.find("(1 path(s): /acme/app/b.txt)"), std::string::npos) << r.err;
  EXPECT_EQ(ReadText(ws / "acme/app/b.txt"), "bee\n");
}

TEST_F(SyncE2E, ConflictsWithoutAChangesetChangeNothing) {
  fs::path ws = Checkout();
  WriteText(ws / "acme/app/a.txt", "1\n2\n3\n4\nFIVE\n");
  WriteText(ws / "acme/app/c.txt", "mine\n");
  std::string head = Commit({{"/acme/app/a.txt", File("1\n2\n3\n4\nfive\n")},
                             {"/acme/app/c.txt", std::nullopt},
                             {"/acme/app/b.txt", File("bee2\n")}});
  std::string before = Metadata(ws);
  for (const char* merge : {"line", "manual"}) {
    RunResult r = TwIn(ws, {"sync", "--merge", merge});
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "the latest commit conflicts with 2 of your uncommitted edits (/acme/app/a.txt, /acme/app/c.txt); "
              "nothing was changed\n"
              "hint: Run tw create --message <title> first, then run tw sync again: the conflicts are then recorded "
              "on the changeset.\n");
  }
  EXPECT_EQ(Metadata(ws), before);
  EXPECT_EQ(ReadText(ws / "acme/app/b.txt"), "bee\n");
  EXPECT_EQ(ReadText(ws / "acme/app/a.txt"), "1\n2\n3\n4\nFIVE\n");
  EXPECT_FALSE(fs::exists(ws / ".tw/sync-backup"));
  EXPECT_EQ(Calls("ChangesetService/UpdateChangeset"), 0u);

  // A changeset the server no longer has as a draft counts as none.
  Draft(ws, "submitted");
  RunResult r = TwIn(ws, {"sync", "--json"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("\"code\": \"sync_needs_changeset\""), std::string::npos) << r.err;

  // "theirs" settles both: the remote side is written and no edit stays.
  r = TwIn(ws, {"sync", "--merge", " Theirs "});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ReadText(ws / "acme/app/a.txt"), "1\n2\n3\n4\nfive\n");
  EXPECT_FALSE(fs::exists(ws / "acme/app/c.txt"));
  EXPECT_EQ(ReadText(ws / "acme/app/b.txt"), "bee2\n");
  EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["base_commit_id"], head);
  EXPECT_EQ(TwIn(ws, {"status", "--local"}).out, kClean);
}

TEST_F(SyncE2E, AnInvalidStrategyIsRefusedBeforeAnythingIsRead) {
  fs::path ws = MakeDir("not-a-workspace");
  Start();
  RunResult r = TwIn(ws, {"sync", "--merge", "Union"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "invalid sync merge strategy union\n"
                   "hint: Use --merge line, --merge manual, --merge ours, or --merge theirs.\n");
  r = TwIn(ws, {"sync"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("not in a tarnwick workspace"), std::string::npos) << r.err;
  r = TwIn(ws, {"sync", "extra"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("tw sync"), std::string::npos) << r.err;

  // A lazy workspace is handed over before its metadata is opened or the
  // server dialled; one whose record is missing fails there.
  fs::path lazy = MakeDir("lazy");
  WriteText(lazy / ".tw/slice.json", "{}");
  WriteText(lazy / ".tw/lazy.json", "{\"id\": \"0123456789abcdef\"}");
  r = TwIn(lazy, {"sync"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("reading the record of lazy workspace \"0123456789abcdef\": ", 0), 0u) << r.err;
  EXPECT_EQ(Calls("RepositoryService/GetRef"), 0u);
}

TEST_F(SyncE2E, ADraftChangesetGetsASyncPatchsetWithItsConflicts) {
  fs::path ws = Checkout();
  std::string cs = Draft(ws);
  WriteText(ws / "acme/app/a.txt", "1\n2\n3\n4\nFIVE\n");  // conflicts with the head
  WriteText(ws / "acme/app/b.txt", "bee local\n");          // no remote change
  fs::remove(ws / "acme/app/c.txt");                         // deleted here, kept there
  std::string head = Commit({{"/acme/app/a.txt", File("1\n2\n3\n4\nfive\n")}, {"/acme/app/new.txt", File("n\n")}});
  // The base side is no longer cached: it is fetched at the old base.
  ASSERT_TRUE(fs::remove(ObjectPath(HashOf("1\n2\n3\n4\n5\n"))));
  RunResult r = TwIn(ws, {"sync"});
  EXPECT_EQ(r.exitCode, 3) << r.Describe();
  EXPECT_EQ(r.out, SyncedLine(base_, head) +
                       "updated 1 remote path(s)\n"
                       "preserved 3 local path(s)\n"
                       "created sync patchset 2 for dddd4444\n"
                       "conflicts: 1 path(s)\n"
                       "  /acme/app/a.txt\n");
  EXPECT_EQ(r.err, "sync left 1 path(s) with conflict markers\n"
                   "hint: Resolve the conflicts, then run tw modify (or tw restack --continue).\n");
  std::string marker =
      "<<<<<<< tarnwick local\n1\n2\n3\n4\nFIVE\n||||||| tarnwick base\n1\n2\n3\n4\n5\n=======\n1\n2\n3\n4\nfive\n"
      ">>>>>>> tarnwick remote\n";
  EXPECT_EQ(ReadText(ws / "acme/app/a.txt"), marker);
  EXPECT_EQ(ReadText(ws / "acme/app/new.txt"), "n\n");
  // What the plan reads came in two batches, one per base commit, before
  // anything was merged or written; nothing was read file by file.
  auto reads = server().journal().Entries("RepositoryService/ReadFiles");
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].Request<api::ReadFilesRequest>().commit_id(), base_);
  EXPECT_EQ(reads[1].Request<api::ReadFilesRequest>().commit_id(), head);
  EXPECT_EQ(reads[1].Request<api::ReadFilesRequest>().paths_size(), 2);
  EXPECT_EQ(Calls("RepositoryService/ReadFile"), 0u);

  // The patchset went to the server before the files changed: the marker
  // text, the local edits and the deletion, against the new head.
  auto calls = server().journal().Entries("ChangesetService/UpdateChangeset");
  ASSERT_EQ(calls.size(), 1u);
  auto req = calls[0].Request<api::UpdateChangesetRequest>();
  EXPECT_EQ(req.changeset_id(), cs);
  EXPECT_EQ(req.expected_current_patchset_id(), "ps_1");
  EXPECT_EQ(req.base_commit_id(), head);
  EXPECT_EQ(req.patchset_kind(), "sync");
  ASSERT_EQ(req.file_edits_size(), 3);
  EXPECT_EQ(req.file_edits(0).path(), "/acme/app/a.txt");
  EXPECT_EQ(req.file_edits(0).content_hash(), HashOf(marker));
  EXPECT_FALSE(req.file_edits(0).blob_id().empty());
  EXPECT_EQ(req.file_edits(1).path(), "/acme/app/b.txt");
  EXPECT_EQ(req.file_edits(2).op(), "delete");
  EXPECT_EQ(req.file_edits(2).path(), "/acme/app/c.txt");
  ASSERT_EQ(req.conflicts_size(), 1);
  EXPECT_EQ(req.conflicts(0).path(), "/acme/app/a.txt");
  EXPECT_EQ(req.conflicts(0).conflict_class(), "content");
  EXPECT_EQ(req.conflicts(0).local_fingerprint(), HashOf("1\n2\n3\n4\nFIVE\n") + ":100644");

  // The state names the new patchset; conflicts.json records the conflict.
  Json st = ReadJSON(ws / ".tw/state.json");
  const api::Changeset* stored = testserver::ChangesetsOf(server()).Find(cs);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(st["current_patchset_id"], stored->current_patchset_id());
  EXPECT_EQ(stored->patchsets(1).kind(), "sync");
  Json conflicts = ReadJSON(ws / ".tw/conflicts.json");
  EXPECT_EQ(conflicts["changeset_id"], cs);
  EXPECT_EQ(conflicts["patchset_id"], stored->current_patchset_id());
  EXPECT_EQ(conflicts["conflicts"][0]["path"], "/acme/app/a.txt");
  r = TwIn(ws, {"status", "--local", "--json"});
  EXPECT_EQ(ParseJSON(r.out).value()["conflict_paths"], Json::array({"/acme/app/a.txt"}));

  // A later sync that records no conflict of its own keeps the one whose
  // file still holds markers.
  std::string head2 = Commit({{"/acme/app/new.txt", File("n2\n")}});
  r = TwIn(ws, {"sync", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json out = ParseJSON(r.out).value();
  EXPECT_EQ(out["patchset_number"], 3);
  EXPECT_EQ(out["changeset_id"], cs);
  EXPECT_EQ(ReadJSON(ws / ".tw/conflicts.json")["conflicts"][0]["path"], "/acme/app/a.txt");
  // Resolved: the next sync removes the record.
  WriteText(ws / "acme/app/a.txt", "1\n2\n3\n4\nfive!\n");
  Commit({{"/acme/app/new.txt", File("n3\n")}});
  r = TwIn(ws, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_FALSE(fs::exists(ws / ".tw/conflicts.json"));
}

TEST_F(SyncE2E, TheHeadMovingUnderUnchangedWorkStillMakesASyncPatchset) {
  fs::path ws = Checkout();
  Draft(ws);
  std::string head = Commit({{"/acme/app/b.txt", File("bee2\n")}});
  RunResult r = TwIn(ws, {"sync", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  auto req = server().journal().Entries("ChangesetService/UpdateChangeset").at(0).Request<api::UpdateChangesetRequest>();
  EXPECT_EQ(req.file_edits_size(), 0);
  EXPECT_EQ(Calls("BlobService/UploadBlobs") + Calls("BlobService/UploadBlob"), 0u);
  EXPECT_EQ(ParseJSON(r.out).value()["patchset_number"], 2);
  // Head unchanged, nothing conflicting: no patchset.
  r = TwIn(ws, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(Calls("ChangesetService/UpdateChangeset"), 1u);
  // A refused patchset (the changeset moved on) leaves files and metadata.
  Commit({{"/acme/app/b.txt", File("bee3\n")}});
  server().faults().Add("ChangesetService/UpdateChangeset",
                        Fault{.code = grpc::StatusCode::FAILED_PRECONDITION, .message = "moved on"});
  std::string before = Metadata(ws);
  r = TwIn(ws, {"sync"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(Metadata(ws), before);
  EXPECT_EQ(ReadText(ws / "acme/app/b.txt"), "bee2\n");
}

TEST_F(SyncE2E, ManualLeavesEveryConflictToTheUser) {
  fs::path ws = Checkout();
  Draft(ws);
  WriteText(ws / "acme/app/a.txt", "1\nTWO\n3\n4\n5\n");
  WriteText(ws / "acme/app/c.txt", "mine\n");
  Commit({{"/acme/app/a.txt", File("1\n2\n3\n4\nfive\n")}, {"/acme/app/c.txt", File("theirs\n")}});
  RunResult r = TwIn(ws, {"sync", "--merge", "manual", "--json"});
  EXPECT_EQ(r.exitCode, 3) << r.Describe();
  Json out = ParseJSON(r.out).value();
  EXPECT_EQ(out["status"], "conflicts");
  EXPECT_EQ(out["conflict_count"], 2);
  EXPECT_EQ(out["merge_strategy"], "manual");
  EXPECT_NE(r.err.find("\"code\": \"sync_conflicts\""), std::string::npos) << r.err;
  EXPECT_NE(ReadText(ws / "acme/app/a.txt").find("<<<<<<< tarnwick local\n1\nTWO\n"), std::string::npos);

  // Manual keeps even what the line merge would have settled.
  EXPECT_NE(ReadText(ws / "acme/app/c.txt").find("=======\ntheirs\n"), std::string::npos);
  auto req = server().journal().Entries("ChangesetService/UpdateChangeset").at(0).Request<api::UpdateChangesetRequest>();
  EXPECT_EQ(req.conflicts_size(), 2);
}

TEST_F(SyncE2E, RemoteFilesTheServerLostAreNotPhantomEdits) {
  fs::path ws = Checkout();
  std::string head = Commit({{"/acme/app/b.txt", File("lost soon\n")}, {"/acme/app/c.txt", File("sea2\n")}});
  auto res = server().Control("content.behaviour", Json{{"lost_contents", Json::array({HashOf("lost soon\n")})}});
  ASSERT_TRUE(res.ok()) << res.error().Text();
  RunResult r = TwIn(ws, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ReadText(ws / "acme/app/b.txt"), "bee\n");
  EXPECT_EQ(ReadText(ws / "acme/app/c.txt"), "sea2\n");
  // The base keeps what the workspace holds for b.txt: no edit shows, and
  // the next sync tries again.
  EXPECT_EQ(ReadJSON(ws / ".tw/base_snapshot.json")["files"]["/acme/app/b.txt"]["content_hash"], HashOf("bee\n"));
  EXPECT_EQ(TwIn(ws, {"status", "--local"}).out, kClean);
  res = server().Control("content.behaviour", Json{{"lost_contents", Json::array()}});
  ASSERT_TRUE(res.ok());
  r = TwIn(ws, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, SyncedLine(head, head) + "updated 1 remote path(s)\n");
  EXPECT_EQ(ReadText(ws / "acme/app/b.txt"), "lost soon\n");
}

TEST_F(SyncE2E, AOneLevelListingIsWalkedFolderByFolder) {
  fs::path ws = Checkout();
  std::string head = Commit({{"/acme/app/d/e/deep.txt", File("deep\n")}, {"/acme/app/b.txt", std::nullopt}});
  auto res = server().Control("content.behaviour", Json{{"list_one_level", true}});
  ASSERT_TRUE(res.ok());
  RunResult r = TwIn(ws, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, SyncedLine(base_, head) + "updated 2 remote path(s)\n");
  EXPECT_EQ(ReadText(ws / "acme/app/d/e/deep.txt"), "deep\n");
  EXPECT_FALSE(fs::exists(ws / "acme/app/b.txt"));
  EXPECT_EQ(ReadText(ws / "acme/app/a.txt"), "1\n2\n3\n4\n5\n");
  bool walked = false;
  for (const auto& e : server().journal().Entries("RepositoryService/ListDirectory")) {
    auto req = e.Request<api::ListDirectoryRequest>();
    if (!req.recursive() && req.path() == "/acme/app/d/e" && req.page_size() == 1000) walked = true;
  }
  EXPECT_TRUE(walked);
}

TEST_F(SyncE2E, BadPathsFromTheServerWriteNothing) {
  fs::path ws = Checkout();
  struct {
    std::string path;
    std::string code;
  } cases[] = {
      {"/acme/app/.tw/state.json", "reserved_path"},
      {"/acme/app/x/.tw/evil", "reserved_path"},
      {"/acme/app/x/.GIT/config", "reserved_path"},
  };
  for (const auto& c : cases) {
    Commit({{c.path, File("evil\n")}, {"/acme/app/b.txt", File("bee " + c.path + "\n")}});
    std::string before = Metadata(ws);
    RunResult r = TwIn(ws, {"sync", "--json"});
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_NE(r.err.find("\"code\": \"" + c.code + "\""), std::string::npos) << c.path << ": " << r.err;
    EXPECT_EQ(Metadata(ws), before) << c.path;
    EXPECT_EQ(ReadText(ws / "acme/app/b.txt"), "bee\n") << c.path;
    Commit({{c.path, std::nullopt}});
  }
  EXPECT_FALSE(fs::exists(ws / "acme/app/x"));

  // A listing naming a path outside the slice.
  Commit({{"/acme/app/b.txt", File("bee2\n")}});
  std::string before = Metadata(ws);
  ASSERT_TRUE(server().Control("content.behaviour", Json{{"list_stray_paths", {"/acme/lib/stray"}}}).ok());
  RunResult r = TwIn(ws, {"sync", "--json"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_NE(r.err.find("\"code\": \"outside_slice\""), std::string::npos) << r.err;
  EXPECT_EQ(Metadata(ws), before);
  EXPECT_FALSE(fs::exists(ws / "acme/lib"));

  // A content that does not match its listed hash names the path and both
  // hashes, and nothing is written.
  std::string wrong = HashOf("not what is served\n");
  ASSERT_TRUE(server()
                  .Control("content.behaviour", Json{{"list_stray_paths", Json::array()},
                                                     {"listed_hashes", {{"/acme/app/b.txt", wrong}}}})
                  .ok());
  r = TwIn(ws, {"sync"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_NE(r.err.find("/acme/app/b.txt"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("got " + HashOf("bee2\n")), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("want " + wrong), std::string::npos) << r.err;
  EXPECT_EQ(Metadata(ws), before);
  EXPECT_EQ(ReadText(ws / "acme/app/b.txt"), "bee\n");
}

}  // namespace
}  // namespace tw::e2e
