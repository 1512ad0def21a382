// The registry of the server API over the generated descriptor pool.
#include "api/registry.h"

#include <algorithm>
#include <mutex>
#include <string>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/source_context.pb.h>
#include <google/protobuf/type.pb.h>
#include <google/protobuf/wrappers.pb.h>

#include "api/protobuf_log.h"
#include "proto/core/v1/agent.pb.h"
#include "proto/core/v1/auth.pb.h"
#include "proto/core/v1/automation.pb.h"
#include "proto/core/v1/blob.pb.h"
#include "proto/core/v1/changeset.pb.h"
#include "proto/core/v1/check.pb.h"
#include "proto/core/v1/common.pb.h"
#include "proto/core/v1/feedback.pb.h"
#include "proto/core/v1/repository.pb.h"
#include "proto/core/v1/secret.pb.h"
#include "proto/core/v1/slice.pb.h"
#include "proto/core/v1/workspace.pb.h"
#include "proto/grpc/health/v1/health.pb.h"

namespace tw::api {
namespace {

namespace pb = google::protobuf;
namespace v1 = tarnwick::core::v1;

// One type of each file, in registration order. Asking for its descriptor
// links the file's generated code into the program (static libraries drop
// objects nothing refers to) and builds the file with its imports.
const pb::FileDescriptor* const* linkPackageFiles(size_t* count) {
  // A static local, so the descriptor() calls run when the function is first called, and the
  // returned pointer stays valid for the life of the process. A new proto file of the package
  // needs a line here: files_, services_ and methods_ are filled from this array alone.
  static const pb::FileDescriptor* const kFiles[] = {
      v1::AgentDaemon::descriptor()->file(),
      v1::ApiKey::descriptor()->file(),
      v1::AutomationRun::descriptor()->file(),
      v1::UploadBlobChunk::descriptor()->file(),
      v1::Changeset::descriptor()->file(),
      v1::CheckRun::descriptor()->file(),
      v1::EntryKind_descriptor()->file(),
      v1::Feedback::descriptor()->file(),
      v1::Ref::descriptor()->file(),
      v1::Secret::descriptor()->file(),
      v1::Slice::descriptor()->file(),
      v1::WorkspaceRef::descriptor()->file(),
  };
  // The health service is callable by its full name like any other.
  static const pb::FileDescriptor* const kHealth = grpc::health::v1::HealthCheckRequest::descriptor()->file();
  (void)kHealth;
  // The protobuf library's own files that tw links register on first use
  // too (tw's build drops their start-up registration): found by name like
  // the rest.
  static const pb::FileDescriptor* const kLibrary[] = {
      pb::FileDescriptorProto::descriptor()->file(), pb::Any::descriptor()->file(),
      pb::DoubleValue::descriptor()->file(),         pb::SourceContext::descriptor()->file(),
      pb::Type::descriptor()->file(),
  };
  (void)kLibrary;
  *count = std::size(kFiles);
  // Just the package's files are handed back. The health and library files are registered with the
  // pool but stay out of the registry's lists and counts.
  return kFiles;
}

// The result is a view into the caller's characters, so it must not outlive them.
std::string_view trimSpace(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  // Blank or empty input ends here; going on would pass npos to substr, which throws.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  // Both indexes are inclusive, hence the + 1: for " ab " b is 1 and e is 2, which gives a length
  // of 2.
  return s.substr(b, e - b + 1);
}

// A single dot marks the name as already full: "BlobService" becomes
// "tarnwick.core.v1.BlobService", while "grpc.health.v1.Health" passes unchanged.
std::string qualifiedService(std::string_view service) {
  if (service.find('.') != std::string_view::npos) return std::string(service);
  return std::string(kPackage) + "." + std::string(service);
}

// Whether the pool knows the name as a descriptor other than a service.
bool isOtherDescriptor(const pb::DescriptorPool& pool, const std::string& name) {
  // Expects a qualified name. A package name is not among the kinds tried, so "tarnwick.core"
  // gives false.
  return pool.FindMessageTypeByName(name) || pool.FindEnumTypeByName(name) ||
         pool.FindEnumValueByName(name) || pool.FindFieldByName(name) ||
         pool.FindExtensionByName(name) || pool.FindOneofByName(name) || pool.FindMethodByName(name);
}

}  // namespace

// There is no default label, so a compiler that checks enum switches can point out a new kind that
// has no text yet.
std::string_view CallKindName(CallKind kind) {
  switch (kind) {
    case CallKind::kUnary: return "unary";
    case CallKind::kClientStream: return "client stream";
    case CallKind::kServerStream: return "server stream";
    case CallKind::kBidiStream: return "bidirectional stream";
  }
  // Reached only by a value outside the enumerators.
  return "unary";
}

// This and the three accessors below read through descriptor, so they need a Method filled by
// MethodOf. The default one in a MethodLookup that found nothing holds a null pointer.
std::string_view Method::service() const { return descriptor->service()->full_name(); }
std::string_view Method::name() const { return descriptor->name(); }
const pb::Descriptor* Method::input() const { return descriptor->input_type(); }
const pb::Descriptor* Method::output() const { return descriptor->output_type(); }

// Keeps a pointer to the descriptor, not a copy: the descriptor's pool must outlive the result.
Method MethodOf(const pb::MethodDescriptor& method) {
  Method m;
  m.descriptor = &method;
  const pb::ServiceDescriptor* service = method.service();
  m.fullMethod = "/" + service->full_name() + "/" + method.name();
  const std::string& pkg = service->file()->package();
  // Drops the package exactly where qualifiedService would add it back, so a short name can be
  // given to Resolve and reach the same method.
  m.shortName = (pkg == kPackage ? service->name() : service->full_name()) + "/" + method.name();
  // The test for both directions comes first; after the single ones, a bidirectional method would
  // be taken for a client stream.
  if (method.client_streaming() && method.server_streaming()) {
    m.kind = CallKind::kBidiStream;
  } else if (method.client_streaming()) {
    m.kind = CallKind::kClientStream;
  } else if (method.server_streaming()) {
    m.kind = CallKind::kServerStream;
  } else {
    m.kind = CallKind::kUnary;
  }
  return m;
}

Registry::Registry() {
  // Must precede the linking below, which builds descriptors and could already make the library
  // log.
  QuietProtobufLog();
  size_t count = 0;
  const pb::FileDescriptor* const* linked = linkPackageFiles(&count);
  files_.assign(linked, linked + count);
  // Sorting before the loop matters, as services_ and methods_ take their order from files_. It
  // also frees kFiles from having to be in alphabetical order.
  std::sort(files_.begin(), files_.end(),
            [](const pb::FileDescriptor* a, const pb::FileDescriptor* b) { return a->name() < b->name(); });
  for (const pb::FileDescriptor* file : files_) {
    for (int i = 0; i < file->service_count(); ++i) {
      const pb::ServiceDescriptor* service = file->service(i);
      services_.push_back(service);
      for (int j = 0; j < service->method_count(); ++j) methods_.push_back(MethodOf(*service->method(j)));
    }
  }
}

// Simultaneous first calls are held until the one construction ends, as for any static local.
const Registry& Registry::Get() {
  // Built on first use, never destroyed: descriptors outlive every caller.
  static const Registry* registry = new Registry();
  return *registry;
}

// Builds the full wire path and compares it with each entry of methods_. Unlike Resolve it trims
// no white space and sees the package's methods alone, so "grpc.health.v1.Health/Check" gives
// nullptr.
const Method* Registry::FindMethod(std::string_view name) const {
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  size_t slash = name.find('/');
  if (slash == std::string_view::npos) return nullptr;
  // The second part keeps its slash and all that follows: "a/b/c" becomes
  // "/tarnwick.core.v1.a/b/c", which matches nothing.
  std::string full = "/" + qualifiedService(name.substr(0, slash)) + std::string(name.substr(slash));
  for (const Method& m : methods_) {
    // The address stays valid because methods_ does not change after construction.
    if (m.fullMethod == full) return &m;
  }
  return nullptr;
}

// Asks the whole generated pool, not services_, which is how the health service is found.
const pb::ServiceDescriptor* Registry::FindService(std::string_view name) const {
  return pb::DescriptorPool::generated_pool()->FindServiceByName(qualifiedService(name));
}

// No prefix is added here, unlike in FindService: "TreeEntry" alone is not found.
const pb::Descriptor* Registry::FindMessage(std::string_view fullName) const {
  return pb::DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(fullName));
}

