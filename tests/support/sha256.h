// The SHA-256 digest of a text as 64 lower-case hexadecimal digits, for tests and benchmarks.
#pragma once

#include <openssl/sha.h>

#include <string>

#include "core/text.h"

namespace testsupport {

inline std::string sha256Hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string out;
  for (unsigned char b : d) core::appendHex(out, b, 2);
  return out;
}

}  // namespace testsupport
