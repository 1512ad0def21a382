// Test helper: an environment variable set for one scope.
#ifndef TW_CHECKEXEC_TEST_ENV_H_
#define TW_CHECKEXEC_TEST_ENV_H_

#include <stdlib.h>

#include <string>

namespace tw::checkexec {

// Sets a variable, or unsets it when the value is null, and on destruction restores what was
// there, telling an empty old value from an absent one.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old, had_ = true;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Held as a pointer, so the name must outlive the object.
  const char* name_;
  std::string old_;
  bool had_ = false;
};

}  // namespace tw::checkexec

#endif  // TW_CHECKEXEC_TEST_ENV_H_
