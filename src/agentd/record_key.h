// The key a daemon seals the records it reads back with (check runs, its
// copies of conversation metadata): `.tw-agent/record-key` (0600) in its
// working folder, which repository code never sees.
#ifndef TW_AGENTD_RECORD_KEY_H_
#define TW_AGENTD_RECORD_KEY_H_

#include <string>

#include "base/json.h"
#include "base/result.h"

namespace tw::agentd {

// The key of the daemon working in `workingDir`, made when there is none;
// read once per folder and process.
Result<std::string> DaemonRecordKey(const std::string& workingDir);

// `doc` sealed for the record file named `name`.
Result<Json> SealDaemonRecord(const std::string& workingDir, Json doc, const std::string& name);
// The record read from `path` (a regular file of at most `maxBytes`) with
// its seal checked for its file name; a record this daemon did not write is
// refused with a coded error.
Result<Json> ReadSealedDaemonRecord(const std::string& workingDir, const std::string& path, size_t maxBytes);

}  // namespace tw::agentd

#endif  // TW_AGENTD_RECORD_KEY_H_
