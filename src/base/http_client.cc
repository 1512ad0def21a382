// HttpClient: requests, responses and redirects over the transport of
// http_transport.cc.
#include "base/http_client.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>

#include "base/deadline.h"
#include "base/files.h"
#include "base/http_transport.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/time_format.h"

namespace tw {
namespace {

using httpinternal::Conn;
using httpinternal::Limits;
using httpinternal::ReadFunc;
using httpinternal::TransportError;

// Bounds the unfinished part of a line while its end is still awaited; status, header, chunk-size
// and trailer lines use it.
constexpr size_t kMaxHeaderLine = 64 * 1024;
// Bounds the sum of the line lengths in one head or one trailer block, so many short lines cannot
// grow memory without end.
constexpr size_t kMaxHeaderBytes = 1 << 20;
constexpr size_t kReadChunk = 64 * 1024;

// "GET" -> "Get", as the error texts name the method.
std::string methodTitle(const std::string& method) {
  std::string m = ToLowerASCII(method);
  if (!m.empty()) m[0] = static_cast<char>(m[0] - 'a' + 'A');
  return m;
}

// Builds the path and query for the request line. An empty path becomes "/", ForceQuery keeps a
// bare "?", and the fragment is left out because it is not sent in HTTP.
std::string requestTarget(const URL& u) {
  std::string t = EscapePath(u.Path);
  if (t.empty() || t[0] != '/') t.insert(0, "/");
  if (u.ForceQuery || !u.RawQuery.empty()) t += "?" + u.RawQuery;
  return t;
}

// The URL without user information, as errors show it.
std::string displayURL(URL u) {
  // The user name stays and what follows the first colon is masked, so "bob:pw" becomes "bob:***".
  if (!u.User.empty()) {
    auto colon = u.User.find(':');
    if (colon != std::string::npos) u.User = u.User.substr(0, colon) + ":***";
  }
  u.Fragment.clear();
  return u.String();
}

// Reads lines and bytes from a connection (or any byte source) through one
// buffer.
class Reader {
 public:
  // Keeps a reference to the connection, so the Conn object must outlive the reader's last read.
  // Moving the unique_ptr that owns it does no harm, since the object itself stays where it is.
  explicit Reader(Conn& c) : read_([&c](char* buf, size_t n) { return c.Read(buf, n); }) {}
  explicit Reader(ReadFunc read) : read_(std::move(read)) {}

  // One line without its CRLF (or LF). The end of the stream before a line
  // ends is an error.
  Result<std::string> Line(size_t max) {
    // Looks for a line end in what is buffered and reads more until one turns up. Bytes after the
    // newline stay in the buffer for the next call, so head and body can arrive in one read.
    for (;;) {
      auto nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Checked while no newline is buffered. Line(2) can therefore be called with much more data
      // waiting, as long as that data contains a line end.
      if (buf_.size() - pos_ > max) return protocol("header line too long");
      auto n = fill();
      if (!n) return n.error();
      if (*n == 0) return protocol("unexpected end of response");
    }
  }

  // Buffered bytes first, then at most one read; empty at the end of the
  // stream.
  Result<std::string_view> Some(size_t max) {
    // Reads from the source when the buffer is used up and not before, so bytes that came in with
    // the head are handed out first.
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
      auto n = fill();
      if (!n) return n.error();
      if (*n == 0) return std::string_view();
    }
    size_t take = std::min(max, buf_.size() - pos_);
    // The view points into buf_ and is valid until the next Line or Some call, which may clear or
    // grow the buffer. Callers must use it up before reading on.
    std::string_view v(buf_.data() + pos_, take);
    pos_ += take;
    return v;
  }

  // Nothing read past the answer (a kept connection starts clean).
  bool Drained() const { return pos_ == buf_.size(); }
  // Whether anything at all came from the peer.
  bool Received() const { return received_; }

  static Err protocol(std::string text) {
    return Err(TransportError(HttpErrorKind::Protocol, std::move(text)));
  }

 private:
  // Appends one read to the buffer. Unread bytes keep their place, and the storage starts over
  // once everything has been consumed.
  Result<size_t> fill() {
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    size_t old = buf_.size();
    buf_.resize(old + kReadChunk);
    auto n = read_(buf_.data() + old, kReadChunk);
    // Cuts the buffer back to what really arrived; after a failed read it has its old size again,
    // without zero padding that could pass for data.
    buf_.resize(old + (n ? *n : 0));
    // HttpClient uses this flag to tell a dead kept connection, on which a request may be
    // repeated, from one that had begun to answer.
    if (n && *n > 0) received_ = true;
    return n;
  }

