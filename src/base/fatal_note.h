// A note on why the program is about to stop, for the last-resort report of
// a stop that has no exception to describe (a library's assertion whose own
// log line is kept off the terminal).
#ifndef TW_BASE_FATAL_NOTE_H_
#define TW_BASE_FATAL_NOTE_H_

#include <string>
#include <string_view>

namespace tw {

// Keeps the note (the last one wins); any thread may call it.
void SetFatalNote(std::string_view note);
// The note, or empty when none was set.
std::string FatalNote();

}  // namespace tw

#endif  // TW_BASE_FATAL_NOTE_H_
