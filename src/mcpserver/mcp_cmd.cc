// tw mcp: the MCP tool server on standard input and output, as the
// signed-in user, over one session, the object cache and the transfer code.
#include "mcpserver/commands.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <ostream>

#include "base/process.h"
#include "base/std_fds.h"
#include "base/strings.h"
#include "buildinfo/build_info.h"
#include "cli/errors.h"
#include "cli/session.h"
#include "cli/text_args.h"
#include "cli/validators.h"
#include "cli/web_links.h"
#include "cli/workspace_access.h"
#include "mcpserver/backend.h"
#include "mcpserver/server.h"
#include "rpc/trace.h"
#include "store/blob_stream.h"
#include "store/blob_upload.h"
#include "store/cache_cmd.h"
#include "store/remote_read.h"

namespace tw::mcpserver {
namespace {

// Builds the mcp command and wires up everything it serves. The command's Run hands over to
// runMCP, which opens a session and fills BackendDeps with closures for resolving slices,
// fetching, caching and uploading. A Backend takes those and yields the tools, and a Server runs
// them, reading requests from the runner's stream or standard input and sending replies through
// replyWriter. The closures share one object cache and one pair of clients; some hold pointers or
// references to the callback's locals, so they must not outlive it. Serving comes last, once the
// server's fields are set.
constexpr const char* kUsage = "tw mcp [--slice account/slice]";

// The slice a call without one works on: the flag, else the workspace's.
std::string defaultSlice(const cli::Runner& r, const std::string& flag) {
  // A flag of spaces alone counts as not given.
  std::string s = TrimSpace(flag);
  if (!s.empty()) return s;
  // A workspace config that cannot be read is no error here: the empty result lets the server
  // start with no default slice. Account "acme" and slice "web" give "acme/web".
  auto ws = cli::readWorkspaceConfig(r);
  if (!ws || ws->Account.empty()) return "";
  return ws->Account + "/" + ws->Slice;
}

// A stream other than std::cout is written through the stream object, which the returned function
// holds by plain pointer, so it must outlive the server. A null stream and std::cout both go to
// the descriptor.
WriteFunc replyWriter(const cli::Runner& r) {
  if (r.Stdout != nullptr && r.Stdout != &std::cout) {
    std::ostream* out = r.Stdout;
    return [out](std::string_view line) -> Err {
      out->write(line.data(), static_cast<std::streamsize>(line.size()));
      // Flushed after each line, since the client waits for the reply before it goes on.
      out->flush();
      return {};
    };
  }
  // Straight to the descriptor: a reply must not wait in a buffer, and a
  // client that went away must not end the process.
  return [](std::string_view line) { return WriteAllNoSigpipe(STDOUT_FILENO, line); };
}

// A repository client for one file fetch that stops at a file too large
// to read whole: the server refused ReadFile, and the path resolved to an
// entry above what an answer needs. Its entry is kept, and the fetch ends
// there instead of streaming the whole content.
class largeFileGuard : public store::TransferRepoClient {
 public:
  // Borrows inner; the guard lives only for one fetch, while the shared client behind it lives on.
  explicit largeFileGuard(const store::RepositoryServiceClient* inner) : inner_(inner) {}
  Result<v1::ReadFilesResponse> ReadFiles(const Context& ctx, const v1::ReadFilesRequest& req,
                                          const rpc::CallOptions& opts) const override {
    return inner_->ReadFiles(ctx, req, opts);
  }
  bool CanReadFile() const override { return true; }
  Result<v1::ReadFileResponse> ReadFile(const Context& ctx, const v1::ReadFileRequest& req,
                                        const rpc::CallOptions& opts) const override {
    return inner_->ReadFile(ctx, req, opts);
  }
  // Says yes so that a fetch may resolve the path through this guard, where the size check sits.
  bool CanResolvePath() const override { return true; }
  Result<v1::ResolvePathResponse> ResolvePath(const Context& ctx, const v1::ResolvePathRequest& req,
                                              const rpc::CallOptions& opts) const override {
    auto r = inner_->ResolvePath(ctx, req, opts);
    // An entry without a content hash is let through, because the partial read that would follow
    // finds its bytes by that hash. The comparison is strict: a file of exactly kReadWindowBytes
    // is still fetched whole.
    if (r && r->has_entry() && !r->entry().content_hash().empty() &&
        r->entry().size() > static_cast<int64_t>(kReadWindowBytes)) {
      // Kept before the error is returned. The error only stops the fetch; the caller looks at
      // this entry first and drops the error.
      large = r->entry();
      return MakeError("large file");
    }
    return r;
  }
  // Mutable because the interface makes ResolvePath const.
  mutable std::optional<v1::TreeEntry> large;

