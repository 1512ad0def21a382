// tw context through the real binary: signed in or not, inside a workspace
// or not, text and JSON.
#include "frame_e2e.h"

namespace tw::e2e {
namespace {

// Checks what tw context reports as the workspace files and the sign-in change around it.
// Workspace writes a bound folder by hand, and tests then vary state.json or the folder the
// command runs from. The signed-in test uses a test server and looks at its journal for the call
// that was made. Text output is matched in runs of adjacent lines, so an unexpected line between
// them fails; JSON output is checked by member, including members that must be absent. A missing
// or refused sign-in is a normal report with exit code 0, while a damaged workspace is a failure.
class ContextE2E : public FrameE2E {
 protected:
  // A workspace bound to acme:web; `state` is state.json (none when empty).
  std::filesystem::path Workspace(const std::string& state) {
    // The src folder gives tests a place below the root to run from. Any non-empty state is
    // written as it stands, so a test can pass broken JSON.
    auto root = MakeDir("ws");
    WriteFile(root / ".tw/slice.json",
              R"({"account":"acme","slice":"web","slice_id":"sl_1","definition_hash":"dh1",)"
              R"("included_paths":["/acme/web"],"base_commit_id":"sha256:base"})");
    if (!state.empty()) WriteFile(root / ".tw/state.json", state);
    std::filesystem::create_directories(root / "src");
    return root;
  }
};

TEST_F(ContextE2E, NotSignedInOutsideAWorkspace) {
  const std::string h = home().string();
  RunResult r = Tw({"context"});
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  // The entire output is compared, so no server or active slice line can slip in.
  EXPECT_EQ("cwd: " + h + "\nconfig: " + h +
                "/.tarnwick/config.json\nauth: not signed in\nauth_reason: not logged in\nworkspace: none\n",
            r.out);
  EXPECT_EQ("", r.err);

  r = Tw({"ctx", "--json"});
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  Json doc = ParseOut(r.out);
  EXPECT_EQ(h, doc["cwd"]);
  EXPECT_EQ(h + "/.tarnwick/config.json", doc["config_path"]);
  EXPECT_EQ(false, doc["signed_in"]);
  // JSON carries the reason as a code with underscores, where the text form has words.
  EXPECT_EQ("not_logged_in", doc["auth_reason"]);
  // What is unknown is left out altogether, not given as null or an empty string.
  EXPECT_FALSE(doc.contains("workspace"));
  EXPECT_FALSE(doc.contains("active_slice"));
  EXPECT_FALSE(doc.contains("server_addr"));

  r = Tw({"context", "--quiet"});
  EXPECT_EQ(0, r.exitCode);
  EXPECT_EQ("", r.out);
  ExpectTextError(Tw({"context", "x"}), 1, "unexpected arguments: x",
                  "Usage: tw context [--format text|json] [--json]");
}

TEST_F(ContextE2E, InAWorkspace) {
  auto root = Workspace("");
  // Without state.json: the base commit of slice.json, no changeset.
  RunResult r = Tw({"context"}, {.cwd = root / "src"});
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  // The command runs in src but reports the folder above it, so the workspace is found by
  // searching upwards. The active slice line follows the base commit directly, with no changeset
  // between them.
  EXPECT_NE(std::string::npos,
            r.out.find("workspace: " + root.string() + "\nworkspace_slice: acme:web\nbase_commit: sha256:base\n"
                       "active_slice: acme:web (workspace)\n"))
      << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("current_changeset")) << r.out;

  // The base commit here differs from the one in slice.json, to show that state.json wins when
  // both have one.
  WriteFile(root / ".tw/state.json",
            R"({"current_changeset_id":"cs_0123456789abcdef","current_patchset_id":"ps_2","base_commit_id":"sha256:newer"})");
  r = Tw({"-C", (root / "src").string(), "context"});
  // The text form drops "cs_" and keeps ten characters: cs_0123456789abcdef is shown as
  // 0123456789. The JSON below keeps the full id.
  EXPECT_NE(std::string::npos,
            r.out.find("base_commit: sha256:newer\ncurrent_changeset: 0123456789\nactive_slice: acme:web (workspace)\n"))
      << r.Describe();

  r = Tw({"context", "--json"}, {.cwd = root / "src"});
  Json doc = ParseOut(r.out);
  EXPECT_EQ(Json::parse(R"({"root":")" + root.string() + R"(","ref":"acme:web","slice_id":"sl_1",
      "definition_hash":"dh1","included_paths":["/acme/web"],"base_commit_id":"sha256:newer",
      "current_changeset_id":"cs_0123456789abcdef","current_patchset_id":"ps_2"})"),
            doc["workspace"])
      << r.Describe();
  EXPECT_EQ("acme:web", doc["active_slice"]);
  EXPECT_EQ("workspace", doc["active_slice_source"]);

  // Naming fields after --json= limits the document to them, here without the workspace member.
  // The exact text also fixes the two-space indent.
  r = Tw({"context", "--json=active_slice,active_slice_source"}, {.cwd = root});
  EXPECT_EQ("{\n  \"active_slice\": \"acme:web\",\n  \"active_slice_source\": \"workspace\"\n}\n", r.out)
      << r.Describe();
}

