/*
 * Checks how JSON trees are written, streamed, read and reshaped, mostly by comparing exact output
 * bytes. EncodeJSON is the common yardstick: the stream writer must give the same bytes, and
 * parsed or reshaped trees are written back to see what they hold. A change to its number or
 * string forms therefore shows in many tests here. Since the text of a number can hide its kind,
 * some tests also ask the tree whether it holds an integer or a double.
 */
#include "base/json.h"

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "base/json_stream.h"

namespace tw {
namespace {

// Sets the one-line layout: a negative indent removes line breaks and blanks, and the final
// newline is off. The default options indent by two and end with a newline.
JSONWriteOptions compact() {
  JSONWriteOptions o;
  o.indent = -1;
  o.trailingNewline = false;
  return o;
}

TEST(EncodeJSON, Numbers) {
  struct Case {
    const char* name;
    Json in;
    const char* want;
  };
  // Doubles are written plainly from 1e-6 up to below 1e21 and with an exponent outside that
  // range, without a padding zero: 1e-7, not 1e-07. Integers keep all their digits, so the uint64
  // maximum is not rounded as a double would be.
  const Case cases[] = {
      {"whole double", 1.0, "1"},
      {"fraction", 0.1, "0.1"},
      {"pi", 3.14, "3.14"},
      {"large plain", 1e20, "100000000000000000000"},
      {"from 1e21 exponent", 1e21, "1e+21"},
      {"just under 1e-6 exponent cleaned", 1e-7, "1e-7"},
      {"1e-6 plain", 1e-6, "0.000001"},
      {"two digit negative exponent", 1.5e-10, "1.5e-10"},
      {"big integer-valued", 123456789.0, "123456789"},
      {"negative zero", -0.0, "-0"},
      {"zero", 0.0, "0"},
      {"smallest subnormal", 5e-324, "5e-324"},
      {"largest", 1.7976931348623157e308, "1.7976931348623157e+308"},
      {"negative exponent form", -2.5e-8, "-2.5e-8"},
      {"int64 min", std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {"uint64 max", std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {"int", 42, "42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, EncodeJSON(c.in, compact()));
  }
}

TEST(EncodeJSON, Strings) {
  struct Case {
    const char* name;
    std::string in;
    bool html;
    const char* want;
  };
  const Case cases[] = {
      {"html kept", "<a&b>", false, R"("<a&b>")"},
      {"html escaped", "<a&b>", true, R"("\u003ca\u0026b\u003e")"},
      {"line separators always escaped", "a\u2028b\u2029", false, R"("a\u2028b\u2029")"},
      {"named controls", "\n\r\t\b\f", false, R"("\n\r\t\b\f")"},
      {"other controls", std::string("\x01\x1f", 2), false, R"("\u0001\u001f")"},
      {"nul", std::string("a\0b", 3), false, R"("a\u0000b")"},
      {"del stays", "\x7f", false, "\"\x7f\""},
      {"quote and backslash", "\"\\", false, R"("\"\\")"},
      {"invalid byte", "a\xff", false, R"("a\ufffd")"},
      {"truncated sequence", "a\xe2\x82", false, R"("a\ufffd\ufffd")"},
      {"surrogate encoded", "\xed\xa0\x80", false, R"("\ufffd\ufffd\ufffd")"},
      {"non-ASCII kept", "é日本😀", false, "\"é日本😀\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JSONWriteOptions o = compact();
    o.escapeHTML = c.html;
    EXPECT_EQ(c.want, EncodeJSON(Json(c.in), o));
  }
}

TEST(EncodeJSON, IndentedLikeMarshalIndent) {
  // Members keep the order they were added in, so b stands before a, and z before y, until
  // sortKeys is asked for.
  Json v = Json::object();
  v["b"] = 1;
  v["a"] = Json::array({1, "x"});
  v["e"] = Json::object();
  v["f"] = Json::array();
  v["g"] = Json::object({{"z", nullptr}, {"y", true}});
  EXPECT_EQ(
      "{\n"
      "  \"b\": 1,\n"
      "  \"a\": [\n"
      "    1,\n"
      "    \"x\"\n"
      "  ],\n"
      "  \"e\": {},\n"
      "  \"f\": [],\n"
      "  \"g\": {\n"
      "    \"z\": null,\n"
      "    \"y\": true\n"
      "  }\n"
      "}\n",
      EncodeJSON(v));
  EXPECT_EQ(R"({"b":1,"a":[1,"x"],"e":{},"f":[],"g":{"z":null,"y":true}})", EncodeJSON(v, compact()));
  JSONWriteOptions sorted = compact();
  sorted.sortKeys = true;
  // Sorting reaches nested objects too: y now stands before z inside g.
  EXPECT_EQ(R"({"a":[1,"x"],"b":1,"e":{},"f":[],"g":{"y":true,"z":null}})", EncodeJSON(v, sorted));
  EXPECT_EQ("{}\n", EncodeJSON(Json::object()));
  EXPECT_EQ("null\n", EncodeJSON(Json()));
}

TEST(EncodeJSON, KeysEscapedAndSortedByBytes) {
  Json v = Json::object();
  v["é"] = 1;
  v["<b>"] = 2;
  v["Z"] = 3;
  JSONWriteOptions o = compact();
  o.sortKeys = true;
  o.escapeHTML = true;
  // The order is that of the unescaped names: '<' is 0x3C, 'Z' 0x5A and the first byte of é 0xC3.
  // Sorted in escaped form, the first name would begin with a backslash, 0x5C, and fall after Z.
  EXPECT_EQ(R"({"\u003cb\u003e":2,"Z":3,"é":1})", EncodeJSON(v, o));
}

// Written call by call, a document has the bytes EncodeJSON gives its tree,
// in every layout, and in pieces through a sink.
TEST(JSONStreamWriter, CallsWriteTheTreeForm) {
  // Walks a tree and makes the matching writer call for each node. The lambda captures by
  // reference because it calls itself through emit, which is not yet initialized when the capture
  // is made.
  std::function<void(JSONStreamWriter&, const Json&)> emit = [&](JSONStreamWriter& w, const Json& v) {
    if (v.is_object()) {
      w.BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.Key(it.key());
        emit(w, it.value());
      }
      w.EndObject();
    } else if (v.is_array()) {
      w.BeginArray();
      for (const auto& e : v) emit(w, e);
      w.EndArray();
    } else if (v.is_string()) {
      w.String(v.get<std::string>());
    } else if (v.is_number_unsigned()) {
      // Asked before is_number_integer, which is true of unsigned values as well: the uint64
      // maximum read as int64_t would be written as -1.
      w.Uint(v.get<uint64_t>());
    } else if (v.is_number_integer()) {
      w.Int(v.get<int64_t>());
    } else if (v.is_number_float()) {
      w.Float(v.get<double>());
    } else if (v.is_boolean()) {
      w.Bool(v.get<bool>());
    } else {
      w.Null();
    }
  };
  Json nested = Json::object();
  // Covers names that need escaping, one of them with an invalid byte, and empty containers inside
  // others, where commas and line breaks are easiest to get wrong.
  nested["k\"ey\n"] = Json::array({Json::array(), Json::object(), Json::array({Json::object({{"a", 1}})})});
  nested["<é>\xff"] = Json::object({{"z", -3}, {"y", 2.5}, {"x", std::numeric_limits<uint64_t>::max()}});
  nested["s"] = "\x01\u2028\t";
  Json big = Json::array();
  // Each element takes at least 21 bytes in compact form, so the text passes 420,000 bytes against
  // a kFlushBytes of 65,536: the sink gets it in several pieces.
  for (int i = 0; i < 20000; i++) big.push_back(Json::object({{"path", "/a/" + std::to_string(i)}, {"n", i}}));
  struct Case {
    std::string name;
    Json value;
  };
  const std::vector<Case> cases = {
      {"scalar", 7}, {"empty object", Json::object()}, {"empty array", Json::array()},
      {"nested", nested}, {"past the flush size", big},
  };
  JSONWriteOptions html = compact();
  html.escapeHTML = true;
  html.trailingNewline = true;
  JSONWriteOptions wide;
  wide.indent = 4;
  for (const auto& c : cases) {
    for (const JSONWriteOptions& o : {JSONWriteOptions{}, compact(), html, wide}) {
      SCOPED_TRACE(c.name + ", indent " + std::to_string(o.indent));
      JSONStreamWriter str(o);
      emit(str, c.value);
      ASSERT_FALSE(str.Finish());
      // Take comes after Finish, which adds the trailing newline, and needs std::move because it
      // may be called only on an rvalue.
      EXPECT_EQ(EncodeJSON(c.value, o), std::move(str).Take());
      std::ostringstream sink;
      JSONStreamWriter streamed(sink, o);
      emit(streamed, c.value);
      ASSERT_FALSE(streamed.Finish());
      EXPECT_EQ(EncodeJSON(c.value, o), sink.str());
    }
  }
}

TEST(JSONStreamWriter, Failures) {
  JSONStreamWriter w;
  w.BeginArray();
  // Float reports nothing itself: the array can still be closed, and the NaN comes out as the
  // error of Finish.
  w.Float(std::nan(""));
  w.EndArray();
  EXPECT_EQ(w.Finish().Text(), "json: unsupported value: NaN");
  std::ostringstream closed;
  // With badbit set from the start, writes to the stream fail. Int returns nothing, so Finish is
  // where the failure is seen.
  closed.setstate(std::ios::badbit);
  JSONStreamWriter to(closed);
  to.Int(1);
  EXPECT_EQ(to.Finish().Text(), "write error");
}

TEST(MarshalJSON, RefusesNonFinite) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {{std::nan(""), "json: unsupported value: NaN"},
                        {INFINITY, "json: unsupported value: +Inf"},
                        {-INFINITY, "json: unsupported value: -Inf"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The number sits in an object inside an array, so the search for it has to go down the tree.
    Json v = Json::array({1, Json::object({{"x", c.in}})});
    auto r = MarshalJSON(v);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(c.want, r.error().Text());
    // EncodeJSON has no error to return and writes null in place of the number.
    EXPECT_EQ(R"([1,{"x":null}])", EncodeJSON(v, compact()));
    std::ostringstream out;
    EXPECT_TRUE(WriteJSONTo(out, v));
    // The refusal comes before any output, unlike JSONStreamWriter with a sink, which may have
    // written what came before.
    EXPECT_EQ("", out.str());
  }
}

TEST(WriteJSONTo, WritesAndReportsStreamFailure) {
  std::ostringstream out;
  EXPECT_FALSE(WriteJSONTo(out, Json::object({{"a", "<"}})));
  EXPECT_EQ("{\n  \"a\": \"<\"\n}\n", out.str());
  std::ostringstream bad;
  bad.setstate(std::ios::badbit);
  EXPECT_TRUE(WriteJSONTo(bad, Json(1)));
}

TEST(ParseJSON, KeepsOrderAndKinds) {
  auto r = ParseJSON(R"({"z": 1, "a": 1.5, "m": [true, null, "s"], "big": 18446744073709551615})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // 18446744073709551615 is above the int64_t maximum, and all its digits come back, so it was not
  // read as a double.
  EXPECT_EQ(R"({"z":1,"a":1.5,"m":[true,null,"s"],"big":18446744073709551615})", EncodeJSON(*r, compact()));
  EXPECT_TRUE((*r)["z"].is_number_integer());
  EXPECT_TRUE((*r)["a"].is_number_float());
}

// A negative zero, however written, reads back as what it writes: -0.
TEST(ParseJSON, NegativeZeroWritesBackTheSame) {
  // An integer has no negative zero, so even "-0", written like one, must be held as a double to
  // keep its sign. A plain "0" stays an unsigned integer.
  for (const char* text : {"-0", "-0.0", "-0.0e3", "-0e-5"}) {
    SCOPED_TRACE(text);
    auto r = ParseJSON(text);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(EncodeJSON(*r, compact()), "-0");
    auto again = ParseJSON(EncodeJSON(*r, compact()));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(EncodeJSON(*again, compact()), "-0");
    EXPECT_TRUE(ParseSortedJSON(text)->is_number_float());
  }
  EXPECT_TRUE(ParseJSON("0")->is_number_unsigned());
  EXPECT_EQ(EncodeJSON(*ParseJSON("[-0,0,-1]"), compact()), "[-0,0,-1]");
}

TEST(ParseJSON, Errors) {
  const char* bad[] = {"", "{", "[1,]", "{\"a\" 1}", "nul", "1 2", "{'a':1}"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    auto r = ParseJSON(text);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Text().starts_with("invalid JSON: ")) << r.error().Text();
    // The JSON library starts its exception texts with this tag, which must not reach the user.
    EXPECT_EQ(std::string::npos, r.error().Text().find("[json.exception")) << r.error().Text();
  }
}

// Copying and writing a document recurse: nesting from outside is bounded
// where it is read, in both forms, and a document at the bound is whole.
TEST(ParseJSON, NestingIsBounded) {
  auto nested = [](size_t n, char open, char close) { return std::string(n, open) + std::string(n, close); };
  auto deepest = ParseJSON(nested(10000, '[', ']'));
  ASSERT_TRUE(deepest.ok()) << deepest.error().Text();
  // The copy is part of the test: it recurses through all 10000 levels, as does the writing after
  // it.
  Json copy = *deepest;
  EXPECT_EQ(EncodeJSON(copy, compact()).size(), 20000u);
  // Objects and arrays count alike: one object around 10000 arrays makes 10001 levels, one too
  // many.
  for (const std::string& text : {nested(10001, '[', ']'), "{\"a\":" + nested(10000, '[', ']') + "}",
                                  nested(100000, '[', ']')}) {
    auto r = ParseJSON(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "invalid JSON: nested deeper than 10000 levels");
    EXPECT_FALSE(ParseSortedJSON(text).ok());
  }
}

TEST(ParseJSON, InvalidUTF8InStringsBecomesReplacement) {
  auto r = ParseJSON("\"a\xff\"");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ("a\uFFFD", r->get<std::string>());
}

TEST(JSONForm, DoublesAndSortedMembers) {
  Json v = Json::object();
  v["b"] = Json::object({{"y", 2}, {"x", std::numeric_limits<uint64_t>::max()}});
  v["a"] = Json::array({1, Json::object({{"d", 1}, {"c", "\xff"}})});
  Json f = JSONForm(v);
  // The uint64 maximum becomes the double 2^64, written with its shortest digits as
  // 18446744073709552000. The invalid byte is already replaced in the tree, so U+FFFD is written
  // as a plain character.
  EXPECT_EQ("{\"a\":[1,{\"c\":\"\uFFFD\",\"d\":1}],\"b\":{\"x\":18446744073709552000,\"y\":2}}", EncodeJSON(f, compact()));
  // The text is "1" for an integer and a double alike, so the kind has to be asked of the tree.
  EXPECT_TRUE(f["a"][0].is_number_float());
  EXPECT_TRUE(f["b"]["y"].is_number_float());

  Json s = SortedKeys(v);
  EXPECT_EQ(R"({"a":[1,{"c":"\ufffd","d":1}],"b":{"x":18446744073709551615,"y":2}})", EncodeJSON(s, compact()));
  EXPECT_TRUE(s["b"]["y"].is_number_integer());
}

TEST(JSONObject, OmitEmpty) {
  struct Case {
    const char* name;
    Json value;
    bool empty;
  };
  // An array counts as empty by its length, not by what it holds: [0] is kept although 0 alone is
  // left out.
  const Case cases[] = {
      {"null", nullptr, true},          {"empty string", "", true},        {"zero int", 0, true},
      {"zero unsigned", 0u, true},      {"zero double", 0.0, true},        {"false", false, true},
      {"empty array", Json::array(), true}, {"empty object", Json::object(), true},
      {"text", "x", false},             {"one", 1, false},                 {"true", true, false},
      {"half", 0.5, false},             {"array", Json::array({0}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.empty, JSONIsEmpty(c.value));
    Json obj = JSONObject().Add("id", "x").AddOmitEmpty("v", c.value).Build();
    // "id" is there in both cases, so the size is 1 when "v" was left out and 2 when it was kept.
    EXPECT_EQ(c.empty ? 1u : 2u, obj.size());
  }
}

TEST(JSONObject, DeclaredOrderAndLists) {
  std::optional<std::vector<std::string>> absent;
  std::optional<std::vector<std::string>> none = std::vector<std::string>{};
  std::optional<std::vector<std::string>> some = std::vector<std::string>{"a"};
  // The calls set the member order, so zeta stays ahead of alpha. AddList keeps a missing list
  // apart from an empty one: nullopt gives null, a list without elements gives [].
  Json obj = JSONObject()
                 .Add("zeta", 1)
                 .AddList("absent", absent)
                 .AddList("none", none)
                 .AddList("some", some)
                 .Add("alpha", 2)
                 .Build();
  EXPECT_EQ(R"({"zeta":1,"absent":null,"none":[],"some":["a"],"alpha":2})", EncodeJSON(obj, compact()));
}

}  // namespace
}  // namespace tw
