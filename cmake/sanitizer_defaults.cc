// Linked into every program of a sanitized build (TW_SANITIZE): the settings
// each starts with, also one started with a clean environment (tests start
// tw, the test server and helpers with only the variables they name).
// ASAN_OPTIONS, UBSAN_OPTIONS and LSAN_OPTIONS, when set, come after these
// and win.
//
// allocator_may_return_null: a program whose heap is bounded (jq filters run
// in a forked copy with a data limit) sees an allocation fail as it would
// without the checks, instead of a report that ends it.

#define TW_SANITIZER_DEFAULT extern "C" __attribute__((visibility("default"), used, no_sanitize("address", "undefined")))

TW_SANITIZER_DEFAULT const char* __asan_default_options() {
  return "halt_on_error=1:abort_on_error=0:print_stacktrace=1:allocator_may_return_null=1";
}

TW_SANITIZER_DEFAULT const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1:suppressions=" TW_SANITIZER_SUPPRESSIONS "/ubsan.supp";
}

TW_SANITIZER_DEFAULT const char* __lsan_default_options() {
  return "print_suppressions=0:suppressions=" TW_SANITIZER_SUPPRESSIONS "/sanitize.supp";
}
