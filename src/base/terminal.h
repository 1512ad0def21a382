// Console detection, hidden input and the terminal's width.
#ifndef TW_BASE_TERMINAL_H_
#define TW_BASE_TERMINAL_H_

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
Result<std::string> ReadPassword(int fd);

// The terminal's width in columns, or 0 when unknown.
int TerminalWidth(int fd);

}  // namespace tw

#endif  // TW_BASE_TERMINAL_H_
