// SHA-256 over data that arrives piece by piece, as the download and the seal read it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace deskupdate {

class Sha256 {
 public:
  Sha256();
  void add(std::string_view piece);
  // The digest of everything added, as 64 lower-case hexadecimal digits; call it once.
  std::string hex();

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md_;
};

// True when `s` is a digest as Sha256::hex writes it: 64 lower-case hexadecimal digits.
bool isDigestText(std::string_view s);

}  // namespace deskupdate
