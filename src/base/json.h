// JSON values and the program's JSON writer.
//
// `Json` (nlohmann's ordered_json) is the value model for everything the
// program prints or stores as JSON: objects keep the order in which members
// were added, so an output record's declared member order is its insertion
// order. Maps that must print sorted are built sorted (or passed through
// SortedKeys). Integers stay integers unless a value is turned into its
// decoded "JSON form" (JSONForm), where every number is a double, as field
// selection, jq and templates see it.
#ifndef TW_BASE_JSON_H_
#define TW_BASE_JSON_H_

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/err.h"
#include "base/result.h"

namespace tw {

using Json = nlohmann::ordered_json;

struct JSONWriteOptions {
  // Spaces per level; negative writes compact JSON on one line.
  int indent = 2;
  // Write <, > and & as \u003c, \u003e and \u0026.
  bool escapeHTML = false;
  // Sort object members by name (byte order) at every level.
  bool sortKeys = false;
  // End with one newline.
  bool trailingNewline = true;
};

// Encodes like Go's encoding/json: shortest float form that reads back
// ('e' notation below 1e-6 and from 1e21), U+2028/U+2029 escaped, invalid
// UTF-8 replaced by U+FFFD. NaN and infinities, which JSON cannot hold, are
// written as null here; MarshalJSON refuses them.
std::string EncodeJSON(const Json& value, const JSONWriteOptions& opts = {});
// EncodeJSON, failing like Go's encoder ("json: unsupported value: NaN") when
// the value holds NaN or an infinity.
Result<std::string> MarshalJSON(const Json& value, const JSONWriteOptions& opts = {});
// Writes MarshalJSON to the stream; fails when encoding or the stream does.
Err WriteJSONTo(std::ostream& out, const Json& value, const JSONWriteOptions& opts = {});

// Appends `s` as a JSON string the way EncodeJSON writes strings.
void AppendJSONString(std::string& out, std::string_view s, bool escapeHTML);

// Parses one JSON document; objects keep their member order.
Result<Json> ParseJSON(std::string_view text);

// JSON whose objects are sorted maps: for large documents decoded into
// records, where the ordered form's linear member lookups cost O(n²).
using SortedJson = nlohmann::json;
// ParseJSON into the sorted form (same errors).
Result<SortedJson> ParseSortedJSON(std::string_view text);
// Appends a member to an object without looking for one of the same name:
// the caller knows the name is new (large objects built in linear time).
void AppendMember(Json& object, std::string name, Json value);

// The decoded JSON form of a value: every number a double, object members
// sorted by name, recursively.
Json JSONForm(const Json& value);
// Objects sorted by name, recursively; numbers untouched.
Json SortedKeys(const Json& value);

// Builds an output record's object in declared member order, leaving out
// members marked omit-if-empty when they are empty (empty string, 0, false,
// empty array or object, null).
class JSONObject {
 public:
  JSONObject& Add(const std::string& name, Json value);
  JSONObject& AddOmitEmpty(const std::string& name, Json value);
  // A list that prints `null` when absent and `[]` when present but empty.
  template <class T>
  JSONObject& AddList(const std::string& name, const std::optional<std::vector<T>>& list) {
    return Add(name, list ? Json(*list) : Json(nullptr));
  }
  Json Build() && { return std::move(obj_); }
  // For a chain of Add calls, which yields an lvalue.
  Json Build() const& { return obj_; }
  const Json& value() const { return obj_; }

 private:
  Json obj_ = Json::object();
};

// Whether a value counts as empty for omit-if-empty.
bool JSONIsEmpty(const Json& value);

}  // namespace tw

#endif  // TW_BASE_JSON_H_
