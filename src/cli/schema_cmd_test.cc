// Tests of the schema document over a small command tree: entries, usage and
// alias lines, argument names, flag lists and the filter.
#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "cli/command.h"
#include "cli/frame_commands.h"
#include "cli/schema_meta.h"
#include "cli/validators.h"

namespace tw::cli {
namespace {

using V = std::vector<std::string>;

// Objects compared without regard to member order.
nlohmann::json plain(const Json& j) { return nlohmann::json::parse(j.dump()); }

// No test executes a command. The function is there because the schema lists a plain command only
// when it is runnable.
Command::RunFunc noop() {
  return [](const Context&, Command&, const V&) { return Err(); };
}

// The summary ends in two spaces so that the tests notice when trimming is lost. The parent takes
// ownership, and the returned pointer serves for further setup.
Command* add(Command& parent, const std::string& use, bool runnable = true) {
  auto c = std::make_unique<Command>(use, "Summary of " + use + "  ");
  if (runnable) c->Run = noop();
  return parent.AddCommand(std::move(c));
}

// Builds one command tree in which each command stands for a rule of the schema: groups, hidden
// and excluded commands, collapsed ones, aliases and the various usage notations. Adding a command
// here changes the exact lists expected below.
class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& g = root_.PersistentFlags();
    g.String("format", "", "text", "output format", &format_);
    g.String("json", "", "", "emit JSON", &json_).NoOptDefVal = "*";
    g.Bool("quiet", "", false, "quiet", &quiet_);
    g.String("directory", "C", "", "run as if started here", &dir_);
    // Marked hidden just below; it must not show up among the global flags.
    g.Bool("secret-switch", "", false, "hidden", &hidden_);
    g.Lookup("secret-switch")->Hidden = true;

    // Given a Run function as well as the group annotation, so the annotation alone keeps "tw cs"
    // out of the list.
    Command* cs = add(root_, "cs");
    cs->Aliases = {"changeset"};
    cs->Annotations["schema-group"] = "true";
    cs->Run = RequireSubcommand("cs");
    cs->PersistentFlags().String("slice", "", "", "slice", &str_);
    add(*cs, "show [changeset]");
    // Shares its first letters with "show", to prove that the filter compares whole words.
    add(*cs, "showcase");
    add(*cs, "versions [changeset]")->Aliases = {"patchsets"};
    Command* create = add(*cs, "create [title]");
    create->Flags().String("message", "m", "", "message", &str_);
    create->Flags().Bool("yes", "", false, "yes", &bool_);
    // Neither this command nor its visible child may be listed, because hiding cuts off the whole
    // subtree.
    Command* hidden = add(*cs, "secret");
    hidden->Hidden = true;
    add(*hidden, "below");

    add(root_, "write <absolute-path> (--text text|--stdin)");
    root_.FindNext("write")->Flags().String("text", "", "", "text", &str_);
    root_.FindNext("write")->Flags().Bool("stdin", "", false, "stdin", &bool_);
    Command* resolve = add(root_, "resolve <feedback-id> --note <answer>");
    resolve->Flags().String("note", "", "", "note", &str_);
    add(root_, "reorder <changeset> <changeset> [changeset...]");
    add(root_, "zz-schema [command...]");
    add(root_, "browse [account:slice | /account/path | workspace/path | web-page]");
    // Here the flag types decide the outcome: yes is boolean and leaves "<target>" alone, while
    // limit is an integer and consumes the placeholder after it unless joined by "=".
    Command* run = add(root_, "run --yes <target> --limit=<n> <what> --limit <n> <more> [--verbose] [-- command...]");
    run->Flags().Bool("yes", "", false, "yes", &bool_);
    run->Flags().Int("limit", "n", 0, "limit", &int_);
    run->Flags().Bool("verbose", "", false, "verbose", &bool_);
    // The usage writes only "-n", so its type has to be found through the shorthand; being an
    // integer flag, it consumes "<count>".
    Command* shorty = add(root_, "shorty -n <count> [thing]");
    shorty->Flags().Int("limit", "n", 0, "limit", &int_);
    Command* bools = add(root_, "bools -y <target>");
    bools->Flags().Bool("yes", "y", false, "yes", &bool_);

    // Its alias and its child "bash" must both stay out of the document, since a collapsed command
    // stands for everything below it.
    Command* completion = add(root_, "completion");
    completion->Annotations["schema-collapsed"] = "true";
    completion->Annotations["schema-use"] = "tw completion <shell>";
    completion->Annotations["schema-summary"] = "  print a script  ";
    completion->Aliases = {"comp"};
    add(*completion, "bash");

    // Not runnable and without an annotation: it gets no entry, yet its leaf does.
    Command* plain = add(root_, "plaingroup", false);
    add(*plain, "leaf");
    add(root_, "excluded")->Annotations["schema-excluded"] = "true";
    // Deprecation does not remove a command from the schema, unlike the exclusion on the line
    // before.
    add(root_, "old")->Deprecated = "use new";
    Command* declared = add(root_, "zz-declared");
    WithSchemaOutputFields(declared, {"id", "name"});
    // An empty declaration differs from none at all: this entry carries an empty "machine_output",
    // while "tw old" has no such member.
    Command* empty = add(root_, "zz-empty");
    WithSchemaOutputFields(empty, {});
  }

