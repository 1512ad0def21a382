/*
 * Checks the YAML layer in both directions: text to nodes, nodes to C++ values, and nodes back to
 * text. Parse tests look at kinds, tags, positions and limits. Decode tests send text through
 * Unmarshal or a Decoder into the two record types below, whose DecodeYAML overloads bind keys to
 * fields, then compare the values or the error text, so rewording a message breaks them. Emit
 * tests parse, write and parse again, because the written form may differ from the source while
 * its meaning may not. The tests share no state, as each builds its own documents and records.
 */
#include "base/yaml.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/yaml_decode.h"

namespace tw::yaml {
namespace {

// The name in kYAMLName is what decode errors print for the type, as in "field mergee not found in
// type test.rawRule", so the expected texts below depend on it.
struct rawRule {
  static constexpr const char* kYAMLName = "test.rawRule";
  std::vector<std::string> paths;
  std::string merge;
  // Optional, so that a written 0 can be told from a key that is absent; DecodesRecords checks
  // both.
  std::optional<int64_t> require;
};
// The bound names are the keys the record accepts. Another key is an error unless the options turn
// knownFields off.
void DecodeYAML(Decoder& d, const Node& n, rawRule& r) {
  d.Record<rawRule>(n, {Bind("paths", r.paths), Bind("merge", r.merge), Bind("require", r.require)});
}

struct rawFile {
  static constexpr const char* kYAMLName = "test.rawFile";
  int32_t version = 0;
  bool enabled = false;
  std::vector<rawRule> rules;
  std::map<std::string, std::string> env;
  // Bound as nodes and not decoded further, so an entry can still be seen as the alias it was
  // written as.
  std::map<std::string, const Node*> entries;
};
void DecodeYAML(Decoder& d, const Node& n, rawFile& f) {
  d.Record<rawFile>(n, {Bind("version", f.version), Bind("enabled", f.enabled), Bind("rules", f.rules),
                        Bind("env", f.env), Bind("entries", f.entries)});
}

// Returns the message of a failed decode, or an empty string when it succeeds, which is how the
// lenient and merge tests check for success. The decoded record is dropped, so this suits tests
// that care about the message alone.
std::string decodeError(std::string_view text, DecodeOptions opts = {}) {
  rawFile f;
  return Unmarshal(text, f, {}, opts).Text();
}

TEST(YAMLTest, NodesKeepKindStyleTagAndPosition) {
  auto doc = Parse("a: &x plain\nb: 'q'\nc: [1, 2.5, true, ~]\nd: *x\ne: |\n  text\n");
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  const Node* root = doc->Root();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->kind(), Kind::Mapping);
  EXPECT_EQ(root->style(), Style::Block);
  // Keys and values alternate in a mapping's content, so five pairs make ten nodes.
  ASSERT_EQ(root->content().size(), 10u);

  const Node* a = root->Get("a");
  EXPECT_EQ(a->value(), "plain");
  EXPECT_EQ(a->anchor(), "x");
  EXPECT_EQ(a->line(), 1);
  // Columns count from 1, and a node with an anchor starts at the anchor: in "a: &x plain" the &
  // is at column 4, while the word itself starts at column 7.
  EXPECT_EQ(a->column(), 4);
  EXPECT_EQ(a->ShortTag(), "!!str");

  EXPECT_EQ(root->Get("b")->style(), Style::SingleQuoted);
  const Node* c = root->Get("c");
  EXPECT_EQ(c->style(), Style::Flow);
  ASSERT_EQ(c->content().size(), 4u);
  EXPECT_EQ(c->content()[0]->tag(), Tag::Int);
  EXPECT_EQ(c->content()[1]->tag(), Tag::Float);
  EXPECT_EQ(c->content()[2]->tag(), Tag::Bool);
  EXPECT_TRUE(c->content()[3]->IsNull());

