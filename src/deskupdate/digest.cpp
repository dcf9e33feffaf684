// SHA-256 with OpenSSL's EVP interface, and the text of its digests.
#include "deskupdate/digest.h"

#include <openssl/evp.h>

#include <algorithm>

#include "core/text.h"

namespace deskupdate {

Sha256::Sha256() : md_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr); }

void Sha256::add(std::string_view piece) { EVP_DigestUpdate(md_.get(), piece.data(), piece.size()); }

std::string Sha256::hex() {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Sets n to 32 for SHA-256, so the loop below writes 64 digits. The context is finished after
  // this and takes no further add.
  EVP_DigestFinal_ex(md_.get(), d, &n);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) core::appendHex(out, d[i], 2);
  return out;
}

// Upper-case digits fail, so the manifest's check lowers its digest first, while a seal's entry
// must hold lower case already.
bool isDigestText(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace deskupdate
