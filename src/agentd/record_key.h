// The key a daemon seals the records it reads back with (check runs, its
// copies of conversation metadata, open turns, outbox events): `record-key`
// (0600) in its secrets folder (DaemonSecretsDir, below the home's
// .tarnwick), which repository code never sees, whenever it started.
#ifndef TW_AGENTD_RECORD_KEY_H_
#define TW_AGENTD_RECORD_KEY_H_

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/repo_code.h"
#include "base/result.h"

namespace tw::agentd {

// The key of the daemon working in `workingDir` at its start, given what
// the user's list of daemon folders says of the folder: made when there
// is none; records an earlier daemon here cannot be shown to have written
// are set aside (`setAside` names where), those an earlier tw of this
// daemon wrote unsealed are adopted. A key file that cannot be used is
// refused (record_key_invalid), left where it is.
struct OpenedRecordKey {
  std::string key;
  std::string setAside;
  // Why they were set aside: no earlier daemon of the folder is known,
  // or what is wrong with the key the list of daemon folders names.
  std::string setAsideWhy;
};
Result<OpenedRecordKey> OpenDaemonRecordKey(const std::string& workingDir, const DaemonFolderEntry& listed);
// The key opened for `workingDir`; opened as for a folder of no known
// daemon when its start did not open it.
Result<std::string> DaemonRecordKey(const std::string& workingDir);

// `doc` sealed for the record file named `name`.
Result<Json> SealDaemonRecord(const std::string& workingDir, Json doc, const std::string& name);
// A record of bytes (an outbox event) sealed for `name`
// ("<conversation>/<file>"), and the bytes of one read back: one this
// daemon did not write is refused with a coded error.
Result<std::string> SealDaemonBytes(const std::string& workingDir, std::string_view bytes, const std::string& name);
Result<std::string> OpenDaemonBytes(const std::string& workingDir, std::string_view record, const std::string& name);
// The record read from `path` (a regular file of at most `maxBytes`) with
// its seal checked for its file name; a record this daemon did not write is
// refused with a coded error.
Result<Json> ReadSealedDaemonRecord(const std::string& workingDir, const std::string& path, size_t maxBytes);

}  // namespace tw::agentd

#endif  // TW_AGENTD_RECORD_KEY_H_
