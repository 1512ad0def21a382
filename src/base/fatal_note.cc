// The fatal note, behind a mutex: the stopping thread may be any.
#include "base/fatal_note.h"

#include <mutex>

namespace tw {
namespace {

std::mutex& noteMutex() {
  static std::mutex mu;
  return mu;
}

std::string& noteText() {
  static std::string text;
  return text;
}

}  // namespace

void SetFatalNote(std::string_view note) {
  std::lock_guard<std::mutex> lock(noteMutex());
  noteText() = std::string(note);
}

std::string FatalNote() {
  std::lock_guard<std::mutex> lock(noteMutex());
  return noteText();
}

}  // namespace tw
