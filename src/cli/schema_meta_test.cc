// Tests of the schema metadata: declarations, member lists and the table.
#include "cli/schema_meta.h"

#include <sstream>

#include <gtest/gtest.h>

namespace tw::cli {
namespace {

using V = std::vector<std::string>;

// Exercises how member lists are built, declared, looked up and written, using two small records
// and command trees assembled by hand. The inner record's list is spliced into the outer one, and
// the merged result is then expected both from the template and from commands that declare it.
// Tests build their own commands and options, so the static table is the one thing they share.
struct inner {
  static V JSONFields() { return {"id", "ref"}; }
};
// "ref" arrives twice, from the inner record and from the outer record's own tail. The first is
// kept, so it stays ahead of "web_url".
struct outer {
  static V JSONFields() { return JoinJSONFields({{"kind"}, StructJSONFields<inner>(), {"ref", "web_url"}}); }
};

TEST(SchemaMetaTest, StructJSONFields) {
  EXPECT_EQ((V{"kind", "id", "ref", "web_url"}), StructJSONFields<outer>());
  // Neither a vector nor a map has a static JSONFields(), so the requires test picks the empty
  // branch instead of failing to compile.
  EXPECT_EQ(V{}, StructJSONFields<std::vector<int>>());
  EXPECT_EQ(V{}, (StructJSONFields<std::map<std::string, int>>()));
}

TEST(SchemaMetaTest, DeclarationsWinOverTheTable) {
  Command root("tw", "");
  Command* cs = root.AddCommand(std::make_unique<Command>("cs", ""));
  Command* list = cs->AddCommand(std::make_unique<Command>("list [x]", ""));
  Command* other = cs->AddCommand(std::make_unique<Command>("other", ""));
  Command* arr = cs->AddCommand(std::make_unique<Command>("arr", ""));

  // This runs before any declaration, so the answer comes from the table under "tw cs list". It
  // also shows that the "[x]" in the usage text is not part of the name.
  EXPECT_EQ(V{"changesets"}, *resolveSchemaMachineOutput(root, {cs, list}, *list));
  EXPECT_FALSE(resolveSchemaMachineOutput(root, {cs, other}, *other));

  // The null pointer checks that an absent command in the argument list is skipped while the
  // others are still declared.
  WithSchemaOutput<outer>(list, other, static_cast<Command*>(nullptr));
  EXPECT_EQ("true", list->Annotation(kSchemaOutputSet));
  EXPECT_EQ("kind,id,ref,web_url", list->Annotation(kSchemaOutput));
  // The table still has an entry for this path, but the declaration now hides it.
  EXPECT_EQ((V{"kind", "id", "ref", "web_url"}), *resolveSchemaMachineOutput(root, {cs, list}, *list));
  EXPECT_EQ((V{"kind", "id", "ref", "web_url"}), *resolveSchemaMachineOutput(root, {cs, other}, *other));

  // A non-record declares an empty list that is still present.
  WithSchemaOutput<std::vector<int>>(arr);
  auto names = resolveSchemaMachineOutput(root, {cs, arr}, *arr);
  // Asserted before the list is dereferenced: the optional must be engaged although the list is
  // empty.
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
}

TEST(SchemaMetaTest, OnlyExactTrueCounts) {
  Command cmd("x", "");
  for (const char* v : {"True", "yes", "1", "TRUE", " true"}) {
    cmd.Annotations[std::string(kSchemaGroup)] = v;
    EXPECT_FALSE(AnnotationTrue(cmd, kSchemaGroup)) << v;
  }
  cmd.Annotations[std::string(kSchemaGroup)] = "true";
  EXPECT_TRUE(AnnotationTrue(cmd, kSchemaGroup));
  // A list is stored but its marker is not "true", so the lookup moves on to the table, which has
  // no "tw x".
  cmd.Annotations[std::string(kSchemaOutputSet)] = "yes";
  cmd.Annotations[std::string(kSchemaOutput)] = "a,b";
  Command root("tw", "");
  EXPECT_FALSE(resolveSchemaMachineOutput(root, {&cmd}, cmd));
}

TEST(SchemaMetaTest, DefaultOutputTable) {
  const auto& table = defaultOutputFields();
  // Adding or removing a table entry means changing this number too.
  EXPECT_EQ(91u, table.size());
  EXPECT_EQ(V{"<key>"}, table.at("tw config get"));
  EXPECT_EQ(V{"RPC response fields"}, table.at("tw rpc call"));
  EXPECT_EQ((V{"ok", "checks"}), table.at("tw doctor"));
  EXPECT_EQ((V{"source", "mount_path", "mode", "target_ref", "final_commit_id", "commits"}), table.at("tw import"));
  // The two entries are written out separately in the table, so this catches an edit made to one
  // of them alone.
  EXPECT_EQ(table.at("tw sync"), table.at("tw workspace sync"));
}

TEST(SchemaMetaTest, WriteSchemaOutput) {
  Json value = {{"a", 1}};
  int rendered = 0;
  // The renderer counts its calls and writes nothing, so text found in the stream can only have
  // come from the JSON path.
  auto text = [&]() -> Err {
    ++rendered;
    return {};
  };
  {
    Options opts;
    opts.Quiet = true;
    std::ostringstream out;
    ASSERT_FALSE(WriteSchemaOutput(out, opts, value, text));
    EXPECT_EQ("", out.str());
    EXPECT_EQ(0, rendered);
  }
  {
    Options opts;
    opts.Quiet = true;
    // Same quiet setting as the block above, but the JSON format takes precedence and the value is
    // printed.
    opts.Format = "json";
    std::ostringstream out;
    ASSERT_FALSE(WriteSchemaOutput(out, opts, value, text));
    EXPECT_EQ("{\n  \"a\": 1\n}\n", out.str());
  }
  {
    Options opts;
    std::ostringstream out;
    ASSERT_FALSE(WriteSchemaOutput(out, opts, value, text));
    EXPECT_EQ(1, rendered);
    // A null renderer is accepted even without Quiet, and the call still reports success.
    ASSERT_FALSE(WriteSchemaOutput(out, opts, value, nullptr));
    EXPECT_EQ("", out.str());
  }
}

}  // namespace
}  // namespace tw::cli
