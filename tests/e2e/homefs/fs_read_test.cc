// fs ls and fs cat through the binary: listings, sorting, long lines,
// colours on a terminal, large files streamed, damaged answers refused,
// and the home-slice errors that come before any read.
#include "base/strings.h"
#include "e2e/homefs/fs_e2e.h"
#include "proto/core/v1/repository.pb.h"

namespace tw::e2e {
namespace {

namespace api = tarnwick::core::v1;

class FsReadE2E : public FsE2E {};

TEST_F(FsReadE2E, ListSortsByNameOrPath) {
  Put({{"/zorn/b.md", "bb"}, {"/zorn/sub/c.md", "c"}, {"/zorn/sub/deep/d.md", "d"}, {"/other/x", "x"}});
  Put({{"/zorn/a.sh", "#!/bin/sh\n"}}, 0100755);

  RunResult r = Tw({"fs", "ls"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ("a.sh\nb.md\nsub/\n", r.out);
  EXPECT_EQ("remote: listing zorn:home at /zorn\n", r.err);

  r = Tw({"fs", "ls", "/zorn/", "-R"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ("a.sh\nb.md\nsub/\nsub/c.md\nsub/deep/\nsub/deep/d.md\n", r.out);
  EXPECT_EQ("", r.err);  // a path was given: no note

  // A server that lists one level only is walked folder by folder.
  Behave({{"list_one_level", true}});
  EXPECT_EQ(r.out, Tw({"fs", "ls", "/zorn", "-R"}).out);
  Behave({{"list_one_level", false}});

  r = Tw({"fs", "ls", "-l", "/zorn/sub/../b.md"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  std::string hash = Entry("/zorn/b.md")->content_hash().substr(7, 12);
  EXPECT_EQ("0644          2  " + hash + "  b.md\n", r.out);
  r = Tw({"fs", "ls", "-l", "/zorn"});
  EXPECT_EQ(0u, r.out.find("0755         10  ")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\ndir           -  -             sub/\n")) << r.out;

  r = Tw({"fs", "ls", "/zorn/sub", "--json"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  Json j = ParseOut(r.out);
  EXPECT_EQ("/zorn/sub", j["path"]);
  EXPECT_EQ("zorn:home", j["slice"]);
  EXPECT_EQ(Content().Head(), j["commit_id"]);
  ASSERT_EQ(2u, j["entries"].size());
  EXPECT_EQ("c.md", j["entries"][0]["name"]);
  EXPECT_EQ("file", j["entries"][0]["kind"]);
  EXPECT_EQ(1, j["entries"][0]["size"]);
  EXPECT_EQ("directory", j["entries"][1]["kind"]);
  EXPECT_FALSE(j["entries"][1].contains("size"));
  EXPECT_FALSE(j["entries"][1].contains("content_hash"));

  r = Tw({"fs", "ls", "--quiet"});
  EXPECT_EQ(0, r.exitCode);
  EXPECT_EQ("", r.out + r.err);
}

// A link recorded as a file entry with the link mode (as imported from
// Git) is listed as a link, like the server's own link entries.
TEST_F(FsReadE2E, ImportedLinksAreLinks) {
  Put({{"/zorn/b.md", "bb"}});
  Put({{"/zorn/imported", "b.md"}}, 0120000);
  RunResult r = Tw({"fs", "ls", "-l", "/zorn/imported"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ(0u, r.out.find("link ")) << r.out;
  r = Tw({"fs", "ls", "/zorn/imported", "--json"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  Json j = ParseOut(r.out);
  ASSERT_EQ(1u, j["entries"].size());
  EXPECT_EQ("symlink", j["entries"][0]["kind"]);
  EXPECT_EQ(0120000, j["entries"][0]["mode"]);
}

// cat of a link prints its target, in both forms a link is stored in.
TEST_F(FsReadE2E, CatOfALinkPrintsItsTarget) {
  Put({{"/zorn/b.md", "bb"}});
  Put({{"/zorn/imported", "b.md"}}, 0120000);
  Control("content.commit", Json{{"files", {{"/zorn/own", {{"data", "sub/c.md"}, {"symlink", true}}}}}});
  ASSERT_EQ(Entry("/zorn/own")->kind(), api::ENTRY_KIND_SYMLINK);
  for (const auto& [path, target] : {std::pair{"/zorn/imported", "b.md"}, std::pair{"/zorn/own", "sub/c.md"}}) {
    SCOPED_TRACE(path);
    RunResult r = Tw({"fs", "ls", path, "--json"});
    ASSERT_EQ(0, r.exitCode) << r.Describe();
    EXPECT_EQ("symlink", ParseOut(r.out)["entries"][0]["kind"]);
    r = Tw({"fs", "cat", path});
    ASSERT_EQ(0, r.exitCode) << r.Describe();
    EXPECT_EQ(target, r.out);
    EXPECT_EQ("", r.err);
  }
}

TEST_F(FsReadE2E, EmptyHomeListsNothing) {
  // No commit at all, then commits that leave the home root absent.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    RunResult r = Tw({"fs", "ls"});
    ASSERT_EQ(0, r.exitCode) << r.Describe();
    EXPECT_EQ("", r.out);
    EXPECT_EQ("remote: listing zorn:home at /zorn\n", r.err);
    r = Tw({"fs", "ls", "--json"});
    ASSERT_EQ(0, r.exitCode) << r.Describe();
    EXPECT_EQ("[]", ParseOut(r.out)["entries"].dump());
    Put({{"/other/x", "x"}});
  }
  // Below the root a missing path is an error.
  RunResult r = Tw({"fs", "ls", "/zorn/nope"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_NE(std::string::npos, r.err.find("not found")) << r.err;
}

TEST_F(FsReadE2E, ArgumentAndPathErrors) {
  Put({{"/zorn/a.md", "a"}});
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"fs", "ls", "/zorn", "/zorn"}, "expected at most 1 argument(s), got 2\nhint: Usage: tw fs ls [remote-path]\n"},
      {{"fs", "cat"}, "expected 1 argument(s), got 0\nhint: Usage: tw fs cat /account/path\n"},
      {{"fs", "cat", "zorn/a.md"},
       "tw fs paths must be absolute: zorn/a.md\nhint: Use an absolute path such as /zorn/notes/readme.md.\n"},
      {{"fs", "ls", "/zornx"}, "path is outside the home slice: /zornx\nhint: Use a path under /zorn.\n"},
      {{"fs", "cat", "/zorn"}, "/zorn is not a file\n"},
      {{"fs"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.args, " "));
    RunResult r = Tw(c.args);
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    if (!c.err.empty()) {
      EXPECT_EQ(c.err, r.err);
    } else {
      EXPECT_NE(std::string::npos, r.err.find("missing fs subcommand")) << r.err;
    }
    EXPECT_EQ("", c.args.size() > 1 ? r.out : "");
  }
}

TEST_F(FsReadE2E, HomeSliceErrors) {
  // A subject that still needs a username: no_account before ResolveSlice.
  RunOptions newUser;
  newUser.env = {{"TW_TOKEN", "tok-new"}};
  RunResult r = Tw({"fs", "ls"}, newUser);
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ(0, r.err.find("signed-in subject has no personal account yet")) << r.err;
  EXPECT_EQ(0u, Calls("SliceService/ResolveSlice"));

  using testserver::Fault;
  for (auto code : {grpc::StatusCode::NOT_FOUND, grpc::StatusCode::PERMISSION_DENIED}) {
    server().faults().Add("SliceService/ResolveSlice", Fault{.code = code, .times = 1});
    r = Tw({"fs", "cat", "/zorn/a"});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_EQ("personal home slice was not found for zorn\nhint: Choose a username in the web app to create your "
              "account.\n",
              r.err);
  }
  server().faults().Add("SliceService/ResolveSlice", Fault{.code = grpc::StatusCode::UNAVAILABLE, .times = 10});
  r = Tw({"fs", "ls"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ(std::string::npos, r.err.find("home slice was not found")) << r.err;
  EXPECT_EQ(0u, Calls("RepositoryService/GetRef"));

  UnsetEnv("TW_TOKEN");
  r = Tw({"fs", "ls"});
  EXPECT_EQ(4, r.exitCode);  // the sign-in exit code
  EXPECT_EQ(0u, r.err.find("not logged in")) << r.err;
}

TEST_F(FsReadE2E, CatReadsWholeFilesAndStreamsLargeOnes) {
  const std::string exact = testserver::ContentModel::GeneratedData(4 << 20, 1);
  const std::string above = testserver::ContentModel::GeneratedData((4 << 20) + 1, 2);
  Put({{"/zorn/exact.bin", exact}, {"/zorn/above.bin", above}, {"/zorn/t.txt", "no newline"}});

  RunResult r = Tw({"fs", "cat", "/zorn/exact.bin"});
  ASSERT_EQ(0, r.exitCode) << r.err;
  EXPECT_TRUE(r.out == exact);
  EXPECT_EQ(1u, Calls("RepositoryService/ReadFile"));
  EXPECT_EQ(0u, Calls("BlobService/ReadBlobStream"));

  server().journal().Clear();
  r = Tw({"fs", "cat", "/zorn/above.bin"});
  ASSERT_EQ(0, r.exitCode) << r.err;
  EXPECT_TRUE(r.out == above);
  EXPECT_EQ(0u, Calls("RepositoryService/ReadFile"));
  auto stream = server().journal().Last("BlobService/ReadBlobStream");
  ASSERT_TRUE(stream);
  EXPECT_EQ(5u, stream->responseSizes.size());  // 1 MiB chunks, as they came

  // Quiet reads nothing; JSON of a streamed file is refused, of a small one
  // carries the bytes.
  server().journal().Clear();
  r = Tw({"fs", "cat", "/zorn/above.bin", "--quiet"});
  EXPECT_EQ(0, r.exitCode);
  EXPECT_EQ("", r.out + r.err);
  EXPECT_EQ(0u, Calls("BlobService/ReadBlobStream"));
  r = Tw({"fs", "cat", "/zorn/above.bin", "--json"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_NE(std::string::npos, r.err.find("file_too_large")) << r.err;
  r = Tw({"fs", "cat", "/zorn/t.txt", "--json"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  Json j = ParseOut(r.out);
  EXPECT_EQ("bm8gbmV3bGluZQ==", j["data_base64"]);
  EXPECT_EQ(testserver::ContentModel::ContentHash("no newline"), j["content_hash"]);
  EXPECT_EQ("no newline", Tw({"fs", "cat", "/zorn/t.txt"}).out);
}

TEST_F(FsReadE2E, CatRefusesAShortAnswer) {
  Put({{"/zorn/t.txt", "0123456789"}});
  Behave({{"read_file_short_by", 3}});
  RunResult r = Tw({"fs", "cat", "/zorn/t.txt"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("", r.out);
  EXPECT_NE(std::string::npos, r.err.find("content of /zorn/t.txt is damaged")) << r.err;
}

TEST_F(FsReadE2E, RepeatedCursorStopsTheListing) {
  std::map<std::string, std::optional<testserver::FileChange>> many;
  for (int i = 0; i < 2100; i++) many[fmt::format("/zorn/many/f{:04}", i)] = testserver::FileChange{"x"};
  Content().Commit(many);
  Behave({{"list_cursor_loop", true}});
  RunResult r = Tw({"fs", "ls", "/zorn/many"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("directory pagination did not advance for /zorn/many\n", r.err);
  EXPECT_EQ("", r.out);
}

TEST_F(FsReadE2E, ColoursAndEscapesOnATerminal) {
  Put({{"/zorn/dir/x", "x"}, {"/zorn/evil\x1b[2Jname", "e"}});
  auto pty = TwPty({"fs", "ls"});
  ASSERT_TRUE(pty);
  RunResult r = pty->Wait();
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_NE(std::string::npos, r.out.find("\x1b[2mremote:\x1b[0m listing zorn:home at /zorn")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\x1b[34mdir/\x1b[0m")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("evil\\x1b[2Jname")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("\x1b[2J")) << r.out;
}

// A path from the server that is not UTF-8 cannot be parsed by the client:
// the error names the listing that held it and the path, escaped, instead
// of the library's complaint and a hint to upgrade the server.
TEST_F(FsReadE2E, APathThatIsNotUTF8NamesItsListing) {
  Put({{"/zorn/ok.md", "ok"}, {"/zorn/sub/bad\xff.md", "x"}, {"/zorn/sub/fine.md", "f"}});
  // The folder beside it still lists.
  RunResult r = Tw({"fs", "ls", "/zorn"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ("ok.md\nsub/\n", r.out);

  const std::string hint =
      "\nhint: tw cannot show or change such a path; list the folders beside it, or have it renamed on the server.\n";
  struct Case {
    std::vector<std::string> args;
    bool oneLevel;
    std::string err;
  };
  const Case cases[] = {
      {{"fs", "ls", "/zorn/sub"}, false,
       "the server's listing of /zorn/sub holds a path that is not valid UTF-8: /zorn/sub/bad\\xff.md" + hint},
      {{"fs", "ls", "/zorn", "-R"}, false,
       "the server's listing of /zorn holds a path that is not valid UTF-8: /zorn/sub/bad\\xff.md" + hint},
      // Folder by folder, the one that holds it is named.
      {{"fs", "ls", "/zorn", "-R"}, true,
       "the server's listing of /zorn/sub holds a path that is not valid UTF-8: /zorn/sub/bad\\xff.md" + hint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.args, " "));
    Behave({{"list_one_level", c.oneLevel}});
    r = Tw(c.args);
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    EXPECT_TRUE(HasSuffix(r.err, c.err)) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("Upgrade the server")) << r.err;
    EXPECT_EQ("", r.out);
  }
}

}  // namespace
}  // namespace tw::e2e
