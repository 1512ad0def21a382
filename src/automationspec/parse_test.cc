// ParsePartial on small inline files: file-level failures, isolation of
// broken entries, every rule's message, defaults and normalisations, the
// alias limits and the JSON form.
#include <gtest/gtest.h>

#include "automationspec/parse.h"
#include "automationspec/parse_internal.h"

namespace tw::automationspec {
namespace {

using namespace std::chrono_literals;

std::string fileWith(const std::string& entry) { return "version: 1\nautomations:\n  a: " + entry + "\n"; }

// The one problem of entry "a", or "" when it parsed.
std::string problemOf(const std::string& entry) {
  PartialParse p = ParsePartial(fileWith(entry));
  EXPECT_FALSE(p.err) << p.err.Text();
  if (p.problems.empty()) return "";
  // EXPECT lets the function go on, and the index below is in range because an empty list has
  // already returned. One entry can give at most one problem, since ParsePartial skips it at its
  // first failure.
  EXPECT_EQ(p.problems.size(), 1u);
  EXPECT_EQ(p.problems[0].Name, "a");
  return p.problems[0].Message;
}

// Marks the test as failed for each problem but still returns, so one broken entry does not stop
// the other checks of a test.
Automation parsed(const std::string& entry) {
  PartialParse p = ParsePartial(fileWith(entry));
  EXPECT_FALSE(p.err) << p.err.Text();
  for (const auto& pr : p.problems) ADD_FAILURE() << pr.Message;
  if (!p.file || !p.file->Automations.count("a")) return {};
  return p.file->Automations.at("a");
}

// The rows follow the order of the checks: reading the YAML, decoding the top level, version, then
// automations. The row with the entry name b! lacks a version too, and the version message wins
// because entry names are looked at later. automations: ~ counts as left out, while automations:
// {} is a valid empty file in the next test.
TEST(ParsePartialTest, FileLevelFailuresInOrderWithoutFile) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {"", "parse automations yaml: EOF"},
      {"# only a comment\n", "parse automations yaml: EOF"},
      {"version: 1\nautomations: [\n", "parse automations yaml: yaml: line 3: did not find expected node content"},
      {"version: 1\nautomations: {}\nextra: 1\n",
       "parse automations yaml: yaml: unmarshal errors:\n  line 3: field extra not found in type automationspec.rawFile"},
      {"version: one\nautomations: {}\n",
       "parse automations yaml: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `one` into int64"},
      {"automations:\n  c: {}\n  b!: {}\n", "version is required"},
      {"version: 2\nautomations: {}\n", "unsupported version 2"},
      {"version: 1\n", "automations is required"},
      {"version: 1\nautomations: ~\n", "automations is required"},
      {"version: 1\nautomations:\n  a: {on: [push], action: {worker: a.js}}\n  a: {}\n",
       "parse automations yaml: yaml: unmarshal errors:\n  line 4: mapping key \"a\" already defined at line 3"},
  };
  for (const Case& c : cases) {
    PartialParse p = ParsePartial(c.text);
    // A failure of the whole file leaves nothing usable: fail() is called before any entry is
    // looked at, so there is neither a file nor a list of problems.
    EXPECT_FALSE(p.file.has_value()) << c.text;
    EXPECT_TRUE(p.problems.empty()) << c.text;
    ASSERT_TRUE(p.err) << c.text;
    EXPECT_EQ(p.err.Text(), c.message) << c.text;
    // The error keeps its type inside Err, so a caller can tell a parse failure from other errors
    // and need not compare text.
    EXPECT_NE(p.err.As<ParseError>(), nullptr);
  }
}

// Only the first document of the stream is read. The text after --- has an unclosed bracket and
// would fail if it were parsed.
TEST(ParsePartialTest, EmptyMappingAndLaterDocumentsIgnored) {
  PartialParse p = ParsePartial("version: 1\nautomations: {}\n---\nnot: [valid\n");
  ASSERT_FALSE(p.err) << p.err.Text();
  ASSERT_TRUE(p.file);
  // ParsePartial does not assign Version, so this also pins the value that a new File starts with.
  EXPECT_EQ(p.file->Version, 1);
  EXPECT_TRUE(p.file->Automations.empty());
  EXPECT_TRUE(p.problems.empty());
}

// The entries stand in the order b, a!, c, d, e, f, but the problems come back in name order,
// since ParsePartial walks a map. a! is a valid YAML key and yet an invalid name.
TEST(ParsePartialTest, BrokenEntriesNeverHideTheOthers) {
  // One valid entry among entries failing each way: name, decoding, both
  // expansion limits, an unresolved decode type, validation.
  std::string deep = "x";
  // 34 nested lists exceed the depth limit of 32 without a single alias: the limit holds for the
  // nesting of the copy, whether it was written out or came through an alias.
  for (int i = 0; i < 34; ++i) deep = "[" + deep + "]";
  std::string text =
      "version: 1\n"
      "automations:\n"
      "  b: {on: [push], action: {worker: ok.js}}\n"
      "  a!: {on: [push]}\n"
      "  c: {on: [push], action: {worker: x.js}, colour: red}\n"
      "  d:\n"
      "    on: [push]\n"
      "    action: {worker: x.js}\n"
      "    description: " + deep + "\n"
      "  e: {on: [push]}\n"
      "  f:\n";
  PartialParse p = ParsePartial(text);
  ASSERT_FALSE(p.err) << p.err.Text();
  ASSERT_TRUE(p.file);
  ASSERT_EQ(p.file->Automations.size(), 1u);
  EXPECT_TRUE(p.file->Automations.count("b"));
  ASSERT_EQ(p.problems.size(), 5u);
  EXPECT_EQ(p.problems[0].Name, "a!");
  EXPECT_EQ(p.problems[0].Message, "automation \"a!\": names use letters, digits, _ and -");
  EXPECT_EQ(p.problems[1].Message,
            "automation c: yaml: unmarshal errors:\n  line 5: field colour not found in type automationspec.rawAutomation");
  // A list is no valid description either, but the copy is made before the entry is decoded, so
  // the depth limit is the one reported.
  EXPECT_EQ(p.problems[2].Message, "automation d: yaml alias nesting exceeds 32 levels");
  EXPECT_EQ(p.problems[3].Message, "automation e: action is required");
  // Nothing follows f:, so its value is null. It decodes to a record with defaults, and the first
  // required key is reported.
  EXPECT_EQ(p.problems[4].Message, "automation f: on is required");
}

