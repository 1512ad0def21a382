// secret env: fills an env template's tarnwick-secret: placeholders with
// secret values into a private file (or a non-terminal standard output).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <set>

#include <re2/re2.h>

#include <fmt/format.h>

#include "base/coded_error.h"
#include "base/files.h"
#include "base/filepath.h"
#include "base/shell_word.h"
#include "base/strings.h"
#include "base/text.h"
#include "cli/session.h"
#include "cli/text_args.h"
#include "cli/validators.h"
#include "proto/core/v1/secret.grpc.pb.h"
#include "rpc/call.h"
#include "wsmeta/workspace_meta.h"

#include <grpcpp/channel.h>
#include "slices/secret_cmd.h"

namespace tw::slices::secret {
namespace {

namespace api = tarnwick::core::v1;
using cli::Command;
using Args = std::vector<std::string>;

constexpr std::string_view kPlaceholder = "tarnwick-secret:";
// An env template is a page of NAME=value lines; feedback and secret values
// from standard input are capped the same way.
constexpr size_t kMaxTemplateBytes = 1 << 20;

const RE2& assignmentPattern() {
  static const RE2 kPattern(R"(^(\s*(?:export\s+)?)([A-Za-z_][A-Za-z0-9_]*)=(.*)$)");
  return kPattern;
}

// A relative path as the user meant it: against the -C directory.
std::string againstCwd(const cli::AppPtr& app, const std::string& path) {
  if (path.empty() || IsAbsPath(path)) return path;
  return JoinPath(app->Cwd(), path);
}

Err pathRequired(const std::string& tmpl, bool notInWorkspace) {
  return UserError("path_required",
                   "cannot tell which folder " + tmpl + " belongs to" +
                       (notInWorkspace ? ": it is not in a tarnwick workspace" : ""),
                   "Pass --path /<account>/<folder>, or --slice.");
}

// The folder whose secrets fill the template: --path, else the template's
// folder in its workspace.
Result<std::string> secretEnvFolder(const cli::AppPtr& app, const std::string& tmpl, const std::string& path) {
  if (!TrimSpace(path).empty()) return secretPathFlag(path);
  std::string folder = DirName(CleanPath(againstCwd(app, tmpl)));
  auto root = wsmeta::FindRoot(folder);
  if (!root) return pathRequired(tmpl, true);
  std::string rel = std::filesystem::path(folder).lexically_relative(*root).generic_string();
  if (rel.empty() || rel == "." || HasPrefix(rel, "..")) return pathRequired(tmpl, false);
  return secretPathFlag("/" + rel);
}

// The account of a repository folder: its first segment.
std::string accountOfFolder(const std::string& folder) {
  std::string_view rest = std::string_view(folder).substr(folder.starts_with('/') ? 1 : 0);
  return std::string(rest.substr(0, rest.find('/')));
}

// The root of the workspace a folder lies in, if any, judged on its real
// path (links resolved the way the kernel resolves them).
std::optional<std::string> workspaceOfRealDir(const std::string& dir) {
  char* real = ::realpath(dir.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string resolved = real;
  ::free(real);
  auto root = wsmeta::FindRoot(resolved);
  if (!root) return std::nullopt;
  return *root;
}

// The folder part of a path as the kernel will walk it: no lexical
// cleaning, since "link/.." is the link target's parent, not the folder
// that holds the link.
std::string rawDirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The root of the workspace a file at `path` would land in, if any: its
// folder (or, while that is missing, the nearest folder above it that
// exists) with links resolved, so that a link into a workspace counts.
std::optional<std::string> workspaceHolding(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::string dir = rawDirOf(path);
  for (int depth = 0; depth < 256; depth++) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) return workspaceOfRealDir(dir);
    if (dir == "/" || dir == ".") return std::nullopt;
    dir = rawDirOf(dir);
  }
  return std::nullopt;
}

Err outputInWorkspace(const std::string& root, const std::string& outPath) {
  return UserError("output_in_workspace",
                   "refusing to write secret values into the workspace at " + root +
                       ", where the next change would upload them",
                   "Write them outside the workspace, such as -o ~/" + BaseName(CleanPath(outPath)) +
                       ", or redirect stdout to a file outside it.");
}

// Writes the filled file into the folder it names, judged once it is open:
// the folder tested is the folder written into, whatever links change
// between the test and the write.
Err writeOutsideWorkspace(const std::string& outPath, std::string_view bytes) {
  const std::string dir = rawDirOf(outPath);
  if (Err e = MakeDirAll(dir, 0700)) return e;
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return SysError("open", dir);
  const std::string viaFd = "/proc/self/fd/" + std::to_string(fd.get());
  if (auto root = workspaceOfRealDir(viaFd)) return outputInWorkspace(*root, outPath);
  size_t slash = outPath.find_last_of('/');
  std::string name = slash == std::string::npos ? outPath : outPath.substr(slash + 1);
  if (Err e = writePrivateFile(viaFd + "/" + name, bytes)) {
    // The error names the descriptor's path; the user knows the one typed.
    if (int errnum = FileErrno(e); errnum != 0) return SysError("write", outPath, errnum);
    return e;
  }
  return {};
}

struct envFlags {
  std::string path;
  std::string slice;
  std::string output;
  bool force = false;
};

Err runEnv(const cli::AppPtr& app, const Context& ctx, const std::string& tmpl, const envFlags& f,
           const cli::Options& opts) {
  if (!f.slice.empty() && !f.path.empty()) return UserError("invalid_argument", "use --path or --slice, not both");
  auto text = ReadFileUpTo(againstCwd(app, tmpl), kMaxTemplateBytes, [&] {
    return UserError("template_too_large", tmpl + " is larger than 1 MiB, more than an env template holds",
                     "Pass the env template (NAME=tarnwick-secret:SECRET_NAME lines), such as env.prod.template.");
  });
  if (!text) {
    if (AsError(text.error())) return text.error();
    // The system's message, naming the template as it was typed.
    const FileError* fe = text.error().As<FileError>();
    return UserError("template_unreadable",
                     fe ? fe->op() + " " + tmpl + ": " + ErrnoText(fe->errnum()) : text.error().Text());
  }
  auto parsed = parseEnvTemplate(*text);
  if (!parsed) return parsed.error();
  if (parsed->names.empty()) {
    return UserError("invalid_template", tmpl + " has no " + std::string(kPlaceholder) + " placeholders",
                     "Write a secret's place as NAME=tarnwick-secret:SECRET_NAME.");
  }
  const bool toStdout = f.output.empty() || f.output == "-";
  const std::string outPath = toStdout ? std::string() : againstCwd(app, f.output);
  if (toStdout && app->StdoutIsTerminal()) {
    return UserError("refusing_terminal", "refusing to print secret values to a terminal",
                     "Write them to a file with -o .env.prod, or redirect stdout.");
  }
  // A file in a workspace's tree is uploaded by the next create: the
  // decrypted values would end up in the repository. That holds for a file
  // reached through a link and for standard output redirected there.
  if (toStdout) {
    // A file with more than one name is judged by the file, not the name it
    // was opened by: another of its names may lie in a workspace.
    if (uint64_t links = app->StdoutFileLinks(); links > 1) {
      return UserError("output_has_links",
                       fmt::format("refusing to write secret values into a file that has {} names (hard links): "
                                   "another of them may lie in a workspace, where the next change would upload them",
                                   links),
                       "Write them to a file of their own with -o ~/.env.prod, or redirect stdout to a new file.");
    }
    std::string file = app->StdoutFilePath();
    if (auto root = workspaceHolding(file)) {
      return UserError("output_in_workspace",
                       "refusing to write secret values into the workspace at " + *root + " through standard output (" +
                           file + "), where the next change would upload them",
                       "Write them outside the workspace, such as -o ~/" + BaseName(file) + ".");
    }
  } else {
    std::error_code ec;
    if (!f.force && std::filesystem::exists(std::filesystem::symlink_status(outPath, ec))) {
      return UserError("output_exists", f.output + " already exists", "Pass --force to replace it.");
    }
    if (auto root = workspaceHolding(outPath)) return outputInWorkspace(*root, outPath);
  }
  std::string folder, location, hint;
  if (f.slice.empty()) {
    auto got = secretEnvFolder(app, tmpl, f.path);
    if (!got) return got.error();
    folder = location = *got;
    hint = "Create it with tw secret create NAME --path " + folder + " < value, or fix the template.";
  }

  std::map<std::string, std::string> values;
  std::vector<std::string> missing;
  Err err = app->WithSession(ctx, [&](cli::Session& s) -> Err {
    auto& stub = s.Client<api::SecretService>();
    if (!f.slice.empty()) {
      auto ref = s.ResolveSliceRef(f.slice, true);
      if (!ref) return ref.error();
      location = ref->account() + "/" + ref->slice();
      hint = "Create it with tw secret create NAME --slice " + ref->slice() + " < value, or fix the template.";
      api::RevealSliceSecretsRequest req;
      *req.mutable_slice() = *ref;
      for (const auto& n : parsed->names) req.add_names(n);
      auto resp = rpc::Call(s.Conn(), s.Ctx(), "SecretService/RevealSliceSecrets",
                            [&](grpc::ClientContext& c, api::RevealSliceSecretsResponse* o) {
                              return stub.RevealSliceSecrets(&c, req, o);
                            });
      if (!resp) return WrapError(resp.error());
      values.insert(resp->values().begin(), resp->values().end());
      missing.assign(resp->missing().begin(), resp->missing().end());
      return {};
    }
    api::RevealSecretsRequest req;
    req.set_path(folder);
    for (const auto& n : parsed->names) req.add_names(n);
    auto resp = rpc::Call(s.Conn(), s.Ctx(), "SecretService/RevealSecrets",
                          [&](grpc::ClientContext& c, api::RevealSecretsResponse* o) {
                            return stub.RevealSecrets(&c, req, o);
                          });
    if (!resp) return WrapError(resp.error());
    values.insert(resp->values().begin(), resp->values().end());
    missing.assign(resp->missing().begin(), resp->missing().end());
    return {};
  });
  if (err) return err;
  // A name the server answered neither way has no value to fill in: an
  // empty one would pass for a real secret.
  for (const auto& n : parsed->names) {
    if (!values.count(n) && std::find(missing.begin(), missing.end(), n) == missing.end()) missing.push_back(n);
  }
  if (!missing.empty()) {
    return UserError("secret_missing", fmt::format("no secret at {} is named {}", location, Join(missing, ", ")),
                     hint);
  }
  // No environment can carry a NUL byte: the file would be cut short there.
  for (const auto& n : parsed->names) {
    auto it = values.find(n);
    if (it != values.end() && it->second.find('\0') != std::string::npos) {
      return UserError("invalid_secret_value",
                       "the secret " + n + " at " + location + " holds a NUL byte, which no environment can carry",
                       f.slice.empty()
                           ? "Give it a value without NUL bytes: tw secret update " + n + " --account " +
                                 accountOfFolder(folder) + " --value < value."
                           : "Give it a value without NUL bytes: tw slice secret set " + f.slice + " " + n +
                                 " < value.");
    }
  }
  std::string out = renderEnvTemplate(parsed->lines, values);
  if (toStdout) {
    app->Stdout() << out << std::flush;
    if (!app->Stdout()) return MakeError("writing standard output: write error");
    return {};
  }
  if (Err e = writeOutsideWorkspace(outPath, out)) return e;
  if (!opts.Quiet) {
    app->Stderr() << "wrote " << f.output << " (mode 600) with " << parsed->names.size() << " secret(s) at "
                  << location << "\n";
  }
  return {};
}

}  // namespace

