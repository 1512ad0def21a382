// Console detection, the colour decision and ANSI colouring of diff text.
#include "cli/colour.h"

#include <cstdio>
#include <ostream>

#include <ext/stdio_filebuf.h>
#include <ext/stdio_sync_filebuf.h>

#include "base/strings.h"
#include "base/terminal_text.h"
#include "cli/runner.h"

namespace tw::cli {

namespace {

}  // namespace

int StreamFileDescriptor(std::ostream& w) {
  std::streambuf* buf = w.rdbuf();
  // A stream may have no buffer at all.
  if (!buf) return -1;
  // std::cout and std::cerr use stdio_sync_filebuf; streams opened on a
  // descriptor use stdio_filebuf. Any other buffer is not an OS file.
  if (auto* sync = dynamic_cast<__gnu_cxx::stdio_sync_filebuf<char>*>(buf)) {
    FILE* f = sync->file();
    return f ? ::fileno(f) : -1;
  }
  if (auto* file = dynamic_cast<__gnu_cxx::stdio_filebuf<char>*>(buf)) {
    // A closed buffer has no descriptor to report, so it is treated like a stream that is no file.
    return file->is_open() ? file->fd() : -1;
  }
  return -1;
}

bool IsTerminal(std::ostream& w) {
  int fd = StreamFileDescriptor(w);
  // The negative result is ruled out before the descriptor form is called; the full qualification
  // picks that form over this one.
  return fd >= 0 && ::tw::IsTerminal(fd);
}

bool ColorAllowed(bool noColorFlag, std::string_view noColorEnv, std::string_view term, bool stdoutIsConsole) {
  // Any non-empty environment text turns colour off, even "0". The terminal name is compared
  // exactly, so "Dumb" or an empty name still allows colour.
  return !noColorFlag && noColorEnv.empty() && term != "dumb" && stdoutIsConsole;
}

std::string Colorize(std::string_view text, std::string_view color, bool enabled) {
  if (!enabled) return std::string(text);
  std::string out;
  out.reserve(color.size() + text.size() + kColorReset.size());
  out.append(color).append(text).append(kColorReset);
  return out;
}

std::string ColorUnifiedDiff(std::string_view diff, bool enabled) {
  if (!enabled || diff.empty()) return std::string(diff);
  std::string out;
  // A quarter more is a guess at the room the sequences need; the string grows if it is too small.
  out.reserve(diff.size() + diff.size() / 4);
  size_t start = 0;
  while (start < diff.size()) {
    size_t nl = diff.find('\n', start);
    bool hasNewline = nl != std::string_view::npos;
    std::string_view line = diff.substr(start, hasNewline ? nl - start : std::string_view::npos);
    // File header lines have no case of their own: "+++ b/x" turns green and "--- a/x" red through
    // the one-character tests below.
    if (HasPrefix(line, "diff --git") || HasPrefix(line, "index ") || HasPrefix(line, "@@")) {
      out += Colorize(line, kColorDim, true);
    } else if (HasPrefix(line, "+")) {
      out += Colorize(line, kColorGreen, true);
    } else if (HasPrefix(line, "-")) {
      out += Colorize(line, kColorRed, true);
    } else {
      out.append(line);
    }
    // A last line without a newline gets none added, so apart from the sequences the text is
    // unchanged.
    if (!hasNewline) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

std::string fileTextOut(const Runner& r, std::string_view text) {
  return r.stdoutIsConsole() ? TerminalSafe(text) : std::string(text);
}

}  // namespace tw::cli
