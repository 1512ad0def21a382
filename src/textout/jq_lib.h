// libjq, loaded when a filter is first asked for: most runs never filter
// their output, and loading the library (and the regular-expression library
// it pulls in) at every start is a good part of the start-up time.
//
// Only jq_lib.cc and jq_output.cc include this header.
#ifndef TW_TEXTOUT_JQ_LIB_H_
#define TW_TEXTOUT_JQ_LIB_H_

extern "C" {
#include <jq.h>
#include <jv.h>
}

#include <string>

#include "base/result.h"

namespace tw::textout::jqlib {

// The library functions the filter code calls, by their own names.
#define TW_JQ_FUNCTIONS(X)                                                                                \
  X(jq_init) X(jq_teardown) X(jq_set_nomem_handler) X(jq_set_error_cb) X(jq_set_input_cb) X(jq_set_debug_cb) X(jq_compile)       \
  X(jq_start) X(jq_next) X(jq_halted) X(jq_get_exit_code) X(jq_get_error_message) X(jv_free) X(jv_copy) \
  X(jv_get_kind) X(jv_null) X(jv_bool) X(jv_number) X(jv_number_value) X(jv_string_sized)               \
  X(jv_string_value) X(jv_string_length_bytes) X(jv_array) X(jv_array_append) X(jv_array_length)        \
  X(jv_array_get) X(jv_object) X(jv_object_set) X(jv_object_iter) X(jv_object_iter_valid)               \
  X(jv_object_iter_next) X(jv_object_iter_key) X(jv_object_iter_value) X(jv_invalid)                    \
  X(jv_invalid_has_msg) X(jv_invalid_get_msg)

struct Lib {
#define TW_JQ_POINTER(name) decltype(&::name) name = nullptr;
  TW_JQ_FUNCTIONS(TW_JQ_POINTER)
#undef TW_JQ_POINTER
};

// The library, loaded once per process; the coded error jq_unavailable when
// it cannot be loaded.
Result<const Lib*> Load();

// Loads the library from the given file name (a fresh attempt each call).
Result<Lib> LoadFrom(const std::string& soname);

}  // namespace tw::textout::jqlib

#endif  // TW_TEXTOUT_JQ_LIB_H_
