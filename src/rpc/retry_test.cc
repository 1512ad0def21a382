// Retry rules and the coded explanation of given-up calls.
#include "rpc/retry.h"

#include <gtest/gtest.h>

namespace tw::rpc {
namespace {

// Pins the name handling, the retry rules and the exact texts of explainUnavailable. The explain
// tests build rpcUnavailableError by hand, bare or wrapped, so they show that the search goes down
// the error chain without a connection being made. Wording is compared in full, so a changed
// message or hint must be changed here as well.
TEST(Retry, MethodNames) {
  EXPECT_EQ("BlobService/UploadBlobs", rpcMethodName("/tarnwick.core.v1.BlobService/UploadBlobs"));
  EXPECT_EQ("Health/Check", rpcMethodName("/grpc.health.v1.Health/Check"));
  EXPECT_EQ("Plain/Method", rpcMethodName("Plain/Method"));
  EXPECT_EQ("/noslash", rpcMethodName("/noslash"));
  EXPECT_EQ("/tarnwick.core.v1.SliceService/ListSlices", fullMethodPath("SliceService/ListSlices"));
  EXPECT_EQ("/grpc.health.v1.Health/Check", fullMethodPath("/grpc.health.v1.Health/Check"));
}

TEST(Retry, SafeMethods) {
  // The near misses matter most: "FeedbackService/ResolveFeedback" starts with a listed prefix yet
  // is refused, and "OtherService/UploadBlobs" shows that uploads are matched together with their
  // service.
  const std::pair<const char*, bool> kCases[] = {
      {"SliceService/ListSlices", true},
      {"ChangesetService/GetChangeset", true},
      {"RepositoryService/ReadFiles", true},
      {"SliceService/ResolveSlice", true},
      {"WorkspaceService/ValidateWorkspaceDiff", true},
      {"AuthService/CheckUsernameAvailable", true},
      {"BlobService/UploadBlob", true},
      {"BlobService/UploadBlobs", true},
      {"FeedbackService/ResolveFeedback", false},
      {"ChangesetService/CreateChangeset", false},
      {"ChangesetService/UpdateChangeset", false},
      {"ChangesetService/SubmitChangeset", false},
      {"OtherService/UploadBlobs", false},
      {"SliceService/getThing", false},  // case-sensitive
  };
  for (const auto& [method, want] : kCases) {
    SCOPED_TRACE(method);
    // fullMethodPath adds the package that rpcRetrySafe has to take off again, so the long form is
    // what gets tested.
    EXPECT_EQ(want, rpcRetrySafe(fullMethodPath(method)));
  }
}

TEST(Retry, ExplainSafe) {
  Err last = StatusError(StatusCode::Unavailable, "backend down");
  Err err = Wrap(rpcUnavailableError("SliceService/ListSlices", 3, true, last), "listing slices");
  // The code is found two layers down, through Wrap and then rpcUnavailableError::Unwrap.
  EXPECT_EQ(StatusCode::Unavailable, StatusCodeOf(err));
  auto e = explainUnavailable(err);
  ASSERT_TRUE(e);
  EXPECT_EQ("server_unavailable", e->Code);
  EXPECT_EQ(
      "could not reach the server: the connection dropped on SliceService/ListSlices, 3 times in a row (backend "
      "down)",
      e->Message);
  EXPECT_EQ(
      "This is a network or server hiccup and nothing was changed. Run the command again; tw doctor checks the "
      "connection and the server.",
      e->Hint);
  EXPECT_TRUE(e->Retriable);
  // The cause keeps the retry node, not just its status.
  EXPECT_TRUE(e->Cause.Has<rpcUnavailableError>());
}

TEST(Retry, ExplainUnsafe) {
  Err err = rpcUnavailableError("ChangesetService/CreateChangeset", 1, false,
                                StatusError(StatusCode::Unavailable, "reset"));
  // The retry node adds no words of its own to the text.
  EXPECT_EQ("rpc error: code = Unavailable desc = reset", err.Text());
  auto e = explainUnavailable(err);
  ASSERT_TRUE(e);
  EXPECT_EQ("connection_dropped", e->Code);
  EXPECT_EQ(
      "the connection dropped while ChangesetService/CreateChangeset was in flight (reset), so tw cannot tell "
      "whether the server applied it",
      e->Message);
  EXPECT_EQ(
      "tw did not retry, so it cannot create the change twice. Check what exists first (tw status, tw cs list), then "
      "run the command again if the change is not there. tw doctor checks the connection and the server.",
      e->Hint);
  EXPECT_FALSE(e->Retriable);
}

TEST(Retry, ExplainNothing) {
  // Unavailable by itself is not enough; the retry node has to be in the chain.
  EXPECT_FALSE(explainUnavailable(StatusError(StatusCode::Unavailable, "x")));
  EXPECT_FALSE(explainUnavailable(Err()));
}

}  // namespace
}  // namespace tw::rpc
