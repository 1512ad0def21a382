// A strict, allocation-light reader of the flat JSON objects the layer and
// the manifest files hold: manifest lines and journal records are read
// millions of times, so they are decoded straight into their structs instead
// of through a document tree.
#ifndef TW_LAZYFS_JSON_SCAN_H_
#define TW_LAZYFS_JSON_SCAN_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/err.h"

namespace tw::lazyfs {

// Reads one JSON text from `in`. Decoding follows the usual rules of a
// standard decoder: invalid UTF-8 in strings reads as U+FFFD, a lone
// surrogate escape as U+FFFD, integers must be written as integers and fit
// their field, and members may come in any order (a later duplicate wins).
class JSONScan {
 public:
  explicit JSONScan(std::string_view in) : in_(in) {}

  void SkipSpace();
  // Consumes `c` after white space, or fails.
  Err Expect(char c);
  // Whether the next non-blank character is `c`; consumes it when it is.
  bool Consume(char c);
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
  Err numberLiteral(std::string_view& lit);
  char peekType();

  std::string_view in_;
  size_t pos_ = 0;
  int depth_ = 0;
  bool first_ = false;
};

// Whether `key` names `field`: equal, else equal without ASCII case.
bool FieldMatch(std::string_view key, std::string_view field);

}  // namespace tw::lazyfs

#endif  // TW_LAZYFS_JSON_SCAN_H_
