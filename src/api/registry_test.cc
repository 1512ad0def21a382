// Tests of the API registry: the package's shape, lookups and call kinds.
#include "api/registry.h"

#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

namespace tw::api {
namespace {

namespace pb = google::protobuf;
using Outcome = MethodLookup::Outcome;

// Pins the shape of the linked API package and the rules for looking names up in it. The tests
// read the one registry from Registry::Get() and change nothing in it, so they can run in any
// order. The totals here are the column sums of the per-file table in the next test, so a change
// to a proto file usually means editing both, and a new streaming method, optional field or oneof
// also has to join the exact sets further down. The later tests follow names through FindMethod,
// FindService, FindMessage and Resolve, and end with making a message.
TEST(RegistryTest, PackageTotals) {
  Registry::Counts c = Registry::Get().CountAll();
  EXPECT_EQ(c.messages, 353);
  EXPECT_EQ(c.mapEntries, 16);
  EXPECT_EQ(c.enums, 1);
  EXPECT_EQ(c.services, 13);
  EXPECT_EQ(c.methods, 166);
  EXPECT_EQ(c.unary, 159);
  EXPECT_EQ(c.serverStreams, 5);
  EXPECT_EQ(c.clientStreams, 1);
  EXPECT_EQ(c.bidiStreams, 1);
  EXPECT_EQ(Registry::Get().Methods().size(), 166u);
  EXPECT_EQ(Registry::Get().Services().size(), 13u);
}

// Compares row i of the table with file i of the registry, so this checks the sorted order as well
// as the content.
TEST(RegistryTest, FilesInRegistrationOrderWithTheirShapes) {
  // Names and imports are short forms, widened below: "blob" stands for
  // "proto/core/v1/blob.proto". The numbers follow the order of the last line of fields.
  struct Case {
    std::string name;
    std::vector<std::string> imports;
    int messages, mapEntries, enums, services, unary, clientStreams, serverStreams, bidi;
  };
  // Rows must be alphabetical, like Files(). The columns add up to the package totals: the
  // services, for example, are nine files with one, two with two and common with none, which makes
  // 13.
  const Case kCases[] = {
      {"agent", {"common"}, 42, 2, 0, 1, 11, 0, 1, 1},
      {"auth", {"common"}, 73, 0, 0, 1, 36, 0, 0, 0},
      {"automation", {"changeset", "check", "common"}, 45, 10, 0, 2, 23, 0, 0, 0},
      {"blob", {"common"}, 12, 0, 0, 1, 3, 1, 1, 0},
      {"changeset", {"common"}, 54, 0, 0, 2, 27, 0, 0, 0},
      {"check", {"common"}, 10, 0, 0, 1, 4, 0, 1, 0},
      {"common", {}, 4, 0, 1, 0, 0, 0, 0, 0},
      {"feedback", {}, 5, 2, 0, 1, 3, 0, 0, 0},
      {"repository", {"changeset", "common", "slice"}, 41, 0, 0, 1, 14, 0, 2, 0},
      {"secret", {"common"}, 12, 2, 0, 1, 7, 0, 0, 0},
      {"slice", {"common"}, 44, 0, 0, 1, 27, 0, 0, 0},
      {"workspace", {"changeset", "common"}, 11, 0, 0, 1, 4, 0, 0, 0},
  };
  const auto& files = Registry::Get().Files();
  // An ASSERT, because the loop indexes kCases by file position and would read past its end if the
  // registry had more files.
  ASSERT_EQ(files.size(), std::size(kCases));
  for (size_t i = 0; i < files.size(); ++i) {
    const Case& want = kCases[i];
    SCOPED_TRACE(want.name);
    const pb::FileDescriptor& file = *files[i];
    EXPECT_EQ(file.name(), "proto/core/v1/" + want.name + ".proto");
    EXPECT_EQ(file.package(), "tarnwick.core.v1");
    EXPECT_EQ(file.syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(file.options().go_package(), "tarnwick/core/v1;corev1");
    std::vector<std::string> imports;
    for (int j = 0; j < file.dependency_count(); ++j) imports.push_back(file.dependency(j)->name());
    std::vector<std::string> wantImports;
    for (const auto& imp : want.imports) wantImports.push_back("proto/core/v1/" + imp + ".proto");
    // Compares vectors, so the imports must also come in the order in which the file declares
    // them.
    EXPECT_EQ(imports, wantImports);
    Registry::Counts c = Registry::CountFile(file);
    EXPECT_EQ(c.messages, want.messages);
    EXPECT_EQ(c.mapEntries, want.mapEntries);
    EXPECT_EQ(c.enums, want.enums);
    EXPECT_EQ(c.services, want.services);
    EXPECT_EQ(c.unary, want.unary);
    EXPECT_EQ(c.clientStreams, want.clientStreams);
    EXPECT_EQ(c.serverStreams, want.serverStreams);
    EXPECT_EQ(c.bidiStreams, want.bidi);
  }
}

// Presence, oneofs and nesting are the same across the whole package.
TEST(RegistryTest, PresenceOneofsAndNesting) {
  // Sets, so the expected names below need not follow file order.
  std::set<std::string> optionals, oneofs;
  for (const pb::FileDescriptor* file : Registry::Get().Files()) {
    for (int i = 0; i < file->message_type_count(); ++i) {
      const pb::Descriptor* msg = file->message_type(i);
      for (int j = 0; j < msg->nested_type_count(); ++j) {
        // The only nested types allowed are map entries. That is what makes CountFile's look at a
        // single level enough to find them all.
        EXPECT_TRUE(msg->nested_type(j)->options().map_entry()) << msg->nested_type(j)->full_name();
      }
      // With no enum inside a message, the file-level enum count in CountFile covers the package.
      EXPECT_EQ(msg->enum_type_count(), 0) << msg->full_name();
      for (int j = 0; j < msg->field_count(); ++j) {
        const pb::FieldDescriptor* f = msg->field(j);
        // Picks out fields written with the optional keyword, which in proto3 can tell an unset
        // value from a zero one.
        if (f->has_optional_keyword()) optionals.insert(msg->name() + "." + f->name());
        // Fails for a field whose custom json_name differs from the derived one: follow_moves has
        // to appear as followMoves.
        EXPECT_EQ(f->json_name(), f->camelcase_name()) << f->full_name();
      }
      // Each proto3 optional field also gets a synthetic oneof, which this count leaves out. Real
      // oneofs come first in a descriptor, so j is a valid index for oneof_decl.
      for (int j = 0; j < msg->real_oneof_decl_count(); ++j) {
        oneofs.insert(msg->name() + "." + msg->oneof_decl(j)->name());
      }
    }
  }
  // Equality of whole sets: an added optional field fails here just as a removed one does.
  EXPECT_EQ(optionals, (std::set<std::string>{
                           "UploadBlobInit.size", "UpdateSecretRequest.value",
                           "ResolveCommitRequest.follow_moves", "ListCommitsRequest.follow_moves",
                           "UpdateAutomationCheckRequest.summary", "UpdateAutomationCheckRequest.details_url",
                           "UpdateChangesetInfoRequest.title", "UpdateChangesetInfoRequest.description"}));
  EXPECT_EQ(oneofs, (std::set<std::string>{"UploadBlobChunk.payload", "DaemonMessage.payload",
                                           "ServerMessage.payload", "CheckoutResponse.part"}));
}

// The seven are what remains of the 166 methods after the 159 unary ones.
TEST(RegistryTest, StreamingMethodsAreExactlyTheSeven) {
  std::set<std::string> streaming;
  for (const Method& m : Registry::Get().Methods()) {
    // The kind is part of the string, so a method that changes from one sort of stream to another
    // fails too, though the number of streams stays the same.
    if (m.kind != CallKind::kUnary) streaming.insert(m.shortName + " " + std::string(CallKindName(m.kind)));
  }
  EXPECT_EQ(streaming, (std::set<std::string>{
                           "AgentService/Connect bidirectional stream",
                           "AgentService/StreamConversation server stream",
                           "BlobService/UploadBlobStream client stream",
                           "BlobService/ReadBlobStream server stream",
                           "CheckService/StreamCheckRun server stream",
                           "RepositoryService/Checkout server stream",
                           "RepositoryService/ImportGitRepositoryStream server stream"}));
}

TEST(RegistryTest, FindsBlobServiceAndReadBlobStream) {
  const Registry& reg = Registry::Get();
  const pb::ServiceDescriptor* blob = reg.FindService("tarnwick.core.v1.BlobService");
  // Stops the test here on a null, as blob is dereferenced below.
  ASSERT_NE(blob, nullptr);
  // Both spellings must lead to the same descriptor object, so comparing pointers is enough.
  EXPECT_EQ(reg.FindService("BlobService"), blob);
  ASSERT_NE(blob->FindMethodByName("ReadBlobStream"), nullptr);

  // The short form, the wire path and the full name without its slash must all reach one method.
  for (const char* name : {"BlobService/ReadBlobStream", "/tarnwick.core.v1.BlobService/ReadBlobStream",
                           "tarnwick.core.v1.BlobService/ReadBlobStream"}) {
    SCOPED_TRACE(name);
    const Method* m = reg.FindMethod(name);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->fullMethod, "/tarnwick.core.v1.BlobService/ReadBlobStream");
    EXPECT_EQ(m->shortName, "BlobService/ReadBlobStream");
    EXPECT_EQ(m->service(), "tarnwick.core.v1.BlobService");
    EXPECT_EQ(m->name(), "ReadBlobStream");
    EXPECT_EQ(m->kind, CallKind::kServerStream);
    // Both flags derive from kind; a server stream sends one request, so only the second is true.
    EXPECT_FALSE(m->clientStreaming());
    EXPECT_TRUE(m->serverStreaming());
    EXPECT_EQ(m->input()->full_name(), "tarnwick.core.v1.ReadBlobStreamRequest");
    EXPECT_EQ(m->output()->full_name(), "tarnwick.core.v1.ReadBlobChunk");
  }
  // Two ways to miss: the first name is well formed but matches no entry, the second has no slash
  // and is turned away before the search.
  EXPECT_EQ(reg.FindMethod("BlobService/Nope"), nullptr);
  EXPECT_EQ(reg.FindMethod("BlobService"), nullptr);
  EXPECT_NE(reg.FindMessage("tarnwick.core.v1.TreeEntry"), nullptr);
  // The name exists in the pool, but as a service, so a message lookup must not return it.
  EXPECT_EQ(reg.FindMessage("tarnwick.core.v1.BlobService"), nullptr);
}

TEST(RegistryTest, MethodsFollowFileAndDeclarationOrder) {
  const auto& methods = Registry::Get().Methods();
  // The ends of the list show the file order: agent sorts first and workspace last.
  EXPECT_EQ(methods.front().service(), "tarnwick.core.v1.AgentService");
  EXPECT_EQ(methods.back().service(), "tarnwick.core.v1.WorkspaceService");
  std::vector<std::string> blob;
  for (const Method& m : methods) {
    // emplace_back builds the string from the string_view that name() returns; push_back would not
    // compile, as that conversion is explicit.
    if (m.service() == "tarnwick.core.v1.BlobService") blob.emplace_back(m.name());
  }
  // Declaration order, not alphabetical: UploadBlobStream stands before ReadBlobStream.
  EXPECT_EQ(blob, (std::vector<std::string>{"GetBlobStatus", "UploadBlob", "UploadBlobs", "UploadBlobStream",
                                            "ReadBlobStream"}));
}

// The rows reach every Outcome at least once.
TEST(RegistryTest, ResolveFollowsTheRpcCommandRules) {
  struct Case {
    const char* input;
    Outcome outcome;
    const char* fullMethod;
  };
  // The white space and slash rows depend on the order of steps in Resolve: "/  " loses its slash
  // and then trims to nothing, while "//GetAuthStatus" loses one slash and is left with an empty
  // service part.
  const Case kCases[] = {
      {"AuthService/GetAuthStatus", Outcome::kFound, "/tarnwick.core.v1.AuthService/GetAuthStatus"},
      {"/tarnwick.core.v1.AuthService/GetAuthStatus", Outcome::kFound, "/tarnwick.core.v1.AuthService/GetAuthStatus"},
      {"  SliceService/ResolveSlice ", Outcome::kFound, "/tarnwick.core.v1.SliceService/ResolveSlice"},
      {"grpc.health.v1.Health/Check", Outcome::kFound, "/grpc.health.v1.Health/Check"},
      {"", Outcome::kEmptyName, ""},
      {"/  ", Outcome::kEmptyName, ""},
      {"AuthService", Outcome::kBadForm, ""},
      {"AuthService/", Outcome::kBadForm, ""},
      {"//GetAuthStatus", Outcome::kBadForm, ""},
      {"a/b/c", Outcome::kBadForm, ""},
      {"Auth/GetAuthStatus", Outcome::kUnknownService, ""},
      {"TreeEntry/Get", Outcome::kNotAService, ""},
      {"AuthService/Nope", Outcome::kUnknownMethod, ""},
      {"AuthService/getAuthStatus", Outcome::kUnknownMethod, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    MethodLookup got = Registry::Get().Resolve(c.input);
    EXPECT_EQ(got.outcome, c.outcome);
    // On other outcomes method keeps its default value, so there is no path to compare.
    if (c.outcome == Outcome::kFound) {
      EXPECT_EQ(got.method.fullMethod, c.fullMethod);
    }
  }
  // A failed lookup still reports what was typed: name has lost the leading slash, and servicePart
  // is "Auth" without the package prefix that was used for the search.
  MethodLookup unknown = Registry::Get().Resolve("/Auth/GetAuthStatus");
  EXPECT_EQ(unknown.servicePart, "Auth");
  EXPECT_EQ(unknown.name, "Auth/GetAuthStatus");
  // A service of another package keeps its full name even in the short form.
  EXPECT_EQ(Registry::Get().Resolve("grpc.health.v1.Health/Check").method.shortName, "grpc.health.v1.Health/Check");
}

TEST(RegistryTest, NewMessageMakesAnEmptyMessageOfTheType) {
  const pb::Descriptor* type = Registry::Get().FindMessage("tarnwick.core.v1.GetRefRequest");
  // Guards the dereference of type on the next line.
  ASSERT_NE(type, nullptr);
  auto msg = NewMessage(*type);
  ASSERT_NE(msg, nullptr);
  // A pointer comparison: the message must be of this very descriptor, not of one with an equal
  // name.
  EXPECT_EQ(msg->GetDescriptor(), type);
  // With no field set, a proto3 message encodes to zero bytes.
  EXPECT_EQ(msg->ByteSizeLong(), 0u);
}

}  // namespace
}  // namespace tw::api
