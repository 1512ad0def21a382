// The reach of scoped API keys: one rule in the dispatcher, whatever the
// handler does. A writer key scoped to one slice changes nothing of another
// slice, through slice refs, slice ids, changesets, trees, check runs,
// automation runs, path intents or conversations, nothing account-wide, and
// nothing through a streamed message; and a key's subject acts with at most
// the key's role.
#include <condition_variable>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

#include "proto/core/v1/agent.grpc.pb.h"
#include "proto/core/v1/auth.grpc.pb.h"
#include "proto/core/v1/automation.pb.h"
#include "proto/core/v1/blob.grpc.pb.h"
#include "proto/core/v1/changeset.grpc.pb.h"
#include "proto/core/v1/check.grpc.pb.h"
#include "proto/core/v1/feedback.pb.h"
#include "proto/core/v1/secret.grpc.pb.h"
#include "proto/core/v1/slice.grpc.pb.h"
#include "server/agent_conversations.h"
#include "server/auth_model.h"
#include "server/key_scope.h"
#include "server/test_server.h"
#include "server/test_util.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;

// Secrets of the API keys seeded in SetUp, sent as the call's token. They must match the "secret"
// fields there letter for letter. All four keys belong to alice and are scoped to sl_web; what
// sets them apart is the role cap, so a test picks the cap it needs by picking the constant.
constexpr const char* kWriter = "twk_writer_on_web";
constexpr const char* kReader = "twk_reader_on_web";
constexpr const char* kContributor = "twk_contributor_on_web";
// This key has a scope but no max_role, so it keeps alice's admin role. A refusal it meets
// therefore comes from the slice scope and not from a role cap.
constexpr const char* kUncapped = "twk_uncapped_on_web";

// gtest builds a new fixture for each test, so every test has its own server. What one test
// changes, such as an abandoned changeset or a revoked key, does not reach the next.
class KeyScopeTest : public ::testing::Test {
 protected:
  // The steps build on one another: users, account and slices first, then the keys that name them,
  // then records that belong to the slices. The server starts once all of that is in place.
  void SetUp() override {
    // Alice is an admin of acme and so reaches both slices by herself. That makes her own token
    // the control: where it passes and a key is refused, the key is the cause.
    ASSERT_FALSE(server_.Seed(Json::parse(R"({
      "users": [{"id": "user_alice", "username": "alice", "token": "tok-alice"}],
      "accounts": [{"name": "acme", "members": [{"username": "alice", "role": "admin"}]}],
      "slices": [{"id": "sl_web", "account": "acme", "name": "web", "included_paths": ["/acme/web"]},
                 {"id": "sl_other", "account": "acme", "name": "other", "included_paths": ["/acme/other"]}]
    })")));
    // The keys refer to alice by username and to the slice by id, so they are seeded after the
    // records they name.
    ASSERT_FALSE(AuthModelOf(server_).Seed(Json::parse(R"({
      "api_keys": [
        {"username": "alice", "name": "w", "secret": "twk_writer_on_web", "slice_ids": ["sl_web"], "max_role": "writer"},
        {"username": "alice", "name": "r", "secret": "twk_reader_on_web", "slice_ids": ["sl_web"], "max_role": "reader"},
        {"username": "alice", "name": "c", "secret": "twk_contributor_on_web", "slice_ids": ["sl_web"], "max_role": "contributor"},
        {"username": "alice", "name": "u", "secret": "twk_uncapped_on_web", "slice_ids": ["sl_web"]}
      ]
    })")));
    // Both slices get the same set of records, with ids built from the slice name: "web" gives
    // cs_web0000000001, st_web and run_web. The tests rebuild these ids by the same concatenation,
    // so a change of format here must be made there too.
    for (std::string s : {"web", "other"}) {
      auto r = server_.Control("changeset.put", Json::parse(R"({"id": "cs_)" + s + R"(0000000001",
          "authoring_slice": {"account": "acme", "slice": ")" + s + R"("}, "status": "draft"})"));
      ASSERT_TRUE(r) << r.error().Text();
      r = server_.Control("changeset.put_stack", Json::parse(R"({"id": "st_)" + s + R"(",
          "authoring_slice": {"account": "acme", "slice": ")" + s + R"("}})"));
      ASSERT_TRUE(r) << r.error().Text();
      // The run names only its changeset, so its slice is found in two steps: run_web leads to
      // cs_web0000000001, whose authoring_slice is web. The changeset is put first for that
      // reason.
      r = server_.Control("check.put_runs", Json::parse(R"({"runs": [{"id": "run_)" + s +
                                                         R"(", "changeset_id": "cs_)" + s +
                                                         R"(0000000001", "check_name": "lint", "status": "failed"}]})"));
      ASSERT_TRUE(r) << r.error().Text();
    }
    ASSERT_FALSE(server_.Start());
    channel_ = DialInsecure(server_.address());
  }

  // Sends any request to any unary method by name and returns the status alone; the reply bytes
  // are dropped. Working on serialized bytes lets one table hold requests of many types. Tests
  // that need the reply use a typed stub instead.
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
    // The generic stub wants the full method path, so "SliceService/ResolveSlice" becomes
    // "/tarnwick.core.v1.SliceService/ResolveSlice". The callback may run on another thread and
    // writes to locals of this function by reference, so the function must not return before it
    // has run.
    stub.UnaryCall(ctx.get(), "/tarnwick.core.v1." + method, grpc::StubOptions(), &in, &out, [&](grpc::Status s) {
      // Notifying with the mutex held keeps cv alive during the notify: the waiter cannot get past
      // its wait, return and destroy cv until this lock is released.
      std::lock_guard<std::mutex> lock(mu);
      st = s;
      done = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu);
    // The predicate covers a callback that finished before the wait began, as well as spurious
    // wakeups.
    cv.wait(lock, [&] { return done; });
    return st;
  }

  // The account is fixed to acme, so the slice name alone tells a request in scope from one
  // outside it.
  static api::SliceRef ref(const std::string& slice) {
    api::SliceRef r;
    r.set_account("acme");
    r.set_slice(slice);
    return r;
  }

  // Members are destroyed in reverse order, so the channel goes before the server it is connected
  // to.
  TestServer server_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Each case makes three calls in a fixed order: the key on a slice outside its scope, the key on
