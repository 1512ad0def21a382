// The edit source of a lazy workspace: the layer already knows every path
// it changed, so nothing is walked; its edits become file edits, measured
// against the caller's base or against the layer's own base (moved through
// the edits of the changesets below the current one).
#ifndef TW_MOUNT_OVERLAY_SOURCE_H_
#define TW_MOUNT_OVERLAY_SOURCE_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "mount/layer_view.h"
#include "workspace/edit_source.h"
#include "workspace/ignore.h"

namespace tw::mount {

// Ancestor delta: a global path to its file, nullopt when deleted.
using ancestorDelta = std::map<std::string, std::optional<workspace::BaseSnapshotFile>>;
using manifestFetch = std::function<Result<std::shared_ptr<const lazyfs::Manifest>>()>;

class overlayEditSource : public workspace::editSource {
 public:
  overlayEditSource(std::shared_ptr<layerView> fs, workspace::Config ws, std::string mountRoot, bool useLayerBase,
                    workspace::FileEdits ancestorEdits = {})
      : fs_(std::move(fs)), ws_(std::move(ws)), mountRoot_(std::move(mountRoot)), useLayerBase_(useLayerBase),
        ancestorEdits_(std::move(ancestorEdits)) {}

  // The worker count is not used: nothing is hashed here.
  Result<workspace::workspaceEdits> edits(const Context& ctx, const std::string& baseCommit,
                                          const workspace::FileMap& baseFiles, int workers) override;

  Result<ancestorDelta> applyAncestorEditsDelta(const manifestFetch& base,
                                                const std::optional<workspace::FileMap>& layerBaseFiles,
                                                bool live) const;
  // .gitignore files read through the layer view. `mayExist`, when given,
  // says from what is already known whether a global path can hold a file;
  // those it rules out are not read (a read goes through the mount).
  workspace::Ignore ignoreRules(const Context& ctx,
                                std::function<bool(const std::string&)> mayExist = nullptr) const;

 private:
  std::shared_ptr<layerView> fs_;
  workspace::Config ws_;
  std::string mountRoot_;
  bool useLayerBase_;
  workspace::FileEdits ancestorEdits_;
};

// Every file at or below `path` as the base and the delta show it.
workspace::FileMap collectBaseEntriesMatching(const lazyfs::Manifest& m, const ancestorDelta& delta,
                                              const std::string& path);

}  // namespace tw::mount

#endif  // TW_MOUNT_OVERLAY_SOURCE_H_
