// The read tools of `tw mcp` against the test server: read_file,
// list_directory, search, history and blame, the slice choice, tool errors
// and the trace.
#include <fstream>

#include "harness/temp_dir.h"
#include "proto/core/v1/blob.pb.h"
#include "proto/core/v1/repository.pb.h"
#include "mcp_e2e.h"
#include "server/fault.h"

namespace tw::e2e {
namespace {

// Commits files to the test server, calls one tool per run of the command in most places, and
// checks the structured part of the result. Failures of a tool arrive there as an error object
// with a code and a message, not as a JSON-RPC error. Where the way to the answer matters as well,
// the tests read the server's journal to count calls or look at their requests. Some tests first
// switch the server to an odd behaviour, which must happen before the call that is to meet it.
class McpReadE2E : public McpE2E {
 protected:
  static const Json& sc(const Json& result) { return result["structuredContent"]; }
};

TEST_F(McpReadE2E, ReadFileWholeRangedBinaryAndMissing) {
  Start();
  // The explicit length 3 keeps the NUL byte, which a plain literal would cut off at; that byte is
  // what makes b.bin binary below.
  std::string head = CommitFiles({{"/acme/app/a.txt", "one\ntwo\nthree\n"}, {"/acme/app/b.bin", std::string("x\0y", 3)}});

  Json r = Call("read_file", {{"path", "a.txt"}}, {"--slice", "acme/app"});
  EXPECT_EQ(r["isError"], false);
  // Comparing the whole dump also proves that no further members are present, such as a truncated
  // flag or line numbers on an unranged read. The size is 4 + 4 + 6 = 14 bytes.
  EXPECT_EQ(sc(r).dump(), Json({{"commit", head}, {"content", "one\ntwo\nthree\n"}, {"kind", "file"},
                                {"path", "/acme/app/a.txt"}, {"size", 14}})
                              .dump());
  // The text member holds the same object, indented.
  EXPECT_EQ(r["content"][0]["type"], "text");
  EXPECT_EQ(Json::parse(r["content"][0]["text"].get<std::string>()), sc(r));
  EXPECT_NE(r["content"][0]["text"].get<std::string>().find("\n  \"commit\""), std::string::npos);

  r = Call("read_file", {{"path", "/acme/app/a.txt"}, {"start_line", 2}}, {"--slice", "acme/app"});
  EXPECT_EQ(sc(r)["content"], "two\nthree\n");
  EXPECT_EQ(sc(r)["start_line"], 2);
  // The text has three lines, yet the end reported is 4: the empty rest after the last newline
  // counts as a line here.
  EXPECT_EQ(sc(r)["end_line"], 4);

  // A start from 2^63 on (a JavaScript client sends 9223372036854776000 for
  // a huge number) is refused, never read as a negative and so the whole
  // file; the largest start that fits is past the end.
  for (uint64_t start : {uint64_t{9223372036854775808u}, uint64_t{9223372036854776000u}, UINT64_MAX}) {
    SCOPED_TRACE(start);
    r = Call("read_file", {{"path", "a.txt"}, {"start_line", start}}, {"--slice", "acme/app"});
    EXPECT_EQ(r["isError"], true) << r.dump();
    EXPECT_EQ(sc(r)["error"]["code"], "invalid_arguments") << r.dump();
    EXPECT_FALSE(sc(r).contains("content"));
  }
  // A start past the end is not an error: the content is empty and end_line still tells where the
  // file stops.
  r = Call("read_file", {{"path", "a.txt"}, {"start_line", INT64_MAX}}, {"--slice", "acme/app"});
  EXPECT_EQ(r["isError"], false) << r.dump();
  EXPECT_EQ(sc(r)["content"], "");
  EXPECT_EQ(sc(r)["end_line"], 4);

  r = Call("read_file", {{"path", "b.bin"}}, {"--slice", "acme/app"});
  EXPECT_EQ(sc(r)["binary"], true);
  EXPECT_FALSE(sc(r).contains("content"));

  r = Call("read_file", {{"path", "nope.txt"}}, {"--slice", "acme/app"});
  EXPECT_EQ(r["isError"], true);
  EXPECT_EQ(sc(r)["error"]["code"], "notfound") << r.dump();
  // The relative path was joined to the slice's one folder, so the message shows the full path.
  EXPECT_EQ(sc(r)["error"]["message"], "file not found: /acme/app/nope.txt") << r.dump();
}

TEST_F(McpReadE2E, AFileTooLargeForOneAnswerIsReadOnlyInPart) {
  Start();
  std::string big;
  // Numbered rows make each part of the file recognisable. The loop stops at the first row that
  // brings the text to 6 MiB or more.
  for (int i = 1; big.size() < (6u << 20); i++) big += "row " + std::to_string(i) + "\n";
  CommitFiles({{"/acme/app/big.txt", big}});
  Json r = Call("read_file", {{"path", "big.txt"}}, {"--slice", "acme/app"});
  ASSERT_EQ(r["isError"], false) << r.dump().substr(0, 300);
  EXPECT_EQ(sc(r)["size"], big.size());
  EXPECT_EQ(sc(r)["truncated"], true);
  // The cut falls at 524288 bytes, not at a line end, so the last row may be incomplete. The size
  // above still gives the whole file.
  EXPECT_EQ(sc(r)["content"].get<std::string>(), big.substr(0, 512 << 10));
  // The server refused the whole file; only a window of the blob was read.
  auto streams = server().journal().Entries("BlobService/ReadBlobStream");
  ASSERT_EQ(streams.size(), 1u);
  // The request asks for 524292 bytes, four more than the answer holds. The journal is read before
  // the ranged call below, so the single stream belongs to the first call.
  EXPECT_EQ(streams[0].Request<tarnwick::core::v1::ReadBlobStreamRequest>().length(), (512 << 10) + 4);

  // Both bounds are inclusive, and a range of a file this large comes back as exactly its rows.
  r = Call("read_file", {{"path", "big.txt"}, {"start_line", 3}, {"end_line", 4}}, {"--slice", "acme/app"});
  EXPECT_EQ(sc(r)["content"], "row 3\nrow 4\n");
}

TEST_F(McpReadE2E, SliceComesFromTheCallTheFlagOrTheWorkspace) {
  Start();
  CommitFiles({{"/acme/app/a.txt", "app\n"}, {"/acme/lib/x.txt", "lib\n"}});

  // Neither flag nor workspace: slice_required, and no server call for it.
  Json r = Call("read_file", {{"path", "a.txt"}});
  EXPECT_EQ(r["isError"], true);
  EXPECT_EQ(sc(r)["error"].dump(), Json({{"code", "slice_required"},
                                         {"hint", "Pass slice (account/slice) in the call, or start tw mcp with "
                                                  "--slice."},
                                         {"message", "no slice given"}})
                                       .dump());
  EXPECT_TRUE(server().journal().Entries("SliceService/ResolveSlice").empty());

  // The flag in account:slice form with spaces around it.
  r = Call("read_file", {{"path", "a.txt"}}, {"--slice", " acme:app "});
  EXPECT_EQ(sc(r)["content"], "app\n") << r.dump();

  // A workspace bound to acme/app, without the flag.
  auto ws = MakeDir("ws");
  // The binding is found through the working directory, so the run below has to start inside this
  // folder.
  WriteFile(ws / ".tw" / "slice.json", R"({"account": "acme", "slice": "app"})");
  RunOptions in;
  in.cwd = ws;
  r = Call("read_file", {{"path", "a.txt"}}, {}, in);
  EXPECT_EQ(sc(r)["content"], "app\n") << r.dump();

  // The call's own slice wins; with two folders a relative path is refused.
  r = Call("read_file", {{"path", "x.txt"}, {"slice", "acme/two"}}, {"--slice", "acme/app"});
  EXPECT_EQ(sc(r)["error"]["code"], "absolute_path_required");
  EXPECT_EQ(sc(r)["error"]["hint"], "Such as /acme/app or /acme/lib.");
  r = Call("read_file", {{"path", "/acme/lib/x.txt"}, {"slice", "acme/two"}});
  EXPECT_EQ(sc(r)["content"], "lib\n");

  // Wrong argument types are the caller's fault, and the loop goes on.
  auto replies = Replies({CallLine(1, "read_file", {{"path", 5}}), CallLine(2, "read_file", {{"path", "a.txt"}})},
                         {"--slice", "acme/app"});
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0]["result"]["structuredContent"]["error"]["code"], "invalid_arguments");
  EXPECT_EQ(replies[0]["result"]["structuredContent"]["error"]["message"], "arguments: path: want a string, got number");
  EXPECT_EQ(replies[1]["result"]["structuredContent"]["content"], "app\n");
}

