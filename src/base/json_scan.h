// A forward reader over JSON text of a known shape, for large state files and
// records read many times: values are decoded straight into the caller's
// structures without a document tree.
//
// It has two faces over one reader:
// - The fast path (lower-case methods, `JSONStrings::kExact`): it takes only
//   what it expects; anything else (another type, a float, a number out of
//   range, a bad escape, trailing text, invalid UTF-8) stops it with ok()
//   false, and the caller then reads the text with the general parser, which
//   gives the same result or the error.
// - The decoder (capitalised methods returning Err, `JSONStrings::kReplace`):
//   a standard decoder's rules, invalid UTF-8 and a lone surrogate escape
//   read as U+FFFD, and errors say where the text went wrong.
#ifndef TW_BASE_JSON_SCAN_H_
#define TW_BASE_JSON_SCAN_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/err.h"

namespace tw {

// How string contents are taken.
enum class JSONStrings {
  // Exactly as the general parser takes them: text that is not valid UTF-8
  // stops the scan at once, and so does a lone surrogate escape.
  kExact,
  // Invalid UTF-8 and lone surrogate escapes read as U+FFFD.
  kReplace,
};

class JSONScanner {
 public:
  explicit JSONScanner(std::string_view text, JSONStrings strings = JSONStrings::kExact);

  // The fast path.
  bool ok() const { return ok_; }
  // Stops the scan: the caller met something it does not take.
  bool fail() { return ok_ = false; }

  // The first character of the next value ('{', '[', '"', 'n', 't', 'f', '-'
  // or a digit), 0 at the end of the text or after a failure.
  char peek();
  // Takes '{'.
  bool beginObject();
  // Inside an object: the next member's key with its ':' taken, or false at
  // the closing '}' (taken) and on failure.
  bool nextMember(std::string* key);
  bool readString(std::string* out);
  // The same two without a copy: the text between the quotes, for a string
  // without escapes; a string with one stops the scan (the caller then takes
  // the general path).
  bool nextMemberView(std::string_view* key);
  bool readStringView(std::string_view* out);
  // An integer in the 64-bit signed range; floats and exponents fail.
  bool readInt64(int64_t* out);
  // Any value, nested to a bounded depth.
  bool skipValue();
  // skipValue, giving the value's text.
  bool skipValue(std::string_view* raw);
  // True when only white space is left (the text is complete).
  bool finish();
  // Bytes of the text taken so far: after peek(), where the next value
  // starts; after skipValue(), where it ended.
  size_t offset() const { return pos_; }

  // The decoder.
  void SkipSpace();
  // Consumes `c` after white space, or fails.
  Err Expect(char c);
  // Consumes "null" when it comes next.
  bool ConsumeNull();
  bool AtEnd();
  // Fails unless only white space is left.
  Err ExpectEnd();
  // Member iteration over an object: BeginObject reads the opening brace,
  // then each NextKey reads one member's name and colon into `key`, setting
  // `more` to false (and consuming the brace) at the end.
  Err BeginObject();
  Err NextKey(std::string& key, bool& more);
  Err String(std::string& out);
  Err Bool(bool& out);
  Err Int64(int64_t& out);
  Err Uint64(uint64_t& out, uint64_t max);
  // Skips any one value.
  Err SkipValue();
  size_t Offset() const { return pos_; }
  // "invalid JSON at offset N: what".
  Err Syntax(std::string_view what) const;
  // The error for a member whose value has the wrong type.
  Err TypeError(std::string_view field, std::string_view want) const;

 private:
  // The shared reader. Each gives false on a fault and leaves what went
  // wrong in what_ (the decoder's text), the position at the fault.
  bool take(char c);
  bool scanString(std::string& out);
  bool scanStringView(std::string_view* out);
  bool scanHex4(char32_t& out);
  bool scanBool(bool& out);
  bool scanNumber(std::string_view& lit);
  bool scanMemberKey(std::string& key);
  bool skipAny();
  bool fault(const char* what);
  // Inside an object: takes the ',' before a member that is not the first
  // and gives true, or takes the closing '}' and gives false (false on a
  // fault too, with what_ set).
  bool beginMember(bool& more);

  std::string_view text_;
  size_t pos_ = 0;
  bool ok_ = true;
  bool replace_ = false;
  // Objects opened by the caller and not closed yet.
  size_t depth_ = 0;
  size_t maxDepth_ = 0;
  // Whether the innermost open object's next member is its first: an outer
  // object's is never, since a member holds the inner one.
  bool first_ = false;
  const char* what_ = "";
  std::string scratch_;
};

// Whether the member name `key` names `field`: equal, else equal without
// ASCII case, as a standard decoder matches them.
bool FieldMatch(std::string_view key, std::string_view field);

}  // namespace tw

#endif  // TW_BASE_JSON_SCAN_H_