  ReadFunc read_;
  std::string buf_;
  size_t pos_ = 0;
  bool received_ = false;
};

// Hands body bytes to the sink or the response, within the limit.
class BodyWriter {
 public:
  BodyWriter(const HttpRequest& req, HttpResponse* resp) : req_(req), resp_(resp) {}
  // The limit is tested before anything is passed on, so a chunk that crosses it is dropped whole:
  // with a limit of 10 and 8 bytes written, a chunk of 3 fails and the total stays 8. A negative
  // limit means none.
  Err Put(std::string_view chunk) {
    if (chunk.empty()) return {};
    if (req_.maxBodyBytes >= 0 && static_cast<int64_t>(written_ + chunk.size()) > req_.maxBodyBytes) {
      return tooLarge();
    }
    written_ += chunk.size();
    if (req_.sink) {
      // The sink's own error is kept as the cause, and the Sink kind sets it apart from a network
      // failure.
      if (Err e = req_.sink(chunk)) return Err(TransportError(HttpErrorKind::Sink, e.Text(), e));
      return {};
    }
    resp_->body.append(chunk);
    return {};
  }
  Err tooLarge() const {
    return Err(TransportError(HttpErrorKind::BodyTooLarge,
                              "response body larger than " + std::to_string(req_.maxBodyBytes) + " bytes"));
  }

 private:
  const HttpRequest& req_;
  HttpResponse* resp_;
  size_t written_ = 0;
};

// Parses a whole non-negative number: in base 16 "1a" gives 26, while "0x1a" fails because parsing
// stops at the "x". Empty text, a minus sign, trailing characters and overflow are errors as well.
Result<int64_t> parseLength(std::string_view text, int base) {
  // The trimmed copy outlives the view of it.
  const std::string trimmed = TrimSpace(text);
  std::string_view s = trimmed;
  int64_t v = 0;
  if (s.empty()) return Reader::protocol("bad length");
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) {
    return Reader::protocol("bad length \"" + TerminalSafeLine(std::string(s)) + "\"");
  }
  return v;
}

// Decodes a chunked body. For "5;x=1", "hello", "0" and an empty line, it drops the extension
// after ";", passes on five bytes, reads the CRLF behind them, stops at size zero and then reads
// the trailers.
Err readChunked(Reader& rd, BodyWriter& w) {
  for (;;) {
    auto line = rd.Line(kMaxHeaderLine);
    if (!line) return line.error();
    std::string_view size = *line;
    size = size.substr(0, size.find(';'));
    auto n = parseLength(size, 16);
    if (!n) return n.error();
    if (*n == 0) break;
    int64_t left = *n;
    while (left > 0) {
      // Some may return less than asked for, so a chunk can reach the writer in several parts;
      // asking for no more than `left` keeps the following CRLF out of the data.
      auto part = rd.Some(static_cast<size_t>(std::min<int64_t>(left, kReadChunk)));
      if (!part) return part.error();
      if (part->empty()) return Reader::protocol("unexpected end of chunked body");
      if (Err e = w.Put(*part)) return e;
      left -= static_cast<int64_t>(part->size());
    }
    // The line break after the data must come at once. Text before it means that the chunk was
    // longer than its declared size.
    auto crlf = rd.Line(2);
    if (!crlf) return crlf.error();
    if (!crlf->empty()) return Reader::protocol("malformed chunked body");
  }
  // Trailers, up to the empty line.
  for (size_t total = 0;;) {
    auto line = rd.Line(kMaxHeaderLine);
    if (!line) return line.error();
    if (line->empty()) return {};
    // Trailers are counted against the limit and then discarded; they do not reach the response's
    // headers.
    total += line->size();
    if (total > kMaxHeaderBytes) return Reader::protocol("response trailers too large");
  }
}

