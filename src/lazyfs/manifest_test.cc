/*
 * Pins down how paths are cleaned, how a manifest is built from a list of entries, and how one
 * entry survives a trip through JSON. The manifest tests feed small hand-written lists to the
 * builder and read the result back through lookups and child listings, so they cover validation
 * and the indexes together. Refusals are matched by a piece of their error text, which makes that
 * wording part of what is tested. The JSON test runs both encoders against one decoder, so a
 * change to either side shows up here.
 */
#include "lazyfs/manifest.h"

#include <gtest/gtest.h>

#include "lazyfs/errors.h"
#include "lazyfs/paths.h"
#include "lazyfs/testing.h"

namespace tw::lazyfs {
namespace {

using testing::Dir;
using testing::File;
using testing::Link;

TEST(PathRules, CleanWritablePath) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: an error containing `err`
    const char* err;
  } cases[] = {
      {"/", "/", ""},
      {"/a", "/a", ""},
      {"/a/", "/a", ""},
      {"//", "/", ""},
      {"/.twx/b", "/.twx/b", ""},
      {"/a.tw", "/a.tw", ""},
      {"a/b", nullptr, "lazyfs: path \"a/b\" is not absolute: invalid argument"},
      {"", nullptr, "lazyfs: path \"\" is not absolute: invalid argument"},
      {"/a//b", nullptr, "lazyfs: path \"/a//b\" is not clean: invalid argument"},
      {"/a/./b", nullptr, "is not clean"},
      {"/a/../b", nullptr, "is not clean"},
      {"/a//", nullptr, "is not clean"},
      {"/a/.tw/b", nullptr, "lazyfs: path \"/a/.tw/b\" uses reserved .tw segment: invalid argument"},
      {"/.tw", nullptr, "uses reserved .tw segment"},
      {"/a/.tw", nullptr, "uses reserved .tw segment"},
      {"/.tw/", nullptr, "lazyfs: path \"/.tw/\" uses reserved .tw segment"},
  };
  // A single trailing slash is dropped, so "/a/" gives "/a" and "//" gives "/", while "/a//" still
  // ends in an empty segment and is refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = cleanWritablePath(c.in);
    if (c.want) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      // A substring match lets a row give only the telling part of the message; the full text is
      // printed when it fails.
      EXPECT_NE(r.error().Text().find(c.err), std::string::npos) << r.error().Text();
      // Callers can tell a bad path by its error class, so each refusal has to carry it whatever
      // its wording.
      EXPECT_TRUE(IsInvalid(r.error()));
    }
  }
  // Reading refuses no .tw segment.
  EXPECT_TRUE(cleanPath("/.tw/x"));
}

TEST(Manifest, EmptyHasRootOnly) {
  auto m = testing::MustManifest("c1", {});
  const BaseEntry* root = m->Lookup("/");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->Kind, Kind::Directory);
  EXPECT_EQ(root->Mode, 040000u);
  EXPECT_TRUE(m->Children("/").empty());
  // The root is a directory, so a walk over the non-directories must not reach it.
  int files = 0;
  m->Files([&](const BaseEntry&) { ++files; });
  EXPECT_EQ(files, 0);
  EXPECT_EQ(m->CommitID(), "c1");
}

TEST(Manifest, RootListingIgnoredAndModesNormalized) {
  auto m = testing::MustManifest("c", {
                                          BaseEntry{"/", Kind::File, 0644, 9, "h", "t"},
                                          File("/f644", "h", 0644),
                                          File("/f744", "h", 0744),
                                          File("/f100", "h", 0100),
                                          Dir("/d"),
                                          Link("/l", "x"),
                                      });
  // The listed root claimed to be a file of size 9 with a hash and a target. Comparing the whole
  // entry proves that none of those values leaks into the root.
  EXPECT_EQ(*m->Lookup("/"), (BaseEntry{"/", Kind::Directory, 040000, 0, "", ""}));
  EXPECT_EQ(m->Lookup("/f644")->Mode, 0100644u);
  EXPECT_EQ(m->Lookup("/f744")->Mode, 0100755u);
  // The owner's execute bit alone is enough: 0100 has no read bits, yet it becomes 0100755 just as
  // 0744 does.
  EXPECT_EQ(m->Lookup("/f100")->Mode, 0100755u);
  EXPECT_EQ(m->Lookup("/d")->Mode, 040000u);
  EXPECT_EQ(m->Lookup("/l")->Mode, 0120000u);
  EXPECT_EQ(m->Lookup("/l")->Target, "x");
}

