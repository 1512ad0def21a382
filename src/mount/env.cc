// The runner's mount environment: folders, records, the daemon call, and the
// base-file fetcher a mount server uses for its whole life.
#include "mount/env.h"

#include <sys/stat.h>

#include "base/coded_error.h"
#include "base/strings.h"
#include "cli/runner.h"
#include "mount/state.h"
#include "mountd/manifest_file.h"
#include "proto/core/v1/common.pb.h"
#include "rpc/target_policy.h"
#include "store/cache_cmd.h"
#include "store/clients.h"
#include "store/runner_env.h"
#include "store/transfer_manager.h"

namespace tw::mount {

Result<std::string> mountsRoot(const cli::Runner& r) { return store::mountsRoot(store::runnerEnv(r)); }

std::string mountRuntimeDir(const cli::Runner& r) {
  // The fallback home is worked out here, yet r.Home is passed on as it is beside it, so
  // RuntimeDir can tell a set home from a derived one.
  std::string home = !r.Home.empty() ? r.Home : store::UserHomeDir();
  std::map<std::string, std::string> env = r.Env ? *r.Env : std::map<std::string, std::string>{};
  return mountd::RuntimeDir(r.Home, home, env, [r](const std::string& k) { return r.Getenv(k); });
}

Err writeMountRecord(const cli::Runner& r, const mountd::Record& rec) {
  auto root = mountsRoot(r);
  if (!root) return root.error();
  return mountd::WriteRecord(*root, rec);
}

Result<std::vector<mountd::Record>> mountRecords(const cli::Runner& r) {
  auto root = mountsRoot(r);
  if (!root) return root.error();
  return mountd::Records(*root);
}

Result<mountd::Record> findMountRecord(const cli::Runner& r, const std::string& arg) {
  auto root = mountsRoot(r);
  if (!root) return root.error();
  return mountd::FindRecord(*root, r.cwd(), arg);
}

Result<std::shared_ptr<const lazyfs::Manifest>> loadMountManifest(const cli::Runner& r, const mountd::Record& rec) {
  auto root = mountsRoot(r);
  if (!root) return root.error();
  return mountd::LoadManifest(*root, rec);
}

mountd::CallResult<mountd::ControlReply> callMountDaemon(const cli::Runner& r, const std::string& id,
                                                         const mountd::ControlRequest& req) {
  return mountd::CallDaemon(mountRuntimeDir(r), id, req);
}

Err mountServerStopped(const Err& err, const std::string& root) {
  // Only the stopped-daemon error is rewritten, its original kept as Cause; everything else,
  // success included, passes through unchanged.
  if (!err.Is(mountd::ErrDaemonStopped())) return err;
  Error e("mount_server_stopped",
          "the mount server of the lazy workspace at " + root + " stopped before it answered (" + err.Text() + ")",
          "Mount it again: tw mount " + root);
  e.Cause = err;
  return Err(std::move(e));
}

// Stats the file and reads the environment on every call, then compares them with what the cached
// configuration was read under. Only a difference leads to a new read. The result is a copy, so
// callers may use it after the lock is released.
Result<cli::UserConfig> userConfigCache::get() {
  auto pathRes = cli::userConfigPath(r_);
  std::string path = pathRes ? *pathRes : std::string();
  auto envToken = cli::envToken(r_);
  if (!envToken) return envToken.error();
  std::string token = *envToken;
  std::string server = cli::envServerAddrOverride(r_);
  struct stat st{};
  bool haveFile = !path.empty() && ::stat(path.c_str(), &st) == 0;
  // Whole seconds and nanoseconds are joined into one number: 5 s and 7 ns give 5000000007. Two
  // writes within the same second can thus still be told apart.
  int64_t mtime = haveFile ? int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec : 0;

  std::lock_guard lock(mu_);
  bool same = loaded_ && path == path_ && token == envToken_ && server == envServer_;
  if (!haveFile) {
    if (errno == ENOENT && !token.empty()) {
      // A configuration cached while a file existed does not count here, so removing the file
      // leads to one new read.
      if (same && !hadFile_) return cfg_;
      auto cfg = cli::readUserConfig(r_);
      if (!cfg) return cfg.error();
      loaded_ = true, path_ = path, envToken_ = token, envServer_ = server, hadFile_ = false;
      size_ = 0, modTimeNs_ = 0, dev_ = 0, ino_ = 0, cfg_ = *cfg;
      return cfg_;
    }
    return cli::readUserConfig(r_);
  }
  // Device and inode catch a file replaced by a rename even when its size and time are the same as
  // before.
  if (same && hadFile_ && dev_ == st.st_dev && ino_ == st.st_ino && size_ == st.st_size && modTimeNs_ == mtime) {
    return cfg_;
  }
  // The stat was taken before this read. If the file changes in between, the older stamp is stored
  // and the next call sees a difference and reads again. A failed read returns its error and
  // leaves the cached values as they were.
  auto cfg = cli::readUserConfig(r_);
  if (!cfg) return cfg.error();
  loaded_ = true, path_ = path, envToken_ = token, envServer_ = server, hadFile_ = true;
  dev_ = st.st_dev, ino_ = st.st_ino, size_ = st.st_size, modTimeNs_ = mtime, cfg_ = *cfg;
  return cfg_;
}

FetchedCounts fetchBaseFilesWithOptions(const Context& ctx, const rpc::Conn& conn,
                                        const tarnwick::core::v1::SliceRef& ref, const std::string& commitID,
                                        const std::vector<lazyfs::BaseEntry>& entries, const store::ObjectCache& cache,
                                        bool skipExisting) {
  FetchedCounts out;
  // Nothing to fetch means no call to the server, with zero counts and no error.
  if (entries.empty()) return out;
  store::TransferFetchRequest req;
  req.CommitID = commitID;
  for (const auto& e : entries) req.Targets.push_back({e.Path, e.ContentHash, e.Size});
  req.SkipExistingCheck = skipExisting;
  req.Workers = 1;
  store::RepositoryServiceClient repo(conn);
  store::BlobServiceClient blob(conn);
  // The manager borrows pointers to the clients, the slice reference and the cache, which all live
  // until this function returns.
  store::TransferManager tm;
  tm.Repo = &repo;
  tm.Blob = &blob;
  tm.SliceRef = &ref;
  tm.Cache = &cache;
  store::TransferFetchResult res;
  out.err = tm.FetchFilesToCache(ctx, req, res);
  // The counts are copied whether or not the transfer failed, so a caller must look at err as well
  // as the numbers.
  out.Files = res.FetchedFiles;
  out.Bytes = res.FetchedBytes;
  return out;
}

Result<mountEnvironment> mountEnv(const cli::Runner& r, const Context& ctx) {
  // Shared, because std::function needs a copyable callable and the cache holds a mutex. Every
  // copy of FetchBaseFiles then uses the same cached configuration, and the last copy frees it.
  auto configs = std::make_shared<userConfigCache>(r);
  mountEnvironment env;
  env.Home = r.Home;
  auto root = mountsRoot(r);
  if (!root) return root.error();
  env.MountsRoot = *root;
  env.RuntimeDir = mountRuntimeDir(r);
  env.Insecure = r.Insecure || ctx.Insecure();
  // Only "off" turns it off, in any letter case and with spaces around it: " OFF " disables it,
  // while "0" or an unset variable leaves it on. The passthrough switch below reads the same way.
  env.Readahead = !EqualFold(TrimSpace(r.Getenv("TW_READAHEAD")), "off");
  env.Passthrough = !EqualFold(TrimSpace(r.Getenv("TW_FUSE_PASSTHROUGH")), "off");
  // The runner is captured by value here and in the callbacks below, since they run after this
  // function has returned and its reference may be gone.
  env.ObjectCache = [r] { return store::objectCache(r); };
  env.PruneCache = [r] { store::maybePruneObjectCache(r); };
  env.DialLazy = [](const std::string& addr, bool insecure, bool apart) {
    rpc::DialOptions opts;
    opts.ownConnection = apart;
    return rpc::dialLazy(addr, insecure, opts);
  };
  env.FetchBaseFiles = [configs](const Context& c, const rpc::Conn& conn, const std::string& serverAddr,
                                 const tarnwick::core::v1::SliceRef& ref, const std::string& commit,
                                 const std::vector<lazyfs::BaseEntry>& entries,
                                 const store::ObjectCache& cache) -> FetchedCounts {
    // Asked for on each fetch, so a new sign-in takes effect without a remount. A configuration
    // that can't be read fails this fetch alone, with zero counts.
    auto cfg = configs->get();
    if (!cfg) return {0, 0, cfg.error()};
    // The token goes only to the server the workspace was listed from.
    if (!rpc::SameServer(cfg->ServerAddr, serverAddr)) {
      return {0, 0, Err(Error("server_mismatch",
                              "signed in to " + cfg->ServerAddr + ", but this lazy workspace comes from " + serverAddr,
                              "Sign in to " + serverAddr + " to read its files."))};
    }
    // The token is attached only to the context of this fetch, after the server check. The last
    // argument tells the transfer to skip its own check for objects already in the cache.
    return fetchBaseFilesWithOptions(c.WithToken(cfg->Token), conn, ref, commit, entries, cache, true);
  };
  env.WriteState = [r](const mountd::Record& rec, const lazyfs::Manifest& m) {
    return writeLazyWorkspaceState(r, rec, m);
  };
  return env;
}

}  // namespace tw::mount
