// Small file helpers the host shares: whole reads and writes, and exclusively created files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace core {

// Writes all of `bytes`, going on after short writes and interruptions. Returns 0, or the errno
// of the write that failed; `written`, when given, grows by what reached the file either way.
int writeAll(int fd, std::string_view bytes, int64_t* written = nullptr);

// The whole content of the file, read through a close-on-exec descriptor, or the error that
// stopped the open or the read.
Result<std::string> readFile(const std::string& path);

// A new file dir/PREFIX + random digits + SUFFIX, created exclusively (never an existing file,
// never through a link) with mode 0600 and close-on-exec, open for writing. Returns its
// descriptor and path.
Result<std::pair<int, std::string>> createUnique(const std::string& dir, const std::string& prefix,
                                                 const std::string& suffix);

}  // namespace core
