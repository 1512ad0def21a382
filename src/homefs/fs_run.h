// The run functions of the fs commands, one file each family of commands.
#ifndef TW_HOMEFS_FS_RUN_H_
#define TW_HOMEFS_FS_RUN_H_

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "cli/command.h"
#include "cli/output.h"
#include "cli/runner.h"

namespace tw::homefs {

struct fsUploadOptions {
  bool recursive = false;
  int concurrency = 0;
  bool noSubmit = false;
  std::vector<std::string> excludes;
  std::string message;
  bool dryRun = false;
  bool deleteMissing = false;
  bool force = false;
};

Err runFSList(const Context& ctx, const std::string& arg, bool recursive, bool longFormat, const cli::Runner& r,
              const cli::Options& opts);
Err runFSCat(const Context& ctx, const std::string& arg, const cli::Runner& r, const cli::Options& opts);
Err runFSDiff(const Context& ctx, const std::string& localArg, const std::string& remoteArg, const cli::Runner& r,
              const cli::Options& opts, const std::vector<std::string>& excludes);

// The mutation commands (touch reports itself as write).
Err runFileMkdir(const Context& ctx, const std::string& arg, bool noSubmit, const cli::Runner& r,
                 const cli::Options& opts);
Err runFileTouch(const Context& ctx, const std::string& arg, bool noSubmit, const cli::Runner& r,
                 const cli::Options& opts);
// fs write: the content from --text or, with --stdin, from standard input.
Err runFSWrite(const Context& ctx, const std::string& arg, const std::string& text, bool fromStdin, bool noSubmit,
               const cli::Runner& r, const cli::Options& opts);
Err runFileMove(const Context& ctx, const std::string& from, const std::string& to, bool noSubmit,
                const cli::Runner& r, const cli::Options& opts);
Err runFileRemove(const Context& ctx, const std::string& arg, bool noSubmit, const cli::Runner& r,
                  const cli::Options& opts);

Err runFSUpload(const Context& ctx, const std::string& localArg, const std::string& remoteArg, const cli::Runner& r,
                const cli::Options& opts, const fsUploadOptions& o);
// The upload command; `noSubmit` is the group's persistent flag.
std::unique_ptr<cli::Command> fsUploadCommand(const cli::Runner& r, cli::Options* opts,
                                              std::shared_ptr<bool> noSubmit);

}  // namespace tw::homefs

#endif  // TW_HOMEFS_FS_RUN_H_