Result<envTemplate> parseEnvTemplate(std::string_view text) {
  envTemplate t;
  std::set<std::string> names;
  size_t start = 0;
  int lineNo = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    lineNo++;
    envTemplateLine rec;
    rec.text = std::string(line);
    std::string prefix, key, raw;
    if (RE2::FullMatch(re2::StringPiece(line.data(), line.size()), assignmentPattern(), &prefix, &key, &raw)) {
      std::string value = TrimSpace(raw);
      if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]) {
        value = value.substr(1, value.size() - 2);
      }
      if (HasPrefix(value, kPlaceholder)) {
        std::string name = value.substr(kPlaceholder.size());
        if (!ValidName(name)) {
          return UserError("invalid_template", fmt::format("line {}: {} is not a secret name", lineNo, GoQuote(name)),
                           "Write placeholders as NAME=tarnwick-secret:SECRET_NAME, with SECRET_NAME like CI_TOKEN.");
        }
        rec.prefix = std::move(prefix);
        rec.key = std::move(key);
        rec.secret = name;
        names.insert(std::move(name));
      }
    }
    t.lines.push_back(std::move(rec));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  t.names.assign(names.begin(), names.end());
  return t;
}

// An empty value stays bare (NAME=), the rest is one shell word.
std::string shellQuoteEnvValue(std::string_view value) { return value.empty() ? std::string() : ShellWord(value); }