// its own slice, and alice's token on the outside slice. The first must be refused by the scope
// rule, and the other two must not be.
TEST_F(KeyScopeTest, AWriterKeyChangesOnlyItsOwnSlice) {
  struct Case {
    const char* name;
    // A std::string and not a char pointer, because the loop compares it with ==, which would
    // compare addresses for pointers.
    std::string method;
    // The request against a slice: "web" (in scope) or "other".
    std::function<std::unique_ptr<google::protobuf::Message>(const std::string&)> req;
  };
  // The cases differ in how a request leads to its slice: by name, by slice id, or through a
  // stored record that belongs to one. A request type that reaches a slice in a new way deserves a
  // case here.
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
         // The id form of the same slices: "other" gives sl_other, as seeded.
         r->set_slice_id("sl_" + s);
         // This is the path the slice already has from SetUp, so even a call that passes asks for
         // no new folder.
         r->mutable_definition()->add_included_paths("/acme/" + s);
         return r;
       }},
      {"changeset id", "ChangesetService/AbandonChangeset",
       [](const std::string& s) {
         auto r = std::make_unique<api::AbandonChangesetRequest>();
         // The request holds no slice at all. The only link to one is the authoring_slice stored
         // with the changeset, so the rule has to look the changeset up.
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
         // As with a changeset, the slice comes from the stored record, here the authoring_slice
         // of st_web or st_other.
         r->set_stack_id("st_" + s);
         r->set_title("t");
         return r;
       }},
      {"check run id", "CheckService/RerunCheck",
       [](const std::string& s) {
         auto r = std::make_unique<api::RerunCheckRequest>();
         // The longest chain in this table, since a run record names no slice itself: run, then
         // changeset, then authoring slice.
         r->set_run_id("run_" + s);
         return r;
       }},
      {"blob upload", "BlobService/UploadBlobs",
       [](const std::string& s) {
         // The request lists no blobs, so naming a slice outside the scope has to be enough for
         // the refusal.
         auto r = std::make_unique<api::UploadBlobsRequest>();
         *r->mutable_slice() = ref(s);
         return r;
       }},
      {"a slice still to be made", "SliceService/CreateSlice",
       [](const std::string& s) {
         // For "other" the request names brand-new, which has no record yet, so the rule must
         // refuse a name it cannot find among the key's slices. For "web" the slice exists already
         // and the handler may object to that, which the loop allows because it looks only for the
         // scope rule's text.
         auto r = std::make_unique<api::CreateSliceRequest>();
         *r->mutable_ref() = ref(s == "web" ? "web" : "brand-new");
         return r;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::Status other = call(kWriter, c.method, *c.req("other"));
    // The owner's call later in this pass sends the same description, "changed", to the same
    // slice. Checked after that call, the value could no longer show whether the key's call had
    // got through.
    if (c.method == "SliceService/SetSliceDescription") {  // before the owner changes it below
      const Slice* otherSlice = server_.model().FindSliceByID("sl_other");
      ASSERT_NE(otherSlice, nullptr);
      EXPECT_NE(otherSlice->description, "changed");
    }
    // The code alone would not be enough, because a handler's own role check can answer
    // PERMISSION_DENIED as well. The text checked next shows that the scope rule was the one to
    // refuse.
    EXPECT_EQ(other.error_code(), grpc::StatusCode::PERMISSION_DENIED) << other.error_message();
    EXPECT_NE(other.error_message().find("scoped to other slices"), std::string::npos) << other.error_message();
    // The same call on its own slice passes the rule (the handler answers).
    grpc::Status own = call(kWriter, c.method, *c.req("web"));
    // Only the absence of the scope text is required, not success. The handler may still fail the
    // call for reasons of its own.
    EXPECT_EQ(own.error_message().find("scoped to other slices"), std::string::npos) << own.error_message();
    // The owner's own token is not scoped.
    grpc::Status owner = call("tok-alice", c.method, *c.req("other"));
    EXPECT_EQ(owner.error_message().find("scoped to other slices"), std::string::npos) << owner.error_message();
  }
}

