/*
 * Checks the Go-style template language that renders a JSON value as text, through
 * WriteTemplateOutput and, in the last test, the parsed template itself. Most tests are tables
 * whose rows pair a template with its exact output or error, and they run against the single JSON
 * value built by fixture(), so a change to that value moves expectations in several tables. Parse
 * errors and execution errors carry different codes. The tests after the tables cover nesting
 * depth, the time bound, a failing stream and repeated runs of one parsed template.
 */
#include "textout/template.h"

#include <sstream>

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "cli/output.h"

namespace tw::cli {
namespace {

// The members are picked for their edge cases. The two large numbers lie on either side of the
// switch to exponent form, "nested" lists z before a so that sorted output differs from source
// order, and the tags hold characters that the json function escapes but plain printing does not.
Json fixture() {
  return ParseJSON(R"({
    "name": "demo",
    "count": 2000000,
    "small": 123456,
    "tiny": 0.00001,
    "ratio": 1.5,
    "html": "<b>&",
    "flag": true,
    "none": null,
    "empty": [],
    "items": [{"tag": "a<b", "id": 1}, {"tag": "c&d", "id": 2}],
    "nested": {"z": 1, "a": {"k": "v"}}
  })").value();
}

// `open` n times, then `inner`, then `close` n times.
std::string nested(const std::string& open, const std::string& inner, const std::string& close, int n) {
  // `close` may be empty: the else-if chain in the error table needs thousands of openers but a
  // single end, which its caller appends.
  std::string out;
  for (int i = 0; i < n; ++i) out += open;
  out += inner;
  for (int i = 0; i < n; ++i) out += close;
  return out;
}

// The name serves only to identify the row when it fails.
struct Case {
  const char* name;
  std::string text;
  std::string want;
};

// Each row gets a fresh stream, but all share one value. The checks are EXPECTs, so a failing row
// does not hide the ones after it.
void runSuccessCases(const std::vector<Case>& cases) {
  Json value = fixture();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    Err err = WriteTemplateOutput(out, c.text, value);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(c.want, out.str());
  }
}

// Numbers from the JSON behave as doubles and print in the shortest form, which turns to an
// exponent at 1e6: 123456 stays as it is, while 2000000 becomes 2e+06. An integer literal in the
// template stays an integer, so {{1000000}} prints in full and {{1e6}} does not. A null member
// exists and prints as <no value>, unlike a missing one, which is an error.
TEST(TemplateTest, FieldsAndNumbers) {
  runSuccessCases({
      {"text only", "plain text", "plain text"},
      {"string", "{{.name}}", "demo"},
      {"html characters stay", "{{.html}}", "<b>&"},
      {"two million", "{{.count}}", "2e+06"},
      {"six digits", "{{.small}}", "123456"},
      {"small fraction", "{{.tiny}}", "1e-05"},
      {"fraction", "{{.ratio}}", "1.5"},
      {"bool", "{{.flag}}", "true"},
      {"null member", "{{.none}}", "<no value>"},
      {"nested chain", "{{.nested.a.k}}", "v"},
      {"root variable", "{{$.name}}", "demo"},
      {"dot", "{{.nested.a}}", "map[k:v]"},
      {"object printed Go style, sorted", "{{.nested}}", "map[a:map[k:v] z:1]"},
      {"array printed Go style", "{{.items}}", "[map[id:1 tag:a<b] map[id:2 tag:c&d]]"},
      {"empty array", "{{.empty}}", "[]"},
      {"integer literal", "{{1000000}}", "1000000"},
      {"float literal", "{{1e6}}", "1e+06"},
      {"negative float", "{{-1.5}}", "-1.5"},
      {"hex literal", "{{0x1F}}", "31"},
      {"char literal", "{{'a'}}", "97"},
      {"string literal with escape", "{{\"a\\tb\"}}", "a\tb"},
      {"raw string", "{{`a\\n`}}", "a\\n"},
      {"bool literal", "{{false}}", "false"},
      {"len is an integer", "{{len .items}}", "2"},
      {"no newline added", "{{.name}}\n", "demo\n"},
      {"multi-line text", "a\n{{.name}}\nb", "a\ndemo\nb"},
  });
}

