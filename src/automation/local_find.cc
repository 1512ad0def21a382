// The automation file as a local run reads it, and the search for the
// automation from the start folder upwards.
#include "automation/local_run.h"
#include "automation/resolve.h"

#include "base/coded_error.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/yaml_decode.h"

namespace tw::automation {

// Reads automation files into the fields a local run needs and searches upwards for the nearest
// one that defines the wanted automation. The DecodeYAML overloads nest, from file to automation
// to action, and decodeLocalAutomationsFile starts them at the root. findLocalAutomation calls it
// for each folder whose path ends in the account and the id's folder and which has a file.
void DecodeYAML(yaml::Decoder& d, const yaml::Node& n, localAction& a) {
  d.Record<localAction>(n, {yaml::Bind("worker", a.worker)});
}

void DecodeYAML(yaml::Decoder& d, const yaml::Node& n, localAutomation& a) {
  d.Record<localAutomation>(n, {yaml::Bind("on", a.on), yaml::Bind("secrets", a.secrets), yaml::Bind("reveal", a.reveal),
            yaml::Bind("network", a.network), yaml::Bind("action", a.action)});
}

void DecodeYAML(yaml::Decoder& d, const yaml::Node& n, localAutomationsFile& f) {
  d.Record<localAutomationsFile>(n, {yaml::Bind("automations", f.automations)});
}


Result<localAutomationsFile> decodeLocalAutomationsFile(std::string_view text) {
  auto doc = yaml::Parse(text);
  if (!doc) return doc.error();
  localAutomationsFile out;
  // An empty document defines no automations and is no error, so the search moves on upwards.
  if (doc->Root() == nullptr) return out;
  // Unknown keys are ignored, so settings that a local run does not read cannot make it fail.
  yaml::Decoder d(*doc, {.knownFields = false});
  if (Err err = d.DecodeRoot(out)) return err;
  return out;
}

namespace {

struct splitID {
  std::string folder, name;
};

// The part of the bare id before its last "/" is the folder.
splitID splitAutomationID(const std::string& id) {
  std::string s = bareAutomationID(id);
  size_t slash = s.rfind('/');
  if (slash == std::string::npos) return {"", s};
  return {s.substr(0, slash), s.substr(slash + 1)};
}

}  // namespace

Result<localAutomationMatch> findLocalAutomation(const std::string& start, const std::string& account,
                                                 const std::string& id) {
  splitID parts = splitAutomationID(id);
  // Account acme and id "tools/deploy" give "/acme/tools". The leading slash keeps a folder such
  // as "/x/notacme/tools" from matching.
  std::string suffix = "/" + account;
  if (!parts.folder.empty()) suffix += "/" + parts.folder;

  std::string dir = CleanPath(start);
  for (;;) {
    if (HasSuffix(dir, suffix)) {
      std::string file = JoinPath(dir, ".tarnwick/automations.yaml");
      auto text = ReadFile(file);
      if (!text) {
        // Only a missing file lets the search continue; another read error or a file that does not
        // decode ends it.
        if (!IsNotExist(text.error())) return text.error();
      } else {
        auto decoded = decodeLocalAutomationsFile(*text);
        if (!decoded) return UserError("invalid_automations", file + ": " + decoded.error().Text());
        auto it = decoded->automations.find(parts.name);
        if (it != decoded->automations.end()) {
          // "/ws/acme/tools" less the suffix "/acme/tools" leaves "/ws"; if nothing is left, the
          // root is "/".
          std::string root = dir.substr(0, dir.size() - suffix.size());
          return localAutomationMatch{dir, root.empty() ? "/" : root, parts.name, it->second};
        }
      }
    }
    // An absolute path ends at "/" and a relative one at "."; the parent check below also stops a
    // path that no longer gets shorter.
    if (dir == "/" || dir == ".") break;
    std::string parent = DirName(dir);
    if (parent == dir) break;
    dir = parent;
  }
  return UserError("automation_not_found",
                   "no .tarnwick/automations.yaml defining " + parts.name + " at /" + account + "/" + parts.folder +
                       " in or above " + start,
                   "Run tw automation run --local from inside the workspace that has the automation's folder.");
}

}  // namespace tw::automation
