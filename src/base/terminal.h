// Console detection, hidden input and the terminal's width.
#ifndef TW_BASE_TERMINAL_H_
#define TW_BASE_TERMINAL_H_

#include <functional>
#include <string>

#include "base/result.h"

namespace tw {

// Whether the descriptor is attached to a terminal.
bool IsTerminal(int fd);

// Reads one line from the terminal `fd` with echo turned off (a password or
// token prompt), without its line end; a backspace removes the last byte.
// The terminal's mode is restored afterwards, also when the read fails or an
// interrupt or terminate signal arrives meanwhile (the signal is then
// delivered as before). End of input before any byte fails with "EOF".
// `prompt`, when given, runs once echo is off, so that nothing typed after
// the prompt appears can be echoed.
Result<std::string> ReadPassword(int fd, const std::function<void()>& prompt = {});

// The terminal's width in columns, or 0 when unknown.
int TerminalWidth(int fd);

}  // namespace tw

#endif  // TW_BASE_TERMINAL_H_