// Null, 0, the empty string and the empty array count as false, and for range a null behaves like
// an empty array. With one variable range yields the element, not the index; with two it yields
// index or key first. Objects are walked in key order, and an integer n yields 0 to n-1.
TEST(TemplateTest, ControlFlowAndVariables) {
  // Scope decides two rows here. Declaring with := inside a block makes a new variable that hides
  // the outer one until the end, so $x prints 2 and then 1, giving "21". Assigning with = reaches
  // the outer variable, so $n still holds 2 after the range. A trim marker needs a space after its
  // dash: {{- .name}} eats the blanks before it, while {{-3}} is a negative number.
  runSuccessCases({
      {"if true", "{{if .flag}}yes{{else}}no{{end}}", "yes"},
      {"if null", "{{if .none}}yes{{else}}no{{end}}", "no"},
      {"if empty array", "{{if .empty}}yes{{else}}no{{end}}", "no"},
      {"if zero", "{{if 0}}yes{{else}}no{{end}}", "no"},
      {"if empty string", "{{if \"\"}}yes{{else}}no{{end}}", "no"},
      {"else if chain", "{{if .none}}a{{else if .empty}}b{{else if .name}}c{{else}}d{{end}}", "c"},
      {"with", "{{with .nested.a}}{{.k}}{{end}}", "v"},
      {"with else", "{{with .none}}x{{else}}y{{end}}", "y"},
      {"else with", "{{with .none}}x{{else with .name}}{{.}}{{end}}", "demo"},
      {"with declaration", "{{with $n := .name}}{{$n}}{{end}}", "demo"},
      {"range array", "{{range .items}}{{.id}}:{{.tag}} {{end}}", "1:a<b 2:c&d "},
      {"range index and value", "{{range $i, $v := .items}}{{$i}}={{$v.id}};{{end}}", "0=1;1=2;"},
      {"range one variable is the element", "{{range $v := .items}}{{$v.tag}}{{end}}", "a<bc&d"},
      {"range object in key order", "{{range $k, $v := .nested}}{{$k}} {{end}}", "a z "},
      {"range else on empty", "{{range .empty}}x{{else}}none{{end}}", "none"},
      {"range else on null", "{{range .none}}x{{else}}none{{end}}", "none"},
      {"range over integer", "{{range 3}}{{.}}{{end}}", "012"},
      {"range sees root", "{{range .items}}{{$.name}}{{end}}", "demodemo"},
      {"break", "{{range $i, $v := .items}}{{if eq $i 1}}{{break}}{{end}}{{$v.id}}{{end}}", "1"},
      {"continue", "{{range .items}}{{if eq .id 1}}{{continue}}{{end}}{{.id}}{{end}}", "2"},
      {"declare and assign", "{{$x := 1}}{{$x = 2}}{{$x}}", "2"},
      {"assign inside range persists", "{{$n := 0}}{{range .items}}{{$n = .id}}{{end}}{{$n}}", "2"},
      {"variable scope ends with block", "{{$x := 1}}{{if true}}{{$x := 2}}{{$x}}{{end}}{{$x}}", "21"},
      {"pipeline", "{{.name | printf \"<%s>\"}}", "<demo>"},
      {"parenthesised", "{{printf \"%s-%s\" (print .name) .html}}", "demo-<b>&"},
      {"chain on parenthesised", "{{(index .items 1).tag}}", "c&d"},
      {"trim both sides", "a  {{- .name -}}  b", "ademob"},
      {"trim newlines", "{{range .items}}\n  {{- .id}}\n{{- end}}", "12"},
      {"comment", "x{{/* note */}}y", "xy"},
      {"trimmed comment", "x  {{- /* note */ -}}  y", "xy"},
      {"minus number is not a trim", "{{-3}}", "-3"},
  });
}

