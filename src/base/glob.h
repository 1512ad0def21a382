// The program's one glob matcher, over slash-separated paths.
//
// Syntax:
//   *        any run of characters within one segment (also none)
//   ?        one character other than "/"
//   [...]    one character of the class: ranges (a-z), [!...] or [^...]
//            negated, "]" first is literal, "\" escapes, [:alpha:] and the
//            other POSIX names; a class never matches "/"
//   {a,b}    any of the alternatives (nestable; may hold "/" and wildcards);
//            "," and "}" outside braces are plain characters
//   **       as a whole segment: any number of segments; "**/x" and
//            "a/**/x" also match with none, while a final "a/**" matches
//            what lies below a, not a itself; elsewhere "**" is "*"
//   \c       the character c itself
// Matching is case-sensitive and by UTF-8 character; "/" is matched only by
// "/". A pattern matches the whole path.
#ifndef TW_BASE_GLOB_H_
#define TW_BASE_GLOB_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "base/result.h"

namespace tw {

// A malformed pattern: "malformed glob \"a[b\": unclosed character class at
// byte 1".
class GlobSyntaxError : public ErrorNode {
 public:
  GlobSyntaxError(std::string pattern, size_t offset, std::string reason)
      : pattern_(std::move(pattern)), offset_(offset), reason_(std::move(reason)) {}
  std::string Text() const override;
  const std::string& pattern() const { return pattern_; }
  // Byte offset of the fault in the pattern.
  size_t offset() const { return offset_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string pattern_;
  size_t offset_;
  std::string reason_;
};

// A compiled pattern; cheap to copy, safe to share between threads.
class Glob {
 public:
  // The pattern compiled, or a GlobSyntaxError: an unclosed class or brace,
  // a trailing backslash, a reversed range, an unknown class name, more
  // than 1024 brace alternatives, or braces nested over 200 deep.
  static Result<Glob> Compile(std::string_view pattern);

  // Whether the whole path matches.
  bool Match(std::string_view path) const;
  const std::string& Pattern() const;

  struct Compiled;

 private:
  explicit Glob(std::shared_ptr<const Compiled> c) : c_(std::move(c)) {}
  std::shared_ptr<const Compiled> c_;
};

// Empty when the pattern is well formed, else its GlobSyntaxError.
Err ValidateGlob(std::string_view pattern);
// Compile and Match in one step.
Result<bool> GlobMatch(std::string_view pattern, std::string_view path);

}  // namespace tw

#endif  // TW_BASE_GLOB_H_
