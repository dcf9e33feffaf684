// Teams: a team is an Ed25519 key pair. Releases are signed with the private key; a build names
// the public key (and the identifier derived from it) of the one team whose releases it installs.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace deskupdate {

// Length of a raw Ed25519 public key and of a signature.
inline constexpr size_t publicKeySize = 32;
inline constexpr size_t signatureSize = 64;

// The team identifier of a raw public key: the first 10 characters of the RFC 4648 base32 (upper
// case) of its SHA-256. 10 upper-case letters and digits.
std::string TeamID(std::string_view rawPublicKey);

// The raw public key of its base64 text (the ULVO_TEAM_KEY build setting).
core::Result<std::string> PublicKeyFromBase64(std::string_view text);

// True when `signature` is the Ed25519 signature of exactly `data` by the raw public key.
bool VerifySignature(std::string_view rawPublicKey, std::string_view data, std::string_view signature);

// A team's private key: made once by the maker, kept secret, used by the release tool.
class SigningKey {
 public:
  static core::Result<SigningKey> Generate();
  // A PEM private key file, as Save writes it.
  static core::Result<SigningKey> Load(const std::string& path);
  // Writes the key as PEM into a new file (never over an existing one), mode 0600.
  core::Status Save(const std::string& path) const;

  const std::string& PublicKey() const { return public_; }  // the raw 32 bytes
  // The 64 bytes of the signature, or OpenSSL's error.
  core::Result<std::string> Sign(std::string_view data) const;

 private:
  // Takes the key over, and reads its public half once, so that failing to is the key's error.
  static core::Result<SigningKey> adopt(EVP_PKEY* key);
  SigningKey(EVP_PKEY* key, std::string rawPublic);
  std::shared_ptr<EVP_PKEY> key_;
  std::string public_;
};

}  // namespace deskupdate