// Covers three ways of reusing an anchor: a plain alias, a merge key, and a chain of aliases
// across entries. Anchors are looked up in the whole document, so an entry may use one that
// another entry defines.
TEST(ParsePartialTest, AliasesExpandPerEntryWithinLimits) {
  // An anchor of one entry used by a later one; each use is a copy.
  PartialParse p = ParsePartial(
      "version: 1\n"
      "automations:\n"
      "  a: {on: &ev [push, manual], action: {worker: &w a.js}}\n"
      "  b: {on: *ev, action: {worker: *w}, description: later}\n");
  ASSERT_FALSE(p.err);
  ASSERT_TRUE(p.problems.empty()) << p.problems[0].Message;
  EXPECT_EQ(p.file->Automations.at("b").On, (std::vector<std::string>{"push", "manual"}));
  EXPECT_EQ(p.file->Automations.at("b").Action.Worker, "a.js");

  // A merge key over another entry's anchor; keys written win.
  p = ParsePartial(
      "version: 1\n"
      "automations:\n"
      "  a: &base {on: [push], timeout: 5m, action: {worker: a.js}}\n"
      "  b: {<<: *base, timeout: 10m}\n");
  ASSERT_FALSE(p.err);
  ASSERT_TRUE(p.problems.empty()) << p.problems[0].Message;
  // b writes its own timeout, so 10m stands against the 5m merged from a; the action, which b does
  // not write, comes from a.
  EXPECT_EQ(p.file->Automations.at("b").Timeout, 10min);
  EXPECT_EQ(p.file->Automations.at("b").Action.Worker, "a.js");

  // 10,000 nodes pass, 10,001 fail; a chain of aliases deeper than 32 fails.
  auto entryOf = [](int items) {
    std::string list = "[";
    for (int i = 0; i < items; ++i) list += (i ? ",x" : "x");
    return list + "]";
  };
  // The entry mapping, its keys and values: 1 + 2 (on) + 2 (action) + 2
  // (worker) + 1 (refs key) + 1 (list) = 10 nodes before the list items.
  std::string base = "{on: [push], action: {worker: a.js}, refs: ";
  // 9990 items and 10 fixed nodes: 1 for the entry mapping, 3 for on with its list and push, 2 for
  // action and its mapping, 2 for worker and its value, 2 for refs and its list. That is 10000,
  // the highest count that passes.
  EXPECT_EQ(problemOf(base + entryOf(10000 - 10) + "}"), "");
  EXPECT_EQ(problemOf(base + entryOf(10000 - 9) + "}"), "automation a: yaml node count exceeds 10000");

  // Nested aliases through the same file: each level adds two depths, so
  // z15 and z16 go deeper than 32.
  std::string text = "version: 1\nautomations:\n  z: {on: [push], action: {uses: /acme/t, with: {k: &l0 [r]}}}\n";
  // Each new list holds an alias to the list before it, so l3 stands for [[[[r]]]]. The lists sit
  // under with because its values may be any YAML, whatever the nesting.
  for (int i = 1; i <= 16; ++i) {
    text += fmt::format("  z{}: {{on: [push], action: {{uses: /acme/t, with: {{k: &l{} [*l{}]}}}}}}\n", i, i, i - 1);
  }
  PartialParse deep = ParsePartial(text);
  ASSERT_FALSE(deep.err) << deep.err.Text();
  ASSERT_FALSE(deep.problems.empty());
  for (const auto& pr : deep.problems) EXPECT_EQ(pr.Message, "automation " + pr.Name + ": yaml alias nesting exceeds 32 levels");
  EXPECT_TRUE(deep.file->Automations.count("z"));
  // With the entry mapping at depth 0, the r inside z is at depth 4, and each alias adds two. In
  // z14 it is at 4 + 28 = 32, still allowed; in z15 it would be at 34.
  EXPECT_TRUE(deep.file->Automations.count("z14"));
  // 17 entries were written and two fail, z15 and z16. z2 to z9 come after them in name order and
  // still parse, so a failed copy does no harm to later entries.
  EXPECT_EQ(deep.problems.size(), 2u);
}

TEST(ParsePartialTest, FileBudgetBoundsAmplification) {
  // Many small entries each aliasing one big anchor: the file's budget
  // stops the copies; the entries without aliases still parse.
  std::string anchor = "[";
  // 9000 items keep an entry under its own limit of 10000 nodes: with about 10 fixed nodes a copy
  // has some 9010. What runs out is the budget shared by the file.
  for (int i = 0; i < 9000; ++i) anchor += i ? ",r" : "r";
  anchor += "]";
  std::string text = "version: 1\nautomations:\n  a0000: {on: [push], action: {worker: a.js}, refs: &big " + anchor + "}\n";
  // Four digits with leading zeros make name order equal to number order, which the last check
  // relies on. The file itself has only about 12,000 nodes, so the budget stays at its floor of
  // 1,000,000.
  for (int i = 1; i < 300; ++i) text += fmt::format("  a{:04}: {{on: [push], action: {{worker: a.js}}, refs: *big}}\n", i);
  // zz sorts after the numbered entries, so it is reached once the budget is spent, and still
  // parses since it has no alias.
  text += "  zz: {on: [push], action: {worker: a.js}}\n";
  PartialParse p = ParsePartial(text);
  ASSERT_FALSE(p.err);
  EXPECT_TRUE(p.file->Automations.count("zz"));
  EXPECT_TRUE(p.file->Automations.count("a0001"));
  ASSERT_FALSE(p.problems.empty());
  // A copy takes about 9001 nodes from the budget, and 1,000,000 / 9001 is about 111, so some 111
  // of the 299 aliasing entries parse, plus a0000 and zz. 200 is a loose bound that does not
  // depend on how the nodes are counted to the last one.
  EXPECT_LT(p.file->Automations.size(), 200u);
  // The last aliasing entry in name order still fails, long after the budget first ran out. Bytes
  // are no issue here, since 299 copies of 9000 one-letter items are below 3 MB.
  EXPECT_EQ(p.problems.back().Message,
            "automation a0299: yaml alias expansion exceeds the budget of 1000000 nodes for this input");
}

