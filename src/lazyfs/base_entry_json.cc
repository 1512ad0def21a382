// The JSON form of a manifest entry: members named like its fields.
#include <fmt/format.h>

#include "base/text.h"
#include "lazyfs/json_object.h"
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
  // JSON strings hold Unicode text, so a target with other bytes would not survive as Target
  // alone. TargetHex carries its exact bytes beside it.
  if (!ValidUTF8(Target)) {
    std::string hex;
    appendHexString(hex, Target);
    // appendHexString writes the surrounding quotes too; they are cut off here because the Json
    // value adds its own when it is encoded.
    j["TargetHex"] = hex.substr(1, hex.size() - 2);
  }
  return j;
}

// Appends the same members as ToJSON straight to `out`, without building a Json value. A member
// added to one has to be added to the other and to DecodeBaseEntry.
void AppendBaseEntryJSON(std::string& out, const BaseEntry& e) {
  out += "{\"Path\":";
  AppendJSONString(out, e.Path, true);
  fmt::format_to(std::back_inserter(out), ",\"Kind\":{},\"Mode\":{},\"Size\":{},\"ContentHash\":",
                 static_cast<unsigned>(e.Kind), e.Mode, e.Size);
  AppendJSONString(out, e.ContentHash, true);
  out += ",\"Target\":";
  AppendJSONString(out, e.Target, true);
  if (!ValidUTF8(e.Target)) {
    out += ",\"TargetHex\":";
    appendHexString(out, e.Target);
  }
  out += '}';
}

// Members may come in any order and unknown ones are skipped. A missing member keeps the default
// of BaseEntry.
Result<BaseEntry> DecodeBaseEntry(std::string_view text) {
  BaseEntry e;
  std::string hex;
  bool hasHex = false;
  Err err = decodeObjectText(text, [&](JSONScanner& s, std::string_view key) -> Err {
    if (FieldMatch(key, "Path")) return s.String(e.Path);
    if (FieldMatch(key, "Kind")) {
      uint64_t v = 0;
      // The limit of 255 is checked by the scanner; on an error the half-filled entry is dropped
      // with the failed decode.
      Err got = s.Uint64(v, 255);
      e.Kind = static_cast<Kind>(v);
      return got;
    }
    if (FieldMatch(key, "Mode")) return decodeUint32(s, e.Mode);
    if (FieldMatch(key, "Size")) return s.Int64(e.Size);
    if (FieldMatch(key, "ContentHash")) return s.String(e.ContentHash);
    if (FieldMatch(key, "TargetHex")) {
      hasHex = true;
      return s.String(hex);
    }
    if (FieldMatch(key, "Target")) return s.String(e.Target);
    return s.SkipValue();
  });
  if (err) return err;
  // Applied after the whole object is read, so the hex form wins over Target whichever came first.
  if (hasHex && !decodeHexString(hex, e.Target)) return Errorf("lazyfs: {} has a damaged target", GoQuote(e.Path));
  return e;
}

// Goes through text so that both inputs are decoded by the same rules.
Result<BaseEntry> BaseEntryFromJSON(const Json& value) {
  return DecodeBaseEntry(EncodeJSON(value, JSONWriteOptions{.indent = -1, .trailingNewline = false}));
}

}  // namespace tw::lazyfs
