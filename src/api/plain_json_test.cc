// Tests of the plain JSON form of API messages.
#include "api/plain_json.h"

#include <string>

#include <gtest/gtest.h>

#include "proto/core/v1/blob.pb.h"
#include "proto/core/v1/feedback.pb.h"
#include "proto/core/v1/repository.pb.h"
#include "proto/core/v1/secret.pb.h"
#include "proto/core/v1/workspace.pb.h"

namespace tw::api {
namespace {

namespace v1 = tarnwick::core::v1;

// Compares whole dumps of PlainJSON with literal text, so that member order, left-out fields and
// number forms are checked together. The tests go from maps and zero values through presence and
// oneofs to nesting, and the last one runs Base64 and Base64Decode against the same table. Each
// test builds its own messages and shares nothing with the others.
TEST(PlainJSONTest, NestedMessageWithMapAndRepeatedField) {
  v1::ListFeedbackResponse resp;
  v1::Feedback* f = resp.add_feedback();
  f->set_id("fb_1");
  f->set_body("it broke");
  (*f->mutable_context())["tw_version"] = "1.2.3";
  (*f->mutable_context())["arch"] = "amd64";
  (*f->mutable_context())["os"] = "linux";
  f->set_status("open");
  resp.add_feedback()->set_id("fb_2");
  Json got = PlainJSON(resp);
  // The context keys went in as tw_version, arch, os and must come out sorted, while the message's
  // own fields keep the schema's order.
  EXPECT_EQ(got.dump(),
            R"({"feedback":[{"id":"fb_1","body":"it broke","context":{"arch":"amd64","os":"linux","tw_version":"1.2.3"},)"
            R"("status":"open"},{"id":"fb_2"}]})");
}

TEST(PlainJSONTest, ZeroValuesAreLeftOut) {
  EXPECT_EQ(PlainJSON(v1::Feedback()).dump(), "{}");
  v1::ListDirectoryRequest req;
  // These fields have no presence, so setting them to zero cannot be told from leaving them alone.
  req.set_page_size(0);
  req.set_recursive(false);
  req.set_cursor("");
  EXPECT_EQ(PlainJSON(req).dump(), "{}");
  req.mutable_slice();  // present but empty: written, as a set pointer is
  EXPECT_EQ(PlainJSON(req).dump(), R"({"slice":{}})");
}

TEST(PlainJSONTest, ScalarsKeepTheirTypes) {
  v1::TreeEntry entry;
  entry.set_path("/acme/big.bin");
  entry.set_kind(v1::ENTRY_KIND_FILE);
  // Octal 0100644 is 33188 in decimal, the form expected below.
  entry.set_mode(0100644);
  // 2^40 does not fit in 32 bits, so a narrowed value would show up.
  entry.set_size(int64_t{1} << 40);
  entry.set_tree_id("t");
  Json got = PlainJSON(entry);
  EXPECT_EQ(got.dump(), R"({"path":"/acme/big.bin","kind":"ENTRY_KIND_FILE","mode":33188,"tree_id":"t","size":1099511627776})");
  EXPECT_TRUE(got["size"].is_number_integer());

  entry.set_kind(static_cast<v1::EntryKind>(9));
  EXPECT_EQ(PlainJSON(entry)["kind"], 9);

  v1::ReadFileResponse file;
  // The explicit length is needed because the data begins with a NUL byte, which would end a plain
  // C string at once.
  file.set_data(std::string("\x00\xff\x10", 3));
  file.set_offset(42);
  EXPECT_EQ(PlainJSON(file).dump(), R"({"data":"AP8Q","offset":42})");
}

TEST(PlainJSONTest, PresentOptionalScalarsAreWrittenEvenWhenZero) {
  v1::ListCommitsRequest req;
  req.set_ref_name("refs/global/main");
  EXPECT_EQ(PlainJSON(req).dump(), R"({"ref_name":"refs/global/main"})");
  // Setting false changes the output here, unlike the recursive flag above: an optional field
  // records that it was set.
  req.set_follow_moves(false);
  EXPECT_EQ(PlainJSON(req).dump(), R"({"ref_name":"refs/global/main","follow_moves":false})");

  v1::UploadBlobInit init;
  init.set_size(0);
  EXPECT_EQ(PlainJSON(init).dump(), R"({"size":0})");
  v1::UpdateSecretRequest update;
  update.set_value("");
  EXPECT_EQ(PlainJSON(update).dump(), R"({"value":""})");
}

TEST(PlainJSONTest, OneofMemberUnderItsOwnName) {
  v1::UploadBlobChunk chunk;
  EXPECT_EQ(PlainJSON(chunk).dump(), "{}");
  // Setting a oneof member selects it even when its value is empty.
  chunk.set_data("");
  EXPECT_EQ(PlainJSON(chunk).dump(), R"({"data":""})");
  // Selecting init drops data, so only one of the two keys can appear.
  chunk.mutable_init()->set_content_hash("sha256:ab");
  EXPECT_EQ(PlainJSON(chunk).dump(), R"({"init":{"content_hash":"sha256:ab"}})");

  v1::CheckoutResponse part;
  part.mutable_removed()->add_paths("/acme/x");
  EXPECT_EQ(PlainJSON(part).dump(), R"({"removed":{"paths":["/acme/x"]}})");
}

TEST(PlainJSONTest, DeepNesting) {
  v1::ValidateWorkspaceDiffResponse resp;
  resp.add_affected_paths("/acme/a");
  resp.mutable_submit_requirements()->set_required_approvals(2);
  resp.add_read_set()->set_path("/acme");
  // Changes the element added on the line before, so the list still has one item.
  resp.mutable_read_set(0)->set_recursive(true);
  EXPECT_EQ(PlainJSON(resp).dump(),
            R"({"affected_paths":["/acme/a"],"submit_requirements":{"required_approvals":2},)"
            R"("read_set":[{"path":"/acme","recursive":true}]})");
}

TEST(PlainJSONTest, Base64MatchesTheStandardAlphabetWithPadding) {
  struct Case {
    std::string in, want;
  };
  // Lengths 0 to 4 cover each remainder of the three-byte groups; the last case has high-bit bytes
  // and needs both '+' and '/'.
  const Case kCases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Base64(c.in), c.want);
    EXPECT_EQ(Base64Decode(c.want), c.in);
  }
  // Three of these have a length that is not a multiple of 4. The others fail on too much padding,
  // non-zero leftover bits, a character outside the alphabet and an '=' at the front.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zh==", "Zm9=v", "Zm8*", "=Zm8"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base64Decode(bad));
  }
}

}  // namespace
}  // namespace tw::api