// One rule broken per row: the entry and the message after "automation a: ".
TEST(ParsePartialTest, EveryRuleMessage) {
  // A valid action shared by the rows about other keys. Validation stops at the first broken rule,
  // so whatever else a row holds has to be acceptable up to that rule.
  const std::string w = "action: {worker: a.js}";
  // One byte over the limit of 500, used for both the automation's and an input's description.
  std::string longText(501, 'x');
  std::string run64k(65537, 'x');
  struct Case {
    std::string entry, message;
  } cases[] = {
      // Entries.
      {"{description: " + longText + ", on: [push], " + w + "}", "description is longer than 500 bytes"},
      {"{on: [], " + w + "}", "on is required"},
      {"{on: [schedule], " + w + "}", "schedule is not supported yet"},
      {"{on: [pushed], " + w + "}", "unknown event \"pushed\""},
      {"{on: [push], paths: ['!'], " + w + "}", "invalid paths glob \"!\""},
      {"{on: [push], paths: ['src/[a'], " + w + "}", "invalid paths glob \"src/[a\""},
      {"{on: [push], paths: ['src/{a'], " + w + "}", "invalid paths glob \"src/{a\""},
      {"{on: [push], paths: ['a..b/*'], " + w + "}", "paths glob \"a..b/*\" must not contain .."},
      {"{on: [push], changes: [Added], " + w + "}", "unknown change \"Added\" (use added, modified, deleted or moved)"},
      {"{on: [push], refs: [' '], " + w + "}", "empty ref"},
      {"{on: [push], secrets: TOKEN, " + w + "}",
       "secrets must be a list of secret names or a map of template_slot: caller_secret"},
      {"{on: [push], secrets: [token], " + w + "}", "secret name \"token\" must match ^[A-Z_][A-Z0-9_]*$"},
      {"{on: [push], secrets: {slot: X}, " + w + "}", "secret slot \"slot\" must match ^[A-Z_][A-Z0-9_]*$"},
      {"{on: [push], secrets: {SLOT: x}, " + w + "}", "secret name \"x\" must match ^[A-Z_][A-Z0-9_]*$"},
      {"{on: [push], inputs: {x: {}}, " + w + "}", "inputs require manual or call in on"},
      {"{on: [push], reveal: [KEY], " + w + "}", "reveal KEY: list it in secrets first"},
      {"{on: [push], network: [10.0.0.1], " + w + "}",
       "network host \"10.0.0.1\" must be a public host name such as api.example.com or *.example.com"},
      {"{on: [push], checks: [a.b], " + w + "}", "check \"a.b\": names use letters, digits, _ and -"},
      {"{on: [push], concurrency: fifo, " + w + "}",
       "concurrency \"fifo\" (use cancel-superseded, serial, collapse-queued or parallel)"},
      {"{on: [push], concurrency_group: -g, " + w + "}", "concurrency_group \"-g\": use letters, digits, ., _ and -, at most 64"},
      {"{on: [push], concurrency_group: g, concurrency: parallel, " + w + "}",
       "concurrency_group runs one at a time: drop concurrency or set it to serial or collapse-queued"},
      {"{on: [push]}", "action is required"},
      {"{on: [push], action: {with: {a: 1}}}", "action.with requires action.uses"},
      {"{on: [push], action: {worker: a.js, uses: /acme/t}}", "action takes one of http, worker, check, bash, uses or steps"},
      {"{on: [push], action: {worker: ''}}", "action needs http, worker, check, bash, uses or steps"},
      {"{on: [manual], action: {check: []}}", "action.check names no checks"},
      {"{on: [manual], action: {check: [a b]}}", "action.check \"a b\": names use letters, digits, _ and -"},
      {"{on: [push], action: {check: [lint]}}",
       "a check action runs on a patchset: use changeset.created, changeset.updated or manual, not push"},
      {"{on: [manual], retry: 0, action: {check: [lint]}}",
       "secrets, network, reveal, egress and retry do not apply to a check action (checks get the secrets of their "
       "folder)"},
      {"{on: [push], retry: 1, action: {http: {url: 'https://x.example.com'}}}",
       "network, reveal, egress and retry do not apply to http actions"},
      {"{on: [push], egress: direct, " + w + "}", "egress applies to bash actions only"},
      {"{on: [call], action: {uses: /acme/t}}",
       "reusable (on: [call]) templates cannot use action.uses (no nested templates)"},
      {"{on: [push], egress: open, action: {uses: /acme/t}}", "egress \"open\" (use offline, http-gate or direct)"},
      {"{on: [call], action: {steps: []}}", "reusable (on: [call]) templates cannot use action.steps"},
      {"{on: [push], concurrency_group: g, action: {http: {url: 'https://x.example.com'}}}",
       "concurrency_group applies to worker, bash, uses, steps, and wait_for_callback http actions"},
      {"{on: [push], timeout: soon, " + w + "}", "timeout: invalid duration \"soon\""},
      {"{on: [push], timeout: 8d, " + w + "}", "timeout must be between 1s and 7d"},
      // Days past what nanoseconds hold are too long, not a wrapped 25 minutes.
      {"{on: [push], timeout: 213504d, " + w + "}", "timeout must be between 1s and 7d"},
      {"{on: [push], timeout: 999999d, " + w + "}", "timeout must be between 1s and 7d"},
      {"{on: [push], timeout: 500ms, " + w + "}", "timeout must be between 1s and 7d"},
      {"{on: [push], timeout: 1d, action: {bash: {run: x}}}", "bash timeout must be between 1s and 15m0s"},
      {"{on: [push], timeout: 2h, action: {bash: {run: x, runs_on: box}}}", "bash timeout must be between 1s and 1h0m0s"},
      {"{on: [push], retry: 6, " + w + "}", "retry must be between 0 and 5"},
      {"{on: [push], retry: -1, " + w + "}", "retry must be between 0 and 5"},
      // HTTP.
      {"{on: [push], action: {http: {url: ' '}}}", "http.url is required"},
      {"{on: [push], action: {http: {url: 'ftp://x'}}}", "http.url must start with https://"},
      {"{on: [push], action: {http: {url: 'https://x/${{ secrets.KEY }}'}}}", "http.url uses secret KEY: list it in secrets"},
      {"{on: [push], action: {http: {url: 'https://x', headers: {'X A': v}}}}", "invalid header name \"X A\""},
      {"{on: [push], action: {http: {url: 'https://x', headers: {'X:A': v}}}}", "invalid header name \"X:A\""},
      {"{on: [push], action: {http: {url: 'https://x', headers: {X: \"a\\nb\"}}}}", "header X has a line break"},
      {"{on: [push], action: {http: {url: 'https://x', headers: {X: '${{secrets.K}}'}}}}",
       "header X uses secret K: list it in secrets"},
      {"{on: [push], action: {http: {url: 'https://x', sign: K}}}", "http.sign uses secret K: list it in secrets"},
      {"{on: [push], secrets: {SLOT: K}, action: {http: {url: 'https://x', sign: SLOT}}}",
       "http.sign uses secret SLOT: list it in secrets"},
      // Worker.
      {"{on: [push], action: {worker: /a.js}}", "worker \"/a.js\" must be relative to the .tarnwick folder"},
      {"{on: [push], action: {worker: 'x/../../a.js'}}", "worker \"x/../../a.js\" must stay inside the .tarnwick folder"},
      {"{on: [push], action: {worker: a.ts}}", "worker \"a.ts\" must be a .js or .mjs module"},
      {"{on: [push], action: {worker: a.JS}}", "worker \"a.JS\" must be a .js or .mjs module"},
      // Uses.
      {"{on: [push], action: {uses: '/acme/t@ '}}", "uses \"/acme/t@ \": empty version pin after @"},
      {"{on: [push], action: {uses: acme/t}}", "uses \"acme/t\": must start with /<account>/..."},
      {"{on: [push], action: {uses: /acme/../t}}", "uses \"/acme/../t\": must not contain .."},
      {"{on: [push], action: {uses: ' /'}}", "uses \" /\": path must include at least an account segment: \"/\""},
      {"{on: [push], action: {uses: /acme}}", "uses \"/acme\": expected /<account>[/<folder>]/<name>"},
      {"{on: [push], action: {uses: /acme/a@b@v1}}", "uses \"/acme/a@b@v1\": invalid automation name \"a@b\""},
      {"{on: [push], action: {uses: /acme/t@sha256:abcdef1}}", "uses \"/acme/t@sha256:abcdef1\": invalid commit pin \"sha256:abcdef1\""},
      {"{on: [push], action: {uses: /acme/t@sha256:ABCDEF12}}", "uses \"/acme/t@sha256:ABCDEF12\": invalid commit pin \"sha256:ABCDEF12\""},
      {"{on: [push], action: {uses: /acme/t@v1..2}}", "uses \"/acme/t@v1..2\": invalid tag pin \"v1..2\""},
      {"{on: [push], action: {uses: /acme/t, with: {1x: a}}}", "action.with key \"1x\" must match ^[a-zA-Z_][a-zA-Z0-9_-]*$"},
      {"{on: [push], action: {uses: /acme/t, with: {k: " + std::string(4097, 'v') + "}}}", "action.with.k exceeds 4096 bytes"},
      // Steps.
      {"{on: [push], action: {steps: []}}", "action.steps must have at least one step"},
      {"{on: [push], action: {steps: [" + [] {
         std::string s;
         // 21 steps, one over the limit. Each of them is valid by itself, so the entry is refused
         // for the count alone.
         for (int i = 0; i < 21; ++i) s += i ? ",{worker: a.js}" : "{worker: a.js}";
         return s;
       }() + "]}}",
       "action.steps has 21 steps (at most 20)"},
      {"{on: [push], action: {steps: [{id: a.b, worker: a.js}]}}", "step 1 id \"a.b\": names use letters, digits, _ and -"},
      {"{on: [push], action: {steps: [{worker: a.js}, {id: step-1, worker: a.js}]}}", "duplicate step id \"step-1\""},
      {"{on: [push], action: {steps: [{if: never, worker: a.js}]}}", "step step-1: if \"never\" (use success, failure or always)"},
      {"{on: [push], action: {steps: [{secrets: [x], worker: a.js}]}}",
       "step step-1: secret name \"x\" must match ^[A-Z_][A-Z0-9_]*$"},
      {"{on: [push], action: {steps: [{secrets: 1, worker: a.js}]}}",
       "secrets must be a list of secret names or a map of template_slot: caller_secret"},
      {"{on: [push], action: {steps: [{secrets: [K], worker: a.js}]}}",
       "step step-1: secret K must also be listed in the automation's secrets"},
      {"{on: [push], action: {steps: [{reveal: [K], worker: a.js}]}}",
       "step step-1: reveal K must also be listed in the automation's reveal"},
      {"{on: [push], action: {steps: [{network: [localhost], worker: a.js}]}}", "step step-1: network host \"localhost\" is invalid"},
      {"{on: [push], network: ['*.example.com'], action: {steps: [{network: [example.com], worker: a.js}]}}",
       "step step-1: network host example.com is not allowed by the automation's network"},
      {"{on: [push], network: ['*.example.com'], action: {steps: [{network: ['*.a.example.com'], worker: a.js}]}}",
       "step step-1: network host *.a.example.com is not allowed by the automation's network"},
      {"{on: [push], action: {steps: [{egress: direct, worker: a.js}]}}",
       "step step-1: egress direct requires egress: direct on the automation"},
      {"{on: [push], action: {steps: [{with: {a: b}, worker: a.js}]}}", "step step-1: with requires uses"},
      {"{on: [push], action: {steps: [{name: n}]}}", "step step-1: must set exactly one of uses, bash, worker, http or check"},
      {"{on: [push], action: {steps: [{uses: x}]}}", "step step-1: uses \"x\": must start with /<account>/..."},
      {"{on: [push], action: {steps: [{bash: {}}]}}", "step step-1: action.bash requires run or script"},
      {"{on: [push], action: {steps: [{worker: a.py}]}}", "step step-1: worker \"a.py\" must be a .js or .mjs module"},
      {"{on: [push], action: {steps: [{http: {url: x}}]}}", "step step-1: http.url must start with https://"},
      {"{on: [push], action: {steps: [{check: []}]}}", "step step-1: check names no checks"},
      {"{on: [push], action: {steps: [{check: [a/b]}]}}", "step step-1: check \"a/b\" invalid"},
      {"{on: [push], action: {steps: [{timeout: x, worker: a.js}]}}", "step step-1: timeout: invalid duration \"x\""},
      {"{on: [push], action: {steps: [{timeout: 20m, bash: {run: x}}]}}", "step step-1: timeout must be between 1s and 15m0s"},
      {"{on: [push], action: {steps: [{timeout: 8d, worker: a.js}]}}", "step step-1: timeout must be between 1s and 168h0m0s"},
      {"{on: [push], action: {steps: [{timeout: 213504d, worker: a.js}]}}",
       "step step-1: timeout must be between 1s and 168h0m0s"},
      // Inputs and manual policy.
      {"{on: [manual], inputs: {" + [] {
         std::string s;
         // 33 inputs, i0 to i32, one over the limit. The doubled braces print as a single pair, so
         // each input has an empty spec, which is valid and takes the type string.
         for (int i = 0; i < 33; ++i) s += fmt::format("{}i{}: {{}}", i ? ", " : "", i);
         return s;
       }() + "}, " + w + "}",
       "inputs: at most 32 inputs are allowed"},
      {"{on: [manual], inputs: {1a: {}}, " + w + "}", "input \"1a\": names must match ^[a-zA-Z_][a-zA-Z0-9_-]*$"},
      {"{on: [manual], inputs: {a-b: {}, a_b: {}}, " + w + "}", "input \"a_b\" collides with input \"a-b\" (both map to INPUT_A_B)"},
      {"{on: [manual], inputs: {x: {type: String}}, " + w + "}", "input \"x\": unknown type \"String\" (use string, choice, boolean or number)"},
      {"{on: [manual], inputs: {x: {description: " + longText + "}}, " + w + "}", "input \"x\": description is longer than 500 bytes"},
      {"{on: [manual], inputs: {x: {type: choice}}, " + w + "}", "input \"x\": choice input requires options"},
      {"{on: [manual], inputs: {x: {type: choice, options: [\"a\\0\"]}}, " + w + "}", "input \"x\": option contains NUL"},
      {"{on: [manual], inputs: {x: {options: [a]}}, " + w + "}", "input \"x\": options only apply to choice inputs"},
      {"{on: [manual], inputs: {x: {type: number, pattern: a}}, " + w + "}", "input \"x\": pattern only applies to string inputs"},
      {"{on: [manual], inputs: {x: {pattern: '['}}, " + w + "}", "input \"x\": invalid pattern \"[\": missing ]: ["},
      {"{on: [manual], inputs: {x: {default: [a]}}, " + w + "}", "input \"x\": default: must be a scalar string, boolean or number"},
      {"{on: [manual], inputs: {x: {type: number, default: abc}}, " + w + "}",
       "input \"x\" default: input \"x\" value \"abc\" must be a number"},
      {"{on: [manual], inputs: {x: {type: boolean, default: yes}}, " + w + "}",
       "input \"x\" default: input \"x\" value \"yes\" must be true or false"},
      {"{on: [manual], inputs: {x: {type: choice, options: [a, b], default: A}}, " + w + "}",
       "input \"x\" default: input \"x\" value \"A\" must be one of a, b"},
      {"{on: [manual], inputs: {x: {pattern: '^v[0-9]+$', default: x}}, " + w + "}",
       "input \"x\" default: input \"x\" value \"x\" does not match ^v[0-9]+$"},
      {"{on: [manual], inputs: {x: {default: " + std::string(4097, 'd') + "}}, " + w + "}",
       "input \"x\" default: input \"x\" is larger than 4096 bytes"},
      {"{on: [manual], inputs: {x: {default: \"a\\0\"}}, " + w + "}", "input \"x\" default: input \"x\" contains NUL"},
      {"{on: [call], manual: {}, " + w + "}", "manual policy requires manual in on"},
      {"{on: [manual], manual: {roles: [owner]}, " + w + "}", "manual.roles \"owner\" (use admin or writer)"},
      {"{on: [manual], manual: {confirm: " + std::string(241, 'c') + "}, " + w + "}", "manual.confirm is longer than 240 bytes"},
      // Bash.
      {"{on: [push], action: {bash: {run: ' '}}}", "action.bash requires run or script"},
      {"{on: [push], action: {bash: {run: x, script: x.sh}}}", "action.bash accepts either run or script, not both"},
      {"{on: [push], action: {bash: {run: " + run64k + "}}}", "action.bash.run exceeds 64 KiB or contains NUL"},
      {"{on: [push], action: {bash: {script: /x.sh}}}", "action.bash.script \"/x.sh\" must be relative to the .tarnwick folder"},
      {"{on: [push], action: {bash: {script: ../x.sh}}}", "action.bash.script \"../x.sh\" must stay inside the .tarnwick folder"},
      {"{on: [push], action: {bash: {run: x, runs_on: {a: b}}}}", "runs_on must be a string or list of strings"},
      {"{on: [push], action: {bash: {run: x, runs_on: [" + [] {
         std::string s;
         // All 17 items are the same label. The message still says 17, so targets are counted
         // before repeats are dropped.
         for (int i = 0; i < 17; ++i) s += i ? ",box" : "box";
         return s;
       }() + "]}}}",
       "action.bash.runs_on has 17 targets (at most 16)"},
      {"{on: [push], action: {bash: {run: x, runs_on: [' ']}}}", "action.bash.runs_on target must not be empty"},
      {"{on: [push], action: {bash: {run: x, runs_on: ['@a/b/c']}}}",
       "action.bash.runs_on group \"@a/b/c\": invalid: group reference \"@a/b/c\" must have the form @account/name"},
      {"{on: [push], action: {bash: {run: x, runs_on: ['gpu box']}}}",
       "action.bash.runs_on \"gpu box\" must be an agent ID (agent_<hex>), an agent group (@account/group), or a label"},
      {"{on: [push], action: {bash: {run: x, runtime: ruby}}}", "action.bash.runtime \"ruby\" (use base, node, python, go or cloud)"},
      {"{on: [push], action: {bash: {run: x, size: standard-3}}}",
       "action.bash.size \"standard-3\" (use lite, basic, standard-1 or standard-2)"},
      {"{on: [push], action: {bash: {run: x, runs_on: box, runtime: node}}}",
       "action.bash.runtime cannot be combined with runs_on (automation agents execute on the host)"},
      {"{on: [push], action: {bash: {run: x, runs_on: box, size: lite}}}",
       "action.bash.size cannot be combined with runs_on (automation agents execute on the host)"},
      {"{on: [push], egress: offline, action: {bash: {run: x, runs_on: box}}}", "egress cannot be combined with action.bash.runs_on"},
      {"{on: [push], network: [api.example.com], action: {bash: {run: x, runs_on: box}}}",
       "network allowlist cannot be combined with action.bash.runs_on"},
      {"{on: [push], action: {bash: {run: x, checkout: all}}}", "action.bash.checkout \"all\" (use none, folder or account)"},
      {"{on: [push], action: {bash: {run: x, checkout: none, include: [a]}}}", "action.bash.include cannot be used with checkout: none"},
      {"{on: [push], action: {bash: {run: x, working_dir: /abs}}}", "action.bash.working_dir \"/abs\" must be relative to the folder"},
      {"{on: [push], action: {bash: {run: x, working_dir: 'sub/../..'}}}",
       "action.bash.working_dir \"sub/../..\" must not escape the folder"},
      {"{on: [push], action: {bash: {run: x, include: [' ']}}}", "action.bash.include contains invalid path \"\""},
      {"{on: [push], action: {bash: {run: x, include: [a/../b]}}}", "action.bash.include \"a/../b\" must not contain .."},
      {"{on: [push], action: {bash: {run: x, env: {2ABC: v}}}}", "action.bash.env key \"2ABC\" is not a valid environment variable name"},
      {"{on: [push], action: {bash: {run: x, env: {TARNWICK_TOKEN: v}}}}", "action.bash.env key \"TARNWICK_TOKEN\" is reserved"},
      {"{on: [push], action: {bash: {run: x, env: {INPUT_X: v}}}}", "action.bash.env key \"INPUT_X\" is reserved"},
      {"{on: [push], secrets: [KEY], action: {bash: {run: x, env: {KEY: v}}}}", "action.bash.env key \"KEY\" collides with secret KEY"},
      {"{on: [push], action: {bash: {run: x, env: {K: \"a\\0\"}}}}", "action.bash.env \"K\" contains NUL"},
      {"{on: [push], action: {bash: {run: x, cache: [{key: a, paths: [a]},{key: a, paths: [a]},{key: a, paths: [a]},{key: a, "
       "paths: [a]},{key: a, paths: [a]}]}}}",
       "action.bash.cache has 5 entries (at most 4)"},
      {"{on: [push], action: {bash: {run: x, cache: [{key: 'a..b', paths: [a]}]}}}",
       "action.bash.cache[0].key \"a..b\" is invalid (must be 1..128 chars without .. or newlines)"},
      {"{on: [push], action: {bash: {run: x, cache: [{key: 'k-${{ hashFiles(go.sum) }}', paths: [a]}]}}}",
       "action.bash.cache[0].key: hashFiles argument \"go.sum\" must be a quoted path or glob"},
      {"{on: [push], action: {bash: {run: x, cache: [{key: \"k-${{ hashFiles(' ') }}\", paths: [a]}]}}}",
       "action.bash.cache[0].key: hashFiles pattern \"\" is invalid"},
      {"{on: [push], action: {bash: {run: x, cache: [{key: k, restore_keys: [a,b,c,d,e,f,g,h,i], paths: [a]}]}}}",
       "action.bash.cache[0].restore_keys has 9 entries (at most 8)"},
      {"{on: [push], action: {bash: {run: x, cache: [{key: k, restore_keys: [' '], paths: [a]}]}}}",
       "action.bash.cache[0].restore_keys contains invalid prefix \"\""},
      {"{on: [push], action: {bash: {run: x, cache: [{key: k}]}}}", "action.bash.cache[0].paths must have at least one path"},
      {"{on: [push], action: {bash: {run: x, cache: [{key: k, paths: [a,b,c,d,e,f,g,h,i]}]}}}",
       "action.bash.cache[0].paths has 9 entries (at most 8)"},
      {"{on: [push], action: {bash: {run: x, cache: [{key: k, paths: [' ']}]}}}", "action.bash.cache[0].paths: invalid cache path \"\""},
      {"{on: [push], action: {bash: {run: x, cache: [{key: k, paths: [a/../b]}]}}}",
       "action.bash.cache[0].paths: cache path \"a/../b\" must not contain .."},
      {"{on: [push], action: {bash: {run: x, cache: [{key: k, paths: [/]}]}}}", "action.bash.cache[0].paths: cache path \"/\" is too broad"},
      {"{on: [push], action: {bash: {run: x, cache: [{key: k, paths: [/etc/ssl]}]}}}",
       "action.bash.cache[0].paths: cache path \"/etc/ssl\" is not allowed"},
      {"{on: [push], egress: offline, network: [api.example.com], action: {bash: {run: x}}}",
       "egress: offline cannot be combined with network hosts"},
      {"{on: [push], egress: http-gate, action: {bash: {run: x}}}", "egress: http-gate requires at least one host in network"},
      {"{on: [push], egress: direct, network: [api.example.com], action: {bash: {run: x}}}",
       "egress: direct cannot be combined with network host allowlist (direct egress bypasses the HTTP gate)"},
      {"{on: [push], egress: Direct, secrets: [A, B], reveal: [A], action: {bash: {run: x}}}",
       "egress: direct requires secret B to be listed in reveal (sealed placeholders only unwrap through http-gate)"},
      {"{on: [push], egress: open, action: {bash: {run: x}}}", "egress \"open\" (use offline, http-gate or direct)"},
      // Decoding of the entry: the line in the file.
      {"{on: [push], action: {worker: a.js, colour: red}}",
       "yaml: unmarshal errors:\n  line 3: field colour not found in type automationspec.rawAction"},
      {"{on: [push], on: [manual], " + w + "}",
       "yaml: unmarshal errors:\n  line 3: mapping key \"on\" already defined at line 3"},
  };
  for (const Case& c : cases) {
    // Compares the whole text, so a change in wording, quoting or order of the rules shows up
    // here. A row whose entry parses gives an empty text and fails too. The entry is cut to 200
    // characters in the output because some rows are very long, one over 64 KiB.
    EXPECT_EQ(problemOf(c.entry), "automation a: " + c.message) << c.entry.substr(0, 200);
  }
}

