// Resolver: the cached reader and parser of one kind of per-folder
// configuration file in one tree. Reading is the caller's function (a commit,
// the workspace on disk, ...); each (tree, path) pair is read and parsed at
// most once per resolver, failures included, and the first stored result
// wins. Safe for concurrent use: the lock guards only the cache, never a read
// or a parse, so a slow read blocks no lookup of another key.
#ifndef TW_FOLDERCONFIG_RESOLVER_H_
#define TW_FOLDERCONFIG_RESOLVER_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/err.h"
#include "base/result.h"
#include "folderconfig/config_paths.h"

namespace tw::tarnwickcfg {

// Reads one configuration file of a tree: its bytes, nullopt when it does
// not exist, or an error for any real failure. The tree id means what the
// caller's reader makes of it.
using ReadConfigFunc =
    std::function<Result<std::optional<std::string>>(const Context& ctx, const std::string& treeID,
                                                      const std::string& configPath)>;

// Parses a file's bytes; `folder` is the folder the file configures.
template <class T>
using ParseConfigFunc = std::function<Result<T>(const std::string& folder, const std::string& bytes)>;

// What Resolve found: the parsed value with ok set, nothing for a missing
// file, or the read or parse error.
template <class T>
struct Resolved {
  T value{};
  bool ok = false;
  Err err;
};

// The nearest existing file: its configuration path and what it resolved to.
template <class T>
struct NearestResolved {
  std::string path;
  T value{};
  bool ok = false;
  Err err;
};

template <class T>
class Resolver {
 public:
  // `filename` bare ("checks.yaml") or with its folder (".tarnwick/merge.yaml").
  Resolver(std::string filename, ReadConfigFunc read, ParseConfigFunc<T> parse)
      : filename_(std::move(filename)), read_(std::move(read)), parse_(std::move(parse)) {}
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  const std::string& filename() const { return filename_; }

  Resolved<T> Resolve(const Context& ctx, const std::string& treeID, const std::string& configPath) {
    Key key{treeID, configPath};
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = cache_.find(key);
      if (it != cache_.end()) return it->second;
    }
    if (!read_ || !parse_) return Resolved<T>{T{}, false, MakeError("config resolver is not configured")};
    Resolved<T> entry;
    Result<std::optional<std::string>> data = read_(ctx, treeID, configPath);
    if (!data.ok()) {
      entry.err = data.error();
    } else if (data->has_value()) {
      Result<T> parsed = parse_(ConfigDir(configPath, filename_), **data);
      if (parsed.ok()) {
        entry.value = std::move(*parsed);
        entry.ok = true;
      } else {
        entry.err = parsed.error();
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    // Another caller may have stored this key meanwhile: its entry wins.
    auto [it, inserted] = cache_.emplace(std::move(key), std::move(entry));
    return it->second;
  }

  // The first candidate of ConfigPaths that exists. A read or parse error of
  // a nearer file hides every farther one; only the nearest file counts.
  NearestResolved<T> Nearest(const Context& ctx, const std::string& treeID, std::string_view account,
                             std::string_view filePath) {
    for (const std::string& candidate : ConfigPaths(account, filePath, filename_)) {
      Resolved<T> r = Resolve(ctx, treeID, candidate);
      if (r.err) return NearestResolved<T>{"", T{}, false, r.err};
      if (r.ok) return NearestResolved<T>{candidate, std::move(r.value), true, {}};
    }
    return {};
  }

 private:
  struct Key {
    std::string treeID;
    std::string configPath;
    bool operator<(const Key& o) const {
      return treeID != o.treeID ? treeID < o.treeID : configPath < o.configPath;
    }
  };

  std::string filename_;
  ReadConfigFunc read_;
  ParseConfigFunc<T> parse_;
  std::mutex mu_;
  std::map<Key, Resolved<T>> cache_;
};

template <class T>
std::unique_ptr<Resolver<T>> NewResolver(std::string filename, ReadConfigFunc read, ParseConfigFunc<T> parse) {
  return std::make_unique<Resolver<T>>(std::move(filename), std::move(read), std::move(parse));
}

}  // namespace tw::tarnwickcfg

#endif  // TW_FOLDERCONFIG_RESOLVER_H_
