/*
 * Pins the JSON text of control requests and replies, and the mode rules of edit fingerprints.
 * Messages are built, encoded, compared with exact text or with the general encoder's output, and
 * read back. The last test feeds hand-written replies to both Decode and the plain parser with
 * FromJSON, which must agree on success and on the values read.
 */
#include "mountd/protocol.h"

#include <gtest/gtest.h>

namespace tw::mountd {
namespace {

// Path and hash are fixed, so the cases differ in op and mode alone.
lazyfs::Edit edit(std::string op, uint32_t mode) { return lazyfs::Edit{std::move(op), "/p", "sha256:h", mode, ""}; }

// Covers an execute bit for the owner only, modes without type bits (0755 and 0), and a symlink
// whose permission bits must not make it an executable.
TEST(EditFingerprint, Modes) {
  struct Case {
    lazyfs::Edit e;
    const char* want;
  } cases[] = {
      {edit("delete", 0100644), "delete"},
      {edit("upsert", 0100644), "sha256:h:100644"},
      {edit("upsert", 0100744), "sha256:h:100755"},
      {edit("upsert", 0755), "sha256:h:100755"},
      {edit("upsert", 0120777), "sha256:h:120000"},
      {edit("upsert", 0), "sha256:h:100644"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(EditFingerprint(c.e), c.want);
  }
}

TEST(Protocol, RequestRoundTrip) {
  ControlRequest req;
  req.Op = "rebase";
  req.Commit = "sha256:c";
  Resolution merged;
  merged.Ours = "sha256:h:100644";
  // The length is given because the literal holds a NUL, where the string would otherwise end
  // after "a". With 0xff, which is not valid UTF-8, the content only survives as base64.
  merged.Content = std::string("a\0b\xff", 4);
  merged.Mode = 0100644;
  merged.Conflict = true;
  Resolution theirs;
  theirs.Ours = "delete";
  theirs.Theirs = true;
  req.Resolutions = {{"/m", merged}, {"/t", theirs}};
  // One path without an entry and one with, to cover both null and an object in "diff".
  req.Diff = {{"/gone", std::nullopt}, {"/new", lazyfs::BaseEntry{"/new", lazyfs::Kind::File, 0100644, 2, "h", ""}}};
  req.Keep = {"/k"};
  req.Expect = std::vector<lazyfs::Edit>{edit("upsert", 0100644)};
  req.DefinitionHash = "sdh_1";
  req.IncludedPaths = {"/a/src", "/a/bin"};
  const std::string text = EncodeJSON(req.ToJSON(), {.indent = -1, .escapeHTML = true, .trailingNewline = false});
  // Modes are decimal in JSON: 33188 is 0100644.
  EXPECT_EQ(text,
            R"({"op":"rebase","commit":"sha256:c","resolutions":{"/m":{"ours":"sha256:h:100644","content":"YQBi/w==",)"
            R"("mode":33188,"conflict":true},"/t":{"ours":"delete","theirs":true}},"diff":{"/gone":null,"/new":)"
            R"({"Path":"/new","Kind":1,"Mode":33188,"Size":2,"ContentHash":"h","Target":""}},"keep":["/k"],)"
            R"("expect":[{"Op":"upsert","Path":"/p","ContentHash":"sha256:h","Mode":33188,"LocalPath":""}],)"
            R"("definition_hash":"sdh_1","included_paths":["/a/src","/a/bin"]})");
  ControlRequest back;
  ASSERT_FALSE(ControlRequest::FromJSON(*ParseJSON(text), back));
  EXPECT_EQ(back.Resolutions, req.Resolutions);
  EXPECT_EQ(back.Diff, req.Diff);
  EXPECT_EQ(back.Expect, req.Expect);
  EXPECT_EQ(back.DefinitionHash, req.DefinitionHash);
  EXPECT_EQ(back.IncludedPaths, req.IncludedPaths);
  auto result = back.Resolutions["/m"].Result();
  EXPECT_EQ(result.Content, merged.Content);
  EXPECT_TRUE(result.Conflict);
  EXPECT_FALSE(result.Keep);

  ControlRequest bad;
  // "!!" is not base64, and the failure inside the resolution must surface as an error of the
  // whole request.
  EXPECT_TRUE(ControlRequest::FromJSON(*ParseJSON(R"({"op":"rebase","resolutions":{"/m":{"content":"!!"}}})"), bad));
}

TEST(Protocol, ReplyForm) {
  ControlReply r;
  r.PID = 9;
  r.BaseFiles["/a"] = BaseFile{"/a", "a", "sha256:h", 0100644, 3};
  r.BaseFilesDigest = "1:x";
  // The zero counters and the empty "mounted_at" are expected in the text, while empty optional
  // members such as "last_error" are not.
  EXPECT_EQ(EncodeJSON(r.ToJSON(), {.indent = -1, .trailingNewline = false}),
            R"({"pid":9,"mounted_at":"","opens":0,"fetches":0,"fetched_files":0,"fetched_bytes":0,"errors":0,)"
            R"("base_files":{"/a":{"path":"/a","rel_path":"a","content_hash":"sha256:h","mode":33188,"size":3}},)"
            R"("base_files_digest":"1:x"})");
  ControlReply back;
  ASSERT_FALSE(ControlReply::FromJSON(r.ToJSON(), back));
  EXPECT_EQ(back.BaseFiles, r.BaseFiles);
}

// Sets most members, with quotes, a backslash, a tab, a newline, <&> and a non-ASCII letter in its
// strings, so that a difference in escaping between the two writers shows.
ControlReply fullReply() {
  ControlReply r;
  r.PID = 41;
  r.MountedAt = "2026-12-15T10:00:00Z";
  r.Opens = 3;
  r.FetchedBytes = 1 << 20;
  r.LastError = "read \"x\": <gone>\n";
  lazyfs::Edit e;
  e.Op = "upsert";
  e.Path = "/acct/a";
  e.ContentHash = "sha256:aa";
  e.Mode = 0100644;
  r.Edits.push_back(e);
  r.BaseCommit = "c1";
  r.BaseFiles["/acct/a"] = BaseFile{"/acct/a", "acct/a", "sha256:h", 0100644, 3};
  r.BaseFiles["/acct/\u00e9 \"q\"\\\t<&>"] = BaseFile{"/acct/\u00e9 \"q\"\\\t<&>", "x", "sha256:i", 0120000, 0};
  r.BaseFilesDigest = "2:x";
  r.Conflicts = {"/acct/a"};
  r.Changed = 2;
  r.Error = "boom";
  return r;
}

// The reply's own writer gives the text of the general encoder, and its
// reader gives back what was written.
TEST(Protocol, EncodeMatchesTheGeneralEncoderAndDecodesBack) {
  // The default reply exercises the omitted members, the full one the written ones.
  for (const ControlReply& r : {ControlReply(), fullReply()}) {
    EXPECT_EQ(r.Encode(), EncodeJSON(r.ToJSON(), {.indent = -1, .trailingNewline = false}));
    ControlReply back;
    ASSERT_FALSE(ControlReply::Decode(r.Encode(), back));
    // ControlReply has no operator==, so the two are compared through their JSON forms.
    EXPECT_EQ(back.ToJSON(), r.ToJSON());
    EXPECT_EQ(back.BaseFiles, r.BaseFiles);
  }
}

// Text of another shape than the writer's goes through the general reader:
// same result, same errors.
TEST(Protocol, DecodeOfOtherShapesAgreesWithTheGeneralReader) {
  struct Case {
    const char* text;
    bool fails;
  };
  // An unknown member, a mode of 1.5 or -1 and a list for "base_files" make the fast scan give up.
  // The "pid" of "x" gets through the scan and fails in FromJSON instead.
  const Case cases[] = {
      {R"({"base_files":{"/a":{"path":"/a","extra":[1,{"x":null}],"mode":8}},"pid":1})", false},
      {R"( { "pid" : 2 , "base_files" : { } } )", false},
      {R"({"base_files":{"/a":{"path":"/a"},"/a":{"path":"/b"}}})", false},
      {R"({"base_files":{"/a":{"mode":1.5}}})", true},
      {R"({"base_files":{"/a":{"mode":-1}}})", true},
      {R"({"base_files":[]})", true},
      {R"({"base_files":{"/a":{"path":"/a"}}, "pid":"x"})", true},
      {R"({"pid":1} trailing)", true},
      {R"({"pid":1)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ControlReply fast, general;
    Err fe = ControlReply::Decode(c.text, fast);
    EXPECT_EQ(bool(fe), c.fails);
    auto sorted = ParseSortedJSON(c.text);
    // Text that does not parse has no general result to compare with, so it is enough that Decode
    // failed too.
    if (!sorted) {
      EXPECT_TRUE(fe);
      continue;
    }
    Err ge = ControlReply::FromJSON(Json(*sorted), general);
    EXPECT_EQ(bool(fe), bool(ge));
    // After a failure the replies may be partly filled, so their contents are compared only on
    // success.
    if (!fe) {
      EXPECT_EQ(fast.BaseFiles, general.BaseFiles);
      EXPECT_EQ(fast.PID, general.PID);
    }
  }
}

}  // namespace
}  // namespace tw::mountd
