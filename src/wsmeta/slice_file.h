// Bounded reads of a workspace's binding file, slice.json: a damaged one
// may be of any size, and is never read whole.
#ifndef TW_WSMETA_SLICE_FILE_H_
#define TW_WSMETA_SLICE_FILE_H_

#include <cstddef>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "wsmeta/workspace_meta.h"

namespace tw::wsmeta {

// The most slice.json may hold: its included paths are a few kilobytes.
inline constexpr size_t kMaxSliceFileBytes = 4 << 20;

// readMetadataDoc, failing (as damaged) once the file holds more than
// `maxBytes`.
Result<Json> readMetadataDocUpTo(const std::string& path, size_t maxBytes);
// slice.json at `path` decoded, read up to kMaxSliceFileBytes; a missing
// file fails with IsNotExist true.
Result<WorkspaceConfig> readWorkspaceConfigFile(const std::string& path);

}  // namespace tw::wsmeta

#endif  // TW_WSMETA_SLICE_FILE_H_