TEST(ParsePartialTest, DefaultsAndNormalisations) {
  Automation a = parsed("{on: [' push ', push, manual], " "action: {worker: ./w/../run.mjs}}");
  // Trimming comes before the check for repeats, so ' push ' and push count as one event.
  EXPECT_EQ(a.On, (std::vector<std::string>{"push", "manual"}));
  EXPECT_EQ(a.Concurrency, "parallel");
  // The default for this worker action; the bash action at the end of this test gets 5 minutes
  // instead.
  EXPECT_EQ(a.Timeout, 1h);
  EXPECT_FALSE(a.TimeoutExplicit);
  EXPECT_EQ(a.Action.Kind, "worker");
  // Cleaned as a path: ./w/../run.mjs loses the leading ./ and the w/.. pair. The rule table
  // refuses x/../../a.js, which still climbs out after cleaning.
  EXPECT_EQ(a.Action.Worker, "run.mjs");

  // A changeset event changes the default from parallel to cancel-superseded, here even next to
  // manual.
  EXPECT_EQ(parsed("{on: [manual, changeset.updated], action: {worker: a.js}}").Concurrency, "cancel-superseded");
  Automation g = parsed("{on: [changeset.created], concurrency_group: deploy.prod, action: {worker: a.js}}");
  // A concurrency_group asks for runs one at a time, so its default of serial wins over the one
  // the changeset event would give.
  EXPECT_EQ(g.Concurrency, "serial");
  EXPECT_EQ(g.ConcurrencyGroup, "deploy.prod");
  // wait_for_callback is what allows the group here: the rule table refuses a concurrency_group on
  // an http action without it.
  EXPECT_EQ(parsed("{on: [push], concurrency_group: g, action: {http: {url: 'https://x', wait_for_callback: true}}}")
                .Concurrency,
            "serial");
  EXPECT_EQ(parsed("{on: [push], timeout: 7d, action: {worker: a.js}}").Timeout, 168h);

  Automation f = parsed(
      "{on: [push], paths: [' !src/** ', src/**, src/**], changes: [added, added], refs: [' main ', main], "
      "checks: [lint, lint], secrets: [B, A, B], reveal: [RUN_TOKEN, A, A], network: [API.Example.com, "
      "api.example.com, '*.svc.example.com'], retry: 3, description: '  hi  ', action: {worker: a.js}}");
  // Paths are trimmed, but repeats and order are kept, unlike in the lists checked next.
  EXPECT_EQ(f.Paths, (std::vector<std::string>{"!src/**", "src/**", "src/**"}));
  EXPECT_EQ(f.Changes, (std::vector<std::string>{"added"}));
  EXPECT_EQ(f.Refs, (std::vector<std::string>{"main"}));
  EXPECT_EQ(f.Checks, (std::vector<std::string>{"lint"}));
  EXPECT_EQ(f.Secrets, (std::vector<std::string>{"B", "A"}));
  // RUN_TOKEN is accepted without being listed in secrets. KEY, in the rule table, is refused
  // until it is listed there.
  EXPECT_EQ(f.Reveal, (std::vector<std::string>{"RUN_TOKEN", "A"}));
  // Hosts are put in lower case before repeats are dropped, which is why the first two become one.
  EXPECT_EQ(f.Network, (std::vector<std::string>{"api.example.com", "*.svc.example.com"}));
  EXPECT_EQ(f.Retry, 3);
  EXPECT_EQ(f.Description, "hi");

  // Secrets as a mapping: callers trimmed, listed by slot order; reveal may
  // name a slot.
  Automation m = parsed("{on: [push], secrets: {Z_SLOT: ' A ', B_SLOT: C}, reveal: [Z_SLOT], action: {worker: a.js}}");
  // The mapping is walked by slot name, so B_SLOT's caller C precedes Z_SLOT's caller A, whatever
  // the written order. The caller ' A ' is trimmed.
  EXPECT_EQ(m.Secrets, (std::vector<std::string>{"C", "A"}));
  EXPECT_EQ(m.SecretBindings, (std::map<std::string, std::string>{{"B_SLOT", "C"}, {"Z_SLOT", "A"}}));

  // Check action: names join the automation's checks.
  Automation c = parsed("{on: [manual], checks: [unit], action: {check: [lint, unit, lint]}}");
  EXPECT_EQ(c.Action.Check, (std::vector<std::string>{"lint", "unit"}));
  // The action's names are appended after the automation's own, and unit is not added twice: unit,
  // then lint. Action.Check keeps the order of the action, lint first.
  EXPECT_EQ(c.Checks, (std::vector<std::string>{"unit", "lint"}));

  // HTTP: headers kept as written, sign trimmed.
  Automation h = parsed(
      "{on: [push], secrets: [K], action: {http: {url: ' ${{ secrets.K }}/x ', headers: {X-A: ' v '}, sign: ' K '}}}");
  // A URL that starts with a secret reference passes although no scheme can be seen yet.
  EXPECT_EQ(h.Action.HTTP->URL, "${{ secrets.K }}/x");
  EXPECT_EQ(h.Action.HTTP->Headers.at("X-A"), " v ");
  EXPECT_EQ(h.Action.HTTP->Sign, "K");
  EXPECT_EQ(parsed("{on: [push], action: {http: {url: 'http://x'}}}").Action.HTTP->URL, "http://x");

  // Uses: with values as text; compact JSON for lists and mappings.
  Automation u = parsed(
      "{on: [push], action: {uses: ' /acme/ci/build@v1/x ', with: {n: 0x10, f: 1.5, big: 1e21, b: True, z: ~, "
      "s: ' t ', l: [1, a, {k: v}], ' k ': 2}}}");
  EXPECT_EQ(u.Action.Uses->Ref, "/acme/ci/build@v1/x");
  // Shows the text forms of rawValue: 0x10 is turned into decimal 16, 1e21 is written out, and ~
  // becomes an empty text. Keys are trimmed, so ' k ' becomes k, but the value ' t ' keeps its
  // spaces.
  EXPECT_EQ(u.Action.Uses->With, (std::map<std::string, std::string>{{"n", "16"},
                                                                    {"f", "1.5"},
                                                                    {"big", "1000000000000000000000"},
                                                                    {"b", "true"},
                                                                    {"z", ""},
                                                                    {"s", " t "},
                                                                    {"l", "[1,\"a\",{\"k\":\"v\"}]"},
                                                                    {"k", "2"}}));

  // Bash defaults.
  Automation b = parsed("{on: [changeset.created, changeset.approved], action: {bash: {run: \"  echo hi\\n\"}}}");
  // Kept byte for byte, with its leading blanks and line end, although a run of nothing but blanks
  // is refused.
  EXPECT_EQ(b.Action.Bash->Run, "  echo hi\n");
  EXPECT_EQ(b.Action.Bash->Runtime, "base");
  EXPECT_EQ(b.Action.Bash->Size, "basic");
  EXPECT_EQ(b.Action.Bash->Checkout, "none");
  EXPECT_EQ(b.Action.Bash->WorkingDir, ".");
  // No network hosts are listed, so egress falls to offline; with a host it becomes http-gate, as
  // the next test shows.
  EXPECT_EQ(b.Egress, "offline");
  EXPECT_EQ(b.Timeout, 5min);
}

