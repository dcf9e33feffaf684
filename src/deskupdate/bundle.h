// What the installation reads from a new bundle besides its seal: its version, and whether this
// system can run its executable.
#pragma once

#include <string>

#include "core/error.h"

namespace deskupdate {

// CFBundleVersion of the bundle's Contents/Info.plist (XML or binary property list), as written.
core::Result<std::string> BundleVersion(const std::string& bundle);

// Proves that this system can run the executable at `inside` in the bundle: an ELF program for
// the machine and byte order of the running process, executable, whose program loader is one of
// the system's own and whose shared libraries all resolve. Errors name the executable by `inside`.
core::Status CanRun(const std::string& bundle, const std::string& inside);

}  // namespace deskupdate
