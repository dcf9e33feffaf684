// What the kernel tells of this process and of the processes it started, for tests that must show
// that something did not happen: a wait on one of these conditions ends as soon as the work it
// waits for can no longer act, where a fixed sleep only hopes that it has.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <set>

namespace testsupport {

// The threads of this process as the kernel counts them (the Threads: line of /proc/self/status).
// A listing of /proc/self/task can skip a live thread while others end.
int threadCount();

// The thread count before a test starts work of its own. ThreadSanitizer starts a thread of its
// own with the first one a program starts: one started and joined first keeps it out of what the
// test counts afterwards.
int idleThreadCount();

// True when every thread of this process but the caller's sleeps: none is running or ready to
// run, so none is about to act on what it was last given.
bool othersAsleep();

// The processes whose parent is this process, reaped or not.
std::set<pid_t> children();

// The state letter of the process in /proc/PID/stat ('S', 'R', 'Z'…); 0 once it is gone.
char processState(pid_t pid);

// True when the process holds a pidfd of `target` open: the way a program waits for another to end.
bool holdsPidfdOf(pid_t holder, pid_t target);

// Polls the condition until it holds or the patience runs out; whether it held.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds patience = std::chrono::seconds(10));

}  // namespace testsupport