std::string renderEnvTemplate(const std::vector<envTemplateLine>& lines,
                              const std::map<std::string, std::string>& values) {
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i > 0) out += '\n';
    const envTemplateLine& l = lines[i];
    if (l.secret.empty()) {
      out += l.text;
      continue;
    }
    auto it = values.find(l.secret);
    out += l.prefix;
    out += l.key;
    out += '=';
    out += shellQuoteEnvValue(it == values.end() ? std::string_view() : std::string_view(it->second));
  }
  return out;
}

Err writePrivateFile(const std::string& path, std::string_view bytes) { return WriteAtomicFile(path, bytes, 0600); }

std::unique_ptr<cli::Command> envCommand(cli::AppPtr app, cli::Options* opts) {
  auto cmd = std::make_unique<Command>(
      "env <template>", "Fill an env file's tarnwick-secret: placeholders with secret values (account owners and admins)");
  cmd->Long =
      "Reads an env template, such as env.prod.template, and writes it with every NAME=tarnwick-secret:SECRET_NAME\n"
      "value replaced by the value of the secret that applies at the template's folder in the workspace (or at\n"
      "--path; --slice uses a slice's folders). Only the owners and admins of the account may read values; each\n"
      "read is logged. The output is written with mode 600, and tw refuses to print values to a terminal.";
  cmd->Args = cli::ExactArgs(1, "tw secret env <template> [--path <folder> | --slice <slice>] -o <file> [--force]");
  auto f = std::make_shared<envFlags>();
  cmd->Flags().String("path", "", "",
                      "the folder whose secrets fill the template, such as /acme/web (default: the template's folder "
                      "in the workspace)",
                      &f->path);
  cmd->Flags().String("slice", "", "", "fill it with the secrets at a slice's folders instead", &f->slice);
  cmd->Flags().String("output", "o", "", "file to write (mode 600); - or empty for stdout, when it is not a terminal",
                      &f->output);
  cmd->Flags().Bool("force", "", false, "replace the output file if it exists", &f->force);
  cli::SendsText(cmd.get(), {"<template>", "output"});
  cmd->Run = [app, opts, f](const Context& ctx, Command&, const Args& a) {
    return runEnv(app, ctx, a[0], *f, cli::Options(*opts));
  };
  return cmd;
}

}  // namespace tw::slices::secret