TEST(Manifest, ImpliedDirectoriesAndSortedChildren) {
  // "/a/b/c" comes first and implies "/a" and "/a/b". "/a/" is listed last, cleaned to "/a", and
  // accepted because a folder may be named after something inside it.
  auto m = testing::MustManifest("c", {File("/a/b/c", "h"), File("/a/B", "h"), File("/b", "h"), File("/a/y/z", "h"),
                                       File("/a/x", "h"), Dir("/a/")});
  EXPECT_EQ(m->Lookup("/a/b")->Kind, Kind::Directory);
  EXPECT_EQ(m->Lookup("/a")->Kind, Kind::Directory);
  // Cleaning happens while building, not while looking up, so callers must pass the stored
  // spelling.
  EXPECT_EQ(m->Lookup("/a/"), nullptr);
  EXPECT_EQ(m->Children("/"), (std::vector<std::string_view>{"a", "b"}));
  // Byte order puts "B" (0x42) before "b" (0x62); a case-folding sort would break this.
  EXPECT_EQ(m->Children("/a"), (std::vector<std::string_view>{"B", "b", "x", "y"}));
  EXPECT_EQ(m->Children("/a/b"), (std::vector<std::string_view>{"c"}));
  EXPECT_TRUE(m->Children("/b").empty());
  EXPECT_TRUE(m->Children("/nope").empty());
  for (std::string_view dir : {"/", "/a", "/a/b", "/b", "/nope"}) {
    EXPECT_EQ(m->ChildCount(dir), m->Children(dir).size()) << dir;
  }
  std::vector<std::string> under;
  for (auto* e : m->filesUnder("/")) under.push_back(e->Path);
  // Depth first means "/a/b/c" appears where folder "b" sorts, between "/a/B" and "/a/x".
  EXPECT_EQ(under, (std::vector<std::string>{"/a/B", "/a/b/c", "/a/x", "/a/y/z", "/b"}));
  under.clear();
  for (auto* e : m->filesUnder("/a/y")) under.push_back(e->Path);
  EXPECT_EQ(under, (std::vector<std::string>{"/a/y/z"}));
}

// List order decides the error. A file "/a" followed by "/a/b" fails on the child, whose parent is
// no directory; "/a/b" followed by a file "/a" fails as listed twice, because the child had
// already implied folder "/a".
TEST(Manifest, Errors) {
  struct Case {
    const char* name;
    std::vector<BaseEntry> entries;
    const char* want;
  } cases[] = {
      {"no kind", {BaseEntry{"/a", Kind{0}, 0, 0, "", ""}}, "lazyfs: /a has no kind"},
      {"kind 4", {BaseEntry{"/a", Kind{4}, 0, 0, "", ""}}, "lazyfs: /a has no kind"},
      {"file twice", {File("/a", "h"), File("/a", "h")}, "lazyfs: /a is listed twice"},
      {"file then dir", {File("/a", "h"), Dir("/a")}, "lazyfs: /a is listed twice"},
      {"file then below", {File("/a", "h"), File("/a/b", "h")}, "lazyfs: /a/b is under /a, which is not a directory"},
      {"below then file", {File("/a/b", "h"), File("/a", "h")}, "lazyfs: /a is listed twice"},
      {"deep below file", {File("/a", "h"), File("/a/b/c", "h")}, "lazyfs: /a/b/c is under /a, which is not a directory"},
      {"not clean", {File("/a/../b", "h")}, "is not clean"},
      {"relative", {File("a", "h")}, "is not absolute"},
      {"reserved", {File("/x/.tw/y", "h")}, "path refers to reserved .tw metadata: /x/.tw/y"},
      {".git", {File("/x/.git/config", "h")}, "path refers to reserved .git metadata: /x/.git/config"},
      {".GIT. folded", {Dir("/x/.GIT.")}, "path refers to reserved .git metadata (.GIT.): /x/.GIT."},
      {".TW folded", {File("/x/.TW/y", "h")}, "path refers to reserved .tw metadata (.TW): /x/.TW/y"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The entries are moved out of the row, so the loop variable is not const and a row can be
    // used only once.
    auto m = NewManifest("c", std::move(c.entries));
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().Text().find(c.want), std::string::npos) << m.error().Text();
  }
}