TEST(ParsePartialTest, BashRunsOnAndEgress) {
  // One hour is allowed because of runs_on: the limit for a bash action is 15 minutes without it
  // and one hour with it.
  Automation r = parsed(
      "{on: [push], timeout: 1h, action: {bash: {script: ./scripts/../build.sh, include: [a//b, a/b, /c], "
      "working_dir: ' sub/./x ', env: {tarnwick_x: v}, runs_on: [gpu-box, gpu-box, AGENT_0123ABCD, "
      "'@Acme/Build_Team', agent_xyz]}}}");
  const BashAction& b = *r.Action.Bash;
  EXPECT_EQ(b.Script, "build.sh");
  // a//b cleans to a/b, so it and the second item are one. The leading slash of /c is kept.
  EXPECT_EQ(b.Include, (std::vector<std::string>{"a/b", "/c"}));
  EXPECT_EQ(b.WorkingDir, "sub/x");
  // Each form is normalised in its own way. AGENT_0123ABCD is an agent ID and goes to lower case;
  // in @Acme/Build_Team the _ also becomes -; xyz is not hexadecimal, so agent_xyz is taken as a
  // label and stays.
  EXPECT_EQ(b.RunsOn, (std::vector<std::string>{"gpu-box", "agent_0123abcd", "@acme/build-team", "agent_xyz"}));
  // Runtime, size and egress stay empty with runs_on, since none of them may be combined with it.
  // The defaults base and basic must not be filled in here.
  EXPECT_EQ(b.Runtime, "");
  EXPECT_EQ(b.Size, "");
  EXPECT_EQ(b.Checkout, "folder");
  EXPECT_EQ(r.Egress, "");
  EXPECT_EQ(r.Timeout, 1h);
  EXPECT_TRUE(r.TimeoutExplicit);

  Automation c = parsed(
      "{on: [push], network: [api.example.com], action: {bash: {run: x, runtime: ' Node ', cache: [{key: \"go-${{ "
      "hashFiles('go.sum') }}\", restore_keys: [go-, ' go- '], paths: [node_modules, ./node_modules]}]}}}");
  EXPECT_EQ(c.Egress, "http-gate");
  EXPECT_EQ(c.Action.Bash->Runtime, "node");
  ASSERT_EQ(c.Action.Bash->Cache.size(), 1u);
  // Trimming makes the two keys equal, and the second is dropped. The paths below become equal
  // through cleaning: ./node_modules is node_modules.
  EXPECT_EQ(c.Action.Bash->Cache[0].RestoreKeys, (std::vector<std::string>{"go-"}));
  EXPECT_EQ(c.Action.Bash->Cache[0].Paths, (std::vector<std::string>{"node_modules"}));
  // Direct egress requires all secrets to be revealed. A is, so this passes; the rule table has
  // the case of a secret B that is not.
  Automation d = parsed("{on: [push], egress: direct, secrets: [A], reveal: [A], action: {bash: {run: x}}}");
  EXPECT_EQ(d.Egress, "direct");
}

