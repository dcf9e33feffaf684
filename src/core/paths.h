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

// The absolute path with every symbolic link resolved; the file must exist.
Result<std::string> realPath(const std::string& path);

// The running executable as the system names it (/proc/self/exe): where it was started from,
// links resolved; once the file has been replaced or removed, that path and " (deleted)".
Result<std::string> ownExecutable();

// Creates the folder and any missing parents with `mode`. An existing folder is no error.
Status mkdirAll(const std::string& path, unsigned mode);

// HOME as the platform reports it; empty when missing, so every path below becomes relative
// to the working folder. The folders come from HOME alone: no XDG_* variable is read.
std::string homeDir();
// HOME/.local/share/ULVO Desk
std::string dataDir();
// HOME/.local/state/ULVO Desk and the log file in it.
std::string logDir();
std::string logFile();
// HOME/.cache/ULVO Desk (the web engine's caches).
std::string cacheDir();
// The desktop and documents folders the user's HOME/.config/user-dirs.dirs names
// (XDG_DESKTOP_DIR, XDG_DOCUMENTS_DIR), else HOME/Desktop and HOME/Documents.
std::string desktopDir();
std::string documentsDir();
// documentsDir()/ULVO Grabaciones
std::string recordingsDir();

}  // namespace core