  const Node* d = root->Get("d");
  EXPECT_EQ(d->kind(), Kind::Alias);
  EXPECT_EQ(d->value(), "x");
  // The alias points at the very node that carries the anchor and not at a copy, hence the pointer
  // comparison.
  EXPECT_EQ(d->alias(), a);
  EXPECT_EQ(Resolve(d), a);
  EXPECT_EQ(root->Get("e")->style(), Style::Literal);
  EXPECT_EQ(root->Get("e")->value(), "text\n");
  EXPECT_EQ(root->Get("e")->line(), 5);
}

// Pins which tag a scalar gets from its spelling. "yes" is text here, though a bool target still
// accepts it when decoding. Incomplete numbers such as "1e" and "0x" fall back to text, and an
// explicit tag beats both spelling and quotes: "!!int '7'" is an integer.
TEST(YAMLTest, PlainScalarTags) {
  struct Case {
    const char* text;
    Tag want;
  } cases[] = {
      {"", Tag::Null},      {"~", Tag::Null},          {"NULL", Tag::Null},     {"true", Tag::Bool},
      {"False", Tag::Bool}, {"yes", Tag::Str},         {"12", Tag::Int},        {"-0x1F", Tag::Int},
      {"0o17", Tag::Int},   {"0b101", Tag::Int},       {"1_000", Tag::Int},     {"007", Tag::Int},
      {"1.5", Tag::Float},  {"-.inf", Tag::Float},     {".NaN", Tag::Float},    {"1e3", Tag::Float},
      {"1e", Tag::Str},     {"0x", Tag::Str},          {"<<", Tag::Merge},      {"12abc", Tag::Str},
      {"!!str 12", Tag::Str}, {"!!int '7'", Tag::Int}, {"! 12", Tag::Str},      {"!local x", Tag::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = Parse(std::string("k: ") + c.text);
    ASSERT_TRUE(doc.ok()) << doc.error().Text();
    EXPECT_EQ(doc->Root()->Get("k")->tag(), c.want);
  }
}

TEST(YAMLTest, ParseErrors) {
  // 300 open brackets go past the limit of 256 levels. They are never closed, so the expected
  // message also shows that the depth check fires before the missing brackets are noticed.
  std::string deep(300, '[');
  // Cases that leave the limits as {} run with the defaults. In the node count case the list
  // itself counts too: one sequence and four numbers make 5 nodes, one over the limit of 4. The
  // size case has 5 bytes, newline included, against a limit of 3.
  struct Case {
    const char* name;
    std::string text;
    Limits limits;
    std::string want;
  } cases[] = {
      {"mapping in a plain value", "a: b: c\n", {}, "yaml: line 1: mapping values are not allowed in this context"},
      {"tab indentation", "a:\n\tb: 1\n", {}, "yaml: line 2: found character that cannot start any token"},
      {"unclosed flow", "a: [1, 2\nb: 3\n", {}, "yaml: line 2: did not find expected ',' or ']'"},
      {"invalid UTF-8 on line 3", "a: 1\nb: 2\nc: \xff\n", {}, "yaml: line 3: invalid leading UTF-8 octet"},
      {"unknown anchor", "a: *nope\n", {}, "yaml: line 1: unknown anchor \"nope\" referenced"},
      {"anchor inside itself", "a: &s [1, *s]\n", {}, "yaml: line 1: anchor \"s\" value contains itself"},
      {"too deep", deep, {}, "yaml: line 1: nesting exceeds 256 levels"},
      {"too many nodes", "[1, 2, 3, 4]", {.maxNodes = 4}, "yaml: line 1: yaml node count exceeds 4"},
      {"too large", "a: 1\n", {.maxBytes = 3}, "yaml: input of 5 bytes exceeds the limit of 3 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = Parse(c.text, c.limits);
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().Text(), c.want);
  }
}

TEST(YAMLTest, OnlyTheFirstDocumentIsRead) {
  // The second document has an unclosed bracket, so parsing would fail if it were read.
  auto doc = Parse("a: 1\n---\nb: [\n");
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  EXPECT_NE(doc->Root()->Get("a"), nullptr);

  // Text without a document is no parse error; it gives a null Root, which callers must check for.
  // Decoding the same kind of input reports "EOF" instead.
  auto none = Parse("# only a comment\n\n");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Root(), nullptr);
}

TEST(YAMLDecodeTest, DecodesRecords) {
  // The text covers the conversions that are easy to break: the plain 7 and 1 become strings, the
  // quoted ' union ' keeps its spaces, and "yes" becomes true.
  rawFile f;
  Err err = Unmarshal(
      "version: 1\nenabled: yes\nrules:\n  - paths: [a, 7]\n    merge: ' union '\n    require: 0\n"
      "  - paths: [b]\nenv: {A: 1, B: x}\n",
      f);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(f.version, 1);
  EXPECT_TRUE(f.enabled);
  ASSERT_EQ(f.rules.size(), 2u);
  EXPECT_EQ(f.rules[0].paths, (std::vector<std::string>{"a", "7"}));
  EXPECT_EQ(f.rules[0].merge, " union ");
  ASSERT_TRUE(f.rules[0].require.has_value());
  EXPECT_EQ(*f.rules[0].require, 0);
  EXPECT_FALSE(f.rules[1].require.has_value());
  EXPECT_EQ(f.env, (std::map<std::string, std::string>{{"A", "1"}, {"B", "x"}}));
}

// Type and key errors are gathered under one "unmarshal errors" heading, each with its line, so
// the unknown key case expects two entries from one decode. A syntax error comes back as the
// parser worded it, without that heading. The out of range value is 2^32, which no int32 holds,
// and a long value is cut to 37 characters plus "...", 40 in all.
TEST(YAMLDecodeTest, Errors) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"empty input", "", "EOF"},
      {"comments only", "# nothing\n", "EOF"},
      {"unknown keys, each with its line", "version: 1\nbogus: 2\nrules:\n  - paths: [a]\n    mergee: x\n",
       "yaml: unmarshal errors:\n  line 2: field bogus not found in type test.rawFile\n"
       "  line 5: field mergee not found in type test.rawRule"},
      {"wrong scalar type", "version: one\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `one` into int32"},
      {"out of range", "version: 4294967296\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `4294967296` into int32"},
      {"quoted number is text", "version: '1'\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `1` into int32"},
      {"list expected", "rules: x\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `x` into []test.rawRule"},
      {"record expected", "rules: [1]\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `1` into test.rawRule"},
      {"text expected", "rules: [{merge: [a]}]\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string"},
      {"key repeated", "version: 1\nenv:\n  A: 1\n  A: 2\n",
       "yaml: unmarshal errors:\n  line 4: mapping key \"A\" already defined at line 3"},
      {"top level is a list", "- 1\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into test.rawFile"},
      {"long value cut short", "version: " + std::string(60, 'x') + "\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `" + std::string(37, 'x') + "...` into int32"},
      {"syntax error passes through", "version: [\n", "yaml: line 2: did not find expected node content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeError(c.text), c.want);
  }
}

