// tw browse: target rules, routes, the changeset lookup and the notes.
#include <algorithm>
#include <filesystem>
#include <ostream>

#include <fmt/format.h>

#include "base/coded_error.h"
#include "base/ids.h"
#include "base/strings.h"
#include "base/text.h"
#include "base/terminal_text.h"
#include "base/url.h"
#include "cli/model.h"
#include "cli/session.h"
#include "cli/slice_records.h"
#include "cli/user_config.h"
#include "cli/validators.h"
#include "cli/web_links.h"
#include "cli/workspace_access.h"
#include "history/browse.h"
#include "proto/core/v1/changeset.pb.h"
#include "proto/core/v1/repository.grpc.pb.h"
#include "proto/core/v1/slice.grpc.pb.h"
#include "rpc/call.h"
#include "rpc/target_policy.h"
#include "workspace/changeset_fetch.h"
#include "workspace/stack_view.h"
#include "workspace/status.h"

namespace tw::history {
namespace {

namespace api = tarnwick::core::v1;
namespace fs = std::filesystem;
using cli::Command;

// First path segments that name pages of the web application.
const std::vector<std::string>& browsePageNames() {
  // These names win over paths in resolveBrowseTarget: "doc/a" is the web page even in a workspace
  // that has a folder "doc". Adding a name here takes it away from relative paths, and from
  // absolute ones whose account has that name.
  static const std::vector<std::string> kNames = {"slices", "doc",    "blogs", "claims",   "login",
                                                  "cli-login", "cs", "changesets", "conversations"};
  return kNames;
}

bool isPageName(const std::string& s) {
  const auto& names = browsePageNames();
  return std::find(names.begin(), names.end(), s) != names.end();
}

// "//cs/ab" becomes "cs/ab", and text made only of slashes becomes empty.
std::string stripLeadingSlashes(std::string s) {
  size_t i = s.find_first_not_of('/');
  return i == std::string::npos ? "" : s.substr(i);
}

// Without a "?" find() gives npos and the whole text is returned.
std::string beforeQuery(const std::string& s) { return s.substr(0, s.find('?')); }

// Equal, or below it.
bool pathContains(const std::string& parent, const std::string& child) {
  // Compares whole segments: "/a/b" and "/a/b/" both contain "/a/b" and "/a/b/c", but not "/a/bc".
  // The root keeps its one slash, since adding another would make "//" and match no ordinary path.
  std::string p = parent;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (child == p) return true;
  return HasPrefix(child, p == "/" ? p : p + "/");
}

// The account of a canonical path: "/vorlin/pricing" gives "vorlin" and "/" gives "". The text
// must not be empty, as the first character is dropped without a test.
std::string firstSegment(const std::string& canonical) {
  std::string s = canonical.substr(1);
  return s.substr(0, s.find('/'));
}

// Takes a readable user configuration as being signed in, without asking the server whether the
// token still works. *cfg is written only when the answer is true.
bool signedIn(const cli::Runner& r, cli::UserConfig* cfg) {
  auto c = cli::readUserConfig(r);
  if (!c) return false;
  *cfg = *c;
  return true;
}

std::string errText(const Err& e) { return TerminalSafeLine(e.Text()); }

Err invalidPath(const std::string& message, const std::string& hint) {
  return Err(Error("invalid_path", message, hint));
}

// The slice that includes the path, most specifically; `home` when none does
// or the slices cannot be listed.
Result<browseTarget> browseTargetForPath(const Context& ctx, const cli::Runner& r, const std::string& path) {
  auto canonical = browseAbsolutePath(r, path);
  if (!canonical) return canonical.error();
  const std::string& c = *canonical;
  std::string account = firstSegment(c);
  // The workspace's own slice is tried first, which needs neither sign-in nor server. Here the
  // first inclusion that matches decides, without weighing how specific it is.
  if (auto ws = cli::readWorkspaceConfig(r); ws && !ws->Account.empty() && ws->IncludedPaths) {
    for (const auto& inc : *ws->IncludedPaths) {
      if (pathContains(inc, c)) return browseTarget{"", ws->Account, ws->Slice, c};
    }
  }
  // Used when the user is not signed in, when the listing fails and when no slice matches. The
  // account is then the first segment of the path.
  browseTarget fallback{"", account, "home", c};
  cli::UserConfig cfg;
  if (!signedIn(r, &cfg)) return fallback;
  // The time limit keeps a slow server from holding up a command that can answer without it.
  // cancel() runs right after the session, before its outcome is looked at.
  auto [limited, cancel] = ctx.WithTimeout(workspace::offlineCallLimit(r));
  std::vector<api::Slice> slices;
  Err failed = cli::withConfigSession(
      r, limited,
      [&](cli::Session& s) -> Err {
        auto listed = cli::listAllSlicesIncluding(s.Ctx(), s.Conn(), account, false);
        if (!listed) return listed.error();
        // Moved out of the session, so the choice below is made after the connection is finished
        // with.
        slices = std::move(*listed);
        return {};
      },
      cfg);
  cancel();
  if (failed) return fallback;
  size_t best = 0;
  const api::Slice* chosen = nullptr;
  for (const auto& s : slices) {
    if (!s.has_definition()) continue;
    for (const auto& inc : s.definition().included_paths()) {
      std::string trimmed = inc;
      while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
      if (!pathContains(trimmed, c)) continue;
      // The longest matching inclusion wins. For /vorlin/pricing/a.go, "/vorlin" has length 7 and
      // "/vorlin/pricing" has 15, so the second is chosen. On equal length the slice listed first
      // stays. The null test lets a first match count even if its length is 0, which would not
      // exceed the initial `best`.
      if (chosen == nullptr || trimmed.size() > best) {
        // Points into `slices`, which must not be changed until the result is built.
        chosen = &s;
        best = trimmed.size();
      }
    }
  }
  if (chosen == nullptr) return fallback;
  return browseTarget{"", account, chosen->ref().slice(), c};
}

// The changeset handle to link for `cs/<selector>`.
Result<std::string> browseChangesetHandle(const Context& ctx, const cli::Runner& r, const std::string& selector) {
  cli::UserConfig cfg;
  if (!signedIn(r, &cfg)) {
    r.errOut() << "note: not signed in, so changeset " << TerminalSafeLine(selector) << " was not checked.\n";
    return selector;
  }
  auto [limited, cancel] = ctx.WithTimeout(workspace::offlineCallLimit(r));
  auto got = workspace::getChangeset(r, limited, selector, cfg);
  cancel();
  if (got) {
    std::string handle = ChangesetLabel(got->id());
    std::string lookup;
    // Tells the user only when the selector can be read as a commit id and is not simply another
    // spelling of the changeset found.
    if (model::CommitIDLookupPrefix(selector, &lookup) && !workspace::sameChangesetSelector(selector, got->id())) {
      r.errOut() << TerminalSafeLine(selector) << " is the commit changeset " << TerminalSafeLine(handle)
                 << " landed as; linking the changeset.\n";
    }
    return handle;
  }
  const Err& err = got.error();
  // Null when the error carries no status, in which case both tests below fail and the warning at
  // the end applies.
  const StatusError* st = StatusOf(err);
  if (st && st->code == StatusCode::NotFound) {
    return Err(Error("changeset_not_found", "no changeset or landed commit " + selector,
                     "Check the id with tw cs list; tw prints changesets as 10 hex characters."));
  }
  if (st && (st->code == StatusCode::PermissionDenied || st->code == StatusCode::Unauthenticated)) {
    return Err(Error("changeset_not_visible", "changeset " + selector + " is in a slice you cannot read",
                     "Sign in with tw auth login, or ask the slice's owner for access."));
  }
  r.errOut() << "warning: could not check changeset " << TerminalSafeLine(selector) << ": " << errText(err) << "\n";
  return selector;
}

// Groups the three answers that mean the link will not work for this user. browseNotes words them
// alike, so the note does not reveal whether a hidden slice exists. A null status counts as
// visible, since it says nothing about access.
bool notVisible(const StatusError* st) {
  return st && (st->code == StatusCode::NotFound || st->code == StatusCode::PermissionDenied ||
                st->code == StatusCode::Unauthenticated);
}

}  // namespace

// A target with an account is a slice, and its `route` is then ignored; without one the route is
// returned as it stands, empty for the home page. The account and slice are escaped as parts of a
// path, the file path as a query value.
std::string browseTarget::webRoute() const {
  if (account.empty()) return route;
  std::string r = "slices/" + PathEscape(account) + "/" + PathEscape(slice);
  if (!path.empty()) r += "?path=" + QueryEscape(path);
  return r;
}

// A query that cannot be parsed counts as having no path. If the parameter is repeated, the first
// value is taken.
std::string browseRoutePathParam(const std::string& route) {
  size_t q = route.find('?');
  if (q == std::string::npos) return "";
  auto values = ParseQuery(route.substr(q + 1));
  if (!values) return "";
  auto it = values->find("path");
  if (it == values->end() || it->second.empty()) return "";
  return it->second.front();
}

// A path with a leading slash is already a repository path and works anywhere. Any other is read
// relative to the current directory and then expressed from the workspace root, whose layout
// mirrors the repository's.
Result<std::string> browseAbsolutePath(const cli::Runner& r, const std::string& path) {
  if (HasPrefix(path, "/")) {
    auto c = cli::CanonicalRepositoryPath(path);
    if (!c) return invalidPath(c.error().Text(), "Pass a path like /account/dir/file.go.");
    return c;
  }
  auto root = cli::workspaceRoot(r);
  if (!root) {
    return invalidPath(fmt::format("{} is not a slice (account:slice), a source path (/account/...), or a web page",
                                   GoQuote(path)),
                       "Relative paths only work inside a tw workspace. Examples: tw browse vorlin:home, tw browse "
                       "/vorlin/pricing, tw browse cs/<id>.");
  }
  fs::path p = path;
  if (!p.is_absolute()) p = fs::path(r.cwd()) / p;
  // Works on the text alone, so the file need not exist and links are not followed. With the
  // current directory at <root>/vorlin/pricing, "../docs" becomes "vorlin/docs" and, with the
  // slash added below, "/vorlin/docs".
  std::string rel = p.lexically_normal().lexically_relative(fs::path(*root).lexically_normal()).generic_string();
  while (rel.size() > 1 && rel.back() == '/') rel.pop_back();
  // Empty means that no relative path could be formed. Testing for "../" with its slash lets a
  // name such as "..notes" through, which lies inside the workspace.
  if (rel.empty() || rel == ".." || HasPrefix(rel, "../")) {
    return invalidPath(fmt::format("{} is outside the current workspace", GoQuote(path)),
                       "Pass an absolute source path such as /account/dir instead.");
  }
  auto c = cli::CanonicalRepositoryPath("/" + rel);
  if (!c) return invalidPath(c.error().Text(), "Pass a path inside the workspace's account directory.");
  return c;
}

// The order of the tests decides what an ambiguous target means: URL, slice, web page, path, then
// --path alone, and last the workspace's own slice. Only slices, paths and changeset pages are
// looked into further; other pages keep the text the user gave, less leading slashes.
Result<browseTarget> resolveBrowseTarget(const Context& ctx, const cli::Runner& r, const std::string& targetIn,
                                         const std::string& pathIn) {
  std::string t = TrimSpace(targetIn);
  std::string p = TrimSpace(pathIn);
  // Has to come before the test for ":", since a URL holds a colon too and would otherwise be
  // parsed as a slice.
  if (t.find("://") != std::string::npos) {
    return Err(Error("invalid_args", "tw browse takes a slice, path, or page, not a full URL",
                     "Pass account:slice, /account/path, or a page such as cs/<id>."));
  }
  if (t.find(':') != std::string::npos) {
    auto ref = cli::ParseSliceRef(t);
    if (!ref) return ref.error();
    browseTarget out{"", ref->account, ref->slice, ""};
    if (!p.empty()) {
      auto abs = browseAbsolutePath(r, p);
      if (!abs) return abs.error();
      out.path = *abs;
    }
    return out;
  }
  if (!t.empty()) {
    if (!p.empty()) {
      return Err(Error("invalid_args", "--path needs a slice target",
                       "Use tw browse account:slice --path /account/path, or pass the path as the target."));
    }
    // The query is cut off first, so "claims?x=1" is still recognised by its first segment
    // "claims", and "/cs/ab" counts as a page despite its leading slash.
    std::string head = stripLeadingSlashes(beforeQuery(t));
    if (!isPageName(head.substr(0, head.find('/')))) return browseTargetForPath(ctx, r, t);
    std::string route = stripLeadingSlashes(t);
    // Split without the query, so that a "/" inside a parameter is not taken for a segment.
    std::vector<std::string> seg = Split(beforeQuery(route), "/");
    // A slice page becomes a slice target, so browseNotes can check it like account:slice; of its
    // query only `path` is kept. "slices/vorlin/new" does not name a slice and stays a plain page.
    if (seg[0] == "slices" && seg.size() >= 3 && !seg[1].empty() && !seg[2].empty() && seg[2] != "new") {
      return browseTarget{"", seg[1], seg[2], browseRoutePathParam(route)};
    }
    // Exactly two segments: "cs/ab" is looked up, while a deeper page such as "cs/ab/x" is passed
    // on unchecked.
    if (seg[0] == "cs" && seg.size() == 2 && !seg[1].empty()) {
      auto handle = browseChangesetHandle(ctx, r, seg[1]);
      if (!handle) return handle.error();
      size_t q = route.find('?');
      // The query is put back behind the handle found, so "cs/<commit>?x=1" keeps its "?x=1" when
      // the commit is replaced by its changeset.
      return browseTarget{"cs/" + *handle + (q == std::string::npos ? "" : route.substr(q)), "", "", ""};
    }
    return browseTarget{route, "", "", ""};
  }
  if (!p.empty()) return browseTargetForPath(ctx, r, p);
  if (auto ws = cli::readWorkspaceConfig(r); ws && !ws->Account.empty() && !ws->Slice.empty()) {
    return browseTarget{"", ws->Account, ws->Slice, ""};
  }
  // With no target, path or workspace slice, every field is empty and webRoute() gives the home
  // page.
  return browseTarget{};
}

// Checks in steps, each depending on the one before: sign-in, connection, slice, then path.
// Whatever fails turns into a note or is passed over, so the link can still be opened.
std::vector<std::string> browseNotes(const Context& ctx, const cli::Runner& r, const browseTarget& t) {
  if (t.account.empty()) return {};
  const std::string label = t.account + "/" + t.slice;
  cli::UserConfig cfg;
  if (!signedIn(r, &cfg)) {
    return {fmt::format("note: not signed in, so {} was not checked. If it is private, the link only works for "
                        "signed-in members of {}.",
                        label, t.account)};
  }
  // One time limit covers the connection and all the calls made on it.
  auto [limited, cancel] = ctx.WithTimeout(workspace::offlineCallLimit(r));
  auto conn = r.dialServer(limited, cfg.ServerAddr);
  if (!conn) {
    // This early return has to release the time limit itself, as the cancel() at the end is not
    // reached.
    cancel();
    return {fmt::format("note: could not reach {} to check {}: {}", TerminalSafeLine(cfg.ServerAddr), label,
                        errText(conn.error()))};
  }
  std::vector<std::string> notes;
  // The calls take their context from the session, so both the token and the time limit apply to
  // each of them.
  cli::Session s(r, cfg, *conn, limited.WithToken(cfg.Token));
  api::SliceRef ref;
  ref.set_account(t.account);
  ref.set_slice(t.slice);
  api::ResolveSliceRequest resolveReq;
  *resolveReq.mutable_ref() = ref;
  auto& slices = s.Client<api::SliceService>();
  auto slice = rpc::Call(s.Conn(), s.Ctx(), "SliceService/ResolveSlice",
                         [&](grpc::ClientContext& c, api::Slice* out) { return slices.ResolveSlice(&c, resolveReq, out); });
  if (!slice) {
    if (notVisible(StatusOf(slice.error()))) {
      notes.push_back(fmt::format("warning: slice {} does not exist or is not visible to you; the link will not "
                                  "work. Check the name with tw slice list {}.",
                                  label, t.account));
    } else {
      notes.push_back(fmt::format("note: could not check {}: {}", label, errText(slice.error())));
    }
  } else {
    // The path is looked up only once the slice is known to be visible; otherwise one cause could
    // give two warnings.
    if (!t.path.empty()) {
      auto& repo = s.Client<api::RepositoryService>();
      api::GetRefRequest refReq;
      refReq.set_ref_name("refs/global/main");
      auto head = rpc::Call(s.Conn(), s.Ctx(), "RepositoryService/GetRef",
                            [&](grpc::ClientContext& c, api::Ref* out) { return repo.GetRef(&c, refReq, out); });
      // If the latest commit cannot be learnt, the path goes unchecked and no note is added.
      if (head && !head->commit_id().empty()) {
        api::ResolvePathRequest pathReq;
        pathReq.set_commit_id(head->commit_id());
        pathReq.set_path(t.path);
        *pathReq.mutable_slice() = ref;
        auto resolved = rpc::Call(s.Conn(), s.Ctx(), "RepositoryService/ResolvePath",
                                  [&](grpc::ClientContext& c, api::ResolvePathResponse* out) {
                                    return repo.ResolvePath(&c, pathReq, out);
                                  });
        const StatusError* st = resolved ? nullptr : StatusOf(resolved.error());
        // Only a definite "not found" is reported. After any other failure nothing is known about
        // the path, so nothing is said.
        if (st && st->code == StatusCode::NotFound) {
          notes.push_back(fmt::format("warning: {} does not exist in {} at the latest published commit (unsubmitted "
                                      "or still-publishing changes are not visible yet).",
                                      TerminalSafeLine(t.path), label));
        }
      }
    }
    if (slice->has_definition() && slice->definition().visibility() == "private") {
      notes.push_back(fmt::format("note: {} is private: the link only works for signed-in members of {}; others see "
                                  "a sign-in prompt.\n      To share it with anyone: tw slice update {}:{} "
                                  "--visibility public",
                                  label, t.account, t.account, t.slice));
    }
  }
  (void)s.Close();
  cancel();
  return notes;
}

// Builds the link before making the notes, so a bad web address fails without a wait for the
// server. The notes come before the link is printed or opened.
Err runBrowse(const Context& ctx, const std::string& webURL, const std::string& target, const std::string& pathFlag,
              bool print, const cli::Runner& r, const cli::Options& opts) {
  auto t = resolveBrowseTarget(ctx, r, target, pathFlag);
  if (!t) return t.error();
  auto link = cli::webRouteURL(webURL, t->webRoute());
  if (!link) return link.error();
  // Quiet mode skips the slice checks themselves, not just their output, and so saves the calls to
  // the server.
  if (!opts.Quiet) {
    for (const auto& note : browseNotes(ctx, r, *t)) r.errOut() << note << "\n";
  }
  if (print) {
    // Standard output gets the link and nothing else, so a script can capture it; the notes went
    // to standard error.
    r.out() << *link << "\n";
    return {};
  }
  if (Err e = cli::openBrowserURL(*link)) {
    std::string hint = "Run tw browse --print";
    // Repeats the target so that the suggested command leads to the same link; with no target the
    // plain command is enough.
    if (!TrimSpace(target).empty()) hint += " " + target;
    return Err(Error("browser_open_failed", "could not open browser: " + e.Text(), hint + " to print the URL."));
  }
  if (!opts.Quiet) r.errOut() << "opened " << *link << "\n";
  return {};
}

std::unique_ptr<cli::Command> browseCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<Command>("browse [account:slice | /account/path | workspace/path | web-page]",
                                       "Open the Tarnwick web UI for a slice, path, or page");
  cmd->Long =
      "Open (or with --print, print) the web UI link for a target.\n\n"
      "Targets:\n"
      "  (none)              the current workspace's slice, or the web home page\n"
      "  account:slice       a slice; add --path to open a file or directory in it\n"
      "  /account/some/path  a source path; opened in the most specific slice you\n"
      "                      can see that includes it (the account's home slice\n"
      "                      otherwise)\n"
      "  some/path           a path relative to the current workspace directory\n"
      "  cs/<id>, slices/..., doc/..., claims, changesets, conversations\n"
      "                      a web app page, as-is\n\n"
      "For slice links it checks, when signed in, that the slice and path exist and\n"
      "warns on stderr if the slice is private (only signed-in members can open it).";
  cmd->Args = cli::MaxArgs(
      1, "tw browse [account:slice | /account/path | workspace/path | web-page] [--path /account/path] [--web-url url] "
         "[--print]");
  // The flags write through raw pointers into these three values. The closure below shares their
  // ownership, which keeps them alive after this function returns for as long as the command can
  // run.
  auto path = std::make_shared<std::string>();
  auto webURL = std::make_shared<std::string>();
  auto print = std::make_shared<bool>(false);
  cmd->Flags().String("path", "", "",
                      "file or directory to open inside the slice (absolute /account/... or workspace-relative)",
                      path.get());
  // The default is worked out when the command is built, from the environment as the runner sees
  // it; --web-url replaces it.
  cmd->Flags().String("web-url", "", rpc::defaultWebURL(r.envLookup()), "web UI base URL", webURL.get());
  cmd->Flags().Bool("print", "", false, "print the URL instead of opening a browser", print.get());
  cmd->Run = [r, opts, path, webURL, print](const Context& ctx, Command&, const std::vector<std::string>& a) -> Err {
    // The target is optional, so a missing argument becomes "", which resolveBrowseTarget reads as
    // no target.
    return runBrowse(ctx, *webURL, a.empty() ? "" : a[0], *path, *print, r, *opts);
  };
  return cmd;
}

}  // namespace tw::history
