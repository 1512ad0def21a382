// The environment rule of repository code and the run's private folders.
#include "base/repo_code.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "base/strings.h"
#include "base/temp_dir.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

// Makes every folder below `root` (and root) searchable and writable by its
// owner, so that what it holds can be removed.
void openUpFolders(const std::string& root) {
  std::error_code ec;
  ::chmod(root.c_str(), 0700);
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->is_directory(sec) && !it->is_symlink(sec)) ::chmod(it->path().c_str(), 0700);
  }
}

}  // namespace

bool IsTwSecretEnvName(std::string_view name, bool allowToken) {
  static constexpr std::string_view kSecret[] = {
      "TARNWICK_TOKEN",         "TARNWICK_API_TOKEN",          "TARNWICK_RUNNER_TOKEN", "TARNWICK_INTERNAL_TOKEN",
      "TARNWICK_SECRETS_KEY",   "TARNWICK_TRIGGER_SECRET",     "TARNWICK_WEBHOOK_SECRET", "TARNWICK_DOORBELL_SECRET",
      "TW_SERVICE_PRIVATE_KEY", "TW_SERVICE_PRIVATE_KEY_FILE", "CLERK_SECRET_KEY",      "DATABASE_URL",
  };
  std::string k = ToUpperASCII(TrimSpace(name));
  if (k == "TW_TOKEN") return !allowToken;
  return std::find(std::begin(kSecret), std::end(kSecret), k) != std::end(kSecret);
}

bool IsCredentialEnvName(std::string_view name) {
  if (IsTwSecretEnvName(name, false)) return true;
  std::string k = ToUpperASCII(TrimSpace(name));
  if (k == "SSH_AUTH_SOCK" || k == "GOOGLE_APPLICATION_CREDENTIALS") return true;
  if (HasPrefix(k, "AWS_") || HasPrefix(k, "AZURE_") || HasPrefix(k, "VAULT_")) return true;
  // Word by word: SECRETARY and TOKEN_COUNT carry nothing.
  std::vector<std::string> w = Split(k, "_");
  for (size_t i = 0; i < w.size(); ++i) {
    const std::string& x = w[i];
    bool last = i + 1 == w.size();
    bool keyNext = !last && w[i + 1] == "KEY";
    if (x == "SECRET" || x == "SECRETS" || x == "CREDENTIAL" || x == "CREDENTIALS") return true;
    if (x.find("PASSWORD") != std::string::npos || x.find("PASSWD") != std::string::npos) return true;
    if (last && (x == "TOKEN" || x == "APIKEY")) return true;
    if (keyNext && (x == "ACCESS" || x == "PRIVATE")) return true;
    if (keyNext && x == "API" && i + 2 == w.size()) return true;
  }
  return false;
}

std::vector<std::string> RepoCodeEnv(const std::vector<std::string>& host, const std::string& home,
                                     const std::string& tmp) {
  std::vector<std::string> out;
  out.reserve(host.size() + 2);
  for (const auto& e : host) {
    size_t eq = e.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string_view name(e.data(), eq);
    if (name == "HOME" || name == "TMPDIR" || IsCredentialEnvName(name)) continue;
    out.push_back(e);
  }
  out.push_back("HOME=" + home);
  out.push_back("TMPDIR=" + tmp);
  return out;
}

Result<RunDirs> RunDirs::Make(std::string_view prefix, const std::string& parent) {
  std::string base = parent.empty() ? SystemTempDir() : parent;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string tmpl = base + "/" + std::string(prefix) + "XXXXXX";
  // mkdtemp makes the folder 0700; its two folders are made 0700 whatever
  // the umask.
  if (::mkdtemp(tmpl.data()) == nullptr) return SysError("mkdtemp", tmpl);
  RunDirs d(tmpl);
  for (const char* sub : {"/home", "/tmp"}) {
    std::string p = tmpl + sub;
    if (::mkdir(p.c_str(), 0700) != 0) return SysError("mkdir", p);
    if (::chmod(p.c_str(), 0700) != 0) return SysError("chmod", p);
  }
  return d;
}

RunDirs& RunDirs::operator=(RunDirs&& o) noexcept {
  if (this != &o) {
    (void)Remove();
    root_ = std::move(o.root_);
    o.root_.clear();
  }
  return *this;
}

Err RunDirs::Remove() {
  if (root_.empty()) return {};
  std::string root = std::move(root_);
  root_.clear();
  return RemoveAllForce(root);
}

Err RemoveAllForce(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (!ec) return {};
  // A run may have taken away its owner's rights on folders it made.
  openUpFolders(path);
  ec.clear();
  fs::remove_all(path, ec);
  if (ec) return SysError("remove", path, ec.value());
  return {};
}

}  // namespace tw
