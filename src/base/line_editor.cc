// The line editor over libedit's wide-character interface. Characters are
// read by our own function (poll on the terminal and on a signal pipe), so
// a resize redraws the line and Ctrl-C drops it without any of libedit's
// own signal handling.
#include "base/line_editor.h"

#include <fcntl.h>
#include <histedit.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstring>
#include <cwchar>

#include "base/err.h"
#include "base/files.h"
#include "base/terminal_text.h"

namespace tw {
namespace {

size_t utf8Len(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 1;
}

// Cells a text takes on screen (one per character; wide characters are
// rare in names and the layout only needs to be close).
size_t cells(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += utf8Len(static_cast<unsigned char>(s[i]))) n++;
  return n;
}

// What a candidate shows in the list: its last word, or the last segment
// of its path (a folder keeps its slash), as typed words read back: a blank
// escaped with a backslash or inside quotes belongs to the word, and the
// escapes and quotes are not shown.
std::string listedPart(std::string_view c) {
  while (!c.empty() && c.back() == ' ' && !(c.size() > 1 && c[c.size() - 2] == '\\')) c.remove_suffix(1);
  std::string_view body = c;
  if (!body.empty() && body.back() == '/') body.remove_suffix(1);
  size_t start = 0;
  char quote = 0;
  for (size_t i = 0; i < body.size(); i++) {
    const char ch = body[i];
    if (quote == 0 && ch == '\\') {
      i++;
    } else if (quote != 0) {
      if (ch == quote) quote = 0;
      if (ch == '/') start = i + 1;
    } else if (ch == '\'' || ch == '"') {
      quote = ch;
    } else if (ch == ' ' || ch == '/') {
      start = i + 1;
    }
  }
  std::string out;
  quote = 0;
  for (size_t i = start; i < c.size(); i++) {
    const char ch = c[i];
    if (quote == 0 && ch == '\\' && i + 1 < c.size()) {
      out.push_back(c[++i]);
    } else if (quote == 0 && (ch == '\'' || ch == '"')) {
      quote = ch;
    } else if (quote != 0 && ch == quote) {
      quote = 0;
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// The signal pipe: the handlers only write the signal's number to it.
int gSigPipe[2] = {-1, -1};

void pipeHandler(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(gSigPipe[1], &b, 1);
  errno = saved;
}

bool isUTF8Locale() {
  const char* cs = nl_langinfo(CODESET);
  return cs != nullptr && (std::strcmp(cs, "UTF-8") == 0 || std::strcmp(cs, "utf8") == 0);
}

// The restore guard's state, read by its signal handler.
constexpr int kGuardSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction gGuardOld[4];
termios gGuardMode{};
bool gGuardHasMode = false;
int gGuardFd = -1, gGuardOutFd = -1;
char gGuardText[64];
std::atomic<size_t> gGuardTextLen{0};

void guardHandler(int sig) {
  if (gGuardHasMode) ::tcsetattr(gGuardFd, TCSANOW, &gGuardMode);
  size_t n = gGuardTextLen.load();
  if (n > 0) [[maybe_unused]] ssize_t w = ::write(gGuardOutFd, gGuardText, n);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

TerminalRestoreGuard::TerminalRestoreGuard(int fd, int outFd) {
  gGuardFd = fd;
  gGuardOutFd = outFd;
  gGuardHasMode = ::tcgetattr(fd, &gGuardMode) == 0;
  gGuardTextLen = 0;
  struct sigaction sa {};
  sa.sa_handler = guardHandler;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < std::size(kGuardSignals); i++) ::sigaction(kGuardSignals[i], &sa, &gGuardOld[i]);
}

TerminalRestoreGuard::~TerminalRestoreGuard() {
  for (size_t i = 0; i < std::size(kGuardSignals); i++) ::sigaction(kGuardSignals[i], &gGuardOld[i], nullptr);
  gGuardTextLen = 0;
}

void TerminalRestoreGuard::SetRestoreText(std::string_view text) {
  gGuardTextLen = 0;
  size_t n = std::min(text.size(), sizeof(gGuardText) - 1);
  std::memcpy(gGuardText, text.data(), n);
  gGuardTextLen = n;
}

std::string CommonPrefix(const std::vector<std::string>& texts) {
  if (texts.empty()) return "";
  size_t n = texts[0].size();
  for (const auto& t : texts) {
    size_t i = 0;
    while (i < n && i < t.size() && t[i] == texts[0][i]) i++;
    n = i;
  }
  // Back to the start of a character that is cut.
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(texts[0][end - 1]) & 0xC0) == 0x80) end--;
  if (end > 0) {
    size_t start = end - 1;
    if (start + utf8Len(static_cast<unsigned char>(texts[0][start])) > n) n = start;
  }
  return texts[0].substr(0, n);
}

CompletionPlan PlanCompletion(std::string_view before, const std::vector<std::string>& candidates,
                              const LineMeaning& meaning) {
  CompletionPlan p;
  if (candidates.empty()) return p;
  if (candidates.size() == 1) {
    p.replace = candidates[0] != before;
    p.text = candidates[0];
    return p;
  }
  std::string common = CommonPrefix(candidates);
  if (!meaning) {
    p.replace = common.size() > before.size() && common.starts_with(before);
  } else {
    // Typed inside an open quote, the text before the cursor is written
    // unlike the candidates; what it means decides.
    const std::string typed = meaning(before), shared = meaning(common);
    p.replace = shared.size() > typed.size() && shared.starts_with(typed);
    for (const auto& c : candidates) p.replace = p.replace && meaning(c).starts_with(shared);
  }
  if (p.replace) p.text = common;
  for (const auto& c : candidates) p.list.push_back(listedPart(c));
  return p;
}

std::string ColumnList(const std::vector<std::string>& items, int width) {
  std::vector<std::string> shown;
  size_t widest = 0;
  for (const auto& i : items) {
    shown.push_back(TerminalSafeLine(i));
    widest = std::max(widest, cells(shown.back()));
  }
  size_t col = widest + 2;
  size_t perLine = std::max<size_t>(1, (width > 0 ? static_cast<size_t>(width) : 80) / col);
  size_t rows = (shown.size() + perLine - 1) / perLine;
  std::string out;
  for (size_t r = 0; r < rows; r++) {
    std::string line;
    for (size_t c = 0; c < perLine; c++) {
      size_t i = c * rows + r;  // down the columns, as shells list
      if (i >= shown.size()) break;
      line += shown[i];
      if ((c + 1) * rows + r < shown.size()) line += std::string(col - cells(shown[i]), ' ');
    }
    out += line + "\n";
  }
  return out;
}

struct LineEditor::Impl {
  Options opts;
  EditLine* el = nullptr;
  History* hist = nullptr;
  std::wstring prompt;
  std::mbstate_t mbs{};
  bool interrupted = false;
  bool eof = false;
  int readErr = 0;
  std::string oldLocale;
  bool closed = false;
  FILE* streams[3] = {nullptr, nullptr, nullptr};

  static Impl* of(EditLine* el) {
    void* p = nullptr;
    el_get(el, EL_CLIENTDATA, &p);
    return static_cast<Impl*>(p);
  }

  static wchar_t* promptFn(EditLine* el) { return const_cast<wchar_t*>(of(el)->prompt.c_str()); }

  void writeOut(std::string_view s) const {
    if (!s.empty()) (void)WriteAll(opts.outFd, s, "terminal");
  }

  int width() const {
    winsize ws{};
    if (::ioctl(opts.outFd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
  }

  // libedit's character source.
  static int getChar(EditLine* el, wchar_t* out) {
    Impl* im = of(el);
    for (;;) {
      pollfd fds[2] = {{im->opts.inFd, POLLIN, 0}, {gSigPipe[0], POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        im->readErr = errno;
        return -1;
      }
      if (fds[1].revents & POLLIN) {
        bool resized = false, interrupt = false;
        unsigned char b;
        while (::read(gSigPipe[0], &b, 1) == 1) {
          if (b == SIGWINCH) resized = true;
          if (b == SIGINT) interrupt = true;
        }
        if (resized) {
          el_resize(el);
          if (im->opts.onResize) im->opts.onResize();
          // The line is drawn again from its first column.
          im->writeOut("\r\033[K");
          el_set(el, EL_REFRESH);
        }
        if (interrupt) {
          *out = L'\x03';  // the key bound to dropping the line
          return 1;
        }
        continue;
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        char b;
        ssize_t r = ::read(im->opts.inFd, &b, 1);
        if (r == 0) {
          im->eof = true;
          return 0;
        }
        if (r < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          im->readErr = errno;
          return -1;
        }
        wchar_t wc = 0;
        size_t k = std::mbrtowc(&wc, &b, 1, &im->mbs);
        if (k == static_cast<size_t>(-2)) continue;  // more bytes of this character to come
        if (k == static_cast<size_t>(-1)) {          // not UTF-8: dropped
          im->mbs = {};
          continue;
        }
        *out = wc;
        return 1;
      }
    }
  }

  static unsigned char completeFn(EditLine* el, int) {
    Impl* im = of(el);
    if (!im->opts.complete) return CC_NORM;
    const LineInfo* li = el_line(el);
    std::string before(li->buffer, static_cast<size_t>(li->cursor - li->buffer));
    CompletionPlan plan = PlanCompletion(before, im->opts.complete(before), im->opts.meaning);
    if (plan.replace) {
      const LineInfoW* wi = el_wline(el);
      el_deletestr(el, static_cast<int>(wi->cursor - wi->buffer));
      el_insertstr(el, plan.text.c_str());
    }
    if (!plan.list.empty()) {
      im->writeOut("\n" + ColumnList(plan.list, im->width()));
      return CC_REDISPLAY;
    }
    return CC_REFRESH;
  }

  static unsigned char interruptFn(EditLine* el, int) {
    Impl* im = of(el);
    im->interrupted = true;
    return CC_EOF;
  }
};

LineEditor::LineEditor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LineEditor::~LineEditor() { Close(); }

Result<std::unique_ptr<LineEditor>> LineEditor::Open(Options opts) {
  if (!::isatty(opts.inFd) || !::isatty(opts.outFd)) return MakeError("line editor needs a terminal");
  auto im = std::make_unique<Impl>();
  im->opts = std::move(opts);
  const char* cur = std::setlocale(LC_CTYPE, nullptr);
  im->oldLocale = cur != nullptr ? cur : "C";
  // Typed text is UTF-8: without a UTF-8 character type libedit drops or
  // mangles every byte above 0x7F.
  if (std::setlocale(LC_CTYPE, "") == nullptr || !isUTF8Locale()) {
    if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) std::setlocale(LC_CTYPE, "C.utf8");
  }
  if (gSigPipe[0] < 0) {
    if (::pipe2(gSigPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      std::setlocale(LC_CTYPE, im->oldLocale.c_str());
      return SysError("pipe", "");
    }
  }
  int inFd = ::dup(im->opts.inFd), outFd = ::dup(im->opts.outFd), errFd = ::dup(im->opts.outFd);
  FILE* fin = inFd >= 0 ? ::fdopen(inFd, "r") : nullptr;
  FILE* fout = outFd >= 0 ? ::fdopen(outFd, "w") : nullptr;
  FILE* ferr = errFd >= 0 ? ::fdopen(errFd, "w") : nullptr;
  EditLine* el = fin && fout && ferr ? el_init("tw", fin, fout, ferr) : nullptr;
  if (el == nullptr) {
    for (FILE* f : {fin, fout, ferr}) if (f) ::fclose(f);
    std::setlocale(LC_CTYPE, im->oldLocale.c_str());
    return MakeError("cannot start the line editor");
  }
  // el_end closes nothing it was given; the streams are closed by Close.
  im->el = el;
  im->streams[0] = fin;
  im->streams[1] = fout;
  im->streams[2] = ferr;
  el_set(el, EL_CLIENTDATA, im.get());
  el_set(el, EL_EDITOR, "emacs");
  el_set(el, EL_SIGNAL, 0);
  el_wset(el, EL_PROMPT, &Impl::promptFn);
  el_wset(el, EL_GETCFN, &Impl::getChar);
  im->hist = history_init();
  HistEvent ev;
  history(im->hist, &ev, H_SETSIZE, 1000);
  el_set(el, EL_HIST, history, im->hist);
  el_set(el, EL_ADDFN, "tw-complete", "complete the word", &Impl::completeFn);
  el_set(el, EL_BIND, "^I", "tw-complete", nullptr);
  el_set(el, EL_ADDFN, "tw-interrupt", "drop the line", &Impl::interruptFn);
  el_set(el, EL_BIND, "^C", "tw-interrupt", nullptr);
  // Ctrl-D ends input only on an empty line; elsewhere it deletes.
  el_set(el, EL_BIND, "^D", "em-delete-or-list", nullptr);
  return std::unique_ptr<LineEditor>(new LineEditor(std::move(im)));
}

Result<LineEditor::Read> LineEditor::ReadLine(const std::string& prompt, std::string* line) {
  Impl& im = *impl_;
  line->clear();
  if (im.closed) return MakeError("line editor is closed");
  // The prompt as wide characters (UTF-8 typed by us).
  im.prompt.clear();
  std::mbstate_t st{};
  const char* p = prompt.c_str();
  wchar_t wc;
  size_t left = prompt.size();
  while (left > 0) {
    size_t k = std::mbrtowc(&wc, p, left, &st);
    if (k == static_cast<size_t>(-1) || k == static_cast<size_t>(-2)) {
      im.prompt.push_back(L'?');
      st = {};
      k = 1;
    } else if (k == 0) {
      k = 1;
    } else {
      im.prompt.push_back(wc);
    }
    p += k;
    left -= k;
  }
  im.interrupted = false;
  im.eof = false;
  im.readErr = 0;
  im.mbs = {};
  // Ctrl-C and resizes reach the character source through the pipe while
  // the line is read; the previous handlers come back afterwards.
  struct sigaction sa {}, oldInt{}, oldWinch{};
  sa.sa_handler = pipeHandler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &oldInt);
  ::sigaction(SIGWINCH, &sa, &oldWinch);
  int count = 0;
  const wchar_t* got = el_wgets(im.el, &count);
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGWINCH, &oldWinch, nullptr);
  if (im.interrupted) {
    im.writeOut("^C\n");
    return Read::Interrupted;
  }
  if (im.readErr != 0) {
    errno = im.readErr;
    return SysError("read", "terminal");
  }
  if (got == nullptr || count <= 0) {
    if (!im.eof) im.writeOut("\n");
    return Read::EndOfInput;
  }
  std::wstring w(got, static_cast<size_t>(count));
  while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r')) w.pop_back();
  std::string out;
  char buf[MB_LEN_MAX];
  std::mbstate_t ost{};
  for (wchar_t c : w) {
    size_t k = std::wcrtomb(buf, c, &ost);
    if (k == static_cast<size_t>(-1)) {
      ost = {};
      continue;
    }
    out.append(buf, k);
  }
  *line = std::move(out);
  return Read::Line;
}

void LineEditor::AddHistory(const std::string& line) {
  if (impl_->closed || impl_->hist == nullptr) return;
  HistEvent ev;
  history(impl_->hist, &ev, H_ENTER, line.c_str());
}

void LineEditor::Close() {
  if (!impl_ || impl_->closed) return;
  impl_->closed = true;
  if (impl_->el != nullptr) el_end(impl_->el);  // puts the terminal's mode back
  if (impl_->hist != nullptr) history_end(impl_->hist);
  impl_->el = nullptr;
  impl_->hist = nullptr;
  for (FILE*& f : impl_->streams) {
    if (f != nullptr) ::fclose(f);
    f = nullptr;
  }
  std::setlocale(LC_CTYPE, impl_->oldLocale.c_str());
}

}  // namespace tw
