// The secret commands (ls, create, update, rm) and the value reader through
// the binary.
#include "base/strings.h"
#include "e2e/slices/slices_e2e.h"
#include "proto/core/v1/secret.pb.h"

namespace tw::e2e {
namespace {

namespace api = tarnwick::core::v1;

// Runs tw's secret commands in a chosen folder with a chosen stdin, then compares the printed text
// with the request the test server recorded. LastRequest shows what was sent, and Calls counts
// requests since the journal was last cleared, so a check for zero calls is preceded by a Clear.
// Secrets stay on the server for the rest of a test, so later steps build on what earlier ones
// created. The values themselves must show up only in requests, not in output or trace files.
class SecretE2E : public SlicesE2E {
 protected:
  void SetUp() override {
    Start();
    // The workspace includes /acme, so acme/web below its root stands for the path /acme/web. The
    // create test relies on this mapping for its default account and scope.
    ws_ = Workspace("ws", R"({"account":"acme","slice":"home","included_paths":["/acme"]})");
    std::filesystem::create_directories(ws_ / "acme" / "web");
  }
  // Sets the working folder and stdin together, for runs where the folder decides the account and
  // scope.
  RunResult TwAtIn(const std::vector<std::string>& args, const std::filesystem::path& cwd, const std::string& in) {
    RunOptions o;
    o.cwd = cwd;
    o.stdinData = in;
    return Tw(args, o);
  }
  std::filesystem::path ws_;
};

TEST_F(SecretE2E, CreateTakesTheWorkspaceFolderAndItsAccount) {
  // The name is padded and the value ends in a line feed; both are trimmed, giving API_KEY and k-1
  // below.
  RunResult r = TwAtIn({"secret", "create", " API_KEY "}, ws_ / "acme" / "web", "k-1\n");
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  auto req = LastRequest<api::CreateSecretRequest>("SecretService/CreateSecret");
  EXPECT_EQ("acme", req.account());  // the folder's account, not the default one (alice)
  EXPECT_EQ("API_KEY", req.name());
  EXPECT_EQ("k-1", req.value());
  ASSERT_EQ(1, req.scope().paths_size());
  EXPECT_EQ("/acme/web", req.scope().paths(0));
  // The id between prefix and suffix is not known in advance, so only the text around it is
  // compared.
  EXPECT_TRUE(HasPrefix(r.out, "created secret API_KEY (sec_")) << r.out;
  EXPECT_TRUE(HasSuffix(r.out, ") in acme for /acme/web\n")) << r.out;

  // No scope and no workspace folder: refused before the value is read.
  server().journal().Clear();
  // Signed out and with an empty journal, the refusals below have to come from tw itself; the
  // single Calls check after both loops covers them together.
  SignOut();
  // The workspace root lies above /acme and so names no account, while the other folder is in no
  // workspace. Both must end in the same message.
  for (const auto& dir : {ws_, MakeDir("outside")}) {
    RunResult none = TwAtIn({"secret", "create", "API_KEY"}, dir, "v\n");
    EXPECT_EQ("choose the folders it applies to with --path (or run inside a workspace folder)\nhint: A secret reaches "
              "the CI checks and triggers defined in its folders and below them; --path /<account> applies it to the "
              "whole account.\n",
              none.err);
  }
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"secret", "create", "api_key", "--path", "/acme"},
       "secret name must match ^[A-Z_][A-Z0-9_]*$\nhint: Use an environment-variable style name such as CI_TOKEN.\n"},
      {{"secret", "update", "X", "--path", "/acme", "--add-path", "/acme/a"},
       "use --path/--slice, or --add-path/--remove-path, not both\n"},
      {{"secret", "update", "X"},
       "nothing to change\nhint: Pass --value to replace the value (read from stdin), or change the folders with "
       "--path, --slice, --add-path or --remove-path.\n"},
  };
  // A usable value is piped in, so only the arguments can cause the refusal.
  for (const Case& c : cases) {
    EXPECT_EQ(c.err, TwIn(c.args, "v").err) << Join(c.args, " ");
  }
  EXPECT_EQ(0u, Calls());
  SignInAs("tok-alice");

  // An explicit --path without --account: the default account, whatever the path.
  RunResult other = TwIn({"secret", "create", "X", "--path", "/acme/x"}, "v");
  // The account is not derived from the path: /acme/x goes out under alice, and the run fails only
  // after that request was recorded.
  EXPECT_EQ("alice", LastRequest<api::CreateSecretRequest>("SecretService/CreateSecret").account());
  EXPECT_EQ(1, other.exitCode);

  // In the last case the first .. leads from /acme to the root and the second would climb above
  // it.
  const Case paths[] = {
      {{"secret", "create", "X", "--path", "acme/web"},
       "--path acme/web must be absolute, starting with /<account>\nhint: For example --path /acme/services, or --path "
       "/acme for the whole account.\n"},
      {{"secret", "create", "X", "--path", "/"}, "--path /: path must include at least an account segment: \"/\"\n"},
      {{"secret", "create", "X", "--path", "/acme/../.."}, "--path /acme/../..: path escapes root: \"/acme/../..\"\n"},
  };
  // The create for X above did reach the server and would otherwise be counted here.
  server().journal().Clear();
  for (const Case& c : paths) EXPECT_EQ(c.err, TwIn(c.args, "v").err) << Join(c.args, " ");
  EXPECT_EQ(0u, Calls("SecretService/CreateSecret"));
  // Surrounding spaces and the trailing slash are dropped, so /acme/web is sent.
  ASSERT_EQ(0, TwIn({"secret", "create", "Y", "--account", "acme", "--path", " /acme/web/ "}, "v").exitCode);
  EXPECT_EQ("/acme/web", LastRequest<api::CreateSecretRequest>("SecretService/CreateSecret").scope().paths(0));
}