TEST_F(McpReadE2E, ListDirectoryDescendsWhenTheServerDoesNot) {
  Start();
  CommitFiles({{"/acme/app/a.txt", "a"}, {"/acme/app/src/b.go", "bb"}, {"/acme/app/src/deep/c.go", "ccc"}});
  // Entries are expected in path order, with each folder ahead of its contents. Folders carry no
  // size.
  Json want = Json::parse(R"([
    {"kind":"file","path":"/acme/app/a.txt","size":1},
    {"kind":"directory","path":"/acme/app/src"},
    {"kind":"file","path":"/acme/app/src/b.go","size":2},
    {"kind":"directory","path":"/acme/app/src/deep"},
    {"kind":"file","path":"/acme/app/src/deep/c.go","size":3}])");

  // Makes the server answer with a single level, so tw has to walk the subfolders itself to fulfil
  // recursive.
  Control("content.behaviour", {{"list_one_level", true}});
  Json r = Call("list_directory", {{"recursive", true}}, {"--slice", "acme/app"});
  EXPECT_EQ(sc(r)["entries"], want) << r.dump();
  EXPECT_EQ(sc(r)["path"], "/acme/app");
  EXPECT_EQ(sc(r)["truncated"], false);
  // One call per folder, breadth first.
  auto calls = server().journal().Entries("RepositoryService/ListDirectory");
  // The three calls are for /acme/app, src and src/deep. The last index is the deepest folder,
  // which was only known after src had been listed.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].Request<tarnwick::core::v1::ListDirectoryRequest>().path(), "/acme/app/src/deep");
  EXPECT_EQ(calls[0].Request<tarnwick::core::v1::ListDirectoryRequest>().page_size(), 1000);

  // Without recursive only src/b.go and src/deep are listed; c.go stays out.
  r = Call("list_directory", {{"path", "src"}}, {"--slice", "acme/app"});
  EXPECT_EQ(sc(r)["entries"].size(), 2u) << r.dump();
}

