// Typed member reads of decoded JSON objects.
#include "mountd/json_fields.h"

#include "base/text.h"

namespace tw::mountd {

// Keeps a reference to `obj`, which must outlive this reader. A JSON null is accepted and reads as
// an object without members.
JSONFields::JSONFields(const Json& obj, std::string what) : obj_(obj), what_(std::move(what)) {
  if (!obj_.is_object() && !obj_.is_null()) {
    err_ = Errorf("json: cannot read a {} from a JSON {}", what_, obj_.type_name());
  }
}

const Json* JSONFields::Find(const char* key) const {
  if (!obj_.is_object()) return nullptr;
  auto it = obj_.find(key);
  if (it == obj_.end()) {
    // Reached only without an exact match; of several names that differ in case, the first in
    // iteration order is taken.
    for (auto i = obj_.begin(); i != obj_.end(); ++i) {
      if (EqualFoldASCII(i.key(), key)) {
        it = i;
        break;
      }
    }
  }
  // An exact name holding null ends the search: for "id", {"id":null,"ID":"x"} gives nullptr, not
  // "x".
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}

void JSONFields::Fail(const char* key, const char* want) {
  if (!err_) err_ = Errorf("json: member {} of the {} must be {}", GoQuote(key), what_, want);
}

void JSONFields::Str(const char* key, std::string& out) {
  const Json* v = Find(key);
  if (!v) return;
  if (!v->is_string()) return Fail(key, "a string");
  out = v->get<std::string>();
}

void JSONFields::Int(const char* key, int64_t& out) {
  const Json* v = Find(key);
  if (!v) return;
  // Unsigned numbers count as integers too, so those above INT64_MAX, from 9223372036854775808 on,
  // are refused before they could wrap to negative. A number with a fraction fails as well.
  if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX)) {
    out = v->get<int64_t>();
    return;
  }
  Fail(key, "a 64-bit integer");
}

void JSONFields::Uint32(const char* key, uint32_t& out) {
  const Json* v = Find(key);
  if (!v) return;
  // A negative number is not stored as unsigned and so fails, as does 4294967296, one past the
  // limit.
  if (v->is_number_unsigned() && v->get<uint64_t>() <= 0xFFFFFFFFu) {
    out = static_cast<uint32_t>(v->get<uint64_t>());
    return;
  }
  Fail(key, "an unsigned 32-bit integer");
}

void JSONFields::Bool(const char* key, bool& out) {
  const Json* v = Find(key);
  if (!v) return;
  if (!v->is_boolean()) return Fail(key, "true or false");
  out = v->get<bool>();
}

void JSONFields::StrList(const char* key, std::vector<std::string>& out) {
  const Json* v = Find(key);
  if (!v) return;
  if (!v->is_array()) return Fail(key, "a list of strings");
  // Filled aside, so a wrong item leaves `out` untouched; an empty array does replace it.
  std::vector<std::string> list;
  for (const auto& item : *v) {
    if (!item.is_string()) return Fail(key, "a list of strings");
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
}

}  // namespace tw::mountd
