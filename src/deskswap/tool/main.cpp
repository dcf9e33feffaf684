// ulvo-desk-swap: what replaces or restarts ULVO Desk once the host has ended. The host starts it
// from its own bundle's Contents/MacOS, in a session of its own, and quits; it logs into the
// host's log.
//
//   ulvo-desk-swap install PID NEW_BUNDLE BUNDLE WORK_FOLDER EXECUTABLE_INSIDE
//       waits for PID to end, exchanges NEW_BUNDLE and BUNDLE in one step, starts
//       BUNDLE/EXECUTABLE_INSIDE and swaps back if that version does not come up
//   ulvo-desk-swap resume WORK_FOLDER BUNDLE EXECUTABLE_INSIDE
//       takes up the swap of WORK_FOLDER beside BUNDLE that was cut short (a version of ULVO
//       Desk that finds one at its start becomes this)
//   ulvo-desk-swap relaunch PID PROGRAM [ARG]...
//       waits for PID to end, then starts PROGRAM with the arguments
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/paths.h"
#include "deskswap/swap.h"

namespace {

bool readPid(std::string_view text, pid_t& pid) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  return ec == std::errc() && end == text.data() + text.size() && pid > 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: ulvo-desk-swap install PID NEW_BUNDLE BUNDLE WORK_FOLDER EXECUTABLE_INSIDE\n"
               "       ulvo-desk-swap resume WORK_FOLDER BUNDLE EXECUTABLE_INSIDE\n"
               "       ulvo-desk-swap relaunch PID PROGRAM [ARG]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // The host's log; the host made its folder.
  auto log = core::Logger::openFile(core::logFile());
  if (args.size() == 4 && args[0] == "resume") return deskswap::resume(args[1], args[2], args[3], *log);
  pid_t pid = 0;
  if (args.size() < 3 || !readPid(args[1], pid)) return usage();
  if (args[0] == "install" && args.size() == 6)
    return deskswap::install({pid, args[2], args[3], args[4], args[5]}, *log);
  if (args[0] == "relaunch") return deskswap::relaunch(pid, {args.begin() + 2, args.end()}, *log);
  return usage();
}
