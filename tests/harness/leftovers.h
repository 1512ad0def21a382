// What a run may leave behind: the processes a script started (their pids
// written to a file the test names) and folders in a temporary folder.
#ifndef TW_TESTS_HARNESS_LEFTOVERS_H_
#define TW_TESTS_HARNESS_LEFTOVERS_H_

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tw::e2e {

// Whether the process has ended (gone, or a zombie waiting for its reaper).
inline bool ProcessEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

// Whether it ends within a few seconds.
inline bool EndsSoon(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!ProcessEnded(pid) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ProcessEnded(pid);
}

// The pids in the file, one per line, once it holds `n` of them (waiting
// up to `limit`); fewer when the time ran out.
inline std::vector<pid_t> PidsIn(const std::filesystem::path& file, size_t n,
                                 std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto end = std::chrono::steady_clock::now() + limit;
  std::vector<pid_t> out;
  for (;;) {
    out.clear();
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) out.push_back(std::stoi(line));
    }
    if (out.size() >= n || std::chrono::steady_clock::now() >= end) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The names in `dir` that begin with `prefix`.
inline std::vector<std::string> EntriesLeft(const std::filesystem::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  return out;
}

}  // namespace tw::e2e

#endif  // TW_TESTS_HARNESS_LEFTOVERS_H_
