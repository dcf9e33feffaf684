// Path text helpers and the per-user folders of the host.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace core {

// Lexical cleaning: one slash for each run, no "." elements, ".." resolved against the element
// before it (and dropped right after the root), no trailing slash but for "/", "." when empty.
std::string cleanPath(std::string_view p);
// Joins the non-empty elements with "/" and cleans the result; all empty gives "".
std::string joinPath(std::initializer_list<std::string_view> elems);
// The last element (trailing slashes dropped first): "" gives ".", only slashes give "/".
std::string baseName(std::string_view p);
// Everything but the last element, cleaned: "a/b" gives "a", "b" gives ".".
std::string dirName(std::string_view p);

// Creates the folder and any missing parents with `mode`. An existing folder is no error.
Status mkdirAll(const std::string& path, unsigned mode);

// HOME as the platform reports it; empty when missing, so every path below becomes relative
// to the working folder.
std::string homeDir();
// HOME/Library/Application Support/ULVO Desk
std::string dataDir();
// HOME/Library/Logs/ULVO Desk and the log file in it.
std::string logDir();
std::string logFile();
// HOME/Documents/ULVO Grabaciones
std::string recordingsDir();
// HOME/Library/Caches/ULVO Desk (the web engine's caches).
std::string cacheDir();

}  // namespace core
