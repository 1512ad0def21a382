// The frame's own commands: version, rpc (list, call) and schema.
#ifndef TW_CLI_FRAME_COMMANDS_H_
#define TW_CLI_FRAME_COMMANDS_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "cli/runner.h"

namespace tw::cli {

class Command;
struct Options;

// `updateLine` gives the text version's closing line about a newer release
// ("" for none); the self-update family supplies it.
using VersionUpdateLineFunc = std::function<std::string(const Context&, const Runner&, const std::string& version)>;
std::unique_ptr<Command> versionCommand(const Runner& r, Options* opts, VersionUpdateLineFunc updateLine = {});
std::unique_ptr<Command> rpcCommand(const Runner& r, Options* opts);

// `schema` describes a fresh command tree, which only the root can build:
// the root hands in its own constructor.
using RootBuilder = std::function<std::unique_ptr<Command>()>;
std::unique_ptr<Command> schemaCommand(const Runner& r, Options* opts, RootBuilder buildRoot);

// The schema document of a tree, narrowed to the command words when given.
Result<Json> buildSchemaDocument(Command& root, const std::vector<std::string>& filter);

struct rpcMethodOutput {
  std::string Service, Method, FullMethod, InputType, OutputType;
  bool ClientStreaming = false, ServerStreaming = false;
  Json ToJSON() const;
};
// Every method of the core package, sorted by full method.
std::vector<rpcMethodOutput> generatedRPCMethods();

Err runRPCCall(const Context& ctx, const std::string& method, const std::string& request, const std::string& server,
               bool unauthenticated, const Runner& r, const Options& opts);

}  // namespace tw::cli

#endif  // TW_CLI_FRAME_COMMANDS_H_
