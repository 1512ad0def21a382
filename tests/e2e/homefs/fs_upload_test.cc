// fs upload through the binary over real local trees: the plan, skipping
// what the head already holds, contents sent once, --delete (keeping
// excluded files, refusing to wipe from an empty source), --force, the
// dry run in every output, and files that change under the upload.
#include <thread>

#include "base/strings.h"
#include "e2e/homefs/fs_e2e.h"
#include "proto/core/v1/blob.pb.h"

namespace tw::e2e {
namespace {

namespace api = tarnwick::core::v1;

class FsUploadE2E : public FsE2E {
 protected:
  std::filesystem::path Tree() {
    auto root = MakeDir("tree");
    WriteText(root / "a.txt", "same");
    WriteText(root / "b.txt", "same");  // equal contents: sent once
    WriteText(root / "run.sh", "#!/bin/sh\n", 0755);
    WriteText(root / "docs" / "guide.md", "guide");
    WriteText(root / "docs" / "draft.tmp", "draft");
    std::filesystem::create_directories(root / "empty" / "deepest");
    return root;
  }
  size_t UploadedBlobs() {
    size_t n = 0;
    for (const auto& e : server().journal().Entries("BlobService/UploadBlobs")) {
      for (size_t i = 0; i < e.requests.size(); i++) n += e.Request<api::UploadBlobsRequest>(i).blobs_size();
    }
    return n + Calls("BlobService/UploadBlob") + Calls("BlobService/UploadBlobStream");
  }
  std::string ErrorCode(const RunResult& r) {
    auto j = ParseJSON(r.err);
    return j.ok() && j->contains("error") ? (*j)["error"].value("code", std::string()) : "";
  }
};

TEST_F(FsUploadE2E, UploadsATreeThenSkipsIt) {
  auto tree = Tree();
  Put({{"/zorn/up/a.txt", "same"}});  // the server holds this content already
  RunResult r = Tw({"fs", "upload", tree.string(), "/zorn/up", "-r", "--exclude", "*.tmp", "--json"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  Json j = ParseOut(r.out);
  EXPECT_EQ("upload", j["operation"]);
  EXPECT_EQ(R"(["/zorn/up/b.txt","/zorn/up/docs/guide.md","/zorn/up/empty/deepest","/zorn/up/run.sh"])",
            j["changed_paths"].dump());
  EXPECT_EQ(1, j["skipped_paths"]);
  EXPECT_EQ(true, j["submitted"]);
  EXPECT_EQ("file upload /zorn/up/b.txt and 3 more paths",
            server().journal().Last("ChangesetService/CreateChangeset")->Request<api::CreateChangesetRequest>().title());
  // "same" was on the server and "guide" and the script were not: two sent.
  EXPECT_EQ(2u, UploadedBlobs());
  EXPECT_EQ("same", HeadData("/zorn/up/b.txt"));
  EXPECT_EQ(0100755u, Entry("/zorn/up/run.sh")->mode());
  EXPECT_EQ(api::ENTRY_KIND_DIRECTORY, Entry("/zorn/up/empty/deepest")->kind());
  EXPECT_FALSE(Entry("/zorn/up/docs/draft.tmp"));

  // Nothing changed: every file hashed again, one listing, no changeset.
  server().journal().Clear();
  r = Tw({"fs", "upload", tree.string(), "/zorn/up", "-r", "--exclude", "*.tmp"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ("already up to date in zorn:home (no changes to upload; 4 unchanged)\n", r.out);
  EXPECT_EQ(0u, Calls("ChangesetService/CreateChangeset") + UploadedBlobs());
  EXPECT_EQ(1u, Calls("RepositoryService/ResolvePath"));

  // A changed file and a message: the title is the message, the text
  // counts the skipped files.
  WriteText(tree / "docs" / "guide.md", "guide v2");
  r = Tw({"fs", "upload", tree.string(), "/zorn/up", "-r", "--exclude", "*.tmp", "-m", "  refresh docs "});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_TRUE(HasPrefix(r.out, "uploaded /zorn/up/docs/guide.md in zorn:home through changeset ")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find(" (3 unchanged skipped)\n")) << r.out;
  EXPECT_EQ("refresh docs",
            server().journal().Last("ChangesetService/CreateChangeset")->Request<api::CreateChangesetRequest>().title());
}

TEST_F(FsUploadE2E, SingleFilesAndRefusals) {
  auto tree = Tree();
  // Remote mode 0 equals a local 0644 file.
  Content().Commit({{"/zorn/m0", testserver::FileChange{"same", 0}}});
  RunResult r = Tw({"fs", "upload", (tree / "a.txt").string(), "/zorn/m0"});
  EXPECT_EQ("already up to date in zorn:home (no changes to upload; 1 unchanged)\n", r.out) << r.err;
  // A remote folder at a file's destination: refused, in a dry run too,
  // with the way into the folder (never its removal); that way works.
  Put({{"/zorn/folder/x", "x"}});
  const std::string command = "tw fs upload " + (tree / "a.txt").string() + " /zorn/folder/";
  for (bool dry : {true, false}) {
    std::vector<std::string> args = {"fs", "upload", (tree / "a.txt").string(), "/zorn/folder"};
    if (dry) args.push_back("--dry-run");
    r = Tw(args);
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    EXPECT_EQ("/zorn/folder is a folder, so the file is not put in its place\nhint: To put it in the folder as "
              "/zorn/folder/a.txt, run " + command + ".\n",
              r.err);
  }
  EXPECT_EQ("x", HeadData("/zorn/folder/x"));
  std::vector<std::string> hinted = Split(command, " ");
  r = Tw(std::vector<std::string>(hinted.begin() + 1, hinted.end()));
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ("same", HeadData("/zorn/folder/a.txt"));
  EXPECT_EQ("x", HeadData("/zorn/folder/x"));
  // A trailing slash is "into the folder", made when missing, the home
  // root too; without one the name is the file's.
  for (const auto& [dest, want] : std::vector<std::pair<std::string, std::string>>{
           {"/zorn/updir/", "/zorn/updir/b.txt"}, {"/zorn/", "/zorn/b.txt"}, {"/zorn/named", "/zorn/named"}}) {
    SCOPED_TRACE(dest);
    r = Tw({"fs", "upload", (tree / "b.txt").string(), dest, "--quiet"});
    EXPECT_EQ(0, r.exitCode) << r.Describe();
    ASSERT_TRUE(Entry(want)) << want;
    EXPECT_EQ(api::ENTRY_KIND_FILE, Entry(want)->kind());
  }
  EXPECT_EQ(api::ENTRY_KIND_DIRECTORY, Entry("/zorn/updir")->kind());

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"fs", "upload", tree.string(), "/zorn/up", "--concurrency", "0"},
       "upload concurrency must be positive\nhint: Pass --concurrency 1 or higher.\n"},
      {{"fs", "upload", tree.string(), "/zorn/up"},
       "local source is a directory: " + tree.string() + "\nhint: Pass --recursive to upload directories.\n"},
      {{"fs", "upload", (tree / "a.txt").string(), "/zorn/a", "--delete"},
       "--delete can only be used when uploading a directory with --recursive\nhint: Pass --recursive with a local "
       "directory source.\n"},
      {{"fs", "upload", (tree / "a.txt").string(), "/zorn/a", "--exclude", "a.*"},
       "no files or directories to upload\nhint: Choose a non-empty source or a destination below the home root.\n"},
      {{"fs", "upload", (tree / "a.txt").string(), "/zorn"},
       "cannot mutate the home root: /zorn\nhint: Choose a path under /zorn.\n"},
      {{"fs", "upload", (tree / "a.txt").string(), "/other/a"},
       "path is outside the home slice: /other/a\nhint: Use a path under /zorn.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.args, " "));
    r = Tw(c.args);
    EXPECT_EQ(1, r.exitCode);
    EXPECT_EQ(c.err, r.err);
  }
  // An empty folder: made below the root, refused as the root itself.
  auto empty = MakeDir("void");
  ASSERT_EQ(0, Tw({"fs", "upload", empty.string(), "/zorn/void", "-r", "--quiet"}).exitCode);
  EXPECT_EQ(api::ENTRY_KIND_DIRECTORY, Entry("/zorn/void")->kind());
  r = Tw({"fs", "upload", empty.string(), "/zorn", "-r"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ(0u, r.err.find("no files or directories to upload")) << r.err;
}

TEST_F(FsUploadE2E, DeleteKeepsExcludedFilesAndNeverWipesFromAnEmptySource) {
  auto tree = Tree();
  Put({{"/zorn/up/old.txt", "old"}, {"/zorn/up/docs/draft.tmp", "server draft"}, {"/zorn/up/cache/c.bin", "c"},
          {"/zorn/up/a.txt", "same"}});
  Content().Commit({{"/zorn/up/link", testserver::FileChange{"a.txt", 0120000, true}}});
  RunResult r = Tw({"fs", "upload", tree.string(), "/zorn/up", "-r", "--delete", "--exclude", "*.tmp",
                    "--exclude", "cache/", "--dry-run"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ("A  /zorn/up/b.txt\nA  /zorn/up/docs/guide.md\nA  /zorn/up/empty/deepest\nA  /zorn/up/run.sh\n"
            "D  /zorn/up/old.txt\n"
            "dry-run for zorn:home: 4 to add, 0 to modify, 1 to delete, 1 unchanged\n",
            r.out);
  EXPECT_EQ(0u, Calls("ChangesetService/CreateChangeset") + UploadedBlobs());

  r = Tw({"fs", "upload", tree.string(), "/zorn/up", "-r", "--delete", "--exclude", "*.tmp", "--exclude", "cache/",
          "--quiet"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_FALSE(Entry("/zorn/up/old.txt"));
  EXPECT_EQ("server draft", HeadData("/zorn/up/docs/draft.tmp"));
  EXPECT_EQ("c", HeadData("/zorn/up/cache/c.bin"));
  EXPECT_TRUE(Entry("/zorn/up/link"));  // links are never deleted

  // An empty source with --delete would remove every file below the
  // destination: refused, in every form, before anything is sent.
  auto empty = MakeDir("void");
  server().journal().Clear();
  for (std::string dest : {"/zorn/up", "/zorn"}) {
    r = Tw({"fs", "upload", empty.string(), dest, "-r", "--delete", "--json"});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_EQ("unsafe_delete", ErrorCode(r)) << r.err;
  }
  EXPECT_EQ(0u, Calls("ChangesetService/CreateChangeset"));
  EXPECT_EQ("same", HeadData("/zorn/up/a.txt"));
}

TEST_F(FsUploadE2E, ForceAndDryRunOutputs) {
  auto tree = Tree();
  ASSERT_EQ(0, Tw({"fs", "upload", tree.string(), "/zorn/up", "-r", "--quiet"}).exitCode);

  // --force alone sends everything, compared with nothing (the listing
  // serves the shape check alone).
  server().journal().Clear();
  RunResult r = Tw({"fs", "upload", tree.string(), "/zorn/up", "-r", "--force", "--json"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ(6u, ParseOut(r.out)["changed_paths"].size());
  // Contents the server holds are not sent again, even forced.
  EXPECT_EQ(0u, UploadedBlobs());

  // With the listing (dry run), forced files are modified and folders made.
  r = Tw({"fs", "upload", tree.string(), "/zorn/up", "-r", "--force", "--dry-run", "--json"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  Json j = ParseOut(r.out);
  EXPECT_EQ(true, j["dry_run"]);
  EXPECT_EQ(false, j["submitted"]);
  EXPECT_EQ("", j["changeset"]);
  EXPECT_EQ(R"(["/zorn/up/empty/deepest"])", j["added_paths"].dump());
  EXPECT_EQ(5u, j["modified_paths"].size());
  EXPECT_FALSE(j.contains("deleted_paths"));
  EXPECT_FALSE(j.contains("up_to_date"));

  r = Tw({"fs", "upload", tree.string(), "/zorn/up", "-r", "--dry-run", "--json"});
  j = ParseOut(r.out);
  EXPECT_EQ(true, j["up_to_date"]);
  EXPECT_EQ("[]", j["changed_paths"].dump());
  EXPECT_EQ(5, j["skipped_paths"]);
  r = Tw({"fs", "upload", tree.string(), "/zorn/up", "-r", "--dry-run", "--quiet"});
  EXPECT_EQ(0, r.exitCode);
  EXPECT_EQ("", r.out + r.err);

  auto pty = TwPty({"fs", "upload", tree.string(), "/zorn/new", "-r", "--dry-run"});
  ASSERT_TRUE(pty);
  RunResult p = pty->Wait();
  EXPECT_NE(std::string::npos, p.out.find("\x1b[32mA\x1b[0m  /zorn/new/a.txt")) << p.out;
}

TEST_F(FsUploadE2E, AFileChangedAfterHashingFailsBeforeAnyChangeset) {
  auto tree = MakeDir("t");
  WriteText(tree / "x.txt", "first");
  Put({{"/zorn/other.txt", "x"}});  // a head, so that the destination is looked up
  // The status question waits, so the file changes between its hashing
  // (done before the listing) and its upload.
  server().faults().Add("BlobService/GetBlobStatus",
                        testserver::Fault{.code = grpc::StatusCode::OK, .delay = std::chrono::seconds(3)});
  RunResult r;
  std::thread run([&] { r = Tw({"fs", "upload", (tree / "x.txt").string(), "/zorn/x.txt"}); });
  bool listed = server().journal().WaitFor("RepositoryService/ResolvePath", 1, std::chrono::seconds(20));
  WriteText(tree / "x.txt", "second, longer");
  run.join();
  ASSERT_TRUE(listed);
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  EXPECT_NE(std::string::npos, r.err.find("content hash mismatch")) << r.err;
  EXPECT_EQ(0u, Calls("ChangesetService/CreateChangeset"));
  EXPECT_EQ(0u, Calls("BlobService/UploadBlobs") + Calls("BlobService/UploadBlob"));
}

}  // namespace
}  // namespace tw::e2e