// Checks the form, then the service, then the method, and returns at the first failure. The name
// is filled in for every outcome, servicePart only once the form is right.
MethodLookup Registry::Resolve(std::string_view name) const {
  using Outcome = MethodLookup::Outcome;
  MethodLookup out;
  // The slash goes before the trimming, so the order shows: "/ A/B" becomes "A/B", but " /A/B"
  // keeps its slash and ends as kBadForm.
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  name = trimSpace(name);
  out.name = std::string(name);
  if (name.empty()) {
    out.outcome = Outcome::kEmptyName;
    return out;
  }
  size_t slash = name.find('/');
  // In turn: no slash ("AuthService"), an empty service, an empty method ("AuthService/"), and a
  // second slash ("a/b/c").
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == name.size() ||
      name.find('/', slash + 1) != std::string_view::npos) {
    out.outcome = Outcome::kBadForm;
    return out;
  }
  out.servicePart = std::string(name.substr(0, slash));
  std::string methodName(name.substr(slash + 1));
  const pb::DescriptorPool& pool = *pb::DescriptorPool::generated_pool();
  std::string serviceName = qualifiedService(out.servicePart);
  const pb::ServiceDescriptor* service = pool.FindServiceByName(serviceName);
  if (service == nullptr) {
    // Looks up the qualified name, so "TreeEntry/Get" is reported as a message used as a service,
    // not as an unknown name.
    out.outcome = isOtherDescriptor(pool, serviceName) ? Outcome::kNotAService : Outcome::kUnknownService;
    return out;
  }
  // The match is case-sensitive: "getAuthStatus" does not find GetAuthStatus.
  const pb::MethodDescriptor* method = service->FindMethodByName(methodName);
  if (method == nullptr) {
    out.outcome = Outcome::kUnknownMethod;
    return out;
  }
  out.outcome = Outcome::kFound;
  // Described afresh, since a service outside the package has no entry in methods_ to copy.
  out.method = MethodOf(*method);
  return out;
}

