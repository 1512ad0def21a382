// Console detection, the colour decision and ANSI colouring of diff text.
#ifndef TW_CLI_COLOUR_H_
#define TW_CLI_COLOUR_H_

#include <iosfwd>
#include <string>
#include <string_view>

#include "base/terminal.h"

namespace tw::cli {

struct Runner;

// The descriptor form stays visible next to the stream form below.
using ::tw::IsTerminal;

inline constexpr std::string_view kColorDim = "\x1b[2m";
inline constexpr std::string_view kColorGreen = "\x1b[32m";
inline constexpr std::string_view kColorRed = "\x1b[31m";
inline constexpr std::string_view kColorBlue = "\x1b[34m";
inline constexpr std::string_view kColorReset = "\x1b[0m";

// The operating-system file descriptor behind a stream, or -1 when the stream
// is not an open OS file (a string stream, a wrapper of our own).
int StreamFileDescriptor(std::ostream& w);
// Whether the stream is an open OS file attached to a terminal.
bool IsTerminal(std::ostream& w);

// The colour decision from its facts: colour only when --no-color is absent,
// NO_COLOR is empty, TERM is not "dumb" and standard output is a console.
bool ColorAllowed(bool noColorFlag, std::string_view noColorEnv, std::string_view term, bool stdoutIsConsole);

// The colour sequence, the text and the reset sequence when enabled.
std::string Colorize(std::string_view text, std::string_view color, bool enabled);

// Colours unified diff text line by line: diff --git, index and @@ lines dim,
// + lines green, - lines red; line ends stay outside the colouring. Returned
// unchanged when colour is off.
std::string ColorUnifiedDiff(std::string_view diff, bool enabled);

// File contents (diff text, blamed lines) for standard output: escaped with
// TerminalSafe when it is a terminal, byte for byte otherwise, so a piped
// patch still applies.
std::string fileTextOut(const Runner& r, std::string_view text);

}  // namespace tw::cli

#endif  // TW_CLI_COLOUR_H_
