// The note of a base that is its commit's whole listing.
#include "workspace/base_listing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "base/files.h"
#include "base/json.h"
#include "wsmeta/workspace_meta.h"

namespace tw::workspace {
namespace {

constexpr const char* kNote = "base_listing.json";
// A note is a few hundred bytes; anything far larger is not one.
constexpr size_t kNoteLimit = 1 << 20;

// The note's document for the base file with metadata `st`.
std::optional<Json> noteFor(const std::string& root, const Config& ws, std::string_view commit,
                            const std::string& definitionHash) {
  struct stat st {};
  if (::stat(wsmeta::twFileOf(root, "base_snapshot.json").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  Json paths = ws.IncludedPaths ? Json(*ws.IncludedPaths) : Json(nullptr);
  return Json{{"commit_id", std::string(commit)},
              {"account", ws.Account},
              {"slice", ws.Slice},
              {"slice_id", ws.SliceID},
              {"definition_hash", definitionHash},
              {"included_paths", std::move(paths)},
              {"base_snapshot",
               {{"size", static_cast<int64_t>(st.st_size)},
                {"inode", static_cast<uint64_t>(st.st_ino)},
                {"mtime_ns", static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec}}}};
}

std::optional<Json> readNote(const std::string& root) {
  // The size of the file opened is checked before a byte is read.
  auto bytes = ReadRegularFile(wsmeta::twFileOf(root, kNote), kNoteLimit);
  if (!bytes) return std::nullopt;
  auto doc = ParseJSON(*bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

}  // namespace

bool baseListingHolds(const std::string& root, const Config& ws, std::string_view commit,
                      const std::string& definitionHash) {
  // An empty hash or commit names no definition or base to vouch for.
  if (commit.empty() || definitionHash.empty()) return false;
  auto note = readNote(root);
  if (!note) return false;
  auto want = noteFor(root, ws, commit, definitionHash);
  return want && *note == *want;
}

void noteBaseListing(const std::string& root, const Config& ws, const std::string& commit,
                     const std::string& definitionHash) {
  if (commit.empty() || definitionHash.empty()) return forgetBaseListing(root);
  auto want = noteFor(root, ws, commit, definitionHash);
  if (!want) return forgetBaseListing(root);
  if (auto note = readNote(root); note && *note == *want) return;
  if (WriteAtomicFile(wsmeta::twFileOf(root, kNote), want->dump() + "\n", 0644)) forgetBaseListing(root);
}

void forgetBaseListing(const std::string& root) { ::unlink(wsmeta::twFileOf(root, kNote).c_str()); }

}  // namespace tw::workspace
