// Running other programs: always by absolute path with separate arguments, never through a shell
// of our own making, with no input and without the host's open files (all are close-on-exec).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/error.h"

namespace core {

struct RunOutput {
  std::string output;  // what the program printed (see the Capture of the call)
  Status error;        // could not start, or ended badly: "exit status 1", "signal: killed"
};

enum class Capture { combined, stdoutOnly };

// Runs argv[0] with the arguments, waits for it and collects its output.
RunOutput run(const std::vector<std::string>& argv, Capture capture = Capture::combined);

// Starts argv[0] in a session of its own, with its output discarded, and does not wait for it.
// Returns the child's process id.
Result<pid_t> startDetached(const std::vector<std::string>& argv);

// The error of a wait status (waitpid's): none for an exit with status 0, otherwise "exit status
// N", "signal: NAME".
Status exitError(int waitStatus);

// Waits for a child started by startDetached, so that it is reaped.
void reap(pid_t pid);

}  // namespace core
