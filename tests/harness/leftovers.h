// What a run may leave behind: the processes a script started (their pids
// written to a file the test names) and folders in a temporary folder.
#ifndef TW_TESTS_HARNESS_LEFTOVERS_H_
#define TW_TESTS_HARNESS_LEFTOVERS_H_

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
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
// that holds most of them (one that is gone: -1, which has ended). The
// namespaces of processes below this one go first: runs of other tests on
// the machine have namespaces with the same small pids. Where no namespace
// holds any, they are this namespace's pids, kept when the process started
// after this one (else -1: an unrelated process).
inline std::vector<pid_t> HostPids(const std::vector<pid_t>& written) {
  struct inner {
    pid_t host;
    pid_t pid;
    std::string ns;
  };
  std::vector<inner> nested;
  std::map<pid_t, pid_t> parents;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t host = static_cast<pid_t>(std::stol(name));
    std::ifstream status(e.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("PPid:", 0) == 0) parents[host] = static_cast<pid_t>(std::stol(line.substr(5)));
      if (line.rfind("NSpid:", 0) != 0) continue;
      std::istringstream f(line.substr(6));
      std::vector<pid_t> ids;
      for (pid_t id; f >> id;) ids.push_back(id);
      if (ids.size() >= 2) {
        nested.push_back({host, ids.back(), std::filesystem::read_symlink(e.path() / "ns/pid", ec).string()});
      }
    }
  }
  // Namespaces a process below this one is in: the run's processes all are
  // (what leaves its parent comes to the namespace's process 1).
  const pid_t self = ::getpid();
  std::set<std::string> ours;
  for (const auto& i : nested) {
    pid_t at = i.host;
    for (int depth = 0; at > 1 && depth < 4096; ++depth) {
      auto up = parents.find(at);
      if (up == parents.end()) break;
      at = up->second;
      if (at == self) {
        ours.insert(i.ns);
        break;
      }
    }
  }
  static const unsigned long long started = ProcessStarted("self");
  // The namespace, among those `fits` lets through, that holds most of
  // the pids; none (most 0) when none holds any.
  std::string best;
  size_t most = 0;
  auto pick = [&](auto fits) {
    for (const auto& candidate : nested) {
      if (!fits(candidate)) continue;
      size_t n = 0;
      for (pid_t w : written) {
        for (const auto& i : nested) n += i.ns == candidate.ns && i.pid == w;
      }
      if (n > most) {
        most = n;
        best = candidate.ns;
      }
    }
  };
  pick([&](const inner& i) { return ours.contains(i.ns); });
  // A run whose processes left this process's tree: a namespace made
  // since this process started.
  if (most == 0) pick([&](const inner& i) { return ProcessStarted(std::to_string(i.host)) >= started; });
  std::vector<pid_t> out;
  for (pid_t w : written) {
    pid_t host = -1;
    if (most > 0) {
      for (const auto& i : nested) {
        if (i.ns == best && i.pid == w) host = i.host;
      }
    } else if (ProcessStarted(std::to_string(w)) >= started) {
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
