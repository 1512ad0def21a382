// jq filters through libjq (loaded at first use), with our own printing of
// the results.
#include "textout/jq_output.h"

#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include <fmt/format.h>

#include "base/coded_error.h"
#include "base/number_format.h"
#include "base/process.h"
#include "textout/forked_frames.h"
#include "textout/jq_lib.h"

namespace tw::textout {

namespace {

using jqlib::Lib;

// The loaded library; set before any of the helpers below runs.
const Lib* lib = nullptr;

bool isValid(jv v) { return lib->jv_get_kind(v) != JV_KIND_INVALID; }

// Owns one jq value.
class JV {
 public:
  explicit JV(jv v) : v_(v) {}
  JV(const JV&) = delete;
  JV& operator=(const JV&) = delete;
  ~JV() { lib->jv_free(v_); }
  jv get() const { return v_; }
  jv copy() const { return lib->jv_copy(v_); }
  jv release() {
    jv v = v_;
    v_ = lib->jv_invalid();
    return v;
  }

 private:
  jv v_;
};

struct JQStateDeleter {
  void operator()(jq_state* jq) const { lib->jq_teardown(&jq); }
};
using JQState = std::unique_ptr<jq_state, JQStateDeleter>;

jv toJV(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return lib->jv_null();
    case Json::value_t::boolean:
      return lib->jv_bool(v.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return lib->jv_number(v.get<double>());
    case Json::value_t::string: {
      const std::string& s = v.get_ref<const std::string&>();
      return lib->jv_string_sized(s.data(), static_cast<int>(s.size()));
    }
    case Json::value_t::array: {
      jv a = lib->jv_array();
      for (const Json& e : v) a = lib->jv_array_append(a, toJV(e));
      return a;
    }
    case Json::value_t::object: {
      jv o = lib->jv_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        o = lib->jv_object_set(o, lib->jv_string_sized(it.key().data(), static_cast<int>(it.key().size())),
                               toJV(it.value()));
      }
      return o;
    }
    case Json::value_t::binary:
      return lib->jv_null();
  }
  return lib->jv_null();
}

// JSON has no NaN or infinities: like jq itself, NaN becomes null and an
// infinity the largest finite double of its sign.
Json numberToJson(double d) {
  if (std::isnan(d)) return nullptr;
  if (std::isinf(d)) return d > 0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
  return d;
}

std::string stringOf(jv v) {
  return std::string(lib->jv_string_value(v), static_cast<size_t>(lib->jv_string_length_bytes(lib->jv_copy(v))));
}

// Results nested deeper than this are refused rather than walked: each
// level costs a frame of the walk below and of the JSON writer.
constexpr int kMaxResultDepth = 10000;
bool tooDeep = false;

// Borrows `v`.
Json fromJV(jv v, int depth = 0) {
  if (depth > kMaxResultDepth) {
    tooDeep = true;
    return nullptr;
  }
  switch (lib->jv_get_kind(v)) {
    case JV_KIND_NULL:
    case JV_KIND_INVALID:
      return nullptr;
    case JV_KIND_TRUE:
      return true;
    case JV_KIND_FALSE:
      return false;
    case JV_KIND_NUMBER:
      return numberToJson(lib->jv_number_value(v));
    case JV_KIND_STRING:
      return stringOf(v);
    case JV_KIND_ARRAY: {
      Json out = Json::array();
      int n = lib->jv_array_length(lib->jv_copy(v));
      for (int i = 0; i < n; ++i) {
        JV e(lib->jv_array_get(lib->jv_copy(v), i));
        out.push_back(fromJV(e.get(), depth + 1));
      }
      return out;
    }
    case JV_KIND_OBJECT: {
      Json out = Json::object();
      for (int it = lib->jv_object_iter(v); lib->jv_object_iter_valid(v, it); it = lib->jv_object_iter_next(v, it)) {
        JV key(lib->jv_object_iter_key(v, it));
        JV val(lib->jv_object_iter_value(v, it));
        out[stringOf(key.get())] = fromJV(val.get(), depth + 1);
      }
      return out;
    }
  }
  return nullptr;
}

// The text of an error message value: a string as it is, anything else as
// compact JSON marked the way jq marks it.
std::string messageText(jv msg) {
  if (lib->jv_get_kind(msg) == JV_KIND_STRING) return stringOf(msg);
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

// The filter runs over one value and no further inputs. An input callback
// that has none answers an invalid value without message, as the jq command
// does at the end of its files; the library then raises "break", which
// `inputs` ends on and the prelude below turns into "No more inputs" for
// `input`.
jv noMoreInputs(jq_state*, void*) { return lib->jv_invalid(); }

// `debug` passes its value on and writes ["DEBUG:",value] as one line.
void writeDebug(void* data, jv msg) {
  JV m(msg);
  auto* out = static_cast<std::ostream*>(data);
  *out << CompactJSON(Json::array({"DEBUG:", fromJV(m.get())})) << '\n' << std::flush;
}

std::string joinErrors(const std::vector<std::string>& errors) {
  std::string out;
  for (const std::string& e : errors) {
    if (!out.empty()) out += "; ";
    out += e;
  }
  return out.empty() ? "compile error" : out;
}

Err invalidJQ(const std::string& message) {
  return UserError("invalid_jq", "invalid jq expression: " + message, "Use jq syntax over fields from tw schema.");
}

Err jqFailed(const std::string& message) {
  return UserError("jq_failed", "jq execution failed: " + message,
                   "Check field names and value types, or run the command with --json.");
}

bool identChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Module directives can only open a program (after white space and
// comments): `module`, then `import`/`include`. The library would search
// its library path for them, and without one set it aborts; refusing the
// first word keeps every directive out.
bool startsWithModuleDirective(std::string_view expr) {
  size_t i = 0;
  while (i < expr.size()) {
    char c = expr[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (c == '#') {
      size_t nl = expr.find('\n', i);
      if (nl == std::string_view::npos) return false;
      i = nl + 1;
    } else {
      break;
    }
  }
  for (std::string_view word : {"module", "import", "include"}) {
    if (expr.substr(i, word.size()) == word && (i + word.size() == expr.size() || !identChar(expr[i + word.size()]))) {
      return true;
    }
  }
  return false;
}

// Definitions put before the program, on its first line so the line numbers
// of compile errors stay the user's:
// - the library treats error(null) as `empty`: raise it as an error
//   (error/0 is defined again so it uses the new error/1);
// - `input` with nothing left raises "break": say "No more inputs".
// The built-ins keep their own `error` and `input`.
constexpr std::string_view kPrelude =
    "def __tw_raise(m): error(m); "
    "def __tw_input: input; "
    "def error(m): if m == null then __tw_raise(\"null (not a string)\") else __tw_raise(m) end; "
    "def error: error(.); "
    "def input: try __tw_input catch (if . == \"break\" then __tw_raise(\"No more inputs\") else __tw_raise(.) end); ";

// A started interpreter with the expression compiled, or the failure.
Result<JQState> compile(std::string_view expression, std::vector<std::string>* errors, std::ostream* debug) {
  auto loaded = jqlib::Load();
  if (!loaded) return loaded.error();
  lib = *loaded;
  if (startsWithModuleDirective(expression)) {
    return invalidJQ("module directives (module, import, include) are not supported");
  }
  JQState jq(lib->jq_init());
  if (!jq) return Errorf("jq: cannot start the interpreter");
  // The default callback prints to standard error; collect instead.
  lib->jq_set_error_cb(jq.get(), collectError, errors);
  lib->jq_set_input_cb(jq.get(), noMoreInputs, nullptr);
  lib->jq_set_debug_cb(jq.get(), writeDebug, debug);
  std::string program = std::string(kPrelude) + std::string(expression);
  if (!lib->jq_compile(jq.get(), program.c_str())) return invalidJQ(joinErrors(*errors));
  return jq;
}

// Whole numbers below 2^53 in magnitude (counts, lengths, ids) print as
// digits; other numbers in the shortest %g-like form (1e+21, 1e-05, 1.5).
std::string numberText(double d) {
  Json n = numberToJson(d);
  if (n.is_null()) return "null";
  constexpr double kExact = 9007199254740992.0;  // 2^53
  if (d != 0 && std::trunc(d) == d && std::fabs(d) < kExact) return std::to_string(static_cast<int64_t>(d));
  return FormatFloatG(n.get<double>());
}

std::string resultText(jv v) {
  switch (lib->jv_get_kind(v)) {
    case JV_KIND_NULL:
      return "null";
    case JV_KIND_TRUE:
      return "true";
    case JV_KIND_FALSE:
      return "false";
    case JV_KIND_STRING:
      return stringOf(v);
    case JV_KIND_NUMBER:
      return numberText(lib->jv_number_value(v));
    default:
      return CompactJSON(fromJV(v));
  }
}

// The filter runs in a forked copy of the process whose heap may grow by
// this much: a definition that calls itself without end grows jq's stack
// until then, and fails there instead of taking the machine's memory.
constexpr uint64_t kFilterMemory = uint64_t{256} << 20;
// The copy's exit code when jq could not allocate.
constexpr int kOutOfMemoryExit = 3;

void sendDebug(void* data, jv msg) {
  JV m(msg);
  Json line = Json::array({"DEBUG:", fromJV(m.get())});
  PutFrame(*static_cast<int*>(data), 'd', tooDeep ? "[\"DEBUG:\",\"(nested too deep)\"]" : CompactJSON(line));
  tooDeep = false;
}

// The copy's work: the results, then the failure if any.
int runFilter(jq_state* jq, int out) {
  lib->jq_set_nomem_handler(jq, [](void*) { ::_exit(kOutOfMemoryExit); }, nullptr);
  lib->jq_set_debug_cb(jq, sendDebug, &out);
  while (true) {
    JV result(lib->jq_next(jq));
    if (isValid(result.get())) {
      std::string text = resultText(result.get());
      if (tooDeep) {
        PutFrame(out, 'e', "a result is nested deeper than " + std::to_string(kMaxResultDepth) + " levels");
        return 0;
      }
      PutFrame(out, 'o', text);
      continue;
    }
    if (lib->jv_invalid_has_msg(result.copy())) {
      JV msg(lib->jv_invalid_get_msg(result.release()));
      PutFrame(out, 'e', messageText(msg.get()));
      return 0;
    }
    if (lib->jq_halted(jq)) {
      // halt_error: a non-zero exit code with a message is a failure.
      JV code(lib->jq_get_exit_code(jq));
      JV msg(lib->jq_get_error_message(jq));
      bool failed = lib->jv_get_kind(code.get()) == JV_KIND_NUMBER ? lib->jv_number_value(code.get()) != 0
                                                                   : isValid(code.get());
      if (failed) {
        std::string text = isValid(msg.get()) ? messageText(msg.get()) : "halted";
        while (!text.empty() && text.back() == '\n') text.pop_back();
        PutFrame(out, 'e', text);
      }
    }
    return 0;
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

Err WriteJQOutput(std::ostream& w, std::string_view expression, const Json& value, std::ostream* debug,
                  std::chrono::milliseconds timeLimit) {
  Json form = JSONForm(value);
  std::vector<std::string> errors;
  auto compiled = compile(expression, &errors, debug ? debug : &std::cerr);
  if (!compiled) return compiled.error();
  JQState jq = std::move(*compiled);
  lib->jq_start(jq.get(), toJV(form), 0);
  FrameReader frames(w, debug ? debug : &std::cerr, true);
  ForkedRunOptions run;
  run.body = [&](int out) { return runFilter(jq.get(), out); };
  run.onData = [&](std::string_view data) { return frames.Feed(data); };
  run.dataBytes = kFilterMemory;
  run.timeLimit = timeLimit;
  auto status = RunForked(run);
  if (!status) return status.error();
  if (frames.failure) return jqFailed(*frames.failure);
  if (status->Success()) return {};
  if (status->overTime) {
    double secs = static_cast<double>(timeLimit.count()) / 1000;
    return jqFailed(fmt::format("the filter ran longer than the {:g} s it may take (a loop without end?)", secs));
  }
  // jq out of memory ends the copy through the handler, or else aborts.
  if (status->code == kOutOfMemoryExit || status->signal == SIGABRT) {
    return jqFailed(fmt::format("the filter needed more than the {} MiB of memory it may use (a definition that "
                                "calls itself without end?)",
                                kFilterMemory >> 20));
  }
  return jqFailed("the filter stopped: " + status->String());
}

Err CheckJQ(std::string_view expression) {
  std::vector<std::string> errors;
  auto jq = compile(expression, &errors, &std::cerr);
  return jq ? Err() : jq.error();
}



}  // namespace tw::textout