TEST(Manifest, DirectoryListedTwiceLaterWins) {
  auto m = testing::MustManifest(
      "c", {BaseEntry{"/d", Kind::Directory, 0, 1, "h1", ""}, File("/d/f", "h"), BaseEntry{"/d", Kind::Directory, 0, 2, "h2", ""}});
  EXPECT_EQ(m->Lookup("/d")->Size, 2);
  EXPECT_EQ(m->Lookup("/d")->ContentHash, "h2");
  EXPECT_EQ(m->Children("/d"), (std::vector<std::string_view>{"f"}));
  // Three entries: the root, "/d" and "/d/f". The repeated folder replaces the size and hash in
  // place, without adding an entry or losing the child.
  EXPECT_EQ(m->Size(), 3u);
}

TEST(BaseEntryJSON, EncodeAndDecode) {
  BaseEntry e{"/a<b>&\"c\"", Kind::File, 0100644, 12, "sha256:x", ""};
  std::string line;
  AppendBaseEntryJSON(line, e);
  EXPECT_EQ(line,
            R"({"Path":"/a\u003cb\u003e\u0026\"c\"","Kind":1,"Mode":33188,"Size":12,"ContentHash":"sha256:x","Target":""})");
  // Both ways of encoding must agree byte for byte, including member order and the escaping of <,
  // > and &. Mode is written in decimal, so 0100644 appears as 33188.
  EXPECT_EQ(EncodeJSON(e.ToJSON(), {.indent = -1, .escapeHTML = true, .trailingNewline = false}), line);
  auto back = DecodeBaseEntry(line);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, e);

  // Any member order, unknown members, escapes, nulls.
  auto other = DecodeBaseEntry(R"( {"Target":"t\u00e9\ud83d\ude00","x":[1,{"y":null}],"Size":null,"path":"/p","Kind":3} )");
  ASSERT_TRUE(other) << other.error().Text();
  // The input spells this member "path" in lower case, and it still fills Path.
  EXPECT_EQ(other->Path, "/p");
  EXPECT_EQ(other->Kind, Kind::Symlink);
  EXPECT_EQ(other->Target, "t\xc3\xa9\xf0\x9f\x98\x80");

  // A target that is not UTF-8 keeps its bytes: the text member alone
  // would turn them into U+FFFD.
  BaseEntry raw{"/l", Kind::Symlink, 0120000, 3, "sha256:y", std::string("t\xff\x80", 3)};
  for (const std::string& text :
       {[&] {
          std::string s;
          AppendBaseEntryJSON(s, raw);
          return s;
        }(),
        EncodeJSON(raw.ToJSON(), {.indent = -1, .trailingNewline = false})}) {
    SCOPED_TRACE(text);
    // Two hex digits per byte: "t" is 74, followed by ff and 80.
    EXPECT_NE(text.find(R"("TargetHex":"74ff80")"), std::string::npos);
    auto got = DecodeBaseEntry(text);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, raw);
  }
  // A hex target must decode completely: "g" is no hex digit, and the three digits of "747" leave
  // half a byte.
  EXPECT_FALSE(DecodeBaseEntry(R"({"Path":"/l","TargetHex":"7g"})"));
  EXPECT_FALSE(DecodeBaseEntry(R"({"Path":"/l","TargetHex":"747"})"));

  // Number members are held to their field's range and type: 256 is one past what an 8-bit Kind
  // holds, Mode is unsigned, and Size takes no fraction. The rest break JSON syntax itself, such
  // as a trailing comma, text after the object, a leading zero or a raw newline inside a string.
  for (const char* bad : {"{", "", "{\"Kind\":256}", "{\"Mode\":-1}", "{\"Size\":1.5}", "{\"Path\":1}",
                          "{\"Path\":\"a\",}", "{} x", "{\"Size\":01}", "{\"Path\":\"a\nb\"}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeBaseEntry(bad));
  }
}

}  // namespace
}  // namespace tw::lazyfs
