// The registry of the server API: every service and method of the package
// tarnwick.core.v1, from the process's generated descriptor pool.
#ifndef TW_API_REGISTRY_H_
#define TW_API_REGISTRY_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace google::protobuf {
class Descriptor;
class FileDescriptor;
class Message;
class MethodDescriptor;
class ServiceDescriptor;
}  // namespace google::protobuf

namespace tw::api {

inline constexpr std::string_view kPackage = "tarnwick.core.v1";

// How requests and responses travel for a method.
enum class CallKind { kUnary, kClientStream, kServerStream, kBidiStream };

// "unary", "client stream", "server stream" or "bidirectional stream".
std::string_view CallKindName(CallKind kind);

// One method of a registered service.
struct Method {
  const google::protobuf::MethodDescriptor* descriptor = nullptr;
  // "/tarnwick.core.v1.BlobService/GetBlobStatus": the path on the wire.
  std::string fullMethod;
  // "BlobService/GetBlobStatus"; services of other packages keep their full
  // name ("grpc.health.v1.Health/Check").
  std::string shortName;
  CallKind kind = CallKind::kUnary;

  std::string_view service() const;  // full service name
  std::string_view name() const;     // method name
  const google::protobuf::Descriptor* input() const;
  const google::protobuf::Descriptor* output() const;
  bool clientStreaming() const { return kind == CallKind::kClientStream || kind == CallKind::kBidiStream; }
  bool serverStreaming() const { return kind == CallKind::kServerStream || kind == CallKind::kBidiStream; }
};

// Describes any method of the pool.
Method MethodOf(const google::protobuf::MethodDescriptor& method);

// The outcome of resolving a "service/method" name typed by a user.
struct MethodLookup {
  enum class Outcome {
    kFound,
    kEmptyName,       // nothing but white space (after one leading "/")
    kBadForm,         // not exactly two non-empty parts around one "/"
    kUnknownService,  // no such name in the pool
    kNotAService,     // the name is some other kind of descriptor
    kUnknownMethod,   // the service has no method of that name
  };
  Outcome outcome = Outcome::kEmptyName;
  std::string name;         // the name after removing one "/" and trimming
  std::string servicePart;  // the service part as given
  Method method;            // set when found
};

// The package's files, services and methods, built on first use. The
// descriptors live as long as the process.
class Registry {
 public:
  // The one registry; the first call links and builds every file of the
  // package, later calls only read.
  static const Registry& Get();

  // The package's files in registration order: alphabetical by name.
  const std::vector<const google::protobuf::FileDescriptor*>& Files() const { return files_; }
  // Services in file order, then declaration order.
  const std::vector<const google::protobuf::ServiceDescriptor*>& Services() const { return services_; }
  // Every method of the package, in service order, then declaration order.
  const std::vector<Method>& Methods() const { return methods_; }

  // A method of the package by "Service/Method", "/Service/Method", or either
  // form with the full service name; nullptr when there is none.
  const Method* FindMethod(std::string_view name) const;
  // A service of any package by full name; a name without a dot gets the
  // package prefix.
  const google::protobuf::ServiceDescriptor* FindService(std::string_view name) const;
  // A message of any package by full name; nullptr when there is none.
  const google::protobuf::Descriptor* FindMessage(std::string_view fullName) const;
  // Resolves a user's "service/method" (the rpc command's rules): one leading
  // "/" removed, white space trimmed, a service without a dot prefixed with
  // the package, any service of the pool reachable by its full name.
  MethodLookup Resolve(std::string_view name) const;

  // Counts over the package, for diagnostics and tests.
  struct Counts {
    int messages = 0;    // top-level messages
    int mapEntries = 0;  // map-entry messages nested in them
    int enums = 0;
    int services = 0;
    int methods = 0;
    int unary = 0, clientStreams = 0, serverStreams = 0, bidiStreams = 0;
  };
  Counts CountAll() const;
  static Counts CountFile(const google::protobuf::FileDescriptor& file);

 private:
  Registry();

  std::vector<const google::protobuf::FileDescriptor*> files_;
  std::vector<const google::protobuf::ServiceDescriptor*> services_;
  std::vector<Method> methods_;
};

// An empty message of the type, made by the generated factory (a dynamic one
// for types without generated code).
std::unique_ptr<google::protobuf::Message> NewMessage(const google::protobuf::Descriptor& type);

}  // namespace tw::api

#endif  // TW_API_REGISTRY_H_