  // A failed build is recorded and a null document returned, so the calling test goes on and
  // reports its own mismatches too.
  Json doc(const V& filter = {}) {
    auto d = buildSchemaDocument(root_, filter);
    EXPECT_TRUE(d) << d.error().Text();
    return d ? *d : Json();
  }
  // Builds the document anew on each call and finds the entry by its exact usage line. A missing
  // entry fails the test and gives an empty object, which callers can still index.
  Json entry(const std::string& use) {
    Json d = doc();
    for (const auto& e : d["commands"]) {
      if (e["use"] == use) return e;
    }
    ADD_FAILURE() << "no entry " << use;
    return Json::object();
  }
  V uses(const Json& d) {
    V out;
    for (const auto& e : d["commands"]) out.push_back(e["use"]);
    return out;
  }

  Command root_{"tw", "Tarnwick native CLI"};
  // The flags are defined with the addresses of these members. Several share one, which does no
  // harm because no test parses or reads values.
  std::string format_, json_, dir_, str_;
  bool quiet_ = false, hidden_ = false, bool_ = false;
  int int_ = 0;
};

// Siblings come out by name and not in the order added: "cs" was added first but follows "bools".
// As the whole list is compared, it also proves that the group, hidden and excluded commands and
// the children of "completion" are absent.
TEST_F(SchemaTest, EntriesDepthFirstByName) {
  EXPECT_EQ((V{"tw bools -y <target>", "tw browse [account:slice | /account/path | workspace/path | web-page]",
               "tw completion <shell>", "tw cs create [title]", "tw cs show [changeset]", "tw cs showcase",
               "tw cs versions [changeset]", "tw old", "tw plaingroup leaf",
               "tw reorder <changeset> <changeset> [changeset...]", "tw resolve <feedback-id> --note <answer>",
               "tw run --yes <target> --limit=<n> <what> --limit <n> <more> [--verbose] [-- command...]",
               "tw shorty -n <count> [thing]", "tw write <absolute-path> (--text text|--stdin)", "tw zz-declared",
               "tw zz-empty", "tw zz-schema [command...]"}),
            uses(doc()));
}

TEST_F(SchemaTest, DocumentShape) {
  Json d = doc();
  EXPECT_EQ("v1", d["schema_version"]);
  // The member is left out without a filter, not written as an empty string.
  EXPECT_FALSE(d.contains("filter"));
  EXPECT_EQ(nlohmann::json::parse(R"({"stream":"stderr","shape":{"error":{
      "code":"stable snake_case error code","message":"human-readable message","hint":"optional next action",
      "remediation_command":"optional suggested CLI command to recover",
      "remediation_url":"optional web URL to recover","retriable":"boolean"}}})"),
            plain(d["error_output"]));
  // Only the type is checked, since the topics come from helpTopics() and not from this tree.
  EXPECT_TRUE(d["help_topics"].is_array());
  // Array order counts, so this also fixes the sorting by name. The hidden switch is missing, and
  // "values" and "default" appear for the format flag alone.
  EXPECT_EQ(nlohmann::json::parse(R"([
      {"name":"--directory","description":"run as if started here","shorthand":"-C"},
      {"name":"--format","description":"output format","values":["text","json","medium"],"default":"text"},
      {"name":"--json","description":"emit JSON"},
      {"name":"--quiet","description":"quiet"}])"),
            plain(d["global_flags"]));
}

TEST_F(SchemaTest, EntryMembers) {
  Json show = entry("tw cs show [changeset]");
  EXPECT_EQ("Summary of show [changeset]", show["summary"]);
  EXPECT_EQ(true, show["writes_stdout"]);
  // "show" has no alias of its own; this line comes from the parent's alias.
  EXPECT_EQ(Json::parse(R"(["tw changeset show [changeset]"])"), show["aliases"]);
  EXPECT_EQ(Json::parse(R"(["changeset"])"), show["args"]);
  // "--slice" is inherited from "cs". The root's flags are not repeated in the entries.
  EXPECT_EQ(Json::parse(R"(["--slice"])"), show["flags"]);

  // Two names on each level give four lines; the regular one is dropped and the rest keep the
  // order in which the last level varies fastest.
  Json versions = entry("tw cs versions [changeset]");
  EXPECT_EQ(Json::parse(R"(["tw cs patchsets [changeset]","tw changeset versions [changeset]",
                             "tw changeset patchsets [changeset]"])"),
            versions["aliases"]);

  // Flags of a parent's persistent set come first; shorthands follow names.
  EXPECT_EQ(Json::parse(R"(["--slice","--message","-m","--yes"])"), entry("tw cs create [title]")["flags"]);

  // Summary and usage come from the annotations, the summary trimmed. The argument is read from
  // the annotated line, because the command's Use is just "completion".
  Json completion = entry("tw completion <shell>");
  EXPECT_EQ("print a script", completion["summary"]);
  EXPECT_FALSE(completion.contains("aliases"));
  EXPECT_EQ(Json::parse(R"(["shell"])"), completion["args"]);

  // A command without aliases, arguments, flags or declared output has none of these members,
  // rather than empty ones.
  Json old = entry("tw old");
  EXPECT_FALSE(old.contains("aliases"));
  EXPECT_FALSE(old.contains("args"));
  EXPECT_FALSE(old.contains("flags"));
  EXPECT_FALSE(old.contains("machine_output"));

  EXPECT_EQ(Json::parse(R"(["id","name"])"), entry("tw zz-declared")["machine_output"]);
  // Presence is asserted first, so that a lost member is reported as such before its value is
  // compared.
  ASSERT_TRUE(entry("tw zz-empty").contains("machine_output"));
  EXPECT_EQ(Json::array(), entry("tw zz-empty")["machine_output"]);
}

