// The SHA-256 digest of a text as 64 lower-case hexadecimal digits, for tests and benchmarks.
#pragma once

#include <openssl/sha.h>

#include <string>

namespace testsupport {

inline std::string sha256Hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : d) out += {hex[b >> 4], hex[b & 15]};
  return out;
}

}  // namespace testsupport
