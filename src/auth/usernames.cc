// Account usernames: canonical form, form rules and the reserved set.
#include "auth/usernames.h"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "base/strings.h"

namespace tw::auth::usernames {
namespace {

const std::vector<ReservedGroup>& groups() {
  static const std::vector<ReservedGroup> kGroups = {
      {"system and trust",
       {"admin",   "administrator", "auth",     "billing",   "build",   "contact",    "docs",
        "help",    "internal",      "login",    "logout",    "moderator", "official", "president",
        "root",    "security",      "shared",   "signup",    "staff",   "status",     "support",
        "system",  "verified",      "webmaster", "whitehouse"}},
      {"tarnwick",
       {"tarnwick", "tarnwick-admin", "tarnwick-api", "tarnwick-bot", "tarnwick-ci", "tarnwick-docs",
        "tarnwick-security", "tarnwick-status", "tarnwick-support"}},
      {"well-known brands and platforms",
       {"google",     "apple",      "microsoft", "amazon",        "facebook",   "instagram", "whatsapp",
        "twitter",    "youtube",    "tiktok",    "snapchat",      "linkedin",   "reddit",    "discord",
        "slack",      "github",     "gitlab",    "bitbucket",     "stackoverflow", "netflix", "spotify",
        "paypal",     "stripe",     "visa",      "mastercard",    "american-express", "nvidia", "intel",
        "oracle",     "salesforce", "adobe",     "openai",        "anthropic",  "tesla",     "samsung",
        "sony",       "nintendo",   "coca-cola", "pepsi",         "mcdonalds",  "starbucks", "nike",
        "walmart",    "uber",       "airbnb",    "dropbox",       "zoom",       "telegram",  "pinterest",
        "twitch"}},
      {"well-known public figures",
       {"elon-musk",      "elonmusk",      "bill-gates",     "billgates",      "jeff-bezos",
        "jeffbezos",      "mark-zuckerberg", "markzuckerberg", "tim-cook",     "timcook",
        "sundar-pichai",  "sundarpichai",  "satya-nadella",  "satyanadella",   "sam-altman",
        "samaltman",      "barack-obama",  "barackobama",    "joe-biden",      "joebiden",
        "donald-trump",   "donaldtrump",   "taylor-swift",   "taylorswift",    "warren-buffett",
        "warrenbuffett",  "oprah-winfrey", "oprahwinfrey",   "linus-torvalds", "linustorvalds",
        "kim-kardashian", "kimkardashian", "cristiano-ronaldo", "lebron-james", "oprah",
        "potus"}},
  };
  return kGroups;
}

// Built on first use (a command that checks no username pays nothing); a
// name listed twice is a programming error that stops the program there,
// which the reserved-table test reaches.
const std::set<std::string, std::less<>>& reservedSet() {
  static const std::set<std::string, std::less<>> kSet = [] {
    std::set<std::string, std::less<>> s;
    for (const auto& g : groups()) {
      for (const auto& name : g.names) {
        if (!s.insert(name).second) {
          std::fprintf(stderr, "duplicate reserved username: %s\n", name.c_str());
          std::abort();
        }
      }
    }
    return s;
  }();
  return kSet;
}

// Simple lower-case mapping of every letter. The Kelvin sign folds to an
// ASCII "k", which the shared mapping does not know.
std::string lowerAll(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out += 'k';
      i += 2;
    } else {
      out += s[i];
    }
  }
  return ToLowerUnicode(out);
}

bool allowedByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

const std::vector<ReservedGroup>& ReservedGroups() { return groups(); }

bool IsReserved(std::string_view canonical) { return reservedSet().count(canonical) > 0; }

Result<std::string> NormalizeSyntax(std::string_view text) {
  std::string name = lowerAll(TrimSpace(text));
  for (char& c : name) {
    if (c == '_') c = '-';
  }
  if (name.empty()) return MakeError("username is required");
  if (name.size() > kMaxLength) return Errorf("username must be {} characters or fewer", kMaxLength);
  if (name.front() == '-' || name.back() == '-') return MakeError("username must not start or end with '-' or '_'");
  // Every byte of a multi-byte (or undecodable) character is outside the
  // allowed set, so testing bytes refuses exactly what testing characters does.
  for (char c : name) {
    if (!allowedByte(c)) return MakeError("username may contain only letters, numbers, '-' or '_'");
  }
  if (name.size() < kMinLength) return Errorf("username must be at least {} characters", kMinLength);
  return name;
}

Result<std::string> Normalize(std::string_view text) {
  auto name = NormalizeSyntax(text);
  if (!name) return name;
  if (IsReserved(*name)) return MakeError("username is reserved");
  return name;
}

}  // namespace tw::auth::usernames
