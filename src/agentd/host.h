// What the agent daemon takes from the command line (HostCallbacks), its
// coded error, and the naming rules shared by the daemon and `agent start`.
// No generated headers here.
#ifndef TW_AGENTD_HOST_H_
#define TW_AGENTD_HOST_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/coded_error.h"
#include "base/context.h"
#include "base/err.h"
#include "base/result.h"
#include "rpc/conn.h"

namespace tw::store {
class ObjectCache;
class Reader;
class TransferRepoClient;
}  // namespace tw::store

namespace tw::agentd {

// The daemon's coded error: its text is the message alone.
class Error : public ErrorNode, public UserCodedError {
 public:
  Error(std::string code, std::string message, std::string hint)
      : Code(std::move(code)), Message(std::move(message)), Hint(std::move(hint)) {}
  std::string Text() const override { return Message; }
  Fields UserError() const override { return {Code, Message, Hint}; }

  std::string Code, Message, Hint;
};

using EnvMap = std::map<std::string, std::string>;

struct WorkspaceInitResult {
  std::string output;  // the initialisation's diagnostics, trimmed
  Err err;
};

struct CaptureResult {
  bool captured = false;
  std::string summary;
};

// One file to bring into the object cache.
struct BatchReadTarget {
  std::string Path;  // absolute logical path
  std::string ContentHash;
  int64_t Size = 0;
};

// Brings the targets' contents into the object cache:
// (context, batch reader, cache, root tree id, targets, workers).
using BatchFetcherFunc = std::function<Err(const Context&, const store::TransferRepoClient&, const store::ObjectCache&,
                                           const std::string&, const std::vector<BatchReadTarget>&, int)>;

// How check-tree files reach the disk. A missing function falls back to the
// daemon's confined default.
struct CheckTreeWriter {
  // (destination, normalised folder or ".") -> local path
  std::function<Result<std::string>(const std::string&, const std::string&)> EnsureDir;
  // (destination, normalised path, mode, content) -> bytes written
  std::function<Result<int64_t>(const std::string&, const std::string&, uint32_t, store::Reader&)> WriteFile;
};

// Everything the daemon takes from the command line. Each function may be
// absent; the daemon's method of the same name supplies the default.
struct HostCallbacks {
  std::string ServerAddr;
  std::string Token;
  std::string Home;
  bool Insecure = false;
  std::string Version;
  std::ostream* Stdout = nullptr;  // absent: discarded
  std::ostream* Stderr = nullptr;  // absent: discarded
  std::function<Result<rpc::Conn>(const Context&, const std::string&)> Dial;
  std::function<Result<rpc::Conn>(const Context&, const std::string&)> DialStream;
  std::function<Result<rpc::Conn>(const std::string&, bool)> DialLazy;
  std::function<Context(const Context&)> AuthContext;
  std::function<bool(const std::string&)> UsesNonLoopbackTLS;
  std::function<bool(const Context&)> InsecureFromContext;
  std::function<std::string()> EnvServerAddr;
  // (context, work folder, conversation id, slice reference, variables)
  std::function<WorkspaceInitResult(const Context&, const std::string&, const std::string&, const std::string&,
                                    const EnvMap&)>
      WorkspaceInit;
  // (context, work folder, variables, title)
  std::function<Result<CaptureResult>(const Context&, const std::string&, const EnvMap&, const std::string&)>
      CaptureChangeset;
  std::function<Result<std::shared_ptr<store::ObjectCache>>()> ObjectCache;
  BatchFetcherFunc FetchCheckBatch;
  agentd::CheckTreeWriter CheckTreeWriter;
  std::function<Err(const std::string&)> ReportOnline;
};

// The machine's host name, or "tw-agent".
std::string DefaultAgentName();
// The trimmed name, or DefaultAgentName when blank.
std::string ResolvedAgentName(const std::string& name);
// "account/slice": each part trimmed, "_" as "-", lower case; "" when either
// part is empty.
std::string CanonicalSliceKey(const std::string& account, const std::string& slice);

}  // namespace tw::agentd

#endif  // TW_AGENTD_HOST_H_