Registry::Counts Registry::CountFile(const pb::FileDescriptor& file) {
  Counts c;
  c.messages = file.message_type_count();
  for (int i = 0; i < file.message_type_count(); ++i) {
    const pb::Descriptor* msg = file.message_type(i);
    // Protobuf turns each map field into a nested entry type with this option set, so this counts
    // map fields. It looks one level below the top-level messages and no deeper.
    for (int j = 0; j < msg->nested_type_count(); ++j) {
      if (msg->nested_type(j)->options().map_entry()) ++c.mapEntries;
    }
  }
  c.enums = file.enum_type_count();
  c.services = file.service_count();
  for (int i = 0; i < file.service_count(); ++i) {
    const pb::ServiceDescriptor* service = file.service(i);
    for (int j = 0; j < service->method_count(); ++j) {
      ++c.methods;
      // Uses MethodOf's own classification, so the four kinds add up to c.methods.
      switch (MethodOf(*service->method(j)).kind) {
        case CallKind::kUnary: ++c.unary; break;
        case CallKind::kClientStream: ++c.clientStreams; break;
        case CallKind::kServerStream: ++c.serverStreams; break;
        case CallKind::kBidiStream: ++c.bidiStreams; break;
      }
    }
  }
  return c;
}

// Adds field by field: a new member of Counts stays zero here until it gets its own line.
Registry::Counts Registry::CountAll() const {
  Counts all;
  for (const pb::FileDescriptor* file : files_) {
    Counts c = CountFile(*file);
    all.messages += c.messages;
    all.mapEntries += c.mapEntries;
    all.enums += c.enums;
    all.services += c.services;
    all.methods += c.methods;
    all.unary += c.unary;
    all.clientStreams += c.clientStreams;
    all.serverStreams += c.serverStreams;
    all.bidiStreams += c.bidiStreams;
  }
  return all;
}

std::unique_ptr<pb::Message> NewMessage(const pb::Descriptor& type) {
  // The generated factory gives null for a type that is not from the generated pool. It keeps
  // ownership of the prototype; the caller owns what New() returns.
  if (const pb::Message* proto = pb::MessageFactory::generated_factory()->GetPrototype(&type)) {
    return std::unique_ptr<pb::Message>(proto->New());
  }
  // Types of pools without generated code; the factory must outlive them.
  static pb::DynamicMessageFactory* dynamic = new pb::DynamicMessageFactory();
  // Held through both GetPrototype and New, so one thread at a time uses the shared factory.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  return std::unique_ptr<pb::Message>(dynamic->GetPrototype(&type)->New());
}

}  // namespace tw::api
