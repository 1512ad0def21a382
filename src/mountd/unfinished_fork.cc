// The mark of an unfinished fork in its new workspace's state folder.
#include "mountd/unfinished_fork.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string_view>
#include <vector>

#include "base/coded_error.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/json.h"
#include "mountd/records.h"

namespace tw::mountd {
namespace {

std::string markPath(const std::string& root, const std::string& id) { return JoinPath(StateDir(root, id), "fork.json"); }

// A path as one word of a shell command line.
std::string shellWord(const std::string& s) {
  bool plain = !s.empty();
  for (char c : s) {
    plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || std::string_view("/._-+,:@=%").find(c) != std::string_view::npos);
  }
  if (plain) return s;
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

Err WriteUnfinishedFork(const std::string& root, const std::string& id, const UnfinishedFork& f) {
  if (Err e = ValidateID(id)) return e;
  Json j = Json::object();
  j["source_id"] = f.SourceID;
  j["source_path"] = f.SourcePath;
  j["checkpoint"] = f.Checkpoint;
  j["dir"] = f.Dir;
  return WriteJSONFile(markPath(root, id), j, 0600);
}

Result<std::optional<UnfinishedFork>> ReadUnfinishedFork(const std::string& root, const std::string& id) {
  if (Err e = ValidateID(id)) return e;
  auto doc = ReadJSONFile(markPath(root, id));
  if (!doc) {
    if (IsNotExist(doc.error())) return std::optional<UnfinishedFork>();
    // Unreadable or damaged: still unfinished, details lost. The source
    // is named when it can only be one: the one other workspace of the
    // slice that has checkpoints.
    UnfinishedFork f;
    auto self = ReadRecord(root, id);
    auto all = Records(root);
    if (self && all) {
      std::vector<const Record*> sources;
      for (const auto& rec : *all) {
        struct stat st{};
        if (rec.ID == id || rec.Account != self->Account || rec.Slice != self->Slice || rec.MountPath.empty() ||
            ::stat(JoinPath(StateDir(root, rec.ID), "checkpoints").c_str(), &st) != 0) {
          continue;
        }
        sources.push_back(&rec);
      }
      if (sources.size() == 1) f.SourcePath = sources.front()->MountPath;
    }
    return std::optional<UnfinishedFork>(std::move(f));
  }
  UnfinishedFork f;
  if (doc->is_object()) {
    auto text = [&](const char* k) {
      auto it = doc->find(k);
      return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    f.SourceID = text("source_id");
    f.SourcePath = text("source_path");
    f.Dir = text("dir");
    auto n = doc->find("checkpoint");
    if (n != doc->end() && n->is_number_integer()) f.Checkpoint = n->get<int64_t>();
  }
  return std::optional<UnfinishedFork>(std::move(f));
}

Err ClearUnfinishedFork(const std::string& root, const std::string& id) {
  if (Err e = ValidateID(id)) return e;
  const std::string path = markPath(root, id);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SysError("remove", path);
  // The removal is what finishes the fork: it must not come back.
  const std::string dir = StateDir(root, id);
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.valid() || ::fsync(d.get()) != 0) return SysError("sync", dir);
  return {};
}

Err UnfinishedForkError(const UnfinishedFork& f, const std::string& dir) {
  const std::string into = f.Dir.empty() ? dir : f.Dir;
  const std::string number = f.Checkpoint > 0 ? std::to_string(f.Checkpoint) : "<checkpoint>";
  // The hint works from wherever it is run: the source is named with -C.
  const std::string source = f.SourcePath.empty() ? "<source>" : shellWord(f.SourcePath);
  std::string hint = "Run tw -C " + source + " fork " + number + " " + shellWord(into) + " again: it finishes the fork.";
  if (f.SourcePath.empty() || f.Checkpoint <= 0) {
    // Its record of the fork is damaged: the user names what it lost.
    hint += std::string(f.SourcePath.empty() ? " <source> is the lazy workspace the fork was taken from (tw mount list "
                                               "shows them)"
                                             : " The fork was taken from " + shellWord(f.SourcePath)) +
            "; tw -C " + source + " checkpoint list shows its checkpoints.";
  }
  return Err(Error("fork_unfinished",
                   "the fork " + (f.Checkpoint > 0 ? "of checkpoint " + number + " " : "") + "into " + into +
                       " did not finish",
                   hint));
}

}  // namespace tw::mountd