TEST_F(SecretE2E, PipedValues) {
  struct Case {
    const char* name;
    std::string in;
    std::string stored;  // empty: refused
    std::string err;
  };
  const std::string big(49152, 'v');
  // At most one line ending is dropped, and the limit applies to what is left: 49152 bytes plus CR
  // LF pass, 49153 bytes do not. A lone line feed leaves nothing and counts as empty. The NUL case
  // passes a length of 5 because a plain C string would end after ab.
  const Case cases[] = {
      {"CR LF dropped", "tok\r\n", "tok", ""},
      {"two line feeds keep one", "tok\n\n", "tok\n", ""},
      {"inner white space kept", " a\tb \n", " a\tb ", ""},
      {"48 KiB and CR LF", big + "\r\n", big, ""},
      {"48 KiB and one byte", big + "v", "", "a secret value can be at most 48 KiB\n"},
      {"a NUL byte", std::string("ab\0cd", 5), "",
       "the value of V holds a NUL byte, which no environment can carry\nhint: Pass a value without NUL bytes "
       "(base64-encode binary data).\n"},
      {"empty", "", "", "no value was given for V\nhint: Pipe it in (printf %s \"$TOKEN\" | tw secret ...), or run the "
                        "command in a terminal and type it.\n"},
      {"a lone line feed", "\n", "", "no value was given for V\nhint: Pipe it in (printf %s \"$TOKEN\" | tw secret "
                                     "...), or run the command in a terminal and type it.\n"},
  };
  // Gives every case its own folder (/acme/p0, /acme/p1 and so on), so the secrets named V never
  // share a scope.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server().journal().Clear();
    std::string path = "/acme/p" + std::to_string(n++);
    RunResult r = TwIn({"secret", "create", "V", "--account", "acme", "--path", path}, c.in);
    // An empty stored value can mark a refusal because an empty piped value is itself refused.
    if (c.stored.empty()) {
      EXPECT_EQ(c.err, r.err);
      EXPECT_EQ(0u, Calls("SecretService/CreateSecret"));
      continue;
    }
    ASSERT_EQ(0, r.exitCode) << r.Describe();
    EXPECT_EQ(c.stored, LastRequest<api::CreateSecretRequest>("SecretService/CreateSecret").value());
  }
}

TEST_F(SecretE2E, HiddenPromptOnATerminal) {
  RunOptions o;
  o.env = {{"TW_TRACE", (home() / "trace.jsonl").string()}};
  auto pty = TwPty({"secret", "create", "PTY_SECRET", "--account", "acme", "--path", "/acme"}, o);
  ASSERT_TRUE(pty);
  // Waits for the prompt before typing, since text sent earlier could be echoed before the
  // terminal's echo is off.
  ASSERT_TRUE(pty->Expect("Value of PTY_SECRET (input is hidden): ")) << pty->Output();
  ASSERT_FALSE(pty->SendLine("hunter2-typed"));
  RunResult r = pty->Wait();
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ("hunter2-typed", LastRequest<api::CreateSecretRequest>("SecretService/CreateSecret").value());
  EXPECT_EQ(std::string::npos, r.out.find("hunter2")) << r.out;  // not echoed
  EXPECT_NE(std::string::npos, r.out.find("created secret PTY_SECRET")) << r.out;
  std::string trace = ReadText(home() / "trace.jsonl");
  // Finding the call proves that the trace was written; without this, the next check would also
  // pass on an empty file.
  EXPECT_NE(std::string::npos, trace.find("SecretService/CreateSecret"));
  EXPECT_EQ(std::string::npos, trace.find("hunter2"));
}

