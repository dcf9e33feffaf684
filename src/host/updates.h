// The state of the update checks, shared by every check task.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

struct updater {
  std::atomic<bool> busy{false};    // an installation is under way
  std::atomic<bool> asking{false};  // the update question is on screen
  std::atomic<int64_t> last{0};     // Unix time at which the latest check began; 0: none yet
  std::mutex mu;                    // guards skipped
  std::string skipped;              // the version the user declined; empty: none
};