TEST(ParsePartialTest, StepsInheritAndRemap) {
  Automation a = parsed(
      "{on: [push], secrets: {SLOT: CALLER}, reveal: [SLOT], network: ['*.example.com'], egress: direct, "
      "action: {steps: [{worker: a.js}, {http: {url: 'https://x/${{secrets.SLOT}}/${{ secrets.CALLER }}', headers: "
      "{A: '${{  secrets.SLOT }}'}, sign: SLOT}}, {id: last, if: always, network: [a.b.example.com], reveal: "
      "[RUN_TOKEN], check: [lint, lint], timeout: 2h, name: ' n '}]}}");
  ASSERT_EQ(a.Action.Steps.size(), 3u);
  const StepSpec& s1 = a.Action.Steps[0];
  // A step without an id is named by its position, counting from 1. That can clash with a written
  // id, which is why {id: step-1} as the second step is refused in the rule table.
  EXPECT_EQ(s1.ID, "step-1");
  EXPECT_EQ(s1.If, "success");
  // Inherited from the automation, as the step names no secrets. The list holds caller names;
  // slots appear just in SecretBindings.
  EXPECT_EQ(s1.Secrets, (std::vector<std::string>{"CALLER"}));
  EXPECT_EQ(s1.SecretBindings.at("SLOT"), "CALLER");
  EXPECT_EQ(s1.Network, (std::vector<std::string>{"*.example.com"}));
  EXPECT_EQ(s1.Egress, "direct");
  // Zero means the step sets no timeout of its own; the automation's value is not copied in.
  EXPECT_EQ(s1.Timeout, Duration(0));
  const HTTPAction& h = *a.Action.Steps[1].Action.HTTP;
  // The slot is replaced by its caller, and CALLER, which is no slot, stays. Rewritten references
  // also get one space inside the braces, whatever was written.
  EXPECT_EQ(h.URL, "https://x/${{ secrets.CALLER }}/${{ secrets.CALLER }}");
  EXPECT_EQ(h.Headers.at("A"), "${{ secrets.CALLER }}");
  // In a step, sign may name a slot and is remapped as well. A single http action is stricter:
  // there the slot name is refused.
  EXPECT_EQ(h.Sign, "CALLER");
  const StepSpec& s3 = a.Action.Steps[2];
  EXPECT_EQ(s3.ID, "last");
  EXPECT_EQ(s3.Name, "n");
  EXPECT_EQ(s3.Action.Check, (std::vector<std::string>{"lint"}));
  // Own values replace the inherited ones, so SLOT is gone. RUN_TOKEN needs no listing in the
  // automation's reveal.
  EXPECT_EQ(s3.Reveal, (std::vector<std::string>{"RUN_TOKEN"}));
  EXPECT_EQ(s3.Timeout, 2h);
  EXPECT_TRUE(s3.TimeoutExplicit);
  // A bash step sees no events: checkout defaults to folder.
  Automation b = parsed("{on: [changeset.created], action: {steps: [{bash: {run: x}}]}}");
  EXPECT_EQ(b.Action.Steps[0].Action.Bash->Checkout, "folder");
  EXPECT_EQ(b.Action.Steps[0].Egress, "offline");
}

