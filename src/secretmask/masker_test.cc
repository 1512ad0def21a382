#include "secretmask/masker.h"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

namespace tw::secretmask {
namespace {

struct Case {
  const char* name;
  std::vector<std::string> values;
  std::string text;
  std::string want;
};

TEST(MaskerTest, Cases) {
  const Case cases[] = {
      {"three letters ignored", {"abc", " abc ", "wxyz"}, "abc abc wxyz", "abc abc ***"},
      {"four letters masked everywhere", {"abcd"}, "abcd-xabcdx-abcd", "***-x***x-***"},
      {"trailing carriage return dropped", {"abcd\r\r"}, "abcd\r x", "***\r x"},
      {"short value with carriage return ignored", {"abc\r", "wxyz"}, "abc\r", "abc\r"},
      {"untrimmed candidate kept", {" abcd"}, "x abcd,abcd", "x***,abcd"},
      {"crlf value: whole and first line", {"abcd\r\n"}, "abcd\r\n|abcd|", "***|***|"},
      {"two lines: whole and each line", {"line1\nline2"}, "line1\nline2 line2 line1", "*** *** ***"},
      {"prefix of another: longer masked as one", {"abcd", "abcdefgh"}, "abcdefgh abcdxx", "*** ***xx"},
      {"longer wins whatever the value order", {"abcdefgh", "abcd"}, "abcdefghabcd", "******"},
      {"no overlap, leftmost first", {"abcd", "cdef"}, "abcdef", "***ef"},
      {"replaced text not scanned again", {"****"}, "*****", "****"},
      {"adjacent", {"abcd"}, "abcdabcd", "******"},
      {"empty text", {"abcd"}, "", ""},
      {"at the very end, partial at the end", {"secret"}, "xsecret secre", "x*** secre"},
      {"bytes above 127", {"\xff\xfe\xfd\xfc"}, "a\xff\xfe\xfd\xfc" "b", "a***b"},
  };
  for (const Case& c : cases) {
    auto m = New(c.values);
    ASSERT_NE(m, nullptr) << c.name;
    EXPECT_EQ(m->Mask(c.text), c.want) << c.name;
  }
}

// What a program prints of a secret through a JSON encoder or base64 is
// masked as the secret itself is.
TEST(MaskerTest, EncodedForms) {
  const Case cases[] = {
      {"json escapes", {"p4ss\"w0rd\\x/y"}, "{\"pw\": \"p4ss\\\"w0rd\\\\x/y\"}", "{\"pw\": \"***\"}"},
      {"json with every character above ASCII escaped",
       {"p\xc3\xa4ssw\xc3\xb6rd-\xf0\x9f\x98\x80"},
       "\"p\\u00e4ssw\\u00f6rd-\\ud83d\\ude00\" p\xc3\xa4ssw\xc3\xb6rd-\xf0\x9f\x98\x80",
       "\"***\" ***"},
      {"json with HTML characters escaped", {"a<b>&cdef"}, "\"a\\u003cb\\u003e\\u0026cdef\"", "\"***\""},
      {"base64 at each alignment, both alphabets",
       {"s3cret-token-valu?"},
       "czNjcmV0LXRva2VuLXZhbHU/Cg== czNjcmV0LXRva2VuLXZhbHU_Cg== eHMzY3JldC10b2tlbi12YWx1Pwo= "
       "eHlzM2NyZXQtdG9rZW4tdmFsdT8K",
       "***Cg== ***Cg== eH***wo= eHl***8K"},
  };
  for (const Case& c : cases) {
    auto m = New(c.values);
    ASSERT_NE(m, nullptr) << c.name;
    EXPECT_EQ(m->Mask(c.text), c.want) << c.name;
    // The encoded forms are masked, not listed as candidates.
    EXPECT_EQ(m->Candidates().size(), 1u) << c.name;
  }
}

// base64 output wrapped in lines of any width (base64 wraps at 76,
// openssl at 64), with LF or CRLF line ends, the secret anywhere in the
// encoded bytes: nothing of its own part shows, and the lines stay.
TEST(MaskerTest, WrappedBase64OfEveryWidth) {
  const std::string secret = "s3cr3t-that-is-longer-than-fifty-seven-bytes-so-base64-wraps-it!";
  auto encode = [](const std::string& bytes, size_t width, const std::string& eol) {
    static constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string enc;
    for (size_t i = 0; i < bytes.size(); i += 3) {
      uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
      if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
      if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
      for (int c = 0; c < 4; ++c) enc += i * 4 / 3 + c > (bytes.size() * 4 + 2) / 3 - 1 ? '=' : kStd[(n >> (18 - 6 * c)) & 63];
    }
    std::string out;
    for (size_t i = 0; i < enc.size(); i += width) out += enc.substr(i, width) + eol;
    return out;
  };
  auto m = New({secret});
  ASSERT_NE(m, nullptr);
  std::string core = encode(secret, 1000, "");
  core = core.substr(0, core.size() - 4);  // the value's own characters
  for (size_t width : {1, 2, 3, 20, 57, 64, 76, 77}) {
    for (const std::string eol : {"\n", "\r\n"}) {
      for (const std::string before : {"", "x", "xy", "prefix of some length "}) {
        SCOPED_TRACE(std::to_string(width) + " " + std::to_string(eol.size()) + " " + before);
        std::string text = encode(before + secret + " and after", width, eol);
        std::string masked = m->Mask(text);
        EXPECT_EQ(std::count(masked.begin(), masked.end(), '\n'), std::count(text.begin(), text.end(), '\n'));
        std::string joined;
        for (char c : masked) {
          if (c != '\n' && c != '\r') joined += c;
        }
        for (size_t i = 8; i + 8 <= core.size() - 8; i += 3) {
          ASSERT_EQ(joined.find(core.substr(i, 6)), std::string::npos) << masked;
        }
        EXPECT_NE(masked.find("***"), std::string::npos) << masked;
      }
    }
  }
  // A value that is a line and its line break, beside the base64 forms.
  auto lines = New({"k\nline", secret});
  EXPECT_EQ(lines->Mask("k\nline and k"), "*** and k");
  // Streamed in small pieces, the same.
  std::string text = encode("xy" + secret, 20, "\r\n");
  StreamMasker sm(m);
  std::string got;
  for (size_t i = 0; i < text.size(); i += 5) got += sm.Write(text.substr(i, 5));
  got += sm.Finish();
  EXPECT_EQ(got, m->Mask(text));
}

TEST(MaskerTest, CandidatesDistinctAndOrdered) {
  auto m = New({"bbbb", "aaaa", "bbbb", "longer1", "aaaa\r", "x\nzzzz\n"});
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Candidates(), (std::vector<std::string>{"longer1", "x\nzzzz\n", "aaaa", "bbbb", "zzzz"}));
}

TEST(MaskerTest, NoQualifyingValueIsNone) {
  for (const auto& values : {std::vector<std::string>{}, {"", "abc", "  a  ", "ab\r\n\r\n", "\t\t\t\t"}}) {
    auto m = New(values);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(Mask(m.get(), "abc ab a"), "abc ab a");
  }
}

// The streamed form gives exactly what masking the whole text gives, however
// the text is cut, so a value split across two pieces is still masked.
TEST(MaskerTest, StreamMatchesWholeTextForEveryCut) {
  auto m = New({"secret-token", "secret", "abab", "tok\nen2"});
  ASSERT_NE(m, nullptr);
  const std::string text = "a secret-token b secretsecret-tok ababab tok\nen2 secret-toke tok\nen";
  const std::string want = m->Mask(text);
  EXPECT_EQ(want, "a *** b ******-tok ***ab *** ***-toke tok\nen");
  for (size_t cut1 = 0; cut1 <= text.size(); ++cut1) {
    for (size_t cut2 = cut1; cut2 <= text.size(); cut2 += 7) {
      StreamMasker s(m);
      std::string got = s.Write(text.substr(0, cut1));
      got += s.Write(text.substr(cut1, cut2 - cut1));
      got += s.Write(text.substr(cut2));
      got += s.Finish();
      ASSERT_EQ(got, want) << cut1 << " " << cut2;
    }
  }
}

TEST(MaskerTest, StreamHoldsBackNoMoreThanNeeded) {
  auto m = New({"abcdef"});
  StreamMasker s(m);
  // The last 21 bytes are held: the value's longest form, its base64
  // "YWJjZGVm", may begin in them, wrapped after every character with CRLF
  // line ends (8 + 7 * 2 bytes).
  ASSERT_EQ(m->LongestCandidate(), 8u);
  ASSERT_EQ(m->Reach(), 22u);
  EXPECT_EQ(s.Write("0123456789012345678901234"), "0123");
  EXPECT_EQ(s.Write("abc"), "456");
  EXPECT_EQ(s.Write("def!"), "7890");
  EXPECT_EQ(s.Finish(), "12345678901234***!");
  StreamMasker none(nullptr);
  EXPECT_EQ(none.Write("abcdef"), "abcdef");
  EXPECT_EQ(none.Finish(), "");
}

// Against a plain reference over random texts from a small alphabet, where
// candidates overlap and nest often.
TEST(MaskerTest, MatchesReferenceOnRandomTexts) {
  std::mt19937 rng(7);
  auto word = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "ab"[rng() % 2];
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> values;
    for (int i = 0; i < 4; ++i) values.push_back(word(4 + rng() % 4));
    auto m = New(values);
    ASSERT_NE(m, nullptr);
    std::string text = word(60);
    std::string want;
    for (size_t p = 0; p < text.size();) {
      size_t best = 0;
      for (const std::string& c : m->Forms()) {
        if (text.compare(p, c.size(), c) == 0) best = std::max(best, c.size());
      }
      if (best) {
        want += "***";
        p += best;
      } else {
        want += text[p++];
      }
    }
    ASSERT_EQ(m->Mask(text), want) << text;
  }
}

}  // namespace
}  // namespace tw::secretmask
