// Text written as a word of a shell command line, for hints that name a
// command to run.
#ifndef TW_BASE_SHELL_WORD_H_
#define TW_BASE_SHELL_WORD_H_

#include <string>
#include <string_view>

namespace tw {

// The text as one word of a POSIX shell command line: as it is when it
// holds only letters, digits and / . _ - + : , = @ %, else in single quotes
// (a quote inside written '\'').
std::string ShellWord(std::string_view s);

}  // namespace tw

#endif  // TW_BASE_SHELL_WORD_H_
