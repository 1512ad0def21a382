/*
 * Runs jq expressions over small JSON values and checks the printed text together with the code,
 * hint and message of the error. Most expressions go through one table, which passes each to
 * WriteJQOutput and compares output first, then the failure. The other tests cover what the table
 * cannot express: where debug lines and compile errors go, a missing library, a failing output
 * stream and a short time limit. The filters really run through libjq in a forked copy, so the
 * library must be installed for these tests to pass.
 */
#include "textout/jq_output.h"

#include <sstream>

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "textout/jq_lib.h"

namespace tw::textout {
namespace {

// The fixed value every case runs over; integers as output records hold them.
Json fixture() {
  // The value of "big" is 2^53 + 1, which a double cannot hold: on its way into jq it becomes
  // 9007199254740992, and the cases below expect that rounded number.
  return ParseJSON(R"({
    "name": "demo",
    "count": 2000000,
    "small": 123456,
    "tiny": 0.00001,
    "ratio": 1.5,
    "big": 9007199254740993,
    "html": "<b>&",
    "flag": true,
    "none": null,
    "empty": [],
    "items": [{"tag": "a<b", "id": 1}, {"tag": "c&d", "id": 2}],
    "nested": {"z": 1, "a": {"k": "v"}}
  })").value();
}

// One row per behaviour. Rows with an error code also state the output that must have arrived
// before the failure, since results are sent on one by one.
TEST(WriteJQOutputTest, Table) {
  const std::string invalidHint = "Use jq syntax over fields from tw schema.";
  const std::string failedHint = "Check field names and value types, or run the command with --json.";
  struct Case {
    const char* name;
    std::string expr;
    std::string want;        // output, also before a failure
    std::string errCode;     // empty: success
    std::string errMessage;  // exact message, or a prefix ending in "..."
  };
  // Numbers print differently at the top level and inside JSON. Alone, .tiny gives 1e-05, and
  // .count + 0.5 gives 2.0000005e+06 because it is not whole; inside an array .tiny is 0.00001.
  // The rounded .big is not below 2^53, so alone it takes the exponent form, while the identity
  // case prints its digits. In the depth case 20000 nested arrays pass the limit of 10000, but the
  // 2 before them is already out.
  const Case cases[] = {
      {"string bare", ".name", "demo\n", "", ""},
      {"html characters in a bare string", ".html", "<b>&\n", "", ""},
      {"two million as digits", ".count", "2000000\n", "", ""},
      {"negative whole number as digits", "0 - .count * 1000", "-2000000000\n", "", ""},
      {"just below 2^53 as digits", "9007199254740991", "9007199254740991\n", "", ""},
      {"six digits", ".small", "123456\n", "", ""},
      {"small fraction", ".tiny", "1e-05\n", "", ""},
      {"fraction", ".ratio", "1.5\n", "", ""},
      {"beyond 2^53", ".big", "9.007199254740992e+15\n", "", ""},
      {"computed half of two million", ".count / 2", "1000000\n", "", ""},
      {"whole but not exact", "1e21", "1e+21\n", "", ""},
      {"large fraction", ".count + 0.5", "2.0000005e+06\n", "", ""},
      {"length as digits", ".items | length", "2\n", "", ""},
      {"null", ".none", "null\n", "", ""},
      {"true", ".flag", "true\n", "", ""},
      {"several results", ".items[].id", "1\n2\n", "", ""},
      {"object compact sorted escaped", ".items[0]", "{\"id\":1,\"tag\":\"a\\u003cb\"}\n", "", ""},
      {"array", "[.items[].tag]", "[\"a\\u003cb\",\"c\\u0026d\"]\n", "", ""},
      {"nested keys sorted", ".nested", "{\"a\":{\"k\":\"v\"},\"z\":1}\n", "", ""},
      {"numbers inside JSON use the JSON form", "[.count, .tiny]", "[2000000,0.00001]\n", "", ""},
      {"identity on one line",
       ".",
       "{\"big\":9007199254740992,\"count\":2000000,\"empty\":[],\"flag\":true,\"html\":\"\\u003cb\\u003e\\u0026\","
       "\"items\":[{\"id\":1,\"tag\":\"a\\u003cb\"},{\"id\":2,\"tag\":\"c\\u0026d\"}],\"name\":\"demo\","
       "\"nested\":{\"a\":{\"k\":\"v\"},\"z\":1},\"none\":null,\"ratio\":1.5,\"small\":123456,\"tiny\":0.00001}\n",
       "", ""},
      {"yields nothing", "empty", "", "", ""},
      {"select nothing", ".items[] | select(.id > 5)", "", "", ""},
      {"syntax error", ".items |||", "", "invalid_jq", "invalid jq expression: syntax error..."},
      {"unknown function", "nosuch(1)", "", "invalid_jq", "invalid jq expression: nosuch/1 is not defined..."},
      {"unknown variable", "$x", "", "invalid_jq", "invalid jq expression: $x is not defined..."},
      {"type error", ".name | .x", "", "jq_failed", "jq execution failed: Cannot index string with string \"x\""},
      {"output kept before error", ".name, error(\"boom\")", "demo\n", "jq_failed", "jq execution failed: boom"},
      {"error with object", "error({\"a\":1})", "", "jq_failed",
       "jq execution failed: {\"a\":1} (not a string)"},
      {"halt_error", "\"stop\\n\" | halt_error", "", "jq_failed", "jq execution failed: stop"},
      {"halt ends quietly", "1, halt, 2", "1\n", "", ""},
      // One value and no further inputs.
      {"input", "input", "", "jq_failed", "jq execution failed: No more inputs"},
      {"inputs yields nothing", "[inputs]", "[]\n", "", ""},
      {"first of inputs", "first(inputs)", "", "", ""},
      {"input caught", "input?", "", "", ""},
      {"error null", "1, error(null)", "1\n", "jq_failed", "jq execution failed: null (not a string)"},
      {"error null from the input", "null | error", "", "jq_failed", "jq execution failed: null (not a string)"},
      {"error string still", "error(\"x\")", "", "jq_failed", "jq execution failed: x"},
      {"caught error keeps its message", "try error(\"x\") catch .", "x\n", "", ""},
      {"import", "import \"x\" as x; .", "", "invalid_jq",
       "invalid jq expression: module directives (module, import, include) are not supported"},
      {"include after a comment", "# lib\n  include \"x\"; .", "", "invalid_jq",
       "invalid jq expression: module directives (module, import, include) are not supported"},
      {"module", "module {a: 1}; .", "", "invalid_jq",
       "invalid jq expression: module directives (module, import, include) are not supported"},
      {"field named import", ".import", "null\n", "", ""},
      {"syntax errors keep the user's line numbers", ".\n|||", "", "invalid_jq",
       "invalid jq expression: syntax error, unexpected '|'..."},
      // Bounded: a recursion without end stops at the filter's memory, a
      // result too deep to print is refused, and what came before stays.
      {"recursion without end", "1, (def f: 1 + f; f)", "1\n", "jq_failed",
       "jq execution failed: the filter needed more than the 256 MiB of memory it may use (a definition that calls "
       "itself without end?)"},
      {"result too deep", "2, reduce range(20000) as $i (null; [.])", "2\n", "jq_failed",
       "jq execution failed: a result is nested deeper than 10000 levels"},
      {"deep but printable", "reduce range(3) as $i (0; [.]) | tostring", "[[[0]]]\n", "", ""},
  };
  Json value = fixture();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    Err err = WriteJQOutput(out, c.expr, value);
    // Compared before looking at the error, so failing rows have their partial output checked too.
    EXPECT_EQ(c.want, out.str());
    if (c.errCode.empty()) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    // Without an error there is no code to read below, so the test stops here.
    ASSERT_TRUE(err);
    auto e = AsError(err);
    ASSERT_TRUE(e.has_value()) << err.Text();
    EXPECT_EQ(c.errCode, e->Code);
    // The hint follows from the code: rows with invalid_jq get the syntax hint, and the remaining
    // failing rows are all jq_failed.
    EXPECT_EQ(c.errCode == "invalid_jq" ? invalidHint : failedHint, e->Hint);
    std::string_view m = c.errMessage;
    // A trailing "..." marks a prefix, for messages whose end is libjq's own wording: "syntax
    // error..." matches whatever text follows "syntax error".
    if (m.size() > 3 && m.substr(m.size() - 3) == "...") {
      EXPECT_EQ(0u, e->Message.rfind(m.substr(0, m.size() - 3), 0)) << e->Message;
      // libjq's message repeats the program on further lines; only the first line of each error
      // may be kept.
      EXPECT_EQ(std::string::npos, e->Message.find('\n')) << e->Message;
    } else {
      EXPECT_EQ(c.errMessage, e->Message);
    }
  }
}

