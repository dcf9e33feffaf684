// Running other programs: always by absolute path with separate arguments, never through a shell
// of our own making, with no input and without the host's open files (all are close-on-exec).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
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

// Runs argv[0] in a session of its own, as run() does, but waits only until it has ended or
// `handOver` has passed. A program still running then is taken to have handed its work over to
// a program it runs in the foreground (xdg-open without a desktop environment runs the handler
// so, for as long as the handler runs): that is a success. Nor does the wait last until a program
// it left behind lets go of the output. What comes out later is read and discarded on a task
// that also reaps the program, so nothing writing to it is ever cut off.
// `ended` runs once the program has ended and been reaped (before the call returns when it ended
// within the hand-over, or when it could not start), else on the task that reaps it.
RunOutput runHandingOver(const std::vector<std::string>& argv, std::chrono::milliseconds handOver,
                         std::move_only_function<void()> ended = {});

// Starts argv[0] in a session of its own, with its output discarded, and does not wait for it.
// Returns the child's process id.
Result<pid_t> startDetached(const std::vector<std::string>& argv);

// The error of a wait status (waitpid's): none for an exit with status 0, otherwise "exit status
// N", "signal: NAME".
Status exitError(int waitStatus);

// Waits for a child started by startDetached, so that it is reaped.
void reap(pid_t pid);

}  // namespace core
