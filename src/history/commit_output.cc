/*
 * Turns stored commits into a JSON object or into terminal text, as a one-line list, a detailed
 * view, or a list of detailed views. The list of detailed views calls the detailed printer once
 * per commit, and JSON and detailed text share the same changeset link. In the text forms, ids,
 * names and messages are cleaned for the terminal before colour is added, because cleaning
 * afterwards would also act on the colour codes. Optional parts are left out when empty, so a
 * commit without parents or a changeset has no line or key for them.
 */
#include "history/commit_output.h"

#include <ostream>

#include "base/ids.h"
#include "base/terminal_text.h"
#include "base/strings.h"
#include "base/text.h"
#include "cli/change_list.h"
#include "cli/colour.h"
#include "cli/web_links.h"
#include "proto/core/v1/repository.pb.h"

namespace tw::history {
namespace {

constexpr std::string_view kColorYellow = "\x1b[33m";

// Serves commit, parent and root tree ids alike, so that one full switch changes them all
// together.
std::string shown(std::string_view id, bool full) { return full ? std::string(id) : ShortCommitID(id); }

std::string label(std::string_view text, bool colour) { return cli::Colorize(text, cli::kColorDim, colour); }

}  // namespace

// Gives an empty string when no URL can be built, instead of an error. The JSON then has no
// changeset_url key, and the detailed view still shows the changeset id.
std::string changesetLink(std::string_view changesetID) {
  auto url = cli::webResourceURL("/cs/" + ShortChangesetID(changesetID));
  return url ? *url : std::string();
}

// Values go in as stored, without the cleaning done for the terminal. The keys id, short_id and
// message are written even when empty; the rest depend on there being something to show.
Json commitToOutput(const Commit& c) {
  JSONObject o;
  o.Add("id", c.id());
  o.Add("short_id", ShortCommitID(c.id()));
  if (c.parent_ids_size() > 0) o.Add("parent_ids", std::vector<std::string>(c.parent_ids().begin(), c.parent_ids().end()));
  o.AddOmitEmpty("root_tree_id", c.root_tree_id());
  o.AddOmitEmpty("author", c.author());
  o.AddOmitEmpty("created_at", c.created_at());
  o.Add("message", c.message());
  if (c.changed_paths_size() > 0) {
    o.Add("changed_paths", std::vector<std::string>(c.changed_paths().begin(), c.changed_paths().end()));
  }
  // Presence of the import record decides this, not its content, so git_commit_id is written even
  // if it is empty. The imported message sits beside the commit's own and does not replace it,
  // unlike in the detailed text.
  if (c.has_git_import()) {
    const auto& g = c.git_import();
    JSONObject gi;
    gi.Add("git_commit_id", g.git_commit_id());
    gi.AddOmitEmpty("author_name", g.author_name());
    gi.AddOmitEmpty("author_email", g.author_email());
    gi.AddOmitEmpty("authored_at", g.authored_at());
    gi.AddOmitEmpty("message", g.message());
    o.Add("git_import", std::move(gi).Build());
  }
  if (!c.changeset_id().empty()) {
    o.Add("changeset", ShortChangesetID(c.changeset_id()));
    o.AddOmitEmpty("changeset_url", changesetLink(c.changeset_id()));
  }
  return std::move(o).Build();
}

namespace {

// The first line of a message with text on it: a one-line list keeps each
// commit on one line whatever its message holds.
std::string firstMessageLine(std::string_view msg) {
  // Each pass takes one line and cuts it off with its newline. For "\n  \nFix x\nmore" the first
  // two passes find only blanks and the third returns "Fix x".
  while (!msg.empty()) {
    size_t nl = msg.find('\n');
    std::string_view line = msg.substr(0, nl);
    if (std::string t = TrimSpace(line); !t.empty()) return t;
    // Without this exit a blank last line would never end the loop: npos + 1 wraps to 0, and
    // remove_prefix(0) removes nothing.
    if (nl == std::string_view::npos) break;
    msg.remove_prefix(nl + 1);
  }
  return "";
}

}  // namespace

void printCommitLogOneline(std::ostream& w, const std::vector<Commit>& commits, bool full, bool nameOnly,
                           bool colour) {
  for (const auto& c : commits) {
    std::string suffix;
    if (!c.changeset_id().empty()) {
      suffix = label("  (changeset " + TerminalSafeLine(ShortChangesetID(c.changeset_id())) + ")", colour);
    }
    // Only the first line with text is used, and TerminalSafeLine is applied to it before the
    // suffix, which may already hold colour codes, is added.
    w << cli::Colorize(TerminalSafeLine(shown(c.id(), full)), kColorYellow, colour) << "  "
      << TerminalSafeLine(firstMessageLine(c.message())) << suffix << "\n";
    if (nameOnly) {
      cli::printIndentedPathsColor(w, std::vector<std::string>(c.changed_paths().begin(), c.changed_paths().end()),
                                   "  ", colour);
    }
  }
}

// Writes the header lines first, then the indented message, then the changed paths. Each later
// block starts with its own blank line, so a commit without a message or paths leaves no stray
// gap.
void printCommitDetails(std::ostream& w, const Commit& c, bool full, bool colour) {
  w << label("commit", colour) << " " << cli::Colorize(TerminalSafeLine(shown(c.id(), full)), kColorYellow, colour)
    << "\n";
  if (c.parent_ids_size() > 0) {
    std::vector<std::string> parents;
    for (const auto& p : c.parent_ids()) parents.push_back(TerminalSafeLine(shown(p, full)));
    w << label("Parents:", colour) << " " << Join(parents, " ") << "\n";
  }
  if (!c.root_tree_id().empty()) w << label("Root:", colour) << " " << TerminalSafeLine(shown(c.root_tree_id(), full)) << "\n";
  if (!c.changeset_id().empty()) {
    w << label("Changeset:", colour) << " " << TerminalSafeLine(ShortChangesetID(c.changeset_id())) << " "
      << changesetLink(c.changeset_id()) << "\n";
  }
  if (!c.author().empty()) w << label("Author:", colour) << " " << TerminalSafeLine(c.author()) << "\n";
  // Three spaces after the label line the date up with the author: "Date:" and three spaces take
  // eight columns, as do "Author:" and one.
  if (!c.created_at().empty()) w << label("Date:", colour) << "   " << TerminalSafeLine(c.created_at()) << "\n";
  std::string message = c.message();
  if (c.has_git_import()) {
    const auto& g = c.git_import();
    w << label("Imported:", colour) << " git " << TerminalSafeLine(full ? g.git_commit_id() : ShortCommitID(g.git_commit_id()));
    // The address is printed only along with a name; an import that has an address but no name
    // shows neither.
    if (!g.author_name().empty()) {
      w << " by " << TerminalSafeLine(g.author_name()) << " <" << TerminalSafeLine(g.author_email()) << ">";
    }
    if (!g.authored_at().empty()) w << " on " << TerminalSafeLine(g.authored_at());
    w << "\n";
    // The message from git takes the place of the commit's own, unless it is blank, in which case
    // the commit's message stays.
    if (!TrimSpace(g.message()).empty()) message = g.message();
  }
  if (!TrimSpace(message).empty()) {
    w << "\n";
    // The message is split before cleaning so that its line breaks survive and each line gets the
    // four-space indent.
    for (const auto& piece : Split(message, "\n")) w << "    " << TerminalSafe(piece) << "\n";
  }
  if (c.changed_paths_size() > 0) {
    w << "\n" << "Changed paths:\n";
    cli::printIndentedPathsColor(w, std::vector<std::string>(c.changed_paths().begin(), c.changed_paths().end()),
                                 "  ", colour);
  }
}

void printCommitLogMedium(std::ostream& w, const std::vector<Commit>& commits, bool full, bool nameOnly,
                          bool colour) {
  bool first = true;
  for (const auto& c : commits) {
    // The blank line goes before every commit but the first, so the list neither starts nor ends
    // with a separator.
    if (!first) w << "\n";
    first = false;
    printCommitDetails(w, c, full, colour);
    if (nameOnly && c.changed_paths_size() > 0) {
      w << "\n";
      cli::printIndentedPathsColor(w, std::vector<std::string>(c.changed_paths().begin(), c.changed_paths().end()),
                                   "  ", colour);
    }
  }
}

}  // namespace tw::history
