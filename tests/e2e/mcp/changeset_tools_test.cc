// The changeset tools of `tw mcp` against the test server: a changeset made
// and refused for a pending check, its state, the check result, the submit
// that lands it; the abandon after a failed update; refusals that are not
// the changeset's fault; bad edits.
#include <algorithm>
#include <fstream>

#include "base/process.h"
#include "mcp_e2e.h"
#include "proto/core/v1/blob.pb.h"
#include "server/changeset_model.h"
#include "proto/core/v1/changeset.pb.h"
#include "server/fault.h"

namespace tw::e2e {
namespace {

namespace fs = std::filesystem;
namespace v1 = tarnwick::core::v1;

// Drives the changeset tools of the MCP server and checks both the tool's answer and what reached
// the test server. A test starts the server, commits base files, sends edits through
// create_changeset, and then reads the journal for the requests made or the content model for the
// tree that landed. Refusal tests end by checking that no CreateChangeset call was journaled,
// since bad edits must be caught before a draft exists. Faults are added just before the call they
// are to break, and several tests run the tw binary as well, to compare its view with the tools'
// results.
class McpChangesetE2E : public McpE2E {
 protected:
  // The JSON text opens with a comma because it continues a list. Tests reach the slice with the
  // required check by passing --slice acme/checked; the others here work in acme/app.
  testserver::TestServer& StartChecked() {
    auto& s = Start(R"(, {"account": "acme", "name": "checked", "included_paths": ["/acme/svc"],
                         "required_checks": ["build"]})");
    CommitFiles({{"/acme/app/a.txt", "old\n"}, {"/acme/svc/keep.txt", "k\n"}});
    return s;
  }
  // Returns a reference into the result passed in, so it is valid only while that result lives and
  // is not reassigned. The const lookup also needs the key to exist, which is why optional fields
  // are tested with contains first.
  static const Json& sc(const Json& result) { return result["structuredContent"]; }
};

TEST_F(McpChangesetE2E, RefusedForAPendingCheckThenSubmittedAndLanded) {
  StartChecked();
  const std::vector<std::string> flags = {"--slice", "acme/checked"};
  // Relative paths are taken from the slice's root, /acme/svc, so new.txt and the full path
  // /acme/svc/same.txt end up side by side. Both writes carry the same content, which the upload
  // count below relies on.
  Json edits = Json::array({Json{{"op", "write"}, {"path", "new.txt"}, {"content", "fresh\n"}},
                            Json{{"op", "write"}, {"path", "/acme/svc/same.txt"}, {"content", "fresh\n"}},
                            Json{{"op", "move"}, {"from", "keep.txt"}, {"path", "kept.txt"}}});
  Json r = Call("create_changeset", {{"title", " Add new "}, {"description", "why"}, {"edits", edits}, {"submit", true}},
                flags);
  // A refused submit is not a tool error: the changeset was made, and the answer has to carry its
  // id so that the caller can submit again once the check has passed.
  ASSERT_EQ(r["isError"], false) << r.dump();
  // This refers into r, which the next tool call overwrites; id and handle are copied out as
  // strings before that happens.
  const Json& created = sc(r);
  EXPECT_EQ(created["status"], "blocked");
  EXPECT_EQ(created["blocked_reason"], "required check \"build\" has no result");
  EXPECT_EQ(created["blocked_code"], "failedprecondition");
  EXPECT_EQ(created["waiting_for_check"], "build");
  EXPECT_EQ(created["title"], "Add new");
  EXPECT_EQ(created["description"], "why");
  EXPECT_EQ(created["patchset"], 1);
  // Three edits give four paths, because the move counts both its source and its destination. The
  // list is in sorted order, not in the order of the edits.
  EXPECT_EQ(created["changed_paths"], Json({"/acme/svc/keep.txt", "/acme/svc/kept.txt", "/acme/svc/new.txt",
                                            "/acme/svc/same.txt"}))
      << created.dump();
  std::string id = created["changeset_id"];
  std::string handle = created["changeset"];
  // The handle is the id without its three leading characters, cut to ten: an id cs_k7m2q9x4w8z1
  // would give k7m2q9x4w8.
  EXPECT_EQ(handle, id.substr(3, 10));
  EXPECT_EQ(created["url"], "https://web.test/cs/" + handle);

  // Two writes of one content upload it once.
  size_t uploaded = 0;
  // Blobs can go up in a batch or one by one, so the blobs inside batch requests and the single
  // uploads are added together; the total must be 1 whichever way was used.
  for (const auto& e : server().journal().Entries("BlobService/UploadBlobs")) {
    uploaded += static_cast<size_t>(e.Request<v1::UploadBlobsRequest>().blobs_size());
  }
  uploaded += server().journal().Entries("BlobService/UploadBlob").size();
  EXPECT_EQ(uploaded, 1u);
  auto update = server().journal().Entries("ChangesetService/UpdateChangeset");
  ASSERT_EQ(update.size(), 1u);
  const auto& req = update[0].Request<v1::UpdateChangesetRequest>();
  // The move travels as one rename edit with an old_path, so the request holds three edits
  // although four paths changed.
  ASSERT_EQ(req.file_edits_size(), 3);
  EXPECT_EQ(req.file_edits(0).op(), "upsert");
  // Octal file mode: a regular file with permissions 644.
  EXPECT_EQ(req.file_edits(0).mode(), 0100644u);
  EXPECT_FALSE(req.file_edits(0).blob_id().empty());
  EXPECT_EQ(req.file_edits(2).op(), "rename");
  EXPECT_EQ(req.file_edits(2).old_path(), "/acme/svc/keep.txt");

  // The handle is accepted with blanks around it. The status is draft here, as blocked describes
  // the outcome of a submit and not a state the changeset keeps.
  r = Call("get_changeset", {{"changeset", " " + handle + " "}});
  EXPECT_EQ(sc(r)["status"], "draft") << r.dump();
  EXPECT_EQ(sc(r)["checks"], Json::array());
  EXPECT_EQ(sc(r)["patchset"], 1);

  std::string patchsetID;
  {
    // The inner scope releases the model's lock as soon as the patchset id is copied, so it is not
    // held during the calls that follow.
    auto lock = server().model().Acquire();
    patchsetID = testserver::ChangesetsOf(server()).Find(id)->current_patchset_id();
  }
  // The result names the current patchset as well as the changeset, so it belongs to the content
  // about to be submitted.
  Control("check.put_runs", {{"runs", Json::array({Json{{"changeset_id", id},
                                                        {"patchset_id", patchsetID},
                                                        {"check_name", "build"},
                                                        {"status", "passed"},
                                                        {"summary", "ok"}}})}});
  r = Call("get_changeset", {{"changeset", id}});
  EXPECT_EQ(sc(r)["checks"], Json::parse(R"([{"name":"build","status":"passed","summary":"ok"}])")) << r.dump();

  // The same changeset is submitted again by its short handle; nothing but the check result has
  // changed since the refusal.
  r = Call("submit_changeset", {{"changeset", handle}});
  ASSERT_EQ(r["isError"], false) << r.dump();
  EXPECT_NE(sc(r)["status"], "blocked") << r.dump();
  EXPECT_FALSE(sc(r)["commit_id"].get<std::string>().empty());
  EXPECT_EQ(sc(r)["changeset_id"], id);

  r = Call("read_file", {{"path", "/acme/svc/new.txt"}}, flags);
  EXPECT_EQ(sc(r)["content"], "fresh\n") << r.dump();
  // The file is read at the head commit, which shows that the submit really landed the content and
  // did not merely report success.
  EXPECT_EQ(sc(r)["commit"], content().Head());
  r = Call("get_changeset", {{"changeset", id}});
  EXPECT_EQ(sc(r)["status"], "submitted");
  EXPECT_FALSE(sc(r).contains("blocked_reason"));
}

TEST_F(McpChangesetE2E, AFailedUpdateAbandonsTheNewChangeset) {
  StartChecked();
  // The fault fires once, on the update that follows CreateChangeset, so the draft already exists
  // on the server when the tool fails.
  server().faults().Add("ChangesetService/UpdateChangeset",
                        testserver::Fault{.code = grpc::StatusCode::INTERNAL, .message = "disk full", .times = 1});
  Json r = Call("create_changeset",
                {{"title", "t"}, {"edits", Json::array({Json{{"op", "delete"}, {"path", "a.txt"}}})}},
                {"--slice", "acme/app"});
  EXPECT_EQ(r["isError"], true);
  // The caller sees the error of the update itself, not something about the cleanup that came
  // after it.
  EXPECT_EQ(sc(r)["error"]["message"], "disk full") << r.dump();
  auto created = server().journal().Entries("ChangesetService/CreateChangeset");
  auto abandoned = server().journal().Entries("ChangesetService/AbandonChangeset");
  ASSERT_EQ(created.size(), 1u);
  ASSERT_EQ(abandoned.size(), 1u);
  // Sequence numbers order calls across methods: the abandon has to come after the failed update.
  // Its OK status below shows that no open draft is left behind.
  EXPECT_GT(abandoned[0].seq, server().journal().Entries("ChangesetService/UpdateChangeset")[0].seq);
  EXPECT_EQ(abandoned[0].code, grpc::StatusCode::OK);
}

TEST_F(McpChangesetE2E, SubmitTellsAnUnreachableServerFromARefusal) {
  StartChecked();
  // The fault hits the submit alone, so creating and updating the changeset succeed and only the
  // landing is in doubt.
  server().faults().Add("ChangesetService/SubmitChangeset",
                        testserver::Fault{.code = grpc::StatusCode::UNAVAILABLE, .message = "try later", .times = 1});
  Json r = Call("create_changeset",
                {{"title", "t"},
                 {"submit", true},
                 {"edits", Json::array({Json{{"op", "write"}, {"path", "a.txt"}, {"content", ""}}})}},
                {"--slice", "acme/app"});
  ASSERT_EQ(r["isError"], false) << r.dump();
  EXPECT_EQ(sc(r)["status"], "blocked");
  EXPECT_EQ(sc(r)["blocked_reason"], "try later");
  // The code is what lets a caller tell a server to be tried again from a refusal such as
  // failedprecondition. No check is involved, so waiting_for_check must be absent and not just
  // empty.
  EXPECT_EQ(sc(r)["blocked_code"], "unavailable");
  EXPECT_FALSE(sc(r).contains("waiting_for_check"));

  // ListCheckRuns failing leaves checks out; the call still answers.
  server().faults().Add("CheckService/ListCheckRuns",
                        testserver::Fault{.code = grpc::StatusCode::INTERNAL, .message = "boom", .times = 1});
  // The id is read from the old answer while the arguments are built, before r takes the new one.
  r = Call("get_changeset", {{"changeset", sc(r)["changeset_id"]}});
  EXPECT_EQ(r["isError"], false) << r.dump();
  EXPECT_EQ(sc(r)["status"], "draft");
  // A missing key means the checks could not be fetched; an empty list, as in the first test,
  // means there are none yet.
  EXPECT_FALSE(sc(r).contains("checks"));
}

TEST_F(McpChangesetE2E, FoldersCopiesAndWritesInOneChangeset) {
  Start();
  CommitFiles({{"/acme/app/a.txt", "a\n"}});
  // The write and the copy go into d2, which exists only through the first edit of this same call.
  // The last folder gets no file, so it has to land as an entry of its own.
  Json edits = Json::array({Json{{"op", "mkdir"}, {"path", "d2"}},
                            Json{{"op", "write"}, {"path", "d2/f.txt"}, {"content", "f\n"}},
                            Json{{"op", "copy"}, {"from", "a.txt"}, {"path", "d2/a-copy.txt"}},
                            Json{{"op", "mkdir"}, {"path", "empty"}}});
  Json r = Call("create_changeset", {{"title", "folders"}, {"edits", edits}, {"submit", true}}, {"--slice", "acme/app"});
  ASSERT_EQ(r["isError"], false) << r.dump();
  EXPECT_NE(sc(r)["status"], "blocked") << r.dump();
  const std::string head = content().Head();
  EXPECT_EQ(content().Entry(head, "/acme/app/d2/f.txt")->kind(), v1::ENTRY_KIND_FILE);
  // Reading the blob through the entry's content hash proves that the copy points at stored
  // content, although nothing was uploaded for it.
  EXPECT_EQ(content().FindBlob(content().Entry(head, "/acme/app/d2/a-copy.txt")->content_hash())->data, "a\n");
  EXPECT_EQ(content().FindBlob(content().Entry(head, "/acme/app/a.txt")->content_hash())->data, "a\n");
  EXPECT_EQ(content().Entry(head, "/acme/app/empty")->kind(), v1::ENTRY_KIND_DIRECTORY);
  // Only the written content was uploaded; the folders and the copy carry no blob.
  auto update = server().journal().Entries("ChangesetService/UpdateChangeset");
  ASSERT_EQ(update.size(), 1u);
  const auto req = update[0].Request<v1::UpdateChangesetRequest>();
  ASSERT_EQ(req.file_edits_size(), 4);
  for (const auto& e : req.file_edits()) {
    // Compares two truths, so it fails both when an upsert lacks a blob and when a mkdir or copy
    // carries one.
    EXPECT_EQ(e.blob_id().empty(), e.op() != "upsert") << e.op() << " " << e.path();
  }
}

// A folder copied or moved by a tool call: show lists what the changeset
// changed (the copies and the moved files, not the copy's sources), and
// git applies its patch to the base to the tree the changeset lands.
TEST_F(McpChangesetE2E, ShowListsAFolderCopyAndMoveAsGitSeesThem) {
  Start();
  // bin.dat is not UTF-8: show rebuilds its exact bytes from the copy's
  // source.
  CommitFiles({{"/acme/app/src/a.txt", "a\n"},
               {"/acme/app/src/sub/b.txt", "b\n"},
               {"/acme/app/src/bin.dat", "\xff\xfe\n"},
               {"/acme/app/old/c.txt", "c\n"}});
  // The last edit writes over a file the first one has just copied, so dst/a.txt must show a2
  // while src/a.txt keeps its old text.
  Json edits = Json::array({Json{{"op", "copy"}, {"from", "src"}, {"path", "dst"}},
                            Json{{"op", "move"}, {"from", "old"}, {"path", "new"}},
                            Json{{"op", "write"}, {"path", "dst/a.txt"}, {"content", "a2\n"}}});
  Json r = Call("create_changeset", {{"title", "copies"}, {"edits", edits}}, {"--slice", "acme/app"});
  ASSERT_EQ(r["isError"], false) << r.dump();
  const std::string id = sc(r)["changeset_id"];

  RunResult names = Tw({"show", id, "--name-only"});
  ASSERT_EQ(names.exitCode, 0) << names.Describe();
  // The copied folder is listed file by file, with nothing from src. The move gives two lines, the
  // new path and the old one that disappeared.
  EXPECT_EQ(names.out, "/acme/app/dst/a.txt\n/acme/app/dst/bin.dat\n/acme/app/dst/sub/b.txt\n/acme/app/new/c.txt\n"
                       "/acme/app/old/c.txt\n");
  RunResult patch = Tw({"show", id, "-p"});
  ASSERT_EQ(patch.exitCode, 0) << patch.Describe();

  // Git's view: the patch applied to the base gives the landed tree.
  fs::path mirror = MakeDir("mirror");
  // Binary mode keeps the bytes as given, which matters for bin.dat and for the patch text; parent
  // folders are made on demand.
  auto write = [&](const std::string& rel, const std::string& text) {
    fs::create_directories((mirror / rel).parent_path());
    std::ofstream(mirror / rel, std::ios::binary) << text;
  };
  write("acme/app/src/a.txt", "a\n");
  write("acme/app/src/sub/b.txt", "b\n");
  write("acme/app/old/c.txt", "c\n");
  write("acme/app/src/bin.dat", "\xff\xfe\n");
  // Drops whatever show prints before the first diff. If there is none, find gives npos, on which
  // substr would throw; min turns that into the text's length and so an empty patch.
  write("step.patch", patch.out.substr(std::min(patch.out.find("diff --git "), patch.out.size())));
  ProcessOptions git;
  git.argv = {"git", "apply", "step.patch"};
  git.dir = mirror.string();
  auto applied = RunProcess(git);
  // The result is tested before its status is read, and the message guards its own access too, so
  // a git that could not be started fails the test without a crash.
  ASSERT_TRUE(applied.ok() && applied->status.Success()) << patch.out << (applied ? applied->err : "");
  // The patch lies in the tree it was applied to and would otherwise show up in the listing below.
  fs::remove(mirror / "step.patch");
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(mirror)) {
    if (e.is_regular_file()) files.push_back(e.path().lexically_relative(mirror).string());
  }
  // Directory iteration has no fixed order, so the paths are sorted before they are compared with
  // the list.
  std::sort(files.begin(), files.end());
  // Seven files: three sources untouched, three copies and the moved c.txt. The old folder's file
  // must be gone.
  EXPECT_EQ(files, (std::vector<std::string>{"acme/app/dst/a.txt", "acme/app/dst/bin.dat", "acme/app/dst/sub/b.txt",
                                             "acme/app/new/c.txt", "acme/app/src/a.txt", "acme/app/src/bin.dat",
                                             "acme/app/src/sub/b.txt"}));
  EXPECT_EQ(patch.err, "");
  std::ifstream bin(mirror / "acme/app/dst/bin.dat", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(bin)), std::istreambuf_iterator<char>()), "\xff\xfe\n");
  std::ifstream in(mirror / "acme/app/dst/a.txt");
  // The extra parentheses around the first iterator keep this from being parsed as the declaration
  // of a function.
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "a2\n");
}