// Every request here concerns web, which the key's scope includes, so the refusals come from the
// reader cap and not from the scope. The last call shows that reading still works with the same
// key.
TEST_F(KeyScopeTest, AReaderKeyCallsNoChangingMethod) {
  api::HandoffChangesetRequest handoff;
  handoff.set_changeset_id("cs_web0000000001");
  handoff.set_username("alice");
  api::ReportCheckResultRequest report;
  // Only the changeset id is filled in. The expected answer is the permission error, not a
  // complaint about the fields left out.
  report.set_changeset_id("cs_web0000000001");
  api::ResolveSliceRequest resolve;
  *resolve.mutable_ref() = ref("web");
  EXPECT_EQ(call(kReader, "ChangesetService/HandoffChangeset", handoff).error_code(),
            grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(call(kReader, "ChangesetService/ReportCheckResult", report).error_code(),
            grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(call(kReader, "SliceService/ResolveSlice", resolve).error_code(), grpc::StatusCode::OK);
}

using MessagePtr = std::unique_ptr<google::protobuf::Message>;

// The caller names T and the lambda's type is deduced. The lambda fills the concrete request, so
// its auto& parameter has the typed setters, and only then does ownership pass to the caller as a
// base Message pointer. That lets one table hold many request types.
template <class T, class F>
MessagePtr makeRequest(F fill) {
  auto r = std::make_unique<T>();
  fill(*r);
  return r;
}

// Matches a plain, case-sensitive substring. An OK status has an empty message, so a successful
// call mentions nothing and passes the EXPECT_FALSE checks.
bool mentions(const grpc::Status& st, const std::string& text) {
  return st.error_message().find(text) != std::string::npos;
}

// The counterpart of the slice table above: these calls change something that belongs to the
// account, the user or no slice at all, so a slice-scoped key may not make them whatever its scope
// lists.
TEST_F(KeyScopeTest, ASliceScopedKeyChangesNothingAccountWide) {
  struct Case {
    const char* method;
    MessagePtr req;
  };
  // A plain array, because the requests are held by unique_ptr: a std::vector filled from a braced
  // list would have to copy its elements.
  Case cases[] = {
      {"AuthService/InviteAccountMember", makeRequest<api::InviteAccountMemberRequest>([](auto& r) {
         r.set_account("acme");
         r.set_username("bob");
       })},
      {"AuthService/SetAccountMember", makeRequest<api::SetAccountMemberRequest>([](auto& r) {
         r.set_account("acme");
         r.set_username("alice");
         // Asks to raise alice, the key's own subject, from admin to owner.
         r.set_role("owner");
       })},
      {"AuthService/CreateOrganization", makeRequest<api::CreateOrganizationRequest>([](auto& r) { r.set_slug("newco"); })},
      {"AuthService/CreateGroup", makeRequest<api::CreateGroupRequest>([](auto& r) {
         r.set_account("acme");
         r.set_name("g");
       })},
      {"AuthService/ChooseUsername", makeRequest<api::ChooseUsernameRequest>([](auto& r) { r.set_username("alice2"); })},
      // Naming the key's own slice does not make these the slice's.
      {"AuthService/CreateDelegatedAgent", makeRequest<api::CreateDelegatedAgentRequest>([](auto& r) {
         r.set_username("helper-bot");
         *r.mutable_slice() = ref("web");
         // The role asked for is above the key's writer cap, yet the loop expects the account-wide
         // refusal text and not one about roles.
         r.set_role("admin");
       })},
      {"AuthService/CreateAgentInvite", makeRequest<api::CreateAgentInviteRequest>([](auto& r) {
         *r.mutable_slice() = ref("web");
         r.set_role("admin");
         r.set_expires_in_seconds(3600);
       })},
      {"SecretService/CreateSecret", makeRequest<api::CreateSecretRequest>([](auto& r) {
         r.set_account("acme");
         r.set_name("TOKEN");
         r.set_value("v");
         *r.mutable_scope()->add_slices() = ref("web");
       })},
      {"SliceService/SetAccountCIDaemon", makeRequest<api::SetAccountCIDaemonRequest>([](auto& r) {
         r.set_account("acme");
         // This test sets up no daemon of that id. The key must still get the scope refusal, so
         // the rule has to answer before a missing daemon can.
         r.set_daemon_id("dmn_1");
         r.set_add(true);
       })},
      {"AgentService/ExposeDaemon", makeRequest<api::ExposeDaemonRequest>([](auto& r) {
         r.set_daemon_id("dmn_1");
         *r.mutable_slice() = ref("web");
       })},
      // A changing call that names no slice at all.
      {"FeedbackService/ResolveFeedback", makeRequest<api::ResolveFeedbackRequest>([](auto& r) { r.set_id("fb_1"); })},
  };
  // Both calls send the same request, the key first. The order matters for changes the owner may
  // really make, such as creating newco.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    grpc::Status keyed = call(kWriter, c.method, *c.req);
    EXPECT_EQ(keyed.error_code(), grpc::StatusCode::PERMISSION_DENIED) << keyed.error_message();
    // This text differs from "scoped to other slices", and neither contains the other. The check
    // therefore tells a refusal for an account-wide change from one for the wrong slice.
    EXPECT_TRUE(mentions(keyed, "it is scoped to slices")) << keyed.error_message();
    if (std::string(c.method) == "AuthService/CreateOrganization") {
      // Read before the owner's call below, which may create the account. A null result here shows
      // that the refused call left nothing behind.
      EXPECT_EQ(server_.model().FindAccount("newco"), nullptr);
    }
    grpc::Status owner = call("tok-alice", c.method, *c.req);
    // "scoped to" is common to both refusal texts, so its absence rules out either one.
    EXPECT_FALSE(mentions(owner, "scoped to")) << owner.error_message();
  }

  // Reading account-wide keeps working, and so does feedback.
  api::ListAccountMembersRequest members;
  members.set_account("acme");
  EXPECT_TRUE(call(kWriter, "AuthService/ListAccountMembers", members).ok());
  EXPECT_TRUE(call(kWriter, "AuthService/GetAuthStatus", api::GetAuthStatusRequest()).ok());
  api::ListSlicesRequest slices;
  slices.set_account("acme");
  EXPECT_TRUE(call(kWriter, "SliceService/ListSlices", slices).ok());
  api::SubmitFeedbackRequest feedback;
  feedback.set_body("works well");
  // Submitting feedback names no slice, just like ResolveFeedback in the table, but the scope rule
  // lets it through. Only the scope text is excluded; the status itself is not checked.
  EXPECT_FALSE(mentions(call(kWriter, "FeedbackService/SubmitFeedback", feedback), "scoped to"));
}

// All requests target web, inside the scope of every key used, so the scope rule passes and the
// role cap decides. Alice's own role would allow each call; a refusal shows the cap taking effect.
TEST_F(KeyScopeTest, AKeysSubjectActsWithAtMostTheKeysRole) {
  // Alice administers acme; her capped keys act as a writer or contributor.
  auto submit = makeRequest<api::SubmitChangesetRequest>([](auto& r) { r.set_changeset_id("cs_web0000000001"); });
  auto tag = makeRequest<api::CreateTagRequest>([](auto& r) {
    *r.mutable_slice() = ref("web");
    r.set_name("v1");
  });
  auto share = makeRequest<api::SetSliceMemberRequest>([](auto& r) {
    *r.mutable_slice() = ref("web");
    r.set_username("alice");
    r.set_role("admin");
  });
  auto reveal = makeRequest<api::RevealSliceSecretsRequest>([](auto& r) {
    *r.mutable_slice() = ref("web");
    r.add_names("TOKEN");
  });
  struct Case {
    const char* method;
    // Borrowed from the unique_ptrs above, which outlive the table. The raw pointer keeps Case
    // copyable.
    const google::protobuf::Message* req;
    const char* refusal;
    const char* refusedKey;  // capped below what the call takes
    const char* allowedKey;  // the next role up (the owner's token for admin calls)
  };
  // Each row sits on a role boundary. Submitting and tagging take a writer, so contributor is
  // refused and writer passes. The last two take an admin, so writer is refused; no seeded key is
  // capped at admin, so alice's token stands for the role above.
  const Case cases[] = {
      {"ChangesetService/SubmitChangeset", submit.get(), "you may not submit", kContributor, kWriter},
      {"SliceService/CreateTag", tag.get(), "tagging needs write access", kContributor, kWriter},
      {"SliceService/SetSliceMember", share.get(), "takes an owner or admin", kWriter, "tok-alice"},
      {"SecretService/RevealSliceSecrets", reveal.get(), "may read secret values", kWriter, "tok-alice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    grpc::Status refused = call(c.refusedKey, c.method, *c.req);
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::PERMISSION_DENIED) << refused.error_message();
    EXPECT_TRUE(mentions(refused, c.refusal)) << refused.error_message();
    grpc::Status allowed = call(c.allowedKey, c.method, *c.req);
    // The allowed call need not succeed. The seeded changeset has no patchset and this test stores
    // no TOKEN secret, so the handler may have other objections. Only the role refusal must be
    // gone.
    EXPECT_FALSE(mentions(allowed, c.refusal)) << allowed.error_message();
  }
}

TEST_F(KeyScopeTest, ASliceScopedKeyReadsSecretValuesOfItsSlicesFoldersOnly) {
  // Both secrets share the name TOKEN and differ in folder and value, so the value returned shows
  // which folder's secret was read.
  for (std::string s : {"web", "other"}) {
    auto r = server_.Control("secret.put", Json::parse(R"({"account": "acme", "name": "TOKEN", "value": "value-of-)" + s +
                                                       R"(", "paths": ["/acme/)" + s + R"("]})"));
    ASSERT_TRUE(r) << r.error().Text();
  }
  // Uses the typed stub because the revealed values matter here and call() drops the reply. Each
  // use takes a new context, since a gRPC client context serves one call only.
  auto reveal = [&](const std::string& token, const std::string& path, api::RevealSecretsResponse* out) {
    api::RevealSecretsRequest req;
    req.set_path(path);
    req.add_names("TOKEN");
    auto stub = api::SecretService::NewStub(channel_);
    auto ctx = CallContext(token);
    return stub->RevealSecrets(ctx.get(), req, out);
  };
  api::RevealSecretsResponse got;
  // The uncapped key keeps alice's admin role, so this refusal can only rest on the folder lying
  // outside web.
  grpc::Status other = reveal(kUncapped, "/acme/other", &got);
  EXPECT_EQ(other.error_code(), grpc::StatusCode::PERMISSION_DENIED) << other.error_message();
  EXPECT_TRUE(mentions(other, "may not read the secrets of /acme/other")) << other.error_message();
  EXPECT_TRUE(got.values().empty());
  // The path is a folder below /acme/web, where the secret was put, so this also shows that a
  // secret reaches the folders beneath its own.
  ASSERT_TRUE(reveal(kUncapped, "/acme/web/src", &got).ok());
  EXPECT_EQ(got.values().at("TOKEN"), "value-of-web");
  // A separate response, so that nothing left from the key's successful call can satisfy the check
  // on the owner's values.
  api::RevealSecretsResponse owners;
  ASSERT_TRUE(reveal("tok-alice", "/acme/other", &owners).ok());
  EXPECT_EQ(owners.values().at("TOKEN"), "value-of-other");
  // A capped key acts below the owners and admins who read values.
  EXPECT_EQ(reveal(kWriter, "/acme/web", &got).error_code(), grpc::StatusCode::PERMISSION_DENIED);
}