// Ids from a state file that carry terminal controls (short, cut in the
// middle of an escape, or without their prefix) are shown escaped, never
// raw; the JSON keeps them as they are.
TEST_F(ContextE2E, IdsWithTerminalControlsAreEscaped) {
  // The third literal is split because a hex escape takes every hex digit that follows: joined,
  // \x9b31 would be read as one escape. Its bytes c2 9b are the UTF-8 form of U+009B, a control
  // that starts a terminal sequence without an ESC.
  const std::string cases[] = {"cs_\x1b]0;pwned\x07\x1b[31mred", "\x1b[2J", "cs_\xc2\x9b" "31m", "cs_ab\ncd"};
  for (const std::string& id : cases) {
    SCOPED_TRACE(id);
    // A hash names the folder, which keeps the control characters out of the path and gives each
    // id a folder of its own.
    auto root = MakeDir("ws-" + std::to_string(std::hash<std::string>{}(id)));
    // The base commit carries an escape as well, so the byte check covers two printed fields.
    // dump() writes the controls as JSON escapes, which keeps state.json valid.
    Json state = {{"current_changeset_id", id}, {"base_commit_id", "sha256:\x1b[1mbold"}};
    WriteFile(root / ".tw/slice.json",
              R"({"account":"acme","slice":"web","slice_id":"sl_1","definition_hash":"dh1",)"
              R"("included_paths":["/acme/web"],"base_commit_id":"sha256:base"})");
    WriteFile(root / ".tw/state.json", state.dump());
    RunResult r = Tw({"context"}, {.cwd = root});
    ASSERT_EQ(0, r.exitCode) << r.Describe();
    EXPECT_NE(std::string::npos, r.out.find("\ncurrent_changeset: ")) << r.out;
    // The bytes must be unsigned: where char is signed, 0x9b would be negative and fail the range
    // test for the wrong reason, as would any other byte above 0x7f.
    for (unsigned char c : r.out) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7f && c != 0x9b)) << int(c) << r.out;
    r = Tw({"context", "--json"}, {.cwd = root});
    // Reading the JSON back must give the very id that was stored, so escaping belongs to the text
    // form alone.
    EXPECT_EQ(id, ParseOut(r.out)["workspace"]["current_changeset_id"]) << r.Describe();
  }
}

TEST_F(ContextE2E, DamagedWorkspaceFails) {
  auto root = MakeDir("broken");
  // A .tw folder without slice.json counts as a damaged workspace, not as being outside one.
  std::filesystem::create_directories(root / ".tw");
  RunResult r = Tw({"context", "--json"}, {.cwd = root});
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  EXPECT_EQ("", r.out);
  EXPECT_EQ("workspace_damaged", ErrorDoc(r)["code"]);

  // Here slice.json is good and only state.json cannot be parsed. The run still fails with nothing
  // on standard output, rather than reporting half a workspace.
  auto bad = Workspace("{not json");
  r = Tw({"context"}, {.cwd = bad});
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  EXPECT_EQ("", r.out);
}

// Goes through three sign-in states in one home: a good token, a refused one, and a configuration
// without one. Each replaces the configuration before it.
TEST_F(ContextE2E, SignedIn) {
  auto& s = StartServer();
  s.model().AddUser({.username = "alice", .token = "tok-alice"});
  s.model().PutAccount({.name = "acme", .kind = "organization"});
  s.model().SetMembership("acme", "user_alice", "writer");
  SignIn("tok-alice");
  RunResult r = Tw({"context", "--json"});
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  Json doc = ParseOut(r.out);
  EXPECT_EQ(true, doc["signed_in"]) << r.out;
  EXPECT_EQ(s.address(), doc["server_addr"]);
  EXPECT_EQ("user_alice", doc["subject_id"]);
  // Outside a workspace the user's home slice becomes the active one, and the source member says
  // so.
  EXPECT_EQ("alice:home", doc["active_slice"]);
  EXPECT_EQ("signed_in_home", doc["active_slice_source"]);
  EXPECT_FALSE(doc.contains("auth_reason")) << r.out;
  auto call = s.journal().Last("AuthService/GetAuthStatus");
  // Stops the test if no such call was recorded, since the next line dereferences it.
  ASSERT_TRUE(call);
  EXPECT_EQ("Bearer tok-alice", call->Authorization());

  r = Tw({"context"});
  EXPECT_NE(std::string::npos, r.out.find("server: " + s.address() + "\nauth: signed in as user_alice\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("active_slice: alice:home (signed_in_home)\n")) << r.out;

  // A token the server refuses is reported, not failed.
  SignIn("tok-wrong");
  r = Tw({"context", "--json"});
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  doc = ParseOut(r.out);
  EXPECT_EQ(false, doc["signed_in"]);
  EXPECT_EQ("invalid_token", doc["auth_reason"]);
  // The home slice depends on a valid sign-in, so it disappears along with it.
  EXPECT_FALSE(doc.contains("active_slice"));

  // A configuration without a token.
  WriteConfigText(R"({"server_addr":"127.0.0.1:1","token":""})");
  r = Tw({"context", "--json"});
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  doc = ParseOut(r.out);
  // A file with an address but an empty token is told apart from no file at all, which gives
  // not_logged_in. The address is still reported.
  EXPECT_EQ("invalid_config", doc["auth_reason"]);
  EXPECT_EQ("127.0.0.1:1", doc["server_addr"]);
}

}  // namespace
}  // namespace tw::e2e