// The edits of one call apply in order: what an earlier edit writes can be
// deleted or moved by a later one. A move, copy or delete of what is not
// there is refused before any changeset is made.
TEST_F(McpChangesetE2E, EditsApplyInOrderAndMissingSourcesAreRefusedFirst) {
  Start();
  CommitFiles({{"/acme/app/a.txt", "a\n"}});
  auto one = [](Json e) { return Json::array({std::move(e)}); };
  // Each row names the missing file where its op reads from: the source of a move or copy, the
  // path of a delete. The one error message must therefore fit all three.
  for (const Json& e : {Json{{"op", "move"}, {"from", "nonexistent.txt"}, {"path", "z.txt"}},
                        Json{{"op", "copy"}, {"from", "nonexistent.txt"}, {"path", "z.txt"}},
                        Json{{"op", "delete"}, {"path", "nonexistent.txt"}}}) {
    SCOPED_TRACE(e.dump());
    Json r = Call("create_changeset", {{"title", "t"}, {"edits", one(e)}, {"submit", true}}, {"--slice", "acme/app"});
    EXPECT_EQ(r["isError"], true) << r.dump();
    EXPECT_EQ(sc(r)["error"]["code"], "path_not_found") << r.dump();
    EXPECT_EQ(sc(r)["error"]["message"], "path /acme/app/nonexistent.txt does not exist");
  }
  EXPECT_TRUE(server().journal().Entries("ChangesetService/CreateChangeset").empty());

  // big.txt is written and deleted again, so it must leave nothing. The folder n exists only
  // through the third edit, yet the fourth can move it, which takes n/x.txt to m/x.txt.
  Json edits = Json::array({Json{{"op", "write"}, {"path", "big.txt"}, {"content", "big\n"}},
                            Json{{"op", "delete"}, {"path", "big.txt"}},
                            Json{{"op", "write"}, {"path", "n/x.txt"}, {"content", "x\n"}},
                            Json{{"op", "move"}, {"from", "n"}, {"path", "m"}},
                            Json{{"op", "delete"}, {"path", "a.txt"}}});
  Json r = Call("create_changeset", {{"title", "in order"}, {"edits", edits}, {"submit", true}},
                {"--slice", "acme/app"});
  ASSERT_EQ(r["isError"], false) << r.dump();
  EXPECT_NE(sc(r)["status"], "blocked") << r.dump();
  const std::string head = content().Head();
  EXPECT_FALSE(content().Entry(head, "/acme/app/big.txt"));
  EXPECT_FALSE(content().Entry(head, "/acme/app/n/x.txt"));
  EXPECT_FALSE(content().Entry(head, "/acme/app/a.txt"));
  // An ASSERT, because the next line reads through the entry and must not run without it.
  ASSERT_TRUE(content().Entry(head, "/acme/app/m/x.txt"));
  EXPECT_EQ(content().FindBlob(content().Entry(head, "/acme/app/m/x.txt")->content_hash())->data, "x\n");
}

