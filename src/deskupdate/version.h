// Version strings: how a release's version is read as numbers and compared with ours.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace deskupdate {

// The version triple (major, minor, patch) of a version string. Pre-release and build tags are
// ignored, pieces that are not plain decimal numbers read as 0, and numbers too large for 64 bits
// read as the largest one.
std::array<int64_t, 3> parts(std::string_view version);

// True when a is strictly later than b.
bool Newer(std::string_view a, std::string_view b);

}  // namespace deskupdate
