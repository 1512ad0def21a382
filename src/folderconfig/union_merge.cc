// The union merge of three text versions, line by line.
#include <string>
#include <string_view>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "folderconfig/merge_rules.h"

namespace tw::mergerules {
namespace {

// The lines of a text as views into `norm`, which receives the text with
// CR LF turned into LF.
std::vector<std::string_view> lineViews(std::string_view data, std::string& norm) {
  norm.clear();
  norm.reserve(data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') continue;
    norm.push_back(data[i]);
  }
  std::string_view v = norm;
  while (!v.empty() && v.back() == '\n') v.remove_suffix(1);
  std::vector<std::string_view> lines;
  if (v.empty()) return lines;
  size_t start = 0;
  for (;;) {
    size_t nl = v.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(v.substr(start));
      break;
    }
    lines.push_back(v.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace

std::vector<std::string> splitLines(std::string_view data) {
  std::string norm;
  std::vector<std::string> out;
  for (std::string_view l : lineViews(data, norm)) out.emplace_back(l);
  return out;
}

std::string MergeUnion(std::string_view base, std::string_view local, std::string_view remote) {
  std::string baseNorm, localNorm, remoteNorm;
  std::vector<std::string_view> b = lineViews(base, baseNorm);
  std::vector<std::string_view> l = lineViews(local, localNorm);
  std::vector<std::string_view> r = lineViews(remote, remoteNorm);

  // One table for every distinct line: which sides hold it and whether it
  // was emitted, so each line is hashed once per side.
  enum : uint8_t { kBase = 1, kLocal = 2, kRemote = 4, kEmitted = 8 };
  std::unordered_map<std::string_view, uint8_t> lines;
  lines.reserve(b.size() + l.size() + r.size());
  for (std::string_view line : b) lines[line] |= kBase;
  for (std::string_view line : l) lines[line] |= kLocal;
  for (std::string_view line : r) lines[line] |= kRemote;

  std::string out;
  out.reserve(remote.size() + local.size() / 4);
  auto emit = [&](std::string_view line, uint8_t& flags) {
    if (flags & kEmitted) return;
    flags |= kEmitted;
    out.append(line);
    out.push_back('\n');
  };
  for (std::string_view line : r) {
    uint8_t& flags = lines.find(line)->second;
    // A base line that the local side no longer has was deleted there.
    if ((flags & kBase) && !(flags & kLocal)) continue;
    emit(line, flags);
  }
  for (std::string_view line : l) {
    uint8_t& flags = lines.find(line)->second;
    if (!(flags & (kBase | kRemote))) emit(line, flags);
  }
  return out;
}

}  // namespace tw::mergerules