// Each option lifts one check by itself: the first text has an unknown key, the second a repeated
// one.
TEST(YAMLDecodeTest, LenientModeIgnoresUnknownKeys) {
  EXPECT_EQ(decodeError("version: 1\nbogus: 2\n", {.knownFields = false}), "");
  EXPECT_EQ(decodeError("env: {A: 1, A: 2}\n", {.uniqueKeys = false}), "");
}

TEST(YAMLDecodeTest, NullLeavesScalarsAndEmptiesLists) {
  rawFile f;
  // The values set before decoding show what null does to a target that already holds something:
  // the number stays 3, while the list loses its element.
  f.version = 3;
  f.rules.push_back({});
  ASSERT_FALSE(Unmarshal("version: ~\nrules:\nenv: null\n", f));
  EXPECT_EQ(f.version, 3);
  EXPECT_TRUE(f.rules.empty());

  rawRule r;
  ASSERT_FALSE(Unmarshal("require: ~\n", r));
  EXPECT_FALSE(r.require.has_value());
  // A document holding only null decodes to nothing, without EOF.
  ASSERT_FALSE(Unmarshal("---\n", r));
}

TEST(YAMLDecodeTest, MergeKeys) {
  // Covers the order of precedence. A is in both merged maps and comes from base, the earlier in
  // the list; B is the mapping's own and wins although "<<" stands before it; C is found in extra
  // alone. The base and extra keys are not fields of rawFile, so unknown keys must be allowed.
  rawFile f;
  Err err = Unmarshal(
      "base: &base {A: base, B: base}\nextra: &extra {C: extra, A: extra}\n"
      "env:\n  <<: [*base, *extra]\n  B: own\n",
      f, {}, {.knownFields = false});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(f.env, (std::map<std::string, std::string>{{"A", "base"}, {"B", "own"}, {"C", "extra"}}));

  EXPECT_EQ(decodeError("env:\n  <<: 5\n"),
            "yaml: unmarshal errors:\n  line 2: map merge requires map or sequence of maps as the value");
  // A quoted "<<" is an ordinary key.
  EXPECT_EQ(decodeError("env: {'<<': x}\n"), "");
}

