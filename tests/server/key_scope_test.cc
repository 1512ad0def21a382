// The reach of scoped API keys: one rule in the dispatcher, whatever the
// handler does. A writer key scoped to one slice changes nothing of another
// slice, through slice refs, slice ids, changesets, trees or check runs.
#include <condition_variable>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

#include "proto/core/v1/blob.grpc.pb.h"
#include "proto/core/v1/changeset.grpc.pb.h"
#include "proto/core/v1/check.grpc.pb.h"
#include "proto/core/v1/slice.grpc.pb.h"
#include "server/auth_model.h"
#include "server/key_scope.h"
#include "server/test_server.h"
#include "server/test_util.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;

constexpr const char* kWriter = "twk_writer_on_web";
constexpr const char* kReader = "twk_reader_on_web";

class KeyScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.Seed(Json::parse(R"({
      "users": [{"id": "user_alice", "username": "alice", "token": "tok-alice"}],
      "accounts": [{"name": "acme", "members": [{"username": "alice", "role": "admin"}]}],
      "slices": [{"id": "sl_web", "account": "acme", "name": "web", "included_paths": ["/acme/web"]},
                 {"id": "sl_other", "account": "acme", "name": "other", "included_paths": ["/acme/other"]}]
    })")));
    ASSERT_FALSE(AuthModelOf(server_).Seed(Json::parse(R"({
      "api_keys": [
        {"username": "alice", "name": "w", "secret": "twk_writer_on_web", "slice_ids": ["sl_web"], "max_role": "writer"},
        {"username": "alice", "name": "r", "secret": "twk_reader_on_web", "slice_ids": ["sl_web"], "max_role": "reader"}
      ]
    })")));
    for (std::string s : {"web", "other"}) {
      auto r = server_.Control("changeset.put", Json::parse(R"({"id": "cs_)" + s + R"(0000000001",
          "authoring_slice": {"account": "acme", "slice": ")" + s + R"("}, "status": "draft"})"));
      ASSERT_TRUE(r) << r.error().Text();
      r = server_.Control("changeset.put_stack", Json::parse(R"({"id": "st_)" + s + R"(",
          "authoring_slice": {"account": "acme", "slice": ")" + s + R"("}})"));
      ASSERT_TRUE(r) << r.error().Text();
      r = server_.Control("check.put_runs", Json::parse(R"({"runs": [{"id": "run_)" + s +
                                                         R"(", "changeset_id": "cs_)" + s +
                                                         R"(0000000001", "check_name": "lint", "status": "failed"}]})"));
      ASSERT_TRUE(r) << r.error().Text();
    }
    ASSERT_FALSE(server_.Start());
    channel_ = DialInsecure(server_.address());
  }

  grpc::Status call(const std::string& token, const std::string& method, const google::protobuf::Message& req) {
    grpc::GenericStub stub(channel_);
    auto ctx = CallContext(token);
    std::string bytes = req.SerializeAsString();
    grpc::Slice slice(bytes);
    grpc::ByteBuffer in(&slice, 1), out;
    grpc::Status st;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    stub.UnaryCall(ctx.get(), "/tarnwick.core.v1." + method, grpc::StubOptions(), &in, &out, [&](grpc::Status s) {
      std::lock_guard<std::mutex> lock(mu);
      st = s;
      done = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return done; });
    return st;
  }

  static api::SliceRef ref(const std::string& slice) {
    api::SliceRef r;
    r.set_account("acme");
    r.set_slice(slice);
    return r;
  }

  TestServer server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(KeyScopeTest, AWriterKeyChangesOnlyItsOwnSlice) {
  struct Case {
    const char* name;
    std::string method;
    // The request against a slice: "web" (in scope) or "other".
    std::function<std::unique_ptr<google::protobuf::Message>(const std::string&)> req;
  };
  const Case cases[] = {
      {"slice ref", "SliceService/SetSliceDescription",
       [](const std::string& s) {
         auto r = std::make_unique<api::SetSliceDescriptionRequest>();
         *r->mutable_slice() = ref(s);
         r->set_description("changed");
         return r;
       }},
      {"slice ref, a handler without a read check", "SliceService/SetSliceMergeOnSubmit",
       [](const std::string& s) {
         auto r = std::make_unique<api::SetSliceMergeOnSubmitRequest>();
         *r->mutable_slice() = ref(s);
         r->set_enabled(true);
         return r;
       }},
      {"slice id", "SliceService/UpdateSliceDefinition",
       [](const std::string& s) {
         auto r = std::make_unique<api::UpdateSliceDefinitionRequest>();
         r->set_slice_id("sl_" + s);
         r->mutable_definition()->add_included_paths("/acme/" + s);
         return r;
       }},
      {"changeset id", "ChangesetService/AbandonChangeset",
       [](const std::string& s) {
         auto r = std::make_unique<api::AbandonChangesetRequest>();
         r->set_changeset_id("cs_" + s + "0000000001");
         return r;
       }},
      {"changeset id, hand-off", "ChangesetService/HandoffChangeset",
       [](const std::string& s) {
         auto r = std::make_unique<api::HandoffChangesetRequest>();
         r->set_changeset_id("cs_" + s + "0000000001");
         r->set_username("alice");
         return r;
       }},
      {"tree id", "ChangesetStackService/AddStackEntry",
       [](const std::string& s) {
         auto r = std::make_unique<api::AddStackEntryRequest>();
         r->set_stack_id("st_" + s);
         r->set_title("t");
         return r;
       }},
      {"check run id", "CheckService/RerunCheck",
       [](const std::string& s) {
         auto r = std::make_unique<api::RerunCheckRequest>();
         r->set_run_id("run_" + s);
         return r;
       }},
      {"blob upload", "BlobService/UploadBlobs",
       [](const std::string& s) {
         auto r = std::make_unique<api::UploadBlobsRequest>();
         *r->mutable_slice() = ref(s);
         return r;
       }},
      {"a slice still to be made", "SliceService/CreateSlice",
       [](const std::string& s) {
         auto r = std::make_unique<api::CreateSliceRequest>();
         *r->mutable_ref() = ref(s == "web" ? "web" : "brand-new");
         return r;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::Status other = call(kWriter, c.method, *c.req("other"));
    if (c.method == "SliceService/SetSliceDescription") {  // before the owner changes it below
      const Slice* otherSlice = server_.model().FindSliceByID("sl_other");
      ASSERT_NE(otherSlice, nullptr);
      EXPECT_NE(otherSlice->description, "changed");
    }
    EXPECT_EQ(other.error_code(), grpc::StatusCode::PERMISSION_DENIED) << other.error_message();
    EXPECT_NE(other.error_message().find("scoped to other slices"), std::string::npos) << other.error_message();
    // The same call on its own slice passes the rule (the handler answers).
    grpc::Status own = call(kWriter, c.method, *c.req("web"));
    EXPECT_EQ(own.error_message().find("scoped to other slices"), std::string::npos) << own.error_message();
    // The owner's own token is not scoped.
    grpc::Status owner = call("tok-alice", c.method, *c.req("other"));
    EXPECT_EQ(owner.error_message().find("scoped to other slices"), std::string::npos) << owner.error_message();
  }
}

TEST_F(KeyScopeTest, AReaderKeyCallsNoChangingMethod) {
  api::HandoffChangesetRequest handoff;
  handoff.set_changeset_id("cs_web0000000001");
  handoff.set_username("alice");
  api::ReportCheckResultRequest report;
  report.set_changeset_id("cs_web0000000001");
  api::ResolveSliceRequest resolve;
  *resolve.mutable_ref() = ref("web");
  EXPECT_EQ(call(kReader, "ChangesetService/HandoffChangeset", handoff).error_code(),
            grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(call(kReader, "ChangesetService/ReportCheckResult", report).error_code(),
            grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(call(kReader, "SliceService/ResolveSlice", resolve).error_code(), grpc::StatusCode::OK);
}

TEST(KeyScopeMethods, OnlyReadingMethodsAreNotChanging) {
  for (const char* m : {"SliceService/GetSlice", "RepositoryService/ListDirectory", "RepositoryService/Checkout",
                        "SliceService/ResolveSlice", "BlobService/GetBlobStatus", "CheckService/StreamCheckRun",
                        "AgentService/GetConversationEvents"}) {
    EXPECT_FALSE(IsChangingMethod(m)) << m;
  }
  for (const char* m : {"ChangesetService/HandoffChangeset", "ChangesetService/ReportCheckResult",
                        "ChangesetStackService/ReparentStackEntry", "AutomationService/RunAutomation",
                        "FeedbackService/ResolveFeedback", "SliceService/PushSliceGitMirror",
                        "SliceService/SetSliceMember", "Unknown/Anything"}) {
    EXPECT_TRUE(IsChangingMethod(m)) << m;
  }
}

}  // namespace
}  // namespace tw::testserver