TEST_F(McpReadE2E, AListingWhoseCursorLoopsEndsWithAnError) {
  Start();
  std::map<std::string, std::string> files;
  // At the page size of 1000 seen in the listing test, 2500 files need three pages, so a cursor
  // comes into play. A listing that fits one page would never meet the loop.
  for (int i = 0; i < 2500; i++) files["/acme/app/f" + std::to_string(i)] = "x";
  CommitFiles(files);
  Control("content.behaviour", {{"list_cursor_loop", true}});
  // A search lists up to 10,000 entries, so it meets the loop.
  Json r = Call("search", {{"pattern", "x"}}, {"--slice", "acme/app"});
  ASSERT_EQ(r["isError"], true) << r.dump().substr(0, 300);
  // The repeated cursor must be noticed and reported; following it would never end.
  EXPECT_EQ(sc(r)["error"]["message"], "directory pagination did not advance for /acme/app") << r.dump();
}

TEST_F(McpReadE2E, SearchFetchesOnceThenReadsTheCache) {
  Start();
  std::string head = CommitFiles({{"/acme/app/main.go", "package main\n// TODO: one\n"},
                                  {"/acme/app/lib/util.go", "x\r\n// todo: two\r\n"},
                                  {"/acme/app/README.md", "TODO three\n"},
                                  {"/acme/app/blob.bin", std::string("TODO\0", 5)}});
  Json args = {{"pattern", "todo"}, {"ignore_case", true}, {"glob", "**/*.go"}};
  Json r = Call("search", args, {"--slice", "acme/app"});
  Json want = Json::parse(R"({"commit":"","files_searched":2,"matches":[
      {"line":2,"path":"/acme/app/lib/util.go","text":"// todo: two"},
      {"line":2,"path":"/acme/app/main.go","text":"// TODO: one"}],"truncated":false})");
  // The commit is known only at run time, so it is filled in after parsing. Matches are in path
  // order, lib/util.go before main.go.
  want["commit"] = head;
  EXPECT_EQ(sc(r), want) << r.dump();
  // How many calls the contents are spread over is left open; one is the least that can fetch
  // them.
  size_t reads = server().journal().Entries("RepositoryService/ReadFiles").size();
  EXPECT_GE(reads, 1u);

  // The second search takes every content from the cache.
  server().journal().Clear();
  r = Call("search", args, {"--slice", "acme/app"});
  EXPECT_EQ(sc(r), want);
  EXPECT_TRUE(server().journal().Entries("RepositoryService/ReadFiles").empty());
  EXPECT_TRUE(server().journal().Entries("RepositoryService/ReadFile").empty());

  // An unclosed group is no valid expression, and an unclosed bracket no valid glob; each has its
  // own error code.
  r = Call("search", {{"pattern", "("}}, {"--slice", "acme/app"});
  EXPECT_EQ(sc(r)["error"]["code"], "invalid_pattern");
  r = Call("search", {{"pattern", "x"}, {"glob", "["}}, {"--slice", "acme/app"});
  EXPECT_EQ(sc(r)["error"].dump(),
            Json({{"code", "invalid_glob"}, {"hint", "Use a pattern such as **/*.go."}, {"message", "invalid glob ["}})
                .dump());
}

