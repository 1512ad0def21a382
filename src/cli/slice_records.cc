// Slice records, their text form, paged listings and the small parsers of
// slice flags.
#include "cli/slice_records.h"

#include <ostream>
#include <set>

#include <fmt/format.h>
#include <grpcpp/channel.h>

#include "base/coded_error.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "base/url.h"
#include "cli/validators.h"
#include "cli/web_links.h"
#include "proto/core/v1/slice.grpc.pb.h"
#include "rpc/call.h"

namespace tw::cli {
namespace v1 = tarnwick::core::v1;
namespace {

// Turns slice records from the server into a flat output struct, and that struct into JSON or
// terminal text. Both the full text form and the shared listing go through sliceToOutput, so a
// missing part of a record is dealt with in one place. Text from the server is passed through the
// terminal-safe helpers when it is written, not when it is copied, so the struct and its JSON keep
// the raw values. The listing calls collect records in memory and return either the complete list
// or an error.
constexpr int kSlicePageSize = 100;

// Copies the strings, so the output struct does not depend on the lifetime of the message.
std::vector<std::string> copyList(const google::protobuf::RepeatedPtrField<std::string>& list) {
  return std::vector<std::string>(list.begin(), list.end());
}

// Cleans each item separately, before the caller adds its own separators.
std::vector<std::string> safeCells(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& s : list) out.push_back(TerminalSafeLine(s));
  return out;
}

}  // namespace

// Lists the keys ToJSON can write, in the same order, including those it leaves out of a given
// record. A key added there has to be added here as well.
std::vector<std::string> sliceOutput::JSONFields() {
  return {"id",
          "ref",
          "account",
          "slice",
          "version",
          "visibility",
          "ci_daemon_id",
          "ci_daemon_name",
          "ci_daemon_ids",
          "ci_daemon_names",
          "included_paths",
          "required_approvals",
          "required_human_approvals",
          "approvers",
          "required_checks",
          "definition_hash",
          "archived",
          "description",
          "merge_on_submit",
          "former_names",
          "web_url"};
}

Json sliceOutput::ToJSON() const {
  JSONObject o;
  o.Add("id", ID);
  o.Add("ref", Ref);
  o.Add("account", Account);
  o.Add("slice", Slice);
  o.Add("version", Version);
  o.Add("visibility", Visibility);
  o.AddOmitEmpty("ci_daemon_id", CIDaemonID);
  o.AddOmitEmpty("ci_daemon_name", CIDaemonName);
  // The pool lists appear only when they have entries, so a reader must take a missing key as an
  // empty list.
  if (!CIDaemonIDs.empty()) o.Add("ci_daemon_ids", CIDaemonIDs);
  if (!CIDaemonNames.empty()) o.Add("ci_daemon_names", CIDaemonNames);
  o.AddList("included_paths", IncludedPaths);
  o.Add("required_approvals", RequiredApprovals);
  o.Add("required_human_approvals", RequiredHumanApprovals);
  o.AddOmitEmpty("approvers", Approvers);
  o.AddList("required_checks", RequiredChecks);
  o.Add("definition_hash", DefinitionHash);
  // Written only when true; a missing key means the slice is not archived. merge_on_submit, in
  // contrast, is written either way.
  if (Archived) o.Add("archived", true);
  o.AddOmitEmpty("description", Description);
  o.Add("merge_on_submit", MergeOnSubmit);
  if (!FormerNames.empty()) o.Add("former_names", FormerNames);
  o.AddOmitEmpty("web_url", WebURL);
  return std::move(o).Build();
}

sliceOutput sliceToOutput(const v1::Slice* s) {
  sliceOutput out;
  // A null record gives a default output and not an error; listSharedSlices relies on this for
  // entries without a slice.
  if (s == nullptr) return out;
  out.ID = s->id();
  // Without this check a record lacking a reference would get the label ":" from two empty
  // strings.
  if (s->has_ref()) {
    out.Ref = sliceRefLabel(&s->ref());
    out.Account = s->ref().account();
    out.Slice = s->ref().slice();
    out.WebURL = webSliceResourceURL(&s->ref());
  }
  // Without a definition these fields keep their defaults, so the two optional lists are not set.
  // A definition with no paths sets an empty list instead, and the struct keeps the two cases
  // apart.
  if (s->has_definition()) {
    const auto& d = s->definition();
    out.Version = d.version();
    out.Visibility = d.visibility();
    out.IncludedPaths = copyList(d.included_paths());
    out.RequiredApprovals = d.required_approvals();
    out.RequiredHumanApprovals = d.required_human_approvals();
    out.Approvers = d.approvers();
    out.RequiredChecks = copyList(d.required_checks());
  }
  out.CIDaemonID = s->ci_daemon_id();
  out.CIDaemonName = s->ci_daemon_name();
  out.CIDaemonIDs = copyList(s->ci_daemon_ids());
  out.CIDaemonNames = copyList(s->ci_daemon_names());
  out.DefinitionHash = s->definition_hash();
  out.Archived = s->archived();
  out.Description = s->description();
  out.MergeOnSubmit = s->merge_on_submit();
  out.FormerNames = copyList(s->former_names());
  return out;
}