// `delimited`: the body's end was known (a length, chunks, or no body), so
// the connection can carry another exchange.
Err readBody(Reader& rd, const HttpRequest& req, const std::string& method, HttpResponse* resp, bool* delimited) {
  // Decides where the body ends, in this order: no body by method or status, then chunked coding,
  // then Content-Length, then the end of the stream. Chunked coming first means that a
  // Content-Length sent beside it is ignored.
  BodyWriter w(req, resp);
  int s = resp->status;
  *delimited = true;
  // These answers have no body even if a Content-Length is present: for HEAD it tells the size a
  // GET would have. Waiting for those bytes would hang until the timeout.
  if (method == "HEAD" || s == 204 || s == 304 || (s >= 100 && s < 200)) return {};
  std::string te = ToLowerASCII(resp->headers.Get("Transfer-Encoding"));
  if (te.find("chunked") != std::string::npos) return readChunked(rd, w);
  *delimited = false;
  int64_t length = -1;
  for (const auto& [k, v] : resp->headers.fields()) {
    if (!EqualFold(k, "Content-Length")) continue;
    auto n = parseLength(v, 10);
    if (!n) return n.error();
    // Repeated equal lengths are accepted. Different ones are refused, because they leave it open
    // where the body ends and the next answer begins.
    if (length >= 0 && *n != length) return Reader::protocol("conflicting Content-Length");
    length = *n;
  }
  // A declared length over the limit fails before any body byte is read or reserved.
  if (length >= 0 && req.maxBodyBytes >= 0 && length > req.maxBodyBytes) return w.tooLarge();
  // One allocation for a body of known length: growing a large body step by
  // step costs more in copies and page faults than the transfer itself.
  if (length > 0 && !req.sink) {
    // The server's number is not taken at its word: without a limit, a declared 10 GiB reserves 16
    // MiB, and the string grows further as data really arrives.
    int64_t cap = req.maxBodyBytes >= 0 ? req.maxBodyBytes : int64_t{16} << 20;
    resp->body.reserve(static_cast<size_t>(std::min(length, cap)));
  }
  *delimited = length >= 0;
  int64_t got = 0;
  for (;;) {
    size_t want = kReadChunk;
    if (length >= 0) {
      // Tested before reading, so a zero length needs no read, and a finished body does not wait
      // for bytes the server will not send.
      if (got == length) return {};
      // Asking for no more than the remainder leaves the next pipelined answer in the reader's
      // buffer.
      want = static_cast<size_t>(std::min<int64_t>(length - got, kReadChunk));
    }
    auto part = rd.Some(want);
    if (!part) return part.error();
    // An empty part is the end of the stream: too early when a length was promised, otherwise the
    // regular end of the body.
    if (part->empty()) {
      if (length >= 0) return Reader::protocol("unexpected end of body");
      return {};
    }
    if (Err e = w.Put(*part)) return e;
    got += static_cast<int64_t>(part->size());
  }
}

// Parses a status line and headers into the response and goes round again after an interim answer.
// It stops behind the empty line, so the reader is then at the first body byte.
Err readHead(Reader& rd, HttpResponse* resp) {
  for (;;) {
    auto line = rd.Line(kMaxHeaderLine);
    if (!line) return line.error();
    std::string_view l = *line;
    // The shortest line accepted is "HTTP/1.1 200" with 12 characters; the size test also makes
    // l[8], the blank after the version, safe to read.
    if (!HasPrefix(l, "HTTP/1.") || l.size() < 12 || l[8] != ' ') {
      return Reader::protocol("malformed status line \"" + TerminalSafeLine(std::string(l.substr(0, 80))) + "\"");
    }
    // The code is the whole word after the version, exactly three digits.
    std::string_view code = l.substr(9, l.find(' ', 9) == std::string_view::npos ? std::string_view::npos
                                                                                 : l.find(' ', 9) - 9);
    int status = 0;
    auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
    // from_chars accepts a minus sign and leading zeros, so the length test alone is not enough:
    // "-12" and "099" have three characters and fail on being below 100.
    if (code.size() != 3 || ec != std::errc() || p != code.data() + code.size() || status < 100) {
      return Reader::protocol("malformed status code \"" + TerminalSafeLine(code.substr(0, 80)) + "\"");
    }
    resp->status = status;
    // The reason phrase comes from the server and ends up in messages.
    resp->statusText = TerminalSafeLine(TrimSpace(l.substr(9)));
    // Starts afresh for each head, so headers of an interim answer do not mix with those of the
    // final one.
    resp->headers = HttpHeaders();
    size_t total = 0;
    for (;;) {
      auto h = rd.Line(kMaxHeaderLine);
      if (!h) return h.error();
      if (h->empty()) break;
      total += h->size();
      if (total > kMaxHeaderBytes) return Reader::protocol("response headers too large");
      // A folded continuation (obs-fold) or white space between the name and
      // its colon is refused (RFC 9112): readers that disagree on them can be
      // told different headers.
      auto colon = h->find(':');
      // In "Foo : bar" the first blank is at 3, before the colon at 4, so the line is refused; in
      // "Foo: bar" the blank follows the colon. front() is safe because the empty line has left
      // the loop already.
      if (h->front() == ' ' || h->front() == '\t' ||
          (colon != std::string::npos && h->find_first_of(" \t") < colon)) {
        return Reader::protocol("malformed header line \"" + TerminalSafeLine(std::string_view(*h).substr(0, 80)) +
                                "\"");
      }
      if (colon == std::string::npos || colon == 0) continue;  // tolerate junk lines
      // Repeated names are added as separate fields, which readBody needs to compare several
      // Content-Length values.
      resp->headers.Add(TrimSpace(std::string_view(*h).substr(0, colon)),
                        TrimSpace(std::string_view(*h).substr(colon + 1)));
    }
    // Interim answers (100 Continue, 103 Early Hints) precede the real one.
    if (status >= 100 && status < 200 && status != 101) continue;
    return {};
  }
}

}  // namespace