 private:
  const store::RepositoryServiceClient* inner_;
};

// Returns 0 at end of input, and may return fewer bytes than asked for. A read interrupted by a
// signal is tried again; other failures become an error.
Result<size_t> readStdin(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(STDIN_FILENO, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return MakeError(std::string("reading standard input: ") + std::strerror(errno));
  }
}

Err runMCP(const cli::Runner& r, const Context& ctx, const std::string& sliceFlag) {
  // Started with standard input closed: there is no client to serve.
  if (r.Stdin == nullptr && StdinClosedAtStart()) return MakeError("tw mcp needs stdin");
  return cli::withSession(r, ctx, [&](cli::Session& s) -> Err {
    auto cache = store::objectCache(r);
    if (!cache) return cache.error();
    const store::ObjectCache* oc = &*cache;
    auto repoClient = std::make_shared<store::RepositoryServiceClient>(s.Conn());
    auto blobClient = std::make_shared<store::BlobServiceClient>(s.Conn());
    cli::UserConfig cfg = s.Config();
    rpc::Conn conn = s.Conn();
    // Twice the processor count, held between 4 and 16: 1 processor gives 4, 6 give 12, 32 give
    // 16. sysconf answers -1 on failure, which the inner max turns into 1.
    int workers = std::clamp(2 * static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN))), 4, 16);

    BackendDeps deps;
    deps.Conn = conn;
    deps.AuthCtx = [&s](const Context& c) { return s.AuthCtx(c); };
    deps.Cache = oc;
    deps.DefaultSlice = defaultSlice(r, sliceFlag);
    // conn and cfg are copied into the closure, while r is held by reference and must outlast the
    // serving.
    deps.ResolveSliceRef = [&r, conn, cfg](const Context& c, const std::string& text) {
      return cli::resolveSliceRefInput(r, c, &conn, text, cfg);
    };
    deps.FetchSingle = [=](const Context& c, const v1::SliceRef& ref, const std::string& commit,
                           const std::string& path) -> Result<FetchedFile> {
      // A fresh guard for each fetch, so a large entry from one call cannot leak into the next.
      largeFileGuard guard(repoClient.get());
      auto got = store::fetchSingleRemoteTarget(c, &guard, blobClient.get(), &ref, oc, commit, path, "", 0);
      // Asked before got is checked: the guard stops a large file by failing the fetch, so testing
      // got first would report that file as an error.
      if (guard.large) {
        // Only the part an answer needs; the rest on demand (ReadRange).
        auto head = store::readBlobStreamBytes(c, *blobClient, &ref, guard.large->content_hash(), 0,
                                               static_cast<int64_t>(kReadWindowBytes));
        if (!head) return head.error();
        // Carries the full size and the hash beside the partial data, so that readFile can see
        // there is more and read on through ReadRange.
        return FetchedFile{std::move(*head), true, guard.large->size(), guard.large->content_hash()};
      }
      if (!got) return got.error();
      return FetchedFile{std::move(got->Data), got->Fetched};
    };
    deps.PrefetchToCache = [=](const Context& c, const v1::SliceRef& ref, const std::string& commit,
                               const std::vector<ReadTarget>& targets) {
      std::vector<store::remoteReadTarget> t;
      t.reserve(targets.size());
      for (const auto& x : targets) t.push_back({x.Path, x.ContentHash, x.Size});
      return store::prefetchRemoteFilesToCache(c, repoClient.get(), blobClient.get(), &ref, oc, commit, t);
    };
    deps.ReadRange = [=](const Context& c, const v1::SliceRef& ref, const std::string& hash, int64_t offset,
                         int64_t length) { return store::readBlobStreamBytes(c, *blobClient, &ref, hash, offset, length); };
    deps.ReadCached = [oc](const std::string& hash) { return store::readVerifiedCachedBytes(oc, hash); };
    deps.UploadEdits = [=](const Context& c, const v1::SliceRef& ref, std::vector<v1::FileEdit>& edits,
                           const std::map<std::string, std::string>& contents) -> Err {
      store::TransferManager tm;
      tm.Blob = blobClient.get();
      tm.SliceRef = &ref;
      tm.Cache = oc;
      store::UploadSources sources;
      for (const auto& [hash, data] : contents) {
        // The source points into contents instead of copying it into the closure; the map must
        // stay unchanged until the upload returns.
        const std::string* bytes = &data;
        sources[hash] = store::BlobUploadSource{static_cast<int64_t>(data.size()),
                                                [bytes]() -> Result<std::string> { return *bytes; }, {}};
      }
      // Pointers into the caller's vector, so the upload works on the caller's own edits. The
      // vector must not grow while they are in use.
      std::vector<v1::FileEdit*> ptrs;
      for (auto& e : edits) ptrs.push_back(&e);
      store::blobUploadStats stats;
      return store::AttachAndUploadBlobs(tm, c, ptrs, &sources, nullptr, workers, stats);
    };
    deps.WebResourceURL = [](const std::string& route) {
      auto url = cli::webResourceURL(route);
      // A route with no web address gives an empty string, not an error.
      return url ? *url : std::string();
    };