// One scenario whose order matters: DB is created, edited and joined by a second DB, then both are
// removed.
TEST_F(SecretE2E, ListUpdateRemove) {
  EXPECT_EQ("no secrets in acme\n", Tw({"secret", "ls", "--account", "ACME"}).out);
  EXPECT_EQ("{\n  \"secrets\": []\n}\n", Tw({"secret", "list", "--account", "acme", "--json"}).out);
  RunOptions trace;
  trace.env = {{"TW_TRACE", (home() / "trace.jsonl").string()}};
  trace.stdinData = "s3cr3t-value\n";
  RunResult made = Tw({"secret", "create", "DB", "--account", "acme", "--path", "/acme/web", "--path", "/acme/docs",
                       "--json"},
                      trace);
  ASSERT_EQ(0, made.exitCode) << made.Describe();
  Json rec = ParseOut(made.out);
  std::string id = rec["id"];
  // Folders keep the order of the command line: web stays before docs, although sorting would swap
  // them.
  EXPECT_EQ("[\"/acme/web\",\"/acme/docs\"]", rec["paths"].dump());
  EXPECT_FALSE(rec.contains("value"));
  RunResult ls = Tw({"secret", "ls", "--account", "acme"}, trace);
  EXPECT_TRUE(HasPrefix(ls.out, id + "\tDB\t/acme/web,/acme/docs\t")) << ls.out;
  EXPECT_TRUE(HasSuffix(ls.out, " by alice\n")) << ls.out;
  // Searches for part of the value, so a shortened copy would be found too.
  for (const std::string& text : {made.out, made.err, ls.out, ReadText(home() / "trace.jsonl")}) {
    EXPECT_EQ(std::string::npos, text.find("s3cr3t")) << text;
  }

  // --add-path and --remove-path edit the folders in order.
  RunResult edit = Tw({"secret", "update", "DB", "--account", "acme", "--add-path", "/acme/api", "--add-path",
                       "/acme/docs", "--remove-path", "/acme/web", "--remove-path", "/acme/none"});
  ASSERT_EQ(0, edit.exitCode) << edit.Describe();
  // Starting from web, docs: adding api gives web, docs, api; adding docs again changes nothing;
  // removing web leaves docs, api; removing the absent none is ignored. The request carries the
  // resulting list, not the edits.
  auto up = LastRequest<api::UpdateSecretRequest>("SecretService/UpdateSecret");
  // An absent value, as opposed to an empty one, means the stored value stays.
  EXPECT_FALSE(up.has_value());
  EXPECT_EQ("/acme/docs", up.scope().paths(0));
  EXPECT_EQ("/acme/api", up.scope().paths(1));
  EXPECT_EQ("updated secret DB (" + id + ") in acme for /acme/docs,/acme/api\n", edit.out);
  server().journal().Clear();
  RunResult empty = Tw({"secret", "update", id, "--remove-path", "/acme/docs", "--remove-path", "/acme/api"});
  EXPECT_EQ("that would leave DB with no folders\nhint: Delete it with tw secret rm " + id + " instead.\n", empty.err);
  EXPECT_EQ(0u, Calls("SecretService/UpdateSecret"));
  EXPECT_EQ(0u, Calls("SecretService/ListSecrets"));  // a sec_ id needs no lookup
  // --value alone leaves the scope alone.
  ASSERT_EQ(0, TwIn({"secret", "update", id, "--value"}, "new\n").exitCode);
  up = LastRequest<api::UpdateSecretRequest>("SecretService/UpdateSecret");
  EXPECT_EQ("new", up.value());
  EXPECT_FALSE(up.has_scope());

  // Two secrets of one name: by name is ambiguous.
  std::string other = TwIn({"secret", "create", "DB", "--account", "acme", "--path", "/acme/web", "--json"}, "w")
                          .out;
  // The first DB now applies to docs and api and this one to web, so they share only the name.
  std::string id2 = ParseOut(other)["id"];
  // The refusal must delete neither secret, because both are removed further down.
  RunResult amb = Tw({"secret", "rm", "DB", "--account", "acme"});
  EXPECT_EQ("account acme has 2 secrets named DB (" + id + ", " + id2 + ")\nhint: Pass the secret's id.\n", amb.err);
  EXPECT_EQ("no secret NOPE in account acme\nhint: tw secret ls --account acme lists them.\n",
            Tw({"secret", "rm", "NOPE", "--account", "acme"}).err);
  server().journal().Clear();
  EXPECT_EQ("deleted secret " + id2 + "\n", Tw({"secret", "rm", id2}).out);
  EXPECT_EQ(0u, Calls("SecretService/ListSecrets"));
  // With id2 gone, DB names a single secret again and works as an argument. The output gives its
  // id, not the name.
  EXPECT_EQ("{\n  \"deleted\": \"" + id + "\"\n}\n", Tw({"secret", "delete", "DB", "--account", "acme", "--json"}).out);

  // Only owners and admins manage secrets.
  RunOptions bob;
  bob.env = {{"TW_TOKEN", "tok-bob"}};
  bob.stdinData = "v";
  // Bob becomes a member, but only as a writer, so the refusal is about his role and not about
  // missing membership.
  Seed(R"({"accounts": [{"name": "acme", "kind": "organization", "members": [{"username": "bob", "role": "writer"}]}]})");
  RunResult denied = Tw({"secret", "create", "B", "--account", "acme", "--path", "/acme"}, bob);
  EXPECT_TRUE(HasSuffix(denied.err, "hint: Secrets are managed by the account's owners and admins.\n")) << denied.err;
  // A server without account secrets.
  server().RemoveHandler("SecretService/ListSecrets");
  // Comes last because looking up a secret by name needs the removed handler too.
  EXPECT_EQ("this server does not support account secrets\nhint: Upgrade the server, or use tw slice secret.\n",
            Tw({"secret", "ls", "--account", "acme"}).err);
}

}  // namespace
}  // namespace tw::e2e
