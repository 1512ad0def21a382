// The tool catalogue: names, descriptions and input schemas.
#include "mcpserver/backend.h"

namespace tw::mcpserver {
namespace {

// Shared by the six tools that take a slice; none of them lists it as required.
constexpr const char* kSliceHelp = "The slice, as account/slice. Defaults to tw mcp's --slice, or the workspace's.";

// A null description leaves the key out, so prop("boolean") gives just {"type":"boolean"}, as for
// ignore_case below.
Json prop(const char* type, const char* description = nullptr) {
  Json p = Json::object();
  p["type"] = type;
  if (description != nullptr) p["description"] = description;
  return p;
}

// An empty required list adds no key at all: JSON Schema draft 4 refuses an empty array there, and
// without the key every property is optional.
Json schema(Json properties, std::vector<std::string> required) {
  Json s = Json::object();
  s["type"] = "object";
  s["properties"] = std::move(properties);
  if (!required.empty()) s["required"] = required;
  return s;
}

}  // namespace

// Builds the whole catalogue anew on each call. Entries are filled by position (name, description,
// input schema, handler), and the first two are both strings, so swapping them still compiles. The
// handlers hold a bare pointer to this Backend, which must outlive the returned vector.
std::vector<Tool> Backend::Tools() const {
  using Op = Result<Json> (Backend::*)(const Context&, std::string_view) const;
  // Turns a member function into a plain callable. The arguments pass through as raw text; the
  // wrapper does not hold them against the schema.
  auto bind = [this](Op op) {
    return [this, op](const Context& c, std::string_view args) { return (this->*op)(c, args); };
  };
  // Only op and path are required because the other fields depend on op: {"op":"move","path":"/b"}
  // fits the schema, and that a move also needs from is said only in the descriptions. A new op
  // goes into the enum and into create_changeset's text.
  Json edit = schema(Json{{"op", Json{{"type", "string"}, {"enum", {"write", "delete", "move", "copy", "mkdir"}}}},
                          {"path", prop("string", "The path written, deleted, made, or moved/copied to.")},
                          {"from", prop("string", "For move and copy: the source path.")},
                          {"content", prop("string", "For write: the whole new file, as text.")}},
                     {"op", "path"});
  // The element schema is attached afterwards because prop sets only type and description. edit is
  // moved from here and must not be used again.
  Json editsProp = prop("array");
  editsProp["items"] = std::move(edit);

  std::vector<Tool> tools;
  // The 512 KiB limit and the 1-based numbering are prose for the caller: the schema sets no
  // bounds, so a start_line of 0 fits it. Text and handler have to change together.
  tools.push_back(
      {"read_file",
       "Read a file of a slice at its latest commit. Text comes back as text, up to 512 KiB and truncated "
       "beyond; pass start_line/end_line to read a part. A binary file is reported as binary, not returned. "
       "The kind says file or symlink; a link comes back as its target (with target_base64 when it is not UTF-8). "
       "A folder is an error: list it with list_directory.",
       schema(Json{{"path", prop("string", "Repository path, such as /acme/app/main.go, or relative to the slice's "
                                           "folder.")},
                   {"slice", prop("string", kSliceHelp)},
                   {"start_line", prop("integer", "First line to return, 1-based.")},
                   {"end_line", prop("integer", "Last line to return.")}},
              {"path"}),
       bind(&Backend::readFile)});
  tools.push_back({"list_directory",
                   "List a folder of a slice with the names, kinds and sizes of its entries. With recursive, "
                   "list everything under it, up to 2000 entries.",
                   schema(Json{{"path", prop("string", "Folder path; defaults to the slice's folder.")},
                               {"slice", prop("string", kSliceHelp)},
                               {"recursive", prop("boolean", "List everything under the folder.")}},
                          {}),
                   bind(&Backend::listDirectory)});
  // Neither the default of 100 nor the cap of 1000 is in the schema: a max_results of 5000 fits it
  // and is left to Backend::search.
  tools.push_back(
      {"search",
       "Search the file contents of a slice with a regular expression in RE2 syntax, like a line-numbered "
       "grep. Files are fetched once and kept in the local cache, so later searches are fast.",
       schema(Json{{"pattern", prop("string", "Regular expression (RE2), matched per line.")},
                   {"path", prop("string", "Folder to search; defaults to the slice's folder.")},
                   {"slice", prop("string", kSliceHelp)},
                   {"glob", prop("string", "Only files whose path relative to the searched folder matches, such "
                                           "as **/*.go.")},
                   {"ignore_case", prop("boolean")},
                   {"max_results", prop("integer", "Matches to return, default 100, at most 1000.")}},
              {"pattern"}),
       bind(&Backend::search)});
  tools.push_back({"history",
                   "The commits that changed a path (or the whole slice), newest first, each with the changeset "
                   "that landed it.",
                   schema(Json{{"path", prop("string", "File or folder; defaults to the whole slice.")},
                               {"slice", prop("string", kSliceHelp)},
                               {"limit", prop("integer", "Default 20, at most 200.")}},
                          {}),
                   bind(&Backend::history)});
  // Path is required here, unlike in history, which can cover a whole slice.
  tools.push_back({"blame",
                   "Who last changed each line of a file: runs of lines with their commit, author, time and "
                   "changeset.",
                   schema(Json{{"path", prop("string", "File path.")}, {"slice", prop("string", kSliceHelp)}},
                          {"path"}),
                   bind(&Backend::blame)});
  // The edit shapes are spelled out in the text because the edit schema does not tie fields to an
  // op. editsProp is moved in, so a later tool cannot reuse it.
  tools.push_back(
      {"create_changeset",
       "Make a changeset of edits on the latest commit, and submit it with submit: true. Edits are small "
       "objects: {\"op\":\"write\",\"path\":...,\"content\":...}, {\"op\":\"delete\",\"path\":...}, "
       "{\"op\":\"move\",\"from\":...,\"path\":...}, {\"op\":\"copy\",\"from\":...,\"path\":...} and "
       "{\"op\":\"mkdir\",\"path\":...}. A refused submit leaves the changeset open and says why (status blocked, "
       "blocked_reason); a required check without a result yet is the usual reason, and submit_changeset tries "
       "again.",
       schema(Json{{"title", prop("string", "Changeset title: one line, like a commit subject.")},
                   {"description", prop("string", "What and why, in Markdown. Shown on the changeset's page and, "
                                                  "after the title, in the commit message.")},
                   {"slice", prop("string", kSliceHelp)},
                   {"submit", prop("boolean", "Submit after creating it.")},
                   {"edits", std::move(editsProp)}},
              {"title", "edits"}),
       bind(&Backend::createChangeset)});
  // The doubled braces matter: the outer list holds one key and value pair, which the JSON library
  // reads as an object. With single braces it would become a two-element array.
  tools.push_back({"get_changeset",
                   "Where a changeset stands: its status, why a submit was refused, its checks and its conflicts.",
                   schema(Json{{"changeset", prop("string", "Changeset id or handle, such as 8b4ee46085.")}},
                          {"changeset"}),
                   bind(&Backend::getChangeset)});
  tools.push_back({"submit_changeset",
                   "Submit a changeset. If the submit is refused, the answer says why (status blocked, "
                   "blocked_reason) and the changeset stays open.",
                   schema(Json{{"changeset", prop("string", "Changeset id or handle.")}}, {"changeset"}),
                   bind(&Backend::submitChangeset)});
  return tools;
}

}  // namespace tw::mcpserver