// The short-circuit rows rest on .missing being an error when it is evaluated: they pass only if
// and and or stop before reaching it. The deciding argument itself is returned, not a boolean, so
// and with a null first gives <no value>. eq compares its first argument with each of the others,
// and integers compare with doubles by value.
TEST(TemplateTest, Functions) {
  // Some results look alike but follow different rules. The json function writes 2000000 in full
  // where plain printing gives 2e+06. index on an absent key gives no value, while the same key as
  // a field fails. len counts bytes, so the two-byte é makes "héllo" 6 long. print puts a space
  // only between neighbours that are both not strings, hence "1 2ab3". A null is <nil> inside
  // printf but <no value> on its own. Wrong verbs and missing or extra arguments are reported
  // within printf's output and do not fail the template.
  runSuccessCases({
      {"json array", "{{json .items}}", "[{\"id\":1,\"tag\":\"a\\u003cb\"},{\"id\":2,\"tag\":\"c\\u0026d\"}]"},
      {"json piped", "{{.nested | json}}", "{\"a\":{\"k\":\"v\"},\"z\":1}"},
      {"json string", "{{json .html}}", "\"\\u003cb\\u003e\\u0026\""},
      {"json null", "{{json .none}}", "null"},
      {"json big number", "{{json .count}}", "2000000"},
      {"eq strings", "{{eq .name \"demo\"}}", "true"},
      {"eq float data with integer literal", "{{eq .small 123456}}", "true"},
      {"eq several", "{{eq 3 1 2 3}}", "true"},
      {"eq null with null", "{{eq .none nil}}", "true"},
      {"eq null with string", "{{eq .none \"x\"}}", "false"},
      {"ne", "{{ne .name \"x\"}}", "true"},
      {"lt", "{{lt 1 2}}", "true"},
      {"le equal", "{{le 2 2.0}}", "true"},
      {"gt float", "{{gt .ratio 1}}", "true"},
      {"ge strings", "{{ge \"b\" \"a\"}}", "true"},
      {"and returns the last", "{{and .flag .name}}", "demo"},
      {"and stops at the first false", "{{and .none .missing}}", "<no value>"},
      {"or returns the first true", "{{or .none .empty \"z\" .missing}}", "z"},
      {"not", "{{not .flag}}", "false"},
      {"len string bytes", "{{len \"héllo\"}}", "6"},
      {"len object", "{{len .nested}}", "2"},
      {"index nested", "{{index .items 1 \"tag\"}}", "c&d"},
      {"index with float from data", "{{index .items (index .items 0).id}}", "map[id:2 tag:c&d]"},
      {"index missing key is empty", "{{index .nested \"nope\"}}", "<no value>"},
      {"slice string", "{{slice .name 1 3}}", "em"},
      {"slice array", "{{slice .items 1}}", "[map[id:2 tag:c&d]]"},
      {"print spacing", "{{print 1 2 \"a\" \"b\" 3}}", "1 2ab3"},
      {"println", "{{println \"a\" 1}}", "a 1\n"},
      {"printf strings and widths", "{{printf \"%5s|%-5s|%.2s\" \"ab\" \"cd\" \"xyz\"}}", "   ab|cd   |xy"},
      {"printf numbers", "{{printf \"%d %05d %+d %x %X %o %b\" 42 42 42 255 255 8 5}}", "42 00042 +42 ff FF 10 101"},
      {"printf integral data float as %d", "{{printf \"%d\" .small}}", "123456"},
      {"printf floats", "{{printf \"%.2f %e %g %v %8.3f\" .ratio .count .tiny .count 3.14159}}",
       "1.50 2.000000e+06 1e-05 2e+06    3.142"},
      {"printf quote and bool", "{{printf \"%q %t %v\" .name .flag .none}}", "\"demo\" true <nil>"},
      {"printf composite", "{{printf \"%v|%s\" .nested .items}}",
       "map[a:map[k:v] z:1]|[map[id:1 tag:a<b] map[id:2 tag:c&d]]"},
      {"printf type", "{{printf \"%T %T %T\" .name .count 1}}", "string float64 int"},
      {"printf percent", "{{printf \"100%%\"}}", "100%"},
      {"printf missing argument", "{{printf \"%s %d\" \"a\"}}", "a %!d(MISSING)"},
      {"printf extra argument", "{{printf \"%s\" \"a\" 1}}", "a%!(EXTRA int=1)"},
      {"printf bad verb", "{{printf \"%d\" .name}}", "%!d(string=demo)"},
      {"printf char and unicode", "{{printf \"%c %U %q\" 65 65 65}}", "A U+0041 'A'"},
  });
}

