/*
 * Checks the machine-output functions by comparing what they return or write with literal text and
 * coded errors, mostly through tables of named cases. The sample object from record() lists its
 * members out of alphabetical order, which shows whether a path keeps the declared order or sorts.
 * Errors are unpacked with AsError, either directly or through expectCoded, so that code, message
 * and hint can be compared apart. Output goes to string streams, so no test needs a terminal or a
 * file.
 */
#include "cli/output.h"

#include <sstream>

#include <gtest/gtest.h>

#include "base/coded_error.h"

namespace tw::cli {
namespace {

// An empty hint means that the hint is not compared; code and message are compared in every case.
struct CodedWant {
  std::string code, message, hint;
};

void expectCoded(const Err& err, const CodedWant& want) {
  // A failed ASSERT returns from this helper only, and the calling test carries on. The two
  // assertions guard the dereferences of e below.
  ASSERT_TRUE(err);
  auto e = AsError(err);
  ASSERT_TRUE(e.has_value()) << err.Text();
  EXPECT_EQ(want.code, e->Code);
  EXPECT_EQ(want.message, e->Message);
  if (!want.hint.empty()) {
    EXPECT_EQ(want.hint, e->Hint);
  }
}

TEST(WantsJSONTest, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool want;
  };
  // The rows pin down a plain text scan: flag names and "json" match in exact case, and a
  // lookalike such as "--jsonx" or "--json " does not. The rows with "--title" and "--" expect
  // true on purpose, because the scan runs before the command line is parsed.
  const Case cases[] = {
      {"bare json", {"status", "--json"}, true},
      {"json fields", {"status", "--json=a,b"}, true},
      {"jq", {"--jq", ".a"}, true},
      {"jq equals", {"--jq=.a"}, true},
      {"template", {"--template", "{{.a}}"}, true},
      {"template equals", {"--template={{.a}}"}, true},
      {"format equals json", {"--format=json"}, true},
      {"format json separate", {"--format", "json"}, true},
      {"format json upper", {"--format=JSON"}, false},
      {"format json upper separate", {"--format", "JSON"}, false},
      {"format text", {"--format", "text"}, false},
      {"format at end", {"status", "--format"}, false},
      {"json as another flag's value", {"create", "--title", "--json"}, true},
      {"after double dash", {"run", "--", "--jq=.x"}, true},
      {"trailing blank", {"--json "}, false},
      {"prefix lookalike", {"--jsonx"}, false},
      {"single dash", {"-json"}, false},
      {"none", {"status", "-C", "dir"}, false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, WantsJSON(c.args));
  }
}

TEST(OptionsTest, JSONOutput) {
  struct Case {
    const char* name;
    Options opts;
    bool want;
  };
  // Each record departs from the defaults in one option, so a true result can be traced to that
  // option alone.
  Options text;
  Options json;
  json.Format = "json";
  Options upper;
  upper.Format = "JSON";
  Options medium;
  medium.Format = "medium";
  Options fields;
  fields.JSONFields = {"a"};
  Options jq;
  jq.JQ = ".";
  Options tmpl;
  tmpl.Template = "x";
  const Case cases[] = {
      {"default text", text, false}, {"format json", json, true}, {"format JSON", upper, false},
      {"format medium", medium, false}, {"fields", fields, true}, {"jq", jq, true},
      {"template", tmpl, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, c.opts.JSONOutput());
  }
}

TEST(ParseJSONFieldsTest, Table) {
  const std::string emptyHint = "Use --json=field or --json=field,field.";
  const std::string invalidHint = "Use field names from tw schema.";
  struct Case {
    const char* name;
    std::string value;
    std::vector<std::string> want;
    // An empty message marks a case that must succeed; its parsed list is then compared with want.
    std::string errMessage;
    std::string errHint;
  };
  // The star has its meaning only when it is the whole value after trimming: "  *  " selects
  // everything and gives an empty list, while in "a,*" it is an invalid name. An empty list is
  // thus a success and must not be confused with the error for an empty piece.
  const Case cases[] = {
      {"blank", "", {}, "", ""},
      {"star", "*", {}, "", ""},
      {"spaces around star", "  *  ", {}, "", ""},
      {"blank spaces", "   ", {}, "", ""},
      {"one", "id", {"id"}, "", ""},
      {"trimmed pieces", " a , b ", {"a", "b"}, "", ""},
      {"duplicates keep first", "b,a,b", {"b", "a"}, "", ""},
      {"dash and underscore", "web_url,x-y,A1", {"web_url", "x-y", "A1"}, "", ""},
      {"empty middle", "a,,b", {}, "empty JSON field selector", emptyHint},
      {"empty end", "a,", {}, "empty JSON field selector", emptyHint},
      {"blank piece", "a, ,b", {}, "empty JSON field selector", emptyHint},
      {"dot", "a.b", {}, "invalid JSON field selector a.b", invalidHint},
      {"inner space", "a b", {}, "invalid JSON field selector a b", invalidHint},
      {"star in list", "a,*", {}, "invalid JSON field selector *", invalidHint},
      {"non ascii letter", "näme", {}, "invalid JSON field selector näme", invalidHint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseJSONFields(c.value);
    if (c.errMessage.empty()) {
      // Stops the test on failure, as the next line dereferences the result.
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(c.want, *r);
    } else {
      ASSERT_FALSE(r.ok());
      expectCoded(r.error(), {"invalid_json_fields", c.errMessage, c.errHint});
    }
  }
}

Json record() {
  // Declared member order, as an output record builds it.
  Json v = Json::object();
  v["zeta"] = 1;
  v["alpha"] = "a<b";
  // y stands before x so that sorting inside nested objects can be seen as well.
  v["nested"] = Json::object({{"y", 2}, {"x", 1}});
  // A null member tells a member that is present without a value from one that is missing.
  v["none"] = nullptr;
  return v;
}

TEST(SelectJSONFieldsTest, Table) {
  struct Case {
    const char* name;
    Json value;
    std::vector<std::string> fields;
    std::string want;  // compact JSON of the result, or empty for an error
    CodedWant err;
  };
  // The selected numbers dump as 1.0 because the JSON form holds them as floating point. A null
  // output counts as an object without members, so its error is the unknown field and not the
  // demand for an object.
  const Case cases[] = {
      {"sorted and nested sorted", record(), {"zeta", "nested"}, R"({"nested":{"x":1.0,"y":2.0},"zeta":1.0})", {}},
      {"null member is present", record(), {"none"}, R"({"none":null})", {}},
      {"unknown name", record(), {"alpha", "missing", "other"}, "",
       {"unknown_json_field", "unknown JSON field missing",
        "Run the command with --json to inspect available fields or use tw schema."}},
      {"array output", Json::array({1, 2}), {"a"}, "",
       {"invalid_json_fields", "JSON field selection requires an object output",
        "Run without field selection to inspect the full JSON output."}},
      {"string output", Json("x"), {"a"}, "",
       {"invalid_json_fields", "JSON field selection requires an object output", ""}},
      {"null output", Json(nullptr), {"a"}, "", {"unknown_json_field", "unknown JSON field a", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SelectJSONFields(c.value, c.fields);
    if (!c.want.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(c.want, r->dump());
    } else {
      ASSERT_FALSE(r.ok());
      expectCoded(r.error(), c.err);
    }
  }
}

TEST(WriteJSONTest, DeclaredOrderIndentedNoHTMLEscape) {
  std::ostringstream out;
  ASSERT_FALSE(WriteJSON(out, record()));
  // Nothing is sorted here, neither the top level nor the nested object, in contrast to the
  // selection results above.
  EXPECT_EQ(
      "{\n  \"zeta\": 1,\n  \"alpha\": \"a<b\",\n  \"nested\": {\n    \"y\": 2,\n    \"x\": 1\n  },\n"
      "  \"none\": null\n}\n",
      out.str());
}

TEST(WriteJSONOutputTest, Dispatch) {
  struct Case {
    const char* name;
    std::vector<std::string> fields;
    std::string jq, tmpl;
    // The text is compared in the error cases too, where an empty want demands that nothing was
    // written before the failure.
    std::string want;
    std::string errCode;
  };
  // The combined rows show the order of the steps. After selecting nested and zeta, jq's keys sees
  // those two alone; after selecting zeta, the template fails because alpha is gone. With both jq
  // and a template, jq's result "a<b" is written, as a bare string without quotes. A selected
  // integer prints as 1 here, although dump shows 1.0.
  const Case cases[] = {
      {"plain keeps declared order", {}, "", "",
       "{\n  \"zeta\": 1,\n  \"alpha\": \"a<b\",\n  \"nested\": {\n    \"y\": 2,\n    \"x\": 1\n  },\n"
       "  \"none\": null\n}\n",
       ""},
      {"fields sorted, integers stay plain", {"zeta", "alpha"}, "", "",
       "{\n  \"alpha\": \"a<b\",\n  \"zeta\": 1\n}\n", ""},
      {"jq sorts and escapes", {}, ".", "",
       "{\"alpha\":\"a\\u003cb\",\"nested\":{\"x\":1,\"y\":2},\"none\":null,\"zeta\":1}\n", ""},
      {"fields then jq", {"nested", "zeta"}, "keys", "", "[\"nested\",\"zeta\"]\n", ""},
      {"jq wins over template", {}, ".alpha", "{{.zeta}}", "a<b\n", ""},
      {"template", {}, "", "{{.alpha}}/{{.nested.y}}", "a<b/2", ""},
      {"fields then template", {"zeta"}, "", "{{.alpha}}", "", "template_failed"},
      {"selection error stops", {"missing"}, ".", "", "", "unknown_json_field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options opts;
    opts.JSONFields = c.fields;
    opts.JQ = c.jq;
    opts.Template = c.tmpl;
    std::ostringstream out;
    Err err = WriteJSONOutput(out, opts, record());
    if (c.errCode.empty()) {
      ASSERT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      auto e = AsError(err);
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(c.errCode, e->Code);
    }
    EXPECT_EQ(c.want, out.str());
  }
}

TEST(JSONListWriterTest, WritesWhatWriteJSONWrites) {
  // The items cover what re-indenting could get wrong: an escaped newline inside a string, nested
  // containers over several lines, an empty array, and a value that is not a container.
  const Json items[] = {Json{{"seq", 1}, {"chunk", "a\n<b>"}}, Json{{"seq", 2}, {"nested", {{"x", Json::array({1, 2})}}}},
                        Json::array(), Json("text")};
  // The bound is inclusive, giving five rounds from 0 to 4 items. Round 0 calls Close without any
  // Add and so covers the empty list.
  for (size_t n = 0; n <= std::size(items); ++n) {
    SCOPED_TRACE(n);
    Json list = Json::array();
    std::ostringstream streamed, whole;
    JSONListWriter w(streamed, "logs");
    for (size_t i = 0; i < n; ++i) {
      list.push_back(items[i]);
      ASSERT_FALSE(w.Add(items[i]));
    }
    ASSERT_FALSE(w.Close());
    ASSERT_FALSE(WriteJSON(whole, Json{{"logs", list}}));
    // WriteJSON serves as the reference, so a change to its layout makes this fail until the
    // streaming writer follows.
    EXPECT_EQ(whole.str(), streamed.str());
  }
  // Selecting the member itself still allows streaming, while another field or a jq filter needs
  // the whole document first.
  Options plain, one, other, jq;
  one.JSONFields = {"logs"};
  other.JSONFields = {"runs"};
  jq.JQ = ".logs";
  EXPECT_TRUE(JSONListWriter::Streams(plain, "logs"));
  EXPECT_TRUE(JSONListWriter::Streams(one, "logs"));
  EXPECT_FALSE(JSONListWriter::Streams(other, "logs"));
  EXPECT_FALSE(JSONListWriter::Streams(jq, "logs"));
}

TEST(WriteJSONOutputTest, LargeIntegerLosesPrecisionOnlyInJSONForm) {
  // This is 2^53 + 1, the smallest positive integer a double cannot hold. Plain output keeps the
  // integer; field selection goes through the JSON form, where it rounds to 2^53, ending in 992.
  Json v = Json::object({{"big", 9007199254740993LL}});
  std::ostringstream plain, selected;
  ASSERT_FALSE(WriteJSON(plain, v));
  EXPECT_EQ("{\n  \"big\": 9007199254740993\n}\n", plain.str());
  Options opts;
  opts.JSONFields = {"big"};
  ASSERT_FALSE(WriteJSONOutput(selected, opts, v));
  EXPECT_EQ("{\n  \"big\": 9007199254740992\n}\n", selected.str());
}

TEST(CheckOutputOptionsTest, Table) {
  const std::vector<std::string> fields = {"account", "key", "secret"};
  struct Case {
    const char* name;
    Options opts;
    std::string errCode;  // empty: accepted
  };
  // Starts from Format "json" so that the check runs even when the setter does nothing; with the
  // default text format CheckOutputOptions returns at once.
  auto with = [](auto set) {
    Options o;
    o.Format = "json";
    set(o);
    return o;
  };
  // Compiling is tested, not running: the jq filter that would raise "later" and the template with
  // the unknown member .nope are both accepted. The last row holds a valid jq expression, so its
  // error can come only from the field check.
  const Case cases[] = {
      {"text output", Options{}, ""},
      {"plain json", with([](Options&) {}), ""},
      {"known fields", with([](Options& o) { o.JSONFields = {"secret", "key"}; }), ""},
      {"unknown field", with([](Options& o) { o.JSONFields = {"secret", "nope"}; }), "unknown_json_field"},
      {"jq that compiles", with([](Options& o) { o.JQ = ".secret | error(\"later\")"; }), ""},
      {"jq that does not compile", with([](Options& o) { o.JQ = ".[["; }), "invalid_jq"},
      {"jq module directive", with([](Options& o) { o.JQ = "import \"x\" as x; ."; }), "invalid_jq"},
      {"template that parses", with([](Options& o) { o.Template = "{{.nope}}"; }), ""},
      {"template that does not parse", with([](Options& o) { o.Template = "{{.secret"; }), "invalid_template"},
      {"fields checked before jq", with([](Options& o) {
         o.JSONFields = {"nope"};
         o.JQ = ".";
       }),
       "unknown_json_field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Err err = CheckOutputOptions(c.opts, fields);
    if (c.errCode.empty()) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    auto e = AsError(err);
    ASSERT_TRUE(e.has_value()) << err.Text();
    EXPECT_EQ(c.errCode, e->Code);
  }
}

TEST(CheckOutputWrittenTest, AFailedStreamIsAnError) {
  std::ostringstream good;
  good << "text";
  EXPECT_FALSE(CheckOutputWritten(good));
  std::ostringstream bad;
  // The state is set by hand on a string stream, whose buffer is not an FdOutBuf, so no system
  // reason is available and the general text is expected.
  bad.setstate(std::ios::badbit);
  Err err = CheckOutputWritten(bad);
  ASSERT_TRUE(err);
  EXPECT_EQ("writing standard output: write error", err.Text());
}

TEST(DiffContextTest, Lines) {
  EXPECT_EQ(3, DiffContext{}.Lines());
  // A value without Given is ignored, so 10 still yields 3, while an explicit 0 stays 0. The extra
  // parentheses keep the preprocessor from splitting the macro argument at the comma inside the
  // braces.
  EXPECT_EQ(3, (DiffContext{10, false}.Lines()));
  EXPECT_EQ(0, (DiffContext{0, true}.Lines()));
  EXPECT_EQ(-1, (DiffContext{-1, true}.Lines()));
  EXPECT_EQ(7, (DiffContext{7, true}.Lines()));
}

}  // namespace
}  // namespace tw::cli
