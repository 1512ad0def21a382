// The local Git import: the repository is read with the local git (a
// folder, or a bare clone in a temporary folder), its contents uploaded
// and its commits published in batches; a later run resumes from what the
// server reports as imported.
#ifndef TW_GITIMPORT_LOCAL_IMPORT_H_
#define TW_GITIMPORT_LOCAL_IMPORT_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "base/result.h"
#include "cli/output.h"
#include "cli/runner.h"
#include "gitimport/import_retry.h"

namespace tarnwick::core::v1 {
class ImportGitRepositoryResponse;
}

namespace tw::gitimport {

struct localImportSettings {
  std::string mode = "shallow";
  bool resume = true;
  int retries = 8;
  int batchSize = 250;
  // Files already under the mount that the import did not put there may be
  // removed or overwritten; without it such a mount is refused.
  bool replace = false;
};

// Files under the mount that the first imported commit removes or
// overwrites.
struct mountReplacement {
  std::vector<std::string> removed, overwritten;
  size_t size() const { return removed.size() + overwritten.size(); }
};
// The refusal of an import whose mount holds files it did not put there,
// naming how many and the first few.
Err mountNotEmptyError(const std::string& mount, const mountReplacement& m);
// The server's refusal of the same (a failed precondition naming the files
// it did not put there) as that coded error, with its hint; any other error
// as it is.
Err mountNotEmptyFromServer(Err err);

Err runLocalGitImport(const Context& ctx, const std::string& source, const std::string& mount,
                      const std::string& slice, int64_t maxCommits, const cli::Runner& r, const cli::Options& opts,
                      const localImportSettings& s);

// The repository folder, the source text for the server and the clean-up
// (which removes a temporary clone).
struct preparedRepo {
  std::string dir;
  std::string source;
  std::function<void()> cleanup;
};
Result<preparedRepo> prepareLocalImportRepo(const Context& ctx, const std::string& source, const std::string& mode,
                                            int64_t maxCommits, const notePrinter& note);

// The summary on standard output; more than 20 commits show the first and
// last five.
// `replaced` adds the line counting the files already under the mount that
// the import removed or overwrote.
void printLocalImportSummary(std::ostream& w, const tarnwick::core::v1::ImportGitRepositoryResponse& r,
                             const mountReplacement& replaced = {});

}  // namespace tw::gitimport

#endif  // TW_GITIMPORT_LOCAL_IMPORT_H_
