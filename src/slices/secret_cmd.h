// The secret command package: an account's folder-scoped secrets (ls,
// create, update, rm) and the env-file filler (env). It reaches the program
// only through cli::App and cli::Session. It lends the slice secret commands
// the reading of a value and its table of error overrides.
#ifndef TW_SLICES_SECRET_CMD_H_
#define TW_SLICES_SECRET_CMD_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "cli/app.h"
#include "cli/command.h"
#include "cli/errors.h"
#include "cli/output.h"

namespace tw::slices::secret {

// The most bytes a secret value may have (48 KiB).
inline constexpr size_t kMaxValueBytes = 48 * 1024;

// The value of the secret `name`: typed hidden on the terminal of standard
// input, else read from standard input (at most 48 KiB and two bytes), one
// trailing line feed and then one carriage return dropped.
// secret_value_required when empty, invalid_argument when too long.
Result<std::string> ReadValue(const cli::AppPtr& app, const std::string& name);

// The package's per-status hints for server errors.
const cli::DomainErrorOverrides& ErrorOverrides();
// err carrying ErrorOverrides(); no error stays no error.
Err WrapError(Err err);

// A secret name: upper-case ASCII letters, digits and '_', not starting with
// a digit.
bool ValidName(const std::string& name);
Err invalidNameError();

// A --path value made canonical ("/acme/web"); invalid_argument otherwise.
Result<std::string> secretPathFlag(const std::string& value);

// ---- The env-file filler.

// One line of an env template: copied whole unless `secret` names the
// secret whose value fills it.
struct envTemplateLine {
  std::string text;
  std::string prefix;
  std::string key;
  std::string secret;
};

struct envTemplate {
  std::vector<envTemplateLine> lines;
  std::vector<std::string> names;  // distinct, sorted bytewise
};

// Splits at line feeds (a carriage return stays in its line); invalid_template
// for a placeholder whose name is no secret name.
Result<envTemplate> parseEnvTemplate(std::string_view text);
// The lines joined by line feeds, each placeholder line written as prefix,
// key, "=" and the quoted value; a name without a value gets "".
std::string renderEnvTemplate(const std::vector<envTemplateLine>& lines,
                              const std::map<std::string, std::string>& values);
// Bare when the value has only [A-Za-z0-9_./:@+,=-], else in single quotes
// with each ' written as '\''.
std::string shellQuoteEnvValue(std::string_view value);
// Writes the bytes through a temporary file of mode 0600 beside `path`,
// renamed over it; the first error, and never a partial target.
Err writePrivateFile(const std::string& path, std::string_view bytes);

std::unique_ptr<cli::Command> envCommand(cli::AppPtr app, cli::Options* opts);

}  // namespace tw::slices::secret

#endif  // TW_SLICES_SECRET_CMD_H_
