// SHA-256 with OpenSSL's EVP interface.
#include "deskupdate/digest.h"

#include <openssl/evp.h>

namespace deskupdate {

Sha256::Sha256() : md_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr); }

void Sha256::add(std::string_view piece) { EVP_DigestUpdate(md_.get(), piece.data(), piece.size()); }

std::string Sha256::hex() {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md_.get(), d, &n);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

}  // namespace deskupdate