// A key must not be a way around its own limits: keys it makes may not have a wider role than it
// has, and it may revoke keys it made but not the owner's others.
TEST_F(KeyScopeTest, KeysMadeAndRevokedWithAScopedKeyStayWithinIt) {
  // The slice is web each time, which lies within the calling key's scope, so the outcome depends
  // on the requested role alone. An empty role asks for a key without a cap.
  auto create = [&](const char* token, const std::string& role, api::CreateApiKeyResponse* out) {
    api::CreateApiKeyRequest req;
    req.add_slices("acme/web");
    req.set_max_role(role);
    auto stub = api::AuthService::NewStub(channel_);
    auto ctx = CallContext(token);
    return stub->CreateApiKey(ctx.get(), req, out);
  };
  api::CreateApiKeyResponse made;
  // No cap is wider than the contributor's cap, and so is writer.
  EXPECT_EQ(create(kContributor, "", &made).error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(create(kContributor, "writer", &made).error_code(), grpc::StatusCode::PERMISSION_DENIED);
  // Reader lies below contributor, so this one is granted. The response keeps the new key, whose
  // id is needed for the revocation further down.
  ASSERT_TRUE(create(kContributor, "reader", &made).ok());
  EXPECT_EQ(made.key().max_role(), "reader");

  auto revoke = [&](const char* token, const std::string& keyID) {
    api::RevokeApiKeyRequest req;
    req.set_key_id(keyID);
    auto stub = api::AuthService::NewStub(channel_);
    auto ctx = CallContext(token);
    api::RevokeApiKeyResponse resp;
    return stub->RevokeApiKey(ctx.get(), req, &resp);
  };
  std::string readerKeyID;
  // The seed gives the keys no ids, so the reader key's id is looked up by its seeded name, "r".
  for (const ApiKeyRecord* k : AuthModelOf(server_).KeysOf("user_alice")) {
    if (k->name == "r") readerKeyID = k->id;
  }
  ASSERT_FALSE(readerKeyID.empty());
  // The owner's other keys are out of reach; the key made with it is not.
  EXPECT_EQ(revoke(kWriter, readerKeyID).error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(revoke(kContributor, readerKeyID).error_code(), grpc::StatusCode::PERMISSION_DENIED);
  api::ListSlicesRequest slices;
  slices.set_account("acme");
  // An actual call with the key tests more than a status would: the two refused revocations must
  // have left it usable.
  EXPECT_TRUE(call(kReader, "SliceService/ListSlices", slices).ok());  // still works
  EXPECT_TRUE(revoke(kContributor, made.key().id()).ok());
  // Alice's own token may revoke the key that both scoped keys could not, so the id was valid and
  // the refusals were about who asked.
  EXPECT_TRUE(revoke("tok-alice", readerKeyID).ok());
}

// These records reach their slice in different ways: by the automation id's prefix, by a
// changeset, or by a slice field. Ids come from the server's replies and are kept in the maps for
// the requests to use.
TEST_F(KeyScopeTest, AutomationRunsIntentsAndConversationsLieInTheirSlices) {
  std::map<std::string, std::string> runOf, intentOf;
  for (std::string s : {"web", "other"}) {
    // Here the slice is the first part of the automation id, as in "web/deploy". The run has no
    // changeset to go by.
    auto r = server_.Control("automation.run.put", Json::parse(R"({"account": "acme", "automation_id": ")" + s +
                                                             R"(/deploy", "status": "succeeded"})"));
    ASSERT_TRUE(r) << r.error().Text();
    runOf[s] = (*r)["id"];
    // The automation id "x" names no slice, so the changeset is the only link. The run is stored
    // under "web changeset" or "other changeset", beside the plain slice names used for the first
    // kind.
    r = server_.Control("automation.run.put", Json::parse(R"({"account": "acme", "automation_id": "x", "changeset_id": "cs_)" +
                                                             s + R"(0000000001", "status": "running"})"));
    ASSERT_TRUE(r) << r.error().Text();
    runOf[s + " changeset"] = (*r)["id"];
    // An intent's slice is written "acme:web", with a colon, unlike the "acme/web" used when
    // creating an API key.
    r = server_.Control("intent.put", Json::parse(R"({"slice": "acme:)" + s + R"(", "pattern": "/acme/)" + s +
                                                  R"(/**", "username": "alice"})"));
    ASSERT_TRUE(r) << r.error().Text();
    intentOf[s] = (*r)["id"];
  }
  struct Case {
    const char* name;
    std::string method;
    // The lambdas below capture the id maps by reference and read them when called. The maps are
    // filled by then, and both outlive the table.
    std::function<MessagePtr(const std::string&)> req;
  };
  const Case cases[] = {
      {"a run of an automation in the slice", "AutomationService/RerunAutomationRun",
       [&](const std::string& s) {
         return makeRequest<api::RerunAutomationRunRequest>([&](auto& r) { r.set_run_id(runOf[s]); });
       }},
      {"a run of a changeset of the slice", "AutomationService/CancelAutomationRun",
       [&](const std::string& s) {
         return makeRequest<api::CancelAutomationRunRequest>([&](auto& r) { r.set_run_id(runOf[s + " changeset"]); });
       }},
      {"an automation of the slice", "AutomationService/RunAutomation",
       [&](const std::string& s) {
         // No run id here: the request carries the automation id itself, so its slice is read from
         // "web/deploy" or "other/deploy" directly.
         return makeRequest<api::RunAutomationRequest>([&](auto& r) {
           r.set_account("acme");
           r.set_automation_id(s + "/deploy");
         });
       }},
      {"an intent on the slice", "ChangesetService/DeletePathIntent",
       [&](const std::string& s) {
         return makeRequest<api::DeletePathIntentRequest>([&](auto& r) { r.set_intent_id(intentOf[s]); });
       }},
  };
  // The refused call goes first. For intents, the second call may delete web's, while other's must
  // survive for the check after the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::Status other = call(kWriter, c.method, *c.req("other"));
    EXPECT_EQ(other.error_code(), grpc::StatusCode::PERMISSION_DENIED) << other.error_message();
    EXPECT_TRUE(mentions(other, "scoped to other slices")) << other.error_message();
    grpc::Status own = call(kWriter, c.method, *c.req("web"));
    EXPECT_FALSE(mentions(own, "scoped to")) << own.error_message();
  }
  // The other slice's intent is still there; an id that names nothing is
  // the handler's NotFound.
  api::ListPathIntentsRequest list;
  *list.mutable_slice() = ref("other");
  auto stub = api::ChangesetService::NewStub(channel_);
  auto ctx = CallContext("tok-alice");
  api::ListPathIntentsResponse intents;
  ASSERT_TRUE(stub->ListPathIntents(ctx.get(), list, &intents).ok());
  // Exactly the one intent put above. An OK status on the delete would have been caught in the
  // loop; this also catches a refusal sent after the record had gone.
  EXPECT_EQ(intents.intents_size(), 1);
  api::DeletePathIntentRequest missing;
  missing.set_intent_id("int_missing");
  EXPECT_EQ(call(kWriter, "ChangesetService/DeletePathIntent", missing).error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(KeyScopeTest, StreamedMessagesAreCheckedOneByOne) {
  // A streamed upload whose first message names another slice.
  auto upload = [&](const std::string& slice) {
    auto stub = api::BlobService::NewStub(channel_);
    auto ctx = CallContext(kWriter);
    api::UploadBlobResponse resp;
    auto writer = stub->UploadBlobStream(ctx.get(), &resp);
    api::UploadBlobChunk init;
    *init.mutable_init()->mutable_slice() = ref(slice);
    init.mutable_init()->set_content_hash("sha256:" + std::string(64, '0'));
    // Matches the single byte, "x", sent in the data message.
    init.mutable_init()->set_size(1);
    writer->Write(init);
    api::UploadBlobChunk data;
    data.set_data("x");
    writer->Write(data);
    writer->WritesDone();
    return writer->Finish();
  };
  grpc::Status other = upload("other");
  EXPECT_EQ(other.error_code(), grpc::StatusCode::PERMISSION_DENIED) << other.error_message();
  EXPECT_TRUE(mentions(other, "scoped to other slices")) << other.error_message();
  EXPECT_FALSE(mentions(upload("web"), "scoped to"));

  // The daemon stream: an event for a conversation of another slice ends it
  // before the server takes the event.
  {
    // The records are written straight into the running server's store, so the model lock is held.
    // The enclosing block releases it before the streams open.
    auto lock = server_.model().Acquire();
    auto& convs = ConversationsOf(server_).byID;
    // The web conversation's record carries its slice id; the other's is
    // found by name.
    ServerConversation& web = convs["conv_web"];
    web.id = "conv_web";
    web.account = "acme";
    web.slice = "web";
    web.sliceID = "sl_web";
    ServerConversation& other = convs["conv_other"];
    other.id = "conv_other";
    other.account = "acme";
    other.slice = "other";
  }
  // Registers a daemon, sends one event for the given conversation and returns the stream's final
  // status.
  auto stream = [&](const std::string& conv) {
    auto stub = api::AgentService::NewStub(channel_);
    auto ctx = CallContext(kWriter);
    auto rw = stub->Connect(ctx.get());
    api::DaemonMessage reg;
    reg.mutable_register_()->set_name("child-daemon");
    rw->Write(reg);
    api::ServerMessage first;
    // Waiting for the reply to the registration shows that the stream was accepted with this key.
    // A refusal that follows is then due to the event.
    EXPECT_TRUE(rw->Read(&first));
    api::DaemonMessage ev;
    ev.mutable_event()->set_conversation_id(conv);
    ev.mutable_event()->set_type("message");
    ev.mutable_event()->set_text("from a child key");
    ev.mutable_event()->set_client_seq(1);
    rw->Write(ev);
    rw->WritesDone();
    api::ServerMessage rest;
    // Reads until the server has nothing more to send, because the status from Finish is only due
    // once incoming messages are drained.
    while (rw->Read(&rest)) {
    }
    return rw->Finish();
  };
  grpc::Status refused = stream("conv_other");
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::PERMISSION_DENIED) << refused.error_message();
  // This refusal names the conversation, so it cannot be mistaken for one about the registration.
  EXPECT_TRUE(mentions(refused, "may not change conv_other")) << refused.error_message();
  // Events are looked for in both the sequenced and the unsequenced list, since one stored in
  // either would mean the server took it before refusing.
  auto events = server_.Control("agent.events", Json{{"conversation_id", "conv_other"}, {"timeout_ms", 0}});
  ASSERT_TRUE(events) << events.error().Text();
  EXPECT_TRUE((*events)["events"].empty()) << events->dump();
  EXPECT_TRUE((*events)["unsequenced"].empty()) << events->dump();
  EXPECT_FALSE(mentions(stream("conv_web"), "scoped to"));
}

