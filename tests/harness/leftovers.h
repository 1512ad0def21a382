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
  if (pid <= 0) return true;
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

// When a process started (clock ticks since boot); 0 when it is gone.
inline unsigned long long ProcessStarted(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return 0;
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  for (int i = 0; i < 20 && rest >> field; ++i) {
  }
  return field.empty() ? 0 : std::stoull(field);
}

// Pids a run wrote as it saw them, as this process sees them. Repository
// code runs in a PID namespace of its own, where pids are its own: each is
// the host pid of the process whose innermost pid it is, in the namespace
// that holds most of them (one that is gone: -1, which has ended). Where
// no namespace holds any, they are this namespace's pids, kept when the
// process started after this one (else -1: an unrelated process).
inline std::vector<pid_t> HostPids(const std::vector<pid_t>& written) {
  struct inner {
    pid_t host;
    pid_t pid;
    std::string ns;
  };
  std::vector<inner> nested;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(e.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("NSpid:", 0) != 0) continue;
      std::istringstream f(line.substr(6));
      std::vector<pid_t> ids;
      for (pid_t id; f >> id;) ids.push_back(id);
      if (ids.size() >= 2) {
        nested.push_back({static_cast<pid_t>(std::stol(name)), ids.back(),
                          std::filesystem::read_symlink(e.path() / "ns/pid", ec).string()});
      }
    }
  }
  std::string best;
  size_t most = 0;
  for (const auto& candidate : nested) {
    size_t n = 0;
    for (pid_t w : written) {
      for (const auto& i : nested) n += i.ns == candidate.ns && i.pid == w;
    }
    if (n > most) {
      most = n;
      best = candidate.ns;
    }
  }
  static const unsigned long long self = ProcessStarted("self");
  std::vector<pid_t> out;
  for (pid_t w : written) {
    pid_t host = -1;
    if (most > 0) {
      for (const auto& i : nested) {
        if (i.ns == best && i.pid == w) host = i.host;
      }
    } else if (ProcessStarted(std::to_string(w)) >= self) {
      host = w;
    }
    out.push_back(host);
  }
  return out;
}

// The pids in the file, one per line, once it holds `n` of them (waiting
// up to `limit`); fewer when the time ran out. As this process sees them
// (HostPids).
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
    if (out.size() >= n || std::chrono::steady_clock::now() >= end) return HostPids(out);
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