void writeSliceText(std::ostream& w, const v1::Slice* slice) {
  sliceOutput o = sliceToOutput(slice);
  w << "ref: " << TerminalSafeLine(o.Ref) << "\n";
  w << "id: " << TerminalSafeLine(o.ID) << "\n";
  w << "version: " << o.Version << "\n";
  w << "visibility: " << TerminalSafeLine(o.Visibility) << "\n";
  // Later lines of a description are indented by two blanks, so that none of them can be taken for
  // a field of its own: "a\nb" prints as "description: a" followed by "  b".
  if (!o.Description.empty()) {
    std::string text = TerminalSafe(o.Description);
    std::string indented;
    for (char c : text) {
      indented += c;
      if (c == '\n') indented += "  ";
    }
    w << "description: " << indented << "\n";
  }
  if (o.Archived) w << "archived: yes (read-only; tw slice unarchive restores it)\n";
  if (!o.FormerNames.empty()) w << "former_names: " << Join(safeCells(o.FormerNames), ", ") << "\n";
  if (!o.CIDaemonID.empty()) {
    w << "ci_daemon_id: " << TerminalSafeLine(o.CIDaemonID) << "\n";
    if (!o.CIDaemonName.empty()) w << "ci_daemon: " << TerminalSafeLine(o.CIDaemonName) << "\n";
  } else {
    w << "ci_daemon_id: none\n";
  }
  // The pool line is added only for two or more daemons.
  if (o.CIDaemonIDs.size() > 1) {
    std::vector<std::string> pool;
    for (size_t i = 0; i < o.CIDaemonIDs.size(); i++) {
      const std::string& id = o.CIDaemonIDs[i];
      // Names are matched to ids by position, and the name list may be shorter. Ids d1 and d2 with
      // the single name build print as "build (d1), d2"; a name equal to its id is not repeated.
      std::string name = i < o.CIDaemonNames.size() ? o.CIDaemonNames[i] : std::string();
      pool.push_back(!name.empty() && name != id ? TerminalSafeLine(name) + " (" + TerminalSafeLine(id) + ")"
                                                 : TerminalSafeLine(id));
    }
    w << "ci_daemons: " << Join(pool, ", ") << "\n";
  }
  w << "required_approvals: " << o.RequiredApprovals << "\n";
  w << "required_human_approvals: " << o.RequiredHumanApprovals << "\n";
  if (!o.Approvers.empty()) w << "approvers: " << TerminalSafeLine(o.Approvers) << "\n";
  w << (o.MergeOnSubmit ? "merge_on_submit: on (a stale changeset is merged onto the latest base at submit)\n"
                        : "merge_on_submit: off\n");
  // An unset list and an empty one both print as "none" here, so the text form does not tell them
  // apart.
  std::vector<std::string> checks = o.RequiredChecks.value_or(std::vector<std::string>{});
  w << "required_checks: " << (checks.empty() ? std::string("none") : Join(safeCells(checks), ", ")) << "\n";
  w << "definition_hash: " << TerminalSafeLine(o.DefinitionHash) << "\n";
  w << "included_paths:\n";
  for (const auto& p : o.IncludedPaths.value_or(std::vector<std::string>{})) w << "  " << TerminalSafeLine(p) << "\n";
}

// Joins the two halves as they are, for example "acme:web"; a null reference gives an empty
// string.
std::string sliceRefLabel(const v1::SliceRef* ref) {
  if (ref == nullptr) return "";
  return ref->account() + ":" + ref->slice();
}

std::string webSliceResourceURL(const v1::SliceRef* ref) {
  if (ref == nullptr) return "";
  std::string account = TrimSpace(ref->account());
  std::string slice = TrimSpace(ref->slice());
  // Both halves are needed for a link, and one made only of blanks counts as missing.
  if (account.empty() || slice.empty()) return "";
  auto link = webResourceURL("/slices/" + PathEscape(ref->account()) + "/" + PathEscape(ref->slice()));
  // A link that cannot be built is not an error for the record: the empty string makes ToJSON
  // leave web_url out.
  return link ? *link : std::string();
}

Result<std::string> normalizeCLISlug(std::string_view value, std::string_view label) {
  return NormalizeSlug(value, label);
}