// A move lands as tw fs mv lands one: into a folder at its destination,
// refused onto anything else there (the call's earlier edits count) and
// into itself, before any changeset is made.
TEST_F(McpChangesetE2E, MovesOntoFoldersAndIntoThemselves) {
  Start();
  // C already holds a folder A, so moving A into C collides at C/A. A and B both hold an x, which
  // shows whether a move merges two folders or nests them.
  CommitFiles({{"/acme/app/A/x", "ax\n"}, {"/acme/app/B/x", "bx\n"}, {"/acme/app/C/A/z", "cz\n"}, {"/acme/app/f.md", "f\n"}});
  auto move = [](const char* from, const char* to) { return Json{{"op", "move"}, {"from", from}, {"path", to}}; };
  struct refusal {
    Json edits;
    std::string code, message;
  };
  // A move onto a folder is judged by where it would land: A onto C aims at C/A, which exists,
  // while B/x onto B aims at B/x, its own place. The last row collides with g.md, which only its
  // first edit creates, and is reported as edit 2.
  const refusal refused[] = {
      {Json::array({move("B", "B/inner")}), "invalid_move", "edit 1 (move): cannot move /acme/app/B into itself"},
      {Json::array({move("B", "B")}), "invalid_move", "edit 1 (move): cannot move /acme/app/B into itself"},
      {Json::array({move("A", "C")}), "destination_exists", "edit 1 (move): destination exists: /acme/app/C/A"},
      {Json::array({move("f.md", "B/x")}), "destination_exists", "edit 1 (move): destination exists: /acme/app/B/x"},
      {Json::array({move("B/x", "B")}), "invalid_move", "edit 1 (move): /acme/app/B/x is already there"},
      {Json::array({move("C/A", "C")}), "invalid_move", "edit 1 (move): /acme/app/C/A is already there"},
      {Json::array({Json{{"op", "write"}, {"path", "g.md"}, {"content", "g\n"}}, move("f.md", "g.md")}),
       "destination_exists", "edit 2 (move): destination exists: /acme/app/g.md"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.edits.dump());
    Json r = Call("create_changeset", {{"title", "t"}, {"edits", c.edits}, {"submit", true}}, {"--slice", "acme/app"});
    EXPECT_EQ(r["isError"], true) << r.dump();
    EXPECT_EQ(sc(r)["error"]["code"], c.code) << r.dump();
    EXPECT_EQ(sc(r)["error"]["message"], c.message);
  }
  EXPECT_TRUE(server().journal().Entries("ChangesetService/CreateChangeset").empty());

  // Onto a folder: into it, its own files kept; onto a path an earlier edit
  // freed: there.
  Json edits = Json::array({move("A", "B"), Json{{"op", "delete"}, {"path", "C/A/z"}}, move("f.md", "C/A/z")});
  Json r = Call("create_changeset", {{"title", "moves"}, {"edits", edits}, {"submit", true}}, {"--slice", "acme/app"});
  ASSERT_EQ(r["isError"], false) << r.dump();
  const std::string head = content().Head();
  // Gives a marker for an absent path in place of reading through an empty entry, so a wrong
  // landing shows as a plain mismatch. It reads the commit held in head, not a later one.
  auto data = [&](const std::string& p) {
    auto e = content().Entry(head, p);
    return e ? content().FindBlob(e->content_hash())->data : std::string("<missing>");
  };
  EXPECT_EQ(data("/acme/app/B/A/x"), "ax\n");
  EXPECT_EQ(data("/acme/app/B/x"), "bx\n");
  EXPECT_EQ(data("/acme/app/C/A/z"), "f\n");
  EXPECT_FALSE(content().Entry(head, "/acme/app/A"));

  // A folder an earlier edit moved is a folder: the next move goes into it.
  edits = Json::array({move("B", "Q"), move("C/A/z", "Q")});
  r = Call("create_changeset", {{"title", "into a moved folder"}, {"edits", edits}, {"submit", true}},
           {"--slice", "acme/app"});
  ASSERT_EQ(r["isError"], false) << r.dump();
  const std::string head2 = content().Head();
  // A second reader is needed because the first stays tied to the commit before these moves.
  auto data2 = [&](const std::string& p) {
    auto e = content().Entry(head2, p);
    return e ? content().FindBlob(e->content_hash())->data : std::string("<missing>");
  };
  EXPECT_EQ(data2("/acme/app/Q/z"), "f\n");
  EXPECT_EQ(data2("/acme/app/Q/x"), "bx\n");
  // The folder nested by the previous changeset comes along with its parent.
  EXPECT_EQ(data2("/acme/app/Q/A/x"), "ax\n");
  EXPECT_FALSE(content().Entry(head2, "/acme/app/B"));
}

