// The mount environment of a command's runner: its mounts root, runtime
// folder and records, and what a mount server is handed to fetch base files
// with the user's current sign-in.
#ifndef TW_MOUNT_ENV_H_
#define TW_MOUNT_ENV_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "cli/runner.h"
#include "cli/user_config.h"
#include "lazyfs/manifest.h"
#include "mountd/control.h"
#include "mountd/protocol.h"
#include "mountd/records.h"
#include "rpc/conn.h"
#include "store/object_cache.h"
#include "workspace/lazy_detect.h"

namespace tarnwick::core::v1 {
class SliceRef;
}  // namespace tarnwick::core::v1

namespace tw::mount {

// The runner's folders and records (each call works the roots out afresh).
Result<std::string> mountsRoot(const cli::Runner& r);
std::string mountRuntimeDir(const cli::Runner& r);
using workspace::readMountRecord;
Err writeMountRecord(const cli::Runner& r, const mountd::Record& rec);
Result<std::vector<mountd::Record>> mountRecords(const cli::Runner& r);
Result<mountd::Record> findMountRecord(const cli::Runner& r, const std::string& arg);
Result<std::shared_ptr<const lazyfs::Manifest>> loadMountManifest(const cli::Runner& r, const mountd::Record& rec);
mountd::CallResult<mountd::ControlReply> callMountDaemon(const cli::Runner& r, const std::string& id,
                                                         const mountd::ControlRequest& req);
// A daemon call that failed because the mount server stopped (or was
// killed) before it answered, as the coded mount_server_stopped naming the
// workspace at `root`; any other error as it is.
Err mountServerStopped(const Err& err, const std::string& root);

// The user's configuration for a long-running server: read again only when
// the file, TW_TOKEN or the server-address override changed.
class userConfigCache {
 public:
  explicit userConfigCache(cli::Runner r) : r_(std::move(r)) {}
  Result<cli::UserConfig> get();

 private:
  cli::Runner r_;
  std::mutex mu_;
  bool loaded_ = false;
  std::string path_, envToken_, envServer_;
  bool hadFile_ = false;
  uint64_t dev_ = 0, ino_ = 0;
  int64_t size_ = 0, modTimeNs_ = 0;
  cli::UserConfig cfg_;
};

struct FetchedCounts {
  int64_t Files = 0;
  int64_t Bytes = 0;
  Err err;
};

// Fetches base files into the object cache on one connection, with the user's
// current token, refusing when the sign-in names another server than
// `serverAddr` (the workspace's).
using FetchBaseFilesFunc = std::function<FetchedCounts(
    const Context&, const rpc::Conn&, const std::string& serverAddr, const tarnwick::core::v1::SliceRef&,
    const std::string& commitID, const std::vector<lazyfs::BaseEntry>&, const store::ObjectCache&)>;

// What a mount server is given.
struct mountEnvironment {
  std::string Home;
  std::string MountsRoot;
  std::string RuntimeDir;
  bool Insecure = false;
  // Files of listed folders fetched ahead (TW_READAHEAD=off turns it off).
  bool Readahead = true;
  // Reads of cached base files served by the kernel from the object cache
  // where it allows (TW_FUSE_PASSTHROUGH=off turns it off).
  bool Passthrough = true;
  std::function<Result<store::ObjectCache>()> ObjectCache;
  std::function<void()> PruneCache;
  // `apart`: a connection not shared with the mount's other channels.
  std::function<Result<rpc::Conn>(const std::string& addr, bool insecure, bool apart)> DialLazy;
  FetchBaseFilesFunc FetchBaseFiles;
  std::function<Err(const mountd::Record&, const lazyfs::Manifest&)> WriteState;
};

Result<mountEnvironment> mountEnv(const cli::Runner& r, const Context& ctx);

// One transfer of the entries (one worker), the existence check skipped when
// asked.
FetchedCounts fetchBaseFilesWithOptions(const Context& ctx, const rpc::Conn& conn,
                                        const tarnwick::core::v1::SliceRef& ref, const std::string& commitID,
                                        const std::vector<lazyfs::BaseEntry>& entries, const store::ObjectCache& cache,
                                        bool skipExisting);

}  // namespace tw::mount

#endif  // TW_MOUNT_ENV_H_