// The classification depends on the method name alone, so this test needs no server and no
// fixture.
TEST(KeyScopeMethods, OnlyReadingMethodsAreNotChanging) {
  // Several of these do not start with Get or List. Checkout, ResolveSlice and StreamCheckRun must
  // be known as reading, or reader keys would lose them.
  for (const char* m : {"SliceService/GetSlice", "RepositoryService/ListDirectory", "RepositoryService/Checkout",
                        "SliceService/ResolveSlice", "BlobService/GetBlobStatus", "CheckService/StreamCheckRun",
                        "AgentService/GetConversationEvents"}) {
    EXPECT_FALSE(IsChangingMethod(m)) << m;
  }
  // The first word does not settle it: ResolveFeedback changes something while ResolveSlice above
  // only reads. Unknown/Anything fixes the default: a name not recognised as reading counts as
  // changing, so a new method is refused to reader keys until it is classified.
  for (const char* m : {"ChangesetService/HandoffChangeset", "ChangesetService/ReportCheckResult",
                        "ChangesetStackService/ReparentStackEntry", "AutomationService/RunAutomation",
                        "FeedbackService/ResolveFeedback", "SliceService/PushSliceGitMirror",
                        "SliceService/SetSliceMember", "Unknown/Anything"}) {
    EXPECT_TRUE(IsChangingMethod(m)) << m;
  }
}

}  // namespace
}  // namespace tw::testserver
