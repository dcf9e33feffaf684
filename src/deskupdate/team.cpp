// Team keys with OpenSSL 3's EVP interface: Ed25519 signing and verifying, PEM key files, and the
// team identifier of a public key.
#include "deskupdate/team.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>

#include "core/base64.h"
#include "core/files.h"

namespace deskupdate {
namespace {

// The text of OpenSSL's most recent error, emptying its queue.
std::string sslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  // A code of 0 means OpenSSL queued no error, so a fixed text stands in. The result is copied
  // into a std::string before buf goes out of scope.
  return code ? buf : "error desconocido";
}

}  // namespace

std::string TeamID(std::string_view rawPublicKey) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(rawPublicKey.data()), rawPublicKey.size(), digest);
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  // Ten characters of five bits each: the first 50 bits of the digest.
  uint64_t bits = 0;
  // Seven bytes fill the low 56 bits of the word, first digest byte highest, which is enough for
  // the 50 bits needed.
  for (int i = 0; i < 7; ++i) bits = bits << 8 | digest[i];
  std::string out;
  // The shift runs from 51 down to 6, so the lowest 6 bits are never used. A digest starting FF 00
  // gives 11111 (31, '7') and then 11100 (28, '4').
  for (int i = 0; i < 10; ++i) out += alphabet[(bits >> (56 - 5 * (i + 1))) & 31];
  return out;
}

core::Result<std::string> PublicKeyFromBase64(std::string_view text) {
  auto raw = core::base64::decode(text);
  if (!raw) return core::fail(core::Error("la clave de publicación no es base64: ", raw.error()));
  // Base64 of any length can decode, so the size is checked here, where the error can still name
  // it; VerifySignature would only answer false.
  if (raw->size() != publicKeySize)
    return core::fail("la clave de publicación tiene " + std::to_string(raw->size()) + " bytes, no " +
                      std::to_string(publicKeySize));
  return raw;
}

bool VerifySignature(std::string_view rawPublicKey, std::string_view data, std::string_view signature) {
  if (rawPublicKey.size() != publicKeySize || signature.size() != signatureSize) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(rawPublicKey.data()), rawPublicKey.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // A null key or context ends the chain as false. The digest argument is null because Ed25519
  // does its own hashing. EVP_DigestVerify can also return negative values, so only exactly 1
  // counts as a match.
  const bool good =
      key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  // A failed check leaves entries in OpenSSL's error queue; without this, a later sslError could
  // report them for an unrelated operation.
  ERR_clear_error();
  return good;
}

// Copies of a SigningKey share one EVP_PKEY, which is freed with the last of them.
SigningKey::SigningKey(EVP_PKEY* key, std::string rawPublic)
    : key_(key, EVP_PKEY_free), public_(std::move(rawPublic)) {}

// Owns the key from the call on: a failure frees it, success hands it to the SigningKey. Callers
// must pass a non-null key and not free it afterwards.
core::Result<SigningKey> SigningKey::adopt(EVP_PKEY* key) {
  std::string raw(publicKeySize, '\0');
  size_t n = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &n) != 1 || n != raw.size()) {
    EVP_PKEY_free(key);
    return core::fail("no se puede leer la clave pública: " + sslError());
  }
  return SigningKey(key, std::move(raw));
}

core::Result<SigningKey> SigningKey::Generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key) return core::fail("no se puede crear la clave: " + sslError());
  return adopt(key);
}

core::Result<SigningKey> SigningKey::Load(const std::string& path) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(path.c_str(), "r"), BIO_free);
  // errno may still be 0 when OpenSSL fails to open the file, so ENOENT keeps the error from
  // carrying a success code.
  if (!in) return core::fail(core::errnoError("open " + path, errno ? errno : ENOENT));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr);
  if (!key) return core::fail(path + ": no es una clave privada PEM: " + sslError());
  // PEM can hold other key types, such as RSA. The key is not yet adopted here, so this branch
  // frees it itself.
  if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    return core::fail(path + ": la clave no es Ed25519");
  }
  auto adopted = adopt(key);
  if (!adopted) return core::fail(path + ": " + adopted.error().text());
  return adopted;
}

core::Status SigningKey::Save(const std::string& path) const {
  // The PEM is built in memory first, so an encoding failure creates no file.
  std::unique_ptr<BIO, decltype(&BIO_free)> mem(BIO_new(BIO_s_mem()), BIO_free);
  // The null cipher leaves the PEM unencrypted; the file's mode is what restricts reading it.
  if (!mem || PEM_write_bio_PrivateKey(mem.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return core::Error("no se puede escribir la clave: " + sslError());
  char* data = nullptr;
  // data points into the buffer of mem, which must stay alive until the write is done.
  const long n = BIO_get_mem_data(mem.get(), &data);
  if (n <= 0 || !data) return core::Error("no se puede escribir la clave: " + sslError());
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return core::errnoError("open " + path, errno);
  core::Status err =
      core::writeFile(std::move(fd), path, std::string_view(data, static_cast<size_t>(n)), core::Flush::toDisk);
  // O_EXCL guarantees that this call created the file, so removing a partial one destroys no
  // earlier key and lets a retry use the same path.
  if (err) ::unlink(path.c_str());
  return err;
}

core::Result<std::string> SigningKey::Sign(std::string_view data) const {
  std::string sig(signatureSize, '\0');
  size_t n = sig.size();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 signs the message itself, in one pass: no separate digest.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      n != sig.size())
    return core::fail("no se puede firmar: " + sslError());
  return sig;
}

}  // namespace deskupdate
