// Layer views: how commands see a lazy workspace's base manifest, edits and
// file bytes, whether or not a mount daemon serves it. `daemonLayerView`
// asks the daemon and, when none answers, reads the layer itself;
// `cachedLayerView` answers edits from one snapshot taken earlier, so that
// several computations of one command see the same edits.
#ifndef TW_MOUNT_LAYER_VIEW_H_
#define TW_MOUNT_LAYER_VIEW_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "cli/runner.h"
#include "lazyfs/edit.h"
#include "lazyfs/layer.h"
#include "lazyfs/manifest.h"
#include "mountd/protocol.h"
#include "mountd/records.h"
#include "store/object_cache.h"
#include "workspace/metadata.h"

namespace tw::workspace {
struct workspaceEdits;
}  // namespace tw::workspace

namespace tw::mount {

using FileMap = std::map<std::string, workspace::BaseSnapshotFile>;

// Moves the base files of a daemon's reply into a map of snapshot files.
FileMap takeBaseFiles(std::map<std::string, mountd::BaseFile>& files);

class layerView {
 public:
  virtual ~layerView() = default;
  // The base manifest; none when it cannot be loaded.
  virtual std::shared_ptr<const lazyfs::Manifest> Base() = 0;
  // The edits, sorted by path.
  virtual Result<std::vector<lazyfs::Edit>> Edits() = 0;
  // The bytes of the file at a global path.
  virtual Result<std::string> ReadFile(const Context& ctx, const std::string& path) = 0;
};

// The edits together with the base they were computed against.
struct editsWithBase {
  std::vector<lazyfs::Edit> edits;
  std::string baseCommit;
  std::optional<FileMap> baseFiles;  // absent when the layer gave none
  std::string baseDigest;
  bool liveMount = false;  // a running daemon answered
};

// A view that can also say which base its edits belong to.
class baseLookupView {
 public:
  virtual ~baseLookupView() = default;
  virtual Result<editsWithBase> EditsWithBase() = 0;
};

// The layer's edits as read once, for the rest of a command.
struct lazyEditsSnapshot {
  std::vector<lazyfs::Edit> raw;
  std::string baseCommit;
  std::optional<FileMap> baseFiles;
  std::string baseDigest;
  bool liveMount = false;
  // The workspace edits computed from this snapshot, once asked for.
  std::shared_ptr<workspace::workspaceEdits> reported;
};

class daemonLayerView : public layerView, public baseLookupView {
 public:
  daemonLayerView(cli::Runner runner, mountd::Record record, std::string id,
                  std::shared_ptr<const lazyfs::Manifest> base, std::string root)
      : r(std::move(runner)), rec(std::move(record)), id(std::move(id)), manifest(std::move(base)),
        mountRoot(std::move(root)) {}

  std::shared_ptr<const lazyfs::Manifest> Base() override;
  Result<std::vector<lazyfs::Edit>> Edits() override;
  Result<editsWithBase> EditsWithBase() override;
  Result<std::string> ReadFile(const Context& ctx, const std::string& path) override;

  struct offlineResult {
    std::vector<lazyfs::Edit> edits;
    std::shared_ptr<const lazyfs::Manifest> manifest;
  };
  // Opens the layer on disk and lists its edits, against the base the
  // layer last moved to when its manifest is at hand. Sets offlineRead.
  Result<offlineResult> offlineEdits();
  // The layer's empty folders (lazyfs EmptyFolders), from the daemon or,
  // when none answers, the layer on disk.
  Result<std::vector<std::string>> EmptyFolders();

  cli::Runner r;
  mountd::Record rec;  // may be empty: read on demand
  std::string id;
  std::shared_ptr<const lazyfs::Manifest> manifest;
  std::string mountRoot;
  std::function<Result<std::string>(const Context&, const std::string&)> offlineRead;
  struct offlineLayer {
    std::unique_ptr<lazyfs::FS> fs;
    std::shared_ptr<const lazyfs::Manifest> base;
    store::ObjectCache cache;
  };
  // The layer on disk, opened for reading.
  Result<offlineLayer> openOffline();
  // Ask the daemon only for the base files at edited paths and the
  // .gitignore files: enough for edits against the layer's own base.
  bool editedBaseOnly = false;
};

class cachedLayerView : public layerView, public baseLookupView {
 public:
  cachedLayerView(std::shared_ptr<daemonLayerView> inner, std::shared_ptr<const lazyEditsSnapshot> snap)
      : inner_(std::move(inner)), snap_(std::move(snap)) {}

  std::shared_ptr<const lazyfs::Manifest> Base() override { return inner_->Base(); }
  Result<std::vector<lazyfs::Edit>> Edits() override { return snap_->raw; }
  Result<editsWithBase> EditsWithBase() override;
  Result<std::string> ReadFile(const Context& ctx, const std::string& path) override {
    return inner_->ReadFile(ctx, path);
  }

 private:
  std::shared_ptr<daemonLayerView> inner_;
  std::shared_ptr<const lazyEditsSnapshot> snap_;
};

// The base-files digest of a snapshot's files (its commit id left out).
std::string snapshotDigest(const workspace::BaseSnapshot& snap);
std::string snapshotDigest(const FileMap& files);

}  // namespace tw::mount

#endif  // TW_MOUNT_LAYER_VIEW_H_
