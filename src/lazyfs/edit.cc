// The JSON form of an edit: members named like its fields.
#include "lazyfs/edit.h"

#include "lazyfs/json_object.h"

namespace tw::lazyfs {

Json Edit::ToJSON() const {
  Json j = Json::object();
  j["Op"] = Op;
  j["Path"] = Path;
  j["ContentHash"] = ContentHash;
  j["Mode"] = Mode;
  j["LocalPath"] = LocalPath;
  return j;
}

Result<Edit> Edit::FromJSON(const Json& value) {
  Edit e;
  // The value is written out as compact text and scanned again, so that each member passes through
  // the scanner's typed readers, Mode through decodeUint32.
  const std::string text = EncodeJSON(value, JSONWriteOptions{.indent = -1, .trailingNewline = false});
  Err err = decodeObjectText(text, [&e](JSONScanner& s, std::string_view key) -> Err {
    if (FieldMatch(key, "Op")) return s.String(e.Op);
    if (FieldMatch(key, "Path")) return s.String(e.Path);
    if (FieldMatch(key, "ContentHash")) return s.String(e.ContentHash);
    if (FieldMatch(key, "Mode")) return decodeUint32(s, e.Mode);
    if (FieldMatch(key, "LocalPath")) return s.String(e.LocalPath);
    // An unknown member is skipped, not refused; a field whose member never turns up keeps its
    // default, such as 0 for Mode.
    return s.SkipValue();
  });
  if (err) return err;
  return e;
}

}  // namespace tw::lazyfs
