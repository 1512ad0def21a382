// Argument checks and shared value parsers.
#include "cli/validators.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/coded_error.h"
#include "cli/model.h"
#include "wsmeta/workspace_meta.h"

namespace tw::cli {
namespace {

// Checks and normalises what the user typed: argument counts, durations, integers, slugs, slice
// references and folders. The makers of argument checks return closures that keep their own copy
// of the limits and usage text and run later, when a command's arguments are known. The parsers
// return either the cleaned value or an error. WorkspaceFolder turns a folder argument into a
// repository path and leaves the final shaping to CanonicalRepositoryPath, as ParseSliceRef leaves
// both of its halves to NormalizeSlug.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

Err countError(std::string message, const std::string& usage) {
  return UserError("invalid_args", std::move(message), "Usage: " + usage);
}

}  // namespace

// Splits on '/' and keeps a stack of segments: empty ones and "." are dropped, ".." takes off the
// last. "acme//pay/./x/../y/" gives "/acme/pay/y".
Result<std::string> CanonicalRepositoryPath(std::string_view path) {
  if (trim(path).empty()) return MakeError("path is empty");
  // A backslash is a name character, never a separator.
  std::string p(path);
  if (p[0] != '/') p.insert(p.begin(), '/');
  std::vector<std::string> parts;
  size_t i = 0;
  // i == p.size() is a valid round: it handles the empty segment after a trailing '/'. With no '/'
  // left, j becomes p.size() and i ends one past it, which stops the loop.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string seg = p.substr(i, j - i);
    if (seg == "..") {
      // Going above the root is an error rather than being clamped, so "/acme/../../x" is refused
      // at its second "..".
      if (parts.empty()) return Errorf("path escapes root: {}", GoQuote(path));
      parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  // "/" and "/acme/.." both end up here with nothing left.
  if (parts.empty()) return Errorf("path must include at least an account segment: {}", GoQuote(path));
  return "/" + join(parts, "/");
}

Command::ArgsFunc NoArgs(std::string usage) {
  return [usage = std::move(usage)](const Command&, const std::vector<std::string>& args) -> Err {
    if (args.empty()) return {};
    return UserError("unexpected_args", "unexpected arguments: " + join(args, " "), "Usage: " + usage);
  };
}

Command::ArgsFunc ExactArgs(int n, std::string usage) {
  return [n, usage = std::move(usage)](const Command&, const std::vector<std::string>& args) -> Err {
    if (static_cast<int>(args.size()) == n) return {};
    return countError(fmt::format("expected {} argument(s), got {}", n, args.size()), usage);
  };
}

Command::ArgsFunc MaxArgs(int n, std::string usage) {
  return [n, usage = std::move(usage)](const Command&, const std::vector<std::string>& args) -> Err {
    if (static_cast<int>(args.size()) <= n) return {};
    return countError(fmt::format("expected at most {} argument(s), got {}", n, args.size()), usage);
  };
}

Command::ArgsFunc MinArgs(int n, std::string usage) {
  return [n, usage = std::move(usage)](const Command&, const std::vector<std::string>& args) -> Err {
    if (static_cast<int>(args.size()) >= n) return {};
    return countError(fmt::format("expected at least {} argument(s), got {}", n, args.size()), usage);
  };
}

Command::ArgsFunc RangeArgs(int min, int max, std::string usage) {
  return [min, max, usage = std::move(usage)](const Command&, const std::vector<std::string>& args) -> Err {
    int count = static_cast<int>(args.size());
    if (count >= min && count <= max) return {};
    return countError(fmt::format("expected {} to {} argument(s), got {}", min, max, count), usage);
  };
}

Command::RunFunc RequireSubcommand(std::string name) {
  return [name = std::move(name)](const Context&, Command& cmd, const std::vector<std::string>&) -> Err {
    // Help is printed first and the error returned after it, so a bare group command shows its
    // help and still fails.
    if (Err e = cmd.Help()) return e;
    return UserError("missing_subcommand", "missing " + name + " subcommand",
                     "Run tw " + name + " --help to list available subcommands.");
  };
}

Result<Duration> ParsePositiveDurationFlag(std::string_view flagName, std::string_view value) {
  Result<Duration> d = ParseDuration(trim(value));
  if (d && d->count() > 0) return *d;
  return UserError("invalid_duration", "invalid --" + std::string(flagName) + " duration " + std::string(value),
                   "Use a positive duration such as 10s, 2m, or 500ms.");
}

Result<int64_t> ParsePositiveIntArg(std::string_view name, std::string_view value) {
  std::string_view s = trim(value);
  auto bad = [&] {
    return UserError("invalid_args", "invalid " + std::string(name) + " " + std::string(value), "Use a positive integer.");
  };
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i >= s.size()) return bad();
  // 128 bits leave room for one more digit before the limit is tested: v can be 2^63 when it is
  // multiplied by 10, which would not fit in 64 bits.
  unsigned __int128 v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return bad();
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
    if (v > static_cast<unsigned __int128>(INT64_MAX) + 1) return bad();
  }
  // 9223372036854775808 gets through the loop and is refused here, as are 0 and any negative
  // number.
  if (neg || v == 0 || v > static_cast<unsigned __int128>(INT64_MAX)) return bad();
  return static_cast<int64_t>(v);
}