// libjq prints compile errors to standard error unless a callback is set, so this fails if the
// collecting callback is not installed before compiling.
TEST(WriteJQOutputTest, CompileErrorDoesNotReachStandardError) {
  ::testing::internal::CaptureStderr();
  std::ostringstream out;
  Err err = WriteJQOutput(out, "][", Json::object());
  std::string stderrText = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err);
  EXPECT_EQ("", stderrText);
}

// The value 1 goes two ways: as a debug frame to the debug stream, and on through the filter,
// where 1 + 1 gives the 2 in the output. Neither stream may receive the other's text.
TEST(WriteJQOutputTest, DebugPassesTheValueAndWritesALine) {
  std::ostringstream out, debug;
  Err err = WriteJQOutput(out, ".a | debug | . + 1", Json::object({{"a", 1}}), &debug);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ("2\n", out.str());
  EXPECT_EQ("[\"DEBUG:\",1]\n", debug.str());
}

TEST(WriteJQOutputTest, CheckCompilesWithoutRunning) {
  // This expression would raise an error if run, so success shows that it was only compiled.
  EXPECT_FALSE(CheckJQ("error(\"only when run\")"));
  auto e = AsError(CheckJQ(".[["));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ("invalid_jq", e->Code);
  // Refused by the check on the program's first word, before libjq gets to compile it.
  e = AsError(CheckJQ("include \"x\"; ."));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ("invalid_jq", e->Code);
}