// Flattens repeated flags and comma lists into one list in the order given: "/acme/a, /acme/b" and
// "/acme/c" become three paths. Duplicates are kept, and a path cannot itself contain a comma.
Result<std::vector<std::string>> expandSliceIncludedPaths(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& value : values) {
    size_t start = 0;
    while (true) {
      size_t comma = value.find(',', start);
      std::string piece = TrimSpace(std::string_view(value).substr(
          start, comma == std::string::npos ? std::string::npos : comma - start));
      // Catches an empty value, a doubled comma and a trailing one: "/acme/a," has an empty second
      // piece. One such piece refuses the whole input, and no partial list is returned.
      if (piece.empty()) {
        return UserError("invalid_include", "included path is required",
                         "Pass each included path as --include /account/path, or separate multiple paths with "
                         "commas.");
      }
      out.push_back(std::move(piece));
      // Tested after the piece is stored, so the text behind the last comma, or a value without
      // commas, is still kept.
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return out;
}

// Case and surrounding blanks do not matter, so " On " is true. A blank word is an error and not
// off, and the message quotes the word as it was given.
Result<bool> parseOnOff(std::string_view word) {
  std::string w = ToLowerASCII(TrimSpace(word));
  if (w == "1" || w == "on" || w == "yes" || w == "true") return true;
  if (w == "0" || w == "off" || w == "no" || w == "false") return false;
  return Errorf("not on or off: {}", GoQuote(word));
}

// Follows the cursor until the server returns an empty one. If a page fails, the records collected
// so far are dropped and the error is returned, so a caller never takes part of a listing for all
// of it.
Result<std::vector<v1::Slice>> listAllSlicesIncluding(const Context& ctx, const rpc::Conn& conn,
                                                     const std::string& account, bool includeArchived) {
  auto stub = v1::SliceService::NewStub(conn.Channel());
  v1::ListSlicesRequest req;
  req.set_account(account);
  req.set_page_size(kSlicePageSize);
  req.set_include_archived(includeArchived);
  std::vector<v1::Slice> out;
  std::set<std::string> seen;
  while (true) {
    auto page = rpc::Call(conn, ctx, "SliceService/ListSlices",
                          [&](grpc::ClientContext& c, v1::ListSlicesResponse* o) { return stub->ListSlices(&c, req, o); });
    if (!page) return page.error();
    // The records are moved out, since each page is discarded at the end of its turn.
    for (auto& s : *page->mutable_slices()) out.push_back(std::move(s));
    const std::string& next = page->next_cursor();
    if (next.empty()) break;
    // The first page's empty cursor counts as seen too.
    if (next == req.cursor() || !seen.insert(next).second) {
      // Guards against a listing that would never end. With the cursors A, B, A, the first two are
      // added to the set and the third is refused, even though it differs from the one just sent.
      return UserError("listing_cursor_repeated",
                       fmt::format("the server repeated the slice listing cursor {} for account {}", GoQuote(next),
                                   account),
                       "The server's listing does not advance; try again later, or report it to its operators.");
    }
    // Only the cursor changes between requests; account, page size and the archived flag must stay
    // the same for the pages to belong together.
    req.set_cursor(next);
  }
  return out;
}

std::vector<std::string> sharedSliceOutput::JSONFields() {
  std::vector<std::string> f = sliceOutput::JSONFields();
  f.push_back("role");
  return f;
}

// Adds role next to the slice's own keys instead of nesting the slice, which matches the flat
// field list above.
Json sharedSliceOutput::ToJSON() const {
  Json j = Slice.ToJSON();
  j["role"] = Role;
  return j;
}

Result<std::vector<sharedSliceOutput>> listSharedSlices(const Context& ctx, const rpc::Conn& conn) {
  auto stub = v1::SliceService::NewStub(conn.Channel());
  v1::ListSharedSlicesRequest req;
  auto resp = rpc::Call(conn, ctx, "SliceService/ListSharedSlices",
                        [&](grpc::ClientContext& c, v1::ListSharedSlicesResponse* o) {
                          return stub->ListSharedSlices(&c, req, o);
                        });
  std::vector<sharedSliceOutput> out;
  if (!resp) {
    // A server without shared slices simply has none to show.
    if (StatusCodeOf(resp.error()) == StatusCode::Unimplemented) return out;
    // Any other failure is passed on, so an empty list is not mistaken for a failed call.
    return resp.error();
  }
  for (const auto& entry : resp->slices()) {
    sharedSliceOutput rec;
    // An entry without a slice still yields a record, with its role and blank slice fields, so the
    // result has one record for each entry.
    rec.Slice = sliceToOutput(entry.has_slice() ? &entry.slice() : nullptr);
    rec.Role = entry.role();
    out.push_back(std::move(rec));
  }
  return out;
}

// The heading is written even for an empty list, so a caller that wants no output in that case has
// to check first.
void writeSharedSlicesText(std::ostream& w, const std::vector<sharedSliceOutput>& slices) {
  w << "shared with you:\n";
  for (const auto& s : slices) {
    w << "  " << TerminalSafeLine(s.Slice.Ref) << " (" << TerminalSafeLine(s.Role) << ")\n";
    w << "    included paths: "
      << Join(safeCells(s.Slice.IncludedPaths.value_or(std::vector<std::string>{})), ", ") << "\n";
  }
}

}  // namespace tw::cli
