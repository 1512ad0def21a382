// The JSON form of a manifest entry: members named like its fields.
#include <fmt/format.h>

#include "base/json_scan.h"
#include "lazyfs/manifest.h"

namespace tw::lazyfs {

Json BaseEntry::ToJSON() const {
  Json j = Json::object();
  j["Path"] = Path;
  j["Kind"] = static_cast<unsigned>(Kind);
  j["Mode"] = Mode;
  j["Size"] = Size;
  j["ContentHash"] = ContentHash;
  j["Target"] = Target;
  return j;
}

void AppendBaseEntryJSON(std::string& out, const BaseEntry& e) {
  out += "{\"Path\":";
  AppendJSONString(out, e.Path, true);
  fmt::format_to(std::back_inserter(out), ",\"Kind\":{},\"Mode\":{},\"Size\":{},\"ContentHash\":",
                 static_cast<unsigned>(e.Kind), e.Mode, e.Size);
  AppendJSONString(out, e.ContentHash, true);
  out += ",\"Target\":";
  AppendJSONString(out, e.Target, true);
  out += '}';
}

Result<BaseEntry> DecodeBaseEntry(std::string_view text) {
  BaseEntry e;
  JSONScanner s(text, JSONStrings::kReplace);
  // A null decodes to nothing at all, as it does with a standard decoder.
  if (s.ConsumeNull()) {
    if (Err err = s.ExpectEnd()) return err;
    return e;
  }
  if (Err err = s.BeginObject()) return err;
  std::string key;
  for (;;) {
    bool more = false;
    if (Err err = s.NextKey(key, more)) return err;
    if (!more) break;
    if (s.ConsumeNull()) continue;
    Err err;
    if (FieldMatch(key, "Path")) {
      err = s.String(e.Path);
    } else if (FieldMatch(key, "Kind")) {
      uint64_t v = 0;
      err = s.Uint64(v, 255);
      e.Kind = static_cast<Kind>(v);
    } else if (FieldMatch(key, "Mode")) {
      uint64_t v = 0;
      err = s.Uint64(v, 0xFFFFFFFFu);
      e.Mode = static_cast<uint32_t>(v);
    } else if (FieldMatch(key, "Size")) {
      err = s.Int64(e.Size);
    } else if (FieldMatch(key, "ContentHash")) {
      err = s.String(e.ContentHash);
    } else if (FieldMatch(key, "Target")) {
      err = s.String(e.Target);
    } else {
      err = s.SkipValue();
    }
    if (err) return err;
  }
  if (Err err = s.ExpectEnd()) return err;
  return e;
}

Result<BaseEntry> BaseEntryFromJSON(const Json& value) {
  return DecodeBaseEntry(EncodeJSON(value, JSONWriteOptions{.indent = -1, .trailingNewline = false}));
}

}  // namespace tw::lazyfs
