// The downloaded package: the structural check of its names before anything is extracted, and the
// extraction, in which the installer decides modes and sizes.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace deskupdate {

// Proves that every entry of the ZIP archive at `path` lies inside the folder that `prefix`
// names ("ULVO Desk.app/"): each name begins with it, is in clean slash-separated form (no empty,
// "." or ".." element) and holds no backslash. Only names are examined.
core::Status ValidateZip(const std::string& path, const std::string& prefix);

// What an extraction may take of the disk. Each entry counts as its declared size in whole
// blocks of 4096 bytes and one block more (its place in the file system).
struct ExtractLimits {
  int64_t maxBytes = int64_t{1} << 30;   // in all: 1 GiB, four times the largest package
  int64_t keepFree = int64_t{64} << 20;  // what the file system keeps free afterwards: 64 MiB
  int64_t maxEntries = 65536;
};

// Extracts the ZIP archive at `path`, whose names ValidateZip accepts for `prefix`, into the new
// folder `dest`, or fails with nothing left at `dest`. The archive's own modes are never used:
// folders get 0755, files 0755 when the bundle's seal in the archive (prefix + the seal's text
// file) lists them as executable and 0644 otherwise; links are made as links. The sizes the
// entries declare are added up and refused beyond the limits, before anything is written, and
// each entry is written only up to the size it declares, whatever its data holds. Nothing is
// written through a link, and every file and folder is on disk when it returns.
core::Status ExtractZip(const std::string& path, const std::string& dest, const std::string& prefix,
                        const ExtractLimits& limits = {});

}  // namespace deskupdate
