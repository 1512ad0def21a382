// Identifier and name rules.
#include "cli/model.h"

#include "base/strings.h"
#include "base/text.h"
#include "proto/core/v1/common.pb.h"

namespace tw::model {
namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// True for an empty string, so callers check the length first; they also pass lower-cased text,
// because isHex rejects A to F.
bool allHex(const std::string& s) {
  for (char c : s) {
    if (!isHex(c)) return false;
  }
  return true;
}

std::string lowerTrim(const std::string& s) { return ToLowerUnicode(TrimSpace(s)); }

Err invalid(const std::string& what) { return WrapText(ErrInvalid(), "invalid: " + what); }

// Walks the text one UTF-8 character at a time and asks TrimSpace whether that character alone
// trims to nothing.
bool containsSpace(const std::string& s) {
  // Any white space, also the Unicode spaces TrimSpace knows.
  for (size_t i = 0; i < s.size(); i++) {
    std::string one;
    size_t len = 1;
    unsigned char c = s[i];
    // The lead byte gives the sequence length: 0xE3 is at least 0xE0 but below 0xF0, so 3 bytes.
    // Without this, a multi-byte space would be tested in pieces. On a truncated sequence substr
    // stops at the end of the string.
    if (c >= 0xC0) len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    one = s.substr(i, len);
    if (TrimSpace(one).empty()) return true;
    // The loop's own i++ adds the last byte of the step.
    i += len - 1;
  }
  return false;
}

// Shared by account and group names; the label only changes the error text. "My_Team" becomes
// "my-team".
Result<std::string> normalizeGroupSlug(const std::string& value, const std::string& label) {
  std::string s = lowerTrim(value);
  // Runs before the edge check, so "_ops" is refused for starting with '-'.
  for (char& c : s) {
    if (c == '_') c = '-';
  }
  if (s.empty()) return invalid(label + " is required");
  if (s.size() > 63) return invalid(label + " must be 63 characters or fewer");
  if (s.front() == '-' || s.back() == '-') return invalid(label + " must not start or end with '-'");
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return invalid(label + " may contain only letters, numbers, '-' or '_'");
    }
  }
  return s;
}

// The index is the rank: a smaller number stands earlier in the list, and an unknown role gets the
// list size, one past the last valid rank.
int rank(const std::vector<std::string>& list, const std::string& role) {
  for (size_t i = 0; i < list.size(); i++) {
    if (list[i] == role) return static_cast<int>(i);
  }
  return static_cast<int>(list.size());
}

}  // namespace

const Err& ErrInvalid() {
  // Built on the first call and shared afterwards, so every wrapped error refers to the same
  // sentinel.
  static const Err e = MakeError("invalid");
  return e;
}

// The order is data: SliceRoleRank returns the position, so inserting or moving a role changes
// ranks. Ranks of the two lists don't compare: "admin" is 0 here and 1 in AccountRoles.
const std::vector<std::string> SliceRoles = {"admin", "writer", "contributor", "reader"};
const std::vector<std::string> AccountRoles = {"owner", "admin", "writer", "member", "contributor", "reader"};

bool ChangesetIDLookupPrefix(const std::string& input, std::string* lookup) {
  std::string s = lowerTrim(input);
  if (s.empty()) return false;
  if (HasPrefix(s, "cs_")) s = s.substr(3);
  // The length counts digits after the "cs_" is removed: " CS_AB12 " gives "cs_ab12", while
  // "cs_ab1" fails with three. On failure lookup stays untouched.
  if (s.size() < 4 || s.size() > 32 || !allHex(s)) return false;
  *lookup = "cs_" + s;
  return true;
}

bool CommitIDLookupPrefix(const std::string& input, std::string* lookup) {
  std::string s = lowerTrim(input);
  // A bare "sha256:" leaves an empty string here, which the length check below refuses.
  if (HasPrefix(s, "sha256:")) s = s.substr(7);
  if (s.size() < 7 || s.size() > 64 || !allHex(s)) return false;
  *lookup = "sha256:" + s;
  return true;
}

bool SameChangesetSelector(const std::string& selector, const std::string& changesetID) {
  if (selector.empty() || changesetID.empty()) return false;
  // Lets ids that aren't hexadecimal still match themselves exactly.
  if (selector == changesetID) return true;
  std::string a, b;
  if (!ChangesetIDLookupPrefix(selector, &a) || !ChangesetIDLookupPrefix(changesetID, &b)) return false;
  // Works in both directions: "ab12cd" matches "cs_ab12", and "ab12" matches "cs_ab12cd".
  return HasPrefix(a, b) || HasPrefix(b, a);
}

bool ChangesetSelectorMatches(const std::string& selector, const std::string& changesetID) {
  if (selector.empty() || changesetID.empty()) return false;
  if (selector == changesetID) return true;
  std::string a, b;
  if (!ChangesetIDLookupPrefix(selector, &a) || !ChangesetIDLookupPrefix(changesetID, &b)) return false;
  // One direction only, unlike SameChangesetSelector: the id must begin with the selector.
  return HasPrefix(b, a);
}

bool SplitSliceHandle(const std::string& handle, SliceHandle* out) {
  std::string h = TrimSpace(handle);
  auto pos = h.find(':');
  // A slash counts only when there is no colon, so "a/b:c" splits into "a/b" and "c". Just the
  // first separator splits; "a:b:c" gives slice "b:c".
  if (pos == std::string::npos) pos = h.find('/');
  if (pos == std::string::npos) return false;
  SliceHandle res{h.substr(0, pos), h.substr(pos + 1)};
  if (res.account.empty() || res.slice.empty()) return false;
  *out = res;
  return true;
}

