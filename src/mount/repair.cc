/*
 * Restores the two pieces of saved state a lazy workspace depends on, its record and its base
 * manifest. The record is pieced together from local files and whatever survived of the old one;
 * the manifest needs a signed-in connection to the server the record names. Both functions save
 * their result in the state folder first and print a note once that has worked. When the sources
 * do not suffice they fail with lazy_workspace_damaged, with a hint that tells where the edits are
 * or that they stay.
 */
#include "mount/repair.h"

#include <chrono>

#include "base/coded_error.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/terminal_text.h"
#include "base/time_format.h"
#include "cli/authenticated_conn.h"
#include "cli/user_config.h"
#include "lazyfs/layer.h"
#include "mount/commands.h"
#include "mount/env.h"
#include "mount/moves.h"
#include "mountd/manifest_file.h"
#include "proto/core/v1/slice.pb.h"
#include "rpc/target_policy.h"
#include "store/cache_cmd.h"
#include "store/checkout.h"
#include "store/clients.h"
#include "wsmeta/workspace_meta.h"

namespace tw::mount {

Result<mountd::Record> rebuildMountRecord(const cli::Runner& r, const mountd::DamagedRecord& damaged,
                                          const std::string& mountPath) {
  auto root = mountsRoot(r);
  if (!root) return root.error();
  const std::string state = mountd::StateDir(*root, damaged.ID);
  const std::string bindingPath = JoinPath(mountd::TwDir(*root, damaged.ID), "slice.json");
  auto doc = ReadJSONFile(bindingPath);
  // A file that cannot be read and one that cannot be parsed end up in the same Result, so the
  // check below handles both and can report the cause.
  Result<wsmeta::WorkspaceConfig> binding = doc ? wsmeta::WorkspaceConfig::FromJSON(*doc) : Result<wsmeta::WorkspaceConfig>(doc.error());
  if (!binding || binding->Account.empty() || binding->Slice.empty()) {
    // A binding that parsed but lacks its account or slice has no error of its own, so one is made
    // for the message.
    Err cause = binding ? MakeError("it names no slice") : binding.error();
    return Err(Error("lazy_workspace_damaged",
                     "the record of the lazy workspace " + damaged.ID + " is damaged (" + damaged.Cause +
                         "), and its binding " + bindingPath + " cannot stand in for it: " + cause.Text(),
                     "Its edits are in " + JoinPath(state, "local") + "; tw mount discard " + damaged.ID +
                         " --yes would delete them with it."));
  }
  mountd::Record rec;
  rec.ID = damaged.ID;
  rec.Account = binding->Account;
  rec.Slice = binding->Slice;
  rec.SliceID = binding->SliceID;
  rec.DefinitionHash = binding->DefinitionHash;
  // Absent paths leave the record's list empty; they do not fail the rebuild.
  if (binding->IncludedPaths) rec.IncludedPaths = *binding->IncludedPaths;
  rec.ConversationID = binding->ConversationID;
  rec.MountPath = mountPath;
  rec.ServerAddr = damaged.ServerAddr;
  // An unreadable user config is tolerated too: the address then stays empty and the record is
  // still written.
  if (rec.ServerAddr.empty()) {
    if (auto cfg = cli::readUserConfig(r)) rec.ServerAddr = cfg->ServerAddr;
  }
  rec.CreatedAt = !damaged.CreatedAt.empty() ? damaged.CreatedAt : FormatRFC3339(Now());
  // The layer's journal names the base it stands on; the binding the base
  // the metadata last named.
  auto layerBase = lazyfs::RecordedBase(JoinPath(state, "local"));
  // If the journal says c2 while the binding still says c1, the record takes c2, because the edits
  // were made on top of it. The binding counts when the journal cannot be read or names no base.
  rec.BaseCommit = layerBase && !layerBase->empty() ? *layerBase : binding->BaseCommitID;
  // The count is a by-product: with a missing or damaged manifest it is left unset and the rebuild
  // goes on. relistManifest sets it when it restores that file.
  if (auto m = mountd::ReadManifestShared(mountd::ManifestPath(*root, rec.ID, rec.BaseCommit), rec.BaseCommit)) {
    rec.Files = mountd::ManifestFileCount(**m);
  }
  if (Err e = mountd::WriteRecord(*root, rec)) return e;
  r.errOut() << "note: the record of lazy workspace " << rec.ID << " was damaged (" << TerminalSafeLine(damaged.Cause)
             << "); it was written again from the workspace's own files\n";
  return rec;
}

// `rec` is changed in place, but not before the new manifest is on disk; a failure up to that
// point leaves it as the caller passed it.
Result<std::shared_ptr<const lazyfs::Manifest>> relistManifest(const cli::Runner& r, const Context& ctx,
                                                              mountd::Record& rec, const Err& cause) {
  auto root = mountsRoot(r);
  if (!root) return root.error();
  const std::string path = mountd::ManifestPath(*root, rec.ID, rec.BaseCommit);
  // For failures to get a usable listing from the right server, where mounting again later may
  // help. Trouble with the object cache or with writing the files is returned as it is.
  auto unlisted = [&](const Err& why) {
    return Err(Error("lazy_workspace_damaged",
                     "the base manifest " + path + " of the lazy workspace at " + rec.MountPath + " is damaged (" +
                         cause.Text() + "), and it could not be listed again from the server: " + why.Text(),
                     "Run tw mount " + rec.MountPath +
                         " again once the server can be reached: the manifest is the server's listing of the base, "
                         "and the edits stay."));
  };
  auto session = cli::authenticatedConn(r, ctx);
  if (!session) return unlisted(session.error());
  // The same account and slice names on another server may stand for different content, so being
  // signed in elsewhere counts as not reachable.
  if (!rpc::SameServer(session->cfg.ServerAddr, rec.ServerAddr)) {
    return unlisted(MakeError("signed in to " + session->cfg.ServerAddr + ", but the workspace comes from " +
                              rec.ServerAddr));
  }
  auto cache = store::objectCache(r);
  if (!cache) return cache.error();
  store::RepositoryServiceClient repo(session->conn);
  auto listing = store::receiveCheckoutListingAt(session->ctx, repo, rec.Ref(), rec.BaseCommit, &*cache);
  if (!listing) return unlisted(listing.error());
  // The layer's edits rest on exactly this commit; a listing of another one would put them on top
  // of the wrong files.
  if (listing->commitID != rec.BaseCommit) {
    return unlisted(MakeError("the server listed " + listing->commitID + " for " + rec.BaseCommit));
  }
  auto listed = listedManifestEntries(session->ctx, session->conn, *cache, rec.Ref(), listing->entries);
  if (!listed) return unlisted(listed.error());
  auto manifest = lazyfs::NewManifest(listing->commitID, std::move(*listed));
  // Here the server did answer, but its entries do not form a valid manifest. Trying again would
  // not change that, hence a different error.
  if (!manifest) return unmountableListing(rec.Account + ":" + rec.Slice, manifest.error());
  // Written before the record, which is about to take this manifest's check. In the reverse order,
  // a failed write here would leave a record whose check describes a manifest that is not on disk.
  if (Err e = mountd::WriteManifest(path, (*manifest)->Listed())) return e;
  rec.Files = mountd::ManifestFileCount(**manifest);
  rec.ManifestCheck = mountd::ManifestCheck(**manifest);
  const auto& slice = listing->slice;
  // Hash and included paths are replaced together so that they describe the same definition. A
  // listing without a hash leaves both as they were.
  if (!slice.definition_hash().empty()) {
    rec.DefinitionHash = slice.definition_hash();
    rec.IncludedPaths.assign(slice.definition().included_paths().begin(), slice.definition().included_paths().end());
  }
  if (Err e = mountd::WriteRecord(*root, rec)) return e;
  r.errOut() << "note: the base manifest of the lazy workspace at " << TerminalSafeLine(rec.MountPath)
             << " was damaged (" << TerminalSafeLine(cause.Text()) << "); it was listed again from the server\n";
  return *manifest;
}

}  // namespace tw::mount
