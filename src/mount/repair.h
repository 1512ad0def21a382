// Mending a lazy workspace's state folder before it is served: a record
// (mount.json) written again from the folder's own files, and a damaged or
// missing base manifest listed again from the server. Neither touches the
// layer: the edits stay.
#ifndef TW_MOUNT_REPAIR_H_
#define TW_MOUNT_REPAIR_H_

#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "cli/runner.h"
#include "lazyfs/manifest.h"
#include "mountd/records.h"

namespace tw::mount {

// The record of a workspace whose mount.json is damaged, written again at
// `mountPath`: the binding from its .tw folder (tw/slice.json), its base
// from its layer's journal (else the binding), and what the damaged text
// still shows (server, creation time); the server address otherwise from
// the sign-in. Notes what it did on standard error.
Result<mountd::Record> rebuildMountRecord(const cli::Runner& r, const mountd::DamagedRecord& damaged,
                                          const std::string& mountPath);

// The record's base manifest, listed again from the server when the file
// is missing or damaged (`cause`), with the slice definition it was listed
// under; the record then keeps that listing's check. A server that cannot
// be reached fails with lazy_workspace_damaged, which names the manifest
// and says to mount again once it can be.
Result<std::shared_ptr<const lazyfs::Manifest>> relistManifest(const cli::Runner& r, const Context& ctx,
                                                              mountd::Record& rec, const Err& cause);

}  // namespace tw::mount

#endif  // TW_MOUNT_REPAIR_H_