TEST_F(McpReadE2E, HistoryAndBlameSummariseCommits) {
  Start();
  testserver::CommitInfo one;
  one.author = "alice";
  one.message = "first";
  // Only the first commit gets a changeset, so both the present and the absent member can be
  // checked.
  one.changesetID = "cs_0123456789abcdef";
  std::string c1 = CommitFiles({{"/acme/app/a.txt", "1\n2\n"}}, one);
  testserver::CommitInfo two;
  two.author = "bob";
  two.message = "second";
  std::string c2 = CommitFiles({{"/acme/app/a.txt", "1\nTWO\n"}}, two);

  Json r = Call("history", {{"path", "a.txt"}, {"limit", 1}}, {"--slice", "acme/app"});
  EXPECT_EQ(sc(r)["path"], "/acme/app/a.txt");
  // Newest comes first, so limit 1 returns the second commit, and more tells that an older one was
  // left out.
  EXPECT_EQ(sc(r)["more"], true) << r.dump();
  ASSERT_EQ(sc(r)["commits"].size(), 1u);
  EXPECT_EQ(sc(r)["commits"][0]["commit"], c2);
  // A commit without a changeset lacks the member altogether; it is not sent as an empty string.
  EXPECT_FALSE(sc(r)["commits"][0].contains("changeset"));

  // Without a path the history covers the slice and path comes back empty.
  r = Call("history", Json::object(), {"--slice", "acme/app"});
  EXPECT_EQ(sc(r)["path"], "");
  EXPECT_EQ(sc(r)["more"], false);
  ASSERT_EQ(sc(r)["commits"].size(), 2u);
  // The id is shortened for display: cs_0123456789abcdef loses its cs_ prefix and keeps the next
  // ten characters.
  EXPECT_EQ(sc(r)["commits"][1]["changeset"], "0123456789");
  EXPECT_EQ(sc(r)["commits"][1]["author"], "alice");
  EXPECT_EQ(sc(r)["commits"][1]["message"], "first");

  r = Call("blame", {{"path", "a.txt"}}, {"--slice", "acme/app"});
  EXPECT_EQ(sc(r)["path"], "/acme/app/a.txt");
  EXPECT_EQ(sc(r)["line_count"], 2);
  EXPECT_EQ(sc(r)["commit"], c2);
  ASSERT_EQ(sc(r)["ranges"].size(), 2u) << r.dump();
  EXPECT_EQ(sc(r)["ranges"][0]["commit"], c1);
  EXPECT_EQ(sc(r)["ranges"][0]["changeset"], "0123456789");
  EXPECT_EQ(sc(r)["ranges"][1]["start_line"], 2);
  EXPECT_EQ(sc(r)["ranges"][1]["author"], "bob");
}

TEST_F(McpReadE2E, TraceGetsOneLinePerToolCall) {
  Start();
  CommitFiles({{"/acme/app/a.txt", "a\n"}});
  auto trace = home() / "trace.jsonl";
  RunOptions o;
  o.env["TW_TRACE"] = trace.string();
  // One call succeeds and one fails within the same run, so both kinds of line end up in one trace
  // file, in call order.
  auto replies = Replies({CallLine(1, "read_file", {{"path", "a.txt"}}), CallLine(2, "read_file", {{"path", "zz"}})},
                         {"--slice", "acme/app"}, o);
  ASSERT_EQ(replies.size(), 2u);
  std::ifstream in(trace);
  std::vector<Json> tools;
  int rpcs = 0;
  for (std::string line; std::getline(in, line);) {
    Json j = Json::parse(line);
    // The trace mixes tool lines with lines for server calls, told apart by their member. Tool
    // lines are counted exactly, server calls only by a minimum.
    if (j.contains("tool")) tools.push_back(j);
    if (j.contains("rpc")) rpcs++;
  }
  EXPECT_GE(rpcs, 4);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["tool"], "read_file");
  EXPECT_EQ(tools[0]["ok"], true);
  EXPECT_TRUE(tools[0].contains("time"));
  EXPECT_TRUE(tools[0].contains("duration_ms"));
  EXPECT_FALSE(tools[0].contains("error"));
  EXPECT_EQ(tools[1]["ok"], false);
  EXPECT_NE(tools[1]["error"].get<std::string>().find("file not found: /acme/app/zz"), std::string::npos);
}

