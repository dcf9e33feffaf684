// The file-name sanitiser for names that arrive from outside (files handed over by pages).
#pragma once

#include <string>
#include <string_view>

namespace app {

// Turns any text into one file name that is safe to create in a folder: only the last path
// element, no control or reserved characters, no leading or trailing spaces and dots, at most
// 150 characters, never empty, and never a reserved device name.
std::string SafeName(std::string_view name);

}  // namespace app
