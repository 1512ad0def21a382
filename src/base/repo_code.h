// The one way tw runs code that comes from a repository (host checks,
// automation jobs, local worker runs): an environment that carries no
// sign-in and no credential of this machine, a HOME and a TMPDIR of the
// run's own, and (through ProcessOptions::contain) nothing it starts
// outliving it.
#ifndef TW_BASE_REPO_CODE_H_
#define TW_BASE_REPO_CODE_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "base/result.h"

namespace tw {

// tw's own service secrets, which no child of tw ever sees (the agent
// runtime included): TW_TOKEN (unless `allowToken`), TARNWICK_TOKEN and the
// other service tokens and keys. Trimmed, compared in upper case, exactly.
bool IsTwSecretEnvName(std::string_view name, bool allowToken);

// Whether a variable of this machine's environment carries a sign-in or a
// credential, which repository code never inherits: tw's own secrets and
// sign-in variables, SSH_AUTH_SOCK, GOOGLE_APPLICATION_CREDENTIALS, every
// AWS_*, AZURE_* and VAULT_* name, and names whose "_"-separated words mark
// a credential: *_TOKEN, *_API_KEY, *_APIKEY, a word SECRET(S) or
// CREDENTIAL(S), a word holding PASSWORD or PASSWD, ACCESS_KEY and
// PRIVATE_KEY anywhere. Trimmed, compared in upper case.
bool IsCredentialEnvName(std::string_view name);

// The environment repository code starts from: `host` ("NAME=value") less
// entries without a name, credential names, HOME and TMPDIR, in order, then
// HOME=`home` and TMPDIR=`tmp`. The variables the check or job declares go
// over it (they may set HOME again).
std::vector<std::string> RepoCodeEnv(const std::vector<std::string>& host, const std::string& home,
                                     const std::string& tmp);

// A run's private folder, `<parent>/<prefix>XXXXXX` (0700), holding `home`
// and `tmp` (0700), removed with everything in it when the object goes.
class RunDirs {
 public:
  // `parent` empty: the system's temporary folder.
  static Result<RunDirs> Make(std::string_view prefix, const std::string& parent = "");
  RunDirs(RunDirs&& o) noexcept : root_(std::move(o.root_)) { o.root_.clear(); }
  RunDirs& operator=(RunDirs&& o) noexcept;
  RunDirs(const RunDirs&) = delete;
  RunDirs& operator=(const RunDirs&) = delete;
  ~RunDirs() { (void)Remove(); }

  const std::string& root() const { return root_; }
  std::string home() const { return root_ + "/home"; }
  std::string tmp() const { return root_ + "/tmp"; }
  // Removes the folder now (once); its error, if any.
  Err Remove();

 private:
  explicit RunDirs(std::string root) : root_(std::move(root)) {}
  std::string root_;
};

// Removes a folder and everything in it, also what a run made unreadable or
// unwritable inside it. A missing folder is no error.
Err RemoveAllForce(const std::string& path);

}  // namespace tw

#endif  // TW_BASE_REPO_CODE_H_