TEST(YAMLDecodeTest, Scalars) {
  // Integers may be written in hex, with underscores, or as a float without a fraction: 0x10 gives
  // 16 and 2.0 gives 2, while 2.5 is refused below. The same root is then decoded a second time as
  // doubles.
  auto doc = Parse("[0x10, -9223372036854775808, 1_000, 2.0, 3]");
  ASSERT_TRUE(doc.ok());
  Decoder d(*doc);
  std::vector<int64_t> ints;
  ASSERT_FALSE(d.DecodeRoot(ints));
  EXPECT_EQ(ints, (std::vector<int64_t>{16, INT64_MIN, 1000, 2, 3}));
  std::vector<double> doubles;
  ASSERT_FALSE(d.DecodeRoot(doubles));
  EXPECT_EQ(doubles[0], 16.0);

  // 9223372036854775808 is 2^63, one more than an int64 can hold. Its negative is INT64_MIN and
  // was accepted above.
  std::vector<int64_t> big;
  EXPECT_EQ(Unmarshal("[9223372036854775808]", big).Text(),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `9223372036854775808` into int64");
  EXPECT_EQ(Unmarshal("[2.5]", big).Text(),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `2.5` into int64");
  // A bool target takes the plain words on, No and y in addition to true and false, but a quoted
  // 'yes' is text and is refused.
  std::vector<bool> flags;
  ASSERT_FALSE(Unmarshal("[true, FALSE, on, No, y]", flags));
  EXPECT_EQ(flags, (std::vector<bool>{true, false, true, false, true}));
  EXPECT_EQ(Unmarshal("['yes']", flags).Text(),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `yes` into bool");
  std::vector<std::string> texts;
  // Text targets get the scalar as it was spelled, so 1.50 keeps its last zero and does not pass
  // through a number.
  ASSERT_FALSE(Unmarshal("[12, 1.50, true, '', x]", texts));
  EXPECT_EQ(texts, (std::vector<std::string>{"12", "1.50", "true", "", "x"}));
}

TEST(YAMLDecodeTest, RawNodesStayAsWritten) {
  auto doc = Parse("defs: &d {run: x}\nentries:\n  one: *d\n  two: {run: y}\n");
  ASSERT_TRUE(doc.ok());
  rawFile f;
  Decoder d(*doc, {.knownFields = false});
  ASSERT_FALSE(d.DecodeRoot(f));
  ASSERT_EQ(f.entries.size(), 2u);
  EXPECT_EQ(f.entries["one"]->kind(), Kind::Alias);
  EXPECT_EQ(f.entries["one"]->line(), 3);
  EXPECT_EQ(Resolve(f.entries["one"])->Get("run")->value(), "x");
  EXPECT_EQ(f.entries["two"]->Get("run")->value(), "y");
}

TEST(YAMLDecodeTest, AliasBombStopsQuickly) {
  // A thousand paths, aliased by a rule that is aliased two thousand times:
  // a few kilobytes that would decode into two million strings.
  std::string text = "p: &p [";
  for (int j = 0; j < 1000; ++j) text += (j ? ", x" : "x");
  text += "]\nr: &r {paths: *p}\nrules: [";
  for (int j = 0; j < 2000; ++j) text += (j ? ", *r" : "*r");
  text += "]\n";
  auto start = std::chrono::steady_clock::now();
  std::string err = decodeError(text, {.knownFields = false});
  auto took = std::chrono::steady_clock::now() - start;
  // The document has 3009 nodes: the root, 1002 for p, 4 for r and 2002 for rules. The limit in
  // the message is ten times that, far below the two million strings of a full expansion. Unlike
  // type errors, this one comes without the "unmarshal errors" heading.
  EXPECT_EQ(err, "yaml: line 3: yaml alias expansion exceeds 30090 nodes");
  EXPECT_LT(took, std::chrono::seconds(2));

  // Long strings repeated through aliases hit the text budget.
  std::string wide = "s: &s " + std::string(100000, 'y') + "\nrules:\n  - paths: [";
  // Twenty uses of 100000 bytes would make 2000000. Ten still fit in 1048576 and eleven do not,
  // with so few nodes that the text limit is the one that stops it.
  for (int j = 0; j < 20; ++j) wide += (j ? ", *s" : "*s");
  wide += "]\n";
  EXPECT_EQ(decodeError(wide, {.knownFields = false}), "yaml: line 3: yaml alias expansion exceeds 1048576 bytes of text");
}

TEST(YAMLDecodeTest, MergeChainsAreBounded) {
  std::string text = "m0: &m0 {A: x}\n";
  // Each mapping merges the one before it, so m200 reaches m0 through 200 links, more than the 128
  // levels allowed.
  for (int i = 1; i <= 200; ++i) {
    text += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {<<: *m" + std::to_string(i - 1) + "}\n";
  }
  text += "env: *m200\n";
  // A result of 0 means the message starts with "yaml: line "; the number that follows is left
  // open.
  EXPECT_EQ(decodeError(text, {.knownFields = false}).rfind("yaml: line ", 0), 0u);
  EXPECT_NE(decodeError(text, {.knownFields = false}).find("yaml alias nesting exceeds 128 levels"), std::string::npos);
}


TEST(YAMLEmitTest, ExpandedCopiesReadBackTheSame) {
  auto doc = Parse(R"(base: &b {run: make, n: 2, on: true, q: "2", empty: ''}
check: &c
  <<: *b
  lit: |
    two
    lines
  tagged: !!str 3
  list: [*b, x]
whole: *c
)");
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  auto copy = ExpandAliases(*doc->Root()->Get("check"));
  ASSERT_TRUE(copy.ok()) << copy.error().Text();
  auto text = Emit(*copy->Root());
  ASSERT_TRUE(text.ok()) << text.error().Text();
  // The expanded copy must stand alone, so no anchor may be left in its text.
  EXPECT_EQ(text->find('&'), std::string::npos) << *text;
  EXPECT_EQ(text->rfind("<<: {", 0), 0u) << *text;  // the first key on line 1

  auto again = Parse(*text);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  const Node* root = again->Root();
  // The written "<<" must stay unquoted, or it would read back as an ordinary text key and no
  // longer as a merge.
  EXPECT_EQ(root->content()[0]->tag(), Tag::Merge);
  const Node* merged = root->Get("<<");
  EXPECT_EQ(merged->Get("n")->tag(), Tag::Int);
  EXPECT_EQ(merged->Get("on")->tag(), Tag::Bool);
  EXPECT_EQ(merged->Get("q")->tag(), Tag::Str);
  EXPECT_EQ(merged->Get("q")->value(), "2");
  EXPECT_EQ(merged->Get("empty")->tag(), Tag::Str);
  EXPECT_EQ(root->Get("lit")->value(), "two\nlines\n");
  EXPECT_EQ(root->Get("tagged")->tag(), Tag::Str);
  EXPECT_EQ(root->Get("list")->content()[0]->Get("run")->value(), "make");

  // An alias is never written: it must be expanded first.
  EXPECT_EQ(Emit(*doc->Root()->Get("whole")).error().Text(), "yaml: emit: alias \"c\" is not expanded");
}

// Emitted text reads back to the same kinds and values, and emits again to
// the same text (the fuzz target's property; these inputs once broke it).
TEST(YAMLEmitTest, NullsAndNonSpecificTagsReadBackTheSame) {
  // In a mapping, item counts keys and values alike, so item 1 of "m" is the value of its first
  // key.
  struct Case {
    const char* text;
    const char* key;
    int item;  // the item of the key's collection checked; -1: the key's value
    Tag tag;
    const char* value;
  };
  const Case cases[] = {
      {"items: [&a , b]\n", "items", 0, Tag::Null, ""},  // null inside a flow sequence
      {"m: {k: }\n", "m", 1, Tag::Null, ""},             // null value in a flow mapping
      {"s: ! ''\n", "s", -1, Tag::Str, ""},               // non-specific tag, quoted
      {"s: ! 12\n", "s", -1, Tag::Str, "12"},             // non-specific tag, plain: text
      {"l: ! [a]\n", "l", 0, Tag::Str, "a"},              // non-specific tag on a collection
      {"n:\n", "n", -1, Tag::Null, ""},                   // null in a block mapping
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = Parse(c.text);
    ASSERT_TRUE(doc.ok()) << doc.error().Text();
    auto once = Emit(*doc->Root());
    ASSERT_TRUE(once.ok()) << once.error().Text();
    auto back = Parse(*once);
    ASSERT_TRUE(back.ok()) << *once;
    const Node* n = back->Root()->Get(c.key);
    ASSERT_NE(n, nullptr) << *once;
    if (c.item >= 0) {
      ASSERT_GT(n->content().size(), static_cast<size_t>(c.item)) << *once;
      n = n->content()[c.item];
    }
    EXPECT_EQ(n->tag(), c.tag) << *once;
    // Emit writes an empty plain null as "~", so the text of a null may change on the way and its
    // tag alone is compared.
    if (c.tag != Tag::Null) {
      EXPECT_EQ(n->value(), c.value) << *once;
    }
    auto twice = Emit(*back->Root());
    ASSERT_TRUE(twice.ok()) << twice.error().Text();
    // Compared with the first output and not with the source, whose layout may differ. Once
    // written, the text must no longer change.
    EXPECT_EQ(*twice, *once);
  }
}

}  // namespace
}  // namespace tw::yaml