// Uses LoadFrom because Load keeps its first result for the whole process, so a failure there
// could not be provoked once another test has loaded the library.
TEST(JQLibTest, AMissingLibraryIsACodedError) {
  auto lib = jqlib::LoadFrom("libtw-no-such-jq.so.1");
  ASSERT_FALSE(lib);
  auto e = AsError(lib.error());
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ("jq_unavailable", e->Code);
  // Only the start is fixed; the rest of the text comes from the system's loader.
  EXPECT_EQ(0u, e->Message.rfind("cannot load the jq library: libtw-no-such-jq.so.1", 0)) << e->Message;
}

TEST(WriteJQOutputTest, WriteFailureIsReturnedUncoded) {
  std::ostringstream out;
  // A stream already marked bad ignores writes, so the first output frame makes FrameReader::Feed
  // report the failure.
  out.setstate(std::ios::badbit);
  Err err = WriteJQOutput(out, ".", Json::object({{"a", 1}}));
  ASSERT_TRUE(err);
  // A failed write is not the filter's fault, so it must not carry the code jq_failed.
  EXPECT_FALSE(AsError(err).has_value());
}

// A loop without end in constant memory stops at the time bound (short
// here), keeping what it printed before.
TEST(WriteJQOutputTest, ALoopWithoutEndStopsAtTheTimeBound) {
  // The first loop yields values that last never gets to pass on, the second never yields at all;
  // neither grows memory, so only the time limit can end them.
  for (const char* loop : {"1, last(repeat(1))", "1, (0 | until(false; .))"}) {
    SCOPED_TRACE(loop);
    std::ostringstream out;
    Err err = WriteJQOutput(out, loop, Json::object(), nullptr, std::chrono::milliseconds(200));
    // The 1 was sent as its own frame before the loop began, so it survives the kill.
    EXPECT_EQ("1\n", out.str());
    auto e = AsError(err);
    ASSERT_TRUE(e.has_value()) << err.Text();
    EXPECT_EQ("jq_failed", e->Code);
    // The limit is printed in seconds: 200 ms / 1000 gives 0.2.
    EXPECT_EQ("jq execution failed: the filter ran longer than the 0.2 s it may take (a loop without end?)", e->Message);
  }
}

// Keys are given as b, a and must come out as a, b, with no line end after the closing brace.
TEST(CompactJSONTest, SortedEscapedOneLine) {
  Json v = Json::object({{"b", Json::array({1, 2.5})}, {"a", "<&>"}});
  EXPECT_EQ(R"({"a":"\u003c\u0026\u003e","b":[1,2.5]})", CompactJSON(v));
}

}  // namespace
}  // namespace tw::textout
