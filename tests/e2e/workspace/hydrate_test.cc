// `tw workspace hydrate` through the real binary: files, folders, empty
// folders and missing paths; the metadata it updates; bad metadata.
#include <sys/stat.h>

#include <cstdlib>
#include <functional>

#include "workspace_e2e.h"

namespace tw::e2e {
namespace {

class HydrateE2E : public WorkspaceE2E {
 protected:
  // acme:app checked out into "ws".
  fs::path Checkout() {
    Start();
    head_ = Commit({
        {"/acme/app/README.md", File("hello\n")},
        {"/acme/app/docs/guide.md", File("guide")},
        {"/acme/app/docs/deep/x.txt", File("x")},
        {"/acme/app/empty", EmptyFolder()},
    });
    fs::path ws = MakeDir("ws");
    RunResult r = TwIn(ws, {"init", "acme:app", "--quiet"});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    return ws;
  }
  std::string head_;
};

TEST_F(HydrateE2E, FilesFoldersEmptyFoldersAndMissingPaths) {
  fs::path ws = Checkout();
  fs::path sub = ws / "acme/app/docs";
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::vector<std::string> args;
    fs::path cwd;
    std::string out;
    std::function<void()> check;
  } cases[] = {
      {"a file relative to the first included path", [&] { fs::remove(ws / "acme/app/README.md"); },
       {"README.md"}, ws, "hydrated 1 file(s) through cache (1 hit(s), 0 miss(es))\n",
       [&] { EXPECT_EQ(ReadText(ws / "acme/app/README.md"), "hello\n"); }},
      {"a removed file, by its global path", [&] { fs::remove(ws / "acme/app/docs/guide.md"); },
       {"/acme/app/docs/guide.md"}, sub, "hydrated 1 file(s) through cache (1 hit(s), 0 miss(es))\n",
       [&] { EXPECT_EQ(ReadText(ws / "acme/app/docs/guide.md"), "guide"); }},
      {"a folder", [&] { fs::remove_all(ws / "acme/app/docs"); }, {"acme/app/docs"}, ws,
       "hydrated 2 file(s) through cache (2 hit(s), 0 miss(es))\n",
       [&] { EXPECT_EQ(ReadText(ws / "acme/app/docs/deep/x.txt"), "x"); }},
      {"an empty folder", [&] { fs::remove(ws / "acme/app/empty"); }, {"/acme/app/empty"}, ws,
       "hydrated 0 file(s) through cache (0 hit(s), 0 miss(es))\n",
       [&] { EXPECT_TRUE(fs::is_directory(ws / "acme/app/empty")); }},
      {"a file that holds its content already", [] {}, {"README.md"}, ws,
       "hydrated 1 file(s) through cache (1 hit(s), 0 miss(es))\n",
       [&] { EXPECT_EQ(ReadText(ws / "acme/app/README.md"), "hello\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    std::vector<std::string> args = {"workspace", "hydrate"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = TwIn(c.cwd, args);
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(r.out, c.out);
    c.check();
  }
  // The base snapshot still names every file, at the base commit.
  Json snap = ReadJSON(ws / ".tw/base_snapshot.json");
  EXPECT_EQ(snap["commit_id"], head_);
  EXPECT_EQ(snap["files"].size(), 3u);

  RunResult r = TwIn(ws, {"ws", "hydrate", "README.md", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseJSON(r.out).value(), Json::parse(R"({"base_commit_id": ")" + head_ + R"(", "client_object_cache": ")" +
                                                  CacheRoot().string() + R"(", "hydrated": {"cache_hits": 1,
                                                  "cache_misses": 0, "file_count": 1}, "workspace": "acme:app"})"));
}

TEST_F(HydrateE2E, StateAndMetadataRules) {
  fs::path ws = Checkout();
  // An empty base in state.json falls back to slice.json's.
  WriteText(ws / ".tw/state.json", "{}");
  fs::remove(ws / "acme/app/README.md");
  RunResult r = TwIn(ws, {"workspace", "hydrate", "README.md"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_TRUE(fs::exists(ws / "acme/app/README.md"));

  // A damaged stat cache is rebuilt.
  WriteText(ws / ".tw/stat_cache.json", "{\"files\": 7");
  r = TwIn(ws, {"workspace", "hydrate", "docs"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json stat = ReadJSON(ws / ".tw/stat_cache.json");
  EXPECT_EQ(stat["files"].size(), 2u);
  EXPECT_EQ(stat["files"]["acme/app/docs/guide.md"]["content_hash"], HashOf("guide"));

  // A damaged metadata file fails naming it and is left as it was.
  WriteText(ws / ".tw/base_snapshot.json", "{\"files\": {\"/acme/app/README.md\": {\"size\": \"big\"}}}");
  fs::remove(ws / "acme/app/README.md");
  r = TwIn(ws, {"workspace", "hydrate", "README.md"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_NE(r.err.find("decoding " + (ws / ".tw/base_snapshot.json").string()), std::string::npos) << r.err;
  EXPECT_EQ(ReadText(ws / ".tw/base_snapshot.json"),
            "{\"files\": {\"/acme/app/README.md\": {\"size\": \"big\"}}}");
  EXPECT_FALSE(fs::exists(ws / "acme/app/README.md"));

  WriteText(ws / ".tw/slice.json", "{\"account\": [");
  r = TwIn(ws, {"workspace", "hydrate", "README.md"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("decoding " + (ws / ".tw/slice.json").string()), std::string::npos) << r.err;

  // No base commit anywhere.
  WriteText(ws / ".tw/slice.json", "{\"account\": \"acme\", \"slice\": \"app\", \"included_paths\": [\"/acme/app\"]}");
  r = TwIn(ws, {"workspace", "hydrate", "README.md"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "workspace has no base commit\nhint: Run tw init <slice|account:slice> again.\n");
}

TEST_F(HydrateE2E, ServerSwitches) {
  fs::path ws = Checkout();
  auto b = content().Behaviour();
  b.listOneLevel = true;
  content().SetBehaviour(b);
  RunResult r = TwIn(ws, {"workspace", "hydrate", "docs"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "the server listed /acme/app/docs one level only; upgrade the server\n");

  b.listOneLevel = false;
  b.lostContents = {HashOf("guide")};
  content().SetBehaviour(b);
  fs::remove_all(ws / "acme/app/docs");
  // The cache still has it: a lost server copy does not matter.
  r = TwIn(ws, {"workspace", "hydrate", "docs"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  fs::remove_all(CacheRoot() / "objects");
  fs::remove_all(ws / "acme/app/docs");
  r = TwIn(ws, {"workspace", "hydrate", "docs"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("the server did not send the content of /acme/app/docs/guide.md"), std::string::npos) << r.err;
  // Files written before the failure are put back as they were: gone.
  EXPECT_NE(r.err.find("note: the 1 file(s) it had changed were put back as they were"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(ws / "acme/app/docs/deep/x.txt"));
}

// Files changed since the base are not overwritten unasked: the refusal
// names them and changes nothing; --force copies them away first and says
// which it overwrote.
TEST_F(HydrateE2E, ChangedFilesAreRefusedUnlessForced) {
  fs::path ws = Checkout();
  WriteText(ws / "acme/app/docs/guide.md", "my edit");
  fs::remove(ws / "acme/app/docs/deep/x.txt");
  RunResult r = TwIn(ws, {"workspace", "hydrate", "docs"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "tw workspace hydrate would overwrite 1 file(s) changed since the base: acme/app/docs/guide.md\nhint: "
            "Run tw create to keep the changes in a changeset first, or tw workspace hydrate --force docs to "
            "overwrite them (a copy of each goes to .tw/sync-backup first).\n");
  EXPECT_EQ(ReadText(ws / "acme/app/docs/guide.md"), "my edit");
  EXPECT_FALSE(fs::exists(ws / "acme/app/docs/deep/x.txt"));

  r = TwIn(ws, {"workspace", "hydrate", "docs", "--force", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json out = ParseOut(r);
  EXPECT_EQ(out["overwritten_paths"], Json::array({"acme/app/docs/guide.md"}));
  std::string backup = out["backup_dir"];
  EXPECT_EQ(ReadText(ws / backup / "acme/app/docs/guide.md"), "my edit");
  EXPECT_EQ(ReadText(ws / "acme/app/docs/guide.md"), "guide");
  EXPECT_EQ(ReadText(ws / "acme/app/docs/deep/x.txt"), "x");

  WriteText(ws / "acme/app/README.md", "mine\n");
  r = TwIn(ws, {"workspace", "hydrate", "README.md", "--force"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out.rfind("hydrated 1 file(s) through cache (1 hit(s), 0 miss(es))\noverwrote 1 file(s) you had changed "
                        "(acme/app/README.md); copies are in .tw/sync-backup/",
                        0),
            0u)
      << r.out;
}

// A base snapshot that is gone, or a pipe or a link where it belongs, is
// damage that status and doctor name alike, with one way out that works as
// printed and never loops back through tw create: the hydration it names
// (after moving the bad file aside) rebuilds it, and asked to overwrite an
// edit it says --force, which keeps a copy.
TEST_F(HydrateE2E, ABaseSnapshotGoneOrReplacedIsRebuiltWithoutALoop) {
  Checkout();
  struct Case {
    const char* name;
    std::function<void(const fs::path& snap)> damage;
  } cases[] = {
      {"removed", [](const fs::path& snap) { fs::remove(snap); }},
      {"a pipe", [](const fs::path& snap) {
         fs::remove(snap);
         ASSERT_EQ(::mkfifo(snap.c_str(), 0644), 0);
       }},
      {"a link to a snapshot", [this](const fs::path& snap) {
         fs::path copy = MakeDir("elsewhere") / "base_snapshot.json";
         fs::rename(snap, copy);
         fs::create_symlink(copy, snap);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path ws = MakeDir("snap" + std::to_string(n++));
    ASSERT_EQ(TwIn(ws, {"init", "acme:app", "--quiet"}).exitCode, 0);
    WriteText(ws / "acme/app/README.md", "mine\n");
    const fs::path snap = ws / ".tw/base_snapshot.json";
    c.damage(snap);
    const bool missing = std::string(c.name) == "removed";
    const std::string aside = "mv " + snap.string() + " " + snap.string() + ".damaged";
    const std::string hint = std::string(missing ? "Run" : "Move it aside (" + aside + "), then run") +
                             " tw workspace hydrate /acme/app to rebuild it from the base commit; files you changed "
                             "are named before anything is overwritten.";
    RunResult r = TwIn(ws, {"status"});
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_TRUE(r.err.ends_with("hint: " + hint + "\n")) << r.err;
    r = TwIn(ws, {"create", "-m", "Mine"});
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_TRUE(r.err.ends_with("hint: " + hint + "\n")) << r.err;
    // Doctor finds the same damage, with the same way out.
    r = TwIn(ws, {"doctor", "--json"});
    EXPECT_NE(r.out.find(hint), std::string::npos) << r.Describe();
    if (!missing) {
      r = TwIn(ws, {"workspace", "hydrate", "/acme/app"});
      EXPECT_EQ(r.exitCode, 1) << r.Describe();
      EXPECT_TRUE(r.err.ends_with("hint: " + hint + "\n")) << r.err;
      ASSERT_EQ(std::system(aside.c_str()), 0);
    }
    // Part of the slice would rebuild a base holding only that part: refused,
    // forced or not, naming the whole-slice hydration.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"workspace", "hydrate", "/acme/app/docs"}, {"workspace", "hydrate", "--force", "/acme/app/README.md"}}) {
      r = TwIn(ws, args);
      EXPECT_EQ(r.exitCode, 1) << r.Describe();
      EXPECT_EQ(r.err, "the base snapshot (.tw/base_snapshot.json) is missing, and tw workspace hydrate rebuilds it "
                       "only from the whole slice; not named: /acme/app\nhint: Run tw workspace hydrate /acme/app to "
                       "rebuild it from the base commit; files you changed are named before anything is "
                       "overwritten.\n");
      EXPECT_FALSE(fs::exists(snap));
      EXPECT_EQ(ReadText(ws / "acme/app/README.md"), "mine\n");
    }
    // The hydration finds the edit and names the one way past it.
    r = TwIn(ws, {"workspace", "hydrate", "/acme/app"});
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_EQ(r.err.find("tw create"), std::string::npos) << r.err;
    const std::string force = "tw workspace hydrate --force /acme/app";
    EXPECT_TRUE(r.err.ends_with("hint: Run " + force +
                                " to rebuild it (a copy of each of those files goes to .tw/sync-backup first; put "
                                "back what you want to keep from there).\n"))
        << r.err;
    EXPECT_EQ(ReadText(ws / "acme/app/README.md"), "mine\n");
    r = TwIn(ws, {"workspace", "hydrate", "--force", "/acme/app", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(ReadText(ws / ParseOut(r)["backup_dir"].get<std::string>() / "acme/app/README.md"), "mine\n");
    EXPECT_EQ(ReadText(ws / "acme/app/README.md"), "hello\n");
    r = TwIn(ws, {"status", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(ParseOut(r)["changed_paths"], Json::array()) << r.out;
  }
}

// A folder the user put where a tracked file goes is named with the way
// out (never removed, not even with --force), and that way works.
TEST_F(HydrateE2E, AFolderWhereAFileGoesIsNamedAndKept) {
  fs::path ws = Checkout();
  fs::remove(ws / "acme/app/README.md");
  WriteText(ws / "acme/app/README.md/notes.txt", "notes\n");
  const std::string hint = "hint: Move " + (ws / "acme/app/README.md").string() +
                           " out of the workspace, then run tw workspace hydrate README.md again.\n";
  for (bool force : {false, true}) {
    std::vector<std::string> args{"workspace", "hydrate", "README.md"};
    if (force) args.push_back("--force");
    RunResult r = TwIn(ws, args);
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_NE(r.err.find("acme/app/README.md"), std::string::npos) << r.err;
    if (!force) {
      EXPECT_TRUE(r.err.ends_with(hint)) << r.err;
    }
    EXPECT_EQ(ReadText(ws / "acme/app/README.md/notes.txt"), "notes\n");
  }
  fs::path out = MakeDir("kept");
  fs::rename(ws / "acme/app/README.md", out / "README.md");
  RunResult r = TwIn(ws, {"workspace", "hydrate", "README.md"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ReadText(ws / "acme/app/README.md"), "hello\n");
}

// .tw/sync-backup planted as a link is never written through: the forced
// hydration that would keep its copies there names it with the way out,
// and that way works.
TEST_F(HydrateE2E, ABackupFolderThatIsALinkIsNamed) {
  fs::path ws = Checkout();
  fs::path elsewhere = MakeDir("elsewhere");
  fs::create_symlink(elsewhere, ws / ".tw/sync-backup");
  WriteText(ws / "acme/app/README.md", "mine\n");
  RunResult r = TwIn(ws, {"workspace", "hydrate", "--force", "README.md"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  const std::string link = (ws / ".tw/sync-backup").string();
  const std::string aside = "mv " + link + " " + link + ".damaged";
  EXPECT_TRUE(r.err.ends_with("hint: Move it aside (" + aside +
                              "), then run the command again: tw makes the folder anew.\n"))
      << r.err;
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(ReadText(ws / "acme/app/README.md"), "mine\n");
  ASSERT_EQ(std::system(aside.c_str()), 0);
  r = TwIn(ws, {"workspace", "hydrate", "--force", "README.md"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ReadText(ws / "acme/app/README.md"), "hello\n");
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// A path that holds nothing of the slice at the base commit is an error
// that says so, and nothing is written for the other paths either.
TEST_F(HydrateE2E, PathsAboveTheSliceOrNamingNothingAreErrors) {
  fs::path ws = Checkout();
  fs::remove(ws / "acme/app/README.md");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"acme"},
       "/acme is above the workspace's slice, which holds /acme/app\nhint: Name the slice's own folder or a path "
       "under it: tw workspace hydrate /acme/app\n"},
      {{"README.md", "no/such/path"},
       "nothing to hydrate at /acme/app/no/such/path: not in the slice at the base commit " + head_.substr(7, 12) +
           "\nhint: Check the path; if it was added since, tw sync brings it in.\n"},
      {{"/acme/other"}, "path is outside the workspace slice: /acme/other\nhint: Use a path under the workspace's "
                        "bound slice.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args = {"workspace", "hydrate"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = TwIn(ws, args);
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(ws / "acme/app/README.md"));
  }
}

TEST_F(HydrateE2E, OutsideWorkspacesAndInLazyOnes) {
  Start();
  fs::path plain = MakeDir("plain");
  RunResult r = TwIn(plain, {"workspace", "hydrate", "x"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "not in a tarnwick workspace\nhint: Run tw init <slice|account:slice>.\n");

  // In a lazy workspace the refusal comes before sign-in is even read.
  fs::path lazy = MakeDir("lazy");
  WriteText(lazy / ".tw/slice.json", "{}");
  WriteText(lazy / ".tw/lazy.json", "{\"id\": \"0123456789abcdef\"}");
  UnsetEnv("TW_TOKEN");
  r = TwIn(lazy, {"workspace", "hydrate", "x"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "tw workspace hydrate does not apply to a lazy workspace (tw mount)\nhint: A lazy workspace fetches files "
            "when they are read; tw fetch [path...] fetches them ahead of time.\n");
  // A malformed id is a full checkout.
  WriteText(lazy / ".tw/lazy.json", "{\"id\": \"0123456789ABCDEF\"}");
  r = TwIn(lazy, {"workspace", "hydrate", "x"});
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_EQ(r.err, "not logged in\nhint: Run tw auth login.\n");
}

// A full checkout writes a sparse content with holes, whichever way it
// comes: read with others in a batch, streamed as a large file, or copied
// from the cache by a second checkout; a dense one keeps all its blocks.
TEST_F(HydrateE2E, SparseContentIsWrittenWithItsHoles) {
  Start();
  auto sparse = [](size_t size, bool tail) {
    std::string s(size, '\0');
    s.replace(0, 5, "head\n");
    if (tail) s.replace(size - 5, 5, "tail\n");
    return s;
  };
  const std::map<std::string, std::string> files = {
      {"small.bin", sparse(2u << 20, true)},
      {"large.bin", sparse(24u << 20, true)},
      {"ends-in-zeros.bin", sparse(12u << 20, false)},
      {"dense.bin", std::string(1u << 20, 'd')},
  };
  Changes changes;
  for (const auto& [name, data] : files) changes["/acme/app/" + name] = File(data);
  Commit(changes);
  auto blocks = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return static_cast<int64_t>(st.st_blocks);
  };
  for (const char* dir : {"first", "from-cache"}) {
    SCOPED_TRACE(dir);
    fs::path ws = MakeDir(dir);
    RunResult r = TwIn(ws, {"init", "acme:app", "--quiet"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    for (const auto& [name, data] : files) {
      SCOPED_TRACE(name);
      fs::path p = ws / "acme/app" / name;
      ASSERT_EQ(fs::file_size(p), data.size());
      EXPECT_TRUE(ReadText(p) == data) << "content differs";
      const int64_t whole = static_cast<int64_t>(data.size() / 512);
      if (name == "dense.bin") {
        EXPECT_GE(blocks(p), whole);
      } else {
        EXPECT_LT(blocks(p), whole / 8);
      }
    }
    r = TwIn(ws, {"status", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(Json::parse(r.out)["changed_path_count"], 0) << r.out;
  }
}

}  // namespace
}  // namespace tw::e2e