TEST(ParsePartialTest, InputsAndManualPolicy) {
  Automation a = parsed(
      "{on: [manual], inputs: {n: {type: number, default: ' 42 '}, b: {type: boolean, default: TRUE}, "
      "c: {type: choice, options: [b, a, b, ''], default: a}, s: {default: ''}, v: {pattern: ' ^v[0-9]+$ ', "
      "default: v12}, z: {default: ~, required: true, description: ' d '}}, manual: {roles: [' Admin ', admin, "
      "WRITER], require_human: true, confirm: ' sure? '}, action: {worker: a.js}}");
  // The default is a quoted text, ' 42 ', and is stored trimmed, because validateInputValue
  // returns the trimmed number.
  EXPECT_EQ(a.Inputs.at("n").Default, "42");
  EXPECT_EQ(a.Inputs.at("b").Default, "true");
  EXPECT_EQ(a.Inputs.at("c").Options, (std::vector<std::string>{"b", "a", ""}));
  EXPECT_TRUE(a.Inputs.at("s").HasDefault);
  EXPECT_EQ(a.Inputs.at("s").Default, "");
  EXPECT_EQ(a.Inputs.at("s").Type, "string");
  // Trimmed before it is compiled; with the blanks left in, v12 would not match.
  EXPECT_EQ(a.Inputs.at("v").Pattern, "^v[0-9]+$");
  // ~ and a missing key are the same here: no default. An empty text, as for s, is one.
  EXPECT_FALSE(a.Inputs.at("z").HasDefault);
  EXPECT_TRUE(a.Inputs.at("z").Required);
  EXPECT_EQ(a.Inputs.at("z").Description, "d");
  ASSERT_TRUE(a.Manual);
  // Lower case and trimming come before the check for repeats, so ' Admin ' and admin are one
  // role.
  EXPECT_EQ(a.Manual->Roles, (std::vector<std::string>{"admin", "writer"}));
  EXPECT_TRUE(a.Manual->RequireHuman);
  EXPECT_EQ(a.Manual->Confirm, "sure?");
  EXPECT_TRUE(parsed("{on: [call], inputs: {}, action: {worker: a.js}}").Inputs.empty());
  EXPECT_FALSE(parsed("{on: [push], action: {worker: a.js}}").Manual.has_value());
}

