// The JSON form of an edit: members named like its fields.
#include "lazyfs/edit.h"

#include "base/json_scan.h"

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
  const std::string text = EncodeJSON(value, JSONWriteOptions{.indent = -1, .trailingNewline = false});
  JSONScanner s(text, JSONStrings::kReplace);
  if (s.ConsumeNull()) return e;
  if (Err err = s.BeginObject()) return err;
  std::string key;
  for (;;) {
    bool more = false;
    if (Err err = s.NextKey(key, more)) return err;
    if (!more) return e;
    if (s.ConsumeNull()) continue;
    Err err;
    if (FieldMatch(key, "Op")) {
      err = s.String(e.Op);
    } else if (FieldMatch(key, "Path")) {
      err = s.String(e.Path);
    } else if (FieldMatch(key, "ContentHash")) {
      err = s.String(e.ContentHash);
    } else if (FieldMatch(key, "Mode")) {
      uint64_t v = 0;
      err = s.Uint64(v, 0xFFFFFFFFu);
      e.Mode = static_cast<uint32_t>(v);
    } else if (FieldMatch(key, "LocalPath")) {
      err = s.String(e.LocalPath);
    } else {
      err = s.SkipValue();
    }
    if (err) return err;
  }
}

}  // namespace tw::lazyfs