// A template is parsed whole before anything is written, so invalid_template rows expect no output
// even where plain text comes before the mistake. An execution failure comes midway and keeps what
// was already written, as "abdemo-" shows.
TEST(TemplateTest, Errors) {
  // Execution failures must carry exactly this hint; for parse failures the loop below only looks
  // for the mention of tw schema.
  const std::string failedHint = "Check field names with tw schema or run the command with --json.";
  struct ErrCase {
    const char* name;
    std::string text;
    std::string code;
    std::string message;  // after "invalid template: " or "template execution failed: "
    std::string output;   // written before the failure
  };
  // Parse errors name the line alone. Execution errors add a column counted from zero: in
  // "ab{{.name}}-{{.missing}}" the field follows 2 + 9 + 1 + 2 = 14 characters, hence 1:14. The
  // quoted context is cut after 20 characters and gets three dots. The last three rows nest 20000
  // levels, by parentheses, blocks and else-if branches in turn, and each way must end in an
  // ordinary error.
  const ErrCase cases[] = {
      {"missing key", "{{.missing}}", "template_failed",
       "template: tw:1:2: executing \"tw\" at <.missing>: map has no entry for key \"missing\"", ""},
      {"output kept before failure", "ab{{.name}}-{{.missing}}", "template_failed",
       "template: tw:1:14: executing \"tw\" at <.missing>: map has no entry for key \"missing\"", "abdemo-"},
      {"missing nested key on line 2", "x\n  {{.nested.a.nope}}", "template_failed",
       "template: tw:2:4: executing \"tw\" at <.nested.a.nope>: map has no entry for key \"nope\"", "x\n  "},
      {"field of null", "{{.none.x}}", "template_failed",
       "template: tw:1:2: executing \"tw\" at <.none.x>: nil pointer evaluating interface {}.x", ""},
      {"field of string", "{{.name.x}}", "template_failed",
       "template: tw:1:2: executing \"tw\" at <.name.x>: can't evaluate field x in type string", ""},
      {"missing key through variable", "{{$v := .nested}}{{$v.nope}}", "template_failed",
       "template: tw:1:19: executing \"tw\" at <$v.nope>: map has no entry for key \"nope\"", ""},
      {"long context is cut", "{{.nested.a.k.deeper.and.deeper}}", "template_failed",
       "template: tw:1:2: executing \"tw\" at <.nested.a.k.deeper.a...>: can't evaluate field deeper in type string",
       ""},
      {"index out of range", "{{index .items 5}}", "template_failed",
       "template: tw:1:2: executing \"tw\" at <index>: error calling index: index out of range: 5", ""},
      {"len of number", "{{len .count}}", "template_failed",
       "template: tw:1:2: executing \"tw\" at <len>: error calling len: len of type float64", ""},
      {"incompatible comparison", "{{lt .name 1}}", "template_failed",
       "template: tw:1:2: executing \"tw\" at <lt>: error calling lt: incompatible types for comparison", ""},
      {"eq on objects", "{{eq .nested .nested}}", "template_failed",
       "template: tw:1:2: executing \"tw\" at <eq>: error calling eq: non-comparable type map[string]interface {}",
       ""},
      {"printf format not a string", "{{printf 1}}", "template_failed",
       "template: tw:1:2: executing \"tw\" at <printf>: wrong type for value; expected string; got int", ""},
      {"wrong arity", "{{not 1 2}}", "template_failed",
       "template: tw:1:2: executing \"tw\" at <not>: wrong number of args for not: want 1 got 2", ""},
      {"argument to a field", "{{.name 1}}", "template_failed",
       "template: tw:1:2: executing \"tw\" at <.name>: name is not a method but has arguments", ""},
      {"argument to a constant", "{{\"a\" 1}}", "template_failed",
       "template: tw:1:2: executing \"tw\" at <\"a\">: can't give argument to non-function \"a\"", ""},
      {"range over string", "{{range .name}}x{{end}}", "template_failed",
       "template: tw:1:8: executing \"tw\" at <.name>: range can't iterate over demo", ""},
      {"unknown function", "{{nosuch 1}}", "invalid_template", "template: tw:1: function \"nosuch\" not defined", ""},
      {"single closing brace", "{{.name}", "invalid_template", "template: tw:1: bad character U+007D '}'", ""},
      {"stray comma", "{{.name ,}}", "invalid_template", "template: tw:1: unexpected \",\" in operand", ""},
      {"unclosed action", "a\n{{.name", "invalid_template", "template: tw:2: unclosed action", ""},
      {"missing end", "{{if .flag}}x", "invalid_template", "template: tw:1: unexpected EOF", ""},
      {"stray end", "x{{end}}", "invalid_template", "template: tw:1: unexpected {{end}}", ""},
      {"undefined variable", "{{$y}}", "invalid_template", "template: tw:1: undefined variable \"$y\"", ""},
      {"break outside range", "{{break}}", "invalid_template", "template: tw:1: {{break}} outside {{range}}", ""},
      {"empty action", "{{}}", "invalid_template", "template: tw:1: missing value for command", ""},
      {"unclosed comment", "{{/* x", "invalid_template", "template: tw:1: unclosed comment", ""},
      {"unterminated string", "{{\"abc}}", "invalid_template", "template: tw:1: unterminated quoted string", ""},
      {"bad character", "{{.a@b}}", "invalid_template", "template: tw:1: bad character U+0040 '@'", ""},
      {"dash in field name", "{{.web-url}}", "invalid_template", "template: tw:1: bad character U+002D '-'", ""},
      {"named templates", "{{define \"x\"}}{{end}}", "invalid_template", "template: tw:1: {{define}} is not supported",
       ""},
      {"number beyond a double", "{{1e400}}", "invalid_template", "template: tw:1: illegal number syntax: \"1e400\"", ""},
      {"negative number beyond a double", "{{-1e400}}", "invalid_template",
       "template: tw:1: illegal number syntax: \"-1e400\"", ""},
      {"hexadecimal float beyond a double", "{{0x1p99999}}", "invalid_template",
       "template: tw:1: illegal number syntax: \"0x1p99999\"", ""},
      {"parentheses too deep", "{{" + std::string(20000, '(') + "1" + std::string(20000, ')') + "}}",
       "invalid_template", "template: tw:1: max expression depth exceeded", ""},
      {"blocks too deep", nested("{{if 1}}", "x", "{{end}}", 20000), "invalid_template",
       "template: tw:1: max expression depth exceeded", ""},
      {"else-if chain too deep", "{{if 0}}" + nested("{{else if 0}}", "", "", 20000) + "{{end}}", "invalid_template",
       "template: tw:1: max expression depth exceeded", ""},
  };
  Json value = fixture();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    Err err = WriteTemplateOutput(out, c.text, value);
    // Output is compared before the error is asserted, so a row that wrongly succeeds still shows
    // what it printed.
    EXPECT_EQ(c.output, out.str());
    // This and the next assertion end the whole test, not just the row, because the checks after
    // them read the error's members.
    ASSERT_TRUE(err);
    auto e = AsError(err);
    ASSERT_TRUE(e.has_value()) << err.Text();
    EXPECT_EQ(c.code, e->Code);
    if (c.code == "invalid_template") {
      EXPECT_EQ("invalid template: " + c.message, e->Message);
      EXPECT_NE(std::string::npos, e->Hint.find("tw schema"));
    } else {
      EXPECT_EQ("template execution failed: " + c.message, e->Message);
      EXPECT_EQ(failedHint, e->Hint);
    }
  }
}