TEST(RulesTest, ValueChecksAndNames) {
  InputSpec num;
  num.Type = "number";
  // Numbers are checked, not rewritten: 1e3 stays 1e3 and does not become 1000.
  EXPECT_EQ(*validateInputValue("n", " 1e3 ", num), "1e3");
  // The infinity words count as numbers in either case and with a sign, but a written number that
  // overflows to infinity does not.
  EXPECT_EQ(*validateInputValue("n", "-Inf", num), "-Inf");
  EXPECT_FALSE(validateInputValue("n", "1e999", num).ok());
  // Refused as text for want of a p exponent. A YAML default of 0x10 still works, as decoding
  // turns it into 16 first.
  EXPECT_FALSE(validateInputValue("n", "0x10", num).ok());
  InputSpec flag;
  flag.Type = "boolean";
  EXPECT_EQ(*validateInputValue("b", " F ", flag), "false");
  InputSpec bad;
  bad.Type = "string";
  bad.Pattern = "[";
  EXPECT_EQ(validateInputValue("p", "x", bad).error().Text(), "input \"p\" has invalid pattern");
  EXPECT_EQ(InputEnvName(" release-tag "), "INPUT_RELEASE_TAG");

  // A wildcard covers names one or more labels below its domain, but not the domain itself. Case
  // is ignored in the pattern.
  EXPECT_TRUE(HostCoveredBy("a.example.com", {"*.example.com"}));
  EXPECT_TRUE(HostCoveredBy("b.a.example.com", {"*.EXAMPLE.com"}));
  EXPECT_FALSE(HostCoveredBy("example.com", {"*.example.com"}));
  // A host that is itself a wildcard is not covered by a wider one; the next line shows that the
  // same pattern does cover it.
  EXPECT_FALSE(HostCoveredBy("*.a.example.com", {"*.example.com"}));
  EXPECT_TRUE(HostCoveredBy("*.example.com", {"*.example.com"}));

  for (const char* ok : {"api.example.com", "*.example.com", "a-b.c1.io", "xn--p1ai.example"}) {
    EXPECT_TRUE(validNetworkHostPattern(ok)) << ok;
  }
  // Refused for different reasons: addresses, single labels such as com, the local and internal
  // endings, a last label that starts with a digit, a label starting with a hyphen, an underscore,
  // and a wildcard directly over a single label.
  for (const char* bad : {"", "10.0.0.1", "*.10.0.0.1", "::1", "[::1]", "com", "a.local", "x.internal", "localhost",
                          "a.localhost", "example.1com", "-a.example.com", "a_b.example.com", "*.com"}) {
    EXPECT_FALSE(validNetworkHostPattern(bad)) << bad;
  }

  EXPECT_EQ(*parseDuration(" 7d "), 168h);
  EXPECT_EQ(*parseDuration("1h30m"), 90min);
  EXPECT_EQ(*parseDuration("1.5h"), 90min);
  EXPECT_EQ(*parseDuration("0"), Duration(0));
  // The unit is written with the micro sign, which takes two bytes in UTF-8, so the parser cannot
  // go by single characters.
  EXPECT_EQ(*parseDuration("1\u00b5s"), 1us);
  EXPECT_EQ(parseDuration("1w").error().Text(), "invalid duration \"1w\"");

  // Folder is an absolute path with the account, Path is relative to the account, so for a
  // template right under the account Path is just its name.
  auto r = ParseUsesRef("/acme/t");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Folder, "/acme");
  EXPECT_EQ(r->Path, "t");
  r = ParseUsesRef(" /acme//svc/ci/build@sha256:0123abcd ");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // Raw is the trimmed text as written, doubled slash and pin included, while Folder and Path are
  // cleaned.
  EXPECT_EQ(r->Raw, "/acme//svc/ci/build@sha256:0123abcd");
  EXPECT_EQ(r->Account, "acme");
  EXPECT_EQ(r->Folder, "/acme/svc/ci");
  EXPECT_EQ(r->Name, "build");
  EXPECT_EQ(r->Path, "svc/ci/build");
  // Eight lower-case hexadecimal digits are enough after sha256:; the rule table refuses seven,
  // and upper case.
  EXPECT_EQ(r->PinKind, "commit");
  // A tag may hold a slash, so the pin has to be split off before the path is divided into
  // segments.
  EXPECT_EQ(ParseUsesRef("/acme/t@rel/v1")->PinKind, "tag");
  EXPECT_EQ(ParseUsesRef(" ").error().Text(), "uses reference is empty");

  auto t = ParseRunsOnTarget("@Acme/Build_Team");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->kind, "group");
  EXPECT_EQ(t->value, "@acme/build-team");
  // Upper case is accepted for an agent ID. Without hexadecimal digits after agent_ the same shape
  // is a plain label and no error.
  EXPECT_EQ(ParseRunsOnTarget("AGENT_0123ABCD")->kind, "agent");
  EXPECT_EQ(ParseRunsOnTarget("agent_xyz")->kind, "label");

  // Touches secrets references that have an entry in the map. B has none and stays, and inputs.A
  // stays although A is mapped, because it is not a secret.
  EXPECT_EQ(RemapSecretRefs("${{secrets.A}} ${{ secrets.B }} ${{ inputs.A }}", {{"A", "X"}}),
            "${{ secrets.X }} ${{ secrets.B }} ${{ inputs.A }}");
  EXPECT_EQ(RemapSecretRefs("no refs", {{"A", "X"}}), "no refs");

  auto pats = ParseHashFilesPatterns("'go.sum', \"**/x.mod\"");
  ASSERT_TRUE(pats.ok());
  EXPECT_EQ(*pats, (std::vector<std::string>{"go.sum", "**/x.mod"}));
  // The opening quote is missing. The message shows the argument as it stood after the comma, with
  // its blank.
  EXPECT_EQ(ParseHashFilesPatterns("'a', a'").error().Text(), "hashFiles argument \" a'\" must be a quoted path or glob");
}

TEST(JSONTest, KeysLeftOutWhenEmptyTimeoutInNanoseconds) {
  Automation a = parsed("{on: [push], action: {worker: a.js}}");
  // One hour is 3600 seconds of 1,000,000,000 nanoseconds each. The keys stand in a set order and
  // not in alphabetical order, and timeout_explicit is left out while it is false.
  EXPECT_EQ(ToJSON(a).dump(),
            R"({"on":["push"],"concurrency":"parallel","timeout":3600000000000,"action":{"kind":"worker","worker":"a.js"}})");
  Automation b = parsed(
      "{on: [manual], description: d, inputs: {x: {type: boolean, default: true}}, manual: {}, secrets: {S: K}, "
      "reveal: [S], retry: 2, timeout: 90s, action: {steps: [{id: s, bash: {run: x, runs_on: box}}]}}");
  // 90s is 90,000,000,000 nanoseconds. manual prints as {} because the policy exists with all
  // values at their defaults, and the boolean default prints as the text true. The step shows no
  // runtime, size or egress, as those are empty with runs_on.
  EXPECT_EQ(ToJSON(b).dump(),
            R"({"description":"d","on":["manual"],"inputs":{"x":{"type":"boolean","default":"true","has_default":true}},)"
            R"("manual":{},"secrets":["K"],"secret_bindings":{"S":"K"},"reveal":["S"],"concurrency":"parallel",)"
            R"("timeout":90000000000,"timeout_explicit":true,"retry":2,"action":{"kind":"steps","steps":[{"id":"s",)"
            R"("if":"success","secrets":["K"],"secret_bindings":{"S":"K"},"reveal":["S"],"action":{"kind":"bash",)"
            R"("bash":{"run":"x","checkout":"folder","working_dir":".","runs_on":["box"]}}}]}})");
}

}  // namespace
}  // namespace tw::automationspec
