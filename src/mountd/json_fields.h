// Typed members of a decoded JSON object, read the way a standard decoder
// fills a struct: a missing or null member leaves the field as it is, a
// member of another type is an error (the first one is kept, the rest of
// the object is still read), and names match exactly or else without ASCII
// case.
#ifndef TW_MOUNTD_JSON_FIELDS_H_
#define TW_MOUNTD_JSON_FIELDS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace tw::mountd {

class JSONFields {
 public:
  // `what` names the record in errors ("mount record").
  JSONFields(const Json& obj, std::string what);

  // The member, or nullptr when missing or null.
  const Json* Find(const char* key) const;
  void Str(const char* key, std::string& out);
  void Int(const char* key, int64_t& out);
  void Uint32(const char* key, uint32_t& out);
  void Bool(const char* key, bool& out);
  void StrList(const char* key, std::vector<std::string>& out);
  // Records a type error of a member read by the caller.
  void Fail(const char* key, const char* want);
  // The first error; also set when the value was not an object.
  const Err& err() const { return err_; }

 private:
  const Json& obj_;
  std::string what_;
  Err err_;
};

}  // namespace tw::mountd

#endif  // TW_MOUNTD_JSON_FIELDS_H_
