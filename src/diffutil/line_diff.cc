// The unified diff writer and the line counter.
#include "diffutil/line_diff.h"

#include <cstring>

#include <fmt/format.h>

#include "base/text.h"

namespace tw::diffutil {

namespace {

struct internedSides {
  std::vector<std::string_view> a, b;
  std::vector<uint32_t> aIDs, bIDs;
};

internedSides internSides(std::string_view oldData, std::string_view newData) {
  internedSides s;
  s.a = splitLines(oldData);
  s.b = splitLines(newData);
  LineInterner interner(s.a.size() + s.b.size());
  s.aIDs = interner.InternAll(s.a);
  s.bIDs = interner.InternAll(s.b);
  return s;
}

// The exact size of the hunk body a script gives, so the text grows once.
size_t bodySize(const EditScript& script, const internedSides& s) {
  size_t size = 0, i = 0, j = 0;
  for (char op : script) {
    std::string_view line = op == '+' ? s.b[j++] : s.a[i++];
    if (op == ' ') ++j;
    size += line.size() + 2;
  }
  return size;
}

}  // namespace

bool isBinary(std::string_view data) {
  return std::memchr(data.data(), 0, std::min(data.size(), kBinaryProbeBytes)) != nullptr;
}

void writeDiffLine(std::string& out, char prefix, std::string_view line) {
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  out += prefix;
  out += line;
  out += '\n';
}

std::string UnifiedFileDiff(const File& oldFile, const File& newFile) {
  if (oldFile.Exists && newFile.Exists && oldFile.Data == newFile.Data) return {};
  std::string_view path = newFile.Path.empty() ? oldFile.Path : newFile.Path;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::string_view oldData = oldFile.Exists ? std::string_view(oldFile.Data) : std::string_view();
  const std::string_view newData = newFile.Exists ? std::string_view(newFile.Data) : std::string_view();

  std::string out = fmt::format("diff --git a/{} b/{}\n", path, path);
  if (!oldFile.Exists && newFile.Exists) {
    out += "new file mode 100644\n";
  } else if (oldFile.Exists && !newFile.Exists) {
    out += "deleted file mode 100644\n";
  }
  auto finish = [](std::string& text) {
    if (!ValidUTF8(text)) text = ToValidUTF8(text);
    return std::move(text);
  };
  if ((oldFile.Exists && isBinary(oldData)) || (newFile.Exists && isBinary(newData))) {
    out += fmt::format("Binary files {} and {} differ\n",
                       oldFile.Exists ? fmt::format("a/{}", path) : std::string("/dev/null"),
                       newFile.Exists ? fmt::format("b/{}", path) : std::string("/dev/null"));
    return finish(out);
  }

  internedSides s = internSides(oldData, newData);
  std::optional<EditScript> script = boundedLineScript(s.aIDs, s.bIDs, lcsCellBudget);
  if (!script) {
    out += fmt::format("Diff too large to render: a/{} and b/{} differ ({} -> {} lines)\n", path, path, s.a.size(),
                       s.b.size());
    return finish(out);
  }
  out += oldFile.Exists ? fmt::format("--- a/{}\n", path) : std::string("--- /dev/null\n");
  out += newFile.Exists ? fmt::format("+++ b/{}\n", path) : std::string("+++ /dev/null\n");
  out += fmt::format("@@ -1,{} +1,{} @@\n", s.a.size(), s.b.size());
  out.reserve(out.size() + bodySize(*script, s));
  size_t i = 0, j = 0;
  for (char op : *script) {
    if (op == '+') {
      writeDiffLine(out, '+', s.b[j++]);
    } else {
      writeDiffLine(out, op, s.a[i++]);
      if (op == ' ') ++j;
    }
  }
  return finish(out);
}

LineCounts LineStats(std::string_view oldData, std::string_view newData) {
  if (isBinary(oldData) || isBinary(newData)) return {0, 0, true};
  internedSides s = internSides(oldData, newData);
  const CommonEnds e = commonEnds(s.aIDs, s.bIDs);
  LineIDs a = LineIDs(s.aIDs).subspan(e.prefix, s.aIDs.size() - e.prefix - e.suffix);
  LineIDs b = LineIDs(s.bIDs).subspan(e.prefix, s.bIDs.size() - e.prefix - e.suffix);
  const int64_t n = static_cast<int64_t>(a.size()), m = static_cast<int64_t>(b.size());
  if (n == 0 || m == 0) return {m, n, false};
  if (m * n <= lcsCellBudget) {
    const int64_t c = commonLineCount(a, b);
    return {m - c, n - c, false};
  }
  if (auto d = myersEditDistance(a, b, myersEditBound(lcsCellBudget))) {
    return {(*d + m - n) / 2, (*d + n - m) / 2, false};
  }
  return {m, n, false};
}

}  // namespace tw::diffutil