// '_' becomes '-' before the checks, so " Acme_Pay " gives "acme-pay" and "_pay" is refused for
// its leading '-'.
Result<std::string> NormalizeSlug(std::string_view value, std::string_view label) {
  std::string slug(trim(value));
  for (char& c : slug) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    else if (c == '_') c = '-';
  }
  std::string l(label);
  const char* charsHint = "Use lower-case letters, numbers, '-' or '_'.";
  if (slug.empty()) return UserError("invalid_slug", l + " is required", charsHint);
  // Counts bytes, and comes before the character check, so a long non-ASCII name is reported for
  // its length.
  if (slug.size() > 63) return UserError("invalid_slug", l + " must be 63 characters or fewer", "Use a shorter " + l + ".");
  if (slug.front() == '-' || slug.back() == '-') {
    return UserError("invalid_slug", l + " must not start or end with '-'", charsHint);
  }
  for (char c : slug) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return UserError("invalid_slug", l + " may contain only letters, numbers, '-' or '_'", charsHint);
    }
  }
  return slug;
}

Result<SliceRefParts> ParseSliceRef(std::string_view value) {
  model::SliceHandle h;
  if (!model::SplitSliceHandle(std::string(value), &h)) {
    return UserError("invalid_slice_ref", "slice must be account:slice", "Pass a slice reference such as acme:payment.");
  }
  Result<std::string> account = NormalizeSlug(h.account, "account");
  if (!account) return account.error();
  Result<std::string> slice = NormalizeSlug(h.slice, "slice");
  if (!slice) return slice.error();
  return SliceRefParts{*account, *slice};
}

Result<std::string> WorkspaceFolder(const std::string& workingDir, const std::string& arg) {
  auto canonical = [](std::string_view p) -> Result<std::string> {
    Result<std::string> c = CanonicalRepositoryPath(p);
    if (!c) return UserError("invalid_argument", c.error().Text());
    return c;
  };
  // An argument starting with '/' is already a repository path and is not looked up on disk, so it
  // works outside a workspace too.
  if (!trim(arg).empty() && trim(arg)[0] == '/') return canonical(trim(arg));
  const char* hint = "Pass a canonical folder, such as /acme/services.";
  std::filesystem::path folder = workingDir;
  if (!arg.empty()) folder /= arg;
  std::error_code ec;
  // lexically_normal resolves ".." by text alone, without following links.
  std::filesystem::path abs = std::filesystem::absolute(folder, ec).lexically_normal();
  Result<std::string> root = wsmeta::FindRoot(abs.string());
  if (!root) return UserError("path_required", "not in a tarnwick workspace", hint);
  // With the root at /w and the folder /w/acme/pay this is "acme/pay", which becomes "/acme/pay".
  std::string rel = ec ? std::string() : abs.lexically_relative(std::filesystem::path(*root)).generic_string();
  while (rel.size() > 1 && rel.back() == '/') rel.pop_back();
  // "." means the workspace root itself, which names no account. A relative path that climbs with
  // ".." is outside the root FindRoot reported.
  if (ec || rel.empty() || rel == "." || rel.rfind("..", 0) == 0) {
    return UserError("path_required", "cannot tell which folder that is", hint);
  }
  return canonical("/" + rel);
}

}  // namespace tw::cli
