// What every fuzz target shares: a property check that reports input, got and want, then aborts
// so that libFuzzer saves the input as a crash.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.h"
#include "core/unique_handle.h"

namespace fuzz {

// How many descriptors the process has open, to tell one left open.
inline int openDescriptors() {
  int n = 0;
  if (const core::UniqueDir d{opendir("/proc/self/fd")})
    while (readdir(d.get())) ++n;
  return n;
}

// The text is valid UTF-8: the host's own repair leaves it as it is.
inline bool validUTF8(std::string_view s) { return core::toValidUTF8(s) == s; }

inline std::string_view asText(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

[[noreturn]] inline void violated(const char* property, std::string_view input, std::string_view got,
                                  std::string_view want) {
  std::fprintf(stderr, "property violated: %s\n  input: %s\n  got:   %s\n  want:  %s\n", property,
               core::quote(input).c_str(), core::quote(got).c_str(), core::quote(want).c_str());
  std::abort();
}

inline void check(bool ok, const char* property, std::string_view input, std::string_view got = {},
                  std::string_view want = {}) {
  if (!ok) violated(property, input, got, want);
}

}  // namespace fuzz