TEST_F(McpChangesetE2E, BadEditsAreRefusedBeforeAnyChangesetIsMade) {
  StartChecked();
  struct Case {
    const char* name;
    Json args;
    std::string code;
    std::string message;
  };
  auto one = [](Json e) { return Json::array({std::move(e)}); };
  Json many = Json::array();
  // One edit over the limit of 500. None of these paths exist, so the expected code also shows
  // that the count is checked before the paths are looked up.
  for (int i = 0; i < 501; i++) many.push_back(Json{{"op", "delete"}, {"path", "a" + std::to_string(i)}});
  // Messages count edits from 1 and give the resolved full path. Names such as .GIT. with a
  // trailing blank, or git~1, can mean .git on some file systems, so they are refused like .git
  // itself. The long path has 10 + 300 = 310 bytes; the message keeps its first 100 (/acme/app/
  // and 90 letters) and its last 40.
  std::vector<Case> cases = {
      {"no title", {{"title", " "}, {"edits", one({{"op", "delete"}, {"path", "a.txt"}})}}, "title_required",
       "a changeset needs a title"},
      {"no edits", {{"title", "t"}, {"edits", Json::array()}}, "invalid_edits", "pass 1 to 500 edits"},
      {"too many edits", {{"title", "t"}, {"edits", many}}, "invalid_edits", "pass 1 to 500 edits"},
      {"write without content", {{"title", "t"}, {"edits", one({{"op", "write"}, {"path", "a.txt"}})}},
       "content_required", "edit 1 writes /acme/app/a.txt without content"},
      {"op in the wrong case", {{"title", "t"}, {"edits", one({{"op", "Write"}, {"path", "a.txt"}})}}, "invalid_op",
       "edit 1 has op \"Write\""},
      {"move without from", {{"title", "t"}, {"edits", one({{"op", "move"}, {"path", "b.txt"}})}}, "from_required",
       "edit 1 (move) needs from, the source path"},
      {"edit without a path", {{"title", "t"}, {"edits", one({{"op", "delete"}})}}, "path_required",
       "edit 1 (delete) needs path, the path it changes"},
      {"the repository root", {{"title", "t"}, {"edits", one({{"op", "delete"}, {"path", "/"}})}}, "invalid_path",
       "edit 1 (delete) names the repository root"},
      {"edits of the wrong type", {{"title", "t"}, {"edits", "x"}}, "invalid_arguments",
       "arguments: edits: want a list of edit objects"},
      {"a .tw folder", {{"title", "t"}, {"edits", one({{"op", "write"}, {"path", "/acme/app/.tw/x"}, {"content", "x"}})}},
       "reserved_path", "edit 1 (write): path refers to reserved .tw metadata: /acme/app/.tw/x"},
      {"a .git folder", {{"title", "t"}, {"edits", one({{"op", "write"}, {"path", ".git/config"}, {"content", "x"}})}},
       "reserved_path", "edit 1 (write): path refers to reserved .git metadata: /acme/app/.git/config"},
      {"a folded .git", {{"title", "t"}, {"edits", one({{"op", "mkdir"}, {"path", "x/.GIT. /y"}})}}, "reserved_path",
       "edit 1 (mkdir): path refers to reserved .git metadata (.GIT. ): /acme/app/x/.GIT. /y"},
      {"a copy into .git", {{"title", "t"}, {"edits", one({{"op", "copy"}, {"from", "a.txt"}, {"path", "git~1/a"}})}},
       "reserved_path", "edit 1 (copy): path refers to reserved .git metadata (git~1): /acme/app/git~1/a"},
      {"a name over 255 bytes",
       {{"title", "t"}, {"edits", one({{"op", "write"}, {"path", std::string(300, 'n')}, {"content", "x"}})}},
       "invalid_path",
       "edit 1 (write): path has a component of 300 bytes (at most 255): /acme/app/" + std::string(90, 'n') + "..." +
           std::string(40, 'n') + " (310 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json r = Call("create_changeset", c.args, {"--slice", "acme/app"});
    EXPECT_EQ(r["isError"], true);
    EXPECT_EQ(sc(r)["error"]["code"], c.code) << r.dump();
    EXPECT_EQ(sc(r)["error"]["message"], c.message);
  }
  EXPECT_TRUE(server().journal().Entries("ChangesetService/CreateChangeset").empty());
}

// B stacked on A in a workspace: the tool never submits B before A, and
// says so without asking the server to land it; once A lands, B does.
TEST_F(McpChangesetE2E, AChangesetNeverLandsBeforeTheOneItStacksOn) {
  Start();
  CommitFiles({{"/acme/app/a.txt", "old\n"}});
  fs::path ws = MakeDir("ws");
  RunOptions in;
  in.cwd = ws;
  ASSERT_EQ(Tw({"init", "acme:app"}, in).exitCode, 0);
  // Every call rewrites the file and makes a changeset from the workspace, giving its id. EXPECT
  // is used because ASSERT returns without a value and cannot stand in a lambda that returns a
  // string.
  auto create = [&](const std::string& text, const std::string& title) {
    std::ofstream(ws / "acme/app/a.txt", std::ios::trunc) << text;
    RunResult r = Tw({"create", "-m", title, "--json"}, in);
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    return ParseOut(r).value("changeset_id", std::string());
  };
  // Declarators are initialised from left to right, so A is made before B, and B stacks on it.
  // Swapping them would turn the test round.
  std::string a = create("A\n", "A"), b = create("A\nB\n", "B");
  // Forgets the calls made while setting up, so the count of submits below covers only the tool's
  // own.
  server().journal().Clear();

  Json r = Call("submit_changeset", {{"changeset", b}});
  ASSERT_EQ(r["isError"], false) << r.dump();
  EXPECT_EQ(sc(r)["status"], "blocked");
  EXPECT_EQ(sc(r)["blocked_code"], "base_changeset_not_landed");
  EXPECT_EQ(sc(r)["blocked_reason"], "changeset " + b.substr(3, 10) + " stacks on " + a.substr(3, 10) +
                                         " (draft), which has not landed; submit them first, base changesets first");
  // Zero submits prove that the tool found the unlanded base itself and did not pass on a refusal
  // from the server.
  EXPECT_EQ(server().journal().Count("ChangesetService/SubmitChangeset"), 0u);

  // The temporary result lives until the end of this statement, so reading through the reference
  // from sc is valid here; the reference could not be kept.
  EXPECT_NE(sc(Call("submit_changeset", {{"changeset", a}}))["status"], "blocked");
  r = Call("submit_changeset", {{"changeset", b}});
  EXPECT_NE(sc(r)["status"], "blocked") << r.dump();
  r = Call("read_file", {{"path", "/acme/app/a.txt"}}, {"--slice", "acme/app"});
  EXPECT_EQ(sc(r)["content"], "A\nB\n") << r.dump();
}

// A folder of links copied to where they would climb out of the workspace
// reaches every full checkout the same, whatever order the files are
// written in: links that stay inside are links, the rest files of their
// target text; a workspace made before the copy syncs to the same.
TEST_F(McpChangesetE2E, CopiedLinksThatWouldLeaveTheWorkspaceAreWrittenAsTheirText) {
  Start();
  // Mode 0120000 marks a symbolic link whose content is its target. From a/b/lk, three steps up
  // reach acme/app. As plain text up/../../secret would stop at a/b/secret, but followed through
  // the link up it goes from acme/app to the workspace root, so the outcome depends on whether up
  // is already a link.
  content().Commit({{"/acme/app/a/b/lk/t", testserver::FileChange{"t\n"}},
                    {"/acme/app/a/b/lk/up", testserver::FileChange{"../../..", 0120000}},
                    {"/acme/app/a/b/lk/ab", testserver::FileChange{"up/../../secret", 0120000}}});
  // This workspace is made before the copy and receives it through sync; those made later get the
  // same tree from init.
  fs::path before = MakeDir("before");
  RunOptions in;
  in.cwd = before;
  ASSERT_EQ(Tw({"init", "acme:app", "--quiet"}, in).exitCode, 0);
  Json r = Call("create_changeset",
                {{"title", "copy"}, {"edits", Json::array({Json{{"op", "copy"}, {"from", "a/b/lk"}, {"path", "lk"}}})},
                 {"submit", true}},
                {"--slice", "acme/app"});
  ASSERT_EQ(r["isError"], false) << r.dump();
  ASSERT_EQ(Tw({"sync"}, in).exitCode, 0);

  // Looks at the entry itself without following it, so a link with a missing target still counts
  // as a link. A path that is absent gives "file:" with no text, which matches no expected value.
  auto what = [](const fs::path& p) {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(p, ec))) return "link:" + fs::read_symlink(p).string();
    std::ifstream f(p);
    return "file:" + std::string(std::istreambuf_iterator<char>(f), {});
  };
  const std::map<std::string, std::string> want = {
      {"a/b/lk/up", "link:../../.."},          // lands on acme/app
      {"a/b/lk/ab", "file:up/../../secret"},  // climbs after a name
      {"lk/up", "file:../../.."},              // copied, it would land on the root
      {"lk/ab", "file:up/../../secret"},
      {"lk/t", "file:t\n"},
  };
  std::vector<fs::path> workspaces = {before};
  // Several fresh checkouts must agree with one another and with the synced one, so a result that
  // hangs on the order of writing has more than one chance to show.
  for (int i = 0; i < 4; i++) {
    fs::path ws = MakeDir("fresh" + std::to_string(i));
    RunOptions o;
    o.cwd = ws;
    ASSERT_EQ(Tw({"init", "acme:app", "--quiet"}, o).exitCode, 0);
    workspaces.push_back(ws);
  }
  for (const auto& ws : workspaces) {
    SCOPED_TRACE(ws.filename().string());
    for (const auto& [path, w] : want) EXPECT_EQ(what(ws / "acme/app" / path), w) << path;
    RunOptions o;
    o.cwd = ws;
    RunResult st = Tw({"status"}, o);
    // A link written as its text must not look like a local edit, or every such workspace would
    // report changes its user never made.
    EXPECT_NE(st.out.find("status: clean"), std::string::npos) << st.Describe();
  }
}

}  // namespace
}  // namespace tw::e2e
