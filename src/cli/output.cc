// Machine output: options, the raw-argument scan, field lists and selection,
// and the dispatching writer.
#include "cli/output.h"

#include <algorithm>
#include <ostream>

#include "base/coded_error.h"
#include "base/fd_stream.h"
#include "base/files.h"
#include "base/strings.h"
#include "textout/jq_output.h"
#include "textout/template.h"

namespace tw::cli {

namespace {

// substr clamps the length, so an s shorter than the prefix compares unequal instead of reading
// past its end.
bool hasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// An empty name passes, since all_of holds for an empty range; ParseJSONFields therefore tests for
// empty pieces first. Comparing explicit ASCII ranges keeps the result independent of the locale
// and refuses each byte of a non-ASCII letter.
bool validFieldName(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Shared by SelectJSONFields and CheckOutputOptions, so the early check and the writer report the
// same error.
Err unknownField(const std::string& name) {
  return UserError("unknown_json_field", "unknown JSON field " + name,
                   "Run the command with --json to inspect available fields or use tw schema.");
}

Err invalidTemplate(const Err& parseErr) {
  return UserError("invalid_template", "invalid template: " + parseErr.Text(),
                   "Use Go template syntax over fields from tw schema.");
}

}  // namespace

// The format is compared exactly, so "JSON" does not count. An empty field list does not count
// either, so a request for all fields must show in Format.
bool Options::JSONOutput() const { return Format == "json" || !JSONFields.empty() || !JQ.empty() || !Template.empty(); }

bool WantsJSON(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // The scan knows neither which flags take a value nor the meaning of "--", so "--json" given
    // as the value of --title also counts.
    if (a == "--json" || hasPrefix(a, "--json=") || a == "--jq" || hasPrefix(a, "--jq=") || a == "--template" ||
        hasPrefix(a, "--template=") || a == "--format=json") {
      return true;
    }
    if (a == "--format" && i + 1 < args.size() && args[i + 1] == "json") return true;
  }
  return false;
}

Result<std::vector<std::string>> ParseJSONFields(std::string_view value) {
  std::string trimmed = TrimSpace(value);
  // The view now points into trimmed, which must live as long as value is used.
  value = trimmed;
  std::vector<std::string> fields;
  if (value.empty() || value == "*") return fields;
  size_t start = 0;
  while (true) {
    size_t comma = value.find(',', start);
    // A trailing comma is caught here: for "a," the second round starts at 2, the end of the text,
    // where substr yields an empty piece and so an error.
    std::string piece =
        TrimSpace(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (piece.empty()) {
      return UserError("invalid_json_fields", "empty JSON field selector", "Use --json=field or --json=field,field.");
    }
    if (!validFieldName(piece)) {
      return UserError("invalid_json_fields", "invalid JSON field selector " + piece,
                       "Use field names from tw schema.");
    }
    // Duplicates are dropped and first positions kept: "b,a,b" gives b, a.
    if (std::find(fields.begin(), fields.end(), piece) == fields.end()) fields.push_back(std::move(piece));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return fields;
}

Err WriteJSON(std::ostream& w, const Json& value) {
  JSONWriteOptions opts;
  opts.indent = 2;
  opts.escapeHTML = false;
  opts.sortKeys = false;
  opts.trailingNewline = true;
  return WriteJSONTo(w, value, opts);
}

JSONListWriter::JSONListWriter(std::ostream& w, std::string_view member) : w_(w), member_(member) {}

Err JSONListWriter::Add(const Json& item) {
  JSONWriteOptions o;
  // A newline after the item would push the following comma or bracket onto a line of its own.
  o.trailingNewline = false;
  auto text = MarshalJSON(item, o);
  // The item is marshalled before count_ changes or anything is written, so a failure here leaves
  // the document as it was.
  if (!text) return text.error();
  std::string out;
  // The separator goes before each later item, not after each item, because Add cannot know
  // whether another one follows.
  if (count_++ == 0) {
    out = "{\n  ";
    AppendJSONString(out, member_, false);
    out += ": [\n";
  } else {
    out = ",\n";
  }
  // The item one level deeper: four spaces before each of its lines.
  out += "    ";
  // Line breaks inside JSON strings are escaped, so a raw newline here is layout and indenting
  // after it cannot alter a value.
  for (char c : *text) {
    out += c;
    if (c == '\n') out += "    ";
  }
  w_ << out;
  if (!w_) return MakeError("write error");
  return {};
}

Err JSONListWriter::Close() {
  std::string out;
  if (count_ == 0) {
    out = "{\n  ";
    AppendJSONString(out, member_, false);
    out += ": []\n}\n";
  } else {
    out = "\n  ]\n}\n";
  }
  w_ << out;
  // Flushing before the test brings out write failures that buffering would still hide.
  w_.flush();
  if (!w_) return MakeError("write error");
  return {};
}

bool JSONListWriter::Streams(const Options& opts, std::string_view member) {
  if (!opts.JQ.empty() || !opts.Template.empty()) return false;
  // Selecting just this member from a one-member object leaves the same document, so it can still
  // be streamed.
  return opts.JSONFields.empty() || (opts.JSONFields.size() == 1 && opts.JSONFields[0] == member);
}

Result<Json> SelectJSONFields(const Json& value, const std::vector<std::string>& fields) {
  Json form = JSONForm(value);
  // A null output decodes as an object without members.
  if (form.is_null()) form = Json::object();
  if (!form.is_object()) {
    return UserError("invalid_json_fields", "JSON field selection requires an object output",
                     "Run without field selection to inspect the full JSON output.");
  }
  // Names are checked in the order requested, so the error names the first unknown one, before any
  // output is built.
  for (const std::string& name : fields) {
    if (!form.contains(name)) return unknownField(name);
  }
  std::vector<std::string> names = fields;
  // Json objects keep insertion order, so inserting in sorted order is what sorts the result.
  // unique also relies on the sort, as it removes only adjacent repeats.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  Json out = Json::object();
  for (const std::string& name : names) out[name] = form[name];
  return out;
}

Err WriteTemplateOutput(std::ostream& w, std::string_view text, const Json& value,
                        std::chrono::milliseconds timeLimit) {
  Json form = JSONForm(value);
  // Parsing comes before any writing, so a malformed template leaves the stream untouched.
  auto tmpl = textout::Template::Parse("tw", text);
  if (!tmpl) return invalidTemplate(tmpl.error());
  Err err = tmpl->ExecuteLimited(w, form, timeLimit);
  // A failed write is not the template's fault, so it passes through unwrapped, without the
  // template hint.
  if (err && !err.Has<textout::TemplateWriteError>()) {
    return UserError("template_failed", "template execution failed: " + err.Text(),
                     "Check field names with tw schema or run the command with --json.");
  }
  return err;
}

Err CheckOutputOptions(const Options& opts, const std::vector<std::string>& fields) {
  if (!opts.JSONOutput()) return {};
  for (const std::string& name : opts.JSONFields) {
    if (std::find(fields.begin(), fields.end(), name) == fields.end()) return unknownField(name);
  }
  // The order mirrors WriteJSONOutput: fields first, then jq, which wins over a template. With
  // both set, the template goes unchecked, as it would not be used.
  if (!opts.JQ.empty()) return textout::CheckJQ(opts.JQ);
  if (!opts.Template.empty()) {
    if (auto tmpl = textout::Template::Parse("tw", opts.Template); !tmpl) return invalidTemplate(tmpl.error());
  }
  return {};
}

Err CheckOutputWritten(std::ostream& out) {
  out.flush();
  if (out) return {};
  // The entry writes standard output through an FdOutBuf, which keeps the
  // reason.
  int errnum = 0;
  // Other stream buffers make the cast yield null; errnum then stays 0 and the general message is
  // used.
  if (auto* buf = dynamic_cast<FdOutBuf*>(out.rdbuf())) errnum = FileErrno(buf->error());
  if (errnum == 0) return Errorf("writing standard output: write error");
  return Errorf("writing standard output: {}", ErrnoText(errnum));
}

Err WriteJSONOutput(std::ostream& w, const Options& opts, const Json& value) {
  const Json* v = &value;
  // Declared outside the block because v may point to it until the end of the function.
  Json selected;
  if (!opts.JSONFields.empty()) {
    auto r = SelectJSONFields(value, opts.JSONFields);
    if (!r) return r.error();
    selected = std::move(*r);
    v = &selected;
  }
  if (!opts.JQ.empty()) return textout::WriteJQOutput(w, opts.JQ, *v, nullptr, opts.UserCodeTimeLimit);
  if (!opts.Template.empty()) return WriteTemplateOutput(w, opts.Template, *v, opts.UserCodeTimeLimit);
  return WriteJSON(w, *v);
}

}  // namespace tw::cli
