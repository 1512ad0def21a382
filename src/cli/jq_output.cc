// jq filters through libjq, with our own printing of the results.
#include "cli/jq_output.h"

#include <cmath>
#include <limits>
#include <memory>
#include <ostream>
#include <vector>

extern "C" {
#include <jq.h>
#include <jv.h>
}

#include "base/coded_error.h"
#include "base/number_format.h"

namespace tw::cli {

namespace {

// Owns one jq value.
class JV {
 public:
  explicit JV(jv v) : v_(v) {}
  JV(const JV&) = delete;
  JV& operator=(const JV&) = delete;
  ~JV() { jv_free(v_); }
  jv get() const { return v_; }
  jv copy() const { return jv_copy(v_); }
  jv release() {
    jv v = v_;
    v_ = jv_invalid();
    return v;
  }

 private:
  jv v_;
};

struct JQStateDeleter {
  void operator()(jq_state* jq) const { jq_teardown(&jq); }
};
using JQState = std::unique_ptr<jq_state, JQStateDeleter>;

jv toJV(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return jv_null();
    case Json::value_t::boolean:
      return jv_bool(v.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return jv_number(v.get<double>());
    case Json::value_t::string: {
      const std::string& s = v.get_ref<const std::string&>();
      return jv_string_sized(s.data(), static_cast<int>(s.size()));
    }
    case Json::value_t::array: {
      jv a = jv_array();
      for (const Json& e : v) a = jv_array_append(a, toJV(e));
      return a;
    }
    case Json::value_t::object: {
      jv o = jv_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        o = jv_object_set(o, jv_string_sized(it.key().data(), static_cast<int>(it.key().size())), toJV(it.value()));
      }
      return o;
    }
    case Json::value_t::binary:
      return jv_null();
  }
  return jv_null();
}

// JSON has no NaN or infinities: like jq itself, NaN becomes null and an
// infinity the largest finite double of its sign.
Json numberToJson(double d) {
  if (std::isnan(d)) return nullptr;
  if (std::isinf(d)) return d > 0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
  return d;
}

// Borrows `v`.
Json fromJV(jv v) {
  switch (jv_get_kind(v)) {
    case JV_KIND_NULL:
    case JV_KIND_INVALID:
      return nullptr;
    case JV_KIND_TRUE:
      return true;
    case JV_KIND_FALSE:
      return false;
    case JV_KIND_NUMBER:
      return numberToJson(jv_number_value(v));
    case JV_KIND_STRING:
      return std::string(jv_string_value(v), static_cast<size_t>(jv_string_length_bytes(jv_copy(v))));
    case JV_KIND_ARRAY: {
      Json out = Json::array();
      int n = jv_array_length(jv_copy(v));
      for (int i = 0; i < n; ++i) {
        JV e(jv_array_get(jv_copy(v), i));
        out.push_back(fromJV(e.get()));
      }
      return out;
    }
    case JV_KIND_OBJECT: {
      Json out = Json::object();
      for (int it = jv_object_iter(v); jv_object_iter_valid(v, it); it = jv_object_iter_next(v, it)) {
        JV key(jv_object_iter_key(v, it));
        JV val(jv_object_iter_value(v, it));
        std::string k(jv_string_value(key.get()), static_cast<size_t>(jv_string_length_bytes(key.copy())));
        out[k] = fromJV(val.get());
      }
      return out;
    }
  }
  return nullptr;
}

// The text of an error message value: a string as it is, anything else as
// compact JSON marked the way jq marks it.
std::string messageText(jv msg) {
  if (jv_get_kind(msg) == JV_KIND_STRING) {
    return std::string(jv_string_value(msg), static_cast<size_t>(jv_string_length_bytes(jv_copy(msg))));
  }
  return CompactJSON(fromJV(msg)) + " (not a string)";
}

// Compile errors arrive through the error callback as "jq: error: <what> at
// <top-level>, line N:\n<program>", followed by a "jq: N compile error(s)"
// summary. Keep the first line of each real error, without the prefix.
void collectError(void* data, jv msg) {
  JV m(msg);
  auto* errors = static_cast<std::vector<std::string>*>(data);
  std::string text = messageText(m.get());
  constexpr std::string_view kPrefix = "jq: error: ";
  if (text.rfind(kPrefix, 0) == 0) {
    text.erase(0, kPrefix.size());
  } else if (text.rfind("jq: ", 0) == 0 && text.find("compile error") != std::string::npos) {
    return;
  }
  if (size_t nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  while (!text.empty() && (text.back() == ':' || text.back() == ' ')) text.pop_back();
  errors->push_back(std::move(text));
}

std::string joinErrors(const std::vector<std::string>& errors) {
  std::string out;
  for (const std::string& e : errors) {
    if (!out.empty()) out += "; ";
    out += e;
  }
  return out.empty() ? "compile error" : out;
}

Err jqFailed(const std::string& message) {
  return UserError("jq_failed", "jq execution failed: " + message,
                   "Check field names and value types, or run the command with --json.");
}

// Every number libjq yields is a double: it keeps no integer type, so an
// integer it computed (such as a length) cannot be told from a number of the
// input. All numbers therefore print in the shortest %g-like form; integers
// below a million in magnitude print as plain digits under that rule, so a
// length prints as digits while a count of two million from the input prints
// as 2e+06.
std::string resultText(jv v) {
  switch (jv_get_kind(v)) {
    case JV_KIND_NULL:
      return "null";
    case JV_KIND_TRUE:
      return "true";
    case JV_KIND_FALSE:
      return "false";
    case JV_KIND_STRING:
      return std::string(jv_string_value(v), static_cast<size_t>(jv_string_length_bytes(jv_copy(v))));
    case JV_KIND_NUMBER: {
      Json n = numberToJson(jv_number_value(v));
      return n.is_null() ? "null" : FormatFloatG(n.get<double>());
    }
    default:
      return CompactJSON(fromJV(v));
  }
}

}  // namespace

std::string CompactJSON(const Json& value) {
  JSONWriteOptions opts;
  opts.indent = -1;
  opts.escapeHTML = true;
  opts.sortKeys = true;
  opts.trailingNewline = false;
  return EncodeJSON(value, opts);
}

Err WriteJQOutput(std::ostream& w, std::string_view expression, const Json& value) {
  Json form = JSONForm(value);
  JQState jq(jq_init());
  if (!jq) return Errorf("jq: cannot start the interpreter");
  // The default callback prints to standard error; collect instead.
  std::vector<std::string> errors;
  jq_set_error_cb(jq.get(), collectError, &errors);
  if (!jq_compile(jq.get(), std::string(expression).c_str())) {
    return UserError("invalid_jq", "invalid jq expression: " + joinErrors(errors),
                     "Use jq syntax over fields from tw schema.");
  }
  jq_start(jq.get(), toJV(form), 0);
  while (true) {
    JV result(jq_next(jq.get()));
    if (jv_is_valid(result.get())) {
      w << resultText(result.get()) << '\n';
      w.flush();
      if (!w) return Errorf("writing jq output: write failed");
      continue;
    }
    if (jv_invalid_has_msg(result.copy())) {
      JV msg(jv_invalid_get_msg(result.release()));
      return jqFailed(messageText(msg.get()));
    }
    if (jq_halted(jq.get())) {
      // halt_error: a non-zero exit code with a message is a failure.
      JV code(jq_get_exit_code(jq.get()));
      JV msg(jq_get_error_message(jq.get()));
      bool failed = jv_get_kind(code.get()) == JV_KIND_NUMBER ? jv_number_value(code.get()) != 0
                                                                : jv_is_valid(code.get());
      if (failed) {
        std::string text = jv_is_valid(msg.get()) ? messageText(msg.get()) : "halted";
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return jqFailed(text);
      }
    }
    return {};
  }
}

}  // namespace tw::cli
