// The program that opens links in the default browser and folders in the file manager. The
// application defines it from the build settings (opener.cpp); the shell's tests define their
// own, a stand-in that records what it was asked to open.
#pragma once

namespace shell {
extern const char* const opener;
}
