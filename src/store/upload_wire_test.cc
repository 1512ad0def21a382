// The hand-built UploadBlobs request against protobuf's own serialization.
#include "store/upload_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/core/v1/blob.pb.h"
#include "proto/core/v1/common.pb.h"

namespace tw::store {
namespace {

namespace v1 = tarnwick::core::v1;

// Joins the buffer's slices in order into one string, so the comparison sees only the bytes and
// not where the builder cut between its framing and the contents that have a slice of their own.
std::string flattenWire(grpc::ByteBuffer buf) {
  std::vector<grpc::Slice> slices;
  EXPECT_TRUE(buf.Dump(&slices).ok());
  std::string out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// Builds each request twice from the same entries, once through protobuf and once by hand, and
// wants equal bytes, which then also have to parse back to the entries.
TEST(UploadWireTest, SameBytesAsProtobuf) {
  struct blobCase {
    std::string hash, data;
  };
  // Exactly at the threshold, so this content takes the path with its own slice; the last case,
  // one byte shorter, is copied beside the framing.
  std::string big(uploadBlobsWire::kOwnSliceBytes, 'b');
  std::string huge((1 << 21) + 3, 'h');  // a three-byte length
  struct wireCase {
    const char* name;
    bool withSlice;
    std::vector<blobCase> blobs;
  };
  // A protobuf length holds 7 bits per byte, so 127 still fits in one byte and 128 is the first to
  // need two.
  const std::vector<wireCase> cases = {
      {"nothing", false, {}},
      {"slice alone", true, {}},
      {"small contents around a two-byte length", true, {{"sha256:a", "x"}, {"sha256:b", std::string(127, 'c')},
                                                         {"sha256:c", std::string(128, 'd')}}},
      {"empty content and empty hash", false, {{"sha256:e", ""}, {"", "no hash"}}},
      {"own slices between framing", true, {{"sha256:s", "small"}, {"sha256:g", big}, {"sha256:t", "tail"},
                                            {"sha256:h", huge}, {"sha256:g2", big + "!"}}},
      {"one byte under its own slice", false, {{"sha256:u", std::string(uploadBlobsWire::kOwnSliceBytes - 1, 'u')}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::SliceRef ref;
    ref.set_account("zorn");
    ref.set_slice("home");
    v1::UploadBlobsRequest want;
    if (c.withSlice) *want.mutable_slice() = ref;
    uploadBlobsWire wire(c.withSlice ? &ref : nullptr);
    for (const auto& b : c.blobs) {
      auto* e = want.add_blobs();
      e->set_content_hash(b.hash);
      e->set_data(b.data);
      wire.Add(b.hash, b.data);
    }
    std::string wantBytes = want.SerializeAsString();
    // The size has to be read before Take, which empties the builder.
    EXPECT_EQ(wire.Size(), static_cast<int64_t>(wantBytes.size()));
    std::string got = flattenWire(wire.Take());
    // Comparing inside EXPECT_TRUE keeps megabytes of content out of a failure's message.
    EXPECT_TRUE(got == wantBytes) << "got " << got.size() << " bytes, want " << wantBytes.size();
    v1::UploadBlobsRequest parsed;
    ASSERT_TRUE(parsed.ParseFromString(got));
    // The loop below indexes the parsed entries, so a wrong count has to end the test here.
    ASSERT_EQ(parsed.blobs_size(), static_cast<int>(c.blobs.size()));
    for (size_t i = 0; i < c.blobs.size(); i++) {
      EXPECT_EQ(parsed.blobs(static_cast<int>(i)).content_hash(), c.blobs[i].hash);
      EXPECT_TRUE(parsed.blobs(static_cast<int>(i)).data() == c.blobs[i].data) << i;
    }
    EXPECT_EQ(wire.Size(), 0);
    EXPECT_EQ(flattenWire(wire.Take()), "");
  }
}

}  // namespace
}  // namespace tw::store
