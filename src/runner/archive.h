// The checkout: a gzip-compressed tar read as it downloads and written into
// the job's `work` folder, without a copy on disk.
#ifndef TW_RUNNER_ARCHIVE_H_
#define TW_RUNNER_ARCHIVE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/err.h"
#include "runner/runner.h"

namespace tw::runner {

// Where an archive entry lands below `work`, as a slash-separated relative
// path; nullopt for a name that is skipped ("." , "..", leaving the folder).
std::optional<std::string> ArchiveEntryPath(std::string_view name);

// Takes the archive in pieces as they arrive. Only regular files are
// written (folders made as files need them; links and the rest skipped).
class ArchiveExtractor {
 public:
  explicit ArchiveExtractor(std::string work);
  ~ArchiveExtractor();
  ArchiveExtractor(const ArchiveExtractor&) = delete;
  ArchiveExtractor& operator=(const ArchiveExtractor&) = delete;

  Err Write(std::string_view piece);
  // The archive must have ended (its end blocks, or the end of the gzip
  // stream at an entry boundary).
  Err Finish();

  int64_t filesWritten() const { return files_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int64_t files_ = 0;
};

// GET <base>/automation-archive with the run token, extracted into work.
Err fetchAndExtractRunnerArchive(const Context& ctx, const RunnerHTTP& h, const std::string& runToken,
                                 const std::string& work);

}  // namespace tw::runner

#endif  // TW_RUNNER_ARCHIVE_H_
