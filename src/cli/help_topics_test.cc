// Tests of the help command and its topics.
#include "cli/help_topics.h"

#include <sstream>

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "cli/schema_meta.h"

namespace tw::cli {
namespace {

// Runs the help command inside a small command tree and compares what it prints and which errors
// it returns. The fixture sends the tree's output to a string stream and installs the help command
// on the root; its run method executes an argument list as a user would type it. Other tests call
// the writers directly or read the topic list, with no tree at all. Output adds up in the stream,
// so a test that needs a clean start builds a new fixture.
struct helpTree {
  std::unique_ptr<Command> root = std::make_unique<Command>("tw", "Tarnwick native CLI");
  std::ostringstream out;
  helpTree() {
    root->SetOut(&out);
    // The handlers do nothing and succeed, so whatever lands in the stream comes from help.
    root->Run = [](auto&, auto&, auto&) { return Err(); };
    auto* cs = root->AddCommand(std::make_unique<Command>("cs", "Changesets"));
    cs->Run = [](auto&, auto&, auto&) { return Err(); };
    cs->AddCommand(std::make_unique<Command>("create", "Create a changeset"))->Run = [](auto&, auto&, auto&) {
      return Err();
    };
    root->SetHelpCommand(helpCommand());
  }
  Err run(const std::vector<std::string>& args) { return root->Execute(Context::Background(), args); }
};

TEST(HelpTopicsTest, TopicListFormat) {
  std::ostringstream out;
  ASSERT_FALSE(writeHelpTopicList(out));
  // Compares the whole text, so a changed summary, order or column width in the topic list has to
  // be repeated here.
  EXPECT_EQ(
      "\nHELP TOPICS\n"
      "  environment:  Environment variables used by tw\n"
      "  formatting:   Text, JSON, and error output conventions\n"
      "  exit-codes:   Exit codes returned by tw\n"
      "  paths:        Account-rooted path rules\n"
      "  slices:       Home slices, custom slices, and slice slugs\n"
      "  automations:  Run HTTP hooks, JS workers, bash containers, or checks on folder events or manually\n"
      "  secrets:      Pass secret values to the CI checks of some folders\n",
      out.str());
}

TEST(HelpTopicsTest, BareHelpIsRootHelpThenTopics) {
  helpTree t;
  ASSERT_FALSE(t.run({"help"}));
  std::string got = t.out.str();
  helpTree u;
  // A second tree keeps this output apart from the first. Joining it with the separately written
  // topic list gives the exact text expected from a bare "help", without spelling out the root's
  // help here.
  ASSERT_FALSE(u.run({"--help"}));
  std::ostringstream list;
  ASSERT_FALSE(writeHelpTopicList(list));
  EXPECT_EQ(u.out.str() + list.str(), got);
  // The help command has to show up in the root's own command list as well.
  EXPECT_NE(std::string::npos, got.find("  help        Help about any command or topic\n"));
}

TEST(HelpTopicsTest, TopicBodyEndsWithOneNewline) {
  std::ostringstream out;
  // Three trailing newlines shrink to one.
  ASSERT_FALSE(writeHelpTopic(out, {"x", "y", "body\n\n\n"}));
  EXPECT_EQ("body\n", out.str());
  helpTree t;
  ASSERT_FALSE(t.run({"help", "exit-codes"}));
  // A position of 0 means the output begins with this line, with nothing printed ahead of it.
  EXPECT_EQ(0u, t.out.str().find("Exit codes returned by tw:\n"));
  EXPECT_EQ('\n', t.out.str().back());
  // Looks at the character before the last, which would be a newline if the body ended with a
  // blank line.
  EXPECT_NE('\n', t.out.str()[t.out.str().size() - 2]);
}

TEST(HelpTopicsTest, CommandHelpAndFailures) {
  {
    helpTree t;
    ASSERT_FALSE(t.run({"help", "cs", "create"}));
    // Pins only the beginning, so the flag section may change freely.
    EXPECT_EQ(0u, t.out.str().find("Create a changeset\n\nUsage:\n  tw cs create [flags]\n"));
  }
  struct Case {
    std::vector<std::string> args;
    std::string code, message, hint;
  };
  // The first three rows reach the help command's own lookup, and the message repeats all the
  // words given, not just the one that failed. The last row differs because "paths" is a
  // subcommand of help: its own argument check refuses the extra word, hence the other code and
  // the usage hint.
  const Case cases[] = {
      {{"help", "nosuch"}, "unknown_help_topic", "unknown help topic or command: nosuch",
       "Run tw help to list available help topics."},
      {{"help", "help"}, "unknown_help_topic", "unknown help topic or command: help",
       "Run tw help to list available help topics."},
      {{"help", "cs", "nosuch"}, "unknown_help_topic", "unknown help topic or command: cs nosuch",
       "Run tw help to list available help topics."},
      {{"help", "paths", "extra"}, "unexpected_args", "unexpected arguments: extra", "Usage: tw help paths"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A fresh tree for each row, so the check for empty output below is not upset by an earlier
    // row.
    helpTree t;
    auto e = AsError(t.run(c.args));
    ASSERT_TRUE(e);
    EXPECT_EQ(c.code, e->Code);
    EXPECT_EQ(c.message, e->Message);
    EXPECT_EQ(c.hint, e->Hint);
    // A failed lookup must print nothing; the error alone carries the message.
    EXPECT_EQ("", t.out.str());
  }
}

TEST(HelpTopicsTest, SchemaAnnotationsAndTopicOrder) {
  auto help = helpCommand();
  EXPECT_TRUE(AnnotationTrue(*help, kSchemaCollapsed));
  EXPECT_EQ("tw help <topic>", help->Annotation(kSchemaUse));
  EXPECT_EQ("show help for a command or CLI topic", help->Annotation(kSchemaSummary));
  // The output fields are declared as an empty list, which must still count as declared.
  EXPECT_TRUE(AnnotationTrue(*help, kSchemaOutputSet));
  std::vector<std::string> names;
  for (auto& c : help->CommandsInOrder()) names.push_back(c->Name());
  // The order of the topic table, not alphabetical order: "formatting" precedes "exit-codes".
  EXPECT_EQ((std::vector<std::string>{"environment", "formatting", "exit-codes", "paths", "slices", "automations",
                                      "secrets"}),
            names);
}

TEST(HelpTopicsTest, BodiesCarryTheirPoints) {
  // Strings each guide must contain, keyed by topic name. They are matched literally, spaces
  // included, so a phrase that gets wrapped over two lines in the text no longer matches.
  std::map<std::string, std::vector<std::string>> want = {
      {"environment",
       {"TW_SERVER_ADDR", "TARNWICK_GRPC_ADDR", "TARNWICK_SERVER_ADDR", "50051", "TW_WEB_URL", "TARNWICK_WEB_URL",
        "TW_GATEWAY_URL", "TARNWICK_GATEWAY_URL", "TW_HTTP_ADDR", "TARNWICK_HTTP_ADDR", "TW_CLIENT_CACHE_DIR",
        "TARNWICK_CLIENT_CACHE_DIR", "TW_NO_UPDATE_CHECK=1", "tw upgrade --check", "NO_COLOR", "TERM=dumb",
        "TW_TLS", "TW_INSECURE", "TW_TOKEN", "TW_TRACE"}},
      {"formatting", {"--json=", "--format json", "--jq", "--template", "signed_in", "active_slice_source",
                      "\"retriable\"", "--quiet", "--no-color", "tw schema"}},
      {"exit-codes", {"  0", "  1", "  2", "  3", "  4", "tw modify"}},
      {"paths", {"/zorn", "/acme", "zorn/hello/readme.md", "tw shell"}},
      {"slices", {"zorn/home", "/zorn, not /zorn/home", "zorn/dotfiles", "authoring slice"}},
      {"automations", {"automations.yaml", "runtime:", "size:", "checkout:", "run:", "X-Tarnwick-Signature-256",
                       "tw auto ls", "tw auto inspect", "tw auto runs", "tw auto show", "tw auto logs", "tw auto run",
                       "tw auto rerun", "tw auto cancel", "@sha256:", "tw.setOutput", "tw-auto set-output",
                       "${{ steps.<id>.outputs.<key> }}", "TARNWICK_SECRETS_DIR", "started_by: automation"}},
      {"secrets", {"tw secret create", "--path", "--slice", "tw secret ls", "--add-path", "--value", "tw secret rm",
                   "tarnwick-secret:", "tw secret env", "-o", "600", "tw slice secret", "***"}},
  };
  for (const helpTopic& t : helpTopics()) {
    // Indexing the map adds an empty list for a name it lacks, so a new topic is checked only once
    // it has an entry above.
    for (const std::string& point : want[t.Name]) {
      EXPECT_NE(std::string::npos, t.Body.find(point)) << t.Name << " lacks " << point;
    }
  }
}

}  // namespace
}  // namespace tw::cli
