// A file transfer in progress: streamed by a page, written to a hidden temporary file.
#pragma once

#include <cstdint>
#include <string>

struct saving {
  int f = -1;              // the temporary file, open for writing
  std::string tmp;         // its full path
  std::string name;        // the final file name, already safe
  bool recording = false;  // announced with kind "recording"
  int64_t limit = 0;       // most bytes the transfer may write
  int64_t got = 0;         // bytes written so far
};