// The counterpart of the depth rows in the error table: the bound has to let 999 levels through
// and refuse 20000. The last row pairs with 1e400, since a literal too small for a double becomes
// 0 whereas one too large is refused.
TEST(TemplateTest, DeepButBoundedNestingRuns) {
  runSuccessCases({
      {"a thousand parentheses", "{{" + std::string(999, '(') + "1" + std::string(999, ')') + "}}", "1"},
      {"a thousand blocks", nested("{{with .}}", "{{.small}}", "{{end}}", 999), "123456"},
      {"underflow reads as zero", "{{1e-400}}", "0"},
  });
}

// A range over a huge number stops at the time bound (short here), with
// and without a body.
TEST(TemplateTest, ALoopWithoutEndStopsAtTheTimeBound) {
  // The count is the largest signed 64-bit integer, far beyond what can be walked in the time
  // given. The loop without a body writes nothing, so the time check cannot depend on output being
  // produced.
  for (const char* text : {"a{{range 9223372036854775807}}{{end}}", "a{{range 9223372036854775807}}x{{end}}"}) {
    SCOPED_TRACE(text);
    std::ostringstream out;
    // The last argument replaces the default bound; its 200 ms appear in the message as 0.2 s.
    Err err = WriteTemplateOutput(out, text, fixture(), std::chrono::milliseconds(200));
    // Whether the text before the loop has reached the stream when time runs out is left open; if
    // anything was written, it starts with that text.
    EXPECT_TRUE(out.str().empty() || out.str()[0] == 'a');
    auto e = AsError(err);
    ASSERT_TRUE(e.has_value()) << err.Text();
    EXPECT_EQ("template_failed", e->Code);
    EXPECT_EQ("template execution failed: template: the template ran longer than the 0.2 s it may take (a loop "
              "without end?)",
              e->Message);
  }
}

TEST(TemplateTest, WriteFailureIsReturnedUncoded) {
  std::ostringstream out;
  // The stream is broken before the call, so the template itself is valid and only writing can
  // fail.
  out.setstate(std::ios::badbit);
  Err err = WriteTemplateOutput(out, "{{.name}}", fixture());
  ASSERT_TRUE(err);
  // Having no code sets a write failure apart from a template mistake, which comes as
  // invalid_template or template_failed.
  EXPECT_FALSE(AsError(err).has_value());
}

// Parsing and running are separate steps here, and the second run must show nothing left over from
// the first. The root is an array, so the range works on the dot itself, and a JSON string prints
// without its quotes.
TEST(TemplateTest, ParsedTemplateRunsTwice) {
  auto t = textout::Template::Parse("tw", "{{range .}}{{.}},{{end}}");
  ASSERT_TRUE(t.ok()) << t.error().Text();
  std::ostringstream a, b;
  // Execute returns an error that is false on success.
  ASSERT_FALSE(t->Execute(a, Json::array({1, "x"})));
  ASSERT_FALSE(t->Execute(b, Json::array({true})));
  EXPECT_EQ("1,x,", a.str());
  EXPECT_EQ("true,", b.str());
}

}  // namespace
}  // namespace tw::cli
