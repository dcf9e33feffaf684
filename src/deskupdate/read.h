// Reading the small files of a bundle: never more than a bound, with errors that name the file
// as the bundle knows it ("Contents/Info.plist").
#pragma once

#include <cstddef>
#include <string>

#include "core/error.h"

namespace deskupdate {

// At most the first `max` bytes of the file at `path`, opened close-on-exec with `flags` added
// (O_NOFOLLOW, say); errors say `name` in place of the path.
core::Result<std::string> readStart(const std::string& path, const std::string& name, size_t max, int flags = 0);

}  // namespace deskupdate
