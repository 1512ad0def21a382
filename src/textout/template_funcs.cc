// Built-in template functions.
#include "textout/template_funcs.h"

#include <cmath>
#include <map>

#include <fmt/format.h>

#include "textout/jq_output.h"
#include "textout/template_fmt.h"

namespace tw::textout::tmpl {

namespace {

// Implements the functions a template can call and hands them out by name. FindBuiltin looks a
// name up in one table whose entries hold the argument limits, flags for the executor and the
// callable. A callable reads its arguments as shared values, returns a value built by MakeValue or
// MemberValue, and reports failure by throwing FuncError. The callables index their arguments
// without counting them first, so the caller must enforce minArgs and maxArgs before the call. The
// comparison functions all go through equal and less, which sort values into kinds first.
enum class Kind { Nil, Bool, Number, String, Other };

// Every numeric representation becomes Number, so an integer and a float can be compared. Arrays
// and objects share Other, which equal and less both reject.
Kind kindOf(const Json& v) {
  if (v.is_null()) return Kind::Nil;
  if (v.is_boolean()) return Kind::Bool;
  if (v.is_number()) return Kind::Number;
  if (v.is_string()) return Kind::String;
  return Kind::Other;
}

// Integers and floats compare by value: numbers from the data are floats and
// literals in the template are integers, and `eq .count 2` should work.
int compareNumbers(const Json& a, const Json& b) {
  // Two integers are compared as integers because a double is exact only up to 2^53:
  // 9007199254740993 and 9007199254740992 would come out equal as doubles.
  if (a.is_number_integer() && b.is_number_integer()) {
    int64_t x = a.get<int64_t>(), y = b.get<int64_t>();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  // With at least one float both sides become doubles, so 2 and 2.0 give 0.
  double x = a.get<double>(), y = b.get<double>();
  return x < y ? -1 : x > y ? 1 : 0;
}

bool equal(const Json& a, const Json& b) {
  Kind ka = kindOf(a), kb = kindOf(b);
  if (ka != kb) {
    // Null against another kind is merely unequal, so a template can test a value against nil. Two
    // different non-null kinds throw: comparing "3" with 3 is an error, not false.
    if (ka != Kind::Nil && kb != Kind::Nil) throw FuncError{"incompatible types for comparison"};
    return false;
  }
  switch (ka) {
    case Kind::Nil: return true;
    case Kind::Bool: return a.get<bool>() == b.get<bool>();
    case Kind::Number: return compareNumbers(a, b) == 0;
    case Kind::String: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Kind::Other: break;
  }
  // Reached when both operands are arrays or objects. They are never compared by content.
  throw FuncError{"non-comparable type " + GoTypeName(a)};
}

bool less(const Json& a, const Json& b) {
  Kind ka = kindOf(a), kb = kindOf(b);
  auto basic = [](Kind k) { return k == Kind::Number || k == Kind::String; };
  // Null, booleans, arrays and objects have no order. This runs before the mismatch test, so a
  // boolean against a number reports an invalid type.
  if (!basic(ka) || !basic(kb)) throw FuncError{"invalid type for comparison"};
  if (ka != kb) throw FuncError{"incompatible types for comparison"};
  if (ka == Kind::Number) return compareNumbers(a, b) < 0;
  // Strings are ordered byte by byte, so "10" is less than "9" and "Z" less than "a".
  return a.get_ref<const std::string&>() < b.get_ref<const std::string&>();
}

// An index argument: an integer, or a float holding a whole number.
int64_t indexArg(const Json& index, size_t cap) {
  int64_t x = 0;
  if (index.is_number_integer()) {
    x = index.get<int64_t>();
  } else if (index.is_number_float() && std::trunc(index.get<double>()) == index.get<double>() &&
             std::fabs(index.get<double>()) < 9.2e18) {
    // The bound in the condition lies just under 2^63, so the cast cannot overflow. 2.0 becomes 2,
    // while 2.5 falls through to the type error.
    x = static_cast<int64_t>(index.get<double>());
  } else if (index.is_null()) {
    throw FuncError{"cannot index slice/array with nil"};
  } else {
    throw FuncError{"cannot index slice/array with type " + GoTypeName(index)};
  }
  // cap itself is allowed, because a slice may end at the length. A caller that reads an element
  // must still reject x equal to cap.
  if (x < 0 || static_cast<uint64_t>(x) > cap) throw FuncError{fmt::format("index out of range: {}", x)};
  return x;
}

// Applies the indexes from left to right, each to the result of the one before: index x 1 "a"
// reads x[1]["a"]. With no indexes the item itself comes back.
Value fnIndex(const std::vector<Value>& args) {
  Value item = args[0];
  if (item->is_null()) throw FuncError{"index of untyped nil"};
  for (size_t i = 1; i < args.size(); ++i) {
    const Json& index = *args[i];
    if (item->is_null()) throw FuncError{"index of nil pointer"};
    if (item->is_array() || item->is_string()) {
      size_t len = item->is_array() ? item->size() : item->get_ref<const std::string&>().size();
      int64_t x = indexArg(index, len);
      // indexArg lets x equal the length, so index 3 of a three-element array is stopped here.
      if (static_cast<size_t>(x) >= len) throw FuncError{fmt::format("index out of range: {}", x)};
      if (item->is_array()) {
        // The member shares ownership with its container, so nothing is copied and the data stays
        // alive after item is replaced.
        item = MemberValue(item, (*item)[static_cast<size_t>(x)]);
      } else {
        // Indexing a string gives a byte as an integer, not a character. The unsigned cast keeps
        // byte 0xC3 at 195 instead of a negative number.
        item = MakeValue(static_cast<int64_t>(static_cast<unsigned char>(item->get_ref<const std::string&>()[x])));
      }
    } else if (item->is_object()) {
      if (!index.is_string()) throw FuncError{"value has type " + GoTypeName(index) + "; should be string"};
      auto it = item->find(index.get_ref<const std::string&>());
      // A missing key gives null rather than an error; only a further index into that null throws.
      item = it == item->end() ? MakeValue(nullptr) : MemberValue(item, *it);
    } else {
      throw FuncError{"can't index item of type " + GoTypeName(*item)};
    }
  }
  return item;
}

Value fnSlice(const std::vector<Value>& args) {
  const Json& item = *args[0];
  if (item.is_null()) throw FuncError{"slice of untyped nil"};
  size_t n = args.size() - 1;
  if (n > 3) throw FuncError{fmt::format("too many slice indexes: {}", n)};
  size_t len;
  if (item.is_string()) {
    if (n == 3) throw FuncError{"cannot 3-index slice a string"};
    len = item.get_ref<const std::string&>().size();
  } else if (item.is_array()) {
    len = item.size();
  } else {
    throw FuncError{"can't slice item of type " + GoTypeName(item)};
  }
  // Start, end and capacity default to the whole item. For length 5, one index of 1 gives {1, 5,
  // 5}, and the indexes 1 and 3 give {1, 3, 5}.
  int64_t idx[3] = {0, static_cast<int64_t>(len), static_cast<int64_t>(len)};
  for (size_t i = 0; i < n; ++i) idx[i] = indexArg(*args[i + 1], len);
  if (idx[0] > idx[1]) throw FuncError{fmt::format("invalid slice index: {} > {}", idx[0], idx[1])};
  // The third index is only validated; it has no effect on the result.
  if (n == 3 && idx[1] > idx[2]) throw FuncError{fmt::format("invalid slice index: {} > {}", idx[1], idx[2])};
  // Offsets count bytes, so a slice can cut through a multi-byte character.
  if (item.is_string()) {
    return MakeValue(item.get_ref<const std::string&>().substr(static_cast<size_t>(idx[0]),
                                                                static_cast<size_t>(idx[1] - idx[0])));
  }
  // Elements are copied into a new array, unlike in fnIndex, which points into its source.
  Json out = Json::array();
  for (int64_t i = idx[0]; i < idx[1]; ++i) out.push_back(item[static_cast<size_t>(i)]);
  return MakeValue(std::move(out));
}

// Strings are measured in bytes and objects by their number of keys. The cast to int64_t makes the
// result a signed integer value, like the other integers of the template.
Value fnLen(const std::vector<Value>& args) {
  const Json& v = *args[0];
  if (v.is_null()) throw FuncError{"len of nil pointer"};
  if (v.is_string()) return MakeValue(static_cast<int64_t>(v.get_ref<const std::string&>().size()));
  if (v.is_array() || v.is_object()) return MakeValue(static_cast<int64_t>(v.size()));
  throw FuncError{"len of type " + GoTypeName(v)};
}

// The pointers are borrowed from args and must not outlive it. A nonzero from skips leading
// arguments, as printf does with its format.
std::vector<const Json*> raw(const std::vector<Value>& args, size_t from = 0) {
  std::vector<const Json*> out;
  for (size_t i = from; i < args.size(); ++i) out.push_back(args[i].get());
  return out;
}

// Built on first use and never freed, so pointers into it stay valid until the process ends. The
// transparent comparator allows lookup by string_view. The entries for and and or have an empty
// fn, so the executor must handle shortCircuit before it calls anything.
const std::map<std::string, Builtin, std::less<>>& builtins() {
  static const auto* table = new std::map<std::string, Builtin, std::less<>>{
      {"and", {1, -1, true, false, nullptr}},
      {"or", {1, -1, true, false, nullptr}},
      {"not", {1, 1, false, false, [](const std::vector<Value>& a) { return MakeValue(!Truth(*a[0])); }}},
      {"eq", {1, -1, false, false,
              [](const std::vector<Value>& a) {
                // The table admits a single argument so that this message is the one reported.
                if (a.size() < 2) throw FuncError{"missing argument for comparison"};
                for (size_t i = 1; i < a.size(); ++i) {
                  // True when the first argument equals any later one. The search stops at the
                  // first match, so 1 against 1 and "x" is true, while 1 against "x" and 1 throws.
                  if (equal(*a[0], *a[i])) return MakeValue(true);
                }
                return MakeValue(false);
              }}},
      {"ne", {2, 2, false, false, [](const std::vector<Value>& a) { return MakeValue(!equal(*a[0], *a[1])); }}},
      {"lt", {2, 2, false, false, [](const std::vector<Value>& a) { return MakeValue(less(*a[0], *a[1])); }}},
      {"le", {2, 2, false, false,
              [](const std::vector<Value>& a) { return MakeValue(less(*a[0], *a[1]) || equal(*a[0], *a[1])); }}},
      {"gt", {2, 2, false, false,
              [](const std::vector<Value>& a) { return MakeValue(!(less(*a[0], *a[1]) || equal(*a[0], *a[1]))); }}},
      {"ge", {2, 2, false, false, [](const std::vector<Value>& a) { return MakeValue(!less(*a[0], *a[1])); }}},
      {"len", {1, 1, false, false, fnLen}},
      {"index", {1, -1, false, false, fnIndex}},
      {"slice", {1, -1, false, false, fnSlice}},
      {"print", {0, -1, false, false, [](const std::vector<Value>& a) { return MakeValue(Sprint(raw(a))); }}},
      {"println", {0, -1, false, false, [](const std::vector<Value>& a) { return MakeValue(Sprintln(raw(a))); }}},
      {"printf", {1, -1, false, true,
                  [](const std::vector<Value>& a) {
                    // Reads the format as a string without testing it; the stringFirst flag tells
                    // the caller to check that beforehand.
                    return MakeValue(Sprintf(a[0]->get_ref<const std::string&>(), raw(a, 1)));
                  }}},
      {"json", {1, 1, false, false, [](const std::vector<Value>& a) { return MakeValue(CompactJSON(*a[0])); }}},
  };
  return *table;
}

}  // namespace

Value MakeValue(Json v) { return std::make_shared<const Json>(std::move(v)); }

// Only emptiness counts for strings, so "0" and "false" are true. Each number type is read in its
// own representation, which keeps large unsigned values and fractions such as 0.5 intact.
bool Truth(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<uint64_t>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    default: return false;
  }
}

// The result points into the static table; the caller does not own it.
const Builtin* FindBuiltin(std::string_view name) {
  auto it = builtins().find(name);
  return it == builtins().end() ? nullptr : &it->second;
}

}  // namespace tw::textout::tmpl
