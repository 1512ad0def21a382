// Golden wire bytes and protobuf JSON of API messages.
#include "api/proto_json.h"

#include <string>

#include <gtest/gtest.h>

#include "api/plain_json.h"
#include "api/registry.h"
#include "proto/core/v1/blob.pb.h"
#include "proto/core/v1/common.pb.h"
#include "proto/core/v1/repository.pb.h"
#include "proto/core/v1/secret.pb.h"

namespace tw::api {
namespace {

namespace v1 = tarnwick::core::v1;

// Holds API messages to literal wire bytes and literal protobuf JSON, so that a change of field
// number, type, presence or name shows as a failed comparison. Most tests fill a message and pass
// it through wire or protoJSON, whose checks are non-fatal, so a failed encoding is reported and
// the test goes on. Others read bytes or JSON back and look at the getters. An Err is true when it
// holds an error, so ASSERT_FALSE around FromProtoJSON means that the read succeeded.
std::string wire(const google::protobuf::Message& m) {
  std::string out;
  EXPECT_TRUE(m.SerializeToString(&out));
  return out;
}

std::string protoJSON(const google::protobuf::Message& m, ProtoJSONWriteOptions opts = {}) {
  Result<std::string> r = ToProtoJSON(m, opts);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  // A failure gives an empty string, which is never valid JSON and so also fails the caller's
  // comparison.
  return r.ok() ? *r : std::string();
}

TEST(WireTest, GetRefRequestForMainLine) {
  v1::GetRefRequest req;
  req.set_ref_name("refs/global/main");
  // 0x0a is field 1 with wire type 2 (1 * 8 + 2), and 0x10 is the length of the 16-character name
  // that follows.
  std::string want = std::string("\x0a\x10", 2) + "refs/global/main";
  EXPECT_EQ(wire(req), want);
  EXPECT_EQ(wire(req).size(), 18u);
  EXPECT_EQ(protoJSON(req), R"({"refName":"refs/global/main"})");
}

TEST(WireTest, EmptyIsZeroBytesAndAnEmptyObject) {
  EXPECT_EQ(wire(v1::Empty()), "");
  EXPECT_EQ(protoJSON(v1::Empty()), "{}");
  // Indentation must not open an empty object over several lines.
  EXPECT_EQ(protoJSON(v1::Empty(), {.indent = 2}), "{}");
}

// Explicit presence: a zero that was set travels; an absent value does not.
TEST(WireTest, OptionalScalarsKeepPresence) {
  v1::UploadBlobInit init;
  init.set_content_hash("sha256:ab");
  std::string absent = wire(init);
  init.set_size(0);
  ASSERT_TRUE(init.has_size());
  // 0x18 is field 3 as a varint (3 * 8 + 0), followed by the value 0. The length argument keeps
  // the trailing NUL, which a plain literal would lose.
  EXPECT_EQ(wire(init), absent + std::string("\x18\x00", 2));
  EXPECT_EQ(protoJSON(init), R"({"contentHash":"sha256:ab","size":"0"})");
  // Clearing removes the presence as well as the value, so the bytes go back to those before the
  // set.
  init.clear_size();
  EXPECT_EQ(wire(init), absent);
  EXPECT_FALSE(init.has_size());

  v1::ResolveCommitRequest resolve;
  EXPECT_EQ(wire(resolve), "");
  resolve.set_follow_moves(false);
  // 0x28 is field 5 as a varint; the same option in ListCommitsRequest below is field 6, hence
  // 0x30.
  EXPECT_EQ(wire(resolve), std::string("\x28\x00", 2));
  EXPECT_EQ(protoJSON(resolve), R"({"followMoves":false})");

  v1::ListCommitsRequest list;
  list.set_follow_moves(false);
  EXPECT_EQ(wire(list), std::string("\x30\x00", 2));
  EXPECT_EQ(protoJSON(list), R"({"followMoves":false})");

  v1::UpdateSecretRequest update;
  update.set_value("");
  // 0x12 is field 2 with wire type 2, and the zero after it is the length: an empty string that
  // was set still takes two bytes.
  EXPECT_EQ(wire(update), std::string("\x12\x00", 2));
  EXPECT_EQ(wire(v1::UpdateSecretRequest()), "");
}

TEST(WireTest, PresenceSurvivesADecode) {
  v1::ListCommitsRequest in;
  in.set_follow_moves(false);
  v1::ListCommitsRequest out;
  ASSERT_TRUE(out.ParseFromString(wire(in)));
  EXPECT_TRUE(out.has_follow_moves());
  EXPECT_FALSE(out.follow_moves());
  ASSERT_FALSE(FromProtoJSON(R"({"followMoves":false})", &out));
  EXPECT_TRUE(out.has_follow_moves());
  // The message still holds follow_moves from the read before, so this passes only because
  // FromProtoJSON clears it first.
  ASSERT_FALSE(FromProtoJSON("{}", &out));
  EXPECT_FALSE(out.has_follow_moves());
}

TEST(WireTest, OneofMemberGetters) {
  v1::UploadBlobChunk chunk;
  chunk.set_data("abc");
  EXPECT_EQ(chunk.payload_case(), v1::UploadBlobChunk::kData);
  EXPECT_FALSE(chunk.has_init());
  // Reading a member that is not selected gives its default instance and leaves the oneof as it
  // is; data is still selected after this.
  EXPECT_EQ(chunk.init().content_hash(), "");
  EXPECT_FALSE(chunk.init().has_size());

  // The mutable getter, unlike the plain one, selects init and discards "abc".
  chunk.mutable_init()->set_content_hash("sha256:ab");
  EXPECT_EQ(chunk.payload_case(), v1::UploadBlobChunk::kInit);
  EXPECT_EQ(chunk.data(), "");
  EXPECT_EQ(chunk.init().content_hash(), "sha256:ab");
}

TEST(WireTest, GettersOfAbsentMessagesGiveZeroValues) {
  v1::ResolvePathResponse resp;
  EXPECT_FALSE(resp.has_entry());
  // A getter of an absent message returns the default instance rather than a null pointer, so
  // calls can be chained without asking has_entry first.
  EXPECT_EQ(resp.entry().kind(), v1::ENTRY_KIND_UNSPECIFIED);
  EXPECT_EQ(resp.entry().mode(), 0u);
  EXPECT_EQ(resp.entry().size(), 0);
  EXPECT_EQ(resp.entry().path(), "");
  v1::ResolveSliceRequest req;
  EXPECT_EQ(req.ref().account(), "");
  EXPECT_EQ(req.ref().slice(), "");
}

TEST(WireTest, EntryKindTextAndUndeclaredNumbers) {
  EXPECT_EQ(EntryKindText(0), "ENTRY_KIND_UNSPECIFIED");
  EXPECT_EQ(EntryKindText(3), "ENTRY_KIND_SYMLINK");
  EXPECT_EQ(EntryKindText(9), "9");
  // An undeclared number read from the wire is kept as it is.
  v1::TreeEntry entry;
  // 0x18 is field 3 as a varint, here kind, with the value 9, which EntryKind does not declare.
  ASSERT_TRUE(entry.ParseFromString(std::string("\x18\x09", 2)));
  EXPECT_EQ(static_cast<int>(entry.kind()), 9);
  EXPECT_EQ(wire(entry), std::string("\x18\x09", 2));
}

TEST(ProtoJSONTest, FieldNamesAreLowerCamelCase) {
  const Registry& reg = Registry::Get();
  EXPECT_EQ(reg.FindMessage("tarnwick.core.v1.TreeEntry")->FindFieldByName("tree_id")->json_name(), "treeId");
  EXPECT_EQ(reg.FindMessage("tarnwick.core.v1.GetBlobStatusRequest")->FindFieldByName("content_hashes")->json_name(),
            "contentHashes");

  v1::GetBlobStatusRequest req;
  req.add_content_hashes("sha256:aa");
  req.mutable_slice()->set_account("acme");
  req.mutable_slice()->set_slice("app");
  // Only contentHashes differs between the two forms; one-word names such as slice read the same
  // in both.
  EXPECT_EQ(protoJSON(req), R"({"contentHashes":["sha256:aa"],"slice":{"account":"acme","slice":"app"}})");
  EXPECT_EQ(protoJSON(req, {.protoNames = true}),
            R"({"content_hashes":["sha256:aa"],"slice":{"account":"acme","slice":"app"}})");
}

TEST(ProtoJSONTest, SixtyFourBitIntegersAreStringsAndBytesBase64) {
  v1::TreeEntry entry;
  entry.set_tree_id("t1");
  entry.set_size(42);
  entry.set_kind(v1::ENTRY_KIND_FILE);
  // The members come in the schema's order, not in the order of the setters above.
  EXPECT_EQ(protoJSON(entry), R"({"kind":"ENTRY_KIND_FILE","treeId":"t1","size":"42"})");
  v1::ReadFileResponse file;
  file.set_data("hi!");
  EXPECT_EQ(protoJSON(file), R"({"data":"aGkh"})");
}

TEST(ProtoJSONTest, ReaderAcceptsBothNameFormsAndRefusesUnknownFields) {
  v1::TreeEntry entry;
  // The size is quoted here and a bare number in the next read; both are accepted for a 64-bit
  // field.
  ASSERT_FALSE(FromProtoJSON(R"({"tree_id":"a","size":"7"})", &entry));
  EXPECT_EQ(entry.tree_id(), "a");
  EXPECT_EQ(entry.size(), 7);
  ASSERT_FALSE(FromProtoJSON(R"({"treeId":"b","size":8,"kind":"ENTRY_KIND_DIRECTORY"})", &entry));
  EXPECT_EQ(entry.tree_id(), "b");
  EXPECT_EQ(entry.size(), 8);
  EXPECT_EQ(entry.kind(), v1::ENTRY_KIND_DIRECTORY);

  // Unknown members are errors by default, and the text has to name the offending one so that a
  // user can find it.
  Err err = FromProtoJSON(R"({"bogus":1})", &entry);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("bogus"), std::string::npos) << err.Text();
  EXPECT_FALSE(FromProtoJSON(R"({"bogus":1,"path":"/a"})", &entry, {.ignoreUnknownFields = true}));
  EXPECT_EQ(entry.path(), "/a");
  EXPECT_EQ(entry.tree_id(), "");  // cleared before reading
  EXPECT_TRUE(FromProtoJSON("{not json", &entry));
  // A reply that is no JSON at all fails in one line, without the reply.
  Err html = FromProtoJSON("<html>\n<body>maintenance</body>\n</html>", &entry);
  ASSERT_TRUE(html);
  // The parser's message can quote the input over several lines; FromProtoJSON keeps only what
  // comes before the first newline.
  EXPECT_EQ(std::string::npos, html.Text().find('\n')) << html.Text();
  EXPECT_EQ(std::string::npos, html.Text().find("maintenance")) << html.Text();
}

TEST(ProtoJSONTest, IndentedFormHasTwoSpacesAndOneMemberPerLine) {
  v1::ListDirectoryResponse resp;
  resp.add_entries()->set_path("/acme/a b");
  // An entry with nothing set keeps its place in the list and is written as {} on one line.
  resp.add_entries();
  // The cursor holds a colon, a comma and braces, and the path above a space, to show that the
  // layout leaves the inside of strings alone.
  resp.set_next_cursor("c:1,{x}");
  EXPECT_EQ(protoJSON(resp, {.protoNames = true, .indent = 2}),
            "{\n"
            "  \"entries\": [\n"
            "    {\n"
            "      \"path\": \"/acme/a b\"\n"
            "    },\n"
            "    {}\n"
            "  ],\n"
            "  \"next_cursor\": \"c:1,{x}\"\n"
            "}");
}

TEST(ProtoJSONTest, TextIsWrittenWithoutHTMLEscapes) {
  v1::SliceRef ref;
  // The last two bytes are one UTF-8 character, which must come out raw. Only the quotes get a
  // backslash; <, & and > stay as they are.
  ref.set_account("<a&b> \"x\" \xc3\xa9");
  EXPECT_EQ(protoJSON(ref), "{\"account\":\"<a&b> \\\"x\\\" \xc3\xa9\"}");
}

}  // namespace
}  // namespace tw::api
