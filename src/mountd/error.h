// The coded error of the mount code, which the command frame shows like
// its own.
#ifndef TW_MOUNTD_ERROR_H_
#define TW_MOUNTD_ERROR_H_

#include <string>

#include "base/coded_error.h"
#include "base/err.h"

namespace tw::mountd {

struct Error : ErrorNode, UserCodedError {
  std::string Code;
  std::string Message;
  std::string Hint;

  Error(std::string code, std::string message, std::string hint = {})
      : Code(std::move(code)), Message(std::move(message)), Hint(std::move(hint)) {}
  // The message, then a line "hint: " and the hint when there is one.
  std::string Text() const override { return Hint.empty() ? Message : Message + "\nhint: " + Hint; }
  Fields UserError() const override { return {Code, Message, Hint}; }
};

}  // namespace tw::mountd

#endif  // TW_MOUNTD_ERROR_H_