// Looks each case up by its full usage line and compares the names taken from it. In "browse" the
// blanks lie inside brackets, so the whole choice is one argument; in "reorder" three placeholders
// give one name.
TEST_F(SchemaTest, ArgumentNames) {
  struct Case {
    std::string use;
    Json want;  // null: no args member
  };
  const Case cases[] = {
      {"tw write <absolute-path> (--text text|--stdin)", Json::parse(R"(["absolute-path"])")},
      {"tw resolve <feedback-id> --note <answer>", Json::parse(R"(["feedback-id"])")},
      {"tw reorder <changeset> <changeset> [changeset...]", Json::parse(R"(["changeset"])")},
      {"tw zz-schema [command...]", Json::parse(R"(["command"])")},
      {"tw browse [account:slice | /account/path | workspace/path | web-page]",
       Json::parse(R"(["account:slice | /account/path | workspace/path | web-page"])")},
      // A boolean flag keeps the next placeholder; a value flag with "=" too;
      // a value flag without it swallows its placeholder.
      {"tw run --yes <target> --limit=<n> <what> --limit <n> <more> [--verbose] [-- command...]",
       Json::parse(R"(["target","what","more","command"])")},
      {"tw shorty -n <count> [thing]", Json::parse(R"(["thing"])")},
      {"tw bools -y <target>", Json::parse(R"(["target"])")},
      {"tw cs showcase", Json()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.use);
    Json e = entry(c.use);
    // A default-constructed Json is null, which marks the case where the member must be absent.
    if (c.want.is_null()) {
      EXPECT_FALSE(e.contains("args")) << e.dump();
    } else {
      EXPECT_EQ(c.want, e["args"]);
    }
  }
}

TEST_F(SchemaTest, Filter) {
  // The group has no entry itself, but its name selects all listed commands below it.
  EXPECT_EQ((V{"tw cs create [title]", "tw cs show [changeset]", "tw cs showcase", "tw cs versions [changeset]"}),
            uses(doc({"cs"})));
  // Case and the doubled blank make no difference, and "showcase" is not matched.
  EXPECT_EQ((V{"tw cs show [changeset]"}), uses(doc({"CS  Show"})));
  EXPECT_EQ((V{"tw cs show [changeset]"}), uses(doc({"cs", "show"})));
  EXPECT_EQ((V{"tw cs show [changeset]"}), uses(doc({"tw", "cs", "show"})));
  // Matching through an alias of the parent, or of the command itself in the next check, still
  // reports the regular usage line.
  EXPECT_EQ((V{"tw cs versions [changeset]"}), uses(doc({"changeset versions"})));
  EXPECT_EQ((V{"tw cs versions [changeset]"}), uses(doc({"cs", "patchsets"})));
  // A blank argument holds no words and so selects everything, but it is echoed exactly as given.
  Json blank = doc({"   "});
  EXPECT_EQ(uses(doc()), uses(blank));
  EXPECT_EQ("   ", blank["filter"]);
  // The program name alone is removed before matching and likewise selects everything, while
  // "filter" keeps the original text.
  Json tw = doc({"tw"});
  EXPECT_EQ(uses(doc()), uses(tw));
  EXPECT_EQ("tw", tw["filter"]);
  EXPECT_EQ("cs show", doc({"cs", "show"})["filter"]);

  // Calls the builder directly because doc() would record the expected error as a failure. The
  // message joins the arguments as they were given.
  auto none = buildSchemaDocument(root_, {"nosuch", "x"});
  ASSERT_FALSE(none);
  auto e = AsError(none.error());
  ASSERT_TRUE(e);
  EXPECT_EQ("not_found", e->Code);
  EXPECT_EQ("no command matching nosuch x", e->Message);
  EXPECT_EQ("Run tw schema to inspect all available commands.", e->Hint);
}

}  // namespace
}  // namespace tw::cli