// Parses one response from any byte source. The reader lives for this call, so bytes it took in
// beyond the response are lost to the caller.
Err httpinternal::ReadResponse(ReadFunc read, const HttpRequest& req, const std::string& method,
                               HttpResponse* resp, bool* delimited) {
  Reader rd(std::move(read));
  if (Err e = readHead(rd, resp)) return e;
  return readBody(rd, req, method, resp, delimited);
}

namespace {

// Sends `size` bytes of the file from its start.
Err writeBodyFile(Conn& conn, int fd, int64_t size, const std::string& path) {
  // The size has already been sent as Content-Length, so exactly that many bytes must follow: a
  // file that grew is cut off at `size`, and one that shrank is an error.
  std::string buf(kReadChunk, '\0');
  for (int64_t off = 0; off < size;) {
    // pread leaves the descriptor's position alone, so a second attempt on a new connection can
    // send the same open file from its start.
    ssize_t n = ::pread(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(size - off, kReadChunk)), off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", path);
    if (n == 0) return Errorf("read {}: file shrank while sending", path);
    if (Err e = conn.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return e;
    off += n;
  }
  return {};
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The wake-up of a wait that the context's cancellation ends: one
// eventfd per thread, made on first use and reset after an exchange that it
// woke, instead of a pipe made and closed for every exchange.
int threadWakeFd() {
  // Non-blocking, so that the read which resets it cannot hang. If eventfd fails the descriptor is
  // negative, and cancelWake skips its writes and reads.
  thread_local UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return fd.get();
}

// Wakes an exchange's waits when the context is cancelled, through the
// thread's eventfd; resets it on leaving when it fired. Dropping the
// registration waits for a callback that is running, so after that nothing
// writes any more.
class cancelWake {
 public:
  // The callback holds copies of the descriptor and of the shared flag instead of a pointer to
  // this object.
  explicit cancelWake(const Context& ctx) : fd_(threadWakeFd()), woken_(std::make_shared<std::atomic<bool>>(false)) {
    reg_ = ctx.OnCancel([fd = fd_, woken = woken_] {
      woken->store(true);  // before the write, so the reset never misses it
      if (fd >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
      }
    });
  }
  ~cancelWake() {
    // The registration goes first. If the counter were reset before that, a late callback could
    // write again and wake the next exchange on this thread for no reason.
    reg_ = Context::Registration();
    if (woken_->load() && fd_ >= 0) {
      uint64_t n;
      // Reading sets the eventfd's counter back to zero; a count left over would keep the
      // descriptor readable for later exchanges.
      [[maybe_unused]] auto r = ::read(fd_, &n, sizeof n);
    }
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::shared_ptr<std::atomic<bool>> woken_;
  Context::Registration reg_;
};

}  // namespace

// Idle connections by scheme and host, for clients with keepAlive.
struct HttpConnPool {
  // Bounds the idle connections kept per key, not those in use at one time.
  static constexpr size_t kPerHost = 4;
  // Guards `idle`, which concurrent requests reach through Take and Put.
  std::mutex mu;
  std::map<std::string, std::vector<std::unique_ptr<Conn>>> idle;

  // Hands out the connection returned last and drops broken ones on the way. The caller owns the
  // result; null means that it has to dial.
  std::unique_ptr<Conn> Take(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = idle.find(key);
    while (it != idle.end() && !it->second.empty()) {
      std::unique_ptr<Conn> c = std::move(it->second.back());
      it->second.pop_back();
      if (!c->IdleBroken()) return c;
    }
    return nullptr;
  }
  void Put(const std::string& key, std::unique_ptr<Conn> c) {
    std::lock_guard<std::mutex> lock(mu);
    auto& list = idle[key];
    // With the list full, the connection is dropped as `c` goes out of scope.
    if (list.size() < kPerHost) list.push_back(std::move(c));
  }
};

std::string HttpError::Text() const { return methodTitle(method_) + " \"" + url_ + "\": " + detail_; }

const HttpError* AsHttpError(const Err& err) { return err.As<HttpError>(); }

// Replaces all fields of that name, whatever their case; the new one goes to the end of the list.
void HttpHeaders::Set(const std::string& name, std::string value) {
  Del(name);
  Add(name, std::move(value));
}

void HttpHeaders::Del(const std::string& name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

// Gives the first match, and "" both for a missing field and for an empty one; Has tells the two
// apart.
std::string HttpHeaders::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool HttpHeaders::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return true;
  }
  return false;
}

// `via` holds the URLs requested so far, the first included. Ten entries thus mean one original
// request and nine followed redirects, and the tenth redirect is refused.
Err DefaultHttpRedirectPolicy(const URL&, const std::vector<URL>& via) {
  if (via.size() >= 10) return MakeError("stopped after 10 redirects");
  return {};
}

HttpClient::HttpClient(HttpClientOptions opts) : opts_(std::move(opts)) {
  // A null pool_ stands for "no keep-alive" in the rest of the class, including the Connection
  // header that Do sends.
  if (opts_.keepAlive) pool_ = std::make_shared<HttpConnPool>();
}

// Runs one request and its redirects, one pass of the outer loop per URL. `req` is a copy of its
// own because redirects change its method, body and headers. Timeout and cancellation are set up
// once before the loop, so all hops share one deadline.
Result<HttpResponse> HttpClient::Do(const Context& ctx, HttpRequest req) const {
  req.method = ToUpperASCII(req.method);
  auto parsed = ParseURL(req.url);
  // Captures `req` by reference, so an error after a redirect names the method in use by then.
  auto fail = [&](HttpErrorKind kind, const std::string& url, std::string detail, Err cause = {}) {
    return Err(HttpError(kind, req.method, url, std::move(detail), std::move(cause)));
  };
  if (!parsed) return fail(HttpErrorKind::InvalidURL, req.url, parsed.error().Text(), parsed.error());

  auto timeout = req.timeout.count() > 0 ? req.timeout : opts_.timeout;
  Limits limits;
  limits.ctx = ctx;
  limits.until = DeadlineAfter(Clock::now(), ToDuration(timeout));
  limits.timeoutText = FormatDuration(timeout);
  // The earlier of the two deadlines holds, and the flag records that it came from the context and
  // not from the timeout.
  if (auto d = ctx.Deadline(); d && *d < limits.until) {
    limits.until = *d;
    limits.contextDeadline = true;
  }
  cancelWake wake(ctx);
  limits.cancelFd = wake.fd();

  URL u = *parsed;
  const std::string firstHost = u.Host;
  std::vector<URL> via;
  for (;;) {
    std::string shown = displayURL(u);
    // Inside the loop, since a redirect may lead to another scheme or to a URL without a host.
    if (u.Scheme != "http" && u.Scheme != "https") {
      return fail(HttpErrorKind::InvalidURL, shown, "unsupported protocol scheme \"" + u.Scheme + "\"");
    }
    if (u.Hostname().empty()) return fail(HttpErrorKind::InvalidURL, shown, "no host in request URL");
    via.push_back(u);

    std::string port = u.Port();
    if (port.empty()) port = u.Scheme == "https" ? "443" : "80";
    // Turns a transport error into an HttpError of the same kind for the URL now being requested.
    // The inner cause is passed on where there is one, otherwise the error itself.
    auto transportFail = [&](const Err& e) {
      if (auto* t = e.As<TransportError>()) return fail(t->kind, shown, t->detail, t->cause ? t->cause : e);
      return fail(HttpErrorKind::Protocol, shown, e.Text(), e);
    };

    std::string head = req.method + " " + requestTarget(u) + " HTTP/1.1\r\nHost: " + u.Host + "\r\n";
    if (!req.headers.Has("User-Agent")) head += "User-Agent: " + opts_.userAgent + "\r\n";
    for (const auto& [k, v] : req.headers.fields()) {
      // These three are written here from the URL, the body and the pool setting; a caller's copy
      // would send them twice, possibly with other values.
      if (EqualFold(k, "Host") || EqualFold(k, "Content-Length") || EqualFold(k, "Connection")) continue;
      head += k + ": " + v + "\r\n";
    }
    // Until the answer's head has ended, the head's own limit holds.
    Limits headLimits = limits;
    // A timeout set on the request itself replaces the head limit; otherwise the head limit
    // applies if it ends before the overall one.
    if (req.timeout.count() <= 0 && opts_.headTimeout.count() > 0) {
      auto headUntil = DeadlineAfter(Clock::now(), ToDuration(opts_.headTimeout));
      if (headUntil < headLimits.until) {
        headLimits.until = headUntil;
        // The head limit now runs out first, so an expiry must not be put down to the context's
        // deadline.
        headLimits.contextDeadline = false;
        headLimits.timeoutText = FormatDuration(opts_.headTimeout) + " waiting for the response head";
      }
    }
    // Opened again on each hop, so a 307 or 308 sends the file anew. The size is needed before the
    // head is written, because the head carries it.
    UniqueFd bodyFd;
    int64_t bodySize = static_cast<int64_t>(req.body.size());
    if (!req.bodyFile.empty()) {
      bodyFd = UniqueFd(::open(req.bodyFile.c_str(), O_RDONLY | O_CLOEXEC));
      struct stat st {};
      if (!bodyFd.valid() || ::fstat(bodyFd.get(), &st) != 0) {
        Err e = SysError("open", req.bodyFile);
        return fail(HttpErrorKind::Protocol, shown, e.Text(), e);
      }
      bodySize = st.st_size;
    }
    // POST, PUT and PATCH announce a length even when it is zero, so the server does not have to
    // guess whether a body follows; a GET without a body sends none.
    bool withBody = bodySize > 0 || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    if (withBody) head += "Content-Length: " + std::to_string(bodySize) + "\r\n";
    head += pool_ ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    // A small body goes out with the head in one write.
    bool bodyInHead = withBody && !bodyFd.valid() && req.body.size() <= kReadChunk;
    if (bodyInHead) head += req.body;

    const std::string poolKey = u.Scheme + "://" + u.Host;
    std::unique_ptr<Conn> conn;
    // Declared after `conn`, so it is destroyed first, and filled anew on each attempt because it
    // refers to that attempt's connection.
    std::optional<Reader> rd;
    HttpResponse resp;
    bool answeredEarly = false;
    // A kept connection the server closed meanwhile fails before any answer
    // arrives; the request then goes once more on a new connection.
    for (int attempt = 0;; ++attempt) {
      bool reused = false;
      // The pool is asked on the first attempt alone. The second one dials, so `reused` is false
      // there and a further repeat is impossible.
      conn = pool_ && attempt == 0 ? pool_->Take(poolKey) : nullptr;
      if (conn) {
        conn->Rebind(headLimits);
        reused = true;
      } else {
        auto dialed = Conn::Dial(u.Hostname(), port, u.Scheme == "https", opts_.caFile, headLimits);
        if (!dialed) return transportFail(dialed.error());
        conn = std::move(*dialed);
      }
      Err e = conn->Write(head);
      if (!e && withBody && !bodyFd.valid() && !bodyInHead) e = conn->Write(req.body);
      if (!e && bodyFd.valid()) e = writeBodyFile(*conn, bodyFd.get(), bodySize, req.bodyFile);
      const bool sendFailed = static_cast<bool>(e);
      if (!e) e = conn->AwaitAnswer();
      // A new reader and a blank response keep leftovers of a failed attempt out of the next one.
      rd.emplace(*conn);
      resp = HttpResponse();
      resp.url = u.String();
      if (!e) {
        e = readHead(*rd, &resp);
      } else if (sendFailed && !ctx.Error() && !readHead(*rd, &resp)) {
        // The server answered and stopped reading before the body was all
        // sent (413 for a body it will not take): that answer is the
        // outcome, not the broken write.
        answeredEarly = true;
        e = {};
      }
      if (!e) break;
      // Repeats if the connection came from the pool, not a byte was received and the context is
      // still live. Once bytes have come, the server has begun to answer, and the failure is
      // reported.
      if (reused && !rd->Received() && !ctx.Error()) continue;
      return transportFail(e);
    }
    // The head is in, so reading the body falls under the overall deadline again and not under the
    // shorter head limit.
    conn->Rebind(limits);

    std::string location = resp.headers.Get("Location");
    if (opts_.followRedirects && isRedirect(resp.status) && !location.empty()) {
      auto next = ResolveURLReference(u, location);
      if (!next) {
        return fail(HttpErrorKind::Protocol, shown, "failed to parse Location header \"" +
                                                        TerminalSafeLine(location) + "\": " + next.error().Text());
      }
      const HttpRedirectPolicy& policy = opts_.redirectPolicy ? opts_.redirectPolicy : DefaultHttpRedirectPolicy;
      // The policy sees the target before `req` is changed; its error is reported under the
      // redirect's URL.
      if (Err e = policy(*next, via)) return fail(HttpErrorKind::Redirect, displayURL(*next), e.Text(), e);
      // A moved POST becomes a GET without its body, as browsers do; 307
      // and 308 repeat the request as it was.
      if ((resp.status == 301 || resp.status == 302 || resp.status == 303) && req.method != "GET" &&
          req.method != "HEAD") {
        req.method = "GET";
        req.body.clear();
        req.bodyFile.clear();
        req.headers.Del("Content-Type");
      }
      // Credentials are for the host they were meant for.
      if (next->Host != firstHost) {
        req.headers.Del("Authorization");
        req.headers.Del("Cookie");
      }
      // The redirect's own body is not read, so its connection is dropped at the end of this pass
      // instead of going back to the pool.
      u = *next;
      continue;
    }
    // Called for the final answer, after redirects and before its body is read. Its error goes
    // back to the caller as it is, without an HttpError around it.
    if (req.onResponse) {
      if (Err e = req.onResponse(resp)) return e;
    }
    bool delimited = false;
    if (Err e = readBody(*rd, req, req.method, &resp, &delimited)) return transportFail(e);
    // A connection is kept if nothing of this exchange is left on it: the body's end was known,
    // the request was sent in full and no extra bytes are buffered. Otherwise the next request
    // could read those leftovers as its answer.
    if (pool_ && delimited && !answeredEarly && rd->Drained() && !EqualFold(resp.headers.Get("Connection"), "close")) {
      pool_->Put(poolKey, std::move(conn));
    }
    return resp;
  }
}

// Writes all requests to one connection before reading, then reads the answers in the same order.
// On failure `err` is set and `answered` keeps the complete answers before it. Redirects are not
// followed, and the client's timeout covers the whole burst.
HttpClient::Burst HttpClient::DoPipelined(const Context& ctx, const std::vector<HttpRequest>& reqs) const {
  Burst out;
  if (reqs.empty()) return out;
  auto parsed = ParseURL(reqs[0].url);
  const std::string method0 = ToUpperASCII(reqs[0].method);
  // Errors carry the first request's method and URL, whichever request of the burst failed.
  auto fail = [&](HttpErrorKind kind, std::string detail, Err cause = {}) {
    std::string shown = parsed ? displayURL(*parsed) : reqs[0].url;
    return Err(HttpError(kind, method0, shown, std::move(detail), std::move(cause)));
  };
  if (!parsed) {
    out.err = fail(HttpErrorKind::InvalidURL, parsed.error().Text(), parsed.error());
    return out;
  }
  const URL& u0 = *parsed;
  if ((u0.Scheme != "http" && u0.Scheme != "https") || u0.Hostname().empty()) {
    out.err = fail(HttpErrorKind::InvalidURL, "unsupported address for a pipelined burst");
    return out;
  }
  // Every request's head and body, in one buffer kept by the thread: a
  // fresh one per burst costs more in page faults and copies while it grows
  // than the burst's writing.
  thread_local std::string wire;
  wire.clear();
  size_t want = 0;
  // An estimate for one reservation, with 512 bytes per request for its head; a larger head just
  // makes the string grow.
  for (const auto& req : reqs) want += req.body.size() + req.url.size() + 512;
  // Asks to give back a buffer of over 4 MiB when this burst needs less than 1 MiB, so one huge
  // burst does not tie up the thread's memory for good.
  if (wire.capacity() > (4u << 20) && want < (1u << 20)) wire.shrink_to_fit();
  wire.reserve(want);
  std::vector<std::string> methods;
  for (const auto& req : reqs) {
    auto u = ParseURL(req.url);
    // Checked while the buffer is being built, before any connection is taken, so a refused burst
    // has sent nothing.
    if (!u || u->Scheme != u0.Scheme || u->Host != u0.Host || !req.bodyFile.empty() || req.sink) {
      out.err = fail(HttpErrorKind::InvalidURL, "a pipelined burst goes to one host with bodies in memory");
      return out;
    }
    std::string method = ToUpperASCII(req.method);
    wire += method + " " + requestTarget(*u) + " HTTP/1.1\r\nHost: " + u->Host + "\r\n";
    if (!req.headers.Has("User-Agent")) wire += "User-Agent: " + opts_.userAgent + "\r\n";
    for (const auto& [k, v] : req.headers.fields()) {
      if (EqualFold(k, "Host") || EqualFold(k, "Content-Length") || EqualFold(k, "Connection")) continue;
      wire += k + ": " + v + "\r\n";
    }
    if (!req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      wire += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
    }
    // Asked for even without a pool, since the connection has to stay open until the last answer.
    wire += "Connection: keep-alive\r\n\r\n";
    wire += req.body;
    // Kept in upper case for readBody, which must know a HEAD to expect no body after its answer.
    methods.push_back(std::move(method));
  }

  Limits limits;
  limits.ctx = ctx;
  limits.until = DeadlineAfter(Clock::now(), ToDuration(opts_.timeout));
  limits.timeoutText = FormatDuration(opts_.timeout);
  if (auto d = ctx.Deadline(); d && *d < limits.until) {
    limits.until = *d;
    limits.contextDeadline = true;
  }
  cancelWake wake(ctx);
  limits.cancelFd = wake.fd();

  auto transportErr = [&](const Err& e) {
    if (auto* t = e.As<TransportError>()) return fail(t->kind, t->detail, t->cause ? t->cause : e);
    return fail(HttpErrorKind::Protocol, e.Text(), e);
  };
  std::string port = u0.Port();
  if (port.empty()) port = u0.Scheme == "https" ? "443" : "80";
  const std::string poolKey = u0.Scheme + "://" + u0.Host;
  // At most two passes, as in Do. The repeat requires that no byte was received, so `answered` is
  // still empty and no answer can be listed twice.
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Conn> conn = pool_ && attempt == 0 ? pool_->Take(poolKey) : nullptr;
    bool reused = conn != nullptr;
    if (conn) {
      conn->Rebind(limits);
    } else {
      auto dialed = Conn::Dial(u0.Hostname(), port, u0.Scheme == "https", opts_.caFile, limits);
      if (!dialed) {
        out.err = transportErr(dialed.error());
        return out;
      }
      conn = std::move(*dialed);
    }
    Err e = conn->Write(wire);
    if (!e) e = conn->AwaitAnswer();
    // One reader for the whole burst: a single read may bring in several answers, and a reader per
    // answer would lose what it had buffered of the next.
    Reader rd(*conn);
    bool delimited = true;
    for (size_t i = 0; !e && i < reqs.size(); ++i) {
      HttpResponse resp;
      resp.url = reqs[i].url;
      e = readHead(rd, &resp);
      if (!e) e = readBody(rd, reqs[i], methods[i], &resp, &delimited);
      // A body that ends with the stream would swallow the answers behind it, so such an answer
      // counts as an error and is not added.
      if (!e && !delimited) e = Reader::protocol("answer without a length in a pipelined burst");
      if (!e) out.answered.push_back(std::move(resp));
    }
    if (!e) {
      // back() is valid because an empty burst returned at the start and each request has its
      // answer here.
      if (pool_ && rd.Drained() && !EqualFold(out.answered.back().headers.Get("Connection"), "close")) {
        pool_->Put(poolKey, std::move(conn));
      }
      return out;
    }
    // A kept connection the server had closed: the burst once more, new.
    if (reused && !rd.Received() && !ctx.Error()) continue;
    out.err = transportErr(e);
    return out;
  }
}

Result<HttpResponse> HttpClient::Get(const Context& ctx, const std::string& url, HttpHeaders headers) const {
  HttpRequest req;
  req.url = url;
  req.headers = std::move(headers);
  return Do(ctx, std::move(req));
}

Result<HttpResponse> HttpClient::Head(const Context& ctx, const std::string& url, HttpHeaders headers) const {
  HttpRequest req;
  // The method also tells readBody to expect no body, whatever length the answer names.
  req.method = "HEAD";
  req.url = url;
  req.headers = std::move(headers);
  return Do(ctx, std::move(req));
}

Result<HttpResponse> HttpClient::Post(const Context& ctx, const std::string& url, const std::string& contentType,
                                      std::string body, HttpHeaders headers) const {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = std::move(headers);
  // Replaces a Content-Type among `headers`; an empty argument leaves the caller's own in place.
  if (!contentType.empty()) req.headers.Set("Content-Type", contentType);
  req.body = std::move(body);
  return Do(ctx, std::move(req));
}

// Codes not listed give an empty string, so a caller that prints the text has to allow for that.
std::string HttpStatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace tw
