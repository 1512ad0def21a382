// tw schema, tw help and tw version through the real binary.
#include "frame_e2e.h"

namespace tw::e2e {
namespace {

using V = std::vector<std::string>;

// Runs the tw binary and checks what schema, help and version print, together with their exit
// codes and error texts. The schema tests parse stdout into one JSON document, list its commands
// with Uses and pick single ones with Entry. Where two outputs have to agree, one run of the
// binary is compared with another instead of with fixed text, so such a check goes on holding when
// the command list changes.
class SchemaE2E : public FrameE2E {
 protected:
  Json Schema(const V& extra = {}) {
    V args = {"schema"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = Tw(args);
    EXPECT_EQ(0, r.exitCode) << r.Describe();
    return ParseOut(r.out);
  }
  // Keeps the document's order, so comparing the result with a literal list checks the order of
  // the commands as well as their presence.
  static std::vector<std::string> Uses(const Json& doc) {
    std::vector<std::string> out;
    for (const auto& e : doc["commands"]) out.push_back(e["use"]);
    return out;
  }
  // The pointer leads into doc, which has to outlive it. A missing command gives null, so callers
  // assert on the result before dereferencing it.
  static const Json* Entry(const Json& doc, const std::string& use) {
    for (const auto& e : doc["commands"]) {
      if (e["use"] == use) return &e;
    }
    return nullptr;
  }
};

TEST_F(SchemaE2E, DescribesEveryCommand) {
  RunResult r = Tw({"schema"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  // rfind with position 0 can match only at the start, so 0 means "begins with". "commands" comes
  // first because the members are sorted by name.
  EXPECT_EQ(0u, r.out.rfind("{\n  \"commands\": [\n", 0)) << "indented, members sorted";
  Json doc = ParseOut(r.out);
  ASSERT_TRUE(doc.is_object()) << r.out.substr(0, 400);
  EXPECT_EQ("v1", doc["schema_version"]);
  EXPECT_FALSE(doc.contains("filter"));
  auto uses = Uses(doc);
  for (const char* want : {"tw alias list", "tw alias set <name> <command>", "tw alias delete <name>",
                           "tw completion <shell>", "tw context", "tw help <topic>", "tw rpc list",
                           "tw rpc call <service>/<method> [request-json]", "tw schema [command...]", "tw version"}) {
    EXPECT_NE(uses.end(), std::find(uses.begin(), uses.end(), want)) << want;
  }
  // Groups are no entries of their own.
  EXPECT_EQ(uses.end(), std::find(uses.begin(), uses.end(), "tw rpc"));
  EXPECT_EQ(uses.end(), std::find(uses.begin(), uses.end(), "tw alias"));
  // Every top-level command listed by help has an entry (or entries below).
  RunResult help = Tw({"--help"});
  for (const char* word : {"context", "alias", "rpc", "schema", "version", "completion", "help"}) {
    // The newline and two spaces before the word, and the space after it, tie the match to a line
    // of the command list; the word inside a sentence would not count.
    ASSERT_NE(std::string::npos, help.out.find("\n  " + std::string(word) + " ")) << word;
    bool found = false;
    // A prefix is enough because groups have no entry: "rpc" is met by "tw rpc list".
    for (const auto& u : uses) found = found || u.rfind("tw " + std::string(word), 0) == 0;
    EXPECT_TRUE(found) << word;
  }

  V flags;
  for (const auto& f : doc["global_flags"]) flags.push_back(f["name"]);
  // The order counts here, and the checks below index into the same array: 1 is --directory and 2
  // is --format. A new flag that sorts before them shifts those indexes.
  EXPECT_EQ((V{"--debug", "--directory", "--format", "--insecure", "--jq", "--json", "--no-color", "--non-interactive",
               "--quiet", "--template", "--trace", "--verbose"}),
            flags);
  EXPECT_EQ("-C", doc["global_flags"][1]["shorthand"]);
  EXPECT_EQ(Json::parse(R"(["text","json","medium"])"), doc["global_flags"][2]["values"]);
  EXPECT_EQ("text", doc["global_flags"][2]["default"]);
  EXPECT_EQ("stderr", doc["error_output"]["stream"]);

  const Json* context = Entry(doc, "tw context");
  ASSERT_TRUE(context);
  EXPECT_EQ(Json::parse(R"(["tw ctx"])"), (*context)["aliases"]);
  EXPECT_EQ("Show resolved CLI context", (*context)["summary"]);
  EXPECT_EQ(true, (*context)["writes_stdout"]);
  const Json* del = Entry(doc, "tw alias delete <name>");
  ASSERT_TRUE(del);
  // Aliases are whole usage lines with their placeholders, not bare words.
  EXPECT_EQ(Json::parse(R"(["tw alias remove <name>","tw alias rm <name>"])"), (*del)["aliases"]);
  EXPECT_EQ(Json::parse(R"(["name"])"), (*del)["args"]);
  const Json* call = Entry(doc, "tw rpc call <service>/<method> [request-json]");
  ASSERT_TRUE(call);
  EXPECT_EQ(Json::parse(R"(["--request","--server","--unauthenticated"])"), (*call)["flags"]);
  // Only the outermost brackets are dropped: "<service>/<method>" gives "service>/<method" and
  // "[request-json]" gives "request-json".
  EXPECT_EQ(Json::parse(R"(["service>/<method","request-json"])"), (*call)["args"]);
  const Json* help_ = Entry(doc, "tw help <topic>");
  ASSERT_TRUE(help_);
  // A command without machine output still has the member, as an empty array, whereas a command
  // without aliases has no aliases member at all.
  EXPECT_EQ(Json::array(), (*help_)["machine_output"]);
  EXPECT_EQ(Json::parse(R"(["topic"])"), (*help_)["args"]);
  EXPECT_FALSE(help_->contains("aliases"));
  const Json* completion = Entry(doc, "tw completion <shell>");
  ASSERT_TRUE(completion);
  EXPECT_EQ(Json::parse(R"(["shell"])"), (*completion)["args"]);
  // Collapsed commands have no entries below them.
  for (const auto& u : uses) {
    EXPECT_FALSE(u.rfind("tw help ", 0) == 0 && u != "tw help <topic>") << u;
    EXPECT_FALSE(u.rfind("tw completion ", 0) == 0 && u != "tw completion <shell>") << u;
  }
  const Json* version = Entry(doc, "tw version");
  ASSERT_TRUE(version);
  EXPECT_EQ(Json::parse(R"(["version","commit","build_date","compiler","dirty"])"), (*version)["machine_output"]);

  V topics;
  for (const auto& t : doc["help_topics"]) topics.push_back(t["name"]);
  // HelpAndTopics runs through the same seven names, so a new topic has to be added in both
  // places.
  EXPECT_EQ((V{"environment", "formatting", "exit-codes", "paths", "slices", "automations", "secrets"}), topics);
}

TEST_F(SchemaE2E, FiltersAndOutputOptions) {
  Json rpc = Schema({"rpc"});
  EXPECT_EQ((V{"tw rpc call <service>/<method> [request-json]", "tw rpc list"}), Uses(rpc));
  EXPECT_EQ("rpc", rpc["filter"]);
  // The filter ignores case, and the words may come as separate arguments or, as in the next
  // check, as one argument that starts with tw.
  EXPECT_EQ((V{"tw rpc list"}), Uses(Schema({"RPC", "List"})));
  EXPECT_EQ((V{"tw rpc list"}), Uses(Schema({"tw rpc list"})));
  // An alias finds its command, which is listed under its main name.
  EXPECT_EQ((V{"tw context"}), Uses(Schema({"ctx"})));
  Json all = Schema();
  // A filter of blanks selects everything, yet is reported back exactly as given.
  Json blank = Schema({"  "});
  EXPECT_EQ(Uses(all), Uses(blank));
  EXPECT_EQ("  ", blank["filter"]);

  RunResult r = Tw({"schema", "nosuch", "x"});
  ExpectTextError(r, 1, "no command matching nosuch x", "Run tw schema to inspect all available commands.");
  EXPECT_EQ("", r.out);

  r = Tw({"schema", "--jq", ".commands[].use"});
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  std::string want;
  // The jq output is expected as bare strings without JSON quotes, one to a line.
  for (const auto& u : Uses(all)) want += u + "\n";
  EXPECT_EQ(want, r.out);

  r = Tw({"schema", "--json=schema_version"});
  EXPECT_EQ("{\n  \"schema_version\": \"v1\"\n}\n", r.out) << r.Describe();
  // Members come out sorted, not in the order asked for: filter stands before schema_version.
  r = Tw({"schema", "--json=schema_version,filter", "rpc"});
  EXPECT_EQ("{\n  \"filter\": \"rpc\",\n  \"schema_version\": \"v1\"\n}\n", r.out) << r.Describe();
  // The template's text is the whole output; no newline is added.
  r = Tw({"schema", "--template", "{{.schema_version}}"});
  EXPECT_EQ("v1", r.out) << r.Describe();
}

class HelpVersionE2E : public FrameE2E {};

TEST_F(HelpVersionE2E, HelpAndTopics) {
  RunResult r = Tw({"help"});
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ(0u, r.out.rfind("Tarnwick native CLI\n", 0)) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\nHELP TOPICS\n  environment:")) << r.out;
  std::string rootHelp = Tw({"--help"}).out;
  EXPECT_EQ(0u, r.out.rfind(rootHelp, 0)) << "tw help starts with the root's help";

  for (const char* topic : {"environment", "formatting", "exit-codes", "paths", "slices", "automations", "secrets"}) {
    SCOPED_TRACE(topic);
    RunResult t = Tw({"help", topic});
    EXPECT_EQ(0, t.exitCode) << t.Describe();
    EXPECT_GT(t.out.size(), 40u);
    EXPECT_EQ('\n', t.out.back());
    EXPECT_NE('\n', t.out[t.out.size() - 2]) << "exactly one trailing newline";
    EXPECT_EQ("", t.err);
  }
  r = Tw({"help", "version"});
  EXPECT_EQ(0, r.exitCode);
  EXPECT_NE(std::string::npos, r.out.find("tw version [flags]")) << r.out;
  EXPECT_EQ(Tw({"version", "--help"}).out, r.out);

  r = Tw({"help", "nosuch"});
  ExpectTextError(r, 1, "unknown help topic or command: nosuch", "Run tw help to list available help topics.");
  r = Tw({"help", "nosuch", "--json"});
  EXPECT_EQ("unknown_help_topic", ErrorDoc(r)["code"]);
}

TEST_F(HelpVersionE2E, Version) {
  RunResult r = Tw({"version"});
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ(0u, r.out.rfind("tw version ", 0)) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\ncompiler: ")) << r.out;
  EXPECT_EQ("", r.err);

  r = Tw({"version", "--json"});
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  Json doc = ParseOut(r.out);
  ASSERT_TRUE(doc.is_object()) << r.out;
  EXPECT_TRUE(doc["version"].is_string());
  EXPECT_TRUE(doc["dirty"].is_boolean());
  EXPECT_TRUE(doc["compiler"].is_string());
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    // Either member may be absent, but one that is present must not be an empty string.
    if (it.key() == "commit" || it.key() == "build_date") {
      EXPECT_NE("", it.value()) << it.key();
    }
  }
  // The text form has to show the same version; the newline after it makes sure that the first
  // line ends there.
  const std::string version = doc["version"];
  EXPECT_EQ(0u, Tw({"version"}).out.rfind("tw version " + version + "\n", 0));

  EXPECT_EQ("", Tw({"version", "--quiet"}).out);
  r = Tw({"version", "--jq", ".version"});
  EXPECT_EQ(version + "\n", r.out) << r.Describe();
  ExpectTextError(Tw({"version", "extra"}), 1, "unexpected arguments: extra",
                  "Usage: tw version [--format text|json] [--json]");
  ExpectTextError(Tw({"version", "one", "two"}), 1, "unexpected arguments: one two",
                  "Usage: tw version [--format text|json] [--json]");
}

}  // namespace
}  // namespace tw::e2e
