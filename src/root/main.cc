// Main: placeholder until the frame lands.
#include "root/main.h"

#include <grpcpp/grpcpp.h>

#include "api/health.h"
#include "buildinfo/build_info.h"

namespace tw::root {

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (!args.empty() && args[0] == "version") {
    out << "tw version " << cliVersionInfo().version << "\n";
    return 0;
  }
  if (args.size() == 2 && args[0] == "ping") {
    auto ch = grpc::CreateChannel(args[1], grpc::InsecureChannelCredentials());
    out << (api::HealthServing(ch, 2) ? "serving" : "not serving") << "\n";
    return 0;
  }
  err << "missing command\n";
  return 1;
}

}  // namespace tw::root