    Backend backend(std::move(deps));
    Server server;
    server.Tools = backend.Tools();
    server.Version = cliVersionInfo().version;
    auto env = r.envLookup();
    // env is captured by value, as the trace function is kept in the server beyond this statement.
    server.Trace = [env](Json record) { rpc::traceEvent(std::move(record), env); };
    server.FormatError = [](const Err& err) { return cli::mcpToolError(err); };
    server.Out = replyWriter(r);
    // A stream given by the runner wins; otherwise requests come straight from the descriptor.
    if (r.Stdin != nullptr) return server.Serve(ctx, r.Stdin);
    return server.Serve(ctx, ReadFunc(readStdin));
  });
}

}  // namespace

std::unique_ptr<cli::Command> mcpCommand(const cli::Runner& r, cli::Options* /*opts*/) {
  auto cmd = std::make_unique<cli::Command>(
      "mcp", "Serve Tarnwick to an agent over MCP (stdio): read, search and change slices without a workspace");
  cmd->Long =
      "Run a Model Context Protocol server on standard input and output, for agents that speak MCP.\n"
      "Its tools read files, list folders, search, show history and blame, and make changesets (write,\n"
      "delete, move, copy) and submit them, all as the signed-in user. Errors come back structured: a\n"
      "refused submit names its reason (a pending check, a conflict and its paths). --slice sets the\n"
      "slice the tools use when a call names none; inside a workspace it defaults to the workspace's\n"
      "slice. Set TW_TRACE to a file path to log every server call and tool call there as JSON lines.\n"
      "\n"
      "Add it to an MCP client as the command: " +
      std::string(kUsage);
  cmd->Args = cli::MaxArgs(0, kUsage);
  cmd->Flags().String("slice", "", "", "the slice tools use when a call names none (default: the workspace's)");
  cli::SendsText(cmd.get());
  // r is copied into the closure because the command runs after mcpCommand has returned, when the
  // caller's reference may be gone.
  cmd->Run = [r](const Context& ctx, cli::Command& c, const std::vector<std::string>&) -> Err {
    return runMCP(r, ctx, c.Flags().GetString("slice"));
  };
  return cmd;
}

}  // namespace tw::mcpserver
