// The structural check of a downloaded package before anything is extracted from it.
#pragma once

#include <string>

#include "core/error.h"

namespace deskupdate {

// Proves that every entry of the ZIP archive at `path` lies inside the folder that `prefix`
// names ("ULVO Desk.app/"): each name begins with it, is in clean slash-separated form (no empty,
// "." or ".." element) and holds no backslash. Only names are examined.
core::Status ValidateZip(const std::string& path, const std::string& prefix);

}  // namespace deskupdate