int SliceRoleRank(const std::string& role) { return rank(SliceRoles, role); }
int AccountRoleRank(const std::string& role) { return rank(AccountRoles, role); }

Result<std::string> NormalizeAPIKeyMaxRole(const std::string& role) {
  std::string r = lowerTrim(role);
  // An empty role succeeds and stays empty; "admin" is refused.
  if (r.empty() || r == "reader" || r == "contributor" || r == "writer") return r;
  return invalid("max_role must be reader, contributor, or writer");
}

// The slice is only tested for being blank. With a slice, an empty role defaults to contributor;
// without one, the role must be empty too.
Result<std::string> NormalizeDelegatedAgentSliceRole(const std::string& slice, const std::string& role) {
  std::string r = lowerTrim(role);
  if (!TrimSpace(slice).empty()) {
    if (r.empty()) return std::string("contributor");
    if (SliceRoleRank(r) < static_cast<int>(SliceRoles.size())) return r;
    return invalid("role must be one of " + Join(SliceRoles, ", "));
  }
  if (r.empty()) return r;
  return invalid("role requires a slice");
}

Result<std::string> NormalizeOwnerEmail(const std::string& address) {
  std::string a = lowerTrim(address);
  if (a.empty()) return invalid("owner email is required");
  if (a.size() > 254) return invalid("owner email is too long");
  if (containsSpace(a)) return invalid("owner email must not contain whitespace");
  auto at = a.find('@');
  bool ok = at != std::string::npos && at > 0;
  if (ok) {
    std::string domain = a.substr(at + 1);
    // The dot search must come before front() and back(): finding a dot proves the domain isn't
    // empty.
    ok = domain.find('@') == std::string::npos && domain.find('.') != std::string::npos && domain.front() != '.' &&
         domain.back() != '.';
  }
  if (!ok) return invalid("owner email " + GoQuote(a) + " is not a valid address");
  return a;
}

Result<std::string> NormalizeGroupAccount(const std::string& value) { return normalizeGroupSlug(value, "account"); }
Result<std::string> NormalizeGroupName(const std::string& value) { return normalizeGroupSlug(value, "group name"); }

// Only trims and lower-cases, so underscores stay, unlike in NormalizeGroupName. A blank part
// gives an empty handle.
std::string FormatGroupHandle(const std::string& account, const std::string& name) {
  std::string a = lowerTrim(account), n = lowerTrim(name);
  if (a.empty() || n.empty()) return "";
  return "@" + a + "/" + n;
}

Result<GroupRef> ParseGroupRefStrict(const std::string& reference) {
  std::string t = TrimSpace(reference);
  auto bad = [&] { return invalid("group reference " + GoQuote(reference) + " must have the form @account/name"); };
  if (t.empty() || t[0] != '@') return bad();
  std::string rest = t.substr(1);
  auto slash = rest.find('/');
  // Exactly one slash is allowed. " @Acme/My_Team " yields "acme" and "my-team"; "@acme/" passes
  // here but fails as a missing group name.
  if (slash == std::string::npos || rest.find('/', slash + 1) != std::string::npos) return bad();
  auto account = NormalizeGroupAccount(rest.substr(0, slash));
  if (!account) return account.error();
  auto name = NormalizeGroupName(rest.substr(slash + 1));
  if (!name) return name.error();
  return GroupRef{*account, *name};
}

// Takes the name as typed, without trimming or case folding: "_1" is valid, "1A" and "key" are
// not.
bool ValidSliceSecretName(const std::string& name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    bool ok = (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool NormalizeCheckStatus(const std::string& status, std::string* out) {
  std::string s = lowerTrim(status);
  if (s != "pass" && s != "fail") return false;
  *out = s;
  return true;
}

// Any status not listed, including "pass" and an empty one, counts as not terminal.
bool IsTerminalCheckRunStatus(const std::string& status) {
  std::string s = lowerTrim(status);
  return s == "passed" || s == "failed" || s == "errored" || s == "skipped" || s == "canceled" || s == "cancelled";
}

std::string FormatActorAttribution(const tarnwick::core::v1::ActorAttribution* a, const std::string& fallback) {
  tarnwick::core::v1::ActorAttribution empty;
  if (!a) a = &empty;
  std::string actingUser = TrimSpace(a->acting_username());
  std::string actingID = TrimSpace(a->acting_subject_id());
  std::string ctrlUser = TrimSpace(a->controller_username());
  std::string ctrlID = TrimSpace(a->controller_subject_id());
  std::string actor = actingUser;
  // The fallback outranks the acting id, which is used only when both names are blank.
  if (actor.empty()) actor = TrimSpace(fallback);
  if (actor.empty()) actor = actingID;
  if (actor.empty()) return "";
  std::string controller = ctrlUser;
  if (controller.empty() && !ctrlID.empty() && ctrlID != actingID) controller = ctrlID;
  std::string out = actor;
  // Equal non-empty ids mean the actor controls itself, so "(for ...)" is dropped even if the
  // names differ. With ids "a1" and "u7", actor "bot" and controller "ops" give "bot (for ops)".
  if (!controller.empty() && controller != actor && (ctrlID.empty() || ctrlID != actingID)) {
    out += " (for " + controller + ")";
  }
  std::string daemon = TrimSpace(a->daemon_name());
  if (daemon.empty()) daemon = TrimSpace(a->daemon_id());
  if (!daemon.empty()) out += " via " + daemon;
  std::string conv = TrimSpace(a->conversation_id());
  if (!conv.empty()) out += ", conversation " + conv;
  return out;
}

}  // namespace tw::model
