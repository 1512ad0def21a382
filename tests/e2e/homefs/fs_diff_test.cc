// fs diff through the binary over real local trees: in sync, missing
// remote, a file against a folder, the execute bit, excluded files that
// only the remote side holds, and the output forms.
#include "base/strings.h"
#include "e2e/homefs/fs_e2e.h"

namespace tw::e2e {
namespace {

class FsDiffE2E : public FsE2E {
 protected:
  // A local tree mirroring what Commit puts under /zorn/site.
  std::filesystem::path Site() {
    auto root = MakeDir("site");
    WriteText(root / "index.html", "<p>hi</p>\n");
    WriteText(root / "run.sh", "#!/bin/sh\n", 0755);
    WriteText(root / "css" / "a.css", "a{}\n");
    std::filesystem::create_directories(root / "empty" / "inner");
    return root;
  }
};

TEST_F(FsDiffE2E, ComparesTreesAndFiles) {
  auto site = Site();
  Put({{"/zorn/site/index.html", "<p>hi</p>\n"}, {"/zorn/site/css/a.css", "a{}\n"}});
  Put({{"/zorn/site/run.sh", "#!/bin/sh\n"}}, 0100755);
  Content().Commit({{"/zorn/site/empty/inner", testserver::FileChange{"", 0100644, false, true}}});

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {"in sync", {"fs", "diff", site.string(), "/zorn/site"}, "in sync (3 unchanged)\n"},
      {"missing remote", {"fs", "diff", site.string(), "/zorn/new"},
       "A  /zorn/new/css/a.css\nA  /zorn/new/empty/inner\nA  /zorn/new/index.html\nA  /zorn/new/run.sh\n"
       "4 added, 0 modified, 0 deleted, 0 unchanged\n"},
      {"file against a remote folder", {"fs", "diff", (site / "index.html").string(), "/zorn/site"},
       "A  /zorn/site\n1 added, 0 modified, 0 deleted, 0 unchanged\n"},
      {"single file in sync", {"fs", "diff", (site / "run.sh").string(), "/zorn/site/run.sh"},
       "in sync (1 unchanged)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Tw(c.args);
    EXPECT_EQ(0, r.exitCode) << r.Describe();
    EXPECT_EQ(c.out, r.out);
  }

  // The execute bit alone makes a file modified; a remote file the
  // patterns exclude is kept, as an upload with --delete keeps it, so it
  // is not listed; relative sources count from the working folder.
  ::chmod((site / "run.sh").c_str(), 0644);
  Put({{"/zorn/site/notes.tmp", "t"}});
  RunResult r = TwAt({"fs", "diff", "site", "/zorn/site", "--exclude", "*.tmp"}, site.parent_path());
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ("M  /zorn/site/run.sh\n0 added, 1 modified, 0 deleted, 2 unchanged\n", r.out);
  r = TwAt({"fs", "upload", "site", "/zorn/site", "-r", "--delete", "--exclude", "*.tmp", "--dry-run"},
           site.parent_path());
  EXPECT_EQ("M  /zorn/site/run.sh\ndry-run for zorn:home: 0 to add, 1 to modify, 0 to delete, 2 unchanged\n", r.out)
      << r.err;

  r = TwAt({"fs", "diff", "site", "/zorn/site", "--json"}, site.parent_path());
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  Json j = ParseOut(r.out);
  EXPECT_EQ(site.string(), j["local_path"]);
  EXPECT_EQ("/zorn/site", j["remote_path"]);
  EXPECT_EQ("zorn:home", j["slice"]);
  EXPECT_EQ(Content().Head(), j["commit_id"]);
  EXPECT_EQ(false, j["in_sync"]);
  EXPECT_EQ("[]", j["added"].dump());
  EXPECT_EQ(R"(["/zorn/site/run.sh"])", j["modified"].dump());
  EXPECT_EQ(R"(["/zorn/site/notes.tmp"])", j["deleted"].dump());
  EXPECT_EQ(2, j["unchanged_count"]);

  r = Tw({"fs", "diff", site.string(), "/zorn/site", "--quiet"});
  EXPECT_EQ(0, r.exitCode);
  EXPECT_EQ("", r.out + r.err);
  // Nothing was ever sent.
  EXPECT_EQ(0u, Calls("BlobService/UploadBlob") + Calls("ChangesetService/CreateChangeset"));
}

TEST_F(FsDiffE2E, RefusesWhatItCannotRead) {
  auto root = MakeDir("odd");
  WriteText(root / "a.txt", "a");
  std::filesystem::create_symlink("/etc/passwd", root / "link");
  RunResult r = Tw({"fs", "diff", root.string(), "/zorn/odd"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("local source contains a symlink: " + (root / "link").string() +
                "\nhint: Upload regular files or directories, or skip it with --exclude.\n",
            r.err);
  EXPECT_EQ("", r.out);
  r = Tw({"fs", "diff", root.string(), "/zorn/odd", "--exclude", "link"});
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ("A  /zorn/odd/a.txt\n1 added, 0 modified, 0 deleted, 0 unchanged\n", r.out);
  r = Tw({"fs", "diff", (root / "missing").string(), "/zorn/odd"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_NE(std::string::npos, r.err.find("no such file or directory")) << r.err;
}

}  // namespace
}  // namespace tw::e2e