// Links are named so in a listing, in either form the server lists them.
TEST_F(McpReadE2E, ListDirectoryNamesLinks) {
  Start();
  // The two forms of a link: a file mode of 0120000, the Unix type bits of a symbolic link, and a
  // separate symlink flag. In both the data is the link's target.
  Control("content.commit", {{"files",
                              {{"/acme/app/t.txt", {{"data", "t\n"}}},
                               {"/acme/app/a", {{"data", "t.txt"}, {"mode", 0120000}}},
                               {"/acme/app/b", {{"data", "t.txt"}, {"symlink", true}}}}}});
  // Links are listed without a size, unlike the file next to them.
  Json r = Call("list_directory", {}, {"--slice", "acme/app"});
  EXPECT_EQ(sc(r)["entries"], Json::parse(R"([
    {"kind":"symlink","path":"/acme/app/a"},
    {"kind":"symlink","path":"/acme/app/b"},
    {"kind":"file","path":"/acme/app/t.txt","size":2}])")) << r.dump();
  // read_file gives a link as a link, in either form: its kind and its
  // target (a NUL in it too), never as a file's content; a target that is
  // not UTF-8 comes with its exact bytes too.
  Control("content.commit", {{"files",
                              {{"/acme/app/n", {{"data", std::string("t\0x", 3)}, {"mode", 0120000}}},
                               {"/acme/app/u", {{"data_b64", "Yf8udHh0"}, {"mode", 0120000}}},
                               {"/acme/app/v", {{"data_b64", "Yf8udHh0"}, {"symlink", true}}},
                               {"/acme/app/d/x", {{"data", "x"}}}}}});
  // An empty base64 means that target_base64 must be missing from the answer.
  struct Link {
    const char* name;
    std::string target, base64;
  };
  // The NUL in n is valid UTF-8, so its target needs no base64. In u and v the byte that is not
  // UTF-8 shows as U+FFFD in the text, and the base64 must equal what was committed.
  const Link links[] = {{"a", "t.txt", ""},
                        {"b", "t.txt", ""},
                        {"n", std::string("t\0x", 3), ""},
                        {"u", "a\uFFFD.txt", "Yf8udHh0"},
                        {"v", "a\uFFFD.txt", "Yf8udHh0"}};
  for (const auto& l : links) {
    SCOPED_TRACE(l.name);
    r = Call("read_file", {{"path", l.name}}, {"--slice", "acme/app"});
    EXPECT_EQ(r["isError"], false) << r.dump();
    EXPECT_EQ(sc(r)["kind"], "symlink") << r.dump();
    EXPECT_EQ(sc(r)["target"], l.target) << r.dump();
    if (l.base64.empty()) {
      EXPECT_FALSE(sc(r).contains("target_base64")) << r.dump();
    } else {
      EXPECT_EQ(sc(r)["target_base64"], l.base64) << r.dump();
    }
    EXPECT_FALSE(sc(r).contains("content")) << r.dump();
  }
  // The links' own target is still read as an ordinary file, so the link handling did not spread
  // to it.
  r = Call("read_file", {{"path", "t.txt"}}, {"--slice", "acme/app"});
  EXPECT_EQ(sc(r)["kind"], "file") << r.dump();
  EXPECT_EQ(sc(r)["content"], "t\n") << r.dump();
  // A folder is no file, as the shell says, and never "not found".
  r = Call("read_file", {{"path", "d"}}, {"--slice", "acme/app"});
  EXPECT_EQ(r["isError"], true) << r.dump();
  EXPECT_EQ(sc(r)["error"]["code"], "not_a_file") << r.dump();
  EXPECT_EQ(sc(r)["error"]["message"], "/acme/app/d is not a file") << r.dump();
}

}  // namespace
}  // namespace tw::e2e
