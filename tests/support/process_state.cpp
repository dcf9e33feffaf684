/*
 * Answers questions about threads and processes by reading /proc afresh on each call, so an answer
 * describes one moment and may be outdated once returned. Stat files pass through one parser that
 * skips the command name, and directory listings keep only all-digit names. An entry that vanishes
 * between listing and reading yields empty text and is passed over. waitUntil turns such momentary
 * answers into a bounded wait.
 */
#include "support/process_state.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include "core/unique_handle.h"
#include "support/temp_home.h"

namespace testsupport {
namespace {

// The fields of a stat file after the command's name, which may itself hold spaces and
// parentheses: the state first, then the parent; empty once the process is gone.
std::string afterName(const std::string& stat) {
  // Searching from the end finds the parenthesis that closes the name: "7 (a) b) S 1" gives "S 1",
  // where a forward search would stop inside the name.
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.size() < paren + 2 ? std::string() : stat.substr(paren + 2);
}

bool isNumber(const char* name) { return *name && std::strspn(name, "0123456789") == std::strlen(name); }

}  // namespace

int threadCount() {
  std::istringstream status(readFile("/proc/self/status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  return -1;
}

int idleThreadCount() {
  std::thread([] {}).join();
  return threadCount();
}

bool othersAsleep() {
  // This count must match both the entries listed and a second count at the end. With 3 threads
  // counted and 2 listed the answer is false, so callers should poll.
  const int before = threadCount();
  const std::string self = std::to_string(::gettid());
  int seen = 0;
  if (const core::UniqueDir d{::opendir("/proc/self/task")})
    while (const dirent* e = ::readdir(d.get())) {
      if (!isNumber(e->d_name)) continue;
      ++seen;
      // The caller is running while it reads, so its own state would always fail the test; it is
      // still counted in seen.
      if (e->d_name == self) continue;
      const std::string fields = afterName(readFile(std::string("/proc/self/task/") + e->d_name + "/stat"));
      if (!fields.empty() && fields[0] == 'R') return false;
    }
  // The listing may skip a thread while another ends: it then proves nothing.
  return seen == before && threadCount() == before;
}

std::set<pid_t> children() {
  std::set<pid_t> out;
  const pid_t self = ::getpid();
  if (const core::UniqueDir d{::opendir("/proc")})
    while (const dirent* e = ::readdir(d.get())) {
      if (!isNumber(e->d_name)) continue;
      std::istringstream fields(afterName(readFile(std::string("/proc/") + e->d_name + "/stat")));
      char state = 0;
      pid_t parent = 0;
      if (fields >> state >> parent && parent == self) out.insert(std::atoi(e->d_name));
    }
  return out;
}

char processState(pid_t pid) {
  const std::string fields = afterName(readFile("/proc/" + std::to_string(pid) + "/stat"));
  return fields.empty() ? 0 : fields[0];
}

bool holdsPidfdOf(pid_t holder, pid_t target) {
  const std::string dir = "/proc/" + std::to_string(holder) + "/fdinfo";
  // Whole lines are compared, so a target of 12 does not match "Pid:" followed by 123.
  const std::string line = "Pid:\t" + std::to_string(target);
  if (const core::UniqueDir d{::opendir(dir.c_str())})
    while (const dirent* e = ::readdir(d.get())) {
      if (!isNumber(e->d_name)) continue;
      // Only a pidfd's information has a "Pid:" line: the process it refers to.
      std::istringstream info(readFile(dir + "/" + e->d_name));
      for (std::string l; std::getline(info, l);)
        if (l == line) return true;
    }
  return false;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  // The condition is tested before the clock, so even zero patience checks it once.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace testsupport
