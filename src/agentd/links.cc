// Rewriting Markdown links to files in a conversation folder into twfile:
// links, which the web application resolves (it cannot open paths on the
// daemon's machine).
#include <filesystem>
#include <optional>

#include "agentd/instructions.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "base/url.h"

namespace tw::agentd {

namespace {

// The conversation folder, absolute and clean; empty when unusable.
std::string workspaceRoot(const std::string& dir) {
  std::string d = TrimSpace(dir);
  if (d.empty()) return "";
  if (!IsAbsPath(d)) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return "";
    d = JoinPath(cwd.string(), d);
  }
  return CleanPath(d);
}

// The local path a link target names, or nullopt when it names none.
std::optional<std::string> workspaceLinkPath(const std::string& target) {
  std::string p = TrimSpace(target);
  if (p.empty() || HasPrefix(p, "twfile:")) return std::nullopt;
  if (HasPrefix(p, "file://")) {
    auto u = ParseURL(p);
    if (!u || u->Scheme != "file" || u->Path.empty()) return std::nullopt;
    if (!u->Host.empty() && u->Host != "localhost") return std::nullopt;
    p = u->Path;
  }
  if (auto decoded = PathUnescape(p)) p = *decoded;
  return p;
}

// The path relative to the root, or nullopt when it lies outside.
std::optional<std::string> workspaceRelpath(const std::string& root, const std::string& path) {
  if (!IsAbsPath(path)) return std::nullopt;
  std::string clean = CleanPath(path);
  std::string rel;
  if (clean == root) return std::nullopt;
  if (root == "/") {
    rel = clean.substr(1);
  } else if (HasPrefix(clean, root + "/")) {
    rel = clean.substr(root.size() + 1);
  } else {
    return std::nullopt;
  }
  // No ".." at all, also where backslashes would spell one (..\..\etc):
  // a link a reader follows on another system must not lead out there. A
  // backslash stays a name character of the file linked to.
  auto in = PathInside(rel, {.noDotDot = true, .backslashSeparates = true});
  if (!in || *in == ".") return std::nullopt;
  return in;
}

std::optional<std::string> rewriteWorkspaceLinkTarget(const std::string& root, std::string_view target) {
  std::string t = TrimSpace(target);
  if (t.size() >= 2 && t.front() == '<' && t.back() == '>') t = TrimSpace(std::string_view(t).substr(1, t.size() - 2));
  size_t hash = t.find('#');
  std::string pathPart = hash == std::string::npos ? t : t.substr(0, hash);
  auto path = workspaceLinkPath(pathPart);
  if (!path) return std::nullopt;
  auto rel = workspaceRelpath(root, *path);
  if (!rel) return std::nullopt;
  std::string out = "twfile:" + *rel;
  if (hash != std::string::npos) out += t.substr(hash);
  return out;
}

// The text with its workspace links rewritten into *out; false, with *out
// untouched, when no link changes (a streamed text is not copied then).
bool rewriteLinks(const std::string& text, const std::string& conversationDir, std::string* result) {
  std::string root = workspaceRoot(conversationDir);
  if (root.empty()) return false;
  // A runtime line can hold 16 MiB: every search below starts past the
  // previous one, so the text is read a bounded number of times, however
  // many unmatched brackets it holds.
  constexpr size_t kUnsearched = std::string::npos - 1;
  std::string out;
  bool changed = false;
  size_t copied = 0;  // text before this is in out
  size_t pos = 0;
  size_t paren = kUnsearched;     // the first ')' from where it was last looked for
  size_t nextLink = kUnsearched;  // the first "](" likewise
  for (;;) {
    size_t open = text.find('[', pos);
    if (open == std::string::npos) break;
    if (open > 0 && text[open - 1] == '!') {
      pos = open + 1;
      continue;
    }
    size_t close = text.find(']', open + 1);
    if (close == std::string::npos) break;
    // Every '[' before `close` pairs with it too, and fails the same way.
    if (close + 1 >= text.size() || text[close + 1] != '(') {
      pos = close + 1;
      continue;
    }
    if (paren == kUnsearched || paren < close + 2) paren = text.find(')', close + 2);
    if (paren == std::string::npos) break;
    size_t end = paren;
    // A target that holds "](" runs into the next link: that one is tried
    // instead (a path never holds it; trying each would read the rest of
    // the text once per bracket).
    if (nextLink == kUnsearched || nextLink < close + 2) nextLink = text.find("](", close + 2);
    if (nextLink != std::string::npos && nextLink + 1 < end) {
      pos = close + 1;
      continue;
    }
    auto target = rewriteWorkspaceLinkTarget(root, std::string_view(text).substr(close + 2, end - close - 2));
    if (!target) {
      pos = close + 1;
      continue;
    }
    out.append(text, copied, close + 2 - copied);
    out += *target;
    copied = end;
    pos = end + 1;
    changed = true;
  }
  if (!changed) return false;
  out.append(text, copied, std::string::npos);
  *result = std::move(out);
  return true;
}

}  // namespace

std::string RewriteWorkspaceMarkdownLinks(const std::string& text, const std::string& conversationDir) {
  std::string out;
  return rewriteLinks(text, conversationDir, &out) ? out : text;
}

void NormalizeWorkspaceEventLinks(RuntimeEvent& ev, const std::string& conversationDir) {
  if (ev.Text.empty() || ToLowerASCII(ev.Role) != "agent") return;
  std::string type = ToLowerASCII(ev.Type);
  if (type != "message" && type != "message_delta") return;
  if (std::string out; rewriteLinks(ev.Text, conversationDir, &out)) ev.Text = std::move(out);
}

}  // namespace tw::agentd
