// The MCP tool server's transport: JSON-RPC 2.0 requests read one per line,
// the MCP methods (initialize, ping, tools/list, tools/call) answered one
// reply per line. It knows nothing of repositories: it is given tools.
#ifndef TW_MCPSERVER_SERVER_H_
#define TW_MCPSERVER_SERVER_H_

#include <cstddef>
#include <functional>
#include <istream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "base/json.h"
#include "base/result.h"

namespace tw::mcpserver {

// A request line may hold this many bytes, its newline included.
inline constexpr size_t kMaxLineBytes = 64 << 20;
// Bytes asked of the input at a time.
inline constexpr size_t kReadBufferBytes = 1 << 20;

// Protocol versions answered, newest first; the first is the default.
inline constexpr const char* kProtocolVersions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};

struct Tool {
  std::string Name;
  std::string Description;
  Json InputSchema;  // a JSON Schema object; written with sorted members
  // Runs the tool on the raw JSON arguments ("{}" at least).
  std::function<Result<Json>(const Context&, std::string_view args)> Call;
};

// Reads up to n bytes; 0 at the end of the input.
using ReadFunc = std::function<Result<size_t>(char* buf, size_t n)>;
// Writes one whole reply line.
using WriteFunc = std::function<Err(std::string_view line)>;

// The tool-error object when no formatter is set: code, message and (when
// not empty) hint of a coded error; else code "error" and the error's text.
Json defaultFormatToolError(const Err& err);

class Server {
 public:
  std::vector<Tool> Tools;
  std::string Version;
  std::function<void(Json record)> Trace;           // optional: one record per tool call
  std::function<Json(const Err& err)> FormatError;  // optional
  WriteFunc Out;

  // Serves until the input ends (no error) or fails to read (that error).
  Err Serve(const Context& ctx, const ReadFunc& in);
  // The same over a stream; null fails with "tw mcp needs stdin".
  Err Serve(const Context& ctx, std::istream* in);

  // Handles one line, writing the reply (when there is one) to Out.
  void handleLine(const Context& ctx, std::string_view line);

 private:
  struct request;
  struct dispatched;
  dispatched dispatch(const Context& ctx, const request& req);
  dispatched callTool(const Context& ctx, std::string_view params);
  Json initializeResult(std::string_view params) const;
  void reply(std::string_view id, const dispatched& d);
  Json toolsListResult() const;
  // The tools/list result as compact JSON, made on first use (empty when it
  // cannot be encoded): the tools do not change while serving, and every
  // client asks for them.
  const std::string& toolsListText();

  std::mutex outMu_;
  std::once_flag toolsOnce_;
  std::string toolsListText_;
};

}  // namespace tw::mcpserver

#endif  // TW_MCPSERVER_SERVER_H_
