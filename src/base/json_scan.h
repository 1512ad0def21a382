// A forward reader over JSON text of a known shape, for large state files
// that are decoded straight into the caller's structures without a document
// tree. It takes only what it expects; anything else (another type, a float,
// a number out of range, a bad escape, trailing text, invalid UTF-8) stops it
// with ok() false, and the caller then reads the text with the general parser,
// which gives the same result or the error.
#ifndef TW_BASE_JSON_SCAN_H_
#define TW_BASE_JSON_SCAN_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

class JSONScanner {
 public:
  explicit JSONScanner(std::string_view text);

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

 private:
  void skipSpace();
  bool take(char c);
  // Inside an object: takes the ',' before a member that is not the first
  // and gives true, or takes the closing '}' and gives false (false on
  // failure too).
  bool beginMember();
  bool readHex4(uint32_t* out);

  std::string_view text_;
  size_t pos_ = 0;
  bool ok_ = true;
  // One flag per open object: whether its next member is the first.
  std::vector<bool> first_;
};

}  // namespace tw

#endif  // TW_BASE_JSON_SCAN_H_
